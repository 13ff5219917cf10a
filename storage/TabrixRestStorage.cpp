/*
 * Base code for a storage that serves one record class: it resolves the class against the server's
 * model, prepares a few SQL texts, and provides the lock and the owner callbacks that derived
 * storages build on. The lock pairs a plain mutex with an owner thread ID and a depth count, so
 * nested calls on one thread pass through, and each StorageLock needs its own StorageUnLock.
 * Without an owner, updates are accepted and events are skipped. A separate parser fills a record
 * from JSON, member by member.
 */
#include "storage/TabrixRestStorage.h"

#include "core/KavCase.h"
#include "core/KavFormat.h"
#include "core/KavJSONReader.h"
#include "log/KavLog.h"
#include "orm/TabrixRecordProperties.h"
#include "orm/TabrixRestServer.h"

namespace kav {
namespace {
TKavLog* Log() { return TSQLLog::Add(); }

// Stops at the terminating zero, so it cannot run past the buffer. The uint8_t cast keeps UTF-8
// bytes from 0x80 up from comparing as negative, hence blank, where char is signed.
char* SkipBlanks(char* P) {
  while (*P && uint8_t(*P) <= ' ') P++;
  return P;
}
}  // namespace

bool FillRecordFromFields(TSQLRecord& Rec, std::string_view JSON) {
  RawUTF8 buf(JSON);  // parsed in place, zero-terminated
  char* P = SkipBlanks(buf.data());
  if (*P == '[') P = SkipBlanks(P + 1);  // a one-row array, as other engines take it
  if (*P != '{') return false;
  P = SkipBlanks(P + 1);
  // An empty object succeeds and leaves Rec as it was.
  if (*P == '}') return true;
  const TSQLPropInfoList& fields = Rec.RecordProps().Fields();
  while (true) {
    size_t nameLen = 0;
    char* name = ReadJSONName(P, &nameLen);
    if (!name || !P) return false;
    const std::string_view fieldName(name, nameLen);
    const TSQLPropInfo* field = nullptr;
    // For an ID alias, field stays null, which later routes the value to Rec.FillValue instead of
    // a property's SetValue.
    if (!SameIdentifier(fieldName, "ID") && !SameIdentifier(fieldName, "RowID")) {
      field = fields.ByName(fieldName);
      if (!field || field->SQLFieldType() == sftMany || field->SQLFieldType() == sftUnknown)
        return false;
    }
    TJSONValue v;
    if (!ParseJSONValue(P, v, true)) return false;
    if (field)
      field->SetValue(&Rec, v.Text, v.Len, v.WasString());
    else
      Rec.FillValue(fieldName, v.Text, v.Len, v.WasString());
    // EndOfObject holds the delimiter found after the value: in {"ID":5,"Name":"x"} it is ','
    // after 5, so the loop goes on, and '}' after "x", which ends it.
    if (v.EndOfObject == '}') return true;
    if (v.EndOfObject != ',' || !v.Next) return false;
    P = v.Next;
  }
}

TSQLRestStorage::TSQLRestStorage(const TClassInfo& aClass, TSQLRestServer* aServer)
    : fStoredClass(&aClass),
      fStoredClassRecordProps(&TSQLRecord::RecordPropsOf(aClass)),
      fOwner(aServer) {
  if (fOwner) {
    const ISQLRestServerModel& model = fOwner->Model();
    // Replaces the ownerless default of 0, so that a class absent from the model is told apart
    // from one at index 0.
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
  // Re-entry by the holder only counts: the owner is written by the holder
  // alone, so a thread reading its own ID there holds the lock.
  const std::thread::id self = std::this_thread::get_id();
  // Relaxed order is enough: a thread can only find its own ID here if it stored it itself, and
  // the mutex orders everything else.
  if (fStorageLockOwner.load(std::memory_order_relaxed) != self) {
    fStorageCriticalSection.lock();
    fStorageLockOwner.store(self, std::memory_order_relaxed);
  }
  // Changed only once the mutex is held, so the count needs no atomic.
  fStorageCriticalSectionCount++;
  // Nested modifying locks count too: two of them on one thread raise the state by 2.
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
  if (fStorageCriticalSectionCount == 0) {
    // The owner must be cleared before the mutex is released; afterwards, this store could erase
    // the ID of the next holder, whose own StorageUnLock would then throw.
    fStorageLockOwner.store(std::thread::id(), std::memory_order_relaxed);
    fStorageCriticalSection.unlock();
  }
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
