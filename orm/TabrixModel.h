// TSQLModel: the ordered set of record classes that a REST server or client
// publishes under one root URI (at most 256 tables), with the model-level SQL
// texts of each table (TSQLModelRecordProperties) and the references between
// tables.
//
// A model is built and configured before the servers using it start; from
// then on it is read-only and any thread may use it.
#pragma once

#include <initializer_list>
#include <memory>
#include <string_view>
#include <vector>

#include "orm/TabrixRecord.h"
#include "orm/TabrixRecordProperties.h"
#include "orm/TabrixRestSeams.h"

namespace kav {

class TSQLModel;

// The kind of table a record class is.
KAV_ENUM(TSQLRecordVirtualKind, uint8_t, rSQLite3, rFTS3, rFTS4, rRTree, rCustomForcedID,
         rCustomAutoID);

// How a URI matches a model's root.
KAV_ENUM(TSQLRestModelMatch, uint8_t, rmNoMatch, rmMatchExact, rmMatchWithCaseChange);

// The precomputed SQL texts of one table in one model.
struct TSQLModelRecordPropertiesSQL {
  // [withID][withTableName]: the simple field names joined by ",".
  RawUTF8 TableSimpleFields[2][2];
  RawUTF8 SelectAllWithRowID;
  RawUTF8 SelectAllWithID;
  RawUTF8 SelectAllJoined;
  RawUTF8 UpdateSetSimple;
  RawUTF8 UpdateSetAll;
  RawUTF8 InsertSet;
};

// One table of a model.
struct TSQLModelRecordProperties {
  TSQLModelRecordProperties(TSQLModel& aModel, const TClassInfo& aTable, int aTableIndex);
  TSQLRecordProperties& Props;
  TSQLRecordVirtualKind Kind = rSQLite3;
  TSQLModel* Model;
  int TableIndex;
  int FTSWithoutContentTableIndex = -1;
  RawUTF8 FTSWithoutContentFields;
  TSQLModelRecordPropertiesSQL SQL;
  void SetKind(TSQLRecordVirtualKind aKind);
};

// One reference field of the model.
struct TSQLModelRecordReference {
  int TableIndex;                          // the table holding the field
  const TSQLPropInfo* FieldType;           // the field
  const TClassInfo* FieldTable;            // the referenced class (null: any table)
  int FieldTableIndex;                     // -2 when not part of the model
  bool CascadeDelete;
};

class TSQLModel : public ISQLRestServerModel {
 public:
  // Raises EModelException beyond 256 tables. A root ending with "/" loses it.
  TSQLModel(const std::vector<const TClassInfo*>& Tables, std::string_view aRoot = "root");
  TSQLModel(std::initializer_list<const TClassInfo*> Tables, std::string_view aRoot = "root")
      : TSQLModel(std::vector<const TClassInfo*>(Tables), aRoot) {}
  // A copy of another model (tables, root, collations), with its own table
  // properties. Raises EModelException for a missing source.
  static std::unique_ptr<TSQLModel> CreateFrom(const TSQLModel* CloneFrom);
  TSQLModel(const TSQLModel&) = delete;
  TSQLModel& operator=(const TSQLModel&) = delete;
  ~TSQLModel() override;

  // Appends a class unless already present (false); aTableIndex receives its index.
  bool AddTable(const TClassInfo& aTable, int* aTableIndex = nullptr);
  // The index of aTable, or of a class of the model inheriting from it
  // (appended when none).
  int AddTableInherited(const TClassInfo& aTable);

  // --- look-ups --------------------------------------------------------------
  int GetTableIndex(const TClassInfo& aTable) const;
  int GetTableIndex(const TClassInfo* aTable) const { return aTable ? GetTableIndex(*aTable) : -1; }
  // Case-insensitive binary search over the sorted names.
  int GetTableIndex(std::string_view aTableName) const override;
  // Raises EModelException when the class is not part of the model.
  int GetTableIndexExisting(const TClassInfo* aTable) const;
  // The first table that is aTable or inherits from it, -1 when none.
  int GetTableIndexInheritsFrom(const TClassInfo& aTable) const;
  // The class of aTable itself in the model (raises when absent).
  const TClassInfo& GetTableExactClass(const TClassInfo& aTable) const;
  const TClassInfo* Table(std::string_view aTableName) const;
  const TClassInfo& Tables(int i) const { return *fTables[size_t(i)]; }
  const std::vector<const TClassInfo*>& Tables() const { return fTables; }
  int TablesMax() const { return int(fTables.size()) - 1; }
  // The model-level properties of a table (raises when the class is absent).
  TSQLModelRecordProperties& TableProps(const TClassInfo& aTable) const {
    return *fTableProps[size_t(GetTableIndexExisting(&aTable))];
  }
  const RawUTF8& RootText() const { return fRoot; }
  const RawUTF8& RootUpper() const { return fRootUpper; }
  // root/TableName (the table name alone without root; the root alone without class).
  RawUTF8 getURI(const TClassInfo* aTable) const;
  TSQLRestModelMatch URIMatch(std::string_view aURI) const;
  const std::vector<TSQLModelRecordReference>& RecordReferences() const {
    return fRecordReferences;
  }
  // A new record of the table of that name; null when none.
  std::unique_ptr<TSQLRecord> NewRecord(std::string_view aTableName) const;

  // --- SQL texts -------------------------------------------------------------
  // SELECT fields ("*": the simple fields with ID) FROM table, then WHERE
  // (unless the clause starts with ORDER BY, GROUP BY, LIMIT...). The texts
  // are pasted as they are: they must come from code, never from a request.
  RawUTF8 SQLFromSelectWhere(const std::vector<const TClassInfo*>& Tables,
                             std::string_view SelectFields, std::string_view Where) const;
  // The same for one table from request parameters: false, with nothing
  // built, unless the select list, the where clause and the sort list are
  // checked expressions over the table's own columns.
  bool SQLFromSelectWhereChecked(int TableIndex, std::string_view SelectFields,
                                 std::string_view Where, std::string_view Sort,
                                 RawUTF8& SQL) const;
  RawUTF8 GetSQLCreate(int aTableIndex) const;
  RawUTF8 GetSQLAddField(int aTableIndex, int aFieldIndex) const;
  void SetCustomCollationForAll(TSQLFieldType aFieldType, std::string_view aCollationName);
  const RawUTF8& CustomCollationForAll(TSQLFieldType aFieldType) const {
    return fCustomCollationForAll[aFieldType];
  }
  void SetMaxLengthValidatorForAllTextFields(size_t IndexIsMaxLength = 0);
  void SetMaxLengthFilterForAllTextFields(size_t IndexIsMaxLength = 0);
  void SetVariantFieldsDocVariantOptions(TDocVariantOptions Options);

  // --- what routing needs ------------------------------------------------------
  std::string_view Root() const override { return fRoot; }
  int TablesCount() const override { return int(fTables.size()); }
  std::string_view TableName(int Index) const override;
  const TClassInfo* TableClass(int Index) const override;
  // The model-level properties of table Index (null out of range).
  TSQLModelRecordProperties* TableProps(int Index) const override;

 private:
  void SetRoot(std::string_view aRoot);
  void AddTableProps(int aIndex);
  // Raises "% must include %" when a pivot of table aIndex is not a table.
  void CheckPivotTables(int aIndex) const;
  void SortNames();
  // Set while the constructor adds its tables: pivots are checked once all
  // are in (a pivot may come after the class that uses it).
  bool fAddingInitialTables = false;
  std::vector<const TClassInfo*> fTables;
  RawUTF8 fRoot;
  RawUTF8 fRootUpper;
  std::vector<std::unique_ptr<TSQLModelRecordProperties>> fTableProps;
  std::vector<RawUTF8> fSortedTablesName;     // upper case
  std::vector<int> fSortedTablesNameIndex;
  RawUTF8 fCustomCollationForAll[SQLFieldTypeCount];
  std::vector<TSQLModelRecordReference> fRecordReferences;
};

}  // namespace kav
