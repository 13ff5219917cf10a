// The field descriptor classes: one class per way of holding a value
// (32-bit ordinals, enumerations, sets, characters, record references, owned
// objects, 64-bit integers and packed dates, doubles, currency, date-times,
// 8-bit, UTF-8, UTF-16 and binary strings, dynamic arrays, variants and
// nullable values), built from a published property by
// TSQLPropInfoRTTI::CreateFrom, and the custom descriptors of fields that a
// record class registers itself (records stored as binary, raw bytes or JSON).
//
// Immutable once built; see TabrixPropInfo.h.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "core/KavCodePage.h"
#include "core/KavDocVariant.h"
#include "orm/TabrixPropInfo.h"

namespace kav {

// A forward declaration is enough because the classes below only name this type inside
// std::unique_ptr references. Code that fills or destroys such a pointer needs the complete type.
// The scratch pointers keep a value obtained through a getter alive, so whatever ReadPtr, Text or
// Value returns may point into the scratch. Let the scratch live at least as long as that result
// is used.
class TTypedValue;

// A descriptor built from a published property.
class TSQLPropInfoRTTI : public TSQLPropInfo {
  KAV_CLASS(TSQLPropInfoRTTI, TSQLPropInfo, "Tabrix")
 public:
  // aFlattenedProps: the class-typed properties to follow from the record to
  // the object that holds this property (empty for ordinary fields).
  TSQLPropInfoRTTI(const TPropInfo* aPropInfo, TSQLFieldType aSQLFieldType, int aPropIndex,
                   std::vector<const TPropInfo*> aFlattenedProps = {});
  // The descriptor of one property, or null when the kind is not handled
  // (raises with pilRaiseEORMExceptionIfNotHandled).
  static std::unique_ptr<TSQLPropInfo> CreateFrom(const TPropInfo* aPropInfo, int aPropIndex,
                                                  std::vector<const TPropInfo*> aFlattenedProps,
                                                  TSQLPropInfoListOptions aOptions);
  // Makes every property of exactly aTypeInfo use the descriptor made by
  // aFactory (process-wide, thread-safe; register at start-up).
  using TFactory = std::unique_ptr<TSQLPropInfo> (*)(const TPropInfo* aPropInfo,
                                                     TSQLFieldType aKind, int aPropIndex);
  // TFactory is a plain function pointer, so a lambda with captures does not convert to it. The
  // factory receives the property, its kind and its index, but not the flattened path that
  // CreateFrom has.
  static void RegisterTypeInfo(const TTypeInfo* aTypeInfo, TFactory aFactory);

  // The descriptor keeps this pointer without owning it, so the property information must outlive
  // the descriptor.
  const TPropInfo* PropInfo() const { return fPropInfo; }
  const TTypeInfo* PropType() const { return fPropType; }
  // The path leads from the record down to the holder and leaves out the property itself. If
  // record property A is an object whose property B is an object holding C, the path is A, B and
  // PropInfo() is C. The reference stays valid only as long as the descriptor.
  const std::vector<const TPropInfo*>& FlattenedProps() const { return fFlattenedProps; }
  // A yes/no flag despite the name of the member it returns. It tells whether the value can be
  // reached in place or has to be read through a getter into a copy.
  bool GetterIsField() const { return fGetterIsFieldPropOffset; }
  RawUTF8 GetSQLFieldRTTITypeName() const override;
  // The method is const because the descriptor does not change. The instance is not const, since
  // the returned address can be used to write the field.
  void* GetFieldAddr(TObject* Instance) const override;
  // This object describes the field in Source and DestInfo describes the one in Dest, so each side
  // is located by its own descriptor. CopyNative is the hook where descendants put the copy for
  // their kind of value, and it relies on both descriptors having the same class.
  void CopySameClassProp(const TObject* Source, const TSQLPropInfo* DestInfo,
                         TObject* Dest) const override;

 protected:
  // The object holding the property (the record, or a nested object).
  TObject* Holder(const TObject* Instance) const;
  // The value: the field itself, or a copy read through the getter into scratch.
  const void* ReadPtr(const TObject* Instance, std::unique_ptr<TTypedValue>& scratch) const;
  // Changes the value in place (the field, or a copy written back through the setter).
  template <class F>
  void Modify(TObject* Instance, F&& change) const;
  // Copies the native value (same descriptor class on both sides).
  virtual void CopyNative(const TObject* Source, const TSQLPropInfoRTTI& DestInfo,
                          TObject* Dest) const;

  // Not owned, like the pointers in fFlattenedProps; the vector itself is this descriptor's own
  // copy.
  const TPropInfo* fPropInfo;
  const TTypeInfo* fPropType;
  std::vector<const TPropInfo*> fFlattenedProps;
  // Both flags are booleans, not offsets. Neither has an initializer here, so a constructor must
  // set them before ReadPtr, Modify or a copy depends on them.
  bool fGetterIsFieldPropOffset;
  bool fInPlaceCopySameClassPropOffset;
};

// 8, 16 and 32-bit integers (and, through its descendants, enumerations,
// sets and characters).
class TSQLPropInfoRTTIInt32 : public TSQLPropInfoRTTI {
  KAV_CLASS(TSQLPropInfoRTTIInt32, TSQLPropInfoRTTI, "Tabrix")
 public:
  using TSQLPropInfoRTTI::TSQLPropInfoRTTI;
  // Enumerations, characters and record IDs replace the text methods with their own, while a set
  // uses these as they are. A change to the text form here therefore also changes how sets are
  // read and written.
  void SetValue(TObject* Instance, const char* Value, size_t ValueLen,
                bool wasString) const override;
  void GetValueVar(const TObject* Instance, bool ToSQL, RawUTF8& Result,
                   bool* wasSQLString) const override;
  void NormalizeValue(RawUTF8& Value) const override;
  void GetFieldSQLVar(const TObject* Instance, TSQLVar& aValue, RawByteString& temp) const override;
  bool SetFieldSQLVar(TObject* Instance, const TSQLVar& aValue) const override;
  // Enumerations, sets and characters inherit this binary form together with SetBinary. The two
  // must change as a pair, because SetBinary returns the position after what it consumed and the
  // next field is read from there. A mismatch would shift every later field.
  void GetBinary(const TObject* Instance, TFileBufferWriter& W) const override;
  const uint8_t* SetBinary(TObject* Instance, const uint8_t* P,
                           const uint8_t* PEnd) const override;
  // Enumerations, sets, characters and record IDs do not override this comparison. It therefore
  // has to stay correct for 64-bit IDs as well as for small ordinals.
  int CompareValue(const TObject* Item1, const TObject* Item2,
                   bool CaseInsensitive) const override;
  uint32_t GetHash(const TObject* Instance, bool CaseInsensitive) const override;
  void GetJSONValues(const TObject* Instance, TTextWriter& W,
                     TJSONSerializerSQLRecordOptions Options = {}) const override;
  // The 64-bit result holds both signed and unsigned 32-bit values without a clash: 4294967295
  // stays distinct from -1. It is also wide enough for the IDs of TSQLPropInfoRTTIID, which
  // inherits it.
  int64_t GetOrd(const TObject* Instance) const;
  // The parameter is wider than most fields it is used for, so callers should pass a value that
  // fits the property. Being non-virtual, it behaves the same way when called on a descendant.
  void SetOrd(TObject* Instance, int64_t Value) const;

 protected:
  // Inherited by enumerations, sets, characters and record IDs, so one implementation has to serve
  // all of these widths.
  void CopyNative(const TObject* Source, const TSQLPropInfoRTTI& DestInfo,
                  TObject* Dest) const override;
};

// A set: the value is the bit mask of its elements.
class TSQLPropInfoRTTISet : public TSQLPropInfoRTTIInt32 {
  KAV_CLASS(TSQLPropInfoRTTISet, TSQLPropInfoRTTIInt32, "Tabrix")
 public:
  // This constructor is needed to find the element type; all value handling is inherited and
  // treats the mask as an integer. A set holding the elements with ordinals 0 and 2 has the mask 1
  // + 4 = 5.
  TSQLPropInfoRTTISet(const TPropInfo* aPropInfo, TSQLFieldType aSQLFieldType, int aPropIndex,
                      std::vector<const TPropInfo*> aFlattenedProps = {});
  const TEnumInfo* SetEnumType() const { return fSetEnumType; }

 private:
  // There is no initializer, so a constructor that forgot to set it would leave an indeterminate
  // pointer behind SetEnumType().
  const TEnumInfo* fSetEnumType;
};

// An enumeration (names and highest value) or a boolean.
class TSQLPropInfoRTTIEnum : public TSQLPropInfoRTTIInt32 {
  KAV_CLASS(TSQLPropInfoRTTIEnum, TSQLPropInfoRTTIInt32, "Tabrix")
 public:
  TSQLPropInfoRTTIEnum(const TPropInfo* aPropInfo, TSQLFieldType aSQLFieldType, int aPropIndex,
                       std::vector<const TPropInfo*> aFlattenedProps = {});
  const TEnumInfo* EnumType() const { return fEnumType; }
  // The ordinal of a text (a number, a name, a name without its lower-case
  // prefix, or a boolean word); -1 when it names nothing.
  int64_t ParseOrdinal(const char* Value) const;
  // ParseOrdinal takes no length, so the text passed to it must be terminated. Its -1 is a signal,
  // not an ordinal, and must be tested before the result goes to SetOrd, which accepts any 64-bit
  // number.
  void SetValue(TObject* Instance, const char* Value, size_t ValueLen,
                bool wasString) const override;
  void GetValueVar(const TObject* Instance, bool ToSQL, RawUTF8& Result,
                   bool* wasSQLString) const override;
  // The integer version does not fit here, because an incoming text can be a name or a boolean
  // word as well as a number.
  void NormalizeValue(RawUTF8& Value) const override;
  // Only the text, JSON and variant forms are specific to enumerations. Binary form, comparison,
  // hash and database binding come from TSQLPropInfoRTTIInt32 and work on the ordinal.
  void GetJSONValues(const TObject* Instance, TTextWriter& W,
                     TJSONSerializerSQLRecordOptions Options = {}) const override;
  void GetVariant(const TObject* Instance, Variant& Dest) const override;

 private:
  // Set by the constructor only, as there is no initializer. The type information is not owned.
  const TEnumInfo* fEnumType;
};

// One character (an 8-bit or UTF-16 code unit), as UTF-8 text.
class TSQLPropInfoRTTIChar : public TSQLPropInfoRTTIInt32 {
  KAV_CLASS(TSQLPropInfoRTTIChar, TSQLPropInfoRTTIInt32, "Tabrix")
 public:
  using TSQLPropInfoRTTIInt32::TSQLPropInfoRTTIInt32;
  // The value is an ordinal in memory and text outside: 'A' is stored as 65 but exchanged as "A".
  // One code unit can take several UTF-8 bytes, as U+00E9 becomes C3 A9. A character above U+FFFF
  // needs two UTF-16 units and so cannot fit in one field.
  void SetValue(TObject* Instance, const char* Value, size_t ValueLen,
                bool wasString) const override;
  void GetValueVar(const TObject* Instance, bool ToSQL, RawUTF8& Result,
                   bool* wasSQLString) const override;
  void NormalizeValue(RawUTF8& Value) const override;
  void GetJSONValues(const TObject* Instance, TTextWriter& W,
                     TJSONSerializerSQLRecordOptions Options = {}) const override;
  // Both database directions are overridden because the inherited ones exchange an integer, while
  // this field is exchanged as text. Change them together, or a stored value would not read back.
  // Binary form, comparison and hash still use the inherited ordinal code.
  void GetFieldSQLVar(const TObject* Instance, TSQLVar& aValue, RawByteString& temp) const override;
  bool SetFieldSQLVar(TObject* Instance, const TSQLVar& aValue) const override;
};

// A class-typed property.
class TSQLPropInfoRTTIInstance : public TSQLPropInfoRTTIInt32 {
  KAV_CLASS(TSQLPropInfoRTTIInstance, TSQLPropInfoRTTIInt32, "Tabrix")
 public:
  // Resolves the class of the property for the three descendants, which inherit this constructor.
  // The value methods are still those of TSQLPropInfoRTTIInt32, so a descendant has to override
  // each one that does not suit what it really holds.
  TSQLPropInfoRTTIInstance(const TPropInfo* aPropInfo, TSQLFieldType aSQLFieldType,
                           int aPropIndex, std::vector<const TPropInfo*> aFlattenedProps = {});
  const TClassInfo* ObjectClass() const { return fObjectClass; }
  RawUTF8 GetSQLFieldRTTITypeName() const override;

 protected:
  // No initializer, so the constructor must set it. ObjectClass() returns it unchecked.
  const TClassInfo* fObjectClass;
};

// A reference to a row of another record class by its ID (TIDOf<R>). IDs
// keep all 64 bits in text, JSON and binary.
class TSQLPropInfoRTTIID : public TSQLPropInfoRTTIInstance {
  KAV_CLASS(TSQLPropInfoRTTIID, TSQLPropInfoRTTIInstance, "Tabrix")
 public:
  using TSQLPropInfoRTTIInstance::TSQLPropInfoRTTIInstance;
  // These overrides keep an ID from passing through 32-bit code. For example, 4294967297 cut to 32
  // bits would become 1 and refer to another row. Comparison, database binding and native copy
  // remain inherited, so those integer versions must handle the full width too.
  void SetValue(TObject* Instance, const char* Value, size_t ValueLen,
                bool wasString) const override;
  void GetValueVar(const TObject* Instance, bool ToSQL, RawUTF8& Result,
                   bool* wasSQLString) const override;
  void NormalizeValue(RawUTF8& Value) const override;
  void GetBinary(const TObject* Instance, TFileBufferWriter& W) const override;
  const uint8_t* SetBinary(TObject* Instance, const uint8_t* P,
                           const uint8_t* PEnd) const override;
  uint32_t GetHash(const TObject* Instance, bool CaseInsensitive) const override;
  void GetJSONValues(const TObject* Instance, TTextWriter& W,
                     TJSONSerializerSQLRecordOptions Options = {}) const override;
};

// A many-to-many pivot instance: no storage, no value.
class TSQLPropInfoRTTIMany : public TSQLPropInfoRTTIInstance {
  KAV_CLASS(TSQLPropInfoRTTIMany, TSQLPropInfoRTTIInstance, "Tabrix")
 public:
  using TSQLPropInfoRTTIInstance::TSQLPropInfoRTTIInstance;
  // Any incoming value is ignored, since the pivot has nowhere to put it.
  void SetValue(TObject*, const char*, size_t, bool) const override {}
  // Unlike its neighbours this one has outputs that the caller reads afterwards, so it needs a
  // real body instead of an empty one.
  void GetValueVar(const TObject*, bool, RawUTF8& Result, bool* wasSQLString) const override;
  void NormalizeValue(RawUTF8&) const override {}
  void GetBinary(const TObject*, TFileBufferWriter&) const override {}
  // Returning P unchanged consumes no bytes, which matches GetBinary writing none. If only one of
  // them changed, the fields after this one would be read from the wrong position.
  const uint8_t* SetBinary(TObject*, const uint8_t* P, const uint8_t*) const override { return P; }
  // Two records never differ because of this field. GetHash returns 0 for every instance, which
  // keeps the rule that equal values have equal hashes.
  int CompareValue(const TObject*, const TObject*, bool) const override { return 0; }
  uint32_t GetHash(const TObject*, bool) const override { return 0; }
  // Nothing is written, not even null, so a caller must not have put out the field name
  // beforehand. Options has no default here: default arguments follow the static type, so a call
  // through this class has to pass it.
  void GetJSONValues(const TObject*, TTextWriter&, TJSONSerializerSQLRecordOptions) const override {}
  // Overriding the entry point makes the copy a no-op before CopyNative is involved; otherwise the
  // integer CopyNative inherited from TSQLPropInfoRTTIInt32 would apply.
  void CopySameClassProp(const TObject*, const TSQLPropInfo*, TObject*) const override {}
};

// An owned object (std::unique_ptr<C> or an inline object) stored as JSON.
class TSQLPropInfoRTTIObject : public TSQLPropInfoRTTIInstance {
  KAV_CLASS(TSQLPropInfoRTTIObject, TSQLPropInfoRTTIInstance, "Tabrix")
 public:
  using TSQLPropInfoRTTIInstance::TSQLPropInfoRTTIInstance;
  // Every value method of TSQLPropInfoRTTIInt32 is replaced in this class, because the field holds
  // an object and not an ordinal. A virtual value method added to the integer class needs an
  // override here as well.
  void SetValue(TObject* Instance, const char* Value, size_t ValueLen,
                bool wasString) const override;
  void GetValueVar(const TObject* Instance, bool ToSQL, RawUTF8& Result,
                   bool* wasSQLString) const override;
  // The text is left as it came, so equal content in two spellings, such as {"a":1} and { "a" : 1
  // }, stays different when compared as text.
  void NormalizeValue(RawUTF8&) const override {}
  void GetFieldSQLVar(const TObject* Instance, TSQLVar& aValue, RawByteString& temp) const override;
  bool SetFieldSQLVar(TObject* Instance, const TSQLVar& aValue) const override;
  void GetBinary(const TObject* Instance, TFileBufferWriter& W) const override;
  const uint8_t* SetBinary(TObject* Instance, const uint8_t* P,
                           const uint8_t* PEnd) const override;
  // CompareValue and GetHash belong together: objects that compare as equal under a given
  // CaseInsensitive must also hash alike under it, or a hash lookup would miss them.
  int CompareValue(const TObject* Item1, const TObject* Item2,
                   bool CaseInsensitive) const override;
  uint32_t GetHash(const TObject* Instance, bool CaseInsensitive) const override;
  void GetJSONValues(const TObject* Instance, TTextWriter& W,
                     TJSONSerializerSQLRecordOptions Options = {}) const override;
  void GetVariant(const TObject* Instance, Variant& Dest) const override;

 protected:
  // A std::unique_ptr cannot be copied, and giving its raw pointer to a second owner would delete
  // the object twice. The destination therefore needs content of its own, not the source's
  // pointer.
  void CopyNative(const TObject* Source, const TSQLPropInfoRTTI& DestInfo,
                  TObject* Dest) const override;
  // Gives one view of both storage forms, the std::unique_ptr and the inline object. A
  // std::unique_ptr can be empty, so test the result for null before using it. Ownership stays
  // with the record.
  TObject* Object(const TObject* Instance) const;
};

// 64-bit integers (and the strong 64-bit kinds).
class TSQLPropInfoRTTIInt64 : public TSQLPropInfoRTTI {
  KAV_CLASS(TSQLPropInfoRTTIInt64, TSQLPropInfoRTTI, "Tabrix")
 public:
  using TSQLPropInfoRTTI::TSQLPropInfoRTTI;
  void SetValue(TObject* Instance, const char* Value, size_t ValueLen,
                bool wasString) const override;
  void GetValueVar(const TObject* Instance, bool ToSQL, RawUTF8& Result,
                   bool* wasSQLString) const override;
  void NormalizeValue(RawUTF8& Value) const override;
  void GetFieldSQLVar(const TObject* Instance, TSQLVar& aValue, RawByteString& temp) const override;
  bool SetFieldSQLVar(TObject* Instance, const TSQLVar& aValue) const override;
  // Record references, typed IDs, packed times and record versions all inherit this form and its
  // reader. A new layout would affect every one of them and make bytes already written unreadable.
  void GetBinary(const TObject* Instance, TFileBufferWriter& W) const override;
  const uint8_t* SetBinary(TObject* Instance, const uint8_t* P,
                           const uint8_t* PEnd) const override;
  // The result is an int, too narrow for a 64-bit difference: 4294967296 - 0 cut to 32 bits gives
  // 0, which would mean equal.
  int CompareValue(const TObject* Item1, const TObject* Item2,
                   bool CaseInsensitive) const override;
  uint32_t GetHash(const TObject* Instance, bool CaseInsensitive) const override;
  void GetJSONValues(const TObject* Instance, TTextWriter& W,
                     TJSONSerializerSQLRecordOptions Options = {}) const override;
  // This class does not descend from TSQLPropInfoRTTIInt32, so GetOrd is not available here. Code
  // that handles any integer field must treat the two families separately.
  int64_t GetInt64(const TObject* Instance) const;
  void SetInt64(TObject* Instance, int64_t Value) const;

 protected:
  void CopyNative(const TObject* Source, const TSQLPropInfoRTTI& DestInfo,
                  TObject* Dest) const override;
};

// A reference to a row of any table: ID x 64 + table index.
class TSQLPropInfoRTTIRecordReference : public TSQLPropInfoRTTIInt64 {
  KAV_CLASS(TSQLPropInfoRTTIRecordReference, TSQLPropInfoRTTIInt64, "Tabrix")
 public:
  // The table index takes the low six bits, so it ranges from 0 to 63. Row 10 of table 3 is stored
  // as 10 x 64 + 3 = 643; dividing by 64 gives back 10 and the remainder is 3.
  TSQLPropInfoRTTIRecordReference(const TPropInfo* aPropInfo, TSQLFieldType aSQLFieldType,
                                  int aPropIndex,
                                  std::vector<const TPropInfo*> aFlattenedProps = {});
  bool CascadeDelete() const { return fCascadeDelete; }

 protected:
  // False unless a constructor changes it. It is protected, not private, so that
  // TSQLPropInfoRTTITID can reach it.
  bool fCascadeDelete = false;
};

// A 64-bit ID of a record class named by the type (TSomethingID), possibly
// with cascade deletion (TSomethingToBeDeletedID).
class TSQLPropInfoRTTITID : public TSQLPropInfoRTTIRecordReference {
  KAV_CLASS(TSQLPropInfoRTTITID, TSQLPropInfoRTTIRecordReference, "Tabrix")
 public:
  // Although this class descends from the record reference, its value is a plain ID without a
  // table index: 643 means row 643, not row 10 of table 3. Code that checks for the parent class
  // also matches this one, so test for this class first before decoding.
  TSQLPropInfoRTTITID(const TPropInfo* aPropInfo, TSQLFieldType aSQLFieldType, int aPropIndex,
                      std::vector<const TPropInfo*> aFlattenedProps = {});
  const TClassInfo* RecordClass() const { return fRecordClass; }

 private:
  // Null until the constructor assigns a class, so users of RecordClass() should be ready for
  // null.
  const TClassInfo* fRecordClass = nullptr;
};

// A packed date and time (TTimeLog, TModTime, TCreateTime).
class TSQLPropInfoRTTITimeLog : public TSQLPropInfoRTTIInt64 {
  // Adds no value handling: text, JSON, binary and comparison are those of a 64-bit integer, on
  // the packed number. The separate class lets other code recognise the field as a time.
  KAV_CLASS(TSQLPropInfoRTTITimeLog, TSQLPropInfoRTTIInt64, "Tabrix")
 public:
  using TSQLPropInfoRTTIInt64::TSQLPropInfoRTTIInt64;
};

// The version number a storage sets on each write.
class TSQLPropInfoRTTIRecordVersion : public TSQLPropInfoRTTIInt64 {
  // Handled exactly like a 64-bit integer; the class only marks the field so that it can be told
  // apart from ordinary numbers.
  KAV_CLASS(TSQLPropInfoRTTIRecordVersion, TSQLPropInfoRTTIInt64, "Tabrix")
 public:
  using TSQLPropInfoRTTIInt64::TSQLPropInfoRTTIInt64;
};

// A double.
class TSQLPropInfoRTTIDouble : public TSQLPropInfoRTTI {
  KAV_CLASS(TSQLPropInfoRTTIDouble, TSQLPropInfoRTTI, "Tabrix")
 public:
  using TSQLPropInfoRTTI::TSQLPropInfoRTTI;
  void SetValue(TObject* Instance, const char* Value, size_t ValueLen,
                bool wasString) const override;
  void GetValueVar(const TObject* Instance, bool ToSQL, RawUTF8& Result,
                   bool* wasSQLString) const override;
  void NormalizeValue(RawUTF8& Value) const override;
  void GetFieldSQLVar(const TObject* Instance, TSQLVar& aValue, RawByteString& temp) const override;
  bool SetFieldSQLVar(TObject* Instance, const TSQLVar& aValue) const override;
  // The date-time descendant keeps this binary form, while currency replaces both directions with
  // its own.
  void GetBinary(const TObject* Instance, TFileBufferWriter& W) const override;
  const uint8_t* SetBinary(TObject* Instance, const uint8_t* P,
                           const uint8_t* PEnd) const override;
  int CompareValue(const TObject* Item1, const TObject* Item2,
                   bool CaseInsensitive) const override;
  uint32_t GetHash(const TObject* Instance, bool CaseInsensitive) const override;
  void GetJSONValues(const TObject* Instance, TTextWriter& W,
                     TJSONSerializerSQLRecordOptions Options = {}) const override;
  // Not virtual, and still callable on the currency and date-time descendants. For currency use
  // GetCurrency, which returns the exact scaled integer.
  double GetDouble(const TObject* Instance) const;
  void SetDouble(TObject* Instance, double Value) const;

 protected:
  void CopyNative(const TObject* Source, const TSQLPropInfoRTTI& DestInfo,
                  TObject* Dest) const override;
};

// A fixed-point amount with 4 decimals.
class TSQLPropInfoRTTICurrency : public TSQLPropInfoRTTIDouble {
  KAV_CLASS(TSQLPropInfoRTTICurrency, TSQLPropInfoRTTIDouble, "Tabrix")
 public:
  using TSQLPropInfoRTTIDouble::TSQLPropInfoRTTIDouble;
  // Every public value method is replaced, since a double cannot represent most decimal fractions
  // exactly: 0.1 has no finite binary form. Leaving one of them inherited would bring rounding
  // back on that path.
  void SetValue(TObject* Instance, const char* Value, size_t ValueLen,
                bool wasString) const override;
  void GetValueVar(const TObject* Instance, bool ToSQL, RawUTF8& Result,
                   bool* wasSQLString) const override;
  void NormalizeValue(RawUTF8& Value) const override;
  void GetFieldSQLVar(const TObject* Instance, TSQLVar& aValue, RawByteString& temp) const override;
  bool SetFieldSQLVar(TObject* Instance, const TSQLVar& aValue) const override;
  void GetBinary(const TObject* Instance, TFileBufferWriter& W) const override;
  const uint8_t* SetBinary(TObject* Instance, const uint8_t* P,
                           const uint8_t* PEnd) const override;
  int CompareValue(const TObject* Item1, const TObject* Item2,
                   bool CaseInsensitive) const override;
  uint32_t GetHash(const TObject* Instance, bool CaseInsensitive) const override;
  void GetJSONValues(const TObject* Instance, TTextWriter& W,
                     TJSONSerializerSQLRecordOptions Options = {}) const override;
  // The result is the amount times 10000, so 12.34 is returned as 123400 and the smallest step is
  // 0.0001.
  int64_t GetCurrency(const TObject* Instance) const;
  // Raw is already scaled: to store 5 units pass 50000. Passing 5 would store 0.0005.
  void SetCurrency(TObject* Instance, int64_t Raw) const;
};

// A TDateTime, as ISO 8601 text.
class TSQLPropInfoRTTIDateTime : public TSQLPropInfoRTTIDouble {
  KAV_CLASS(TSQLPropInfoRTTIDateTime, TSQLPropInfoRTTIDouble, "Tabrix")
 public:
  using TSQLPropInfoRTTIDouble::TSQLPropInfoRTTIDouble;
  // Only the text, JSON and database forms change to ISO 8601, along with comparison and hash.
  // GetBinary and SetBinary stay those of the double, so the binary form holds the number and not
  // the text.
  void SetValue(TObject* Instance, const char* Value, size_t ValueLen,
                bool wasString) const override;
  void GetValueVar(const TObject* Instance, bool ToSQL, RawUTF8& Result,
                   bool* wasSQLString) const override;
  void NormalizeValue(RawUTF8& Value) const override;
  void GetFieldSQLVar(const TObject* Instance, TSQLVar& aValue, RawByteString& temp) const override;
  bool SetFieldSQLVar(TObject* Instance, const TSQLVar& aValue) const override;
  // Overridden together with GetHash, since the two must agree on which values count as equal. A
  // tolerance or rounding added to one has to be added to the other.
  int CompareValue(const TObject* Item1, const TObject* Item2,
                   bool CaseInsensitive) const override;
  uint32_t GetHash(const TObject* Instance, bool CaseInsensitive) const override;
  void GetJSONValues(const TObject* Instance, TTextWriter& W,
                     TJSONSerializerSQLRecordOptions Options = {}) const override;
};

// An 8-bit string in a code page (WinAnsiString and other code pages).
class TSQLPropInfoRTTIAnsi : public TSQLPropInfoRTTI {
  KAV_CLASS(TSQLPropInfoRTTIAnsi, TSQLPropInfoRTTI, "Tabrix")
 public:
  // Needed to set the code page converter of the field. UTF-8, UTF-16 and binary descendants
  // inherit this constructor and so go through the same setup.
  TSQLPropInfoRTTIAnsi(const TPropInfo* aPropInfo, TSQLFieldType aSQLFieldType, int aPropIndex,
                       std::vector<const TPropInfo*> aFlattenedProps = {});
  void SetValue(TObject* Instance, const char* Value, size_t ValueLen,
                bool wasString) const override;
  void GetValueVar(const TObject* Instance, bool ToSQL, RawUTF8& Result,
                   bool* wasSQLString) const override;
  void NormalizeValue(RawUTF8&) const override {}
  // All three descendants share this form and its reader, including UTF-16 and binary content.
  // Such content can hold zero bytes, so the length must come from the string and not from a
  // terminator.
  void GetBinary(const TObject* Instance, TFileBufferWriter& W) const override;
  const uint8_t* SetBinary(TObject* Instance, const uint8_t* P,
                           const uint8_t* PEnd) const override;
  int CompareValue(const TObject* Item1, const TObject* Item2,
                   bool CaseInsensitive) const override;
  uint32_t GetHash(const TObject* Instance, bool CaseInsensitive) const override;
  void GetJSONValues(const TObject* Instance, TTextWriter& W,
                     TJSONSerializerSQLRecordOptions Options = {}) const override;
  const TKavAnsiConvert* Engine() const { return fEngine; }

 protected:
  // Also used by the UTF-8, UTF-16 and binary descendants. Two descriptors of the same class can
  // still differ in code page, because fEngine belongs to each field.
  void CopyNative(const TObject* Source, const TSQLPropInfoRTTI& DestInfo,
                  TObject* Dest) const override;
  // Returns a reference to the field or to the copy kept in scratch, so it must not be used once
  // scratch is reset or destroyed. Do not hold it across a change of the field either.
  const std::string& Text(const TObject* Instance, std::unique_ptr<TTypedValue>& scratch) const;
  // The view carries its own length and needs no terminator, so zero bytes inside it are part of
  // the value.
  void SetText(TObject* Instance, std::string_view Value) const;
  const TKavAnsiConvert* fEngine = nullptr;
};

// UTF-8 text.
class TSQLPropInfoRTTIRawUTF8 : public TSQLPropInfoRTTIAnsi {
  KAV_CLASS(TSQLPropInfoRTTIRawUTF8, TSQLPropInfoRTTIAnsi, "Tabrix")
 public:
  using TSQLPropInfoRTTIAnsi::TSQLPropInfoRTTIAnsi;
  void SetValue(TObject* Instance, const char* Value, size_t ValueLen,
                bool wasString) const override;
  void GetValueVar(const TObject* Instance, bool ToSQL, RawUTF8& Result,
                   bool* wasSQLString) const override;
  // temp belongs to the caller, so bytes placed in it outlast the call. Keep it alive and
  // unchanged for as long as aValue is in use.
  void GetFieldSQLVar(const TObject* Instance, TSQLVar& aValue, RawByteString& temp) const override;
  // With CaseInsensitive set, texts such as "Abc" and "abc" can count as equal, so GetHash must be
  // called with the same flag for the two results to agree.
  int CompareValue(const TObject* Item1, const TObject* Item2,
                   bool CaseInsensitive) const override;
  uint32_t GetHash(const TObject* Instance, bool CaseInsensitive) const override;
  void GetJSONValues(const TObject* Instance, TTextWriter& W,
                     TJSONSerializerSQLRecordOptions Options = {}) const override;
};

// UTF-16LE text held in an 8-bit string (RawUnicode).
class TSQLPropInfoRTTIRawUnicode : public TSQLPropInfoRTTIAnsi {
  KAV_CLASS(TSQLPropInfoRTTIRawUnicode, TSQLPropInfoRTTIAnsi, "Tabrix")
 public:
  using TSQLPropInfoRTTIAnsi::TSQLPropInfoRTTIAnsi;
  // The string's size counts bytes, twice the number of UTF-16 units: "Hi" is 48 00 69 00, four
  // bytes. Functions that stop at a zero byte would see only "H".
  void SetValue(TObject* Instance, const char* Value, size_t ValueLen,
                bool wasString) const override;
  void GetValueVar(const TObject* Instance, bool ToSQL, RawUTF8& Result,
                   bool* wasSQLString) const override;
  // Comparing the raw bytes would give a wrong order, as the low byte comes first: U+0100 is 00 01
  // and U+00FF is FF 00, so the larger one would sort first.
  int CompareValue(const TObject* Item1, const TObject* Item2,
                   bool CaseInsensitive) const override;
  uint32_t GetHash(const TObject* Instance, bool CaseInsensitive) const override;
  void GetJSONValues(const TObject* Instance, TTextWriter& W,
                     TJSONSerializerSQLRecordOptions Options = {}) const override;
};

// Binary content (TSQLRawBlob, RawByteString).
class TSQLPropInfoRTTIRawBlob : public TSQLPropInfoRTTIAnsi {
  KAV_CLASS(TSQLPropInfoRTTIRawBlob, TSQLPropInfoRTTIAnsi, "Tabrix")
 public:
  using TSQLPropInfoRTTIAnsi::TSQLPropInfoRTTIAnsi;
  // Works on the field's text form, whereas SetBlob takes the content itself. Passing raw bytes
  // here, or encoded text to SetBlob, would mix up the two.
  void SetValue(TObject* Instance, const char* Value, size_t ValueLen,
                bool wasString) const override;
  void GetValueVar(const TObject* Instance, bool ToSQL, RawUTF8& Result,
                   bool* wasSQLString) const override;
  void GetFieldSQLVar(const TObject* Instance, TSQLVar& aValue, RawByteString& temp) const override;
  // Together with GetFieldSQLVar this keeps the database exchange on a path made for bytes. Both
  // have to handle zero bytes and empty content in the same way.
  bool SetFieldSQLVar(TObject* Instance, const TSQLVar& aValue) const override;
  int CompareValue(const TObject* Item1, const TObject* Item2,
                   bool CaseInsensitive) const override;
  uint32_t GetHash(const TObject* Instance, bool CaseInsensitive) const override;
  void GetJSONValues(const TObject* Instance, TTextWriter& W,
                     TJSONSerializerSQLRecordOptions Options = {}) const override;
  void GetVariant(const TObject* Instance, Variant& Dest) const override;
  // The bytes themselves.
  void GetBlob(const TObject* Instance, RawByteString& Blob) const;
  // The view's length decides how much is stored, so zero bytes count as content and an empty view
  // means an empty value.
  void SetBlob(TObject* Instance, std::string_view Blob) const;
};

// UTF-16 text (WideString, and KavUnicode through TSQLPropInfoRTTIUnicode).
class TSQLPropInfoRTTIWide : public TSQLPropInfoRTTI {
  KAV_CLASS(TSQLPropInfoRTTIWide, TSQLPropInfoRTTI, "Tabrix")
 public:
  using TSQLPropInfoRTTI::TSQLPropInfoRTTI;
  // This class is not a descendant of TSQLPropInfoRTTIAnsi, so it has no converter and no Text or
  // SetText. Values are 16-bit strings in memory and UTF-8 at the interface.
  void SetValue(TObject* Instance, const char* Value, size_t ValueLen,
                bool wasString) const override;
  void GetValueVar(const TObject* Instance, bool ToSQL, RawUTF8& Result,
                   bool* wasSQLString) const override;
  void NormalizeValue(RawUTF8&) const override {}
  void GetBinary(const TObject* Instance, TFileBufferWriter& W) const override;
  const uint8_t* SetBinary(TObject* Instance, const uint8_t* P,
                           const uint8_t* PEnd) const override;
  int CompareValue(const TObject* Item1, const TObject* Item2,
                   bool CaseInsensitive) const override;
  uint32_t GetHash(const TObject* Instance, bool CaseInsensitive) const override;
  void GetJSONValues(const TObject* Instance, TTextWriter& W,
                     TJSONSerializerSQLRecordOptions Options = {}) const override;

 protected:
  // Shared with TSQLPropInfoRTTIUnicode. It can count on the same string type on both sides,
  // because a native copy needs the same descriptor class.
  void CopyNative(const TObject* Source, const TSQLPropInfoRTTI& DestInfo,
                  TObject* Dest) const override;
};

// Adds nothing but its own class identity, which keeps KavUnicode fields apart from WideString
// fields when descriptor classes are compared for a native copy. Any change in
// TSQLPropInfoRTTIWide applies here too.
class TSQLPropInfoRTTIUnicode : public TSQLPropInfoRTTIWide {
  KAV_CLASS(TSQLPropInfoRTTIUnicode, TSQLPropInfoRTTIWide, "Tabrix")
 public:
  using TSQLPropInfoRTTIWide::TSQLPropInfoRTTIWide;
};

// A dynamic array (std::vector<T>): binary form behind the Base64 marker, or
// JSON for arrays of objects.
class TSQLPropInfoRTTIDynArray : public TSQLPropInfoRTTI {
  KAV_CLASS(TSQLPropInfoRTTIDynArray, TSQLPropInfoRTTI, "Tabrix")
 public:
  TSQLPropInfoRTTIDynArray(const TPropInfo* aPropInfo, TSQLFieldType aSQLFieldType,
                           int aPropIndex, std::vector<const TPropInfo*> aFlattenedProps = {});
  // Not null for an array of objects, null otherwise. This is what separates the JSON storage form
  // from the marker and Base64 form.
  const TClassInfo* ObjArray() const { return fObjArray; }
  void SetValue(TObject* Instance, const char* Value, size_t ValueLen,
                bool wasString) const override;
  void GetValueVar(const TObject* Instance, bool ToSQL, RawUTF8& Result,
                   bool* wasSQLString) const override;
  void NormalizeValue(RawUTF8&) const override {}
  void GetFieldSQLVar(const TObject* Instance, TSQLVar& aValue, RawByteString& temp) const override;
  void GetBinary(const TObject* Instance, TFileBufferWriter& W) const override;
  const uint8_t* SetBinary(TObject* Instance, const uint8_t* P,
                           const uint8_t* PEnd) const override;
  int CompareValue(const TObject* Item1, const TObject* Item2,
                   bool CaseInsensitive) const override;
  uint32_t GetHash(const TObject* Instance, bool CaseInsensitive) const override;
  void GetJSONValues(const TObject* Instance, TTextWriter& W,
                     TJSONSerializerSQLRecordOptions Options = {}) const override;
  // The array as its stored text: JSON for object arrays, else marker + Base64
  // of the binary form (or the JSON array with ExtendedJson).
  virtual void DynArrayToStorage(const TObject* Instance, RawUTF8& Text, bool ExtendedJson) const;
  // The JSON array of the value.
  RawUTF8 JSONOf(const TObject* Instance) const;
  // The bytes before Base64 is applied. The encoded text is about a third longer, with 4
  // characters for every 3 bytes started: 10 bytes become 16 characters, plus the marker.
  RawByteString BinaryOf(const TObject* Instance) const;

 protected:
  void CopyNative(const TObject* Source, const TSQLPropInfoRTTI& DestInfo,
                  TObject* Dest) const override;
  // The pointer is untyped because the element type is known only at run time. Work through the
  // type information; a cast to a std::vector of another element type is undefined behaviour. It
  // also allows writing although the instance is const.
  void* Array(const TObject* Instance) const;

 private:
  const TClassInfo* fObjArray = nullptr;
};

// A variant, or a nullable value (fSQLFieldType sftNullable, the underlying
// kind in fSQLFieldTypeStored).
class TSQLPropInfoRTTIVariant : public TSQLPropInfoRTTI {
  KAV_CLASS(TSQLPropInfoRTTIVariant, TSQLPropInfoRTTI, "Tabrix")
 public:
  // For a plain variant. The overload below differs by its final aNullable argument and has no
  // default for the path, so a nullable field has to be requested explicitly. There the kind
  // passed in is the stored one, while the field kind becomes sftNullable.
  TSQLPropInfoRTTIVariant(const TPropInfo* aPropInfo, TSQLFieldType aSQLFieldType,
                          int aPropIndex, std::vector<const TPropInfo*> aFlattenedProps = {});
  // A nullable field of the underlying kind aStored.
  TSQLPropInfoRTTIVariant(const TPropInfo* aPropInfo, TSQLFieldType aStored, int aPropIndex,
                          std::vector<const TPropInfo*> aFlattenedProps, bool aNullable);
  TDocVariantOptions DocVariantOptions() const { return fDocVariantOptions; }
  // This changes a descriptor after it was built, unlike the rest of the class. Nothing here
  // synchronises it, so call it during set-up, before other threads use the descriptor.
  void SetDocVariantOptions(TDocVariantOptions aOptions) { fDocVariantOptions = aOptions; }
  bool IsNullable() const { return fSQLFieldType == sftNullable; }
  void SetValue(TObject* Instance, const char* Value, size_t ValueLen,
                bool wasString) const override;
  void GetValueVar(const TObject* Instance, bool ToSQL, RawUTF8& Result,
                   bool* wasSQLString) const override;
  void NormalizeValue(RawUTF8&) const override {}
  // For a nullable field the underlying kind matters as well as the variant's content, and an
  // empty value has to reach the database as null and not as zero or empty text.
  void GetFieldSQLVar(const TObject* Instance, TSQLVar& aValue, RawByteString& temp) const override;
  bool SetFieldSQLVar(TObject* Instance, const TSQLVar& aValue) const override;
  void GetBinary(const TObject* Instance, TFileBufferWriter& W) const override;
  const uint8_t* SetBinary(TObject* Instance, const uint8_t* P,
                           const uint8_t* PEnd) const override;
  int CompareValue(const TObject* Item1, const TObject* Item2,
                   bool CaseInsensitive) const override;
  uint32_t GetHash(const TObject* Instance, bool CaseInsensitive) const override;
  void GetJSONValues(const TObject* Instance, TTextWriter& W,
                     TJSONSerializerSQLRecordOptions Options = {}) const override;
  void GetVariant(const TObject* Instance, Variant& Dest) const override;
  // The only descriptor here that overrides SetVariant; for the others the inherited version
  // applies. The source is const, so it must be copied before Assign can take it over.
  void SetVariant(TObject* Instance, const Variant& Source) const override;

 protected:
  void CopyNative(const TObject* Source, const TSQLPropInfoRTTI& DestInfo,
                  TObject* Dest) const override;
  // Returns a reference with the same lifetime limits as ReadPtr: to the field, or to the copy
  // held by scratch.
  const Variant& Value(const TObject* Instance, std::unique_ptr<TTypedValue>& scratch) const;
  // Takes the variant over, so the caller must not rely on its content afterwards. Pass a copy
  // when the original is still needed.
  void Assign(TObject* Instance, Variant&& Value) const;

 private:
  TDocVariantOptions fDocVariantOptions = JSON_OPTIONS_FAST;
};

// --- fields a record class registers itself --------------------------------

// Turns a field's raw storage into text and back (both or neither given).
using TOnSQLPropInfoRecord2Text = std::function<void(std::string_view Data, RawUTF8& Text)>;
using TOnSQLPropInfoRecord2Data = std::function<void(std::string_view Text, RawByteString& Data)>;

// A field held at a fixed offset inside the record instance.
class TSQLPropInfoCustom : public TSQLPropInfo {
  KAV_CLASS(TSQLPropInfoCustom, TSQLPropInfo, "Tabrix")
 public:
  // aOffset counts bytes from the start of the instance: with 24, the value begins 24 bytes after
  // it. There is no getter, setter or nested path here. Give both conversion functions or neither,
  // otherwise a value could be written as text but not read back.
  TSQLPropInfoCustom(RawUTF8 aName, TSQLFieldType aSQLFieldType,
                     TSQLPropInfoAttributes aAttributes, int32_t aFieldWidth, int aPropertyIndex,
                     size_t aOffset, TOnSQLPropInfoRecord2Text aData2Text = nullptr,
                     TOnSQLPropInfoRecord2Data aText2Data = nullptr);
  void* GetFieldAddr(TObject* Instance) const override;
  // Works on bytes that a descendant has already taken from the field, and DecodeBinaryValue is
  // its reverse. Whatever form one produces the other must accept, with and without the conversion
  // functions.
  void EncodeBinaryValue(const RawByteString& Value, bool ToSQL, RawUTF8& Result,
                         bool* wasSQLString) const override;
  void DecodeBinaryValue(std::string_view Value, RawByteString& Result) const override;
  size_t Offset() const { return fOffset; }

 protected:
  // The read-only counterpart of GetFieldAddr, for methods that receive a const instance.
  const void* Field(const TObject* Instance) const;
  size_t fOffset;
  // Either function may be empty, and calling an empty std::function throws
  // std::bad_function_call, so test it first.
  TOnSQLPropInfoRecord2Text fData2Text;
  TOnSQLPropInfoRecord2Data fText2Data;
};

// A described record (KAV_RECORD) at a fixed offset.
class TSQLPropInfoRecordTyped : public TSQLPropInfoCustom {
  KAV_CLASS(TSQLPropInfoRecordTyped, TSQLPropInfoCustom, "Tabrix")
 public:
  TSQLPropInfoRecordTyped(const TTypeInfo* aTypeInfo, RawUTF8 aName, TSQLFieldType aKind,
                          int aPropertyIndex, size_t aOffset, TSQLPropInfoAttributes aAttributes,
                          int32_t aFieldWidth, TOnSQLPropInfoRecord2Text aData2Text = nullptr,
                          TOnSQLPropInfoRecord2Data aText2Data = nullptr);
  const TTypeInfo* TypeInfo() const { return fTypeInfo; }
  RawUTF8 GetSQLFieldRTTITypeName() const override;
  // Replaces the inherited copy with one for described records, whose members may own memory such
  // as strings. The type information tells how to copy them, which a plain byte copy could not do
  // correctly.
  void CopySameClassProp(const TObject* Source, const TSQLPropInfo* DestInfo,
                         TObject* Dest) const override;

 protected:
  const TTypeInfo* fTypeInfo;
};

// A record stored as its binary form (sftBlobCustom).
class TSQLPropInfoRecordRTTI : public TSQLPropInfoRecordTyped {
  KAV_CLASS(TSQLPropInfoRecordRTTI, TSQLPropInfoRecordTyped, "Tabrix")
 public:
  // The type information comes first and the stored kind is not a parameter, as it is fixed for
  // this class.
  TSQLPropInfoRecordRTTI(const TTypeInfo* aRecordInfo, RawUTF8 aName, int aPropertyIndex,
                         size_t aOffset, TSQLPropInfoAttributes aAttributes = {},
                         int32_t aFieldWidth = 0, TOnSQLPropInfoRecord2Text aData2Text = nullptr,
                         TOnSQLPropInfoRecord2Data aText2Data = nullptr);
  void SetValue(TObject* Instance, const char* Value, size_t ValueLen,
                bool wasString) const override;
  void GetValueVar(const TObject* Instance, bool ToSQL, RawUTF8& Result,
                   bool* wasSQLString) const override;
  void NormalizeValue(RawUTF8&) const override {}
  // Must produce exactly what SetBinary reads, since no later step can find the next field if the
  // lengths differ.
  void GetBinary(const TObject* Instance, TFileBufferWriter& W) const override;
  const uint8_t* SetBinary(TObject* Instance, const uint8_t* P,
                           const uint8_t* PEnd) const override;
};

// A record stored as its raw bytes (sftBlobCustom).
class TSQLPropInfoRecordFixedSize : public TSQLPropInfoRecordTyped {
  KAV_CLASS(TSQLPropInfoRecordFixedSize, TSQLPropInfoRecordTyped, "Tabrix")
 public:
  // aRecordSize must match the field exactly: that many bytes are handled from aOffset on, so a
  // larger number would reach into neighbouring members. Raw bytes suit only records without
  // pointers or owning members, since a stored address means nothing after reloading. Padding and
  // byte order become part of the stored value.
  TSQLPropInfoRecordFixedSize(size_t aRecordSize, RawUTF8 aName, int aPropertyIndex,
                              size_t aOffset, TSQLPropInfoAttributes aAttributes = {},
                              int32_t aFieldWidth = 0,
                              TOnSQLPropInfoRecord2Text aData2Text = nullptr,
                              TOnSQLPropInfoRecord2Data aText2Data = nullptr);
  size_t RecordSize() const { return fRecordSize; }
  void SetValue(TObject* Instance, const char* Value, size_t ValueLen,
                bool wasString) const override;
  void GetValueVar(const TObject* Instance, bool ToSQL, RawUTF8& Result,
                   bool* wasSQLString) const override;
  void NormalizeValue(RawUTF8&) const override {}
  void GetBinary(const TObject* Instance, TFileBufferWriter& W) const override;
  const uint8_t* SetBinary(TObject* Instance, const uint8_t* P,
                           const uint8_t* PEnd) const override;
  // This constructor takes a size instead of type information, so the copy and the type name
  // cannot be derived from a TTypeInfo as in the parent class. That is why both are overridden.
  void CopySameClassProp(const TObject* Source, const TSQLPropInfo* DestInfo,
                         TObject* Dest) const override;
  RawUTF8 GetSQLFieldRTTITypeName() const override;

 private:
  size_t fRecordSize;
};

// A record stored as JSON text (sftUTF8Custom): a described record, either a
// published property (through its accessor) or a field at a fixed offset.
class TSQLPropInfoCustomJSON : public TSQLPropInfoRecordTyped {
  KAV_CLASS(TSQLPropInfoCustomJSON, TSQLPropInfoRecordTyped, "Tabrix")
 public:
  // For a field at a fixed offset: fPropInfo keeps its null default and fFlattenedProps stays
  // empty.
  TSQLPropInfoCustomJSON(const TTypeInfo* aTypeInfo, RawUTF8 aName, int aPropertyIndex,
                         size_t aOffset, TSQLPropInfoAttributes aAttributes = {},
                         int32_t aFieldWidth = 0);
  // The descriptor of a published record-typed property.
  TSQLPropInfoCustomJSON(const TPropInfo* aPropInfo, int aPropertyIndex,
                         std::vector<const TPropInfo*> aFlattenedProps);
  void SetValue(TObject* Instance, const char* Value, size_t ValueLen,
                bool wasString) const override;
  void GetValueVar(const TObject* Instance, bool ToSQL, RawUTF8& Result,
                   bool* wasSQLString) const override;
  void NormalizeValue(RawUTF8&) const override {}
  void GetBinary(const TObject* Instance, TFileBufferWriter& W) const override;
  const uint8_t* SetBinary(TObject* Instance, const uint8_t* P,
                           const uint8_t* PEnd) const override;
  void GetJSONValues(const TObject* Instance, TTextWriter& W,
                     TJSONSerializerSQLRecordOptions Options = {}) const override;
  // Overridden because the parent adds an offset to the instance, which cannot locate a published
  // property, above all one inside a nested object. The field is found in one of two ways,
  // depending on fPropInfo.
  void* GetFieldAddr(TObject* Instance) const override;
  void CopySameClassProp(const TObject* Source, const TSQLPropInfo* DestInfo,
                         TObject* Dest) const override;

 private:
  RawUTF8 JSONOf(const TObject* Instance) const;
  // Null means the value is found through fOffset, otherwise through this property. Every method
  // that touches the value has to respect that choice. The pointer is not owned.
  const TPropInfo* fPropInfo = nullptr;  // when published
  // The objects to follow before fPropInfo applies, with the same meaning as in TSQLPropInfoRTTI,
  // which is not a base of this class. Empty when the record itself holds the property.
  std::vector<const TPropInfo*> fFlattenedProps;
};

}  // namespace kav
