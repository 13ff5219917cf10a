// The monitor family: texts of durations and sizes, task arithmetic, errors,
// sums (also of two monitors summing each other at once), clients and the
// JSON form of the published values.
#include <gtest/gtest.h>

#include <thread>

#include "core/KavDocVariant.h"
#include "core/KavException.h"
#include "orm/TabrixRestMonitor.h"

namespace kav {
namespace {

TEST(TabrixMonitorText, MicroSecAndByteSizeTexts) {
  // Values are cut, not rounded, to hundredths: 1009 us is 1.009 ms and shows as "1.00ms", and
  // 999999 us stays "999.99ms" instead of becoming a second. Seconds are the largest unit, so an
  // hour reads "3600.00s".
  struct {
    uint64_t Value;
    const char* Expected;
  } micro[] = {{0, "0us"},         {7, "7us"},           {999, "999us"},
               {1000, "1.00ms"},   {1009, "1.00ms"},     {1234, "1.23ms"},
               {10070, "10.07ms"}, {999999, "999.99ms"}, {1000000, "1.00s"},
               {2500000, "2.50s"}, {10000, "10.00ms"},   {3600000000, "3600.00s"}};
  for (const auto& c : micro) EXPECT_EQ(MicroSecText(c.Value), c.Expected) << c.Value;
  // Plain bytes are used up to 9207. KB are whole and cut, so 9208 / 1024 = 8.99 gives "8 KB";
  // from 1 MB up one decimal is shown unless it is zero.
  struct {
    uint64_t Value;
    const char* Expected;
  } bytes[] = {{0, "0 B"},
               {9207, "9207 B"},
               {9208, "8 KB"},
               {1048575, "1023 KB"},
               {1048576, "1 MB"},
               {1572864, "1.5 MB"},
               {1048576 * 2 - 1, "2 MB"},  // a tenth of 10 rounds up the unit
               {uint64_t(1) << 30, "1 GB"},
               {(uint64_t(5) << 30) + (uint64_t(1) << 29), "5.5 GB"},
               {uint64_t(1) << 40, "1 TB"},
               {UINT64_MAX, "16777216 TB"}};
  for (const auto& c : bytes) EXPECT_EQ(ByteSizeText(c.Value), c.Expected) << c.Value;
}

TEST(TabrixRestMonitor, TimedTaskArithmetic) {
  TKavMonitor m("m");
  m.ProcessStart();
  EXPECT_TRUE(m.Processing());
  try {
    // The refused start must leave the first task open, as the calls below still finish and count
    // it.
    m.ProcessStart();
    ADD_FAILURE() << "a second start must raise";
  } catch (const EKavException& e) {
    EXPECT_STREQ(e.what(), "Reentrant TKavMonitor.ProcessStart");
  }
  m.ProcessDoTask();
  m.ProcessEnd();
  EXPECT_FALSE(m.Processing());
  EXPECT_EQ(m.TaskCount(), 1u);
  // A task not counted adds its time but no duration of its own.
  m.ProcessStart();
  // ProcessEnd without ProcessDoTask leaves the count at 1.
  m.ProcessEnd();
  EXPECT_EQ(m.TaskCount(), 1u);
  EXPECT_EQ(m.FromExternalMicroSeconds(10), 10u);
  // The counter value is divided by 1000 to get microseconds, so 20000 gives 20.
  EXPECT_EQ(m.FromExternalQueryPerformanceCounters(20000), 20u);
  // One task timed above plus the two external ones, each of which counts as a task.
  EXPECT_EQ(m.TaskCount(), 3u);
  EXPECT_EQ(m.LastTimeMicroSec(), 20u);
  // The first task was really timed and may have taken any time, so the extremes can only be
  // bounded by the known 10 and 20.
  EXPECT_EQ(m.MaximalTimeMicroSec() >= 20, true);
  EXPECT_LE(m.MinimalTimeMicroSec(), 10u);
  TKavMonitor avg;
  // The total is 1 + 2 + 2 = 5 us, so the rate is 3 * 1000000 / 5 = 600000 per second.
  for (uint64_t d : {1, 2, 2}) avg.FromExternalMicroSeconds(d);
  EXPECT_EQ(avg.AverageTimeMicroSec(), 2u);  // 5/3 rounds to 2
  EXPECT_EQ(avg.PerSec(), 600000u);          // 3 tasks in 5 us
  // With no time measured the rate is 0 rather than a division by zero.
  EXPECT_EQ(TKavMonitor().PerSec(), 0u);
}

TEST(TabrixRestMonitor, ErrorsAndLastError) {
  TKavMonitor m;
  m.ProcessError(Variant());  // empty: no error counted, but remembered
  EXPECT_EQ(m.Errors(), 0u);
  m.ProcessError(Variant("disk full"));
  m.ProcessErrorNumber(404);
  EXPECT_EQ(m.Errors(), 2u);
  EXPECT_EQ(m.LastErrorNumber(), 404);
  // The number is kept as a JSON number, without quotes, and has replaced "disk full" as the last
  // error.
  EXPECT_NE(m.ComputeDetailsJSON().find("\"Errors\":2,\"LastError\":404"), std::string::npos);
}

TEST(TabrixRestMonitor, SumAddsValuesAndTwoMonitorsMaySumEachOtherAtOnce) {
  TKavMonitorInputOutput a("a"), b("b");
  a.FromExternalMicroSeconds(5);
  a.AddSize(1, 2);
  b.FromExternalMicroSeconds(50);
  b.FromExternalMicroSeconds(3);
  b.AddSize(10, 20);
  b.ProcessErrorNumber(1);
  TKavMonitorInputOutput total("total");
  total.Sum(a);
  total.Sum(b);
  EXPECT_EQ(total.TaskCount(), 3u);
  EXPECT_EQ(total.TotalTimeMicroSec(), 58u);
  // The minimum of the new, empty total must not count as a time of 0, or it would win over the
  // real 3.
  EXPECT_EQ(total.MinimalTimeMicroSec(), 3u);
  EXPECT_EQ(total.MaximalTimeMicroSec(), 50u);
  EXPECT_EQ(total.Errors(), 1u);
  EXPECT_EQ(total.Input(), 11u);
  EXPECT_EQ(total.Output(), 22u);
  b.ProcessStart();
  total.Sum(b);
  // Summing a monitor in the middle of a task makes the total show as processing too.
  EXPECT_TRUE(total.Processing());
  b.ProcessEnd();
  // a.Sum(b) and b.Sum(a) from two threads, many times, while b counts tasks:
  // it must end (each sum holds nothing of its own while reading the other).
  std::thread t1([&] {
    for (int i = 0; i < 20000; ++i) a.Sum(b);
  });
  std::thread t2([&] {
    for (int i = 0; i < 20000; ++i) {
      b.Sum(a);
      b.FromExternalMicroSeconds(1);
    }
  });
  // Were the two sums to wait for each other, these joins would never return and the test would
  // hang.
  t1.join();
  t2.join();
  // The final values depend on how the two loops interleave, so only a loose bound can be checked.
  EXPECT_GT(a.TaskCount(), 1u);
}

TEST(TabrixRestMonitor, ServerClientsAndORMCounts) {
  TSQLRestServerMonitor m("root");
  m.ClientConnect();
  m.ClientConnect();
  m.ClientDisconnect();
  EXPECT_EQ(m.ClientsCurrent(), 1u);
  EXPECT_EQ(m.ClientsMax(), 2u);
  m.ClientDisconnect();
  m.ClientDisconnect();  // never below 0
  EXPECT_EQ(m.ClientsCurrent(), 0u);
  m.ClientConnect();
  // This resets the current number but keeps the peak, which stays 2.
  m.ClientDisconnectAll();
  EXPECT_EQ(m.ClientsCurrent(), 0u);
  EXPECT_EQ(m.ClientsMax(), 2u);
  // mLOCK counts as a read along with mGET, giving 2, and mHEAD changes none of the four counters
  // checked below.
  for (TSQLURIMethod v : {mGET, mLOCK, mPOST, mPUT, mDELETE, mDELETE, mHEAD}) m.NotifyORM(v);
  EXPECT_EQ(m.Read(), 2u);
  EXPECT_EQ(m.Created(), 1u);
  EXPECT_EQ(m.Updated(), 1u);
  EXPECT_EQ(m.Deleted(), 2u);
  EXPECT_EQ(m.StartDate().size(), 19u);
  // Position 10 lies between date and time, where a space stands instead of the "T" of ISO 8601.
  EXPECT_EQ(m.StartDate()[10], ' ');
  // Table monitors: at the last index and one past it.
  m.NotifyORMTable(TSQLRestServerMonitor::MaxTables - 1, "Last", 3, true, 4);
  // Indexes outside 0 to MaxTables - 1 are ignored without an error.
  m.NotifyORMTable(TSQLRestServerMonitor::MaxTables, "Past", 3, true, 4);
  m.NotifyORMTable(-1, "Negative", 3, true, 4);
  ASSERT_NE(m.Table(TSQLRestServerMonitor::MaxTables - 1, true), nullptr);
  // The true flag picks the write monitor of the table, which has ".write" added to its name.
  EXPECT_EQ(m.Table(TSQLRestServerMonitor::MaxTables - 1, true)->Name(), "Last.write");
  EXPECT_EQ(m.Table(TSQLRestServerMonitor::MaxTables, true), nullptr);
}

TEST(TabrixRestMonitor, DetailsListOwnClassFirstWithValueObjects) {
  TKavMonitorWithSize t("People.read");
  t.FromExternalMicroSeconds(1234);
  t.AddSize(1572864);
  // The rate is 1572864 * 1000000 / 1234, cut to 1274606158; that is 1.18 GB, shown as "1.1 GB/s".
  // In the same way 1000000 / 1234 gives 810 tasks per second.
  EXPECT_EQ(t.ComputeDetailsJSON(),
            "{\"Size\":{\"Bytes\":1572864,\"Text\":\"1.5 MB\"},"
            "\"Throughput\":{\"BytesPerSec\":1274606158,\"Text\":\"1.1 GB/s\"},"
            "\"Processing\":false,\"TaskCount\":1,"
            "\"TotalTime\":{\"MicroSec\":1234,\"Text\":\"1.23ms\"},"
            "\"LastTime\":{\"MicroSec\":1234,\"Text\":\"1.23ms\"},"
            "\"MinimalTime\":{\"MicroSec\":1234,\"Text\":\"1.23ms\"},"
            "\"AverageTime\":{\"MicroSec\":1234,\"Text\":\"1.23ms\"},"
            "\"MaximalTime\":{\"MicroSec\":1234,\"Text\":\"1.23ms\"},"
            "\"PerSec\":810,\"Errors\":0,\"LastError\":null}");
  TSQLRestServerMonitor s("root");
  const RawUTF8 json = s.ComputeDetailsJSON();
  // rfind from position 0 tests for a prefix. The start date varies, so the whole text can't be
  // compared.
  EXPECT_EQ(json.rfind("{\"StartDate\":\"", 0), 0u) << json;
  // These fragments span the seams between a class and its parent: the client counters come before
  // the sizes, and these before the common task values.
  for (const char* order :
       {"\"Deleted\":0,\"ClientsCurrent\":0,\"ClientsMax\":0,\"CurrentRequestCount\":0,\"Input\":",
        "\"OutputThroughput\":{\"BytesPerSec\":0,\"Text\":\"0 B/s\"},\"Processing\":false"})
    EXPECT_NE(json.find(order), std::string::npos) << json;
  EXPECT_TRUE(DocVariantDataSafe(s.ComputeDetails()).IsObject());
}

}  // namespace
}  // namespace kav
