/*
 * Hashes, trims, searches and quotes text for the REST core, and checks that a text is one JSON
 * value. The check is a recursive descent that moves one pointer through the text and builds
 * nothing. Its methods leave that pointer just after what they accepted, and a false ends the
 * whole check.
 */
#include "orm/TabrixRestText.h"

#include <memory>

#include "core/KavCase.h"
#include "core/KavEncoding.h"
#include "core/KavJSONReader.h"
#include "core/KavTextWriter.h"

namespace kav::restdetail {

uint32_t HashIdentifier(std::string_view Name) {
  uint32_t h = 2166136261u;  // FNV-1a over the bytes without their bit 0x20
  // The mask turns both "a" (0x61) and "A" (0x41) into 0x41. The multiplication wraps modulo 2^32,
  // as FNV expects.
  for (char c : Name) h = (h ^ (uint8_t(c) & 0xDFu)) * 16777619u;
  return h;
}

// Subtracting 1 before the unsigned cast makes one test enough: 32 becomes 31 and is trimmed, 33
// becomes 32 and stays, 0 becomes 255 and stays. The result is a view into the caller's text.
std::string_view TrimBlanks(std::string_view Text) {
  while (!Text.empty() && uint8_t(Text.front() - 1) < 32) Text.remove_prefix(1);
  while (!Text.empty() && uint8_t(Text.back() - 1) < 32) Text.remove_suffix(1);
  return Text;
}

// Searching "SELECT a from t" for "FROM" gives 9. An empty Needle matches at From itself, if From
// is not past the end.
size_t FindIgnoreCase(std::string_view Hay, std::string_view Needle, size_t From) {
  if (Needle.empty()) return From <= Hay.size() ? From : std::string_view::npos;
  for (size_t i = From; i + Needle.size() <= Hay.size(); i++) {
    size_t j = 0;
    while (j < Needle.size() &&
           UpperAnsi7Table[uint8_t(Hay[i + j])] == UpperAnsi7Table[uint8_t(Needle[j])])
      j++;
    if (j == Needle.size()) return i;
  }
  return std::string_view::npos;
}

RawUTF8 PointerText(const void* P) { return PointerToHex(P); }

RawUTF8 JSONQuoted(std::string_view Text) {
  std::unique_ptr<TTextWriter> w = TTextWriter::CreateOwnedStream(Text.size() + 64);
  w->Add('"');
  w->AddJSONEscape(Text);
  w->Add('"');
  return w->Text();
}

namespace {

// A strict reader of one JSON value, for checking only: it never reads past
// the end of its text, and it refuses nesting deeper than JSONMaxNestingDepth.
class TJSONChecker {
 public:
  explicit TJSONChecker(std::string_view Text) : p(Text.data()), end(Text.data() + Text.size()) {}
  bool Document() {
    Blanks();
    if (!Value(0)) return false;
    Blanks();
    // Anything left after the value fails, so "1 2" is refused; an empty text already failed in
    // Value.
    return p == end;
  }

 private:
  const char* p;
  const char* end;

  void Blanks() {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  }
  // What follows the word is not looked at here: in "truex" the "x" fails in the caller, which
  // wants a comma, a closing bracket or the end.
  bool Word(std::string_view w) {
    if (size_t(end - p) < w.size() || std::string_view(p, w.size()) != w) return false;
    p += w.size();
    return true;
  }
  // Must be entered with p on the opening quote, since that byte is skipped unchecked.
  bool String() {
    ++p;  // the opening quote
    while (p < end) {
      const uint8_t c = uint8_t(*p++);
      if (c == '"') return true;
      if (c < 32) return false;
      if (c != '\\') continue;
      if (p == end) return false;
      const char e = *p++;
      if (e == 'u') {
        for (int i = 0; i < 4; ++i, ++p)
          if (p == end || HexValueTable[uint8_t(*p)] > 15) return false;
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }
  // Takes the longest run of number characters and lets IsJSONNumber judge it as a whole. An empty
  // run fails, which is how an unexpected character reaching the default case of Value is refused.
  bool Number() {
    const char* start = p;
    while (p < end && (std::string_view("+-.eE").find(*p) != std::string_view::npos ||
                       (*p >= '0' && *p <= '9')))
      ++p;
    return p > start && IsJSONNumber(std::string_view(start, size_t(p - start)));
  }
  bool Value(int depth) {
    if (p == end) return false;
    switch (*p) {
      case '{':
      case '[': {
        // Tested before going deeper, which bounds the recursion and so the stack use. The
        // outermost value has depth 0.
        if (depth >= JSONMaxNestingDepth) return false;
        const char close = *p == '{' ? '}' : ']';
        const bool object = close == '}';
        ++p;
        Blanks();
        // The empty container is accepted only here. After a comma the loop demands another item,
        // so in "[1,]" Value meets "]", finds no number and fails.
        if (p < end && *p == close) {
          ++p;
          return true;
        }
        for (;;) {
          if (object) {
            if (p == end || *p != '"' || !String()) return false;
            Blanks();
            if (p == end || *p++ != ':') return false;
            Blanks();
          }
          if (!Value(depth + 1)) return false;
          Blanks();
          if (p == end) return false;
          const char c = *p++;
          if (c == close) return true;
          if (c != ',') return false;
          Blanks();
        }
      }
      case '"':
        return String();
      case 't':
        return Word("true");
      case 'f':
        return Word("false");
      case 'n':
        return Word("null");
      default:
        return Number();
    }
  }
};

}  // namespace

bool IsSingleJSONValue(std::string_view Text) { return TJSONChecker(Text).Document(); }

}  // namespace kav::restdetail
