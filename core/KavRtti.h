// Type descriptors: what the framework knows about a C++ type at run time.
//
// Every type that crosses the framework (record fields, record classes,
// interface arguments, dynamic array elements, logged values) has exactly one
// immutable descriptor, reached with TypeInfo<T>(). Its address is the type's
// identity. A type without a descriptor is a compile error.
//
// Built-in types (integers, floats, the text kinds of KavTypes.h, the strong
// 64-bit values, TDateTime, Currency) are described here. Users describe their
// own types once:
//   KAV_ENUM(TColor, uint8_t, clRed, clGreen, clBlue);     // declares the enum and its names
//   KAV_RECORD(TPoint, X, Y, Label);                       // a plain struct and its fields
//   class TPerson : public TObject {                       // a class with published properties
//     KAV_CLASS(TPerson, TObject, "MyUnit")
//    public:
//     RawUTF8 Name; int32_t Age = 0;
//     KAV_PUBLISH(Name, Age)                               // or: static void
//     Publish(TClassPublisher<TPerson>&)
//   };
//   KAV_INTERFACE(ICalc, IInvokable, "{...GUID...}", "MyUnit", KAV_METHOD(Add, "n1", "n2"));
// std::vector<T> (dynamic arrays), std::vector<std::unique_ptr<C>> (arrays of
// owned objects), std::unique_ptr<C>, TSet<E> and IPtr<I> are described as soon
// as their element type is.
//
// Thread safety: descriptors are built once, on first use, inside function-local
// statics, and never change afterwards; any thread may read them at any time.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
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
// Building descriptors (used by the macros and the templates below)
// ---------------------------------------------------------------------------
namespace rtti {

// Builds a descriptor on the heap; descriptors live until the process ends.
TTypeInfo* NewTypeInfo(TTypeKind kind, std::string name);
TEnumInfo* NewEnumInfo(std::string name, std::string_view commaSeparatedNames);
TRecordInfo* NewRecordInfo();
TClassInfo* NewClassInfo(std::string name, std::string unitName, const TClassInfo* parent);
TInterfaceInfo* NewInterfaceInfo(std::string name, std::string unitName, const TGUID& iid,
                                 const TInterfaceInfo* parent);
// Finishes a class: computes AllProps, registers the class by name.
void FinishClassInfo(TClassInfo* cls);
// Finishes a record: managed fields in offset order.
void FinishRecordInfo(TRecordInfo* rec);
// Name of std::vector<T> from the element's name: "TIntegerDynArray"...
std::string DynArrayName(std::string_view elementName);
[[noreturn]] void RaiseError(const std::string& message);
// A copy of a descriptor under another name (a distinct identity).
const TTypeInfo* RenamedType(const TTypeInfo& base, std::string name);

template <class T>
struct ValueOps {
  static void Construct(void* p) { new (p) T(); }
  static void Destroy(void* p) { static_cast<T*>(p)->~T(); }
  static void Copy(void* d, const void* s) { *static_cast<T*>(d) = *static_cast<const T*>(s); }
  static void Move(void* d, void* s) { *static_cast<T*>(d) = std::move(*static_cast<T*>(s)); }
  static bool Equals(const void* a, const void* b) {
    return *static_cast<const T*>(a) == *static_cast<const T*>(b);
  }
};

// Copy assignment and == that also look inside std::vector, whose own traits
// claim support even when the element has none.
template <class T>
struct IsCopyable
    : std::bool_constant<std::is_copy_assignable_v<T> && std::is_copy_constructible_v<T>> {};
template <class T, class A>
struct IsCopyable<std::vector<T, A>> : IsCopyable<T> {};
template <class T>
struct IsComparable : std::bool_constant<std::equality_comparable<T>> {};
template <class T, class A>
struct IsComparable<std::vector<T, A>> : IsComparable<T> {};

template <class T>
TTypeOps MakeOps() {
  TTypeOps ops;
  if constexpr (std::is_default_constructible_v<T>) ops.Construct = &ValueOps<T>::Construct;
  if constexpr (std::is_destructible_v<T>) ops.Destroy = &ValueOps<T>::Destroy;
  if constexpr (IsCopyable<T>::value) ops.Copy = &ValueOps<T>::Copy;
  if constexpr (std::is_move_assignable_v<T>) ops.Move = &ValueOps<T>::Move;
  if constexpr (IsComparable<T>::value) ops.Equals = &ValueOps<T>::Equals;
  return ops;
}

// A new descriptor with size, alignment and operations of T.
template <class T>
TTypeInfo* NewValueType(TTypeKind kind, std::string name) {
  TTypeInfo* t = NewTypeInfo(kind, std::move(name));
  t->Size = sizeof(T);
  t->Align = alignof(T);
  t->Ops = MakeOps<T>();
  t->IsManaged = !std::is_trivially_destructible_v<T>;
  return t;
}

template <class T>
constexpr TOrdType OrdTypeOf() {
  constexpr bool s = std::is_signed_v<T>;
  if constexpr (sizeof(T) == 1)
    return s ? TOrdType::otSByte : TOrdType::otUByte;
  else if constexpr (sizeof(T) == 2)
    return s ? TOrdType::otSWord : TOrdType::otUWord;
  else if constexpr (sizeof(T) == 4)
    return s ? TOrdType::otSLong : TOrdType::otULong;
  else
    return s ? TOrdType::otSQWord : TOrdType::otUQWord;
}

// --- enumerations --------------------------------------------------------
template <class E>
const TTypeInfo& EnumType(const char* name, const char* names) {
  static_assert(std::is_enum_v<E>);
  static const TTypeInfo* info = [&] {
    TTypeInfo* t = NewValueType<E>(TTypeKind::tkEnumeration, name);
    t->OrdType = OrdTypeOf<std::underlying_type_t<E>>();
    t->Enum = NewEnumInfo(name, names);
    return t;
  }();
  return *info;
}

// --- records -------------------------------------------------------------
template <class R>
class TRecordBuilder {
 public:
  explicit TRecordBuilder(const char* name) {
    static_assert(std::is_default_constructible_v<R>, "a record must be default-constructible");
    fType = NewValueType<R>(TTypeKind::tkRecord, name);
    fInfo = NewRecordInfo();
    fType->Record = fInfo;
  }
  template <class F>
  TRecordBuilder& Field(const char* name, F R::*member) {
    // The offset is measured on a real instance: valid for any layout.
    const R sample{};
    const auto* base = reinterpret_cast<const char*>(&sample);
    const auto* field = reinterpret_cast<const char*>(&(sample.*member));
    fInfo->Fields.push_back({name, TypeInfo<F>(), uint32_t(field - base)});
    return *this;
  }
  const TTypeInfo* Build() {
    FinishRecordInfo(fInfo);
    return fType;
  }

 private:
  TTypeInfo* fType;
  TRecordInfo* fInfo;
};

// --- dynamic arrays --------------------------------------------------------
template <class V>
struct VectorOps {
  using E = typename V::value_type;
  static size_t Count(const void* a) { return static_cast<const V*>(a)->size(); }
  static size_t Capacity(const void* a) { return static_cast<const V*>(a)->capacity(); }
  static void Reserve(void* a, size_t n) { static_cast<V*>(a)->reserve(n); }
  static void Resize(void* a, size_t n) { static_cast<V*>(a)->resize(n); }
  static void* Item(void* a, size_t i) { return &(*static_cast<V*>(a))[i]; }
  static void* Insert(void* a, size_t i) {
    V& v = *static_cast<V*>(a);
    return &*v.insert(v.begin() + ptrdiff_t(i), E());
  }
  static void Delete(void* a, size_t i) {
    V& v = *static_cast<V*>(a);
    v.erase(v.begin() + ptrdiff_t(i));
  }
  static void Clear(void* a) { static_cast<V*>(a)->clear(); }
};

template <class T>
struct IsOwnedObject : std::false_type {};
template <class C>
struct IsOwnedObject<std::unique_ptr<C>> : std::is_base_of<TObject, C> {};

template <class T>
const TTypeInfo& DynArrayType() {
  static const TTypeInfo* info = [] {
    using V = std::vector<T>;
    const TTypeInfo* element = TypeInfo<T>();  // requires the element to be described
    TTypeInfo* t = NewValueType<V>(TTypeKind::tkDynArray, DynArrayName(element->Name));
    static const TDynArrayOps ops{&VectorOps<V>::Count,   &VectorOps<V>::Capacity,
                                  &VectorOps<V>::Reserve, &VectorOps<V>::Resize,
                                  &VectorOps<V>::Item,    &VectorOps<V>::Insert,
                                  &VectorOps<V>::Delete,  &VectorOps<V>::Clear};
    t->DynArray = &ops;
    t->ElementGetter = &TypeInfo<T>;
    t->IsObjArray = IsOwnedObject<T>::value;
    return t;
  }();
  return *info;
}

// --- classes ---------------------------------------------------------------
template <class C>
const TClassInfo* ClassOf() {
  return &C::StaticClassInfo();
}

template <class C>
TObject* InlineObjectAt(void* p) {
  return static_cast<TObject*>(static_cast<C*>(p));
}
template <class C>
TObject* OwnedObjectAt(void* p) {
  return static_cast<std::unique_ptr<C>*>(p)->get();
}
template <class C>
void ResetOwnedObject(void* p, TObject* o) {
  static_cast<std::unique_ptr<C>*>(p)->reset(static_cast<C*>(o));
}

// TypeInfo<C>(): the object itself as storage.
template <class C>
const TTypeInfo& InlineClassType(const char* name) {
  static const TTypeInfo* info = [&] {
    TTypeInfo* t = NewValueType<C>(TTypeKind::tkClass, name);
    t->ClassStorage = TClassStorage::csInline;
    t->ClassGetter = &ClassOf<C>;
    t->ObjectAt = &InlineObjectAt<C>;
    t->IsManaged = true;
    return t;
  }();
  return *info;
}

// TypeInfo<std::unique_ptr<C>>(): an owned, possibly null, object.
template <class C>
const TTypeInfo& OwnedClassType() {
  static const TTypeInfo* info = [] {
    const TTypeInfo* inlineType = TypeInfo<C>();
    TTypeInfo* t = NewValueType<std::unique_ptr<C>>(TTypeKind::tkClass, inlineType->Name);
    t->ClassStorage = TClassStorage::csOwned;
    t->ClassGetter = &ClassOf<C>;
    t->ObjectAt = &OwnedObjectAt<C>;
    t->ResetObject = &ResetOwnedObject<C>;
    t->Ops.Copy = nullptr;
    t->Ops.Equals = nullptr;
    return t;
  }();
  return *info;
}

template <class C, class M>
class TFieldAccess final : public TPropAccess {
 public:
  explicit TFieldAccess(M C::*member) : fMember(member) { Writable = IsCopyable<M>::value; }
  void* FieldAddress(TObject* o) const override { return &(static_cast<C*>(o)->*fMember); }
  void Get(const TObject* o, void* dst) const override {
    if constexpr (IsCopyable<M>::value) *static_cast<M*>(dst) = static_cast<const C*>(o)->*fMember;
  }
  bool Set(TObject* o, const void* src) const override {
    if constexpr (IsCopyable<M>::value) {
      static_cast<C*>(o)->*fMember = *static_cast<const M*>(src);
      return true;
    } else {
      return false;
    }
  }

 private:
  M C::*fMember;
};

template <class C, class M>
class TOwnedFieldAccess final : public TPropAccess {  // std::unique_ptr members: no copy
 public:
  explicit TOwnedFieldAccess(M C::*member) : fMember(member) { Writable = false; }
  void* FieldAddress(TObject* o) const override { return &(static_cast<C*>(o)->*fMember); }
  void Get(const TObject*, void*) const override {}
  bool Set(TObject*, const void*) const override { return false; }

 private:
  M C::*fMember;
};

template <class C, class T, class G, class S>
class TMethodAccess final : public TPropAccess {
 public:
  TMethodAccess(G getter, S setter) : fGetter(getter), fSetter(setter) {
    ReadsField = std::is_member_object_pointer_v<G>;
    WritesField = std::is_member_object_pointer_v<S>;
    Writable = !std::is_same_v<S, std::nullptr_t>;
  }
  void* FieldAddress(TObject* o) const override {
    if constexpr (std::is_member_object_pointer_v<G>)
      return &(static_cast<C*>(o)->*fGetter);
    else
      return nullptr;
  }
  void Get(const TObject* o, void* dst) const override {
    const C* c = static_cast<const C*>(o);
    if constexpr (std::is_member_object_pointer_v<G>)
      *static_cast<T*>(dst) = c->*fGetter;
    else
      *static_cast<T*>(dst) = (c->*fGetter)();
  }
  bool Set(TObject* o, const void* src) const override {
    C* c = static_cast<C*>(o);
    const T& v = *static_cast<const T*>(src);
    if constexpr (std::is_same_v<S, std::nullptr_t>)
      return false;
    else if constexpr (std::is_member_object_pointer_v<S>)
      c->*fSetter = v;
    else
      (c->*fSetter)(v);
    return true;
  }

 private:
  G fGetter;
  S fSetter;
};

template <class C, class A>
class TPublishedMethod final : public TPublishedMethodAccess {
 public:
  explicit TPublishedMethod(void (C::*m)(A&)) : fMethod(m) {}
  void Invoke(TObject& o, void* arg) const override {
    (static_cast<C&>(o).*fMethod)(*static_cast<A*>(arg));
  }

 private:
  void (C::*fMethod)(A&);
};

template <class C, class I>
void* CastToInterface(TObject* o) {
  return static_cast<I*>(static_cast<C*>(o));
}

template <class I>
const TInterfaceInfo* InterfaceOf();

template <class T>
struct GetterValue;
template <class C, class T>
struct GetterValue<T C::*> {
  using type = T;
};
template <class C, class T>
struct GetterValue<T (C::*)() const> {
  using type = std::remove_cvref_t<T>;
};
template <class C, class T>
struct GetterValue<T (C::*)() const noexcept> {
  using type = std::remove_cvref_t<T>;
};

}  // namespace rtti

// Lists the published properties, methods and interfaces of class C, in
// declaration order. Each modifier (Width, Unique, Default) applies to the
// property added last.
template <class C>
class TClassPublisher {
 public:
  explicit TClassPublisher(TClassInfo* cls) : fClass(cls) {}

  // A property read and written directly from a member.
  template <class M, class Owner>
  TClassPublisher& Field(const char* name, M Owner::*member) {
    static_assert(std::is_base_of_v<Owner, C>, "the member must belong to the class");
    auto& p = Add(name, TypeInfo<M>());
    if constexpr (rtti::IsOwnedObject<M>::value)
      p.Access = std::make_unique<rtti::TOwnedFieldAccess<C, M>>(member);
    else
      p.Access = std::make_unique<rtti::TFieldAccess<C, M>>(member);
    return *this;
  }
  // A property read through a getter (or a member) and written through a
  // setter (or a member); pass nullptr as setter for a read-only property.
  template <class G, class S>
  TClassPublisher& Property(const char* name, G getter, S setter) {
    using T = typename rtti::GetterValue<G>::type;
    auto& p = Add(name, TypeInfo<T>());
    p.Access = std::make_unique<rtti::TMethodAccess<C, T, G, S>>(getter, setter);
    return *this;
  }
  // The index specifier of the last property (the field width).
  TClassPublisher& Width(int32_t width) {
    Last().Index = width;
    return *this;
  }
  // The last property is declared not stored: a unique field.
  TClassPublisher& Unique() {
    Last().Stored = false;
    return *this;
  }
  // Declared default of the last (ordinal) property.
  TClassPublisher& Default(int64_t value) {
    Last().Default = value;
    return *this;
  }
  // A published method taking one argument by reference.
  template <class A, class Owner>
  TClassPublisher& Method(const char* name, void (Owner::*method)(A&)) {
    static_assert(std::is_base_of_v<Owner, C>, "the method must belong to the class");
    TPublishedMethodInfo m;
    m.Name = name;
    m.ArgKey = TypeKey<A>();
    m.Access = std::make_unique<rtti::TPublishedMethod<C, A>>(static_cast<void (C::*)(A&)>(method));
    fClass->Methods.push_back(std::move(m));
    return *this;
  }
  // The class implements interface I (its ancestors follow automatically).
  template <class I>
  TClassPublisher& Implements() {
    static_assert(std::is_base_of_v<I, C>, "the class does not derive from this interface");
    fClass->Interfaces.push_back({rtti::InterfaceOf<I>(), &rtti::CastToInterface<C, I>});
    return *this;
  }
  // Replaces the default virtual constructor.
  TClassPublisher& Factory(std::unique_ptr<TObject> (*factory)()) {
    fClass->Factory = factory;
    return *this;
  }

 private:
  TPropInfo& Add(const char* name, const TTypeInfo* type) {
    TPropInfo& p = fClass->Props.emplace_back();
    p.Name = name;
    p.Type = type;
    p.Owner = fClass;
    return p;
  }
  TPropInfo& Last() {
    if (fClass->Props.empty()) rtti::RaiseError(fClass->Name + ": no property to modify");
    return fClass->Props.back();
  }
  TClassInfo* fClass;
};

namespace rtti {
template <class C>
std::unique_ptr<TObject> DefaultFactory() {
  return std::unique_ptr<TObject>(new C());
}

template <class C, class P>
const TClassInfo* BuildClassInfo(const char* name, const char* unitName) {
  static_assert(std::is_base_of_v<P, C>, "KAV_CLASS: the parent must be a base of the class");
  static_assert(!std::is_same_v<C, P>, "KAV_CLASS: a class cannot be its own parent");
  TClassInfo* cls = NewClassInfo(name, unitName, &P::StaticClassInfo());
  cls->TypeGetter = &TypeInfo<C>;
  if constexpr (std::is_default_constructible_v<C> && !std::is_abstract_v<C>)
    cls->Factory = &DefaultFactory<C>;
  TClassPublisher<C> publisher(cls);
  if constexpr (requires(TClassPublisher<C> & p) { C::Publish(p); }) C::Publish(publisher);
  FinishClassInfo(cls);
  return cls;
}
}  // namespace rtti

// Descriptors of templates over described types.
template <class T>
requires HasTypeInfo<T> &&(!std::is_same_v<T, bool>)  // std::vector<bool> is no array of bool
    const TTypeInfo& KavTypeInfo(TypeTag<std::vector<T>>) {
  return rtti::DynArrayType<T>();
}
template <class C>
requires std::is_base_of_v<TObject, C> && HasTypeInfo<C>
const TTypeInfo& KavTypeInfo(TypeTag<std::unique_ptr<C>>) { return rtti::OwnedClassType<C>(); }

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

namespace rtti {
template <class E>
const TTypeInfo& SetType(std::string name) {
  static const TTypeInfo* info = [&] {
    const TTypeInfo* element = TypeInfo<E>();
    TTypeInfo* t =
        NewValueType<TSet<E>>(TTypeKind::tkSet, name.empty() ? element->Name + "s" : name);
    t->OrdType = OrdTypeOf<typename TSet<E>::Mask>();
    t->Enum = element->Enum;
    return t;
  }();
  return *info;
}
}  // namespace rtti

// TSet<E> is named after its enumeration plus "s" ("TColors"); KAV_SET_NAME
// gives it another name.
template <class E>
requires std::is_enum_v<E> && HasTypeInfo<E>
const TTypeInfo& KavTypeInfo(TypeTag<TSet<E>>) { return rtti::SetType<E>(""); }

// ---------------------------------------------------------------------------
// Interface methods
// ---------------------------------------------------------------------------
namespace rtti {

template <class P>
struct ParamTraits {  // by value
  using Storage = std::remove_cv_t<P>;
  static constexpr TParamMode Mode = TParamMode::pmValue;
  static P Pass(void* slot) { return *static_cast<Storage*>(slot); }
};
template <class T>
struct ParamTraits<const T&> {
  using Storage = std::remove_cv_t<T>;
  static constexpr TParamMode Mode = TParamMode::pmConst;
  static const T& Pass(void* slot) { return *static_cast<const Storage*>(slot); }
};
template <class T>
struct ParamTraits<T&> {
  using Storage = T;
  static constexpr TParamMode Mode = TParamMode::pmVar;
  static T& Pass(void* slot) { return *static_cast<T*>(slot); }
};
template <class T>
struct ParamTraits<Out<T>> {
  using Storage = T;
  static constexpr TParamMode Mode = TParamMode::pmOut;
  static Out<T> Pass(void* slot) { return Out<T>(*static_cast<T*>(slot)); }
};
template <class T>
struct ParamTraits<T&&> {
  static_assert(sizeof(T) == 0, "rvalue reference parameters cannot be described");
};
template <class T>
struct ParamTraits<T*> {
  static_assert(sizeof(T) == 0,
                "pointer parameters cannot be described: use T&, const T& or Out<T>");
};

template <class M>
struct MethodTraits;
template <class C, class R, class... A>
struct MethodTraits<R (C::*)(A...)> {
  using Class = C;
  using Result = R;
  static constexpr size_t Arity = sizeof...(A);
};
template <class C, class R, class... A>
struct MethodTraits<R (C::*)(A...) noexcept> : MethodTraits<R (C::*)(A...)> {};

template <auto M, class C, class R, class... A, size_t... I>
void CallThunk(void* self, void* const* args, std::index_sequence<I...>) {
  C* obj = static_cast<C*>(self);
  if constexpr (std::is_void_v<R>) {
    (obj->*M)(ParamTraits<A>::Pass(args[I])...);
  } else {
    *static_cast<R*>(args[sizeof...(A)]) = (obj->*M)(ParamTraits<A>::Pass(args[I])...);
  }
}

template <auto M, class C, class R, class... A>
void MethodThunk(void* self, void* const* args) {
  CallThunk<M, C, R, A...>(self, args, std::index_sequence_for<A...>{});
}

template <auto M, class C, class R, class... A>
void FillMethodFrom(TMethodInfo& m) {
  static_assert(!std::is_reference_v<R>, "a method result cannot be a reference");
  m.Thunk = &MethodThunk<M, C, R, A...>;
  (m.Params.push_back({"", ParamTraits<A>::Mode, TypeInfo<typename ParamTraits<A>::Storage>()}),
   ...);
  if constexpr (!std::is_void_v<R>) m.Result = TypeInfo<R>();
}
template <auto M, class C, class R, class... A>
void FillMethod(TMethodInfo& m, R (C::*)(A...)) {
  FillMethodFrom<M, C, R, A...>(m);
}
template <auto M, class C, class R, class... A>
void FillMethod(TMethodInfo& m, R (C::*)(A...) noexcept) {
  FillMethodFrom<M, C, R, A...>(m);
}

template <class I, class P>
void* InterfaceToParent(void* self) {
  return static_cast<P*>(static_cast<I*>(self));
}

template <class I>
const TTypeInfo& InterfaceType(const char* name);

template <class I, class P>
class TInterfaceBuilder {
 public:
  TInterfaceBuilder(const char* name, const TGUID& iid, const char* unitName) {
    static_assert(std::is_base_of_v<P, I> && !std::is_same_v<P, I>,
                  "KAV_INTERFACE: the parent must be a base of the interface");
    fInfo = NewInterfaceInfo(name, unitName, iid, InterfaceOf<P>());
    fInfo->TypeGetter = &TypeInfo<I>;
    fInfo->ToParent = &InterfaceToParent<I, P>;
  }
  // Adds method M with one name per parameter.
  template <auto M, class... Names>
  TInterfaceBuilder& AddMethod(const char* name, const Names&... argNames) {
    using Traits = MethodTraits<decltype(M)>;
    static_assert(std::is_same_v<typename Traits::Class, I>,
                  "the method must be declared by this interface (not inherited, not const)");
    static_assert(sizeof...(Names) == Traits::Arity, "give exactly one name per parameter");
    TMethodInfo& m = fInfo->Methods.emplace_back();
    m.Name = name;
    m.Owner = fInfo;
    FillMethod<M>(m, M);
    size_t i = 0;
    ((m.Params[i++].Name = argNames), ...);
    return *this;
  }
  const TInterfaceInfo* Build() { return fInfo; }

 private:
  TInterfaceInfo* fInfo;
};

}  // namespace rtti

// ---------------------------------------------------------------------------
// Description macros
// ---------------------------------------------------------------------------

// Applies m(ctx, x) to each further argument (up to 256).
#define KAV_PP_PARENS ()
#define KAV_PP_EXPAND(...) \
  KAV_PP_EXPAND3(KAV_PP_EXPAND3(KAV_PP_EXPAND3(KAV_PP_EXPAND3(__VA_ARGS__))))
#define KAV_PP_EXPAND3(...) \
  KAV_PP_EXPAND2(KAV_PP_EXPAND2(KAV_PP_EXPAND2(KAV_PP_EXPAND2(__VA_ARGS__))))
#define KAV_PP_EXPAND2(...) \
  KAV_PP_EXPAND1(KAV_PP_EXPAND1(KAV_PP_EXPAND1(KAV_PP_EXPAND1(__VA_ARGS__))))
#define KAV_PP_EXPAND1(...) __VA_ARGS__
#define KAV_PP_FOR_EACH(m, ctx, ...) \
  __VA_OPT__(KAV_PP_EXPAND(KAV_PP_FOR_EACH_HELPER(m, ctx, __VA_ARGS__)))
#define KAV_PP_FOR_EACH_HELPER(m, ctx, a, ...) \
  m(ctx, a) __VA_OPT__(KAV_PP_FOR_EACH_AGAIN KAV_PP_PARENS(m, ctx, __VA_ARGS__))
#define KAV_PP_FOR_EACH_AGAIN() KAV_PP_FOR_EACH_HELPER

// Declares enumeration Name with the given ordinal type and values (ordinals
// 0, 1, 2... in order), and its descriptor. Use at namespace scope.
#define KAV_ENUM(Name, OrdType, ...)   \
  enum Name : OrdType { __VA_ARGS__ }; \
  KAV_ENUM_NAMES(Name, __VA_ARGS__)

// Describes an enumeration declared elsewhere (scoped or not), listing every
// value in ordinal order. Use at namespace scope, in the enumeration's namespace.
#define KAV_ENUM_NAMES(Name, ...)                                        \
  [[maybe_unused]] constexpr size_t KavEnumCount(::kav::TypeTag<Name>) { \
    using enum Name;                                                     \
    return std::array{__VA_ARGS__}.size();                               \
  }                                                                      \
  inline const ::kav::TTypeInfo& KavTypeInfo(::kav::TypeTag<Name>) {     \
    return ::kav::rtti::EnumType<Name>(#Name, #__VA_ARGS__);             \
  }

// Gives the set type TSet<Enum> the name Name: `using TColors2 = TSet<TColor>;
// KAV_SET_NAME(TColor, TColors2);`. Use in the enumeration's namespace.
#define KAV_SET_NAME(Enum, Name)                                                  \
  inline const ::kav::TTypeInfo& KavTypeInfo(::kav::TypeTag<::kav::TSet<Enum>>) { \
    return ::kav::rtti::SetType<Enum>(#Name);                                     \
  }

// Describes the plain struct Name and its fields, listed once by member name.
// Use at namespace scope, in the struct's namespace.
#define KAV_RECORD_FIELD(R, f) .Field(#f, &R::f)
#define KAV_RECORD(Name, ...)                                                                      \
  inline const ::kav::TTypeInfo& KavTypeInfo(::kav::TypeTag<Name>) {                               \
    static const ::kav::TTypeInfo* info = ::kav::rtti::TRecordBuilder<Name>(#Name)                 \
                                              KAV_PP_FOR_EACH(KAV_RECORD_FIELD, Name, __VA_ARGS__) \
                                                  .Build();                                        \
    return *info;                                                                                  \
  }

// Names std::vector<Element> Name instead of the default ("TElementDynArray").
#define KAV_DYNARRAY_NAME(ElementType, ArrayName)                                        \
  inline const ::kav::TTypeInfo& KavTypeInfo(::kav::TypeTag<std::vector<ElementType>>) { \
    static const ::kav::TTypeInfo* info =                                                \
        ::kav::rtti::RenamedType(::kav::rtti::DynArrayType<ElementType>(), #ArrayName);  \
    return *info;                                                                        \
  }

// Inside the body of a TObject descendant: its name, parent and declaring unit
// (what follows the macro is public).
// Publishes nothing by itself; add KAV_PUBLISH(...) or a static
// `void Publish(kav::TClassPublisher<Self>& p)` listing the properties.
#define KAV_CLASS(Name, Parent, UnitName)                                           \
 public:                                                                            \
  using Self = Name;                                                                \
  using Inherited = Parent;                                                         \
  static const ::kav::TClassInfo& StaticClassInfo() {                               \
    static const ::kav::TClassInfo* info =                                          \
        ::kav::rtti::BuildClassInfo<Name, Parent>(#Name, UnitName);                 \
    return *info;                                                                   \
  }                                                                                 \
  const ::kav::TClassInfo& ClassInfo() const override { return StaticClassInfo(); } \
  friend const ::kav::TTypeInfo& KavTypeInfo(::kav::TypeTag<Name>) {                \
    return ::kav::rtti::InlineClassType<Name>(#Name);                               \
  }                                                                                 \
                                                                                    \
 private:                                                                           \
  static inline const bool fKavRegistered_ = (StaticClassInfo(), true);             \
                                                                                    \
 public:

// Inside a class body after KAV_CLASS: publishes the listed members as
// properties of the same name, in order.
#define KAV_PUBLISH_FIELD(C, f) p.Field(#f, &C::f);
#define KAV_PUBLISH(...)                                  \
  static void Publish(::kav::TClassPublisher<Self>& p) {  \
    KAV_PP_FOR_EACH(KAV_PUBLISH_FIELD, Self, __VA_ARGS__) \
  }

// Describes interface Name deriving from Parent, with its GUID literal, its
// declaring unit and its methods (KAV_METHOD), in declaration order. Use at
// namespace scope, in the interface's namespace, after the interface.
#define KAV_METHOD(Name, ...) b.AddMethod<&Self::Name>(#Name __VA_OPT__(, ) __VA_ARGS__)
#define KAV_INTERFACE(Name, Parent, Guid, UnitName, ...)                                     \
  inline const ::kav::TInterfaceInfo* KavInterfaceInfo(::kav::TypeTag<Name>) {               \
    static const ::kav::TInterfaceInfo* info = [] {                                          \
      using Self = Name;                                                                     \
      ::kav::rtti::TInterfaceBuilder<Name, Parent> b(#Name, ::kav::KavGUID(Guid), UnitName); \
      __VA_OPT__((void)(__VA_ARGS__);)                                                       \
      return b.Build();                                                                      \
    }();                                                                                     \
    return info;                                                                             \
  }                                                                                          \
  inline const ::kav::TTypeInfo& KavTypeInfo(::kav::TypeTag<Name>) {                         \
    return ::kav::rtti::InterfaceType<Name>(#Name);                                          \
  }

namespace rtti {
template <class I>
const TInterfaceInfo* InterfaceOf() {
  return KavInterfaceInfo(TypeTag<I>{});
}
}  // namespace rtti

}  // namespace kav
