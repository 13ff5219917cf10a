/*
 * Runs real threads to check naming, identity, start and terminate notifications, early wake-up
 * and the hand-over of calls to a background thread. Each probe thread gets its work as a lambda
 * in Body, writes what it sees into locals of the test, and the test reads them after WaitFor, so
 * the join takes the place of a lock. The background thread needs no such join, because RunAndWait
 * returns once the method has run.
 */
#include "core/KavThread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/KavBackgroundThread.h"

namespace kav_test {
using namespace kav;

namespace {

std::string SystemThreadName() {
  char name[64] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// Runs a body on its own thread, notifying its start once per call.
class TProbeThread final : public TKavThread {
 public:
  std::function<void(TProbeThread&)> Body;
  // The thread runs through Body, a member of this class, so it must be stopped and joined here:
  // by the time the base destructor runs, Body is already destroyed.
  ~TProbeThread() override {
    Terminate();
    WaitFor();
  }
  const char* ThreadClassName() const override { return "TProbeThread"; }

 protected:
  void Execute() override { Body(*this); }
};

}  // namespace

TEST(KavThread, NamesAreCutToWhatTheSystemKeeps) {
  const std::string fifteen = "abcdefghijklmno";
  struct TCase {
    std::string given, kept;
  } cases[] = {{"w", "w"}, {fifteen, fifteen}, {fifteen + "p", fifteen}};
  for (const TCase& c : cases) {
    TProbeThread t;
    std::string seen, renamed;
    // Set before Start, so the name must already be in place when Body runs its first statement.
    t.SetThreadName(c.given);
    t.Body = [&](TProbeThread& self) {
      seen = SystemThreadName();
      self.SetThreadName("r" + c.given);  // applied at once on the thread itself
      renamed = SystemThreadName();
    };
    t.Start();
    t.WaitFor();
    EXPECT_EQ(seen, c.kept);
    // With the fifteen letters given, "r" makes sixteen characters and the last one is lost:
    // "rabcdefghijklmn".
    EXPECT_EQ(renamed, ("r" + c.given).substr(0, THREAD_NAME_MAX));
  }
}

TEST(KavThread, IdentityStartAndTerminatePairUp) {
  std::vector<std::string> events;
  pid_t inside = 0, told = 0;
  TProbeThread t;
  EXPECT_EQ(t.ThreadID(), 0);
  t.SetOnTerminate([&](TKavThread* s) { events.push_back(std::string("stop ") + s->ThreadClassName()); });
  TNotifyThreadEvent onStart = [&](TKavThread* s) {
    events.push_back(std::string("start ") + s->ThreadClassName());
  };
  t.Body = [&](TProbeThread& self) {
    inside = CurrentThreadID();
    told = self.ThreadID();
    EXPECT_EQ(TKavThread::Current(), &self);
    self.NotifyStartOnce(onStart);
    self.NotifyStartOnce(onStart);  // once per thread
    EXPECT_TRUE(self.StartNotified());
    EXPECT_FALSE(self.SleepOrTerminated(1));
  };
  t.Start();
  t.WaitFor();
  EXPECT_TRUE(t.Finished());
  // The flag is true inside Body but is reset by the end of the thread.
  EXPECT_FALSE(t.StartNotified());
  EXPECT_NE(inside, CurrentThreadID());
  EXPECT_EQ(told, inside);
  EXPECT_EQ(events, (std::vector<std::string>{"start TProbeThread", "stop TProbeThread"}));
  // Without a start notification, no terminate notification either.
  TProbeThread quiet;
  bool stopped = false;
  quiet.SetOnTerminate([&](TKavThread*) { stopped = true; });
  // True means woken by Terminate, false means the time ran out, as with the 1 above. The result
  // must hold even if Terminate comes before the sleep begins.
  quiet.Body = [](TProbeThread& self) { EXPECT_TRUE(self.SleepOrTerminated(60000)); };
  quiet.Start();
  quiet.Terminate();  // wakes the sleep at once
  quiet.WaitFor();
  EXPECT_FALSE(stopped);
  // A thread the framework did not start still has an identity.
  TKavThreadIdentity self("TTestThread");
  EXPECT_EQ(self.ThreadID(), CurrentThreadID());
  EXPECT_STREQ(self.ThreadClassName(), "TTestThread");
}

TEST(KavBackgroundThreadMethod, RunsCallersOneAtATimeOnItsThread) {
  // Declared outside the inner block because "end" is added while t is being destroyed.
  std::vector<std::string> events;
  {
    TKavBackgroundThreadMethod t(
        "bg worker", [&](TKavBackgroundThreadMethod& s) { events.push_back("start " + s.Name()); },
        [&](TKavBackgroundThreadMethod&) { events.push_back("end"); });
    ASSERT_NE(t.ThreadID(), 0);  // known once constructed
    pid_t ranOn = 0;
    std::string name;
    t.RunAndWait([&] {
      ranOn = CurrentThreadID();
      name = SystemThreadName();
      // A method calling back into its own thread runs in place.
      t.RunAndWait([&] { events.push_back("nested"); });
    });
    EXPECT_EQ(ranOn, t.ThreadID());
    EXPECT_EQ(name, "bg worker");
    // The exception is raised on the worker and rethrown to the caller. The worker survives it, as
    // the calls below still run.
    EXPECT_THROW(t.RunAndWait([] { throw std::runtime_error("boom"); }), std::runtime_error);
    std::vector<std::thread> callers;
    int sum = 0;  // unguarded: the callers' methods never overlap
    for (int i = 0; i < 4; ++i)
      callers.emplace_back([&] {
        for (int k = 0; k < 100; ++k) t.RunAndWait([&] { ++sum; });
      });
    for (std::thread& c : callers) c.join();
    EXPECT_EQ(sum, 400);
  }
  EXPECT_EQ(events, (std::vector<std::string>{"start bg worker", "nested", "end"}));
}

}  // namespace kav_test
