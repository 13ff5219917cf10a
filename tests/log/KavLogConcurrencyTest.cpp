// Many threads logging into one file, and per-thread files.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "tests/log/LogTestSupport.h"

using namespace kav;
using namespace kav::testing;
namespace fs = std::filesystem;

namespace {

// Each log class has its own family, so the path, level and rotation set by one test do not carry
// over to another.
KAV_TEST_LOG(TSharedLog);
KAV_TEST_LOG(TSharedRotatedLog);
KAV_TEST_LOG(TPerThreadLog);

constexpr int THREADS = 8;
constexpr int LINES = 3000;

// Starts all writers on the log that add returns and joins them before returning, so a Flush by
// the caller comes after the last line.
void LogFromThreads(TKavLog* (*add)()) {
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; t++)
    threads.emplace_back([t, add] {
      for (int i = 0; i < LINES; i++) {
        // Passes 0, 100, 200 and so on hold a scope until the end of the loop body, 30 for each
        // thread, which mixes scope lines in among the numbered ones.
        auto scope = i % 100 == 0 ? TSharedLog::Enter("Batch") : IKavLog();
        add()->Log(sllInfo, "thread % line % of %", t, i, "text");
      }
    });
  for (auto& th : threads) th.join();
}

// Checks that every (thread, line) pair is present once, in order per thread.
void CheckAllLines(const std::string& text) {
  std::map<int, int> next;
  int seen = 0;
  for (const std::string& line : SplitLines(text)) {
    size_t at = line.find("thread ");
    // Skips the header and the scope lines, which are not part of the count.
    if (at == std::string::npos || line.find(" info ") == std::string::npos) continue;
    int t = -1, i = -1;
    ASSERT_EQ(sscanf(line.c_str() + at, "thread %d line %d of text", &t, &i), 2) << line;
    ASSERT_EQ(i, next[t]) << "thread " << t << " out of order or duplicated";
    next[t] = i + 1;
    seen++;
  }
  EXPECT_EQ(seen, THREADS * LINES);
  for (int t = 0; t < THREADS; t++) EXPECT_EQ(next[t], LINES) << t;
}

TEST(KavLogConcurrency, EveryLineOnceAndInOrderPerThread) {
  const std::string dir = TempFolder("concurrent");
  TSharedLog::Family().DestinationPath = dir;
  TSharedLog::Family().SetLevel(LOG_VERBOSE);
  LogFromThreads(&TSharedLog::Add);
  TSharedLog::Add()->Flush();
  CheckAllLines(ReadFile(TSharedLog::Add()->FileName()));
  fs::remove_all(dir);
}

TEST(KavLogConcurrency, RotationUnderContentionLosesNothing) {
  const std::string dir = TempFolder("concurrent-rotated");
  TKavLogFamily& f = TSharedRotatedLog::Family();
  f.DestinationPath = dir;
  f.CustomFileName = "shared";
  // 100 files of 64 KB leave about 270 bytes for each of the 24000 lines, enough that no archive
  // has to be dropped.
  f.RotateFileCount = 100;
  f.RotateFileSizeKB = 64;
  f.SetLevel(LOG_VERBOSE);
  LogFromThreads(&TSharedRotatedLog::Add);
  TSharedRotatedLog::Add()->Flush();
  // Oldest archive first, the current file last.
  std::string all;
  // A higher number means an older archive. The parts must be joined in this order because the
  // check expects rising line numbers for each thread.
  for (int i = 99; i >= 1; i--) {
    const std::string archive = dir + "shared." + std::to_string(i) + ".kavlz";
    if (!fs::exists(archive)) continue;
    ASSERT_TRUE(KavLZFileDecompress(archive, archive + ".txt", KAVLZ_MAGIC_LOG));
    all += ReadFile(archive + ".txt");
  }
  all += ReadFile(dir + "shared.log");
  CheckAllLines(all);
  fs::remove_all(dir);
}

KAV_TEST_LOG(TThreadEndLog);

// Logs from a thread-local destructor, after the log's own per-thread state
// of that thread may already be gone.
struct TThreadEndLogger {
  ~TThreadEndLogger() { TThreadEndLog::Add()->Log(sllInfo, "goodbye %", 1); }
};

TEST(KavLogConcurrency, LinesFromThreadLocalDestructors) {
  const std::string dir = TempFolder("thread-end");
  TThreadEndLog::Family().DestinationPath = dir;
  TThreadEndLog::Family().SetLevel(LOG_VERBOSE);
  std::thread([] {
    // Thread-local objects are destroyed in reverse order of construction. Declared before the
    // first log call, this one outlives any per-thread state which that call creates.
    thread_local TThreadEndLogger late;
    (void)late;
    TThreadEndLog::Add()->Log(sllInfo, "hello %", 1);
  }).join();
  TThreadEndLog::Add()->Flush();
  std::vector<std::string> body = BodyLines(ReadFile(TThreadEndLog::Add()->FileName()));
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(AfterTime(body[0]), " info  hello 1");
  EXPECT_EQ(AfterTime(body[1]), " info  goodbye 1");
  fs::remove_all(dir);
}

TEST(KavLogConcurrency, OneFilePerThread) {
  const std::string dir = TempFolder("per-thread");
  TKavLogFamily& f = TPerThreadLog::Family();
  f.DestinationPath = dir;
  f.SetPerThreadLog(ptOneFilePerThread);
  f.SetLevel(LOG_VERBOSE);
  // Sized before the threads start, so each writes its own element and the vector never
  // reallocates under them.
  std::vector<std::string> names(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([t, &names] {
      TKavLog* log = TPerThreadLog::Add();
      for (int i = 0; i < 100; i++) log->Log(sllInfo, "own line %", i);
      // Asked inside the thread, because Add returns the log of the calling thread.
      names[size_t(t)] = log->FileName();
    });  // the thread's end flushes and closes its file
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; t++) {
    for (int u = 0; u < t; u++) EXPECT_NE(names[size_t(t)], names[size_t(u)]);
    EXPECT_EQ(BodyLines(ReadFile(names[size_t(t)])).size(), 100u);
  }
  fs::remove_all(dir);
}

}  // namespace
