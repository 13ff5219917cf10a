// Type descriptors, the structures: what the framework knows about a C++ type
// at run time, as every reader of descriptors sees it (kinds, type, record,
// class and interface descriptors, typed access to values, the class registry).
//
// Every type that crosses the framework has exactly one immutable descriptor,
// reached with TypeInfo<T>(); its address is the type's identity. The
// templates and macros that build descriptors are in core/KavRttiBuild.h;
// core/KavRtti.h gives both.
//
// Thread safety: descriptors are built once, on first use, and never change
// afterwards; any thread may read them at any time.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/KavEncoding.h"
#include "core/KavTypes.h"

namespace kav {

class TObject;
struct IInterface;
struct TTypeInfo;
struct TClassInfo;
struct TInterfaceInfo;

// UTF-16 text handed to and from COM-style "wide" strings: kept apart from
// KavUnicode so that a descriptor can tell them apart.
struct WideString : std::u16string {
  using std::u16string::u16string;
  WideString() = default;
  WideString(const std::u16string& s) : std::u16string(s) {}
  WideString(std::u16string&& s) noexcept : std::u16string(std::move(s)) {}
};

// ---------------------------------------------------------------------------
// Kinds
// ---------------------------------------------------------------------------

// The family of a type.
enum class TTypeKind : uint8_t {
  tkUnknown,      // described only so that it can be refused at run time
  tkInteger,      // 8, 16 or 32-bit integer
  tkChar,         // 8-bit character
  tkEnumeration,  // enumeration (bool included)
  tkFloat,        // floating point, TDateTime and Currency
  tkSet,          // TSet<E>
  tkClass,        // TObject descendant (inline or owned through std::unique_ptr)
  tkWChar,        // UTF-16 character
  tkLString,      // 8-bit string (RawUTF8 and the other std::string kinds)
  tkWString,      // WideString
  tkVariant,      // Variant
  tkRecord,       // described plain struct
  tkInt64,        // 64-bit integer and the strong 64-bit values
  tkDynArray,     // std::vector<T>
  tkUString,      // KavUnicode (std::u16string)
  tkInterface,    // an interface, held in IPtr<I>
};

// Storage of an ordinal value (integers, enumerations, sets).
enum class TOrdType : uint8_t {
  otSByte,
  otUByte,
  otSWord,
  otUWord,
  otSLong,
  otULong,
  otSQWord,
  otUQWord
};

// Sub-type of a floating point value.
enum class TFloatType : uint8_t { ftSingle, ftDouble, ftExtended, ftComp, ftCurr };

// How a class-typed value is held.
enum class TClassStorage : uint8_t {
  csNone,    // not a class
  csInline,  // the storage is the object itself (a T member or slot)
  csOwned,   // std::unique_ptr<T>: may be null, owns the object
};

// Passing mode of an interface method parameter, deduced from the signature:
// T -> pmValue, const T& -> pmConst, T& -> pmVar, Out<T> -> pmOut.
enum class TParamMode : uint8_t { pmValue, pmConst, pmVar, pmOut };

// "tkInteger", "tkLString"...: the family names shown in messages.
std::string_view TypeKindName(TTypeKind kind);

// ---------------------------------------------------------------------------
// Descriptor structures
// ---------------------------------------------------------------------------

// Generic operations on a value of the described type, on raw storage of
// Size bytes aligned to Align. A null entry means the type does not allow it.
struct TTypeOps {
  void (*Construct)(void* p) = nullptr;                // value-initialise in place
  void (*Destroy)(void* p) = nullptr;                  // run the destructor
  void (*Copy)(void* dst, const void* src) = nullptr;  // assign src to the constructed dst
  void (*Move)(void* dst, void* src) = nullptr;        // move-assign src to the constructed dst
  bool (*Equals)(const void* a, const void* b) = nullptr;
};

// Operations on a std::vector<T> seen through its descriptor.
struct TDynArrayOps {
  size_t (*Count)(const void* array) = nullptr;
  size_t (*Capacity)(const void* array) = nullptr;
  void (*Reserve)(void* array, size_t capacity) = nullptr;
  void (*Resize)(void* array, size_t count) = nullptr;   // new items value-initialised
  void* (*Item)(void* array, size_t index) = nullptr;    // no bound check
  void* (*Insert)(void* array, size_t index) = nullptr;  // inserts a new item, returns it
  void (*Delete)(void* array, size_t index) = nullptr;
  void (*Clear)(void* array) = nullptr;
};

// Names of the values of an enumeration, ordinal 0 first.
struct TEnumInfo {
  std::string Name;
  std::vector<std::string> Names;
  int32_t MaxValue() const { return int32_t(Names.size()) - 1; }
  std::string_view NameOf(int64_t ordinal) const;  // "" when out of range
  int32_t IndexOf(std::string_view name) const;    // case-insensitive; -1 when absent
};

// One field of a described record.
struct TRecordField {
  std::string Name;
  const TTypeInfo* Type = nullptr;
  uint32_t Offset = 0;
};

// Fields of a described record, in declaration order.
struct TRecordInfo {
  std::vector<TRecordField> Fields;
  // The fields whose values need construction and destruction, in offset order.
  std::vector<const TRecordField*> ManagedFields;
  const TRecordField* Find(std::string_view name) const;  // case-insensitive
};

// The descriptor of one C++ type. Reached through TypeInfo<T>(); compare
// descriptors by address.
struct TTypeInfo {
  TTypeKind Kind = TTypeKind::tkUnknown;
  std::string Name;   // declared name: "Integer", "RawUTF8", "TPerson"...
  uint32_t Size = 0;  // bytes of the storage
  uint32_t Align = 1;
  TOrdType OrdType = TOrdType::otSLong;  // ordinals, enumerations, sets
  TFloatType FloatType = TFloatType::ftDouble;
  uint16_t CodePage = 0;  // 8-bit strings: CP_UTF8, CP_WINANSI...
  TClassStorage ClassStorage = TClassStorage::csNone;
  bool IsManaged = false;               // construction or destruction is not a no-op
  bool IsObjArray = false;              // std::vector<std::unique_ptr<C>>: owns its objects
  const TEnumInfo* Enum = nullptr;      // enumerations; sets: the element enumeration
  const TRecordInfo* Record = nullptr;  // records
  const TDynArrayOps* DynArray = nullptr;
  TTypeOps Ops;

  // Resolved on first call: a type may refer to itself through them.
  const TTypeInfo* (*ElementGetter)() = nullptr;         // dynamic arrays
  const TClassInfo* (*ClassGetter)() = nullptr;          // classes
  const TInterfaceInfo* (*InterfaceGetter)() = nullptr;  // interfaces
  // Class kinds: the object held at storage (null when none), and for csOwned
  // how to give the storage a new object (null frees the current one).
  TObject* (*ObjectAt)(void* storage) = nullptr;
  void (*ResetObject)(void* storage, TObject* adopted) = nullptr;

  const TTypeInfo* ElementType() const { return ElementGetter ? ElementGetter() : nullptr; }
  const TClassInfo* ClassType() const { return ClassGetter ? ClassGetter() : nullptr; }
  const TInterfaceInfo* InterfaceType() const {
    return InterfaceGetter ? InterfaceGetter() : nullptr;
  }
  // Unit declaring a class or an interface; "" otherwise.
  std::string_view UnitName() const;

  bool IsOrdinal() const;   // integer, 64-bit, enumeration, set, char
  bool IsBoolean() const;   // the bool descriptor
  bool IsDateTime() const;  // the TDateTime descriptor
  bool IsCurrency() const;  // the Currency descriptor
  bool IsGUID() const;      // the TGUID descriptor (a record written as its text)
  bool IsText() const { return Kind == TTypeKind::tkLString; }  // storage is a std::string
};

// ---------------------------------------------------------------------------
// TypeInfo<T>()
// ---------------------------------------------------------------------------

// Tag carrying a type to the KavTypeInfo overloads. Found by argument-dependent
// lookup in T's namespace (and its classes, for hidden friends); a tag of a
// derived class never matches the overload of its base.
template <class T>
struct TypeTag {};

template <class T>
concept HasTypeInfo = requires {
  { KavTypeInfo(TypeTag<std::remove_cv_t<T>>{}) } -> std::same_as<const TTypeInfo&>;
};

// The descriptor of T (never null).
template <class T>
const TTypeInfo* TypeInfo() {
  using U = std::remove_cv_t<T>;
  static_assert(HasTypeInfo<U>,
                "this type has no descriptor: describe it with KAV_ENUM, KAV_RECORD, KAV_CLASS "
                "or KAV_INTERFACE (or use a described type)");
  return &KavTypeInfo(TypeTag<U>{});
}

// Unique identity of any C++ type, described or not (for typed checks such as
// the argument of a published method).
template <class T>
const void* TypeKey() {
  static const char key = 0;
  return &key;
}

// Built-in descriptors (defined in KavRtti.cpp).
const TTypeInfo& KavTypeInfo(TypeTag<bool>);
const TTypeInfo& KavTypeInfo(TypeTag<char>);
const TTypeInfo& KavTypeInfo(TypeTag<char16_t>);
const TTypeInfo& KavTypeInfo(TypeTag<int8_t>);
const TTypeInfo& KavTypeInfo(TypeTag<uint8_t>);
const TTypeInfo& KavTypeInfo(TypeTag<int16_t>);
const TTypeInfo& KavTypeInfo(TypeTag<uint16_t>);
const TTypeInfo& KavTypeInfo(TypeTag<int32_t>);
const TTypeInfo& KavTypeInfo(TypeTag<uint32_t>);
const TTypeInfo& KavTypeInfo(TypeTag<int64_t>);
const TTypeInfo& KavTypeInfo(TypeTag<uint64_t>);
const TTypeInfo& KavTypeInfo(TypeTag<float>);
const TTypeInfo& KavTypeInfo(TypeTag<double>);
const TTypeInfo& KavTypeInfo(TypeTag<long double>);
const TTypeInfo& KavTypeInfo(TypeTag<TDateTime>);
const TTypeInfo& KavTypeInfo(TypeTag<Currency>);
const TTypeInfo& KavTypeInfo(TypeTag<TID>);
const TTypeInfo& KavTypeInfo(TypeTag<TTimeLog>);
const TTypeInfo& KavTypeInfo(TypeTag<TModTime>);
const TTypeInfo& KavTypeInfo(TypeTag<TCreateTime>);
const TTypeInfo& KavTypeInfo(TypeTag<TRecordReference>);
const TTypeInfo& KavTypeInfo(TypeTag<TRecordReferenceToBeDeleted>);
const TTypeInfo& KavTypeInfo(TypeTag<TRecordVersion>);
const TTypeInfo& KavTypeInfo(TypeTag<TSessionUserID>);
const TTypeInfo& KavTypeInfo(TypeTag<RawUTF8>);
const TTypeInfo& KavTypeInfo(TypeTag<RawByteString>);
const TTypeInfo& KavTypeInfo(TypeTag<RawJSON>);
const TTypeInfo& KavTypeInfo(TypeTag<WinAnsiString>);
const TTypeInfo& KavTypeInfo(TypeTag<RawUnicode>);
const TTypeInfo& KavTypeInfo(TypeTag<TSQLRawBlob>);
const TTypeInfo& KavTypeInfo(TypeTag<KavUnicode>);
const TTypeInfo& KavTypeInfo(TypeTag<WideString>);

// ---------------------------------------------------------------------------
// Reading and writing values through a descriptor
// ---------------------------------------------------------------------------

// Ordinal value of an integer, 64-bit, enumeration, set, bool or char stored
// at p (sign-extended by OrdType). 0 for other kinds.
int64_t GetOrdValue(const TTypeInfo& type, const void* p);
// Stores v at p with the width of the type. False when not an ordinal kind.
bool SetOrdValue(const TTypeInfo& type, void* p, int64_t v);
// True when v fits the ordinal storage ord without wrapping.
bool OrdValueFits(TOrdType ord, int64_t v);
// Float value of a tkFloat (Currency gives the amount as a double).
double GetFloatValue(const TTypeInfo& type, const void* p);
// Stores v (Currency rounded to 4 decimals). False, leaving the value as it
// was, for another kind or a value a Currency cannot hold (NaN, infinite, huge).
bool SetFloatValue(const TTypeInfo& type, void* p, double v);
// The std::string of a tkLString value.
inline std::string& TextOf(void* p) { return *static_cast<std::string*>(p); }
inline const std::string& TextOf(const void* p) { return *static_cast<const std::string*>(p); }
// The object held by a class-typed value (inline or owned; null when none).
TObject* ObjectOf(const TTypeInfo& type, void* p);
// Gives an owned object to a csOwned value (the old one is freed). False, and
// the object is freed, when the storage is not csOwned or the class does not fit.
bool SetOwnedObject(const TTypeInfo& type, void* p, std::unique_ptr<TObject> object);

// One value of a described type on the heap, constructed and destroyed
// through the descriptor: argument slots, scratch values.
class TTypedValue {
 public:
  explicit TTypedValue(const TTypeInfo* type);
  ~TTypedValue();
  TTypedValue(const TTypedValue&) = delete;
  TTypedValue& operator=(const TTypedValue&) = delete;
  const TTypeInfo* Type() const { return fType; }
  void* Data() { return fData; }
  const void* Data() const { return fData; }
  template <class T>
  T& As() {
    return *static_cast<T*>(CheckedData(TypeInfo<T>()));
  }

 private:
  void* CheckedData(const TTypeInfo* expected);
  const TTypeInfo* fType;
  void* fData;
};

// ---------------------------------------------------------------------------
// Class descriptors
// ---------------------------------------------------------------------------

// How a property reaches its value: direct field access or accessor methods.
class TPropAccess {
 public:
  virtual ~TPropAccess() = default;
  // Address of the backing field, or null when read through a getter.
  virtual void* FieldAddress(TObject* instance) const = 0;
  // Copies the value into dst (a constructed value of the property type).
  virtual void Get(const TObject* instance, void* dst) const = 0;
  // Assigns src (a value of the property type). False when read-only.
  virtual bool Set(TObject* instance, const void* src) const = 0;
  bool ReadsField = true;   // Get is a plain read of the field
  bool WritesField = true;  // Set is a plain write of the field
  bool Writable = true;
};

// No declared default for a property.
inline constexpr int64_t NO_DEFAULT = int64_t(INT32_MIN);

// One published property of a class.
struct TPropInfo {
  std::string Name;
  const TTypeInfo* Type = nullptr;
  const TClassInfo* Owner = nullptr;  // the class that publishes it
  bool Stored = true;                 // false: declared not stored (a unique field)
  int32_t Index = -1;                 // index specifier (field width); -1 when absent
  int64_t Default = NO_DEFAULT;       // declared default of an ordinal property
  std::unique_ptr<TPropAccess> Access;

  void* FieldAddress(TObject& instance) const { return Access->FieldAddress(&instance); }
  void GetValue(const TObject& instance, void* dst) const { Access->Get(&instance, dst); }
  bool SetValue(TObject& instance, const void* src) const { return Access->Set(&instance, src); }
  // Typed access; raises EKavException when T is not the property's type.
  template <class T>
  T Get(const TObject& instance) const {
    CheckType(TypeInfo<T>());
    T v{};
    Access->Get(&instance, &v);
    return v;
  }
  template <class T>
  void Set(TObject& instance, const T& value) const {
    CheckType(TypeInfo<T>());
    Access->Set(&instance, &value);
  }
  void CheckType(const TTypeInfo* expected) const;
};

// A published method taking one argument by reference (method-based services).
class TPublishedMethodAccess {
 public:
  virtual ~TPublishedMethodAccess() = default;
  virtual void Invoke(TObject& instance, void* arg) const = 0;
};
struct TPublishedMethodInfo {
  std::string Name;
  const void* ArgKey = nullptr;  // TypeKey<A>() of the argument type
  std::unique_ptr<TPublishedMethodAccess> Access;
  // Calls the method; raises EKavException when A is not its argument type.
  template <class A>
  void Invoke(TObject& instance, A& arg) const {
    CheckArg(TypeKey<A>());
    Access->Invoke(instance, &arg);
  }
  void CheckArg(const void* key) const;
};

// An interface implemented by a class, and how to reach it from an instance.
struct TImplementedInterface {
  const TInterfaceInfo* Interface = nullptr;
  void* (*Get)(TObject* instance) = nullptr;  // the exact I* of the instance
};

// The descriptor of a TObject descendant.
struct TClassInfo {
  std::string Name;
  std::string UnitName;
  const TClassInfo* Parent = nullptr;               // null for TObject
  const TTypeInfo* (*TypeGetter)() = nullptr;       // TypeInfo<C>()
  std::vector<TPropInfo> Props;                     // own properties, declaration order
  std::vector<TPublishedMethodInfo> Methods;        // own published methods
  std::vector<TImplementedInterface> Interfaces;    // own interface table
  std::unique_ptr<TObject> (*Factory)() = nullptr;  // virtual constructor; null when abstract
  std::vector<const TPropInfo*> AllProps;           // ancestors' first (root first), then own

  bool InheritsFrom(const TClassInfo* ancestor) const;  // true for itself
  bool HasPublishedProps() const { return !AllProps.empty(); }
  const TPropInfo* FindProp(std::string_view name) const;  // case-insensitive, ancestors too
  const TPublishedMethodInfo* FindMethod(std::string_view name) const;  // ancestors too
  // New instance through the virtual constructor; null when the class has none.
  std::unique_ptr<TObject> CreateInstance() const;
  // Interface pointer of an instance of this class (or a descendant) for the
  // given interface or any of its ancestors; null when not implemented.
  void* GetInterface(TObject& instance, const TInterfaceInfo& intf) const;
  bool Implements(const TInterfaceInfo& intf) const;
  const TTypeInfo* Type() const { return TypeGetter(); }
};

// ---------------------------------------------------------------------------
// Interface descriptors
// ---------------------------------------------------------------------------

// 16-byte interface identifier. Text form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
struct TGUID {
  uint32_t D1 = 0;
  uint16_t D2 = 0;
  uint16_t D3 = 0;
  uint8_t D4[8] = {};
  bool IsNull() const;
  friend bool operator==(const TGUID& a, const TGUID& b);
};
static_assert(sizeof(TGUID) == 16);
// Upper-case text with braces (38 characters).
std::string GUIDToText(const TGUID& guid);
// Upper-case text without braces, 8-4-4-4-12 (36 characters): the JSON form of
// a TGUID value in records, text definitions, arrays and properties.
std::string GUIDToShortText(const TGUID& guid);
// Parses the text form (braces optional, case-insensitive). False on bad text.
bool TextToGUID(std::string_view text, TGUID& guid);
// A record of kind tkRecord named "TGUID", without fields: its binary form is
// its 16 bytes, its JSON form the quoted 36-character text.
const TTypeInfo& KavTypeInfo(TypeTag<TGUID>);

namespace rtti {
// Raises at run time; in a constant expression a bad GUID literal fails to compile.
void GUIDTextError();
constexpr TGUID ParseGUID(std::string_view s) {
  if (s.size() != 38 || s[0] != '{' || s[37] != '}' || s[9] != '-' || s[14] != '-' ||
      s[19] != '-' || s[24] != '-')
    GUIDTextError();
  auto hex = [&](size_t pos, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) {
      int d = HexDigitValue(s[pos + i]);
      if (d < 0) GUIDTextError();
      v = v * 16 + uint64_t(d);
    }
    return v;
  };
  TGUID g;
  g.D1 = uint32_t(hex(1, 8));
  g.D2 = uint16_t(hex(10, 4));
  g.D3 = uint16_t(hex(15, 4));
  g.D4[0] = uint8_t(hex(20, 2));
  g.D4[1] = uint8_t(hex(22, 2));
  for (int i = 0; i < 6; i++) g.D4[2 + i] = uint8_t(hex(25 + size_t(i) * 2, 2));
  return g;
}
}  // namespace rtti

// Compile-time checked GUID literal.
consteval TGUID KavGUID(std::string_view text) { return rtti::ParseGUID(text); }

// Marks an out parameter: the callee assigns the value, the caller's previous
// value is not an input. Use as `void Get(Out<int32_t> count)`, then
// `*count = 3` or `count = 3`.
template <class T>
class Out {
 public:
  explicit Out(T& target) : fTarget(&target) {}
  Out& operator=(const T& v) {
    *fTarget = v;
    return *this;
  }
  Out& operator=(T&& v) {
    *fTarget = std::move(v);
    return *this;
  }
  T& operator*() const { return *fTarget; }
  T* operator->() const { return fTarget; }

 private:
  T* fTarget;
};

// One parameter of an interface method.
struct TParamInfo {
  std::string Name;
  TParamMode Mode = TParamMode::pmValue;
  const TTypeInfo* Type = nullptr;
};

// Calls one method: self is the exact pointer of the declaring interface;
// args[i] is the storage of parameter i (a T for T, const T&, T& and Out<T>),
// args[ParamCount] the storage of the result for a function.
using TMethodThunk = void (*)(void* self, void* const* args);

// One method of an interface, as declared.
struct TMethodInfo {
  std::string Name;
  std::vector<TParamInfo> Params;
  const TTypeInfo* Result = nullptr;  // null for a procedure
  const TInterfaceInfo* Owner = nullptr;
  TMethodThunk Thunk = nullptr;

  // Runs the method on an instance implementing the owner interface (found
  // through the instance's class table); raises EKavException otherwise.
  void Invoke(TObject& instance, void* const* args) const;
};

// The descriptor of an interface.
struct TInterfaceInfo {
  std::string Name;
  std::string UnitName;
  TGUID IID;
  const TInterfaceInfo* Parent = nullptr;      // null for IInterface
  const TTypeInfo* (*TypeGetter)() = nullptr;  // TypeInfo<I>()
  std::vector<TMethodInfo> Methods;            // declared at this level, in order
  void* (*ToParent)(void* self) = nullptr;     // I* -> Parent*

  bool InheritsFrom(const TInterfaceInfo* ancestor) const;     // true for itself
  const TMethodInfo* FindMethod(std::string_view name) const;  // own level, case-insensitive
  // From a pointer to this interface, the pointer to an ancestor (or itself);
  // null when ancestor is not one.
  void* CastTo(void* self, const TInterfaceInfo& ancestor) const;
  const TTypeInfo* Type() const { return TypeGetter(); }
};

// ---------------------------------------------------------------------------
// Process-wide class registry
// ---------------------------------------------------------------------------

// Registers a class under its name (case-insensitive). Returns false when
// another class already holds that name (the first one stays). Thread-safe.
bool RegisterClass(const TClassInfo& cls);
// The registered class of that name (case-insensitive), or null. Thread-safe.
const TClassInfo* FindClass(std::string_view name);
// Every registered class, in registration order.
std::vector<const TClassInfo*> RegisteredClasses();

// ---------------------------------------------------------------------------
// Sets
// ---------------------------------------------------------------------------

namespace rtti {
template <size_t N>
using SetStorage = std::conditional_t<
    (N <= 8), uint8_t,
    std::conditional_t<(N <= 16), uint16_t, std::conditional_t<(N <= 32), uint32_t, uint64_t>>>;
}

// A set of values of the described enumeration E, stored as a bit mask of
// 1, 2, 4 or 8 bytes (bit n = ordinal n).
template <class E>
class TSet {
 public:
  static constexpr size_t Count = KavEnumCount(TypeTag<E>{});
  static_assert(Count <= 64, "a set holds at most 64 values");
  using Mask = rtti::SetStorage<Count>;

  constexpr TSet() = default;
  constexpr TSet(std::initializer_list<E> values) {
    for (E v : values) Include(v);
  }
  static constexpr TSet FromMask(uint64_t mask) {
    TSet s;
    s.fMask = Mask(mask & All().fMask);
    return s;
  }
  static constexpr TSet All() {
    TSet s;
    s.fMask = Count == 64 ? Mask(~uint64_t(0)) : Mask((uint64_t(1) << Count) - 1);
    return s;
  }
  constexpr bool Contains(E v) const { return (fMask >> Bit(v)) & 1; }
  constexpr TSet& Include(E v) {
    fMask = Mask(fMask | (Mask(1) << Bit(v)));
    return *this;
  }
  constexpr TSet& Exclude(E v) {
    fMask = Mask(fMask & ~(Mask(1) << Bit(v)));
    return *this;
  }
  constexpr bool IsEmpty() const { return fMask == 0; }
  constexpr uint64_t Bits() const { return fMask; }
  friend constexpr TSet operator|(TSet a, TSet b) { return FromMask(a.fMask | b.fMask); }
  friend constexpr TSet operator&(TSet a, TSet b) { return FromMask(a.fMask & b.fMask); }
  friend constexpr TSet operator-(TSet a, TSet b) { return FromMask(a.fMask & ~b.fMask); }
  friend constexpr bool operator==(TSet a, TSet b) = default;

 private:
  static constexpr unsigned Bit(E v) { return unsigned(v); }
  Mask fMask = 0;
};

}  // namespace kav
