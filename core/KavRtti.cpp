// Built-in descriptors, descriptor helpers and the class registry.
#include "core/KavRtti.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "core/KavCase.h"
#include "core/KavException.h"
#include "core/KavInterface.h"
#include "core/KavObject.h"

namespace kav {

namespace {

// Returns a view into the same characters, so the result lives no longer than the text behind s.
// Carriage returns are not stripped.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Width and signedness come from T, not from kind. That is why char is described through unsigned
// char: its ordinals read as 0..255 even where plain char is signed.
template <class T>
TTypeInfo* Ordinal(TTypeKind kind, const char* name) {
  TTypeInfo* t = rtti::NewValueType<T>(kind, name);
  t->OrdType = rtti::OrdTypeOf<T>();
  return t;
}

// T gives size and operations, while ft tells GetFloatValue and SetFloatValue which type to cast
// the storage to. The two must agree: TDateTime is declared ftDouble, so its storage is read as a
// plain double.
template <class T>
TTypeInfo* Float(const char* name, TFloatType ft) {
  TTypeInfo* t = rtti::NewValueType<T>(TTypeKind::tkFloat, name);
  t->FloatType = ft;
  return t;
}

template <class T>
TTypeInfo* Text(const char* name, uint16_t codePage) {
  TTypeInfo* t = rtti::NewValueType<T>(TTypeKind::tkLString, name);
  t->CodePage = codePage;
  return t;
}

// OrdType is set by hand because OrdTypeOf relies on std::is_signed_v, which is false for any
// struct or enum and would report these values as unsigned. T must be 8 bytes wide, as the
// accessors copy exactly that many.
template <class T>
TTypeInfo* Strong64(const char* name) {
  TTypeInfo* t = rtti::NewValueType<T>(TTypeKind::tkInt64, name);
  t->OrdType = TOrdType::otSQWord;
  return t;
}

}  // namespace

// Expr runs once, on the first call. The static pointer then yields the same address each time,
// which the comparisons by descriptor address below depend on.
#define KAV_BUILTIN(Type, Expr)                 \
  const TTypeInfo& KavTypeInfo(TypeTag<Type>) { \
    static const TTypeInfo* info = Expr;        \
    return *info;                               \
  }

KAV_BUILTIN(bool, [] {
  TTypeInfo* t = Ordinal<bool>(TTypeKind::tkEnumeration, "Boolean");
  t->OrdType = TOrdType::otUByte;
  t->Enum = rtti::NewEnumInfo("Boolean", "False, True");
  return t;
}())
KAV_BUILTIN(char, Ordinal<unsigned char>(TTypeKind::tkChar, "AnsiChar"))
KAV_BUILTIN(char16_t, Ordinal<char16_t>(TTypeKind::tkWChar, "WideChar"))
KAV_BUILTIN(int8_t, Ordinal<int8_t>(TTypeKind::tkInteger, "ShortInt"))
KAV_BUILTIN(uint8_t, Ordinal<uint8_t>(TTypeKind::tkInteger, "Byte"))
KAV_BUILTIN(int16_t, Ordinal<int16_t>(TTypeKind::tkInteger, "SmallInt"))
KAV_BUILTIN(uint16_t, Ordinal<uint16_t>(TTypeKind::tkInteger, "Word"))
KAV_BUILTIN(int32_t, Ordinal<int32_t>(TTypeKind::tkInteger, "Integer"))
KAV_BUILTIN(uint32_t, Ordinal<uint32_t>(TTypeKind::tkInteger, "Cardinal"))
KAV_BUILTIN(int64_t, Ordinal<int64_t>(TTypeKind::tkInt64, "Int64"))
KAV_BUILTIN(uint64_t, Ordinal<uint64_t>(TTypeKind::tkInt64, "UInt64"))
KAV_BUILTIN(float, Float<float>("Single", TFloatType::ftSingle))
KAV_BUILTIN(double, Float<double>("Double", TFloatType::ftDouble))
KAV_BUILTIN(long double, Float<long double>("Extended", TFloatType::ftExtended))
KAV_BUILTIN(TDateTime, Float<TDateTime>("TDateTime", TFloatType::ftDouble))
KAV_BUILTIN(Currency, Float<Currency>("Currency", TFloatType::ftCurr))
KAV_BUILTIN(TID, Strong64<TID>("TID"))
KAV_BUILTIN(TTimeLog, Strong64<TTimeLog>("TTimeLog"))
KAV_BUILTIN(TModTime, Strong64<TModTime>("TModTime"))
KAV_BUILTIN(TCreateTime, Strong64<TCreateTime>("TCreateTime"))
KAV_BUILTIN(TRecordReference, Strong64<TRecordReference>("TRecordReference"))
KAV_BUILTIN(TRecordReferenceToBeDeleted,
            Strong64<TRecordReferenceToBeDeleted>("TRecordReferenceToBeDeleted"))
KAV_BUILTIN(TRecordVersion, Strong64<TRecordVersion>("TRecordVersion"))
KAV_BUILTIN(TSessionUserID, Strong64<TSessionUserID>("TSessionUserID"))
KAV_BUILTIN(RawUTF8, Text<RawUTF8>("RawUTF8", CP_UTF8))
KAV_BUILTIN(RawByteString, Text<RawByteString>("RawByteString", CP_RAWBYTESTRING))
KAV_BUILTIN(RawJSON, Text<RawJSON>("RawJSON", CP_UTF8))
KAV_BUILTIN(WinAnsiString, Text<WinAnsiString>("WinAnsiString", CP_WINANSI))
KAV_BUILTIN(RawUnicode, Text<RawUnicode>("RawUnicode", CP_UTF16))
KAV_BUILTIN(TSQLRawBlob, Text<TSQLRawBlob>("TSQLRawBlob", CP_RAWBYTESTRING))
KAV_BUILTIN(KavUnicode, rtti::NewValueType<KavUnicode>(TTypeKind::tkUString, "KavUnicode"))
KAV_BUILTIN(WideString, rtti::NewValueType<WideString>(TTypeKind::tkWString, "WideString"))
KAV_BUILTIN(TGUID, rtti::NewValueType<TGUID>(TTypeKind::tkRecord, "TGUID"))

#undef KAV_BUILTIN

std::string_view TypeKindName(TTypeKind kind) {
  // Indexed by the numeric value of the kind, so the order must follow TTypeKind. A kind added to
  // the enum needs its name at the same position here.
  static constexpr std::string_view names[] = {
      "tkUnknown", "tkInteger",  "tkChar",    "tkEnumeration", "tkFloat",   "tkSet",
      "tkClass",   "tkWChar",    "tkLString", "tkWString",     "tkVariant", "tkRecord",
      "tkInt64",   "tkDynArray", "tkUString", "tkInterface"};
  size_t i = size_t(kind);
  return i < std::size(names) ? names[i] : "tkUnknown";
}

// --- TTypeInfo ---------------------------------------------------------------

std::string_view TTypeInfo::UnitName() const {
  // Classes and interfaces carry a unit name; for other kinds, such as records and enumerations,
  // the result is empty.
  if (const TClassInfo* c = ClassType()) return c->UnitName;
  if (const TInterfaceInfo* i = InterfaceType()) return i->UnitName;
  return {};
}

// Sets count as ordinals: their bit mask is read and written as one integer through GetOrdValue
// and SetOrdValue.
bool TTypeInfo::IsOrdinal() const {
  switch (Kind) {
    case TTypeKind::tkInteger:
    case TTypeKind::tkInt64:
    case TTypeKind::tkEnumeration:
    case TTypeKind::tkSet:
    case TTypeKind::tkChar:
    case TTypeKind::tkWChar:
      return true;
    default:
      return false;
  }
}

// These tests compare addresses, not names or layouts. A copy made by RenamedType has its own
// address, so it answers false even when its base answers true.
bool TTypeInfo::IsBoolean() const { return this == TypeInfo<bool>(); }
bool TTypeInfo::IsDateTime() const { return this == TypeInfo<TDateTime>(); }
bool TTypeInfo::IsCurrency() const { return this == TypeInfo<Currency>(); }
bool TTypeInfo::IsGUID() const { return this == TypeInfo<TGUID>(); }

// An ordinal is simply a position in Names; one outside the list gives an empty view instead of an
// error.
std::string_view TEnumInfo::NameOf(int64_t ordinal) const {
  if (ordinal < 0 || ordinal >= int64_t(Names.size())) return {};
  return Names[size_t(ordinal)];
}

int32_t TEnumInfo::IndexOf(std::string_view name) const {
  for (size_t i = 0; i < Names.size(); i++)
    if (SameTextIgnoreCase(Names[i], name)) return int32_t(i);
  return -1;
}

const TRecordField* TRecordInfo::Find(std::string_view name) const {
  for (const TRecordField& f : Fields)
    if (SameTextIgnoreCase(f.Name, name)) return &f;
  return nullptr;
}

// --- value access --------------------------------------------------------------

int64_t GetOrdValue(const TTypeInfo& type, const void* p) {
  // A type that is not ordinal reads as 0, which the caller cannot tell from a stored zero without
  // checking IsOrdinal itself.
  if (!type.IsOrdinal()) return 0;
  switch (type.OrdType) {
    case TOrdType::otSByte:
      return *static_cast<const int8_t*>(p);
    case TOrdType::otUByte:
      return *static_cast<const uint8_t*>(p);
    case TOrdType::otSWord:
      return *static_cast<const int16_t*>(p);
    case TOrdType::otUWord:
      return *static_cast<const uint16_t*>(p);
    case TOrdType::otSLong:
      return *static_cast<const int32_t*>(p);
    case TOrdType::otULong:
      return *static_cast<const uint32_t*>(p);
    case TOrdType::otSQWord:
    // Both 64-bit forms return the raw bits, so an unsigned value above INT64_MAX comes back
    // negative: UINT64_MAX reads as -1.
    case TOrdType::otUQWord: {
      int64_t v;
      std::memcpy(&v, p, 8);
      return v;
    }
  }
  return 0;
}

// Tells whether SetOrdValue would store v without losing bits: for otUByte 255 passes, 256 and -1
// do not. The 64-bit forms accept everything, including a negative v for otUQWord, which stands
// for the same bit pattern.
bool OrdValueFits(TOrdType ord, int64_t v) {
  switch (ord) {
    case TOrdType::otSByte:
      return v >= INT8_MIN && v <= INT8_MAX;
    case TOrdType::otUByte:
      return v >= 0 && v <= UINT8_MAX;
    case TOrdType::otSWord:
      return v >= INT16_MIN && v <= INT16_MAX;
    case TOrdType::otUWord:
      return v >= 0 && v <= UINT16_MAX;
    case TOrdType::otSLong:
      return v >= INT32_MIN && v <= INT32_MAX;
    case TOrdType::otULong:
      return v >= 0 && v <= int64_t(UINT32_MAX);
    default:
      return true;
  }
}

// Stores the low bytes of v without a range test: 300 written to a Byte leaves 44 (300 - 256).
// Callers that must refuse such values have OrdValueFits. The result is false only when the type
// is not ordinal, and p is then untouched.
bool SetOrdValue(const TTypeInfo& type, void* p, int64_t v) {
  if (!type.IsOrdinal()) return false;
  switch (type.OrdType) {
    case TOrdType::otSByte:
    case TOrdType::otUByte: {
      uint8_t b = uint8_t(v);
      // Tests the full 64-bit value, not the truncated byte: 256 would otherwise be cut to 0 and
      // read as False. It also keeps the stored byte at 0 or 1, the only values a C++ bool may
      // hold.
      if (type.IsBoolean()) b = v != 0;
      std::memcpy(p, &b, 1);
      break;
    }
    case TOrdType::otSWord:
    case TOrdType::otUWord: {
      uint16_t w = uint16_t(v);
      std::memcpy(p, &w, 2);
      break;
    }
    case TOrdType::otSLong:
    case TOrdType::otULong: {
      uint32_t d = uint32_t(v);
      std::memcpy(p, &d, 4);
      break;
    }
    case TOrdType::otSQWord:
    case TOrdType::otUQWord:
      std::memcpy(p, &v, 8);
      break;
  }
  return true;
}

double GetFloatValue(const TTypeInfo& type, const void* p) {
  if (type.Kind != TTypeKind::tkFloat) return 0;
  switch (type.FloatType) {
    case TFloatType::ftSingle:
      return *static_cast<const float*>(p);
    case TFloatType::ftDouble:
      return *static_cast<const double*>(p);
    case TFloatType::ftExtended:
      return double(*static_cast<const long double*>(p));
    // Held as a 64-bit integer; beyond 2^53 in magnitude the double may be rounded.
    case TFloatType::ftComp:
      return double(*static_cast<const int64_t*>(p));
    case TFloatType::ftCurr:
      return static_cast<const Currency*>(p)->AsDouble();
  }
  return 0;
}

bool SetFloatValue(const TTypeInfo& type, void* p, double v) {
  if (type.Kind != TTypeKind::tkFloat) return false;
  // Integer-backed kinds refuse what they cannot hold (the conversion would be undefined).
  constexpr double limit = 9.2e18;
  // Raw holds the amount times 10000, so v itself must stay below 9.2e18 / 10000 = 9.2e14, which
  // keeps the scaled value inside int64_t (about 9.22e18). Writing the test as a negated "less
  // than" also refuses NaN, for which every such comparison is false.
  if (type.FloatType == TFloatType::ftCurr && !(std::fabs(v) < limit / 10000.0)) return false;
  if (type.FloatType == TFloatType::ftComp && !(std::fabs(v) < limit)) return false;
  switch (type.FloatType) {
    case TFloatType::ftSingle:
      *static_cast<float*>(p) = float(v);
      break;
    case TFloatType::ftDouble:
      *static_cast<double*>(p) = v;
      break;
    case TFloatType::ftExtended:
      *static_cast<long double*>(p) = v;
      break;
    // The cast drops the fraction, so 2.7 is stored as 2 and -2.7 as -2, unlike the rounding done
    // for ftCurr.
    case TFloatType::ftComp:
      *static_cast<int64_t*>(p) = int64_t(v);
      break;
    case TFloatType::ftCurr: {
      // Rounded to the nearest 1/10000, half away from zero.
      double scaled = v * 10000.0;
      // The cast truncates toward zero, so the half is added away from zero first. For 1.23456,
      // scaled is 12345.6, plus 0.5 gives 12346.1 and Raw becomes 12346. For -1.23456, subtracting
      // gives -12346.1 and -12346, where adding would have ended at -12345.
      static_cast<Currency*>(p)->Raw = int64_t(scaled < 0 ? scaled - 0.5 : scaled + 0.5);
      break;
    }
  }
  return true;
}

// For inline storage the result is the object at p itself; for owned storage it is what the
// unique_ptr at p holds, possibly null. Types without an object accessor give null.
TObject* ObjectOf(const TTypeInfo& type, void* p) {
  return type.ObjectAt ? type.ObjectAt(p) : nullptr;
}

// Takes ownership in every case: when the call returns false, the object passed in is destroyed
// with the parameter.
bool SetOwnedObject(const TTypeInfo& type, void* p, std::unique_ptr<TObject> object) {
  // OwnedClassType sets this hook; inline objects have none, since their storage cannot be swapped
  // for another object.
  if (!type.ResetObject) return false;
  // ResetOwnedObject casts to the declared class without a check of its own, so a wrong class must
  // be stopped here. Null passes and empties the slot.
  if (object && !object->InheritsFrom(*type.ClassType())) return false;
  // Ownership moves into the unique_ptr at p, whose reset deletes the object it held before.
  type.ResetObject(p, object.release());
  return true;
}

// --- TTypedValue -----------------------------------------------------------------

TTypedValue::TTypedValue(const TTypeInfo* type) : fType(type) {
  // Both operations are required before anything is allocated, because the destructor calls
  // Destroy without testing it.
  if (!type || !type->Ops.Construct || !type->Ops.Destroy)
    rtti::RaiseError("TTypedValue: " + std::string(type ? type->Name : "nil") +
                     " cannot be constructed");
  // This aligned form of new must be matched by the aligned delete in the destructor, with the
  // same alignment.
  fData = ::operator new(type->Size ? type->Size : 1, std::align_val_t(type->Align));
  type->Ops.Construct(fData);
}

TTypedValue::~TTypedValue() {
  // The value is destroyed first, while its storage still exists; only then is the memory
  // returned.
  fType->Ops.Destroy(fData);
  ::operator delete(fData, std::align_val_t(fType->Align));
}

void* TTypedValue::CheckedData(const TTypeInfo* expected) {
  // Only the very same descriptor is accepted. A renamed copy is refused although its layout is
  // identical.
  if (expected != fType)
    rtti::RaiseError("TTypedValue holds " + fType->Name + ", not " + expected->Name);
  return fData;
}

// --- properties and methods ----------------------------------------------------

void TPropInfo::CheckType(const TTypeInfo* expected) const {
  if (expected != Type)
    rtti::RaiseError((Owner ? Owner->Name : std::string("?")) + "." + Name + " is a " + Type->Name +
                     ", not a " + expected->Name);
}

void TPublishedMethodInfo::CheckArg(const void* key) const {
  // The argument travels as void* and TPublishedMethod casts it back blindly, so this key
  // comparison is what ties the pointer to the type the method was published with.
  if (key != ArgKey) rtti::RaiseError("published method " + Name + ": wrong argument type");
}

// --- classes -------------------------------------------------------------------

bool TClassInfo::InheritsFrom(const TClassInfo* ancestor) const {
  // A class counts as its own ancestor. A null ancestor gives false, because the loop stops before
  // comparing null.
  for (const TClassInfo* c = this; c; c = c->Parent)
    if (c == ancestor) return true;
  return false;
}

const TPropInfo* TClassInfo::FindProp(std::string_view name) const {
  // AllProps already includes the inherited properties, so no walk up the parents is needed. It is
  // filled by FinishClassInfo and finds nothing before that.
  for (const TPropInfo* p : AllProps)
    if (SameTextIgnoreCase(p->Name, name)) return p;
  return nullptr;
}

const TPublishedMethodInfo* TClassInfo::FindMethod(std::string_view name) const {
  // Methods are kept per class, so the search climbs from this class to the root and the nearest
  // declaration of a name wins.
  for (const TClassInfo* c = this; c; c = c->Parent)
    for (const TPublishedMethodInfo& m : c->Methods)
      if (SameTextIgnoreCase(m.Name, name)) return &m;
  return nullptr;
}

std::unique_ptr<TObject> TClassInfo::CreateInstance() const {
  // Null when there is no factory: BuildClassInfo sets one only for classes that are
  // default-constructible and not abstract, unless Publish supplies its own.
  return Factory ? Factory() : nullptr;
}

void* TClassInfo::GetInterface(TObject& instance, const TInterfaceInfo& intf) const {
  // A listed interface also matches through its ancestors. Get first turns the object into a
  // pointer to the listed interface, then CastTo moves it up to intf. The result must be used as a
  // pointer to exactly intf, and instance must really be of this class or a descendant, as Get
  // casts down unchecked.
  for (const TClassInfo* c = this; c; c = c->Parent)
    for (const TImplementedInterface& e : c->Interfaces)
      if (e.Interface->InheritsFrom(&intf)) return e.Interface->CastTo(e.Get(&instance), intf);
  return nullptr;
}

bool TClassInfo::Implements(const TInterfaceInfo& intf) const {
  // The same search as GetInterface, without needing an instance; keep the two conditions
  // identical.
  for (const TClassInfo* c = this; c; c = c->Parent)
    for (const TImplementedInterface& e : c->Interfaces)
      if (e.Interface->InheritsFrom(&intf)) return true;
  return false;
}

// --- interfaces ----------------------------------------------------------------

bool TInterfaceInfo::InheritsFrom(const TInterfaceInfo* ancestor) const {
  for (const TInterfaceInfo* i = this; i; i = i->Parent)
    if (i == ancestor) return true;
  return false;
}

const TMethodInfo* TInterfaceInfo::FindMethod(std::string_view name) const {
  // Looks only at methods this interface declares itself; inherited ones must be asked of the
  // parent.
  for (const TMethodInfo& m : Methods)
    if (SameTextIgnoreCase(m.Name, name)) return &m;
  return nullptr;
}

void* TInterfaceInfo::CastTo(void* self, const TInterfaceInfo& ancestor) const {
  // self must point to this interface. With multiple inheritance a base can sit at another
  // address, so each step applies the compiler-checked cast in ToParent rather than reusing the
  // raw pointer.
  for (const TInterfaceInfo* i = this; i; i = i->Parent) {
    if (i == &ancestor) return self;
    // The root interface has no ToParent, so an ancestor outside the chain ends here with null.
    if (!i->ToParent) break;
    self = i->ToParent(self);
  }
  return nullptr;
}

void TMethodInfo::Invoke(TObject& instance, void* const* args) const {
  // The thunk casts self straight to the interface declaring the method, so the pointer must be
  // resolved for Owner, not for some descendant interface.
  void* self = instance.ClassInfo().GetInterface(instance, *Owner);
  if (!self)
    rtti::RaiseError(std::string(instance.ClassName()) + " does not implement " + Owner->Name);
  // args holds one pointer per parameter, followed by one for the result unless the method returns
  // void. A two-parameter method returning a value reads args[0] and args[1] and assigns to
  // args[2], which must already be a constructed object.
  Thunk(self, args);
}

bool TGUID::IsNull() const {
  static const TGUID zero;
  return *this == zero;
}

// Compares raw bytes, which is valid only while TGUID has no padding between its fields.
bool operator==(const TGUID& a, const TGUID& b) { return std::memcmp(&a, &b, sizeof(TGUID)) == 0; }

namespace {

// Writes the 36 characters 8-4-4-4-12 of g at dest.
char* WriteGUIDDigits(char* dest, const TGUID& g) {
  // Emits the most significant byte first, whatever the byte order of the machine: put(0x1234, 2)
  // writes the pair for 0x12, then the one for 0x34.
  auto put = [&dest](uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; i--) {
      const auto& pair = HexPairTable[(v >> (i * 8)) & 255];
      *dest++ = pair[0];
      *dest++ = pair[1];
    }
  };
  put(g.D1, 4);
  *dest++ = '-';
  put(g.D2, 2);
  *dest++ = '-';
  put(g.D3, 2);
  *dest++ = '-';
  // D4 is a byte array and is written in memory order, two bytes before the last dash and six
  // after it.
  dest = HexEncode(dest, g.D4, 2);
  *dest++ = '-';
  return HexEncode(dest, g.D4 + 2, 6);
}

}  // namespace

std::string GUIDToText(const TGUID& g) {
  // Filling with '{' already sets the opening brace; the digits overwrite positions 1 to 36 and
  // the closing brace goes to 37.
  std::string r(38, '{');
  WriteGUIDDigits(r.data() + 1, g);
  r[37] = '}';
  return r;
}

std::string GUIDToShortText(const TGUID& g) {
  std::string r(36, ' ');
  WriteGUIDDigits(r.data(), g);
  return r;
}

// Accepts the text with or without braces. On false, guid is left unchanged.
bool TextToGUID(std::string_view text, TGUID& guid) {
  std::string braced;
  // The short form is wrapped so that one set of positions serves both. braced is declared outside
  // this block because text goes on pointing into it.
  if (text.size() == 36) {
    braced = "{" + std::string(text) + "}";
    text = braced;
  }
  if (text.size() != 38 || text[0] != '{' || text[37] != '}') return false;
  // Each dash sits one place later than in the bare form, because of the brace: the first is at 9,
  // not 8.
  if (text[9] != '-' || text[14] != '-' || text[19] != '-' || text[24] != '-') return false;
  for (size_t i = 1; i < 37; i++)
    if (i != 9 && i != 14 && i != 19 && i != 24 && HexDigitValue(text[i]) < 0) return false;
  // Braces, dashes and hex digits have all been checked by now, so bad input is answered with
  // false before parsing starts.
  guid = rtti::ParseGUID(text);
  return true;
}

// --- class registry ------------------------------------------------------------

namespace {
// Case-insensitive hashing and comparison, usable with string_view keys.
struct TNameHash {
  using is_transparent = void;
  // Letters are folded to upper case before mixing, so names that TNameEqual treats as equal also
  // hash alike. Changing the folding on one side only would make lookups miss. The uint8_t cast
  // keeps the table index from going negative where char is signed.
  size_t operator()(std::string_view s) const {
    size_t h = 14695981039346656037ull;
    for (char c : s) h = (h ^ UpperAnsi7Table[uint8_t(c)]) * 1099511628211ull;
    return h;
  }
};
// With is_transparent on both the hash and the comparison, find accepts a string_view directly and
// FindClass builds no temporary string.
struct TNameEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return SameTextIgnoreCase(a, b); }
};

// The map answers lookups by name while the vector keeps registration order, which the map does
// not. Both hold non-owning pointers and change together under the exclusive lock.
struct TClassRegistry {
  std::shared_mutex lock;
  std::unordered_map<std::string, const TClassInfo*, TNameHash, TNameEqual> byName;
  std::vector<const TClassInfo*> ordered;
};
// Built on first use because KAV_CLASS registers classes during static initialisation, whose order
// across source files is not fixed. It is never destroyed, so static destructors can still look
// classes up.
TClassRegistry& Registry() {
  static TClassRegistry* registry = new TClassRegistry;  // lives until the process ends
  return *registry;
}
}  // namespace

bool RegisterClass(const TClassInfo& cls) {
  TClassRegistry& r = Registry();
  std::unique_lock guard(r.lock);
  // emplace keeps an existing entry, so the first class registered under a name stays.
  auto [it, added] = r.byName.emplace(cls.Name, &cls);
  if (added) r.ordered.push_back(&cls);
  // Registering the same descriptor again still succeeds; false means another class already holds
  // this name, possibly in different letter case.
  return added || it->second == &cls;
}

const TClassInfo* FindClass(std::string_view name) {
  TClassRegistry& r = Registry();
  std::shared_lock guard(r.lock);
  auto it = r.byName.find(name);
  return it == r.byName.end() ? nullptr : it->second;
}

std::vector<const TClassInfo*> RegisteredClasses() {
  TClassRegistry& r = Registry();
  std::shared_lock guard(r.lock);
  // Returns a copy, made while the lock is held, so the caller can iterate without blocking
  // registrations.
  return r.ordered;
}

// --- builders ------------------------------------------------------------------

namespace rtti {

TTypeInfo* NewTypeInfo(TTypeKind kind, std::string name) {
  TTypeInfo* t = new TTypeInfo;
  t->Kind = kind;
  t->Name = std::move(name);
  return t;
}

TEnumInfo* NewEnumInfo(std::string name, std::string_view commaSeparatedNames) {
  TEnumInfo* e = new TEnumInfo;
  e->Name = std::move(name);
  // Position gives the ordinal: "clRed, clGreen, clBlue" yields 0, 1 and 2. The text comes from
  // the macro arguments, hence the trimming of the blanks after the commas.
  while (!commaSeparatedNames.empty()) {
    size_t comma = commaSeparatedNames.find(',');
    std::string_view item = Trim(commaSeparatedNames.substr(0, comma));
    // An explicit value would break the rule that a name's index is its ordinal, so it is refused
    // rather than ignored.
    if (item.find('=') != std::string_view::npos)
      RaiseError(e->Name + ": enumeration values must not be given explicit ordinals");
    // Empty items, such as the one after a trailing comma, are skipped without using up an
    // ordinal.
    if (!item.empty()) e->Names.emplace_back(item);
    if (comma == std::string_view::npos) break;
    commaSeparatedNames.remove_prefix(comma + 1);
  }
  return e;
}

TRecordInfo* NewRecordInfo() { return new TRecordInfo; }

TClassInfo* NewClassInfo(std::string name, std::string unitName, const TClassInfo* parent) {
  TClassInfo* c = new TClassInfo;
  c->Name = std::move(name);
  c->UnitName = std::move(unitName);
  c->Parent = parent;
  return c;
}

TInterfaceInfo* NewInterfaceInfo(std::string name, std::string unitName, const TGUID& iid,
                                 const TInterfaceInfo* parent) {
  TInterfaceInfo* i = new TInterfaceInfo;
  i->Name = std::move(name);
  i->UnitName = std::move(unitName);
  i->IID = iid;
  i->Parent = parent;
  return i;
}

void FinishClassInfo(TClassInfo* cls) {
  // Inherited properties come first, then the class's own in declaration order. The parent must
  // therefore be finished before its descendants.
  if (cls->Parent) cls->AllProps = cls->Parent->AllProps;
  // Stores pointers into Props, so the list must be complete by now: a property added later would
  // be absent from AllProps and could move the existing ones.
  for (const TPropInfo& p : cls->Props) cls->AllProps.push_back(&p);
  // Registration comes last, so a thread that finds the class by name sees it with AllProps
  // filled.
  RegisterClass(*cls);
}

void FinishRecordInfo(TRecordInfo* rec) {
  // Keeps pointers into Fields, so no field may be added after this call.
  for (const TRecordField& f : rec->Fields)
    if (f.Type->IsManaged) rec->ManagedFields.push_back(&f);
  // Fields may be listed in any order in KAV_RECORD, so declaration order does not guarantee
  // ascending offsets.
  std::stable_sort(
      rec->ManagedFields.begin(), rec->ManagedFields.end(),
      [](const TRecordField* a, const TRecordField* b) { return a->Offset < b->Offset; });
}

std::string DynArrayName(std::string_view elementName) {
  std::string r;
  // A "T" is added unless the name already starts with one followed by a capital: "Integer"
  // becomes "TIntegerDynArray", "TPoint" becomes "TPointDynArray", and "Text" becomes
  // "TTextDynArray" because its second letter is lower case.
  if (elementName.size() < 2 || elementName[0] != 'T' ||
      !(elementName[1] >= 'A' && elementName[1] <= 'Z'))
    r = "T";
  r += elementName;
  r += "DynArray";
  return r;
}

const TTypeInfo* RenamedType(const TTypeInfo& base, std::string name) {
  // A shallow copy: the new descriptor shares the structures that base points to, and only its
  // name and address differ.
  TTypeInfo* t = new TTypeInfo(base);
  t->Name = std::move(name);
  return t;
}

void RaiseError(const std::string& message) { throw EKavException(message); }

void GUIDTextError() { throw EKavException("invalid GUID text"); }

}  // namespace rtti

// --- root interfaces -----------------------------------------------------------

const TInterfaceInfo* KavInterfaceInfo(TypeTag<IInterface>) {
  // Filled by hand because TInterfaceBuilder requires a parent interface and this is the root. No
  // ToParent is set, which is where CastTo stops climbing.
  static const TInterfaceInfo* info = [] {
    TInterfaceInfo* i = rtti::NewInterfaceInfo(
        "IInterface", "KavInterface", KavGUID("{00000000-0000-0000-C000-000000000046}"), nullptr);
    i->TypeGetter = &TypeInfo<IInterface>;
    return i;
  }();
  return info;
}

const TTypeInfo& KavTypeInfo(TypeTag<IInterface>) {
  return rtti::InterfaceType<IInterface>("IInterface");
}

const TInterfaceInfo* KavInterfaceInfo(TypeTag<IInvokable>) {
  // Adds no methods of its own; the builder supplies the cast to IInterface, so interfaces derived
  // from this one can be converted all the way to the root.
  static const TInterfaceInfo* info =
      rtti::TInterfaceBuilder<IInvokable, IInterface>("IInvokable", TGUID{}, "KavInterface")
          .Build();
  return info;
}

const TTypeInfo& KavTypeInfo(TypeTag<IInvokable>) {
  return rtti::InterfaceType<IInvokable>("IInvokable");
}

}  // namespace kav
