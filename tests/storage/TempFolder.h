// A unique scratch folder for one test, removed with everything in it, and
// a runner for the command-line tools the tests drive.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

namespace kav {

class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/tabrix-storage-XXXXXX";
    if (mkdtemp(pattern)) fPath = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    if (!fPath.empty()) std::filesystem::remove_all(fPath, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  std::string File(const std::string& name) const { return fPath + "/" + name; }
  const std::string& Path() const { return fPath; }

 private:
  std::string fPath;
};

// Runs a shell command line; its standard output, and the exit status.
inline std::string RunCommand(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  int rc = pclose(pipe);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

}  // namespace kav
