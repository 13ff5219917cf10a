// Document variants: dynamic JSON objects and arrays held inside a Variant.
//
// A document is an object (ordered name/value pairs) or an array (ordered
// values) whose values are variants, nested documents included. It lives in a
// variant of the fixed custom code varDocVariant, handled by TDocVariant, so
// the text writer, the binary forms and Variant copies handle it like any
// other value. TDocVariantData is the same 16 bytes seen as a document: the
// type code and one pointer to a heap block holding the options, the kind,
// the names, the values and their count. Copies made under
// dvoValueCopiedByReference share that block under one reference count, so
// every change made through one copy (values, additions, deletions) is seen
// through all of them; other copies are deep.
//
// JSON parsing never raises: it reports failure. Nesting deeper than
// JSONMaxNestingDepth fails. Look-ups, additions and the late-bound access
// raise EDocVariant unless the options say otherwise.
//
// A document is not thread-safe: documents sharing a block by reference must
// not be changed by two threads at once. The type registration is thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/KavException.h"
#include "core/KavJSONObjectReader.h"
#include "core/KavRtti.h"
#include "core/KavTextWriter.h"
#include "core/KavTypes.h"
#include "core/KavVariant.h"

namespace kav {

// The type code of every document variant, the same in every process (it is
// written into binary forms).
inline constexpr uint16_t varDocVariant = varFirstFixedCustom;

KAV_ENUM(TDocVariantOption, uint8_t, dvoNameCaseSensitive, dvoCheckForDuplicatedNames,
         dvoReturnNullForUnknownProperty, dvoReturnNullForOutOfRangeIndex,
         dvoValueCopiedByReference, dvoJSONParseDoNotTryCustomVariants,
         dvoJSONObjectParseWithinString, dvoSerializeAsExtendedJson);
using TDocVariantOptions = TSet<TDocVariantOption>;
static_assert(sizeof(TDocVariantOptions) == 1);

KAV_ENUM(TDocVariantKind, uint8_t, dvUndefined, dvObject, dvArray);

// The option sets other units rely on: plain parsing by value (4), the fast
// set (20) and the fast extended set (148).
inline constexpr TDocVariantOptions JSON_OPTIONS_PLAIN{dvoReturnNullForUnknownProperty};
inline constexpr TDocVariantOptions JSON_OPTIONS_FAST{dvoReturnNullForUnknownProperty,
                                                      dvoValueCopiedByReference};
inline constexpr TDocVariantOptions JSON_OPTIONS_FAST_EXTENDED{
    dvoReturnNullForUnknownProperty, dvoValueCopiedByReference, dvoSerializeAsExtendedJson};

KAV_EXCEPTION_CLASS(EDocVariant, EKavException);

// One member given to InitObject and the merging operations.
struct TDocNameValue {
  std::string_view Name;
  Variant Value;
};

class TDocVariantData;
struct TDocVariantBlock;  // the shared heap block (KavDocVariant.cpp)

// Orders two values (negative, 0, positive) for the sorting operations.
using TVariantCompare = std::function<int(const Variant&, const Variant&)>;
// Orders two names.
using TNameCompare = std::function<int(std::string_view, std::string_view)>;

// A document variant. The layout is a TVarData (and a Variant): a variant of
// code varDocVariant may be seen as a TDocVariantData (DocVariantData below).
// An empty TDocVariantData (no code yet) reads as an empty document and
// becomes one without options at its first change.
class TDocVariantData {
 public:
  TDocVariantData() { VarInit(fData); }
  // Copies follow Copy: shared under dvoValueCopiedByReference, deep otherwise.
  TDocVariantData(const TDocVariantData& other);
  TDocVariantData(TDocVariantData&& other) noexcept : fData(other.fData) { VarInit(other.fData); }
  TDocVariantData& operator=(const TDocVariantData& other);
  TDocVariantData& operator=(TDocVariantData&& other) noexcept;
  ~TDocVariantData() { VarClear(fData); }

  // --- creating (each drops any former content) ---------------------------
  void Init(TDocVariantOptions options = {}, TDocVariantKind kind = dvUndefined);
  void InitFast(TDocVariantKind kind = dvUndefined) { Init(JSON_OPTIONS_FAST, kind); }
  // Fast options, values (and names for an object) pre-sized to capacity.
  void InitFast(size_t capacity, TDocVariantKind kind);
  void InitObject(std::initializer_list<TDocNameValue> pairs, TDocVariantOptions options = {});
  void InitArray(std::initializer_list<Variant> values, TDocVariantOptions options = {});
  // With copiedByReference the values are stored as they are (documents
  // shared); else each is stored as AddItem stores a copy.
  void InitArrayFromVariants(std::span<const Variant> values, TDocVariantOptions options = {},
                             bool copiedByReference = false);
  // Parses the object, array or null at json, in place (strings are unescaped
  // inside the buffer, which must be writable and zero-terminated). Returns
  // the position after the document, its separator and the blanks after it,
  // or nullptr on failure (the document is then left empty, with its
  // options). endOfObject receives that separator (0 at the end).
  char* InitJSONInPlace(char* json, TDocVariantOptions options = {}, char* endOfObject = nullptr);
  // The same on a private copy of json; false on failure.
  bool InitJSON(std::string_view json, TDocVariantOptions options = {});
  // A deep copy of a document variant (nested documents copied by value at
  // every level) with the given options; any other source gives an empty
  // document.
  void InitCopy(const Variant& source, TDocVariantOptions options);
  void InitCopy(const TDocVariantData& source, TDocVariantOptions options);
  // Drops everything: the variant becomes empty.
  void Clear() { VarClear(fData); }
  // Keeps the type and options; count 0, kind dvUndefined. A block shared
  // with other copies is left to them.
  void Reset();

  // --- state ---------------------------------------------------------------
  uint16_t VType() const { return fData.VType; }
  TDocVariantOptions Options() const;
  TDocVariantKind Kind() const;
  bool IsObject() const { return Kind() == dvObject; }
  bool IsArray() const { return Kind() == dvArray; }
  int32_t Count() const;
  // Room for values before the next growth.
  size_t Capacity() const;
  // Number of documents sharing this one's block (1 when not shared).
  int32_t RefCount() const;
  // The used names (empty for an array) and values.
  std::span<const RawUTF8> Names() const;
  std::span<const Variant> Values() const;
  std::span<Variant> Values();
  const Variant& Value(int32_t index) const { return Values()[size_t(index)]; }
  // The whole variant.
  const Variant& AsVariant() const { return *reinterpret_cast<const Variant*>(&fData); }
  Variant& AsVariant() { return *reinterpret_cast<Variant*>(&fData); }
  const TVarData& Data() const { return fData; }

  // --- reading -------------------------------------------------------------
  // Index of a name, or -1. On an object: the first member whose name is
  // equal (ASCII letters folded unless dvoNameCaseSensitive). On an array: the
  // name read as a decimal index below the count.
  int32_t GetValueIndex(std::string_view name) const;
  // The value of a member (or array index given as text); raises per the
  // options, or gives a null value with dvoReturnNullForUnknownProperty.
  const Variant& GetValueOrRaiseException(std::string_view name) const;
  // dest receives the value of a member: a copy, or with byReference a
  // by-reference variant to it (valid while the document keeps it).
  void RetrieveValueOrRaiseException(std::string_view name, Variant& dest, bool byReference) const;
  // dest receives the value at index; past the end raises
  // "Out of range Values[%] (count=%)" unless dvoReturnNullForOutOfRangeIndex.
  void RetrieveValueOrRaiseException(int32_t index, Variant& dest, bool byReference) const;
  // The name at index; past the end raises unless
  // dvoReturnNullForOutOfRangeIndex (then the empty text).
  const RawUTF8& RetrieveNameOrRaiseException(int32_t index) const;
  // On an object only; any other document gives the default, null or empty.
  Variant GetValueOrDefault(std::string_view name, const Variant& def) const;
  Variant GetValueOrNull(std::string_view name) const;
  Variant GetValueOrEmpty(std::string_view name) const;
  // The value of an object member, or nullptr.
  const Variant* GetVarData(std::string_view name) const;
  Variant* GetVarData(std::string_view name);
  // The member converted; false when absent or not convertible.
  bool GetAsBoolean(std::string_view name, bool& value) const;
  bool GetAsInteger(std::string_view name, int32_t& value) const;
  bool GetAsInt64(std::string_view name, int64_t& value) const;
  bool GetAsDouble(std::string_view name, double& value) const;
  bool GetAsRawUTF8(std::string_view name, RawUTF8& value) const;
  bool GetAsDocVariant(std::string_view name, const TDocVariantData*& value) const;
  bool GetAsPVariant(std::string_view name, const Variant*& value) const;
  // Follows "a.b.c" through nested documents and other late-bound variant
  // types (see TKavInvokeableVariantType::Lookup); empty when not found.
  Variant GetValueByPath(std::string_view path) const;
  // The address of the value found by name through nested object documents,
  // or nullptr.
  const Variant* GetPVariantByPath(std::string_view path) const;
  // prefix, the JSON of the document, suffix, then laid out as format asks.
  RawUTF8 ToJSON(std::string_view prefix = {}, std::string_view suffix = {},
                 TTextWriterJSONFormat format = jsonCompact) const;
  // Appends the JSON of the document.
  void WriteJSON(TTextWriter& writer) const;

  // --- changing ------------------------------------------------------------
  // Appends a member (a copy of value, as described for stored copies);
  // returns its index. Raises on an array, and for a duplicate under
  // dvoCheckForDuplicatedNames.
  int32_t AddValue(std::string_view name, const Variant& value);
  int32_t AddValue(std::string_view name, Variant&& value);
  // Appends an array item; raises on an object.
  int32_t AddItem(const Variant& value);
  int32_t AddItem(Variant&& value);
  // Replaces the value of an existing member (unless onlyAddMissing) or
  // appends it; returns the index. Raises on an array.
  int32_t AddOrUpdateValue(std::string_view name, const Variant& value, bool* wasAdded = nullptr,
                           bool onlyAddMissing = false);
  // Merging into an object; nothing is done on an array.
  void AddNameValuesToObject(std::initializer_list<TDocNameValue> pairs);
  void AddOrUpdateNameValuesToObject(std::initializer_list<TDocNameValue> pairs);
  void AddOrUpdateObject(const Variant& object, bool onlyAddMissing = false);
  // Replaces the value at index; out of range raises
  // "Out of range Values[%] (count=%)".
  void SetValueOrRaiseException(int32_t index, const Variant& value);
  // Removes the entry, shifting the following ones down; false when out of
  // range (or, by name, absent).
  bool Delete(int32_t index);
  bool Delete(std::string_view name);
  // Sorting (stable) of an object's members by name (the name rule of the
  // options when compare is empty), of the entries by value, or of an
  // array's items by the value of one of their members. The default value
  // order puts empty and null first, then numbers by value, then texts in
  // byte order, then the rest in the order of their JSON. Items that are not
  // objects, or lack the member, sort as null. reverse gives the descending
  // order (equal entries keep their order).
  void SortByName(const TNameCompare& compare = nullptr, bool reverse = false);
  void SortByValue(const TVariantCompare& compare = nullptr, bool reverse = false);
  void SortArrayByField(std::string_view field, const TVariantCompare& compare = nullptr,
                        bool reverse = false);
  // Reverses the order of the entries.
  void Reverse();

  // --- reducing (results take this document's options; values are stored
  // as AddValue stores them) ------------------------------------------------
  // On an object: the members named in names that it has, in its own order
  // (names compared byte for byte with caseSensitive, else ignoring the case
  // of ASCII letters). On an array: each item that is an object reduced the
  // same way (other items left out). Anything else gives an empty document.
  void Reduce(std::span<const std::string_view> names, bool caseSensitive,
              TDocVariantData& result) const;
  void Reduce(std::initializer_list<std::string_view> names, bool caseSensitive,
              TDocVariantData& result) const {
    Reduce(std::span<const std::string_view>(names.begin(), names.size()), caseSensitive, result);
  }
  // The values of the member name of each object item of an array (items
  // without it left out), as an array.
  void ReduceAsArray(std::string_view name, TDocVariantData& result) const;
  // The object items of an array whose member name equals value (see
  // SearchItemByValue), at most limit of them (0: all), as an array.
  void ReduceFilter(std::string_view name, const Variant& value, TDocVariantData& result,
                    int32_t limit = 0, bool caseInsensitive = false) const;

  // --- searching -------------------------------------------------------------
  // Index of the first entry from startIndex equal to value, or -1. Numbers
  // compare by value whatever their code, texts byte for byte (or ignoring
  // the case of ASCII letters), documents by their JSON; a number never
  // equals a text.
  int32_t SearchItemByValue(const Variant& value, bool caseInsensitive = false,
                            int32_t startIndex = 0) const;
  // Index of the first entry (array item or object member) that is an object
  // whose member propName (its own name rule) equals propValue, or -1.
  int32_t SearchItemByProp(std::string_view propName, const Variant& propValue,
                           bool caseInsensitive = false) const;
  // The document of that entry; false when there is none.
  bool GetDocVariantByProp(std::string_view propName, const Variant& propValue,
                           bool caseInsensitive, const TDocVariantData*& found) const;

  // --- CSV and URL forms ---------------------------------------------------------
  // The values on one line, separated by separator: null and empty as
  // nothing, numbers and booleans as JSON, texts as they are, nested
  // documents as their JSON; a field holding the separator, a quote, CR or
  // LF, or starting or ending with a blank, is quoted with its quotes doubled.
  RawUTF8 ToCSV(char separator = ',') const;
  // An object as name, nameValueSeparator, value, joined by itemSeparator;
  // values written as in ToCSV (quoted when they hold either separator).
  RawUTF8 ToTextPairs(char nameValueSeparator = '=', char itemSeparator = ',') const;
  // An array from one line of CSV: quoted fields are texts; other fields,
  // with their surrounding blanks dropped, are typed as unquoted JSON items
  // (numbers, booleans, null, else text), an empty field as null. False (the
  // document left with what was read) on an unterminated quote or text after
  // a closing one.
  bool InitArrayFromCSV(std::string_view csv, TDocVariantOptions options = {},
                        char separator = ',');
  // An object from pairs written as ToTextPairs writes them; an item without
  // nameValueSeparator fails.
  bool InitFromTextPairs(std::string_view text, TDocVariantOptions options = {},
                         char nameValueSeparator = '=', char itemSeparator = ',');
  // uriRoot, then for an object with members "?" and name=value pairs joined
  // by "&", names and values URL-encoded, values written as in ToCSV but
  // never quoted; a null or empty value gives the name alone (the empty text
  // gives "name="). Any other
  // document gives uriRoot alone.
  RawUTF8 ToUrlEncode(std::string_view uriRoot = {}) const;
  // An object from URL parameters ("a=1&b=x+y", what follows a "?" when
  // there is one): names and values URL-decoded, values typed as in
  // InitArrayFromCSV (an empty value as the empty text); a parameter without
  // "=" has the value null. Duplicated names are kept as they come unless
  // dvoCheckForDuplicatedNames (then it fails). False on an empty name.
  bool InitFromUrlEncoded(std::string_view query, TDocVariantOptions options = {});

 private:
  friend class TDocVariant;
  friend struct TDocVariantParser;
  TDocVariantBlock* Block() const;
  TDocVariantBlock& Writable();  // initialises an empty data first
  int32_t InternalAdd(std::string_view name, bool hasName);
  void StoreCopy(Variant& slot, const Variant& value) const;

  TVarData fData;
};
static_assert(sizeof(TDocVariantData) == sizeof(TVarData));

// Base of custom variant types with late-bound access: property get and set,
// path look-up and iteration, through the custom type handler's entry points
// (GetProperty, SetProperty, Count, GetItem, CallFunction).
class TKavInvokeableVariantType : public TCustomVariantType {
 public:
  // Property read: dst receives the value named name; false when none.
  virtual bool IntGet(TVarData& dst, const TVarData& v, std::string_view name,
                      bool byReference) const;
  // Property write; false when not supported.
  virtual bool IntSet(TVarData& v, const TVarData& value, std::string_view name) const;
  // Offered the JSON value at json (after blanks) during document parsing:
  // on success sets dst to a value of this type, moves json just past the
  // value (the parser reads the separator) and returns true. endOfObject is
  // free for the type's own use. None by default.
  virtual bool TryJSONToVariant(char*& json, TVarData& dst, char* endOfObject) const;
  // dst (empty) receives a deep copy of src.
  virtual void CopyByValue(TVarData& dst, const TVarData& src) const;
  // Follows a dotted path from v: each part read through IntGet of the type of
  // the value reached (by name in object documents); by-reference variants
  // are followed; a missing part gives false. A document found with no entry
  // gives null.
  virtual bool Lookup(TVarData& dst, const TVarData& v, std::string_view path) const;
  // Number of items (-1 when not iterable) and item access.
  virtual int64_t IterateCount(const TVarData& v) const;
  virtual bool Iterate(TVarData& dst, const TVarData& v, int64_t index) const;
  // Late-bound functions; false when name is not one of them.
  virtual bool DoFunction(TVarData& dst, TVarData& v, std::string_view name, const TVarData* args,
                          size_t argCount) const;
  // Whether v carries this type's code (through by-reference variants).
  bool IsOfType(const TVarData& v) const;

  bool GetProperty(TVarData& dst, const TVarData& v, std::string_view name,
                   bool byReference) const override;
  bool SetProperty(TVarData& v, std::string_view name, const TVarData& value) const override;
  int64_t Count(const TVarData& v) const override;
  bool GetItem(TVarData& dst, const TVarData& v, int64_t index, bool byReference) const override;
  bool CallFunction(TVarData& dst, TVarData& v, std::string_view name, const TVarData* args,
                    size_t argCount) const override;
};

// Makes other late-bound types known to document parsing: their
// TryJSONToVariant is offered every unquoted value (objects and arrays
// included, numbers starting with "1" to "9" excepted) before the document
// rules apply, and under dvoJSONObjectParseWithinString the content of a
// quoted string (kept only when the type takes all of it), unless
// dvoJSONParseDoNotTryCustomVariants. The handler must be registered; at
// most 16 types. Thread-safe; register at start-up.
void RegisterJSONAwareVariantType(const TKavInvokeableVariantType& handler);

// The handler of document variants, and the class-level constructors.
class TDocVariant final : public TKavInvokeableVariantType {
 public:
  // The registered handler (registered on first use, at varDocVariant).
  static const TDocVariant& Handler();

  std::string_view Name() const override { return "TDocVariant"; }
  void Clear(TVarData& v) const override;
  void Copy(TVarData& dst, const TVarData& src, bool byReference) const override;
  void CopyByValue(TVarData& dst, const TVarData& src) const override;
  void ToJSON(const TVarData& v, TTextWriter& writer) const override;
  void ToJSONText(const TVarData& v, RawUTF8& text) const override;
  bool Compare(const TVarData& a, const TVarData& b, bool caseInsensitive,
               int& result) const override;
  bool CastTo(TVarData& dst, const TVarData& src, uint16_t varType) const override;
  // From a text variant holding JSON: the parsed document (plain options).
  bool CastFrom(TVarData& dst, const TVarData& src) const override;
  // Pseudo-properties "_Count", "_Kind", "_JSON" (any case), else the member
  // as RetrieveValueOrRaiseException reads it.
  bool IntGet(TVarData& dst, const TVarData& v, std::string_view name,
              bool byReference) const override;
  // "_" appends to an array; else the member is replaced, or appended.
  bool IntSet(TVarData& v, const TVarData& value, std::string_view name) const override;
  int64_t IterateCount(const TVarData& v) const override;
  bool Iterate(TVarData& dst, const TVarData& v, int64_t index) const override;
  // "Clear", "Add", "Delete", "Exists", "NameIndex", "Value" or "_", "Name"
  // (names compared ignoring case).
  bool DoFunction(TVarData& dst, TVarData& v, std::string_view name, const TVarData* args,
                  size_t argCount) const override;

  // An empty document variant.
  static Variant New(TDocVariantOptions options = {});
  static Variant NewFast() { return New(JSON_OPTIONS_FAST); }
  // Makes v an empty fast document unless it is one already.
  static void IsOfTypeOrNewFast(Variant& v);
  static Variant NewObject(std::initializer_list<TDocNameValue> pairs,
                           TDocVariantOptions options = {});
  static Variant NewArray(std::initializer_list<Variant> values, TDocVariantOptions options = {});
  static Variant NewArray(std::span<const Variant> values, TDocVariantOptions options = {});
  // The parsed document, or null when the text is not valid.
  static Variant NewJSON(std::string_view json, TDocVariantOptions options = {});
  // A deep copy of a document (any other value gives an empty document).
  static Variant NewUnique(const Variant& source, TDocVariantOptions options = {});
  // The only value of a one-item document, else def.
  static Variant GetSingleOrDefault(const Variant& document, const Variant& def);
  static bool IsOfTypeDoc(const Variant& v) { return Handler().IsOfType(v.Data()); }

 private:
  TDocVariant() = default;
};

// The document held by v (references followed); raises EDocVariant when v is
// not a document.
TDocVariantData& DocVariantData(Variant& v);
const TDocVariantData& DocVariantData(const Variant& v);
// The document held by v, or an empty document when v is not one.
const TDocVariantData& DocVariantDataSafe(const Variant& v);
// The document held by v, or nullptr.
TDocVariantData* FindDocVariantData(Variant& v);
const TDocVariantData* FindDocVariantData(const Variant& v);

// The variant-level JSON reader: reads the value at json (in place, as the
// cursor does) into value and returns the position after it and its
// separator (nullptr at the end of the input or on failure; valid tells
// which). With options, objects and arrays become documents with those
// options and the typing rules of documents apply; with none, only scalars
// are read and an object or array gives null and fails.
char* VariantLoadJSON(Variant& value, char* json, const TDocVariantOptions* options, bool& valid,
                      char* endOfObject = nullptr);
// The same on a private copy of json; false when it is not one valid value.
bool VariantLoadJSON(Variant& value, std::string_view json, const TDocVariantOptions* options);
// Types an unquoted JSON item (null, booleans, numbers) as documents do; any
// other text, and quoted strings (wasString), give a UTF-8 text variant.
void TypeJSONItem(Variant& value, std::string_view text, bool wasString);

// The reader the object reader uses for variant properties given a JSON
// object or array: a document with the fast options when Options hold
// j2oHandleCustomVariants or j2oHandleCustomVariantsWithinString, else
// invalid.
char* ReadDocVariantProperty(const TTypeInfo& Type, void* Data, char* From, bool& Valid,
                             TJSONToObjectOptions Options);

}  // namespace kav
