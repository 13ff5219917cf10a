// AddJSONReformat: re-indents or compacts JSON text already written, in the
// layouts of TTextWriterJSONFormat, with its slice-bounded value skipper.
#include <string_view>

#include "core/KavEncoding.h"
#include "core/KavTextWriter.h"
#include "core/KavUnicode.h"

namespace kav {

namespace {

// ASCII only: a UTF-8 byte of 0x80 or more fails every range, so a name such as "é" stays quoted
// in the unquoted layouts.
inline bool IsIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A name that the unquoted layouts may write bare and that the extended
// syntax reads back: a letter, "_" or "$" first (never a digit), then
// letters, digits and "_" ("$" is allowed first only).
bool IsJsonIdentifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (size_t i = 0; i < s.size(); i++)
    if (!IsIdentChar(s[i]) && !(i == 0 && s[i] == '$')) return false;
  return true;
}

}  // namespace

namespace {

// The unsigned cast matters where char is signed: bytes of 0x80 and above would be negative and
// pass for blanks. A 0 byte is not skipped, as callers take it for the end of the text.
const char* SkipBlanks(const char* p, const char* end) {
  while (p < end && uint8_t(*p) <= ' ' && *p) p++;
  return p;
}

// Position after the string starting at its opening quote, or nullptr when
// it is not terminated.
const char* SkipString(const char* p, const char* end) {
  for (p++; p < end; p++) {
    // Steps over the escaped byte, so the \" in "a\"b" does not end the string. A backslash as
    // last byte moves p past end, which the loop test still catches.
    if (*p == '\\') {
      p++;
    } else if (*p == '"') {
      return p + 1;
    }
  }
  return nullptr;
}

}  // namespace

const char* TTextWriter::SkipJSONValue(const char* p, const char* end) {
  // One counter serves both bracket kinds, without checking that they pair up; it replaces
  // recursion, so deep nesting costs no stack.
  size_t depth = 0;
  while (p < end) {
    char c = *p;
    if (c == '"') {
      p = SkipString(p, end);
      if (!p) return end;
      if (depth == 0) return p;
      continue;
    }
    if (c == '[' || c == '{') {
      depth++;
    } else if (c == ']' || c == '}') {
      // A closing bracket at depth 0 belongs to the enclosing container, so it is left for the
      // caller to read.
      if (depth == 0) return p;
      if (--depth == 0) return p + 1;
    } else if (depth == 0 && c == ',') {
      return p;
    }
    p++;
  }
  return end;
}

namespace {

// On failure v holds a meaningless value, so callers must test the result before using it.
bool ReadHex4(const char* p, const char* end, uint32_t& v) {
  const int value = end - p < 4 ? -1 : Hex4Value(p);
  v = uint32_t(value);
  return value >= 0;
}

// Unescapes the JSON string [p, end) (without its quotes) into out.
void UnescapeJsonString(const char* p, const char* end, RawUTF8& out) {
  out.clear();
  while (p < end) {
    char c = *p++;
    if (c != '\\' || p == end) {
      out += c;
      continue;
    }
    c = *p++;
    switch (c) {
      case 'b':
        out += '\b';
        break;
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'f':
        out += '\f';
        break;
      case 'r':
        out += '\r';
        break;
      case 'u': {
        uint32_t u;
        if (!ReadHex4(p, end, u)) {
          out += 'u';
          break;
        }
        p += 4;
        if (u >= 0xD800 && u <= 0xDBFF && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
          uint32_t lo;
          if (ReadHex4(p + 2, end, lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
            u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
            p += 6;
          }
        }
        // A surrogate still unpaired here has no UTF-8 form, so U+FFFD replaces it.
        if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
        char buf[4];
        out.append(buf, Utf8EncodeCodePoint(buf, u));
        break;
      }
      default:
        out += c;  // \" \\ \/ and unknown escapes
    }
  }
}

// True for a JSON number, true, false or null.
bool IsJsonLiteral(std::string_view t) {
  if (t == "true" || t == "false" || t == "null") return true;
  size_t i = 0, n = t.size();
  if (i < n && t[i] == '-') i++;
  size_t digits = i;
  while (i < n && t[i] >= '0' && t[i] <= '9') i++;
  // At least one digit is required here, and again after "." and after the exponent, so "-", "1."
  // and "1e" are refused.
  if (i == digits) return false;
  if (i < n && t[i] == '.') {
    size_t f = ++i;
    while (i < n && t[i] >= '0' && t[i] <= '9') i++;
    if (i == f) return false;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    i++;
    if (i < n && (t[i] == '+' || t[i] == '-')) i++;
    size_t e = i;
    while (i < n && t[i] >= '0' && t[i] <= '9') i++;
    if (i == e) return false;
  }
  // Leftover bytes refuse the token: "12x" stops at i = 2 with n = 3.
  return i == n;
}

}  // namespace

const char* TTextWriter::AddJSONReformat(const char* json, const char* jsonEnd,
                                         TTextWriterJSONFormat fmt) {
  if (!json) {
    AddShort("null");
    return json;
  }
  // Indentation starts from the writer's current level, so the value lines up with text already
  // being indented.
  int level = fHumanReadableLevel;
  const char* p = ReformatValue(json, jsonEnd, fmt, 0);
  fHumanReadableLevel = level;
  return p;
}

const char* TTextWriter::ReformatValue(const char* p, const char* end, TTextWriterJSONFormat fmt,
                                       int depth) {
  const bool human = fmt == jsonHumanReadable || fmt == jsonUnquotedPropName;
  const bool unquoted = fmt == jsonUnquotedPropName || fmt == jsonUnquotedPropNameCompact;
  p = SkipBlanks(p, end);
  if (p >= end || *p == 0) {
    AddShort("null");
    return p;
  }
  char open = *p;
  if (open == '"') {
    const char* after = SkipString(p, end);
    // Returning end also stops each enclosing loop, which then writes its own closing bracket.
    if (!after) {
      AddShort("null");
      return end;
    }
    // Copied with its quotes and escapes untouched, since a string value reads the same in each
    // layout.
    AddNoJSONEscape(p, size_t(after - p));
    return after;
  }
  if (open == '[' || open == '{') {
    // Bounds the recursion. The skipper returns the position after the whole value, so the parent
    // goes on at the next comma.
    if (depth >= JSON_REFORMAT_MAXDEPTH) {
      AddShort("null");
      return SkipJSONValue(p, end);
    }
    const char close = open == '[' ? ']' : '}';
    p = SkipBlanks(p + 1, end);
    // Empty containers stay on one line, even in the indented layouts.
    if (p < end && *p == close) {
      Add(open, close);
      return p + 1;
    }
    Add(open);
    fHumanReadableLevel++;
    RawUTF8 name;
    while (p < end && *p) {
      p = SkipBlanks(p, end);
      if (p >= end || *p == 0) break;  // "{a:1, " ends after its comma
      if (human) AddCRAndIndent();
      if (open == '{') {
        // property name, quoted or (extended syntax) bare
        const char* nameStart = p;
        if (*p == '"') {
          const char* after = SkipString(p, end);
          if (!after) break;
          UnescapeJsonString(p + 1, after - 1, name);
          p = after;
        } else {
          while (p < end && (IsIdentChar(*p) || *p == '$')) p++;
          if (p == nameStart) break;
          name.assign(nameStart, size_t(p - nameStart));
        }
        p = SkipBlanks(p, end);
        // Nothing of this member has been written yet, so leaving here emits no name without a
        // value.
        if (p >= end || *p != ':') break;
        p++;
        if (unquoted && IsJsonIdentifier(name)) {
          AddShort(name);
        } else {
          Add('"');
          AddJSONEscapeBuffer(name.data(), name.size());
          Add('"');
        }
        if (human)
          Add(':', ' ');
        else
          Add(':');
      }
      p = ReformatValue(p, end, fmt, depth + 1);
      p = SkipBlanks(p, end);
      if (p < end && *p == ',') {
        Add(',');
        p++;
        continue;
      }
      if (p < end && *p == close) p++;
      break;
    }
    // Drops the comma written before the text ran out: "[1, " becomes "[1]" in the compact layout.
    CancelLastChar(',');
    // Lowered before the indent, so the closing bracket sits one tab left of the items.
    fHumanReadableLevel--;
    if (human) AddCRAndIndent();
    Add(close);
    return p;
  }
  // number, true, false, null: copied up to the next separator, without
  // trailing blanks
  const char* start = p;
  while (p < end && *p && *p != ',' && *p != ']' && *p != '}') p++;
  const char* last = p;
  while (last > start && uint8_t(last[-1]) <= ' ') last--;
  std::string_view token(start, size_t(last - start));
  // Other tokens, the empty one included, become null to keep the output parseable: "[1,,tru]"
  // gives "[1,null,null]" in the compact layout.
  if (IsJsonLiteral(token))
    AddShort(token);
  else
    AddShort("null");
  return p;
}

}  // namespace kav
