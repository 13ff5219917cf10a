// Statistics a REST server keeps for every call: request counts, successes and
// errors, sizes and durations, per method-based service and per table.
//
// Every counter is an atomic, so many request threads update them at once
// without a common lock; a reader sees each counter exact, though counters
// read one after the other may belong to slightly different moments. Monitors
// created on first use (per method, per table) are never removed until the
// server is freed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kav {

// Count and duration of tasks, with errors.
class TKavMonitor {
 public:
  explicit TKavMonitor(std::string aName = {}) : fName(std::move(aName)) {}
  virtual ~TKavMonitor() = default;
  const std::string& Name() const { return fName; }

  // A task starts (Processing() is true while any runs).
  void ProcessStart() { fProcessing.fetch_add(1, std::memory_order_relaxed); }
  // A task ends, after MicroSeconds.
  void ProcessEnd(uint64_t MicroSeconds) {
    fProcessing.fetch_sub(1, std::memory_order_relaxed);
    FromExternalMicroSeconds(MicroSeconds);
  }
  // Counts one task of MicroSeconds, timed by the caller.
  void FromExternalMicroSeconds(uint64_t MicroSeconds);
  // Counts one error, remembering its number as the last error.
  void ProcessErrorNumber(int64_t Number) {
    fErrors.fetch_add(1, std::memory_order_relaxed);
    fLastError.store(Number, std::memory_order_relaxed);
  }

  bool Processing() const { return fProcessing.load(std::memory_order_relaxed) > 0; }
  uint64_t TaskCount() const { return fTaskCount.load(std::memory_order_relaxed); }
  uint32_t Errors() const { return fErrors.load(std::memory_order_relaxed); }
  int64_t LastErrorNumber() const { return fLastError.load(std::memory_order_relaxed); }
  uint64_t TotalTimeMicroSec() const { return fTotalTime.load(std::memory_order_relaxed); }
  uint64_t LastTimeMicroSec() const { return fLastTime.load(std::memory_order_relaxed); }
  uint64_t MinimalTimeMicroSec() const;
  uint64_t MaximalTimeMicroSec() const { return fMaximalTime.load(std::memory_order_relaxed); }
  uint64_t AverageTimeMicroSec() const;

 private:
  std::string fName;
  std::atomic<int32_t> fProcessing{0};
  std::atomic<uint64_t> fTaskCount{0};
  std::atomic<uint32_t> fErrors{0};
  std::atomic<int64_t> fLastError{0};
  std::atomic<uint64_t> fTotalTime{0};
  std::atomic<uint64_t> fLastTime{0};
  std::atomic<uint64_t> fMinimalTime{UINT64_MAX};
  std::atomic<uint64_t> fMaximalTime{0};
};

// A monitor that also sums a data size (per-table reads and writes).
class TKavMonitorWithSize : public TKavMonitor {
 public:
  using TKavMonitor::TKavMonitor;
  void AddSize(uint64_t Bytes) { fSize.fetch_add(Bytes, std::memory_order_relaxed); }
  uint64_t Size() const { return fSize.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> fSize{0};
};

// A monitor that sums incoming and outgoing bytes (per method-based service).
class TKavMonitorInputOutput : public TKavMonitor {
 public:
  using TKavMonitor::TKavMonitor;
  void AddSize(uint64_t Incoming, uint64_t Outgoing) {
    fInput.fetch_add(Incoming, std::memory_order_relaxed);
    fOutput.fetch_add(Outgoing, std::memory_order_relaxed);
  }
  uint64_t Input() const { return fInput.load(std::memory_order_relaxed); }
  uint64_t Output() const { return fOutput.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> fInput{0};
  std::atomic<uint64_t> fOutput{0};
};

// The server's own statistics (its Stats), named after the model root.
class TSQLRestServerMonitor : public TKavMonitorInputOutput {
 public:
  static constexpr int MaxTables = 256;
  using TKavMonitorInputOutput::TKavMonitorInputOutput;
  ~TSQLRestServerMonitor() override;

  // Returns the new count of calls in progress.
  int32_t AddCurrentRequestCount(int32_t Delta) {
    return fCurrentRequestCount.fetch_add(Delta, std::memory_order_acq_rel) + Delta;
  }
  // Returns the new count of threads announced by BeginCurrentThread.
  int32_t NotifyThreadCount(int32_t Delta) {
    return fCurrentThreadCount.fetch_add(Delta, std::memory_order_relaxed) + Delta;
  }
  void ProcessSuccess(bool IsOutcomingFile) {
    fSuccess.fetch_add(1, std::memory_order_relaxed);
    if (IsOutcomingFile) fOutcomingFiles.fetch_add(1, std::memory_order_relaxed);
  }
  void NotifyServiceMethod() { fServiceMethod.fetch_add(1, std::memory_order_relaxed); }
  void NotifyServiceInterface() { fServiceInterface.fetch_add(1, std::memory_order_relaxed); }
  // One ORM read or write on a table; a negative or too large index is ignored.
  // TableName names the table's monitor when it is created.
  void NotifyORMTable(int TableIndex, std::string_view TableName, uint64_t DataSize, bool Write,
                      uint64_t MicroSeconds);

  int32_t CurrentRequestCount() const {
    return fCurrentRequestCount.load(std::memory_order_acquire);
  }
  int32_t CurrentThreadCount() const { return fCurrentThreadCount.load(std::memory_order_relaxed); }
  uint64_t Success() const { return fSuccess.load(std::memory_order_relaxed); }
  uint64_t OutcomingFiles() const { return fOutcomingFiles.load(std::memory_order_relaxed); }
  uint64_t ServiceMethod() const { return fServiceMethod.load(std::memory_order_relaxed); }
  uint64_t ServiceInterface() const { return fServiceInterface.load(std::memory_order_relaxed); }
  // The per-table monitor (nullptr until the first notification).
  const TKavMonitorWithSize* Table(int TableIndex, bool Write) const;

 private:
  std::atomic<int32_t> fCurrentRequestCount{0};
  std::atomic<int32_t> fCurrentThreadCount{0};
  std::atomic<uint64_t> fSuccess{0};
  std::atomic<uint64_t> fOutcomingFiles{0};
  std::atomic<uint64_t> fServiceMethod{0};
  std::atomic<uint64_t> fServiceInterface{0};
  // [read, write][table index], created on first use with a compare-and-swap.
  std::atomic<TKavMonitorWithSize*> fPerTable[2][MaxTables] = {};
};

} // namespace kav
