#include "orm/TabrixRestMonitor.h"

namespace kav {

void TKavMonitor::FromExternalMicroSeconds(uint64_t MicroSeconds) {
  fTaskCount.fetch_add(1, std::memory_order_relaxed);
  fTotalTime.fetch_add(MicroSeconds, std::memory_order_relaxed);
  fLastTime.store(MicroSeconds, std::memory_order_relaxed);
  uint64_t seen = fMinimalTime.load(std::memory_order_relaxed);
  while (MicroSeconds < seen &&
         !fMinimalTime.compare_exchange_weak(seen, MicroSeconds, std::memory_order_relaxed)) {
  }
  seen = fMaximalTime.load(std::memory_order_relaxed);
  while (MicroSeconds > seen &&
         !fMaximalTime.compare_exchange_weak(seen, MicroSeconds, std::memory_order_relaxed)) {
  }
}

uint64_t TKavMonitor::MinimalTimeMicroSec() const {
  uint64_t v = fMinimalTime.load(std::memory_order_relaxed);
  return v == UINT64_MAX ? 0 : v;
}

uint64_t TKavMonitor::AverageTimeMicroSec() const {
  uint64_t n = TaskCount();
  return n ? TotalTimeMicroSec() / n : 0;
}

TSQLRestServerMonitor::~TSQLRestServerMonitor() {
  for (auto& kind : fPerTable)
    for (auto& slot : kind) delete slot.load(std::memory_order_relaxed);
}

void TSQLRestServerMonitor::NotifyORMTable(int TableIndex, std::string_view TableName,
                                           uint64_t DataSize, bool Write,
                                           uint64_t MicroSeconds) {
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

} // namespace kav
