#include "storage/TabrixRestStorage.h"

#include "core/KavFormat.h"
#include "log/KavLog.h"
#include "orm/TabrixRecordProperties.h"
#include "orm/TabrixRestServer.h"

namespace kav {
namespace {
TKavLog* Log() { return TSQLLog::Add(); }
}  // namespace

TSQLRestStorage::TSQLRestStorage(const TClassInfo& aClass, TSQLRestServer* aServer)
    : fStoredClass(&aClass),
      fStoredClassRecordProps(&TSQLRecord::RecordPropsOf(aClass)),
      fOwner(aServer) {
  if (fOwner) {
    const ISQLRestServerModel& model = fOwner->Model();
    fStoredClassTableIndex = -1;
    for (int i = 0; i < model.TablesCount(); i++)
      if (model.TableClass(i) == fStoredClass) {
        fStoredClassTableIndex = i;
        break;
      }
    if (fStoredClassTableIndex < 0)
      throw EModelException(FormatUTF8("%.Create: % is not part of the model",
                                       {ClassName(), aClass.Name}));
    fStoredClassProps = model.TableProps(fStoredClassTableIndex);
  }
  const RawUTF8& table = fStoredClassRecordProps->SQLTableName();
  fBasicSQLCount = "SELECT COUNT(*) FROM " + table;
  fBasicSQLHasRows[0] = "SELECT RowID FROM " + table + " LIMIT 1";
  fBasicSQLHasRows[1] = "SELECT ID FROM " + table + " LIMIT 1";
  fIsUnique = fStoredClassRecordProps->IsUniqueFieldsBits;
}

TSQLRestStorage::~TSQLRestStorage() = default;

void TSQLRestStorage::StorageLock(bool WillModifyContent, const char* Msg) {
  fStorageCriticalSection.lock();
  fStorageLockOwner.store(std::this_thread::get_id(), std::memory_order_relaxed);
  fStorageCriticalSectionCount++;
  if (WillModifyContent && fStorageLockShouldIncreaseOwnerInternalState && fOwner)
    fOwner->InternalState.fetch_add(1, std::memory_order_relaxed);
  if (fStorageLockLogTrace)
    Log()->Log(sllTrace, "StorageLock % %", fStoredClass->Name, fStorageCriticalSectionCount);
  (void)Msg;
}

void TSQLRestStorage::StorageUnLock() {
  // Only the thread holding the lock may release it: anything else is a
  // programming error reported as such, never an unlock of a mutex this
  // thread does not own.
  if (fStorageLockOwner.load(std::memory_order_relaxed) != std::this_thread::get_id() ||
      fStorageCriticalSectionCount <= 0)
    throw EORMException(
        FormatUTF8("%.StorageUnLock with CS=%", {ClassName(), fStorageCriticalSectionCount - 1}));
  fStorageCriticalSectionCount--;
  if (fStorageLockLogTrace)
    Log()->Log(sllTrace, "StorageUnlock % %", fStoredClass->Name, fStorageCriticalSectionCount);
  if (fStorageCriticalSectionCount == 0)
    fStorageLockOwner.store(std::thread::id(), std::memory_order_relaxed);
  fStorageCriticalSection.unlock();
}

bool TSQLRestStorage::RecordCanBeUpdated(int TableIndex, TID ID, TSQLEvent Action,
                                         RawUTF8* ErrorMsg) {
  return !fOwner || fOwner->RecordCanBeUpdated(TableIndex, ID, Action, ErrorMsg);
}

void TSQLRestStorage::NotifyUpdateEvent(TSQLEvent Event, TID ID, std::string_view SentData,
                                        const TSQLFieldBits* BlobFields) {
  if (fOwner) fOwner->InternalUpdateEvent(Event, fStoredClassTableIndex, ID, SentData, BlobFields);
}

bool TSQLRestStorage::UpdateEventNeeded() const {
  return fOwner && fOwner->InternalUpdateEventNeeded(fStoredClassTableIndex);
}

}  // namespace kav
