// What reaches the file when the process ends: a clean exit (lines logged
// late, from static destructors, included) and a fatal fault. Each case
// runs in a child process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <regex>

#include "tests/log/LogTestSupport.h"

using namespace kav;
using namespace kav::testing;
namespace fs = std::filesystem;

namespace {

KAV_TEST_LOG(TExitLog);
KAV_TEST_LOG(TFaultLog);
KAV_TEST_LOG(TArchiveLog);

// Logs from its destructor, which runs after the log's own process-end flush.
struct TLateLogger {
  // Stays false until the log is set up, so the destructor does not log to an unconfigured file.
  bool Armed = false;
  ~TLateLogger() {
    if (Armed) TExitLog::Add()->Log(sllInfo, "from a static destructor");
  }
};

// Volatile, so the compiler must read it on each call and cannot treat the recursion as endless.
volatile bool gKeepRecursing = true;

// Recurses until the stack is gone.
int Overflow(int depth) {
  // Makes each call use at least 1 KB of stack. Reading the frame again after the inner call keeps
  // that call from becoming a jump that reuses the stack.
  volatile char frame[1024];
  frame[0] = char(depth);
  if (!gKeepRecursing) return frame[0];
  return Overflow(depth + 1) + frame[0];
}

// Returns the raw wait status, to be read with the WIF macros. Settings made in the body stay in
// the child, so two tests can configure the same log class.
int RunChild(const std::function<void()>& body) {
  // Output still buffered at the fork would be copied into the child and could be printed twice.
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    body();
    // Reached only if the body returns. The code 99 sets that apart from a clean exit, and _exit
    // skips the static destructors.
    _exit(99);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST(KavLogProcess, CleanExitKeepsEveryLine) {
  const std::string dir = TempFolder("exit");
  int status = RunChild([&] {
    // Exit destroys statics in reverse order of construction, so this must come before the first
    // use of the log.
    static TLateLogger late;  // destroyed after the log's end-of-process flush
    TKavLogFamily& f = TExitLog::Family();
    f.DestinationPath = dir;
    f.CustomFileName = "exit";
    f.RotateFileCount = 2;
    // The limit is far above what 1001 lines need, so they all stay in exit.log and none move to
    // an archive.
    f.RotateFileSizeKB = 100000;
    f.SetLevel(LOG_VERBOSE);
    late.Armed = true;
    for (int i = 0; i < 1000; i++) TExitLog::Add()->Log(sllInfo, "buffered %", i);
    std::exit(0);  // no explicit flush
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::vector<std::string> body = BodyLines(ReadFile(dir + "exit.log"));
  ASSERT_EQ(body.size(), 1001u);
  EXPECT_EQ(AfterTime(body[999]), " info  buffered 999");
  EXPECT_EQ(AfterTime(body[1000]), " info  from a static destructor");
  fs::remove_all(dir);
}

TEST(KavLogProcess, ProcessEndHandsOldLogsToTheArchiveCallback) {
  const std::string dir = TempFolder("archive");
  // Thirty days back, so a file's age alone does not explain why the hidden one and the .txt one
  // are left out.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
  for (const char* name : {"a.log", "b.log", ".hidden.log", "notes.txt", "recent.log"}) {
    std::ofstream(dir + name) << "x\n";
    if (std::string(name) != "recent.log") fs::last_write_time(dir + name, old);
  }
  // Kept outside dir, so it is not among the files the log looks through.
  const std::string record = dir + "../archive-calls.txt";
  int status = RunChild([&] {
    TKavLogFamily& f = TArchiveLog::Family();
    f.DestinationPath = dir;
    f.CustomFileName = "current";
    f.ArchivePath = dir + "store";
    // The child's memory is lost to the parent, so the calls are passed on through a file. It is
    // opened for append because each call opens it anew.
    f.OnArchive = [record](const RawUTF8& file, const RawUTF8& destination) {
      std::ofstream(record, std::ios::app) << file << "|" << destination << "\n";
      return true;
    };
    f.SetLevel(LOG_VERBOSE);
    TArchiveLog::Add()->Log(sllInfo, "x");
    std::exit(0);
  });
  ASSERT_TRUE(WIFEXITED(status));
  std::vector<std::string> calls = SplitLines(ReadFile(record));
  // Folder order is not fixed, so the two file calls are sorted, while the final call must stay
  // last. The min keeps the range valid when fewer lines were recorded, as the count is checked
  // only afterwards.
  std::sort(calls.begin(), calls.begin() + std::min<size_t>(2, calls.size()));
  ASSERT_EQ(calls.size(), 3u) << ReadFile(record);
  const std::string month = calls[2].substr(1);  // the final call: "|destination"
  // The folder for the month is six digits below store/log.
  EXPECT_TRUE(std::regex_match(month, std::regex(dir + "store/log/[0-9]{6}/"))) << month;
  EXPECT_EQ(calls[0], dir + "a.log|" + month);
  EXPECT_EQ(calls[1], dir + "b.log|" + month);
  EXPECT_EQ(calls[2], "|" + month);
  EXPECT_TRUE(fs::is_directory(dir + "store/log"));
  fs::remove(record);
  fs::remove_all(dir);
}

TEST(KavLogProcess, FatalFaultWritesBufferedLinesAndTheFault) {
  const std::string dir = TempFolder("fault");
  int status = RunChild([&] {
    // The default action (not a sanitizer's report) follows the log's handler.
    signal(SIGSEGV, SIG_DFL);
    TKavLogFamily& f = TFaultLog::Family();
    f.DestinationPath = dir;
    f.CustomFileName = "fault";
    f.RotateFileCount = 2;
    f.RotateFileSizeKB = 100000;
    f.SetLevel(LOG_VERBOSE);
    TFaultLog::Add()->Log(sllInfo, "before the fault");
    // There is no flush before this, so the line above can reach the file only through the log's
    // fault handling.
    raise(SIGSEGV);
  });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV)
      << "the fault still ends the process";
  std::vector<std::string> body = BodyLines(ReadFile(dir + "fault.log"));
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(AfterTime(body[0]), " info  before the fault");
  // Tests the start of the line only, since the address after "at" varies.
  EXPECT_EQ(AfterTime(body[1]).rfind(" EXCOS EAccessViolation (C0000005) at ", 0), 0u) << body[1];
  fs::remove_all(dir);
}

TEST(KavLogProcess, StackOverflowIsLoggedFromTheAlternateStack) {
  const std::string dir = TempFolder("overflow");
  int status = RunChild([&] {
    // The default action (not a sanitizer's report) follows the log's handler.
    signal(SIGSEGV, SIG_DFL);
    TKavLogFamily& f = TFaultLog::Family();
    f.DestinationPath = dir;
    f.CustomFileName = "fault";
    f.RotateFileCount = 2;
    f.RotateFileSizeKB = 100000;
    f.SetLevel(LOG_VERBOSE);
    TFaultLog::Add()->Log(sllInfo, "before the fault");
    // Once the stack is used up, a handler on the same stack could not run, so finding the second
    // line below shows that it ran elsewhere.
    Overflow(0);
  });
  // The handler must log and then let the signal end the process, not swallow it or exit by
  // itself.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
  std::vector<std::string> body = BodyLines(ReadFile(dir + "fault.log"));
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(AfterTime(body[1]).rfind(" EXCOS EAccessViolation (C0000005) at ", 0), 0u) << body[1];
  fs::remove_all(dir);
}

}  // namespace
