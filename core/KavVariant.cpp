// Variant storage, copies and the registry of custom variant types.
#include "core/KavVariant.h"

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/KavException.h"

namespace kav {

// --- custom variant types -------------------------------------------------------

void TCustomVariantType::ToJSON(const TVarData&, TTextWriter&) const {}
void TCustomVariantType::ToJSONText(const TVarData&, RawUTF8& text) const { text += "null"; }
// False means that no order was found, and the int result is left unset. operator== then takes the
// two values as different.
bool TCustomVariantType::Compare(const TVarData&, const TVarData&, bool, int&) const {
  return false;
}
bool TCustomVariantType::CastTo(TVarData&, const TVarData&, uint16_t) const { return false; }
bool TCustomVariantType::CastFrom(TVarData&, const TVarData&) const { return false; }
bool TCustomVariantType::GetProperty(TVarData&, const TVarData&, std::string_view, bool) const {
  return false;
}
bool TCustomVariantType::SetProperty(TVarData&, std::string_view, const TVarData&) const {
  return false;
}
int64_t TCustomVariantType::Count(const TVarData&) const { return -1; }
bool TCustomVariantType::GetItem(TVarData&, const TVarData&, int64_t, bool) const { return false; }
bool TCustomVariantType::CallFunction(TVarData&, TVarData&, std::string_view, const TVarData*,
                                      size_t) const {
  return false;
}

namespace {
constexpr size_t MAX_CUSTOM_TYPES = varLastCustom - varFirstCustom + 1;
// Splits the table: slots below this index are given out in turn by RegisterCustomVariantType, the
// others only on request by RegisterCustomVariantTypeAt, so an automatic code cannot occupy a
// fixed one.
constexpr size_t FIRST_FIXED_SLOT = varFirstFixedCustom - varFirstCustom;

// One slot per type code, at index code - varFirstCustom. The slots are atomic so that lookups
// need no lock, and a filled slot is not emptied or replaced.
struct TCustomTypes {
  std::mutex lock;  // serialises registration only
  std::array<std::atomic<const TCustomVariantType*>, MAX_CUSTOM_TYPES> byCode{};
};

TCustomTypes& CustomTypes() {
  // The table is not destroyed at exit, so a static variant cleared late can still find its
  // handler.
  static TCustomTypes* types = new TCustomTypes;  // handlers live until the process ends
  return *types;
}

// The registered handler named name, or null; the registration lock is held.
const TCustomVariantType* FindByNameLocked(TCustomTypes& t, std::string_view name) {
  // Relaxed loads are enough because the stores are made under the same lock.
  for (auto& slot : t.byCode) {
    const TCustomVariantType* h = slot.load(std::memory_order_relaxed);
    if (h && h->Name() == name) return h;
  }
  return nullptr;
}
}  // namespace

// Registers by name: a second handler with a known name is destroyed on return and the caller gets
// the existing code. Otherwise the first free automatic slot is taken. The handler must not be
// null, as its name is read at once.
uint16_t RegisterCustomVariantType(std::unique_ptr<TCustomVariantType> handler) {
  TCustomTypes& t = CustomTypes();
  std::lock_guard guard(t.lock);
  if (const TCustomVariantType* h = FindByNameLocked(t, handler->Name())) return h->VarType();
  for (size_t i = 0; i < FIRST_FIXED_SLOT; i++) {
    if (t.byCode[i].load(std::memory_order_relaxed)) continue;
    // The table takes ownership here. The code is written into the handler before the release
    // store, so a lookup that loads the pointer with acquire also sees fVarType.
    TCustomVariantType* h = handler.release();
    h->fVarType = uint16_t(varFirstCustom + i);
    t.byCode[i].store(h, std::memory_order_release);
    return h->fVarType;
  }
  throw EKavException("too many custom variant types");
}

uint16_t RegisterCustomVariantTypeAt(std::unique_ptr<TCustomVariantType> handler,
                                     uint16_t varType) {
  // This check also keeps the slot index computed below within the table.
  if (varType < varFirstFixedCustom || varType > varLastCustom)
    throw EKavException("custom variant type code " + std::to_string(varType) +
                        " is not a fixed code");
  TCustomTypes& t = CustomTypes();
  std::lock_guard guard(t.lock);
  // Repeating a registration with the same name and code succeeds. The same name under another
  // code throws, since handlers found by name must lead to a single code.
  if (const TCustomVariantType* h = FindByNameLocked(t, handler->Name())) {
    if (h->VarType() == varType) return varType;
    throw EKavException(std::string(handler->Name()) + " is already registered with code " +
                        std::to_string(h->VarType()));
  }
  auto& slot = t.byCode[varType - varFirstCustom];
  if (const TCustomVariantType* other = slot.load(std::memory_order_relaxed))
    throw EKavException("custom variant type code " + std::to_string(varType) +
                        " is already taken by " + std::string(other->Name()));
  TCustomVariantType* h = handler.release();
  h->fVarType = varType;
  slot.store(h, std::memory_order_release);
  return varType;
}

const TCustomVariantType* FindCustomVariantType(uint16_t varType) {
  // A reference to a custom value finds the same handler as the value itself, so callers that
  // would free or copy owned data test varByRef first.
  uint16_t code = uint16_t(varType & ~varByRef);
  if (code < varFirstCustom || code > varLastCustom) return nullptr;
  return CustomTypes().byCode[code - varFirstCustom].load(std::memory_order_acquire);
}

const TCustomVariantType* FindCustomVariantType(std::string_view name) {
  // Scans without the lock and may run during a registration, hence the acquire loads.
  for (auto& slot : CustomTypes().byCode) {
    const TCustomVariantType* h = slot.load(std::memory_order_acquire);
    if (h && h->Name() == name) return h;
  }
  return nullptr;
}

// --- TVarData operations --------------------------------------------------------

void VarClear(TVarData& v) {
  // Switches on the whole type, reference bit included: varString | varByRef falls to the default
  // case and its text is not deleted, because a reference does not own its target.
  switch (v.VType) {
    case varString:
      // Text marked varArenaText does not belong to this variant, so only the pointer is dropped.
      if (!(v.Reserved1 & varArenaText)) delete static_cast<std::string*>(v.VAny);
      break;
    case varOleStr:
    case varUString:
      delete static_cast<KavUnicode*>(v.VAny);
      break;
    default:
      if (!(v.VType & varByRef))
        if (const TCustomVariantType* h = FindCustomVariantType(v.VType)) {
          h->Clear(v);
          break;
        }
      break;
  }
  VarInit(v);
}

// Gives the variant its own heap copy of arena text. Call it only while varArenaText is set: for a
// string already owned, the new pointer would replace the only one to the old string and leak it.
void VarOwnArenaText(TVarData& v) noexcept {
  // Called from the moves of Variant, which cannot fail: out of memory here
  // ends the process, as it would in any other noexcept path.
  if (v.VType == varString) v.VAny = new std::string(*static_cast<const std::string*>(v.VAny));
  // With the mark gone, VarClear deletes the copy like any owned string.
  v.Reserved1 = uint16_t(v.Reserved1 & ~varArenaText);
}

// Builds the copy aside and clears dst only at the end. An exception on the way leaves dst as it
// was, and src may be part of what dst owns.
void VarCopy(TVarData& dst, const TVarData& src, bool byReference) {
  if (&dst == &src) return;
  TVarData copy{};
  switch (src.VType) {
    case varString:
      // The copy starts zeroed, without the varArenaText mark, so copied arena text becomes an
      // ordinary owned string.
      copy.VType = varString;
      copy.VAny = new std::string(*static_cast<const std::string*>(src.VAny));
      break;
    case varOleStr:
    case varUString:
      copy.VType = src.VType;
      copy.VAny = new KavUnicode(*static_cast<const KavUnicode*>(src.VAny));
      break;
    default:
      // A reference skips the handler and is copied bit by bit below; both variants then point to
      // the same target.
      if (!(src.VType & varByRef))
        if (const TCustomVariantType* h = FindCustomVariantType(src.VType)) {
          h->Copy(copy, src, byReference);
          break;
        }
      copy = src;  // plain values and references
      break;
  }
  VarClear(dst);
  dst = copy;
}

// Follows references from variant to variant, at most 16 of them so that a cycle ends. References
// to plain types, such as varInteger | varByRef, are returned as they are.
const TVarData& VarDeref(const TVarData& v) {
  const TVarData* p = &v;
  for (int depth = 0; p->VType == (varVariant | varByRef) && p->VPointer && depth < 16; depth++)
    p = static_cast<const TVarData*>(p->VPointer);
  return *p;
}

void VarCopyDeref(TVarData& dst, const TVarData& src) {
  const TVarData& s = VarDeref(src);
  // Direct values, and references with a null pointer, have nothing to read through and take the
  // ordinary copy.
  if (!(s.VType & varByRef) || !s.VPointer) {
    VarCopy(dst, s);
    return;
  }
  TVarData v{};
  v.VType = uint16_t(s.VType & ~varByRef);
  const void* p = s.VPointer;
  // The pointer leads to a bare value, not to a TVarData, so each case copies exactly the width of
  // its type.
  switch (v.VType) {
    case varSmallint:
      std::memcpy(&v.VSmallInt, p, 2);
      break;
    case varInteger:
      std::memcpy(&v.VInteger, p, 4);
      break;
    case varSingle:
      std::memcpy(&v.VSingle, p, 4);
      break;
    // These five types are all eight bytes wide, and copying through VInt64 relies on their fields
    // sharing storage.
    case varDouble:
    case varDate:
    case varCurrency:
    case varInt64:
    case varUInt64:
      std::memcpy(&v.VInt64, p, 8);
      break;
    case varBoolean:
      std::memcpy(&v.VBoolean, p, 2);
      break;
    case varShortInt:
    case varByte:
      std::memcpy(&v.VByte, p, 1);
      break;
    case varWord:
      std::memcpy(&v.VWord, p, 2);
      break;
    case varLongWord:
      std::memcpy(&v.VLongWord, p, 4);
      break;
    case varString:
      // The pointer leads to the string object itself. Copying it makes the result independent of
      // the target's lifetime.
      v.VAny = new std::string(*static_cast<const std::string*>(p));
      break;
    case varOleStr:
    case varUString:
      v.VAny = new KavUnicode(*static_cast<const KavUnicode*>(p));
      break;
    default: {
      // A custom type referenced: copy the referenced variant through its handler.
      if (const TCustomVariantType* h = FindCustomVariantType(v.VType)) {
        TVarData tmp{};
        h->Copy(tmp, *static_cast<const TVarData*>(p), false);
        VarClear(dst);
        dst = tmp;
        return;
      }
      // Without a known width or a handler the value cannot be read, so dst receives a zeroed
      // TVarData instead of the reference.
      v = TVarData{};
      break;
    }
  }
  VarClear(dst);
  dst = v;
}

// --- Variant ---------------------------------------------------------------------

Variant::Variant(bool v) : Variant() {
  fData.VType = varBoolean;
  // True sets all 16 bits, as in the VARIANT_TRUE of Windows; readers here test only for non-zero.
  fData.VBoolean = v ? 0xFFFF : 0;
}
Variant::Variant(int32_t v) : Variant() {
  fData.VType = varInteger;
  fData.VInteger = v;
}
Variant::Variant(uint32_t v) : Variant() {
  fData.VType = varLongWord;
  fData.VLongWord = v;
}
Variant::Variant(int64_t v) : Variant() {
  fData.VType = varInt64;
  fData.VInt64 = v;
}
Variant::Variant(uint64_t v) : Variant() {
  fData.VType = varUInt64;
  fData.VUInt64 = v;
}
Variant::Variant(double v) : Variant() {
  fData.VType = varDouble;
  fData.VDouble = v;
}
Variant::Variant(Currency v) : Variant() {
  fData.VType = varCurrency;
  // Stores the scaled integer, so 1.5 is kept as 15000 and nothing is rounded.
  fData.VCurrency = v.Raw;
}
Variant::Variant(TDateTime v) : Variant() {
  fData.VType = varDate;
  fData.VDate = v.Value;
}
Variant::Variant(std::string_view utf8) : Variant() {
  // Allocates before setting the type. The delegated constructor has already completed, so if new
  // throws, the destructor runs and must not find varString without a string.
  fData.VAny = new std::string(utf8);
  fData.VType = varString;
}
Variant::Variant(const KavUnicode& utf16) : Variant() {
  fData.VAny = new KavUnicode(utf16);
  fData.VType = varUString;
}

Variant Variant::Null() {
  Variant v;
  v.fData.VType = varNull;
  return v;
}

// Stores the address of the target's data and copies nothing, so the target must outlive the
// result and stay in place.
Variant Variant::ByRef(Variant& target) {
  Variant v;
  v.fData.VType = varVariant | varByRef;
  v.fData.VPointer = &target.fData;
  return v;
}

// Takes over the contents bit by bit, then resets data so that owned text or a custom value has
// one owner and is freed once.
Variant Variant::Adopt(TVarData& data) {
  Variant v;
  v.fData = data;
  VarInit(data);
  return v;
}

bool Variant::IsString() const {
  uint16_t t = BaseType();
  return t == varString || t == varOleStr || t == varUString;
}

bool Variant::IsNumber() const {
  switch (BaseType()) {
    case varSmallint:
    case varInteger:
    case varSingle:
    case varDouble:
    case varCurrency:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
    case varUInt64:
      return true;
    default:
      return false;
  }
}

namespace {
// Reads a scalar value of the given base code stored directly or by reference.
template <class T>
T ReadScalar(const TVarData& d, const void* direct) {
  // Reads through the pointer for a reference and from the variant's own field otherwise; memcpy
  // needs no alignment.
  T v;
  std::memcpy(&v, (d.VType & varByRef) ? d.VPointer : direct, sizeof(T));
  return v;
}
}  // namespace

// Accepts integer and boolean types only. Floating-point, currency, date and text values return
// false and leave v untouched, so a fraction is not silently cut off.
bool Variant::ToInt64(int64_t& v) const {
  const TVarData& d = VarDeref(fData);
  if ((d.VType & varByRef) && !d.VPointer) return false;
  switch (d.VType & ~varByRef) {
    case varSmallint:
      v = ReadScalar<int16_t>(d, &d.VSmallInt);
      return true;
    case varInteger:
      v = ReadScalar<int32_t>(d, &d.VInteger);
      return true;
    case varShortInt:
      v = ReadScalar<int8_t>(d, &d.VShortInt);
      return true;
    case varByte:
      v = ReadScalar<uint8_t>(d, &d.VByte);
      return true;
    case varWord:
      v = ReadScalar<uint16_t>(d, &d.VWord);
      return true;
    case varLongWord:
      v = ReadScalar<uint32_t>(d, &d.VLongWord);
      return true;
    case varInt64:
      v = ReadScalar<int64_t>(d, &d.VInt64);
      return true;
    case varUInt64:
      // Values from 2^63 up come out negative: 2^64 - 1 gives -1. Callers that care must look at
      // the type too, as operator== does.
      v = int64_t(ReadScalar<uint64_t>(d, &d.VUInt64));
      return true;
    case varBoolean:
      v = ReadScalar<uint16_t>(d, &d.VBoolean) != 0;
      return true;
    default:
      return false;
  }
}

bool Variant::ToDouble(double& v) const {
  const TVarData& d = VarDeref(fData);
  if ((d.VType & varByRef) && !d.VPointer) return false;
  switch (d.VType & ~varByRef) {
    case varSingle:
      v = ReadScalar<float>(d, &d.VSingle);
      return true;
    case varDouble:
      v = ReadScalar<double>(d, &d.VDouble);
      return true;
    case varDate:
      v = ReadScalar<double>(d, &d.VDate);
      return true;
    case varCurrency:
      v = double(ReadScalar<int64_t>(d, &d.VCurrency)) / 10000.0;
      return true;
    // Needs its own case, because the fallback through ToInt64 would make values from 2^63 up
    // negative.
    case varUInt64:
      v = double(ReadScalar<uint64_t>(d, &d.VUInt64));
      return true;
    default: {
      int64_t i;
      if (!ToInt64(i)) return false;
      v = double(i);
      return true;
    }
  }
}

bool Variant::ToBoolean(bool& v) const {
  int64_t i;
  if ((BaseType() & ~varByRef) == varBoolean || (IsNumber() && ToInt64(i))) {
    ToInt64(i);
    v = i != 0;
    return true;
  }
  return false;
}

// Returns a pointer to the stored string, not a copy, so it holds only until that string is
// changed or freed. UTF-16 text gives nullptr, as nothing is converted.
const RawUTF8* Variant::AsUTF8() const {
  const TVarData& d = VarDeref(fData);
  if (d.VType == varString) return static_cast<const RawUTF8*>(d.VAny);
  if (d.VType == (varString | varByRef)) return static_cast<const RawUTF8*>(d.VPointer);
  return nullptr;
}

const KavUnicode* Variant::AsUTF16() const {
  const TVarData& d = VarDeref(fData);
  uint16_t t = uint16_t(d.VType & ~varByRef);
  if (t != varOleStr && t != varUString) return nullptr;
  return static_cast<const KavUnicode*>((d.VType & varByRef) ? d.VPointer : d.VAny);
}

bool operator==(const Variant& a, const Variant& b) {
  const TVarData& x = VarDeref(a.fData);
  const TVarData& y = VarDeref(b.fData);
  uint16_t tx = a.BaseType(), ty = b.BaseType();
  if (const TCustomVariantType* h = FindCustomVariantType(tx)) {
    int r;
    // Compare's result is read only when it reports success; types that cannot be compared are
    // unequal.
    return h->Compare(x, y, false, r) && r == 0;
  }
  // An empty or null value equals only one of the same type, so neither matches 0 or empty text.
  if (tx <= varNull || ty <= varNull) return tx == ty;
  // One text side is enough to decide here: a string against a number finds no second string and
  // is unequal.
  if (a.IsString() || b.IsString()) {
    if (const RawUTF8* s = a.AsUTF8()) {
      const RawUTF8* t = b.AsUTF8();
      return t && *s == *t;
    }
    const KavUnicode* s = a.AsUTF16();
    const KavUnicode* t = b.AsUTF16();
    return s && t && *s == *t;
  }
  int64_t i, j;
  if (a.ToInt64(i) && b.ToInt64(j)) {
    bool ux = tx == varUInt64, uy = ty == varUInt64;
    // With one unsigned side, a negative result is either a true negative or a value from 2^63 up,
    // which the other type cannot hold. Without this test, int64 -1 would equal uint64 2^64 - 1.
    if (ux != uy && (i < 0 || j < 0)) return false;
    return i == j;
  }
  double d, e;
  // Reached when at least one side is not an integer, so an integer 2 equals a double 2.0 or a
  // currency of 20000 raw units.
  if (a.ToDouble(d) && b.ToDouble(e)) return d == e;
  return false;
}

const TTypeInfo& KavTypeInfo(TypeTag<Variant>) {
  // The static is set up once, even when several threads make the first call together.
  static const TTypeInfo* info = rtti::NewValueType<Variant>(TTypeKind::tkVariant, "Variant");
  return *info;
}

}  // namespace kav
