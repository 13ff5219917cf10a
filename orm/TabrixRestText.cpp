#include "orm/TabrixRestText.h"

#include <cstdio>

#include "core/KavJSONReader.h"

namespace kav::restdetail {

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

}  // namespace kav::restdetail
