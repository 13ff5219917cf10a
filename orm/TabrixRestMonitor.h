// Statistics a REST server keeps for every call: request counts, successes and
// errors, sizes and durations, per server, per method-based service, per
// interface method, per session and per table (the TKavMonitor family).
//
// Counters are atomics and the calls that every request makes take no lock.
// The counters that every call bumps are striped: each thread adds to one of a
// few cache-line-sized stripes, and reading sums them, so that request threads
// do not fight over one cache line. A reader sees each counter exact once the
// calls that touched it have returned; counters read one after the other may
// belong to slightly different moments. Only the rare paths lock: the one timed
// task of ProcessStart/ProcessEnd, and the last error (a variant). Sum reads
// the other monitor's values first and then adds them, so that two monitors
// summing each other at once never wait on each other.
//
// A monitor publishes its values (KAV_CLASS) in this order: the own class's,
// then its ancestors', each duration, size and throughput as a small object of
// its number and its Text; ComputeDetailsTo writes them as JSON. Monitors
// created on first use (per method, per table) are never removed until their
// owner is freed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/KavObject.h"
#include "core/KavTypes.h"
#include "core/KavVariant.h"
#include "orm/TabrixMonitorText.h"
#include "orm/TabrixRestURIParams.h"

namespace kav {

class TTextWriter;

namespace restdetail {
inline constexpr int MonitorStripes = 8;
// Monotonic clock in micro-seconds.
uint64_t MonotonicMicroSec();
// The stripe of the calling thread (threads are spread round-robin).
unsigned ThreadStripe();

// The counters of one stripe, alone on their cache lines.
struct alignas(64) TMonitorStripe {
  std::atomic<uint64_t> TaskCount{0};
  std::atomic<uint64_t> TotalTime{0};
  std::atomic<int64_t> Processing{0};
  std::atomic<uint64_t> Input{0};  // input bytes, or the data size of a sized monitor
  std::atomic<uint64_t> Output{0};
  std::atomic<uint64_t> Success{0};
  std::atomic<uint64_t> OutcomingFiles{0};
  std::atomic<uint64_t> ServiceMethod{0};
  std::atomic<uint64_t> ServiceInterface{0};
  std::atomic<int64_t> Requests{0};
  // Duration of the last task of this stripe, and when it ended.
  std::atomic<uint64_t> LastTime{0};
  std::atomic<uint64_t> LastEnd{0};
};
}  // namespace restdetail

// A duration, published as {"MicroSec":n,"Text":"..."}.
class TKavMonitorTime : public TKavPersistent {
  KAV_CLASS(TKavMonitorTime, TKavPersistent, "TabrixRestMonitor")
 public:
  TKavMonitorTime() = default;
  explicit TKavMonitorTime(uint64_t aMicroSec) : fMicroSec(aMicroSec) {}
  uint64_t MicroSec() const { return fMicroSec; }
  RawUTF8 Text() const { return MicroSecText(fMicroSec); }
  static void Publish(TClassPublisher<TKavMonitorTime>& p);

 protected:
  uint64_t fMicroSec = 0;
};

// The duration of one task.
class TKavMonitorOneTime : public TKavMonitorTime {
  KAV_CLASS(TKavMonitorOneTime, TKavMonitorTime, "TabrixRestMonitor")
 public:
  using TKavMonitorTime::TKavMonitorTime;
};

// A byte count, published as {"Bytes":n,"Text":"..."}.
class TKavMonitorSize : public TKavPersistent {
  KAV_CLASS(TKavMonitorSize, TKavPersistent, "TabrixRestMonitor")
 public:
  TKavMonitorSize() = default;
  explicit TKavMonitorSize(uint64_t aBytes) : fBytes(aBytes) {}
  uint64_t Bytes() const { return fBytes; }
  RawUTF8 Text() const { return ByteSizeText(fBytes); }
  static void Publish(TClassPublisher<TKavMonitorSize>& p);

 protected:
  uint64_t fBytes = 0;
};

// The size of one item.
class TKavMonitorOneSize : public TKavMonitorSize {
  KAV_CLASS(TKavMonitorOneSize, TKavMonitorSize, "TabrixRestMonitor")
 public:
  using TKavMonitorSize::TKavMonitorSize;
};

// Bytes per second, published as {"BytesPerSec":n,"Text":"... /s"}.
class TKavMonitorThroughput : public TKavPersistent {
  KAV_CLASS(TKavMonitorThroughput, TKavPersistent, "TabrixRestMonitor")
 public:
  TKavMonitorThroughput() = default;
  explicit TKavMonitorThroughput(uint64_t aBytesPerSec) : fBytesPerSec(aBytesPerSec) {}
  uint64_t BytesPerSec() const { return fBytesPerSec; }
  RawUTF8 Text() const { return ByteSizeText(fBytesPerSec) + "/s"; }
  static void Publish(TClassPublisher<TKavMonitorThroughput>& p);

 protected:
  uint64_t fBytesPerSec = 0;
};

// Count and duration of tasks, with errors.
class TKavMonitor : public TKavPersistent {
  KAV_CLASS(TKavMonitor, TKavPersistent, "TabrixRestMonitor")
 public:
  TKavMonitor() = default;
  explicit TKavMonitor(std::string aName) : fName(std::move(aName)) {}
  ~TKavMonitor() override;
  TKavMonitor(const TKavMonitor&) = delete;
  TKavMonitor& operator=(const TKavMonitor&) = delete;
  const std::string& Name() const { return fName; }
  static void Publish(TClassPublisher<TKavMonitor>& p);

  // The monitor's own timed task, one at a time. ProcessStart raises
  // EKavException "Reentrant %.ProcessStart" while a task is processing and
  // starts the timer; ProcessDoTask counts the task; ProcessEnd stops the
  // timer and adds its duration (to the last, minimal and maximal times too
  // when the task was counted).
  void ProcessStart();
  void ProcessDoTask();
  void ProcessStartTask();
  void ProcessEnd();

  // Tasks of many threads at once, each timed by its caller: TaskBegin marks
  // one as running, TaskEnd counts it with its duration.
  void TaskBegin() { Stripe().Processing.fetch_add(1, std::memory_order_relaxed); }
  void TaskEnd(uint64_t MicroSeconds, uint64_t EndMicroSec = 0) {
    Stripe().Processing.fetch_sub(1, std::memory_order_relaxed);
    FromExternalMicroSeconds(MicroSeconds, EndMicroSec);
  }
  // Counts one task of MicroSeconds, timed by the caller; EndMicroSec is the
  // monotonic time it ended (read from the clock when 0). Returns MicroSeconds.
  uint64_t FromExternalMicroSeconds(uint64_t MicroSeconds, uint64_t EndMicroSec = 0);
  // The same for a difference of the monotonic clock in nano-seconds;
  // returns the micro-seconds counted.
  uint64_t FromExternalQueryPerformanceCounters(uint64_t CounterDiff) {
    return FromExternalMicroSeconds(CounterDiff / 1000);
  }
  // Counts one error unless Info is empty or null; Info becomes LastError.
  void ProcessError(const Variant& Info);
  void ProcessErrorNumber(int64_t Number);
  // Adds the other's total time, tasks and errors, takes its minimal and
  // maximal times when they are beyond ours, and its processing state.
  void Sum(const TKavMonitor& Other);

  // The published values as a JSON object.
  void ComputeDetailsTo(TTextWriter& W) const;
  RawUTF8 ComputeDetailsJSON() const;
  // The same as a document variant.
  Variant ComputeDetails() const;

  bool Processing() const;
  uint64_t TaskCount() const { return Sum(&restdetail::TMonitorStripe::TaskCount); }
  uint32_t Errors() const { return fErrors.load(std::memory_order_relaxed); }
  Variant LastError() const;
  // The last error as an integer (0 when none or not a number).
  int64_t LastErrorNumber() const;
  uint64_t TotalTimeMicroSec() const { return Sum(&restdetail::TMonitorStripe::TotalTime); }
  // Duration of the task that ended last.
  uint64_t LastTimeMicroSec() const;
  uint64_t MinimalTimeMicroSec() const;
  uint64_t MaximalTimeMicroSec() const { return fMaximalTime.load(std::memory_order_relaxed); }
  // Total time / tasks, rounded to the nearest micro-second.
  uint64_t AverageTimeMicroSec() const;
  // Tasks per second of total time (0 when no time was counted).
  uint64_t PerSec() const;

 protected:
  restdetail::TMonitorStripe& Stripe() { return fStripes[restdetail::ThreadStripe()]; }
  const restdetail::TMonitorStripe& StripeAt(int i) const { return fStripes[i]; }
  template <class T>
  T Sum(std::atomic<T> restdetail::TMonitorStripe::*Field) const {
    T total = 0;
    for (const restdetail::TMonitorStripe& s : fStripes)
      total += (s.*Field).load(std::memory_order_relaxed);
    return total;
  }
  // Adds the other's own values (sizes of the sized descendants); Other is
  // of the same class or a descendant of the caller's class.
  virtual void SumValues(const TKavMonitor& Other) { (void)Other; }
  // Per-second rate of a byte count over the total time.
  uint64_t RatePerSec(uint64_t Bytes) const;

 private:
  void AddTime(uint64_t MicroSeconds, bool Counted, uint64_t EndMicroSec);
  TKavMonitorTime PublishedTotalTime() const { return TKavMonitorTime(TotalTimeMicroSec()); }
  TKavMonitorOneTime PublishedLastTime() const { return TKavMonitorOneTime(LastTimeMicroSec()); }
  TKavMonitorOneTime PublishedMinimalTime() const {
    return TKavMonitorOneTime(MinimalTimeMicroSec());
  }
  TKavMonitorOneTime PublishedAverageTime() const {
    return TKavMonitorOneTime(AverageTimeMicroSec());
  }
  TKavMonitorOneTime PublishedMaximalTime() const {
    return TKavMonitorOneTime(MaximalTimeMicroSec());
  }

  std::string fName;
  restdetail::TMonitorStripe fStripes[restdetail::MonitorStripes];
  std::atomic<uint32_t> fErrors{0};
  std::atomic<uint64_t> fMinimalTime{UINT64_MAX};
  std::atomic<uint64_t> fMaximalTime{0};
  std::atomic<bool> fTimerProcessing{false};
  // The timed task and the last error: rare paths, under fLock.
  mutable std::mutex fLock;
  uint64_t fTimerStart = 0;
  bool fTaskStarted = false;
  Variant fLastError;
};

// A monitor that also sums a data size (per-table reads and writes).
class TKavMonitorWithSize : public TKavMonitor {
  KAV_CLASS(TKavMonitorWithSize, TKavMonitor, "TabrixRestMonitor")
 public:
  using TKavMonitor::TKavMonitor;
  static void Publish(TClassPublisher<TKavMonitorWithSize>& p);
  void AddSize(uint64_t Bytes) { Stripe().Input.fetch_add(Bytes, std::memory_order_relaxed); }
  uint64_t Size() const { return Sum(&restdetail::TMonitorStripe::Input); }
  uint64_t ThroughputBytesPerSec() const { return RatePerSec(Size()); }

 protected:
  void SumValues(const TKavMonitor& Other) override;

 private:
  TKavMonitorSize PublishedSize() const { return TKavMonitorSize(Size()); }
  TKavMonitorThroughput PublishedThroughput() const {
    return TKavMonitorThroughput(ThroughputBytesPerSec());
  }
};

// A monitor that sums incoming and outgoing bytes (per method-based service,
// per interface method).
class TKavMonitorInputOutput : public TKavMonitor {
  KAV_CLASS(TKavMonitorInputOutput, TKavMonitor, "TabrixRestMonitor")
 public:
  using TKavMonitor::TKavMonitor;
  static void Publish(TClassPublisher<TKavMonitorInputOutput>& p);
  void AddSize(uint64_t Incoming, uint64_t Outgoing) {
    restdetail::TMonitorStripe& s = Stripe();
    s.Input.fetch_add(Incoming, std::memory_order_relaxed);
    s.Output.fetch_add(Outgoing, std::memory_order_relaxed);
  }
  uint64_t Input() const { return Sum(&restdetail::TMonitorStripe::Input); }
  uint64_t Output() const { return Sum(&restdetail::TMonitorStripe::Output); }

 protected:
  void SumValues(const TKavMonitor& Other) override;

 private:
  TKavMonitorSize PublishedInput() const { return TKavMonitorSize(Input()); }
  TKavMonitorSize PublishedOutput() const { return TKavMonitorSize(Output()); }
  TKavMonitorThroughput PublishedInputThroughput() const {
    return TKavMonitorThroughput(RatePerSec(Input()));
  }
  TKavMonitorThroughput PublishedOutputThroughput() const {
    return TKavMonitorThroughput(RatePerSec(Output()));
  }
};

// A server's monitor: connected clients and requests in progress.
class TKavMonitorServer : public TKavMonitorInputOutput {
  KAV_CLASS(TKavMonitorServer, TKavMonitorInputOutput, "TabrixRestMonitor")
 public:
  using TKavMonitorInputOutput::TKavMonitorInputOutput;
  static void Publish(TClassPublisher<TKavMonitorServer>& p);

  void ClientConnect();
  // One client less (never below 0).
  void ClientDisconnect();
  void ClientDisconnectAll() { fClientsCurrent.store(0, std::memory_order_relaxed); }
  // Calls in progress. Sequentially consistent, so that a shut-down that sets
  // its flag and then reads the count cannot miss a call that incremented the
  // count before reading the flag.
  void AddCurrentRequestCount(int32_t Delta) {
    Stripe().Requests.fetch_add(Delta, std::memory_order_seq_cst);
  }
  int32_t CurrentRequestCount() const;
  uint32_t ClientsCurrent() const { return fClientsCurrent.load(std::memory_order_relaxed); }
  uint32_t ClientsMax() const { return fClientsMax.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> fClientsCurrent{0};
  std::atomic<uint32_t> fClientsMax{0};
};

// The server's own statistics (its Stats), named after the model root.
class TSQLRestServerMonitor : public TKavMonitorServer {
  KAV_CLASS(TSQLRestServerMonitor, TKavMonitorServer, "TabrixRestMonitor")
 public:
  static constexpr int MaxTables = 256;
  // StartDate is the current UTC time.
  TSQLRestServerMonitor() : TSQLRestServerMonitor(std::string()) {}
  explicit TSQLRestServerMonitor(std::string aName);
  ~TSQLRestServerMonitor() override;
  static void Publish(TClassPublisher<TSQLRestServerMonitor>& p);

  // Returns the new count of threads announced by BeginCurrentThread.
  int32_t NotifyThreadCount(int32_t Delta) {
    return fCurrentThreadCount.fetch_add(Delta, std::memory_order_relaxed) + Delta;
  }
  void ProcessSuccess(bool IsOutcomingFile) {
    restdetail::TMonitorStripe& s = Stripe();
    s.Success.fetch_add(1, std::memory_order_relaxed);
    if (IsOutcomingFile) s.OutcomingFiles.fetch_add(1, std::memory_order_relaxed);
  }
  void NotifyServiceMethod() { Stripe().ServiceMethod.fetch_add(1, std::memory_order_relaxed); }
  void NotifyServiceInterface() {
    Stripe().ServiceInterface.fetch_add(1, std::memory_order_relaxed);
  }
  // One ORM command: Read for GET and LOCK, Created for POST, Updated for
  // PUT, Deleted for DELETE; other verbs count nothing.
  void NotifyORM(TSQLURIMethod Method);
  // One ORM read or write on a table; a negative or too large index is ignored.
  // TableName names the table's monitor when it is created.
  void NotifyORMTable(int TableIndex, std::string_view TableName, uint64_t DataSize, bool Write,
                      uint64_t MicroSeconds);

  // "YYYY-MM-DD hh:mm:ss" (UTC) of the monitor's creation.
  const RawUTF8& StartDate() const { return fStartDate; }
  int32_t CurrentThreadCount() const { return fCurrentThreadCount.load(std::memory_order_relaxed); }
  uint64_t Success() const { return Sum(&restdetail::TMonitorStripe::Success); }
  uint64_t OutcomingFiles() const { return Sum(&restdetail::TMonitorStripe::OutcomingFiles); }
  uint64_t ServiceMethod() const { return Sum(&restdetail::TMonitorStripe::ServiceMethod); }
  uint64_t ServiceInterface() const { return Sum(&restdetail::TMonitorStripe::ServiceInterface); }
  uint64_t Created() const { return fCreated.load(std::memory_order_relaxed); }
  uint64_t Read() const { return fRead.load(std::memory_order_relaxed); }
  uint64_t Updated() const { return fUpdated.load(std::memory_order_relaxed); }
  uint64_t Deleted() const { return fDeleted.load(std::memory_order_relaxed); }
  // The per-table monitor (nullptr until the first notification).
  const TKavMonitorWithSize* Table(int TableIndex, bool Write) const;

 private:
  RawUTF8 fStartDate;
  std::atomic<int32_t> fCurrentThreadCount{0};
  std::atomic<uint64_t> fCreated{0}, fRead{0}, fUpdated{0}, fDeleted{0};
  // [read, write][table index], created on first use with a compare-and-swap.
  std::atomic<TKavMonitorWithSize*> fPerTable[2][MaxTables] = {};
};

}  // namespace kav
