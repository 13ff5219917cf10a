// One of the programs started as a child process for a test: its own copy
// in a scratch folder (the program finds its files beside itself, and a
// symbolic link would point it back at the build folder), standard input
// and output through pipes, a few variables added to its environment.
// Stopped by Enter, a signal or killed when the object goes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace kav::testkit {

inline std::string BinDir() {
  const char* bin = std::getenv("TABRIX_BIN");
  return bin ? bin : TABRIX_BINARY_DIR "/bin";
}

// Copies build/bin/<Program> (and the named companions) into Folder under
// the name Name. Returns the copy's path.
inline std::string CopyProgram(const std::string& Program, const std::string& Folder,
                               const std::string& Name,
                               const std::vector<std::string>& Companions = {}) {
  namespace fs = std::filesystem;
  const std::string target = Folder + "/" + Name;
  fs::copy_file(BinDir() + "/" + Program, target, fs::copy_options::overwrite_existing);
  for (const std::string& c : Companions)
    fs::copy(BinDir() + "/" + c, Folder + "/" + c,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  return target;
}

class TProgramProcess {
 public:
  TProgramProcess() = default;
  TProgramProcess(const TProgramProcess&) = delete;
  TProgramProcess& operator=(const TProgramProcess&) = delete;
  ~TProgramProcess() { Kill(); }

  // Starts Path with Args in WorkFolder; Env entries are "NAME=value" (a
  // "NAME=" alone removes NAME). False when it could not start.
  bool Start(const std::string& Path, const std::vector<std::string>& Args,
             const std::string& WorkFolder, const std::vector<std::string>& Env = {},
             const std::vector<std::string>& Prefix = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) return false;
    fPid = ::fork();
    if (fPid < 0) return false;
    if (fPid == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(out[1], STDERR_FILENO);
      if (::chdir(WorkFolder.c_str()) != 0) ::_exit(126);
      for (const std::string& e : Env) {
        const size_t eq = e.find('=');
        if (eq + 1 == e.size())
          ::unsetenv(e.substr(0, eq).c_str());
        else
          ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
      }
      std::vector<const char*> argv;
      for (const std::string& p : Prefix) argv.push_back(p.c_str());
      argv.push_back(Path.c_str());
      for (const std::string& a : Args) argv.push_back(a.c_str());
      argv.push_back(nullptr);
      ::execvp(argv[0], const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    fInput = in[1];
    fOutput = out[0];
    return true;
  }

  // Reads output until Text appears (true) or TimeoutMs passes (false).
  bool WaitFor(const std::string& Text, int TimeoutMs = 20000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    for (;;) {
      const size_t at = fPrinted.find(Text, fSeen);
      if (at != std::string::npos) {
        fSeen = at + Text.size();
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline || !ReadSome(100)) return false;
    }
  }
  // The port printed after Marker ("localhost:"), 0 when none came.
  int PortAfter(const std::string& Marker, int TimeoutMs = 20000) {
    if (!WaitFor(Marker, TimeoutMs)) return 0;
    const size_t at = fSeen;
    WaitFor("\n", TimeoutMs);
    return std::atoi(fPrinted.c_str() + at);
  }
  // Everything read so far, after reading for Ms more milliseconds.
  const std::string& Output(int Ms = 0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
    while (std::chrono::steady_clock::now() < deadline && ReadSome(20)) {
    }
    return fPrinted;
  }

  void Send(const std::string& Text) {
    if (fInput >= 0) {
      ssize_t ignored = ::write(fInput, Text.data(), Text.size());
      (void)ignored;
    }
  }
  void CloseInput() {
    if (fInput >= 0) ::close(fInput);
    fInput = -1;
  }
  void Signal(int Sig) {
    if (fPid > 0) ::kill(fPid, Sig);
  }
  // Waits for the end; the exit code, or -1 (killed after TimeoutMs, or by a signal).
  int Wait(int TimeoutMs = 20000) {
    if (fPid <= 0) return fStatus;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    int status = 0;
    for (;;) {
      ReadSome(20);  // keep the pipe drained so the program never blocks on output
      const pid_t r = ::waitpid(fPid, &status, WNOHANG);
      if (r == fPid) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(fPid, SIGKILL);
        ::waitpid(fPid, &status, 0);
        fPid = -1;
        return fStatus = -1;
      }
    }
    fPid = -1;
    Output(100);
    return fStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t Pid() const { return fPid; }

 private:
  // Reads what is there within Ms; false once the output has ended.
  bool ReadSome(int Ms) {
    if (fOutput < 0) return false;
    pollfd p{fOutput, POLLIN, 0};
    if (::poll(&p, 1, Ms) <= 0) return true;
    char buf[4096];
    const ssize_t n = ::read(fOutput, buf, sizeof buf);
    if (n <= 0) {
      ::close(fOutput);
      fOutput = -1;
      return false;
    }
    fPrinted.append(buf, size_t(n));
    return true;
  }
  void Kill() {
    CloseInput();
    if (fPid > 0) {
      ::kill(fPid, SIGKILL);
      ::waitpid(fPid, nullptr, 0);
    }
    if (fOutput >= 0) ::close(fOutput);
  }

  pid_t fPid = -1;
  int fInput = -1, fOutput = -1, fStatus = -1;
  std::string fPrinted;
  size_t fSeen = 0;
};

}  // namespace kav::testkit
