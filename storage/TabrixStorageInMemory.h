// TSQLRestStorageInMemory: all records of one record class held as objects
// in a list sorted by ID. It answers the ORM operations of its table without
// any SQL engine (a small SELECT subset, see EngineSelect), enforces unique
// fields through hash indexes, and persists the table to a file as JSON or
// as a KavLZ-compressed, column-wise binary dump.
//
// Files are replaced whole (a new file, synced, renamed over the old one): a
// failed write leaves the old file and keeps the table marked modified. A
// file that exists but does not load makes ReloadFromFile (and so the
// constructor) raise EORMException: it is never silently replaced by an
// empty table.
//
// Threads: every public operation takes the storage's lock for its whole
// duration; Items() and the callbacks of the Search and ForEach operations
// run under it, and the records they hand out stay valid only as long as
// the caller holds the lock (StorageLock/StorageUnLock around the calls).
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "core/KavStream.h"
#include "storage/TabrixRestStorage.h"
#include "storage/TabrixStorageUniqueIndex.h"

namespace kav {

class TJSONWriter;
struct TSelectStatementWhere;
struct TSelectStatementOrder;

// Called for each row found: the record and its position in the list.
using TFindWhereEqualEvent = std::function<void(TSQLRecord& Rec, int Index)>;

class TSQLRestStorageInMemory : public TSQLRestStorageRecordBased {
  KAV_CLASS(TSQLRestStorageInMemory, TSQLRestStorageRecordBased, "Tabrix")
 public:
  // Raises EModelException "%.Create: % virtual table can't be static" for
  // full-text, R-Tree and custom virtual classes. Loads aFileName when it
  // exists (ReloadFromFile: raises when it does not load).
  TSQLRestStorageInMemory(const TClassInfo& aClass, TSQLRestServer* aServer,
                          std::string_view aFileName = {}, bool aBinaryFile = false);
  ~TSQLRestStorageInMemory() override;

  // --- engine operations (the table index must be this table's) ---------------
  RawUTF8 EngineSelect(std::string_view SQL, bool ForceAJAX, int64_t* RowCount = nullptr) override;
  bool EngineExec(std::string_view SQL) override;
  RawUTF8 EngineFetch(int TableIndex, TID ID) override;
  bool EngineModify(int TableIndex, TID ID, std::string_view SentData) override;
  bool EngineDelete(int TableIndex, TID ID) override;
  bool EngineDeleteMany(int TableIndex, std::string_view SQLWhere,
                        const std::vector<TID>& IDs) override;
  bool EngineFetchBlob(int TableIndex, TID ID, std::string_view BlobField,
                       RawByteString& BlobData) override;
  bool EngineStoreBlob(int TableIndex, TID ID, std::string_view BlobField,
                       std::string_view BlobData) override;
  bool EngineUpdateField(int TableIndex, std::string_view SetFieldName, std::string_view SetValue,
                         std::string_view WhereFieldName, std::string_view WhereValue) override;
  bool EngineUpdateFieldIncrement(int TableIndex, TID ID, std::string_view FieldName,
                                  int64_t Increment) override;
  int64_t TableRowCount(int TableIndex) override;
  bool TableHasRows(int TableIndex) override;
  bool SearchField(std::string_view FieldName, std::string_view FieldValue,
                   std::vector<TID>& ResultID) override;
  // A transaction on this table: nothing to undo in memory, so RollBack
  // keeps the rows as they are; Commit writes the table's file unless
  // CommitShouldNotUpdateFile is set.
  bool TransactionBegin(int TableIndex, uint32_t SessionID) override;
  void Commit(uint32_t SessionID, bool RaiseException = false) override;
  void RollBack(uint32_t SessionID) override;

  // --- record level --------------------------------------------------------------
  TID AddOne(std::unique_ptr<TSQLRecord> Rec, bool ForceID, std::string_view SentData) override;
  std::unique_ptr<TSQLRecord> GetOne(TID ID) override;
  bool UpdateOne(const TSQLRecord& Rec, std::string_view SentData) override;
  bool UpdateOne(TID ID, const std::vector<TSQLVar>& Values) override;
  // Removes and frees the row at Index (events and flag as EngineDelete).
  virtual bool DeleteOne(int Index);

  // --- look-ups ---------------------------------------------------------------------
  int Count();
  // The row at Index; raises EORMException "%.GetItem(%) out of range".
  TSQLRecord& Items(int Index);
  // The position of the row of that ID, -1 when none: a binary search above
  // 8 rows.
  int IDToIndex(TID ID);
  // Calls OnFind for the rows whose field (0 for the ID, n for field n-1)
  // equals Value, in ID order: the first Offset matches skipped, at most
  // Limit passed on (no limit when < 1). Returns the number passed on.
  int FindWhereEqual(int WhereField, std::string_view WhereValue, const TFindWhereEqualEvent& OnFind,
                     int FoundLimit = 0, int FoundOffset = 0);
  int FindWhereEqual(std::string_view WhereFieldName, std::string_view WhereValue,
                     const TFindWhereEqualEvent& OnFind, int FoundLimit = 0, int FoundOffset = 0);
  // The largest value of an ordinal field (0 for the ID): false when the
  // table is empty or the field is not an integer kind.
  bool FindMax(int WhereField, int64_t& Max);
  // Calls OnEach for every row in ID order.
  void ForEach(bool WillModifyContent, const TFindWhereEqualEvent& OnEach);
  // Lookups by field value: a copy of the first match, the first match
  // itself (valid under the caller's lock), its position, the match count,
  // and a callback per match.
  std::unique_ptr<TSQLRecord> SearchCopy(std::string_view FieldName, std::string_view Value);
  TSQLRecord* SearchInstance(std::string_view FieldName, std::string_view Value);
  int SearchIndex(std::string_view FieldName, std::string_view Value);
  int SearchCount(std::string_view FieldName, std::string_view Value);
  int SearchEvent(std::string_view FieldName, std::string_view Value,
                  const TFindWhereEqualEvent& OnFind);

  // --- persistence --------------------------------------------------------------------
  // Replaces the rows by those of a JSON result (either layout) of this
  // class; false, with nothing loaded, for malformed JSON, no ID column or
  // repeated IDs. Clears the modified flag.
  bool LoadFromJSON(std::string_view JSON);
  // The table as JSON: [CR LF {row},CR LF {row}]LF, "RowID" first.
  void SaveToJSON(TStream& Stream, bool Expand);
  RawUTF8 SaveToJSON(bool Expand);
  // Replaces the rows by a binary dump; false, with nothing changed, for a
  // foreign or damaged dump (the rows are cleared when a value fails).
  bool LoadFromBinary(std::string_view Dump);
  bool LoadFromBinary(TStream& Stream);
  // The KavLZ container of the binary dump; the bytes written.
  int64_t SaveToBinary(TStream& Stream);
  RawByteString SaveToBinary();
  // Loads the embedded blob of that name (the class name when empty), JSON
  // or binary; raises EORMException "%.LoadFromResource with invalid %
  // content" when it is missing or does not load.
  void LoadFromResource(std::string_view ResourceName = {});
  // Loads the file when it exists; raises EORMException when it does not
  // load (the file is left as it is).
  void ReloadFromFile();
  // Writes the file when modified and named: the dump, or the JSON, or the
  // file deleted when the table is empty. False, the table still marked
  // modified, when writing failed.
  bool UpdateFile();
  // Frees every row (the table is marked modified when it held any).
  void DropValues();

  const RawUTF8& FileName() const { return fFileName; }
  void SetFileName(std::string_view aFileName);
  bool BinaryFile() const { return fBinaryFile; }
  void SetBinaryFile(bool aBinary);
  bool ExpandedJSON() const { return fExpandedJSON; }
  void SetExpandedJSON(bool aValue) { fExpandedJSON = aValue; }
  bool CommitShouldNotUpdateFile() const { return fCommitShouldNotUpdateFile; }
  void SetCommitShouldNotUpdateFile(bool aValue) { fCommitShouldNotUpdateFile = aValue; }
  // The unique index of a field, null when the field is not unique.
  TInMemoryUniqueIndex* UniqueIndex(int FieldIndex);

 protected:
  friend class TSQLRestServerFullMemory;
  // The field number of a name for searches: 0 for an ID alias, n for field
  // n-1, -1 when unknown.
  int FieldNumber(std::string_view Name) const;
  // Loads a dump already out of its container (under the lock).
  bool LoadFromBinaryContent(std::string_view Content);
  void InvalidateUniqueIndexes();
  // A unique field of Rec already held by a row other than Except: its
  // index, else -1.
  int DuplicatedUniqueField(const TSQLRecord& Rec, int Except);
  void DropValuesLocked();
  // Writes the rows a SELECT selects; false when the WHERE form is not handled.
  bool SelectRows(TJSONWriter& W, const TSelectStatementWhere* Where, bool WithID,
                  TSQLFieldBits Fields, int64_t Limit, int64_t Offset, int64_t& Rows);
  // The same, sorted on one field first.
  bool SelectSortedRows(TJSONWriter& W, const TSelectStatementWhere* Where,
                        const TSelectStatementOrder& Order, bool WithID, TSQLFieldBits Fields,
                        int64_t Limit, int64_t Offset, int64_t& Rows);
  int FindWhereEqualLocked(int WhereField, std::string_view WhereValue,
                           const TFindWhereEqualEvent& OnFind, int FoundLimit, int FoundOffset);

  // Rebuilds fIDs from the rows after they were replaced or reordered.
  void SyncIDs();

  std::vector<std::unique_ptr<TSQLRecord>> fValue;
  std::vector<int64_t> fIDs;  // the ID of each row of fValue, side by side
  bool fIDSorted = true;
  RawUTF8 fFileName;
  bool fBinaryFile;
  bool fExpandedJSON = true;
  bool fCommitShouldNotUpdateFile = false;
  std::unique_ptr<TSQLRecord> fSearchRec;
  std::vector<std::unique_ptr<TInMemoryUniqueIndex>> fUniqueFields;
  std::vector<int> fUniqueFieldIndex;  // field index of each of fUniqueFields
  std::vector<int>* fCollect = nullptr;  // SelectRows gathers positions here when set
};

}  // namespace kav
