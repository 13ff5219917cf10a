// Helpers shared by the log tests: a fresh folder per test and file reading.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log/KavLog.h"

namespace kav::testing {

// Declares a log class of its own (each class has one family).
#define KAV_TEST_LOG(Name)                             \
  class Name : public ::kav::TKavLogClass<Name> {      \
   public:                                             \
    static constexpr const char* LogClassName = #Name; \
    using TKavLogClass::TKavLogClass;                  \
  }

inline std::string TempFolder(const std::string& name) {
  std::string dir =
      (std::filesystem::temp_directory_path() / ("kavlog-" + std::to_string(getpid()) + "-" + name))
          .string() +
      "/";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The lines after the header (the header of a new file ends with an empty line).
inline std::vector<std::string> BodyLines(const std::string& text) {
  std::vector<std::string> all = SplitLines(text), body;
  size_t i = 0;
  while (i < all.size() && !all[i].empty()) i++;
  for (i++; i < all.size(); i++) body.push_back(all[i]);
  return body;
}

// A line without its 17-byte timestamp.
inline std::string AfterTime(const std::string& line) {
  return line.size() > 17 ? line.substr(17) : std::string();
}

}  // namespace kav::testing
