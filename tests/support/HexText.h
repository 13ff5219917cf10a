// Bytes as upper-case hex pairs separated by spaces ("0A FF"), for readable
// expectations on binary forms.
#pragma once

#include <string>

namespace kav::testkit {

inline std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace kav::testkit
