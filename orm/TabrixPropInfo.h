// Field descriptors: one TSQLPropInfo per field of a record class, which
// reads and writes that field on an instance as text, JSON, binary, SQL value
// and variant, and compares and hashes it. TSQLPropInfoList holds the
// descriptors of one class in declaration order (ancestors first).
//
// The descriptor classes built from published properties live in
// TabrixPropInfoRTTI.h; TSQLPropInfoRTTI::CreateFrom picks the class of a
// property from its declared type. Descriptors and lists are immutable once a
// list is built (the name index is built with the list), so any thread may
// use them; the instances they work on belong to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "core/KavObject.h"
#include "core/KavRtti.h"
#include "core/KavTypes.h"
#include "core/KavVariant.h"
#include "orm/TabrixFieldKinds.h"

namespace kav {

class TTextWriter;
class TFileBufferWriter;

KAV_ENUM(TSQLPropInfoAttribute, uint8_t, aIsUnique);
using TSQLPropInfoAttributes = TSet<TSQLPropInfoAttribute>;

KAV_ENUM(TSQLPropInfoListOption, uint8_t, pilRaiseEORMExceptionIfNotHandled, pilAllowIDFields,
         pilSubClassesFlattening, pilIgnoreIfGetter, pilSingleHierarchyLevel);
using TSQLPropInfoListOptions = TSet<TSQLPropInfoListOption>;

// How record values are written as JSON: nested JSON for objects, arrays and
// variants instead of JSON strings holding them; "ID" (and "ID_str") keys.
KAV_ENUM(TJSONSerializerSQLRecordOption, uint8_t, jwoAsJsonNotAsString, jwoID_str);
using TJSONSerializerSQLRecordOptions = TSet<TJSONSerializerSQLRecordOption>;

// The base of every field descriptor.
class TSQLPropInfo : public TObject {
  KAV_CLASS(TSQLPropInfo, TObject, "Tabrix")
 public:
  TSQLPropInfo(RawUTF8 aName, TSQLFieldType aSQLFieldType, TSQLPropInfoAttributes aAttributes,
               int32_t aFieldWidth, int aPropertyIndex);
  TSQLPropInfo(const TSQLPropInfo&) = delete;
  TSQLPropInfo& operator=(const TSQLPropInfo&) = delete;

  const RawUTF8& Name() const { return fName; }
  const RawUTF8& NameUnflattened() const { return fNameUnflattened; }
  TSQLFieldType SQLFieldType() const { return fSQLFieldType; }
  TSQLFieldType SQLFieldTypeStored() const { return fSQLFieldTypeStored; }
  TSQLDBFieldType SQLDBFieldType() const { return fSQLDBFieldType; }
  TSQLPropInfoAttributes Attributes() const { return fAttributes; }
  bool IsUnique() const { return fAttributes.Contains(aIsUnique); }
  int32_t FieldWidth() const { return fFieldWidth; }
  int PropertyIndex() const { return fPropertyIndex; }
  bool FromRTTI() const { return fFromRTTI; }
  std::string_view GetSQLFieldTypeName() const { return kav::GetSQLFieldTypeName(fSQLFieldType); }
  std::string_view SQLDBFieldTypeName() const { return GetSQLDBFieldTypeName(fSQLDBFieldType); }

  // "Last Name" for LastName: a caption for user interfaces.
  virtual RawUTF8 GetNameDisplay() const;
  // Binary content as text: "null" when empty; X'HEX' with ToSQL; else the
  // Base64 marker and Base64. wasSQLString tells whether the result is a string.
  virtual void EncodeBinaryValue(const RawByteString& Value, bool ToSQL, RawUTF8& Result,
                                 bool* wasSQLString) const;
  // The inverse: X'HEX', marker + Base64, or the text's own bytes.
  virtual void DecodeBinaryValue(std::string_view Value, RawByteString& Result) const;
  // The type name shown to tools.
  virtual RawUTF8 GetSQLFieldRTTITypeName() const;

  // Sets the field from text (Value zero-terminated at Value[ValueLen], or
  // null for none); wasString tells the text was a JSON/SQL string.
  virtual void SetValue(TObject* Instance, const char* Value, size_t ValueLen,
                        bool wasString) const = 0;
  virtual void SetValueVar(TObject* Instance, const RawUTF8& Value, bool wasString) const;
  void SetValue(TObject* Instance, std::string_view Value, bool wasString) const;
  // The text of the field; wasSQLString (when given) tells whether it is a string.
  virtual void GetValueVar(const TObject* Instance, bool ToSQL, RawUTF8& Result,
                           bool* wasSQLString) const = 0;
  RawUTF8 GetValue(const TObject* Instance, bool ToSQL, bool* wasSQLString = nullptr) const;
  // Rewrites a text into the canonical text of the kind (empty when invalid).
  virtual void NormalizeValue(RawUTF8& Value) const = 0;
  // The value for an SQL engine; temp keeps texts and blobs alive.
  virtual void GetFieldSQLVar(const TObject* Instance, TSQLVar& aValue, RawByteString& temp) const;
  // Sets the field from an SQL value; false when the value does not fit.
  virtual bool SetFieldSQLVar(TObject* Instance, const TSQLVar& aValue) const;
  // Appends the binary form of the value.
  virtual void GetBinary(const TObject* Instance, TFileBufferWriter& W) const = 0;
  // Reads the binary form at P (never past PEnd); the position after it, or
  // null on truncated or invalid content.
  virtual const uint8_t* SetBinary(TObject* Instance, const uint8_t* P,
                                   const uint8_t* PEnd) const = 0;
  // Copies the value from Source into Dest through DestInfo (the same field
  // of the same class, or of another class: then through text).
  virtual void CopySameClassProp(const TObject* Source, const TSQLPropInfo* DestInfo,
                                 TObject* Dest) const;
  void CopyValue(const TObject* Source, TObject* Dest) const {
    CopySameClassProp(Source, this, Dest);
  }
  virtual void GetVariant(const TObject* Instance, Variant& Dest) const;
  virtual void SetVariant(TObject* Instance, const Variant& Source) const;
  // Three-way comparison of the field of two instances (-1, 0, 1).
  virtual int CompareValue(const TObject* Item1, const TObject* Item2, bool CaseInsensitive) const;
  // CRC-32C of the value; equal values (as CompareValue sees them) hash equal.
  virtual uint32_t GetHash(const TObject* Instance, bool CaseInsensitive) const;
  // Appends the JSON value of the field.
  virtual void GetJSONValues(const TObject* Instance, TTextWriter& W,
                             TJSONSerializerSQLRecordOptions Options = {}) const;
  // Address of the field's storage (null when read through a getter).
  virtual void* GetFieldAddr(TObject* Instance) const = 0;

 protected:
  friend class TSQLPropInfoList;
  RawUTF8 fName;
  RawUTF8 fNameUnflattened;
  TSQLFieldType fSQLFieldType;
  TSQLFieldType fSQLFieldTypeStored;
  TSQLDBFieldType fSQLDBFieldType;
  TSQLPropInfoAttributes fAttributes;
  int32_t fFieldWidth;
  int fPropertyIndex;
  bool fFromRTTI = false;
};

// The descriptors of one class, in declaration order; owns them.
class TSQLPropInfoList {
 public:
  // Builds the list of aTable's published properties (ancestors first).
  TSQLPropInfoList(const TClassInfo& aTable, TSQLPropInfoListOptions aOptions);
  TSQLPropInfoList(const TSQLPropInfoList&) = delete;
  TSQLPropInfoList& operator=(const TSQLPropInfoList&) = delete;
  ~TSQLPropInfoList();

  // Appends an item (owned); -1 for a missing one. Raises EModelException for
  // an ID field (without pilAllowIDFields) or a duplicated name.
  int Add(std::unique_ptr<TSQLPropInfo> aItem);
  int Count() const { return int(fList.size()); }
  // Raises EORMException "Invalid TSQLPropInfoList index" out of range.
  TSQLPropInfo* Items(int i) const;
  TSQLPropInfo* operator[](int i) const { return Items(i); }
  const std::vector<std::unique_ptr<TSQLPropInfo>>& List() const { return fList; }
  // Case-insensitive look-ups; null or -1 when absent.
  TSQLPropInfo* ByRawUTF8Name(std::string_view aName) const;
  TSQLPropInfo* ByName(std::string_view aName) const { return ByRawUTF8Name(aName); }
  int IndexByName(std::string_view aName) const;
  // ID and RowID give -1; an unknown name raises EORMException.
  int IndexByNameOrExcept(std::string_view aName) const;
  // One index per name, stored through the given targets.
  void IndexesByNamesOrExcept(const std::vector<std::string_view>& aNames,
                              const std::vector<int*>& aIndexes) const;
  int IndexByNameUnflattenedOrExcept(std::string_view aName) const;
  void NamesToRawUTF8DynArray(std::vector<RawUTF8>& aNames) const;
  const TClassInfo& Table() const { return *fTable; }
  TSQLPropInfoListOptions Options() const { return fOptions; }

 private:
  void AddClass(const TClassInfo& aClass, std::vector<const TPropInfo*>& aChain,
                const TClassInfo* aStopAt);
  void AddProps(const TClassInfo& aClass, std::vector<const TPropInfo*>& aChain);
  void RebuildNameIndex();
  std::vector<std::unique_ptr<TSQLPropInfo>> fList;
  const TClassInfo* fTable;
  TSQLPropInfoListOptions fOptions;
  std::vector<int> fOrderedByName;  // indexes sorted case-insensitively by name
};

// The kind of a declared type (the inference rules of record fields).
TSQLFieldType SQLFieldTypeOfType(const TTypeInfo& aType);

// Binary content as text and back, as EncodeBinaryValue/DecodeBinaryValue do.
void BinaryToText(std::string_view Value, bool ToSQL, RawUTF8& Result, bool* wasSQLString);
void TextToBinary(std::string_view Value, RawByteString& Result);

// Case-insensitive comparison and hash of UTF-8 text that fold exactly the
// same characters (Latin, Greek and Cyrillic letters), so that values equal
// for one are equal for the other.
int Utf8CompareIgnoreCase(std::string_view a, std::string_view b);
uint32_t Utf8HashIgnoreCase(std::string_view text);

// Three-way comparison of two variants: numbers by value, texts by their
// UTF-8 text (optionally case-insensitively), anything else by JSON text.
int CompareVariants(const Variant& a, const Variant& b, bool CaseInsensitive);

}  // namespace kav
