#include "orm/TabrixRestText.h"

#include <memory>

#include "core/KavCase.h"
#include "core/KavEncoding.h"
#include "core/KavJSONReader.h"
#include "core/KavTextWriter.h"

namespace kav::restdetail {

uint32_t HashIdentifier(std::string_view Name) {
  uint32_t h = 2166136261u;  // FNV-1a over the bytes without their bit 0x20
  for (char c : Name) h = (h ^ (uint8_t(c) & 0xDFu)) * 16777619u;
  return h;
}

std::string_view TrimBlanks(std::string_view Text) {
  while (!Text.empty() && uint8_t(Text.front() - 1) < 32) Text.remove_prefix(1);
  while (!Text.empty() && uint8_t(Text.back() - 1) < 32) Text.remove_suffix(1);
  return Text;
}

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

bool IsSingleJSONValue(std::string_view Text) {
  size_t b = 0, e = Text.size();
  while (b < e && uint8_t(Text[b]) <= ' ') ++b;
  while (e > b && uint8_t(Text[e - 1]) <= ' ') --e;
  if (b == e) return false;
  std::string_view v = Text.substr(b, e - b);
  if (v.front() == '{' || v.front() == '[') {
    // One complete nested value, ending exactly at the end of the text.
    std::string copy(v);
    const char* end = SkipJSONNested(copy.c_str(), copy.c_str() + copy.size());
    return end == copy.c_str() + copy.size();
  }
  if (v.front() == '"') {
    if (v.size() < 2 || v.back() != '"') return false;
    for (size_t i = 1; i + 1 < v.size(); ++i) {
      if (v[i] == '\\') {
        ++i;
        if (i + 1 >= v.size()) return false;
      } else if (v[i] == '"') {
        return false;
      }
    }
    return true;
  }
  return !NeedsJSONQuotes(v);
}

}  // namespace kav::restdetail
