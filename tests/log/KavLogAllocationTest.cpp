// An enabled line costs no heap allocation once the log is warmed up; a
// disabled one costs nothing at all. Counted through the global allocator.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "tests/log/LogTestSupport.h"

namespace {
std::atomic<long> gAllocations{0};
}

// Counting replacements of the global allocation functions. GCC pairs the
// inlined malloc with the replaced delete and warns of a mismatch it cannot see.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

using namespace kav;
using namespace kav::testing;

namespace {

KAV_TEST_LOG(TCountedLog);

TEST(KavLogAllocation, LinesDoNotAllocate) {
  const std::string dir = TempFolder("alloc");
  TKavLogFamily& f = TCountedLog::Family();
  f.DestinationPath = dir;
  f.SetLevel({sllInfo, sllEnter});
  TKavLog* log = TCountedLog::Add();
  const std::string name = "client";
  auto lines = [&](int n) {
    for (int i = 0; i < n; i++) {
      auto scope = TCountedLog::Enter("Request");
      log->Log(sllInfo, "request % from % took % ms", i, name, 1.25);
      log->Log(sllDebug, "disabled % %", i, name);
      log->LogText(sllInfo, "plain text");
    }
  };
  lines(4000);  // warm-up: file, header, buffer growth, thread context, enter stack
  const long before = gAllocations.load();
  lines(2000);
  EXPECT_EQ(gAllocations.load() - before, 0);
  log->Flush();
  std::filesystem::remove_all(dir);
}

}  // namespace
