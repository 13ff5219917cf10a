// TSQLRestStorage: the base of a storage that serves one table (one record
// class) for a REST server, in place of the server's main engine. It holds
// the class and its descriptions, the modified flag, and the storage's own
// re-entrant lock, which every public operation takes for its whole
// duration (a write announces itself, so that the owner's internal state
// moves and clients refresh their caches).
//
// TSQLRestStorageRecordBased adds the record-level operations (AddOne,
// GetOne, UpdateOne) on which a storage of record instances builds its JSON
// engine operations.
//
// Threads: any number of request threads may call a storage at once; the
// lock serialises them per table, so several tables work in parallel.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "orm/TabrixModel.h"
#include "orm/TabrixRecord.h"
#include "orm/TabrixRest.h"

namespace kav {

class TSQLRestServer;

class TSQLRestStorage : public TSQLRest {
  KAV_CLASS(TSQLRestStorage, TSQLRest, "Tabrix")
 public:
  // aClass must be a record class; aServer (may be null) owns the storage
  // once registered and must outlive it. Raises EModelException for a class
  // that is no record, or one the server's model does not hold.
  TSQLRestStorage(const TClassInfo& aClass, TSQLRestServer* aServer);
  ~TSQLRestStorage() override;

  const TClassInfo& StoredClass() const { return *fStoredClass; }
  TSQLRecordProperties& StoredClassRecordProps() const { return *fStoredClassRecordProps; }
  // The table in the owner's model, null without an owner.
  const TSQLModelRecordProperties* StoredClassProps() const { return fStoredClassProps; }
  // The table index the engine operations answer to (0 without an owner).
  int StoredClassTableIndex() const { return fStoredClassTableIndex; }
  TSQLRestServer* Owner() const { return fOwner; }

  // Content changed since the last load or save.
  bool Modified() const { return fModified.load(std::memory_order_acquire); }

  // The storage's re-entrant lock. A lock taken to modify content increases
  // the owner's internal state when StorageLockShouldIncreaseOwnerInternalState
  // is set. StorageUnLock from a thread that does not hold the lock raises
  // EORMException "%.StorageUnLock with CS=%".
  void StorageLock(bool WillModifyContent, const char* Msg = "");
  void StorageUnLock();
  int StorageLockDepth() const { return fStorageCriticalSectionCount; }
  bool StorageLockShouldIncreaseOwnerInternalState() const {
    return fStorageLockShouldIncreaseOwnerInternalState;
  }
  void SetStorageLockShouldIncreaseOwnerInternalState(bool aValue) {
    fStorageLockShouldIncreaseOwnerInternalState = aValue;
  }
  // Logs each lock and unlock ("StorageLock % %", "StorageUnlock % %").
  void SetStorageLockLogTrace(bool aValue) { fStorageLockLogTrace = aValue; }

  // Whether the owner lets a write of that row happen (accepts without owner).
  virtual bool RecordCanBeUpdated(int TableIndex, TID ID, TSQLEvent Action,
                                  RawUTF8* ErrorMsg = nullptr);
  // Counts of the table.
  int64_t TableRowCount(int TableIndex) override = 0;
  bool TableHasRows(int TableIndex) override = 0;
  // The IDs of the rows whose field (a field name or an ID alias) equals
  // FieldValue; true when there is at least one.
  virtual bool SearchField(std::string_view FieldName, std::string_view FieldValue,
                           std::vector<TID>& ResultID) = 0;

  // "SELECT COUNT(*) FROM " + table, and the two row-presence statements
  // ("SELECT RowID FROM " + table + " LIMIT 1", the same with ID).
  const RawUTF8& BasicSQLCount() const { return fBasicSQLCount; }
  const RawUTF8& BasicSQLHasRows(int i) const { return fBasicSQLHasRows[i & 1]; }

 protected:
  // Whether the engine operation is for this storage's table.
  bool IsStoredTable(int TableIndex) const { return TableIndex == fStoredClassTableIndex; }
  void SetModified(bool aValue) { fModified.store(aValue, std::memory_order_release); }
  // Raises the owner's event of a write (none without owner or listener).
  void NotifyUpdateEvent(TSQLEvent Event, TID ID, std::string_view SentData,
                         const TSQLFieldBits* BlobFields = nullptr);
  // Whether the owner listens to write events (saves building their data).
  bool UpdateEventNeeded() const;

  const TClassInfo* fStoredClass;
  TSQLRecordProperties* fStoredClassRecordProps;
  const TSQLModelRecordProperties* fStoredClassProps = nullptr;
  TSQLRestServer* fOwner;
  int fStoredClassTableIndex = 0;
  TSQLFieldBits fIsUnique;
  RawUTF8 fBasicSQLCount;
  RawUTF8 fBasicSQLHasRows[2];
  bool fOutInternalStateForcedRefresh = false;

 private:
  std::atomic<bool> fModified{false};
  bool fStorageLockShouldIncreaseOwnerInternalState = false;
  bool fStorageLockLogTrace = false;
  // Held once by its owner, whatever the depth of re-entry.
  std::mutex fStorageCriticalSection;
  // Changed only by the thread holding the lock.
  int fStorageCriticalSectionCount = 0;
  std::atomic<std::thread::id> fStorageLockOwner{};
};

// Holds a storage's lock for a scope.
class TStorageLockScope {
 public:
  TStorageLockScope(TSQLRestStorage& aStorage, bool aWillModifyContent, const char* aMsg = "")
      : fStorage(aStorage) {
    fStorage.StorageLock(aWillModifyContent, aMsg);
  }
  ~TStorageLockScope() { fStorage.StorageUnLock(); }
  TStorageLockScope(const TStorageLockScope&) = delete;
  TStorageLockScope& operator=(const TStorageLockScope&) = delete;

 private:
  TSQLRestStorage& fStorage;
};

class TSQLRestStorageRecordBased : public TSQLRestStorage {
  KAV_CLASS(TSQLRestStorageRecordBased, TSQLRestStorage, "Tabrix")
 public:
  using TSQLRestStorage::TSQLRestStorage;

  // Stores Rec (taking it) and returns its ID, 0 on failure (Rec is then
  // freed). ForceID keeps Rec's own ID; SentData is the event's data.
  virtual TID AddOne(std::unique_ptr<TSQLRecord> Rec, bool ForceID, std::string_view SentData) = 0;
  // A copy of the stored record, null when the ID is unknown.
  virtual std::unique_ptr<TSQLRecord> GetOne(TID ID) = 0;
  // Replaces every field of the stored record of Rec's ID.
  virtual bool UpdateOne(const TSQLRecord& Rec, std::string_view SentData) = 0;
  // Sets the simple fields of a row, in order, from SQL values.
  virtual bool UpdateOne(TID ID, const std::vector<TSQLVar>& Values) = 0;

  // A new instance filled from the JSON object; AddOne with ForceID when the
  // JSON carried a positive ID. A member that names no field fails the add.
  TID EngineAdd(int TableIndex, std::string_view SentData) override;
};

// Fills Rec from one JSON object whose members each name a field of Rec's
// class or its ID ("ID", "RowID"). False for malformed JSON, for any other
// member, and for anything but one object: Rec may then be partly filled,
// so callers fill a new instance or a copy.
bool FillRecordFromFields(TSQLRecord& Rec, std::string_view JSON);

}  // namespace kav
