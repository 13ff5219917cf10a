// Statistics a REST server keeps for every call: request counts, successes and
// errors, sizes and durations, per method-based service and per table.
//
// Every counter is an atomic and no lock is taken. The counters that every
// call bumps are striped: each thread adds to one of a few cache-line-sized
// stripes, and reading sums them, so that request threads do not fight over
// one cache line. A reader sees each counter exact once the calls that touched
// it have returned; counters read one after the other may belong to slightly
// different moments. Monitors created on first use (per method, per table)
// are never removed until the server is freed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kav {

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
  std::atomic<uint64_t> Input{0};  // input bytes, or the data size of a table monitor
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

// Count and duration of tasks, with errors.
class TKavMonitor {
 public:
  explicit TKavMonitor(std::string aName = {}) : fName(std::move(aName)) {}
  virtual ~TKavMonitor() = default;
  TKavMonitor(const TKavMonitor&) = delete;
  TKavMonitor& operator=(const TKavMonitor&) = delete;
  const std::string& Name() const { return fName; }

  // A task starts (Processing() is true while any runs).
  void ProcessStart() { Stripe().Processing.fetch_add(1, std::memory_order_relaxed); }
  // A task ends, after MicroSeconds.
  void ProcessEnd(uint64_t MicroSeconds, uint64_t EndMicroSec = 0) {
    Stripe().Processing.fetch_sub(1, std::memory_order_relaxed);
    FromExternalMicroSeconds(MicroSeconds, EndMicroSec);
  }
  // Counts one task of MicroSeconds, timed by the caller; EndMicroSec is the
  // monotonic time it ended (read from the clock when 0).
  void FromExternalMicroSeconds(uint64_t MicroSeconds, uint64_t EndMicroSec = 0);
  // Counts one error, remembering its number as the last error.
  void ProcessErrorNumber(int64_t Number) {
    fErrors.fetch_add(1, std::memory_order_relaxed);
    fLastError.store(Number, std::memory_order_relaxed);
  }

  bool Processing() const;
  uint64_t TaskCount() const { return Sum(&restdetail::TMonitorStripe::TaskCount); }
  uint32_t Errors() const { return fErrors.load(std::memory_order_relaxed); }
  int64_t LastErrorNumber() const { return fLastError.load(std::memory_order_relaxed); }
  uint64_t TotalTimeMicroSec() const { return Sum(&restdetail::TMonitorStripe::TotalTime); }
  // Duration of the task that ended last.
  uint64_t LastTimeMicroSec() const;
  uint64_t MinimalTimeMicroSec() const;
  uint64_t MaximalTimeMicroSec() const { return fMaximalTime.load(std::memory_order_relaxed); }
  uint64_t AverageTimeMicroSec() const;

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

 private:
  std::string fName;
  restdetail::TMonitorStripe fStripes[restdetail::MonitorStripes];
  std::atomic<uint32_t> fErrors{0};
  std::atomic<int64_t> fLastError{0};
  std::atomic<uint64_t> fMinimalTime{UINT64_MAX};
  std::atomic<uint64_t> fMaximalTime{0};
};

// A monitor that also sums a data size (per-table reads and writes).
class TKavMonitorWithSize : public TKavMonitor {
 public:
  using TKavMonitor::TKavMonitor;
  void AddSize(uint64_t Bytes) { Stripe().Input.fetch_add(Bytes, std::memory_order_relaxed); }
  uint64_t Size() const { return Sum(&restdetail::TMonitorStripe::Input); }
};

// A monitor that sums incoming and outgoing bytes (per method-based service).
class TKavMonitorInputOutput : public TKavMonitor {
 public:
  using TKavMonitor::TKavMonitor;
  void AddSize(uint64_t Incoming, uint64_t Outgoing) {
    restdetail::TMonitorStripe& s = Stripe();
    s.Input.fetch_add(Incoming, std::memory_order_relaxed);
    s.Output.fetch_add(Outgoing, std::memory_order_relaxed);
  }
  uint64_t Input() const { return Sum(&restdetail::TMonitorStripe::Input); }
  uint64_t Output() const { return Sum(&restdetail::TMonitorStripe::Output); }
};

// The server's own statistics (its Stats), named after the model root.
class TSQLRestServerMonitor : public TKavMonitorInputOutput {
 public:
  static constexpr int MaxTables = 256;
  using TKavMonitorInputOutput::TKavMonitorInputOutput;
  ~TSQLRestServerMonitor() override;

  // Calls in progress. Sequentially consistent, so that a shut-down that sets
  // its flag and then reads the count cannot miss a call that incremented the
  // count before reading the flag.
  void AddCurrentRequestCount(int32_t Delta) {
    Stripe().Requests.fetch_add(Delta, std::memory_order_seq_cst);
  }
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
  // One ORM read or write on a table; a negative or too large index is ignored.
  // TableName names the table's monitor when it is created.
  void NotifyORMTable(int TableIndex, std::string_view TableName, uint64_t DataSize, bool Write,
                      uint64_t MicroSeconds);

  int32_t CurrentRequestCount() const;
  int32_t CurrentThreadCount() const { return fCurrentThreadCount.load(std::memory_order_relaxed); }
  uint64_t Success() const { return Sum(&restdetail::TMonitorStripe::Success); }
  uint64_t OutcomingFiles() const { return Sum(&restdetail::TMonitorStripe::OutcomingFiles); }
  uint64_t ServiceMethod() const { return Sum(&restdetail::TMonitorStripe::ServiceMethod); }
  uint64_t ServiceInterface() const { return Sum(&restdetail::TMonitorStripe::ServiceInterface); }
  // The per-table monitor (nullptr until the first notification).
  const TKavMonitorWithSize* Table(int TableIndex, bool Write) const;

 private:
  std::atomic<int32_t> fCurrentThreadCount{0};
  // [read, write][table index], created on first use with a compare-and-swap.
  std::atomic<TKavMonitorWithSize*> fPerTable[2][MaxTables] = {};
};

}  // namespace kav
