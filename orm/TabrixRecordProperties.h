// TSQLRecordProperties: the description of one record class, derived once
// from the class: table name, field descriptors, the field subsets storages
// and the REST layer work with, and the SQL fragments built from them.
//
// One instance per class, built on first use (TSQLRecord::RecordPropsOf) and
// kept until the process ends. It is read-only once built, except the list
// of models using the class, which has its own lock: any thread may read it.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/KavDocVariant.h"
#include "orm/TabrixFieldKinds.h"
#include "orm/TabrixPropInfo.h"

namespace kav {

class TSQLModel;
struct TSQLModelRecordProperties;
class TSQLRecord;
class ISQLRestRecordAccess;
class TJSONWriter;
class TStream;
class TFileBufferWriter;
class TFileBufferReader;

// A filter changes a field value before it is validated; a validator checks
// it. Both are registered per field of a class.
class TSQLFilterOrValidate {
 public:
  virtual ~TSQLFilterOrValidate() = default;
};
class TSQLFilter : public TSQLFilterOrValidate {
 public:
  virtual void Process(int aFieldIndex, RawUTF8& Value) const = 0;
};
class TSQLValidate : public TSQLFilterOrValidate {
 public:
  // False with ErrorMsg set when Value is refused.
  virtual bool Process(int aFieldIndex, const RawUTF8& Value, RawUTF8& ErrorMsg) const = 0;
};
// A validator that needs the REST instance and the record (uniqueness).
class TSQLValidateRest : public TSQLValidate {
 public:
  virtual bool Validate(ISQLRestRecordAccess* aRest, const TSQLRecord& aRecord, int aFieldIndex,
                        const RawUTF8& Value, RawUTF8& ErrorMsg) const = 0;
  bool Process(int, const RawUTF8&, RawUTF8&) const override { return true; }
};
// Leading and trailing blanks removed.
class TSQLFilterTrim : public TSQLFilter {
 public:
  void Process(int aFieldIndex, RawUTF8& Value) const override;
};
// Cut to at most MaxLength UTF-8 characters.
class TSQLFilterTruncate : public TSQLFilter {
 public:
  explicit TSQLFilterTruncate(size_t aMaxLength) : MaxLength(aMaxLength) {}
  void Process(int aFieldIndex, RawUTF8& Value) const override;
  size_t MaxLength;
};
// At most MaxLength UTF-8 characters.
class TSQLValidateTextLength : public TSQLValidate {
 public:
  explicit TSQLValidateTextLength(size_t aMaxLength) : MaxLength(aMaxLength) {}
  bool Process(int aFieldIndex, const RawUTF8& Value, RawUTF8& ErrorMsg) const override;
  size_t MaxLength;
};
// No other row of the table holds the same value.
class TSQLValidateUnique : public TSQLValidateRest {
 public:
  bool Validate(ISQLRestRecordAccess* aRest, const TSQLRecord& aRecord, int aFieldIndex,
                const RawUTF8& Value, RawUTF8& ErrorMsg) const override;
};

class TSQLRecordProperties {
 public:
  // Builds the description of a record class; raises EModelException for a
  // class definition the tables cannot hold.
  explicit TSQLRecordProperties(const TClassInfo& aTable);
  TSQLRecordProperties(const TSQLRecordProperties&) = delete;
  TSQLRecordProperties& operator=(const TSQLRecordProperties&) = delete;
  ~TSQLRecordProperties();

  const TClassInfo& Table() const { return *fTable; }
  const TSQLPropInfoList& Fields() const { return *fFields; }
  const RawUTF8& SQLTableName() const { return fSQLTableName; }
  const RawUTF8& SQLTableNameUpperWithDot() const { return fSQLTableNameUpperWithDot; }

  // --- field sets from names ------------------------------------------------
  // Every name must be a field (case-insensitive).
  bool FieldBitsFromRawUTF8(const std::vector<std::string_view>& aFields,
                            TSQLFieldBits& Bits) const;
  // "*" gives the simple fields and the ID; each name is a field or an ID
  // alias (which sets withID).
  bool FieldBitsFromCSV(std::string_view aFieldsCSV, TSQLFieldBits& Bits,
                        bool* withID = nullptr) const;
  // The simple fields but those listed.
  bool FieldBitsFromExcludingCSV(std::string_view aFieldsCSV, TSQLFieldBits& Bits,
                                 TSQLOccasion aOccasion = soSelect) const;
  // The bits of one blob field, false when it is none.
  bool FieldBitsFromBlobField(std::string_view aBlobField, TSQLFieldBits& Bits) const;
  RawUTF8 CSVFromFieldBits(TSQLFieldBits Bits) const;
  bool FieldIndexDynArrayFromRawUTF8(const std::vector<std::string_view>& aFields,
                                     std::vector<int>& Indexes) const;
  bool FieldIndexDynArrayFromCSV(std::string_view aFieldsCSV, std::vector<int>& Indexes) const;
  // -1 gives "RowID" (or "ID" when ForceNoRowID); else the field name.
  void AppendFieldName(int FieldIndex, RawUTF8& Text, bool ForceNoRowID) const;
  // The first unique text field (or the first text field when asked); empty when none.
  RawUTF8 MainFieldName(bool ReturnFirstIfNoUnique = false) const;
  // A field name or an ID alias.
  bool IsFieldName(std::string_view PropName) const;
  // A field name, an ID alias, or MAX( MIN( AVG( SUM( around a field name.
  bool IsFieldNameOrFunction(std::string_view PropName) const;
  // A blob field by name, null when none.
  const TSQLPropInfo* BlobFieldPropFromRawUTF8(std::string_view PropName) const;

  // --- checked clauses for request parameters ---------------------------------
  // A select list of this table's own columns: "*", fields, ID aliases,
  // MAX/MIN/AVG/SUM/COUNT of a field and COUNT(*), comma-separated.
  bool IsValidSelectFields(std::string_view aSelect) const;
  // An ORDER BY list: fields or ID aliases, each optionally followed by ASC or DESC.
  bool IsValidSortClause(std::string_view aSort) const;
  // A WHERE condition over this table's own columns: field names, literals,
  // "?" and inlined parameters, comparison and arithmetic operators,
  // AND/OR/NOT/IN/IS/NULL/LIKE/GLOB/BETWEEN, a few scalar functions, and
  // a trailing ORDER BY/GROUP BY/LIMIT/OFFSET. No sub-query, no other table,
  // no second statement, no comment.
  bool IsValidWhereClause(std::string_view aWhere) const;

  // --- SQL fragments -----------------------------------------------------------
  // The column text of a field for CREATE TABLE (custom collation applied).
  RawUTF8 SQLFieldTypeToSQL(int FieldIndex) const;
  // "ALTER TABLE % ADD COLUMN %%"; empty for a field without column.
  RawUTF8 SQLAddField(int FieldIndex) const;
  void SetCustomCollation(int FieldIndex, std::string_view aCollationName);
  void SetCustomCollation(std::string_view aFieldName, std::string_view aCollationName);
  void SetCustomCollationForAll(TSQLFieldType aFieldType, std::string_view aCollationName);
  void SetMaxLengthValidatorForTextFields(size_t IndexIsMaxLength = 0);
  void SetMaxLengthFilterForTextFields(size_t IndexIsMaxLength = 0);
  void SetVariantFieldsDocVariantOptions(TDocVariantOptions Options);
  // Registers a filter or a validator on a field (owned).
  void AddFilterOrValidate(int aFieldIndex, std::unique_ptr<TSQLFilterOrValidate> aFilter);
  void AddFilterOrValidate(std::string_view aFieldName,
                           std::unique_ptr<TSQLFilterOrValidate> aFilter);

  // --- JSON writers --------------------------------------------------------------
  // A writer whose column names are "RowID" (when withID) and the fields of
  // aFields, over aStream (an owned in-memory stream when null).
  std::unique_ptr<TJSONWriter> CreateJSONWriter(TStream* aStream, bool Expand, bool withID,
                                                TSQLFieldBits aFields,
                                                int64_t KnownRowsCount = 0) const;
  void SetJSONWriterColumnNames(TJSONWriter& W, int64_t KnownRowsCount) const;

  // --- binary header -------------------------------------------------------------
  void SaveBinaryHeader(TFileBufferWriter& W) const;
  // True only when the table name, the field count, every name and kind match.
  bool CheckBinaryHeader(TFileBufferReader& R) const;

  // --- custom fields (from InternalRegisterCustomProperties) -----------------------
  void RegisterCustomFixedSizeRecordProperty(size_t aRecordSize, std::string_view aName,
                                             size_t aOffset,
                                             TSQLPropInfoAttributes aAttributes = {},
                                             int32_t aFieldWidth = 0);
  void RegisterCustomRTTIRecordProperty(const TTypeInfo* aRecordInfo, std::string_view aName,
                                        size_t aOffset, TSQLPropInfoAttributes aAttributes = {},
                                        int32_t aFieldWidth = 0);
  void RegisterCustomPropertyFromRTTI(const TTypeInfo* aTypeInfo, std::string_view aName,
                                      size_t aOffset, TSQLPropInfoAttributes aAttributes = {},
                                      int32_t aFieldWidth = 0);
  void RegisterCustomPropertyFromTypeName(std::string_view aTypeName, std::string_view aName,
                                          size_t aOffset,
                                          TSQLPropInfoAttributes aAttributes = {},
                                          int32_t aFieldWidth = 0);

  // --- models using this class (guarded by their own lock) ------------------------
  struct TModelEntry {
    const TSQLModel* Model;
    int TableIndex;
    const TSQLModelRecordProperties* Props;
  };
  void AddModel(const TSQLModel* aModel, int aTableIndex, const TSQLModelRecordProperties* aProps);
  void RemoveModel(const TSQLModel* aModel);
  std::vector<TModelEntry> Models() const;

  // --- the description (read-only once built) --------------------------------------
  std::vector<TSQLPropInfo*> SimpleFields;
  std::vector<TSQLPropInfo*> CopiableFields;
  std::vector<TSQLPropInfo*> ManyFields;
  std::vector<TSQLPropInfo*> JoinedFields;
  std::vector<const TClassInfo*> JoinedFieldsTable;  // this class, then each joined class
  std::vector<TSQLPropInfo*> DynArrayFields;
  bool DynArrayFieldsHasObjArray = false;
  std::vector<TSQLPropInfo*> BlobCustomFields;
  std::vector<TSQLPropInfo*> BlobFields;
  TSQLPropInfo* RecordManySourceProp = nullptr;
  TSQLPropInfo* RecordManyDestProp = nullptr;
  TSQLPropInfo* RecordVersionField = nullptr;
  TSQLFieldBits FieldBits[SQLFieldTypeCount] = {};
  TSQLFieldBits SimpleFieldsBits[4] = {};  // by TSQLOccasion
  int SimpleFieldsCount[4] = {};
  TSQLFieldBits SmallFieldsBits;
  TSQLFieldBits CopiableFieldsBits;
  TSQLFieldBits IsUniqueFieldsBits;
  TSQLFieldBits ComputeBeforeAddFieldsBits;
  TSQLFieldBits ComputeBeforeUpdateFieldsBits;
  // Fields a server keeps to itself: never written to a remote client nor
  // selectable from a request (a password hash, for instance).
  TSQLFieldBits ServerOnlyFieldsBits;
  TSQLFieldTypes HasTypeFields;
  int MainField[2] = {-1, -1};
  bool HasNotSimpleFields = false;
  RawUTF8 SQLTableSimpleFieldsNoRowID;
  RawUTF8 SQLTableUpdateBlobFields;
  RawUTF8 SQLTableRetrieveBlobFields;
  RawUTF8 SQLTableRetrieveAllFields;
  // Per field: the filters and validators, and the collation (empty: the kind's).
  std::vector<std::vector<std::unique_ptr<TSQLFilterOrValidate>>> Filters;
  std::vector<RawUTF8> CustomCollation;

 private:
  friend class TSQLRecord;
  void Build();
  const TClassInfo* fTable;
  std::unique_ptr<TSQLPropInfoList> fFields;
  RawUTF8 fSQLTableName;
  RawUTF8 fSQLTableNameUpperWithDot;
  mutable std::mutex fLock;
  std::vector<TModelEntry> fModel;
};

}  // namespace kav
