// Test support: the npm tools of tests/templates/npm (the TypeScript
// compiler, an OpenAPI validator), installed once into the build tree from
// the committed package.json and lock file, and a way to run commands.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kav::test {

// Runs a shell command; output receives what it printed (both streams).
inline int RunCommand(const std::string& command, std::string& output) {
  output.clear();
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
  int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The folder holding node_modules, installed when missing or when the lock
// file changed; several test processes may ask at once (flock). Empty, with
// the reason in error, when the tools cannot be installed.
inline std::string NpmToolsFolder(std::string& error) {
  const std::string source = std::string(TABRIX_SOURCE_DIR) + "/tests/templates/npm";
  const std::string folder = std::string(TABRIX_BINARY_DIR) + "/npm-tools";
  const std::string script =
      "mkdir -p '" + folder + "' && flock '" + folder + "/.lock' sh -c \"cmp -s '" + source +
      "/package-lock.json' '" + folder + "/package-lock.json' && [ -x '" + folder +
      "/node_modules/.bin/tsc' ] || { cp '" + source + "/package.json' '" + source +
      "/package-lock.json' '" + folder + "/' && cd '" + folder +
      "' && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error; }\"";
  if (RunCommand(script, error) != 0) return {};
  error.clear();
  return folder;
}

}  // namespace kav::test
