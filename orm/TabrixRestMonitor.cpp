#include "orm/TabrixRestMonitor.h"

#include <time.h>

namespace kav {

unsigned restdetail::ThreadStripe() {
  static std::atomic<unsigned> next{0};
  thread_local const unsigned stripe =
      next.fetch_add(1, std::memory_order_relaxed) % unsigned(MonitorStripes);
  return stripe;
}

bool TKavMonitor::Processing() const { return Sum(&restdetail::TMonitorStripe::Processing) > 0; }

uint64_t restdetail::MonotonicMicroSec() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

void TKavMonitor::FromExternalMicroSeconds(uint64_t MicroSeconds, uint64_t EndMicroSec) {
  restdetail::TMonitorStripe& s = Stripe();
  s.TaskCount.fetch_add(1, std::memory_order_relaxed);
  s.TotalTime.fetch_add(MicroSeconds, std::memory_order_relaxed);
  s.LastTime.store(MicroSeconds, std::memory_order_relaxed);
  s.LastEnd.store(EndMicroSec ? EndMicroSec : restdetail::MonotonicMicroSec(),
                  std::memory_order_relaxed);
  // Minimum and maximum are shared, but written only when they move.
  uint64_t seen = fMinimalTime.load(std::memory_order_relaxed);
  while (MicroSeconds < seen &&
         !fMinimalTime.compare_exchange_weak(seen, MicroSeconds, std::memory_order_relaxed)) {
  }
  seen = fMaximalTime.load(std::memory_order_relaxed);
  while (MicroSeconds > seen &&
         !fMaximalTime.compare_exchange_weak(seen, MicroSeconds, std::memory_order_relaxed)) {
  }
}

uint64_t TKavMonitor::LastTimeMicroSec() const {
  uint64_t last = 0, end = 0;
  for (const restdetail::TMonitorStripe& s : fStripes) {
    const uint64_t e = s.LastEnd.load(std::memory_order_relaxed);
    if (e >= end) {
      end = e;
      last = s.LastTime.load(std::memory_order_relaxed);
    }
  }
  return last;
}

uint64_t TKavMonitor::MinimalTimeMicroSec() const {
  uint64_t v = fMinimalTime.load(std::memory_order_relaxed);
  return v == UINT64_MAX ? 0 : v;
}

uint64_t TKavMonitor::AverageTimeMicroSec() const {
  uint64_t n = TaskCount();
  return n ? TotalTimeMicroSec() / n : 0;
}

int32_t TSQLRestServerMonitor::CurrentRequestCount() const {
  int64_t total = 0;
  for (int i = 0; i < restdetail::MonitorStripes; ++i)
    total += StripeAt(i).Requests.load(std::memory_order_seq_cst);
  return int32_t(total);
}

TSQLRestServerMonitor::~TSQLRestServerMonitor() {
  for (auto& kind : fPerTable)
    for (auto& slot : kind) delete slot.load(std::memory_order_relaxed);
}

void TSQLRestServerMonitor::NotifyORMTable(int TableIndex, std::string_view TableName,
                                           uint64_t DataSize, bool Write, uint64_t MicroSeconds) {
  if (TableIndex < 0 || TableIndex >= MaxTables) return;
  std::atomic<TKavMonitorWithSize*>& slot = fPerTable[Write ? 1 : 0][TableIndex];
  TKavMonitorWithSize* m = slot.load(std::memory_order_acquire);
  if (!m) {
    auto created = std::make_unique<TKavMonitorWithSize>(std::string(TableName) +
                                                         (Write ? ".write" : ".read"));
    if (slot.compare_exchange_strong(m, created.get(), std::memory_order_acq_rel))
      m = created.release();
  }
  m->FromExternalMicroSeconds(MicroSeconds);
  m->AddSize(DataSize);
}

const TKavMonitorWithSize* TSQLRestServerMonitor::Table(int TableIndex, bool Write) const {
  if (TableIndex < 0 || TableIndex >= MaxTables) return nullptr;
  return fPerTable[Write ? 1 : 0][TableIndex].load(std::memory_order_acquire);
}

}  // namespace kav
