/*
 * Gathers call counts, durations, byte sizes and errors, and offers them as published values.
 * Writers add to the stripe of their own thread, getters sum the stripes, and the Publish methods
 * register those getters for the JSON output. Durations from ProcessEnd, TaskEnd and callers with
 * their own timing all end in AddTime, which keeps total, last, minimum and maximum. When one
 * monitor is summed into another, the virtual SumValues adds the byte counts that only the
 * descendants know.
 */
#include "orm/TabrixRestMonitor.h"

#include <time.h>

#include <cmath>

#include "core/KavDateTime.h"
#include "core/KavDocVariant.h"
#include "core/KavException.h"
#include "core/KavFormat.h"
#include "core/KavJSONSerializer.h"

namespace kav {

unsigned restdetail::ThreadStripe() {
  static std::atomic<unsigned> next{0};
  // Set once, on the thread's first call, and kept for its life. With 8 stripes the ninth thread
  // shares stripe 0 with the first, so the stripe counters must stay atomic.
  thread_local const unsigned stripe =
      next.fetch_add(1, std::memory_order_relaxed) % unsigned(MonitorStripes);
  return stripe;
}

uint64_t restdetail::MonotonicMicroSec() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The nanosecond part is cut, not rounded: 2 s and 345678 ns give 2000345. Only differences
  // between two such values are meaningful as durations.
  return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

namespace {

// Despite its name this lowers the slot, to v when v is smaller. A failed exchange reloads seen,
// so the loop tests v again against the value another thread just stored and stops once that one
// is as small.
void RaiseMin(std::atomic<uint64_t>& slot, uint64_t v) {
  uint64_t seen = slot.load(std::memory_order_relaxed);
  while (v < seen && !slot.compare_exchange_weak(seen, v, std::memory_order_relaxed)) {
  }
}

void RaiseMax(std::atomic<uint64_t>& slot, uint64_t v) {
  uint64_t seen = slot.load(std::memory_order_relaxed);
  while (v > seen && !slot.compare_exchange_weak(seen, v, std::memory_order_relaxed)) {
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Value objects

void TKavMonitorTime::Publish(TClassPublisher<TKavMonitorTime>& p) {
  p.Field("MicroSec", &TKavMonitorTime::fMicroSec);
  p.Property("Text", &TKavMonitorTime::Text, nullptr);
}

void TKavMonitorSize::Publish(TClassPublisher<TKavMonitorSize>& p) {
  p.Field("Bytes", &TKavMonitorSize::fBytes);
  p.Property("Text", &TKavMonitorSize::Text, nullptr);
}

void TKavMonitorThroughput::Publish(TClassPublisher<TKavMonitorThroughput>& p) {
  p.Field("BytesPerSec", &TKavMonitorThroughput::fBytesPerSec);
  p.Property("Text", &TKavMonitorThroughput::Text, nullptr);
}

// ---------------------------------------------------------------------------
// TKavMonitor

void TKavMonitor::Publish(TClassPublisher<TKavMonitor>& p) {
  // TaskCount and TotalTime exist only as sums over the stripes, so getters are registered here
  // instead of fields.
  p.Property("Processing", &TKavMonitor::Processing, nullptr);
  p.Property("TaskCount", &TKavMonitor::TaskCount, nullptr);
  p.Property("TotalTime", &TKavMonitor::PublishedTotalTime, nullptr);
  p.Property("LastTime", &TKavMonitor::PublishedLastTime, nullptr);
  p.Property("MinimalTime", &TKavMonitor::PublishedMinimalTime, nullptr);
  p.Property("AverageTime", &TKavMonitor::PublishedAverageTime, nullptr);
  p.Property("MaximalTime", &TKavMonitor::PublishedMaximalTime, nullptr);
  p.Property("PerSec", &TKavMonitor::PerSec, nullptr);
  p.Property("Errors", &TKavMonitor::Errors, nullptr);
  p.Property("LastError", &TKavMonitor::LastError, nullptr);
}

TKavMonitor::~TKavMonitor() = default;

// True for the monitor's own timed task or for tasks between TaskBegin and TaskEnd. Begin and end
// may fall on different stripes, so one stripe can be negative and only the sum tells.
bool TKavMonitor::Processing() const {
  return fTimerProcessing.load(std::memory_order_relaxed) ||
         Sum(&restdetail::TMonitorStripe::Processing) > 0;
}

void TKavMonitor::ProcessStart() {
  std::lock_guard lock(fLock);
  // Tested before fTimerStart is written, so a refused second start leaves the timer of the
  // running task as it was.
  if (fTimerProcessing.load(std::memory_order_relaxed))
    throw EKavException(FormatUTF8("Reentrant %.ProcessStart", {ClassName()}));
  fTimerStart = restdetail::MonotonicMicroSec();
  fTaskStarted = false;
  fTimerProcessing.store(true, std::memory_order_relaxed);
}

// Each call counts one task, but ProcessEnd adds a single duration. Three calls before one end of
// 900 micro-seconds give 3 tasks, an average of 300 and a minimum and maximum fed with 900.
void TKavMonitor::ProcessDoTask() {
  std::lock_guard lock(fLock);
  Stripe().TaskCount.fetch_add(1, std::memory_order_relaxed);
  fTaskStarted = true;
}

// The lock is taken twice in turn, because fLock is not recursive and each step locks it itself.
// If ProcessStart throws, no task is counted.
void TKavMonitor::ProcessStartTask() {
  ProcessStart();
  ProcessDoTask();
}

void TKavMonitor::ProcessEnd() {
  std::lock_guard lock(fLock);
  // An end without a start changes nothing; otherwise a stale fTimerStart would be measured.
  if (!fTimerProcessing.load(std::memory_order_relaxed)) return;
  const uint64_t end = restdetail::MonotonicMicroSec();
  AddTime(end - fTimerStart, fTaskStarted, end);
  fTaskStarted = false;
  fTimerProcessing.store(false, std::memory_order_relaxed);
}

// Takes no lock, so it can run under fLock from ProcessEnd and without it from
// FromExternalMicroSeconds. An uncounted duration goes into the total only, so it still affects
// the average and the rates.
void TKavMonitor::AddTime(uint64_t MicroSeconds, bool Counted, uint64_t EndMicroSec) {
  restdetail::TMonitorStripe& s = Stripe();
  s.TotalTime.fetch_add(MicroSeconds, std::memory_order_relaxed);
  if (!Counted) return;
  s.LastTime.store(MicroSeconds, std::memory_order_relaxed);
  s.LastEnd.store(EndMicroSec ? EndMicroSec : restdetail::MonotonicMicroSec(),
                  std::memory_order_relaxed);
  // Minimum and maximum are shared, but written only when they move.
  RaiseMin(fMinimalTime, MicroSeconds);
  RaiseMax(fMaximalTime, MicroSeconds);
}

uint64_t TKavMonitor::FromExternalMicroSeconds(uint64_t MicroSeconds, uint64_t EndMicroSec) {
  Stripe().TaskCount.fetch_add(1, std::memory_order_relaxed);
  AddTime(MicroSeconds, true, EndMicroSec);
  return MicroSeconds;
}

// An empty or null Info clears the last error without counting one. The lock is needed because
// fLastError is a variant, which cannot be replaced atomically.
void TKavMonitor::ProcessError(const Variant& Info) {
  std::lock_guard lock(fLock);
  if (!Info.IsEmptyOrNull()) fErrors.fetch_add(1, std::memory_order_relaxed);
  fLastError = Info;
}

void TKavMonitor::ProcessErrorNumber(int64_t Number) { ProcessError(Variant(Number)); }

Variant TKavMonitor::LastError() const {
  std::lock_guard lock(fLock);
  return fLastError;
}

int64_t TKavMonitor::LastErrorNumber() const {
  int64_t n = 0;
  // LastError returns a copy made under the lock, so the conversion runs without holding it.
  return LastError().ToInt64(n) ? n : 0;
}

void TKavMonitor::Sum(const TKavMonitor& Other) {
  // Adding a monitor to itself would double its counters.
  if (&Other == this) return;
  // The other's values are read first, without holding anything of ours:
  // a.Sum(b) and b.Sum(a) at once cannot wait on each other.
  const uint64_t total = Other.TotalTimeMicroSec();
  const uint64_t tasks = Other.TaskCount();
  const uint32_t errors = Other.Errors();
  // Read raw, not through MinimalTimeMicroSec: without a counted task it is UINT64_MAX, which
  // RaiseMin ignores, while the getter's 0 would wrongly become our minimum.
  const uint64_t minimal = Other.fMinimalTime.load(std::memory_order_relaxed);
  const uint64_t maximal = Other.MaximalTimeMicroSec();
  const bool processing = Other.Processing();
  // The other's sums land in the calling thread's stripe; which stripe holds them does not matter,
  // as getters add up all of them.
  restdetail::TMonitorStripe& s = Stripe();
  s.TotalTime.fetch_add(total, std::memory_order_relaxed);
  s.TaskCount.fetch_add(tasks, std::memory_order_relaxed);
  fErrors.fetch_add(errors, std::memory_order_relaxed);
  RaiseMin(fMinimalTime, minimal);
  RaiseMax(fMaximalTime, maximal);
  if (processing) fTimerProcessing.store(true, std::memory_order_relaxed);
  SumValues(Other);
}

uint64_t TKavMonitor::MinimalTimeMicroSec() const {
  uint64_t v = fMinimalTime.load(std::memory_order_relaxed);
  // UINT64_MAX is the start value, meaning no task was counted yet; it is shown as 0.
  return v == UINT64_MAX ? 0 : v;
}

uint64_t TKavMonitor::LastTimeMicroSec() const {
  uint64_t last = 0, end = 0;
  for (const restdetail::TMonitorStripe& s : fStripes) {
    const uint64_t e = s.LastEnd.load(std::memory_order_relaxed);
    // Each stripe knows only its own last task, so the latest end wins: ends of 500 and 900 give
    // the duration stored with 900. Unused stripes hold 0 for both values and cannot displace a
    // real one.
    if (e >= end) {
      end = e;
      last = s.LastTime.load(std::memory_order_relaxed);
    }
  }
  return last;
}

uint64_t TKavMonitor::AverageTimeMicroSec() const {
  const uint64_t n = TaskCount();
  // Halves round up: 10 micro-seconds over 4 tasks are 2.5 and give 3.
  return n ? uint64_t(std::llround(double(TotalTimeMicroSec()) / double(n))) : 0;
}

// Count is tasks or bytes, and the result is cut to a whole number: 3000 bytes in 1500000
// micro-seconds give 2000 per second.
uint64_t TKavMonitor::RatePerSec(uint64_t Count) const {
  const uint64_t total = TotalTimeMicroSec();
  if (!total) return 0;
  // Count * 1000000 / total without overflowing 64 bits for large counts.
  return uint64_t((unsigned __int128)Count * 1000000u / total);
}

// The time is the sum of all task durations, not elapsed time. Two tasks of one second that
// overlap fully count as 2 seconds and give 1 per second.
uint64_t TKavMonitor::PerSec() const { return TaskCount() ? RatePerSec(TaskCount()) : 0; }

void TKavMonitor::ComputeDetailsTo(TTextWriter& W) const {
  W.WriteObject(this, woDontStoreDefault);
}

RawUTF8 TKavMonitor::ComputeDetailsJSON() const {
  auto W = TJSONSerializer::CreateOwnedStream();
  ComputeDetailsTo(*W);
  return W->Text();
}

// Built from the JSON text, so the variant carries the same values as ComputeDetailsJSON.
Variant TKavMonitor::ComputeDetails() const { return TDocVariant::NewJSON(ComputeDetailsJSON()); }

// ---------------------------------------------------------------------------
// Sized monitors

void TKavMonitorWithSize::Publish(TClassPublisher<TKavMonitorWithSize>& p) {
  p.Property("Size", &TKavMonitorWithSize::PublishedSize, nullptr);
  p.Property("Throughput", &TKavMonitorWithSize::PublishedThroughput, nullptr);
}

void TKavMonitorWithSize::SumValues(const TKavMonitor& Other) {
  // If Other is not a sized monitor the cast yields null and no size is added; the base class part
  // has been summed already.
  if (const auto* o = Other.As<TKavMonitorWithSize>()) AddSize(o->Size());
}

void TKavMonitorInputOutput::Publish(TClassPublisher<TKavMonitorInputOutput>& p) {
  p.Property("Input", &TKavMonitorInputOutput::PublishedInput, nullptr);
  p.Property("Output", &TKavMonitorInputOutput::PublishedOutput, nullptr);
  p.Property("InputThroughput", &TKavMonitorInputOutput::PublishedInputThroughput, nullptr);
  p.Property("OutputThroughput", &TKavMonitorInputOutput::PublishedOutputThroughput, nullptr);
}

void TKavMonitorInputOutput::SumValues(const TKavMonitor& Other) {
  if (const auto* o = Other.As<TKavMonitorInputOutput>()) AddSize(o->Input(), o->Output());
}

// ---------------------------------------------------------------------------
// Server monitors

void TKavMonitorServer::Publish(TClassPublisher<TKavMonitorServer>& p) {
  p.Property("ClientsCurrent", &TKavMonitorServer::ClientsCurrent, nullptr);
  p.Property("ClientsMax", &TKavMonitorServer::ClientsMax, nullptr);
  p.Property("CurrentRequestCount", &TKavMonitorServer::CurrentRequestCount, nullptr);
}

void TKavMonitorServer::ClientConnect() {
  // fetch_add returns the count before the increment, hence the + 1. Each thread offers the count
  // it reached itself, so a peak is recorded even if clients leave before the loop below runs.
  const uint32_t now = fClientsCurrent.fetch_add(1, std::memory_order_relaxed) + 1;
  uint32_t seen = fClientsMax.load(std::memory_order_relaxed);
  while (now > seen && !fClientsMax.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

void TKavMonitorServer::ClientDisconnect() {
  uint32_t seen = fClientsCurrent.load(std::memory_order_relaxed);
  // A plain decrement at 0 would wrap the unsigned count to 4294967295, for example when a client
  // leaves after ClientDisconnectAll. The exchange subtracts only from the value just tested.
  while (seen > 0 &&
         !fClientsCurrent.compare_exchange_weak(seen, seen - 1, std::memory_order_relaxed)) {
  }
}

int32_t TKavMonitorServer::CurrentRequestCount() const {
  // Signed, as a call may be added on one thread and taken off on another, leaving 1 in one stripe
  // and -1 in another.
  int64_t total = 0;
  for (int i = 0; i < restdetail::MonitorStripes; ++i)
    total += StripeAt(i).Requests.load(std::memory_order_seq_cst);
  return int32_t(total);
}

void TSQLRestServerMonitor::Publish(TClassPublisher<TSQLRestServerMonitor>& p) {
  p.Property("StartDate", &TSQLRestServerMonitor::StartDate, nullptr);
  p.Property("Success", &TSQLRestServerMonitor::Success, nullptr);
  p.Property("ServiceMethod", &TSQLRestServerMonitor::ServiceMethod, nullptr);
  p.Property("ServiceInterface", &TSQLRestServerMonitor::ServiceInterface, nullptr);
  p.Property("OutcomingFiles", &TSQLRestServerMonitor::OutcomingFiles, nullptr);
  p.Property("CurrentThreadCount", &TSQLRestServerMonitor::CurrentThreadCount, nullptr);
  p.Property("Created", &TSQLRestServerMonitor::Created, nullptr);
  p.Property("Read", &TSQLRestServerMonitor::Read, nullptr);
  p.Property("Updated", &TSQLRestServerMonitor::Updated, nullptr);
  p.Property("Deleted", &TSQLRestServerMonitor::Deleted, nullptr);
}

TSQLRestServerMonitor::TSQLRestServerMonitor(std::string aName)
    : TKavMonitorServer(std::move(aName)) {
  TTimeLogBits now{};
  now.FromUTCTime();
  // Fixed once at construction, so it does not move with later changes of the clock.
  fStartDate = now.Text(true, ' ');
}

TSQLRestServerMonitor::~TSQLRestServerMonitor() {
  // The monitors are owned by their slots, and deleting an empty slot's nullptr does nothing. No
  // other thread may still notify or hold a pointer from Table at this point.
  for (auto& kind : fPerTable)
    for (auto& slot : kind) delete slot.load(std::memory_order_relaxed);
}

void TSQLRestServerMonitor::NotifyORM(TSQLURIMethod Method) {
  switch (Method) {
    case mGET:
    case mLOCK:
      fRead.fetch_add(1, std::memory_order_relaxed);
      break;
    case mPOST:
      fCreated.fetch_add(1, std::memory_order_relaxed);
      break;
    case mPUT:
      fUpdated.fetch_add(1, std::memory_order_relaxed);
      break;
    case mDELETE:
      fDeleted.fetch_add(1, std::memory_order_relaxed);
      break;
    default:
      break;
  }
}

void TSQLRestServerMonitor::NotifyORMTable(int TableIndex, std::string_view TableName,
                                           uint64_t DataSize, bool Write, uint64_t MicroSeconds) {
  if (TableIndex < 0 || TableIndex >= MaxTables) return;
  // Reads and writes of a table have separate monitors, at index 0 and 1.
  std::atomic<TKavMonitorWithSize*>& slot = fPerTable[Write ? 1 : 0][TableIndex];
  // Acquire pairs with the release of the exchange below, so a thread that sees the pointer also
  // sees the finished object.
  TKavMonitorWithSize* m = slot.load(std::memory_order_acquire);
  if (!m) {
    auto created = std::make_unique<TKavMonitorWithSize>(std::string(TableName) +
                                                         (Write ? ".write" : ".read"));
    // When two threads create the monitor at once, one exchange wins. The loser finds the winner's
    // pointer in m, its own object is freed by the unique_ptr, and both count into the same
    // monitor.
    if (slot.compare_exchange_strong(m, created.get(), std::memory_order_acq_rel))
      m = created.release();
  }
  m->FromExternalMicroSeconds(MicroSeconds);
  m->AddSize(DataSize);
}

const TKavMonitorWithSize* TSQLRestServerMonitor::Table(int TableIndex, bool Write) const {
  if (TableIndex < 0 || TableIndex >= MaxTables) return nullptr;
  // The pointer stays valid for the life of this server monitor, since a filled slot is never
  // replaced.
  return fPerTable[Write ? 1 : 0][TableIndex].load(std::memory_order_acquire);
}

}  // namespace kav
