// TSQLRecord: the base of record classes. A record class is one table: its
// published properties are the columns, and every instance carries a 64-bit
// ID. Declaring one is short and checked by the compiler:
//
//   class TSQLSampleRecord : public TSQLRecord {
//     KAV_CLASS(TSQLSampleRecord, TSQLRecord, "SampleData")
//    public:
//     TModTime TimeD;
//     RawUTF8 Name, Question;
//     KAV_PUBLISH(TimeD, Name, Question)
//   };
//
// References to another table are TIDOf<R> fields; field widths and unique
// fields come from the publisher (Width, Unique). A record instance belongs to
// one thread at a time; the per-class description (TSQLRecordProperties) is
// built once and shared.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "core/KavObject.h"
#include "core/KavRtti.h"
#include "core/KavTypes.h"
#include "core/KavVariant.h"
#include "orm/TabrixFieldKinds.h"
#include "orm/TabrixFieldValues.h"
#include "orm/TabrixPropInfo.h"

namespace kav {

class TSQLRecordProperties;
class TSQLModel;
class TSQLTable;
class TTextWriter;
class TJSONWriter;
class TFileBufferWriter;
class TSQLRecord;
class TSQLRestServer;

// What a record asks of the REST instance it works with: servers, clients and
// storages implement it.
class ISQLRestRecordAccess {
 public:
  virtual ~ISQLRestRecordAccess() = default;
  // The server's current time stamp.
  virtual TTimeLog GetServerTimestamp() const = 0;
  // The user of the current session, 0 when none.
  virtual TID GetCurrentSessionUserID() const { return 0; }
  // The rows of aTable matching aWhereClause (checked SQL built by the model)
  // with the fields of aFieldsCSV (all simple fields when empty); null on error.
  virtual std::unique_ptr<TSQLTable> MultiFieldValues(const TClassInfo& aTable,
                                                      std::string_view aFieldsCSV,
                                                      std::string_view aWhereClause) = 0;
  // Creates an index on the fields of aTable; false when it failed.
  virtual bool CreateSQLIndex(const TClassInfo& aTable, const std::vector<RawUTF8>& aFieldNames,
                              bool aUnique) {
    (void)aTable;
    (void)aFieldNames;
    (void)aUnique;
    return false;
  }
  // Adds aValue as a new row of its table (its simple fields; the ID when
  // set); the new ID, 0 when refused. Sets aValue's ID.
  virtual TID AddRecord(TSQLRecord& aValue) {
    (void)aValue;
    return 0;
  }
  // Whether the server authenticates its clients (the user and group tables
  // then get their default rows).
  virtual bool HandlesAuthentication() const { return false; }
  // The model index of aTable or of the first class inheriting from it, -1
  // when none.
  virtual int TableIndexOf(const TClassInfo& aTable) const {
    (void)aTable;
    return -1;
  }
};

// Options of InitializeTable.
KAV_ENUM(TSQLInitializeTableOption, uint8_t, itoNoAutoCreateGroups, itoNoAutoCreateUsers,
         itoNoCreateMissingField, itoNoIndex4ID, itoNoIndex4UniqueField, itoNoIndex4NestedRecord,
         itoNoIndex4RecordReference, itoNoIndex4TID, itoNoIndex4RecordVersion);
using TSQLInitializeTableOptions = TSet<TSQLInitializeTableOption>;

// How FillPrepare maps the columns of a result table to the fields.
KAV_ENUM(TSQLCheckTableName, uint8_t, ctnNoCheck, ctnMustExist, ctnTrimExisting);

// Actions named by CaptionName.
KAV_ENUM(TSQLEvent, uint8_t, seAdd, seUpdate, seDelete, seUpdateBlob);

// The binding of a record instance to a result table (FillPrepare).
struct TSQLRecordFillMap {
  TSQLRecord* Dest = nullptr;
  const TSQLPropInfo* Field = nullptr;  // null for the ID column
  int TableIndex = 0;                   // column of the result
};
struct TSQLRecordFill {
  TSQLTable* Table = nullptr;
  std::unique_ptr<TSQLTable> OwnedTable;  // set when the record asked for the rows itself
  std::vector<TSQLRecordFillMap> TableMap;
  TSQLFieldBits TableMapFields;
  int FillCurrentRow = 1;
  bool TableMapRecordManyInstances = false;
  bool Joined = false;
  // With Joined: one instance per joined field (in JoinedFields order),
  // owned by the record until it is freed.
  std::vector<std::unique_ptr<TSQLRecord>> JoinedInstances;
};

class TSQLRecord : public TObject {
  KAV_CLASS(TSQLRecord, TObject, "Tabrix")
 public:
  TSQLRecord();
  ~TSQLRecord() override;
  TSQLRecord(const TSQLRecord&) = delete;
  TSQLRecord& operator=(const TSQLRecord&) = delete;
  // The base record class publishes its ID so that the object writers and
  // readers find it; it is no field of the table.
  static void Publish(TClassPublisher<TSQLRecord>& p);

  // --- class level -----------------------------------------------------
  // The description of a record class (built on first use, thread-safe).
  static TSQLRecordProperties& RecordPropsOf(const TClassInfo& aClass);
  template <class R>
  static TSQLRecordProperties& RecordPropsOf() {
    return RecordPropsOf(R::StaticClassInfo());
  }
  TSQLRecordProperties& RecordProps() const { return RecordPropsOf(ClassInfo()); }
  const RawUTF8& SQLTableName() const;
  // A new instance of a record class; raises EModelException for a class
  // that is no record or cannot be created.
  static std::unique_ptr<TSQLRecord> CreateInstanceOf(const TClassInfo& aClass);
  // Lets the class add custom field descriptors (called once, on a prototype).
  virtual void InternalRegisterCustomProperties(TSQLRecordProperties& Props) { (void)Props; }
  // Called once, right after the class's description was built.
  virtual void AfterPropertiesCreated(TSQLRecordProperties& Props) { (void)Props; }

  // --- life cycle --------------------------------------------------------
  TID ID() const { return fID; }
  TID GetID() const { return fID; }
  void SetID(TID aID) { fID = aID; }
  uint32_t InternalState() const { return fInternalState; }
  void SetInternalState(uint32_t aState) { fInternalState = aState; }
  // A new instance of the same class with the same ID and field values.
  virtual std::unique_ptr<TSQLRecord> CreateCopy() const;
  // Sets the ID and each simple field from the values in order; raises
  // EORMException when their count is not the number of simple fields.
  void SetSimpleFields(const std::vector<RawUTF8>& aSimpleFields, TID aID);
  // Every field (or those of a CSV) back to its default value; ID to 0.
  void ClearProperties();
  void ClearProperties(std::string_view aFieldsCSV);

  // --- filling -------------------------------------------------------------
  // From another record: the fields both classes have (by name).
  void FillFrom(const TSQLRecord& aRecord);
  // From JSON in either layout (one object, or one row of a non-expanded
  // result); FieldBits receives the fields present. False when malformed.
  bool FillFrom(std::string_view aJSON, TSQLFieldBits* aFieldBits = nullptr);
  // Same on a writable, zero-terminated buffer parsed in place.
  bool FillFromBuffer(char* aJSON, TSQLFieldBits* aFieldBits = nullptr);
  // From one row of a result table (1-based).
  void FillFrom(TSQLTable& aTable, int aRow);
  // One value by field name ("ID"/"RowID" set the ID; unknown names ignored).
  // True when the name was known.
  bool FillValue(std::string_view aPropName, const char* aValue, size_t aValueLen,
                 bool aWasString, TSQLFieldBits* aFieldBits = nullptr);
  // Binds the record to a result table: FillOne then walks its rows.
  bool FillPrepare(TSQLTable& aTable, TSQLCheckTableName aCheckTableName = ctnNoCheck);
  // Asks aRest for the rows matching aWhereClause (the fields of
  // aFieldsCSV, all simple fields when empty) and binds to that table, which
  // the record then owns. False when aRest gave no table.
  bool FillPrepare(ISQLRestRecordAccess& aRest, std::string_view aWhereClause,
                   std::string_view aFieldsCSV = {},
                   TSQLCheckTableName aCheckTableName = ctnNoCheck);
  bool FillPrepare(ISQLRestRecordAccess& aRest, const std::vector<TID>& aIDs,
                   std::string_view aFieldsCSV = {});
  // Fills from row aRow of the bound table (this record, or aDest); false
  // outside the table or when not bound.
  virtual bool FillRow(int aRow, TSQLRecord* aDest = nullptr);
  bool FillOne();
  bool FillRewind();
  // Unbinds the table; the instances of a joined fill stay with the record.
  void FillClose();
  const TSQLRecordFill* FillContext() const { return fFill.get(); }

  // --- joined records --------------------------------------------------------
  // A record of aClass whose ID fields (TIDOf<R>, except a pivot's Source and
  // Dest) each come with an instance of R filled by the same query: one LEFT
  // JOIN per field. Null when the row does not exist or the engine answers no
  // joins (the full-memory engine has no SQL). A field then holds the joined
  // row's ID (0 when it names no row) and refuses SetValue.
  static std::unique_ptr<TSQLRecord> CreateJoined(const TClassInfo& aClass,
                                                  TSQLRestServer& aServer, TID aID);
  template <class R>
  static std::unique_ptr<R> CreateJoined(TSQLRestServer& aServer, TID aID) {
    return std::unique_ptr<R>(static_cast<R*>(CreateJoined(R::StaticClassInfo(), aServer, aID).release()));
  }
  // The same over the rows matching aWhereClause (code-built SQL over the
  // joined columns, as "Table.Field" or "FieldName.JoinedField"; empty for
  // all rows): FillOne then walks them, filling the joined instances too.
  static std::unique_ptr<TSQLRecord> CreateAndFillPrepareJoined(const TClassInfo& aClass,
                                                                TSQLRestServer& aServer,
                                                                std::string_view aWhereClause);
  template <class R>
  static std::unique_ptr<R> CreateAndFillPrepareJoined(TSQLRestServer& aServer,
                                                       std::string_view aWhereClause) {
    return std::unique_ptr<R>(static_cast<R*>(
        CreateAndFillPrepareJoined(R::StaticClassInfo(), aServer, aWhereClause).release()));
  }
  // The instance joined to one of this record's ID fields, null when the
  // record was not filled by a joined query or aField is none of its fields.
  template <class R>
  R* Joined(const TIDOf<R>& aField) const {
    return static_cast<R*>(JoinedInstanceAt(&aField));
  }
  TSQLRecord* JoinedInstanceAt(const void* aFieldAddress) const;
  TSQLRecord* JoinedInstance(std::string_view aFieldName) const;
  // True once filled by CreateJoined or CreateAndFillPrepareJoined.
  bool FilledJoined() const { return fFill && fFill->Joined; }
  TSQLTable* FillTable() const { return fFill ? fFill->Table : nullptr; }

  // --- writing ---------------------------------------------------------------
  // Expanded: {"RowID":5,"Name":"x"} ("ID" with jwoAsJsonNotAsString or
  // jwoID_str); non-expanded: the values only (the writer holds the header).
  void GetJSONValues(TTextWriter& W, bool aExpand, bool aWithID, TSQLFieldBits aFields,
                     TJSONSerializerSQLRecordOptions aOptions = {}) const;
  // The JSON object of the record with the fields of an occasion (empty when
  // aWithID is false and the set is empty).
  RawUTF8 GetJSONValues(bool aExpand, bool aWithID, TSQLOccasion aOccasion,
                        TJSONSerializerSQLRecordOptions aOptions = {}) const;
  RawUTF8 GetJSONValues(bool aExpand, bool aWithID, TSQLFieldBits aFields,
                        TJSONSerializerSQLRecordOptions aOptions = {}) const;
  // The ID as a variable-length integer, then every field's binary form.
  void GetBinary(TFileBufferWriter& W) const;
  RawByteString GetBinary() const;
  // False (and the record partly set) on truncated or invalid content.
  bool SetBinary(const uint8_t*& P, const uint8_t* PEnd);
  bool SetBinary(std::string_view aBinary);
  void GetBinaryValues(TFileBufferWriter& W) const;
  bool SetBinaryValues(const uint8_t*& P, const uint8_t* PEnd);
  void GetBinaryValuesSimpleFields(TFileBufferWriter& W) const;
  bool SetBinaryValuesSimpleFields(const uint8_t*& P, const uint8_t* PEnd);
  // name='text', name=12... over the simple fields.
  RawUTF8 GetSQLSet() const;
  // (names) VALUES (...) over the simple fields.
  RawUTF8 GetSQLValues() const;
  // A document variant with the ID and every simple field.
  Variant GetAsDocVariant(bool aWithID = true) const;
  Variant GetFieldVariant(std::string_view aPropName) const;
  bool SetFieldVariant(std::string_view aPropName, const Variant& aValue);
  RawUTF8 GetFieldValue(std::string_view aPropName) const;
  bool SetFieldValue(std::string_view aPropName, std::string_view aValue);

  // --- comparison ----------------------------------------------------------
  // Same class and same values of the simple fields (not the ID).
  bool SameValues(const TSQLRecord& aRecord) const;
  // The same, and the same ID.
  bool SameRecord(const TSQLRecord& aRecord) const;

  // --- storage hooks -------------------------------------------------------
  virtual RawUTF8 CaptionName(TSQLEvent* Action = nullptr, bool ForHint = false) const;
  // The CREATE statement of this table in aModel (raises without a model).
  virtual RawUTF8 GetSQLCreate(const TSQLModel* aModel) const;
  // Called by a server after it created the table (empty aFieldName) or
  // added one column: asks for the indexes the table needs.
  virtual void InitializeTable(ISQLRestRecordAccess& Server, std::string_view FieldName,
                               TSQLInitializeTableOptions Options);
  // Fills the computed fields before a write: modification time on add and
  // update, creation time on add only, session user when known.
  virtual void ComputeFieldsBeforeWrite(ISQLRestRecordAccess* aRest, TSQLEvent aOccasion);
  // Applies the registered filters to the given fields (all when empty).
  virtual void Filter(TSQLFieldBits aFields = {});
  // Runs the registered validators; the first error text, empty when valid.
  virtual RawUTF8 Validate(ISQLRestRecordAccess* aRest, TSQLFieldBits aFields = {},
                           int* aInvalidFieldIndex = nullptr) const;
  bool FilterAndValidate(ISQLRestRecordAccess* aRest, RawUTF8& aErrorMessage,
                         TSQLFieldBits aFields = {});

 protected:
  // After a joined row was applied: each joined field of aTarget receives
  // the ID of its joined instance.
  void SetJoinedIDs(TSQLRecord& aTarget) const;

  TID fID = 0;
  std::unique_ptr<TSQLRecordFill> fFill;
  uint32_t fInternalState = 0;
};

// A many-to-many pivot: each row links a Source row to a Dest row (its
// Source and Dest fields, TIDOf the two classes) and may carry fields of its
// own. A record class lists its pivot as a published member of the pivot
// class. The operations below work through the server's engine operations,
// so they serve the SQLite and the full-memory servers alike; IDs are
// written into the SQL as numbers, never as text.
class TSQLRecordMany : public TSQLRecord {
  KAV_CLASS(TSQLRecordMany, TSQLRecord, "Tabrix")
 public:
  // Adds the link aSourceID -> aDestID with this instance's other fields.
  // With aNoDuplicates an existing link is not added again (false). False
  // when an ID is not positive or the engine refused the row; the instance
  // then holds the new row's ID.
  bool ManyAdd(TSQLRestServer& aServer, TID aSourceID, TID aDestID, bool aNoDuplicates = false);
  // Deletes the link(s) aSourceID -> aDestID; false when there was none.
  bool ManyDelete(TSQLRestServer& aServer, TID aSourceID, TID aDestID);
  // Fills this instance with the link aSourceID -> aDestID; false when none.
  bool ManySelect(TSQLRestServer& aServer, TID aSourceID, TID aDestID);
  // The Dest IDs linked to aSourceID / the Source IDs linked to aDestID, in
  // link order; false when there is none.
  bool DestGet(TSQLRestServer& aServer, TID aSourceID, std::vector<TID>& aDestIDs);
  bool SourceGet(TSQLRestServer& aServer, TID aDestID, std::vector<TID>& aSourceIDs);
  // Binds this instance to the links of aSourceID: FillOne walks them.
  bool FillMany(TSQLRestServer& aServer, TID aSourceID);
  // "Source=5", "Dest=7" or "Source=5 AND Dest=7" (an ID of 0 leaves its
  // side out).
  RawUTF8 IDWhereSQL(TID aSourceID, TID aDestID) const;
};

// Virtual tables: full-text search, R-Tree and custom modules.
class TSQLRecordVirtual : public TSQLRecord {
  KAV_CLASS(TSQLRecordVirtual, TSQLRecord, "Tabrix")
};
class TSQLRecordFTS3 : public TSQLRecordVirtual {
  KAV_CLASS(TSQLRecordFTS3, TSQLRecordVirtual, "Tabrix")
};
class TSQLRecordFTS3Porter : public TSQLRecordFTS3 {
  KAV_CLASS(TSQLRecordFTS3Porter, TSQLRecordFTS3, "Tabrix")
};
class TSQLRecordFTS3Unicode61 : public TSQLRecordFTS3 {
  KAV_CLASS(TSQLRecordFTS3Unicode61, TSQLRecordFTS3, "Tabrix")
};
class TSQLRecordFTS4 : public TSQLRecordFTS3 {
  KAV_CLASS(TSQLRecordFTS4, TSQLRecordFTS3, "Tabrix")
};
class TSQLRecordFTS4Porter : public TSQLRecordFTS4 {
  KAV_CLASS(TSQLRecordFTS4Porter, TSQLRecordFTS4, "Tabrix")
};
class TSQLRecordFTS4Unicode61 : public TSQLRecordFTS4 {
  KAV_CLASS(TSQLRecordFTS4Unicode61, TSQLRecordFTS4, "Tabrix")
};
class TSQLRecordRTree : public TSQLRecordVirtual {
  KAV_CLASS(TSQLRecordRTree, TSQLRecordVirtual, "Tabrix")
};
class TSQLRecordVirtualTableAutoID : public TSQLRecordVirtual {
  KAV_CLASS(TSQLRecordVirtualTableAutoID, TSQLRecordVirtual, "Tabrix")
};
class TSQLRecordVirtualTableForcedID : public TSQLRecordVirtual {
  KAV_CLASS(TSQLRecordVirtualTableForcedID, TSQLRecordVirtual, "Tabrix")
};

// The table name of a record class name: "TSQLRecordPeople" -> "People",
// "TSQLAuthUser" -> "AuthUser", "TMyRecord" -> "MyRecord".
RawUTF8 GetDisplayNameFromClass(std::string_view aClassName);

}  // namespace kav
