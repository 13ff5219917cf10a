#include "orm/TabrixRestText.h"

#include <cstdio>

#include "core/KavJSONReader.h"

namespace kav::restdetail {

RawUTF8 FormatPercent(std::string_view Format, std::initializer_list<std::string_view> Args) {
  RawUTF8 out;
  out.reserve(Format.size() + 32);
  auto arg = Args.begin();
  for (char c : Format) {
    if (c != '%') {
      out += c;
    } else if (arg != Args.end()) {
      out += *arg;
      ++arg;
    }
  }
  return out;
}

void AppendJSONEscaped(RawUTF8& Out, std::string_view Text) {
  static const char hex[] = "0123456789abcdef";
  size_t start = 0;
  for (size_t i = 0; i < Text.size(); ++i) {
    unsigned char c = uint8_t(Text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    Out.append(Text.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"': Out += "\\\""; break;
      case '\\': Out += "\\\\"; break;
      case '\n': Out += "\\n"; break;
      case '\r': Out += "\\r"; break;
      case '\t': Out += "\\t"; break;
      case '\b': Out += "\\b"; break;
      case '\f': Out += "\\f"; break;
      default:
        Out += "\\u00";
        Out += hex[c >> 4];
        Out += hex[c & 15];
    }
  }
  Out.append(Text.data() + start, Text.size() - start);
}

RawUTF8 QuotedJSON(std::string_view Text) {
  RawUTF8 out;
  out.reserve(Text.size() + 2);
  out += '"';
  AppendJSONEscaped(out, Text);
  out += '"';
  return out;
}

uint32_t HashIdentifier(std::string_view Name) {
  uint32_t h = 2166136261u;  // FNV-1a over the upper-cased bytes
  for (char c : Name) {
    uint8_t b = uint8_t(c);
    if (b >= 'a' && b <= 'z') b -= 32;
    h = (h ^ b) * 16777619u;
  }
  return h;
}

RawUTF8 PointerText(const void* P) {
  char buf[17];
  snprintf(buf, sizeof(buf), "%016llX", static_cast<unsigned long long>(uintptr_t(P)));
  return RawUTF8(buf, 16);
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

} // namespace kav::restdetail
