/*
 * Gives access to one field of a record through a descriptor built from its property, a byte
 * offset or a record type, in text, JSON, binary, SQL and variant form.
 * TSQLPropInfoRTTI::CreateFrom picks the descriptor class; after that, reads run through Holder
 * and ReadPtr, and writes through Modify, which decides between changing the field in place and
 * calling the setter. CopySameClassProp checks that both descriptors match before it lets
 * CopyNative cast and copy. GetBinary and SetBinary of a class must agree on width and length
 * prefix, and CompareValue and GetHash on folding and rounding. The custom descriptors at the end
 * locate their field without those two paths.
 */
#include "orm/TabrixPropInfoRTTI.h"

#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

#include "core/KavCase.h"
#include "core/KavCrc.h"
#include "core/KavDateTime.h"
#include "core/KavDynArray.h"
#include "core/KavDynArrayJSON.h"
#include "core/KavEncoding.h"
#include "core/KavException.h"
#include "core/KavFileBuffer.h"
#include "core/KavFormat.h"
#include "core/KavJSONObjectReader.h"
#include "core/KavJSONReader.h"
#include "core/KavNumbers.h"
#include "core/KavTextWriter.h"
#include "core/KavUnicode.h"
#include "core/KavVariantBinary.h"
#include "core/KavVariantText.h"
#include "core/KavVarInt.h"
#include "orm/TabrixFieldValues.h"
#include "orm/TabrixRecord.h"

namespace kav {

namespace {

// Folds both halves of the value into 32 bits before hashing, so the high half counts too while a
// small non-negative number hashes as its 32-bit form does: 5 folds to 5 ^ 0 = 5, the same input
// as in TSQLPropInfoRTTIInt32::GetHash. Different values can collide (-1 and 0 both fold to 0), so
// an equal hash does not prove equal values.
uint32_t HashInt64(int64_t v) {
  uint32_t folded = uint32_t(uint64_t(v)) ^ uint32_t(uint64_t(v) >> 32);
  return Crc32c(0, &folded, 4);
}

// The CRC starts from 0, as in HashInt64, which keeps the results of both helpers comparable for
// the same four bytes.
uint32_t HashBytes(const void* p, size_t n) { return Crc32c(0, p, n); }

// Compares instead of subtracting, since a - b can overflow for distant values. Each bracket is 0
// or 1, so 3 against 7 gives 0 - 1 = -1.
int Three(int64_t a, int64_t b) { return (a > b) - (a < b); }

// The compare call may return any negative or positive number, while callers promise exactly -1, 0
// or 1. Bytes count as unsigned, and a text that is a prefix of the other one comes first.
int ThreeBytes(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return (c > 0) - (c < 0);
}

// Reads a varuint32 length and that many bytes; null when they do not fit.
const uint8_t* ReadLengthPrefixed(const uint8_t* P, const uint8_t* PEnd, std::string_view& bytes) {
  // A null position passes straight through, so a failure earlier in a chain of reads stays a
  // failure.
  if (!P) return nullptr;
  uint32_t len = 0;
  P = DecodeVarUInt32(P, PEnd, len);
  // The bytes left are compared with len, not P + len with PEnd, because a huge length would move
  // the pointer outside the buffer before the test. For the input 03 61 62 63, P stands on 61
  // here, three bytes are left, and the view covers abc.
  if (!P || size_t(PEnd - P) < len) return nullptr;
  // The view points into the input buffer, so the caller has to use or copy the bytes while that
  // buffer lives.
  bytes = std::string_view(reinterpret_cast<const char*>(P), len);
  return P + len;
}

// Moves P on only after a complete read. On a null or short input both P and dest stay as they
// were, and the caller reports the failure as null. The bytes are taken in memory order without
// conversion.
bool ReadFixed(const uint8_t*& P, const uint8_t* PEnd, void* dest, size_t n) {
  if (!P || size_t(PEnd - P) < n) return false;
  memcpy(dest, P, n);
  P += n;
  return true;
}

void AddQuotedJSON(TTextWriter& W, std::string_view text) {
  W.Add('"');
  W.AddJSONEscape(text);
  W.Add('"');
}

// Tells a missing value from the text null: a null pointer or the bare word counts as missing,
// while a quoted "null" (wasString true) stays an ordinary four-letter text. The match is
// case-sensitive, so NULL is taken as text.
bool IsNullText(const char* Value, size_t Len, bool wasString) {
  return !Value || (!wasString && Len == 4 && memcmp(Value, "null", 4) == 0);
}

// The process-wide registry of descriptor factories by declared type.
struct TTypeRegistry {
  // Guards Map, since registrations and look-ups may come from different threads.
  std::mutex Lock;
  std::map<const TTypeInfo*, TSQLPropInfoRTTI::TFactory> Map;
};
// The local static is built on first use, so a static initializer in another source can register a
// factory whatever order the sources are initialized in.
TTypeRegistry& Registry() {
  static TTypeRegistry r;
  return r;
}

// Walks up the parents and matches by class name. The class itself counts when it is TSQLRecord,
// and a null class gives false.
bool InheritsFromRecord(const TClassInfo* c) {
  for (; c; c = c->Parent)
    if (c->Name == "TSQLRecord") return true;
  return false;
}

// The SQL text of an integer value (never quoted).
void IntegerValueText(int64_t v, RawUTF8& Result, bool* wasSQLString) {
  Result = Int64ToText(v);
  if (wasSQLString) *wasSQLString = false;
}

// An integer text in its canonical form; empty when it is no integer.
void NormalizeIntegerText(RawUTF8& Value) {
  // err tells whether the text is a whole number. A text such as abc therefore ends as the empty
  // text, which callers of NormalizeValue read as invalid.
  int err = 0;
  int64_t v = TextToInt64Checked(Value.c_str(), err);
  Value = err ? RawUTF8() : Int64ToText(v);
}

// A double whose cast to int64_t is defined: within [-2^63, 2^63), NaN not.
bool FitsInt64(double d) { return d >= -9223372036854775808.0 && d < 9223372036854775808.0; }

// An integer property set from a SQL value through set(int64_t): 64-bit
// integers as they are, doubles truncated toward zero when they fit 64 bits
// (refused otherwise), any other kind through its text.
template <class SetInteger>
bool SetIntegerFromSQLVar(const TSQLPropInfo& info, TObject* Instance, const TSQLVar& aValue,
                          SetInteger set) {
  switch (aValue.VType) {
    case ftInt64:
      set(aValue.VInt64);
      return true;
    case ftDouble:
      // The range test has to come before the cast, because casting a double outside the 64-bit
      // range is undefined behaviour. So -2.7 is stored as -2, while 1e19, an infinity or NaN
      // returns false and leaves the field as it was.
      if (!FitsInt64(aValue.VDouble)) return false;
      set(int64_t(aValue.VDouble));
      return true;
    default:
      // The qualified name calls the base version directly. A plain virtual call would return to
      // the override that called this helper and recurse without end.
      return info.TSQLPropInfo::SetFieldSQLVar(Instance, aValue);
  }
}

}  // namespace

// --- TSQLPropInfoRTTI ----------------------------------------------------------

TSQLPropInfoRTTI::TSQLPropInfoRTTI(const TPropInfo* aPropInfo, TSQLFieldType aSQLFieldType,
                                   int aPropIndex, std::vector<const TPropInfo*> aFlattenedProps)
    : TSQLPropInfo(aPropInfo->Name, aSQLFieldType,
                   aPropInfo->Stored ? TSQLPropInfoAttributes{} : TSQLPropInfoAttributes{aIsUnique},
                   aPropInfo->Index, aPropIndex),
      fPropInfo(aPropInfo),
      fPropType(aPropInfo->Type),
      fFlattenedProps(std::move(aFlattenedProps)) {
  fFromRTTI = true;
  // With a direct read the address of the field can be handed out. With a getter the value has to
  // be fetched into a temporary instead, as ReadPtr does.
  fGetterIsFieldPropOffset = aPropInfo->Access && aPropInfo->Access->ReadsField;
  // In-place access needs a direct read and no setter that would be bypassed: the property either
  // writes straight to the field or cannot be written at all. Modify tests WritesField once more,
  // so a read-only property is still left unchanged.
  fInPlaceCopySameClassPropOffset =
      fGetterIsFieldPropOffset &&
      (aPropInfo->Access->WritesField || !aPropInfo->Access->Writable);
  // A flattened property gets two names from the path of nested properties: City inside Address, a
  // class with published properties, gives Address.City as the unflattened name and Address_City
  // as the field name.
  if (!fFlattenedProps.empty()) {
    RawUTF8 dotted, underscored;
    for (const TPropInfo* p : fFlattenedProps) {
      dotted += p->Name;
      dotted += '.';
      const TClassInfo* cls = p->Type->ClassType();
      bool ownProps = cls && !cls->Props.empty();
      // Links before the last one are kept in both names. A last link whose class has no published
      // properties of its own appears only in the dotted name: for the path A, B with such a B, a
      // property X becomes A.B.X and A_X.
      if (ownProps || p != fFlattenedProps.back()) {
        underscored += p->Name;
        underscored += '_';
      }
    }
    // The dotted name is built first because it needs the plain fName, which the next line
    // replaces.
    fNameUnflattened = dotted + fName;
    fName = underscored + fName;
  }
}

// A null factory removes the registration. Descriptors that already exist are not affected,
// because the map is consulted only while CreateFrom makes a new one.
void TSQLPropInfoRTTI::RegisterTypeInfo(const TTypeInfo* aTypeInfo, TFactory aFactory) {
  TTypeRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.Lock);
  if (aFactory)
    r.Map[aTypeInfo] = aFactory;
  else
    r.Map.erase(aTypeInfo);
}

RawUTF8 TSQLPropInfoRTTI::GetSQLFieldRTTITypeName() const { return fPropType->Name; }

// Follows the flattening path from the record to the nested object that really holds the field;
// with an empty path that is Instance itself. A null object or address on the way gives null,
// which ReadPtr passes on and Modify treats as nothing to do. The const_cast lets the read and
// write paths share this walk.
TObject* TSQLPropInfoRTTI::Holder(const TObject* Instance) const {
  TObject* obj = const_cast<TObject*>(Instance);
  for (const TPropInfo* p : fFlattenedProps) {
    if (!obj) return nullptr;
    void* addr = p->FieldAddress(*obj);
    if (!addr) return nullptr;
    obj = ObjectOf(*p->Type, addr);
  }
  return obj;
}

void* TSQLPropInfoRTTI::GetFieldAddr(TObject* Instance) const {
  TObject* h = Holder(Instance);
  return h && fGetterIsFieldPropOffset ? fPropInfo->FieldAddress(*h) : nullptr;
}

// Returns either the field's own address or a temporary that the getter filled and scratch owns.
// The pointer, and a reference made from it, is valid only while scratch lives, so callers declare
// scratch in their own scope. A comparison of two instances needs two of them, or the second read
// would free the first value.
const void* TSQLPropInfoRTTI::ReadPtr(const TObject* Instance,
                                      std::unique_ptr<TTypedValue>& scratch) const {
  TObject* h = Holder(Instance);
  if (!h) return nullptr;
  if (fGetterIsFieldPropOffset) return fPropInfo->FieldAddress(*h);
  scratch = std::make_unique<TTypedValue>(fPropType);
  fPropInfo->GetValue(*h, scratch->Data());
  return scratch->Data();
}

// The common path for changing a field: change receives a pointer to a value of the declared type
// and alters it. Descendants pass a lambda and need not know whether the property has a setter.
template <class F>
void TSQLPropInfoRTTI::Modify(TObject* Instance, F&& change) const {
  TObject* h = Holder(Instance);
  if (!h) return;
  // Without a setter the change is made straight in the field, and nothing else has to run.
  if (fInPlaceCopySameClassPropOffset && fPropInfo->Access->WritesField) {
    change(fPropInfo->FieldAddress(*h));
    return;
  }
  // A read-only property is skipped silently, so a caller gets no sign that nothing was stored.
  if (!fPropInfo->Access->Writable) return;
  TTypedValue v(fPropType);
  // The current value is read into the temporary first, so a change that touches only part of it
  // starts from the real content. The setter then runs once, with the finished value.
  fPropInfo->GetValue(*h, v.Data());
  change(v.Data());
  fPropInfo->SetValue(*h, v.Data());
}

void TSQLPropInfoRTTI::CopyNative(const TObject* Source, const TSQLPropInfoRTTI& DestInfo,
                                  TObject* Dest) const {
  std::unique_ptr<TTypedValue> scratch;
  const void* src = ReadPtr(Source, scratch);
  // Without a reachable source value, or for a type that has no copy operation, the copy is left
  // to the base class.
  if (!src || !fPropType->Ops.Copy) {
    TSQLPropInfo::CopySameClassProp(Source, &DestInfo, Dest);
    return;
  }
  // The copy runs inside Modify, so a setter on the destination is still called.
  DestInfo.Modify(Dest, [&](void* d) { fPropType->Ops.Copy(d, src); });
}

void TSQLPropInfoRTTI::CopySameClassProp(const TObject* Source, const TSQLPropInfo* DestInfo,
                                         TObject* Dest) const {
  if (!Source || !DestInfo || !Dest) return;
  // The same descriptor class makes the cast valid, and the same declared type makes the value
  // layouts match. Both tests matter, because the overrides of CopyNative cast DestInfo to their
  // own class without checking again. An enum copied to a field of a different enum type therefore
  // takes the base class's route.
  if (&DestInfo->ClassInfo() == &ClassInfo()) {
    const auto& dest = static_cast<const TSQLPropInfoRTTI&>(*DestInfo);
    if (dest.fPropType == fPropType) {
      CopyNative(Source, dest, Dest);
      return;
    }
  }
  TSQLPropInfo::CopySameClassProp(Source, DestInfo, Dest);
}

// --- CreateFrom --------------------------------------------------------------

namespace {

// Nullable types are variants by layout; what tells them apart is the address of their descriptor,
// made once for each type by the macro further down. Other types give sftUnknown, which CreateFrom
// reads as not nullable.
TSQLFieldType NullableKind(const TTypeInfo* t) {
  if (t == TypeInfo<TNullableInteger>()) return sftInteger;
  if (t == TypeInfo<TNullableUTF8Text>()) return sftUTF8Text;
  if (t == TypeInfo<TNullableBoolean>()) return sftBoolean;
  if (t == TypeInfo<TNullableFloat>()) return sftFloat;
  if (t == TypeInfo<TNullableCurrency>()) return sftCurrency;
  if (t == TypeInfo<TNullableDateTime>()) return sftDateTime;
  if (t == TypeInfo<TNullableTimeLog>()) return sftTimeLog;
  return sftUnknown;
}

}  // namespace

// Tries nullable types first, then registered factories, then the field kind and, for the kinds
// left over, the type family. A type that matches none of them gives null, or an exception when
// the options ask for one.
std::unique_ptr<TSQLPropInfo> TSQLPropInfoRTTI::CreateFrom(
    const TPropInfo* aPropInfo, int aPropIndex, std::vector<const TPropInfo*> aFlattenedProps,
    TSQLPropInfoListOptions aOptions) {
  if (!aPropInfo) throw CreateUTF8<EORMException>("Invalid %.CreateFrom(nil) call",
                                                  {"TSQLPropInfoRTTI"});
  const TTypeInfo& t = *aPropInfo->Type;
  auto& chain = aFlattenedProps;
  std::unique_ptr<TSQLPropInfo> result;
  TSQLFieldType nullable = NullableKind(&t);
  TSQLFieldType kind = nullable != sftUnknown ? sftNullable : SQLFieldTypeOfType(t);
  // Nullable types are settled before the registry is asked, so a factory registered for one of
  // them is not consulted. The path may be moved here because no other branch of this call uses it
  // afterwards.
  if (nullable != sftUnknown) {
    result = std::make_unique<TSQLPropInfoRTTIVariant>(aPropInfo, nullable, aPropIndex,
                                                       std::move(chain), true);
  } else {
    TFactory factory = nullptr;
    {
      // The lock covers only the look-up. The factory runs after the lock is released, so it may
      // call RegisterTypeInfo itself without blocking on the same mutex.
      TTypeRegistry& r = Registry();
      std::lock_guard<std::mutex> lock(r.Lock);
      auto it = r.Map.find(&t);
      if (it != r.Map.end()) factory = it->second;
    }
    if (factory) {
      result = factory(aPropInfo, kind, aPropIndex);
    } else {
      switch (kind) {
        case sftEnumerate:
        case sftBoolean:
          result = std::make_unique<TSQLPropInfoRTTIEnum>(aPropInfo, kind, aPropIndex, chain);
          break;
        case sftID:
          // An ID property of another type family gets no descriptor and ends in the unhandled
          // case below.
          if (t.Kind == TTypeKind::tkInt64)
            result = std::make_unique<TSQLPropInfoRTTIID>(aPropInfo, kind, aPropIndex, chain);
          break;
        case sftRecord:
          result = std::make_unique<TSQLPropInfoRTTIRecordReference>(aPropInfo, kind, aPropIndex,
                                                                     chain);
          break;
        case sftDateTime:
          result = std::make_unique<TSQLPropInfoRTTIDateTime>(aPropInfo, kind, aPropIndex, chain);
          break;
        case sftTimeLog:
        case sftModTime:
        case sftCreateTime:
          result = std::make_unique<TSQLPropInfoRTTITimeLog>(aPropInfo, kind, aPropIndex, chain);
          break;
        case sftCurrency:
          result = std::make_unique<TSQLPropInfoRTTICurrency>(aPropInfo, kind, aPropIndex, chain);
          break;
        case sftObject:
          result = std::make_unique<TSQLPropInfoRTTIObject>(aPropInfo, kind, aPropIndex, chain);
          break;
        case sftVariant:
          result = std::make_unique<TSQLPropInfoRTTIVariant>(aPropInfo, kind, aPropIndex, chain);
          break;
        case sftBlob:
          result = std::make_unique<TSQLPropInfoRTTIRawBlob>(aPropInfo, kind, aPropIndex, chain);
          break;
        case sftBlobDynArray:
          result = std::make_unique<TSQLPropInfoRTTIDynArray>(aPropInfo, kind, aPropIndex, chain);
          break;
        case sftUTF8Custom:
          result = std::make_unique<TSQLPropInfoCustomJSON>(aPropInfo, aPropIndex, chain);
          break;
        case sftMany:
          result = std::make_unique<TSQLPropInfoRTTIMany>(aPropInfo, kind, aPropIndex, chain);
          break;
        case sftTID:
          result = std::make_unique<TSQLPropInfoRTTITID>(aPropInfo, kind, aPropIndex, chain);
          break;
        case sftRecordVersion:
          result =
              std::make_unique<TSQLPropInfoRTTIRecordVersion>(aPropInfo, kind, aPropIndex, chain);
          break;
        case sftSessionUserID:
          result = std::make_unique<TSQLPropInfoRTTIInt64>(aPropInfo, kind, aPropIndex, chain);
          break;
        // These two kinds have no descriptor that can be built from a property, so result stays
        // null.
        case sftUnknown:
        case sftBlobCustom:
          break;
        default:  // the type family decides
          switch (t.Kind) {
            case TTypeKind::tkInteger:
              result = std::make_unique<TSQLPropInfoRTTIInt32>(aPropInfo, kind, aPropIndex, chain);
              break;
            case TTypeKind::tkChar:
            case TTypeKind::tkWChar:
              result = std::make_unique<TSQLPropInfoRTTIChar>(aPropInfo, kind, aPropIndex, chain);
              break;
            case TTypeKind::tkFloat:
              // The double descriptor moves its value as 8 raw bytes (see its CopyNative), so a
              // floating type of another size must not reach it. Such a type stays unhandled.
              if (t.FloatType == TFloatType::ftDouble)
                result =
                    std::make_unique<TSQLPropInfoRTTIDouble>(aPropInfo, kind, aPropIndex, chain);
              break;
            case TTypeKind::tkSet:
              result = std::make_unique<TSQLPropInfoRTTISet>(aPropInfo, kind, aPropIndex, chain);
              break;
            case TTypeKind::tkLString:
              // The code page picks the class: UTF-16 units kept in a byte string, UTF-8 text, or
              // another code page that needs conversion. A raw byte string that arrives here stays
              // unhandled; such content is served through the sftBlob case above.
              if (t.CodePage == CP_UTF16)
                result = std::make_unique<TSQLPropInfoRTTIRawUnicode>(aPropInfo, kind, aPropIndex,
                                                                      chain);
              else if (t.CodePage == CP_UTF8)
                result =
                    std::make_unique<TSQLPropInfoRTTIRawUTF8>(aPropInfo, kind, aPropIndex, chain);
              else if (t.CodePage != CP_RAWBYTESTRING)
                result = std::make_unique<TSQLPropInfoRTTIAnsi>(aPropInfo, kind, aPropIndex, chain);
              break;
            case TTypeKind::tkWString:
              result = std::make_unique<TSQLPropInfoRTTIWide>(aPropInfo, kind, aPropIndex, chain);
              break;
            case TTypeKind::tkInt64:
              result = std::make_unique<TSQLPropInfoRTTIInt64>(aPropInfo, kind, aPropIndex, chain);
              break;
            case TTypeKind::tkUString:
              result =
                  std::make_unique<TSQLPropInfoRTTIUnicode>(aPropInfo, kind, aPropIndex, chain);
              break;
            default:
              break;
          }
      }
    }
  }
  // Without the option the caller receives null, which TSQLPropInfoList::Add answers with -1, so a
  // list can be built without that property.
  if (!result && aOptions.Contains(pilRaiseEORMExceptionIfNotHandled))
    throw CreateUTF8<EORMException>("%.CreateFrom: Unhandled %/% type for property %",
                                    {"TSQLPropInfoRTTI", kav::GetSQLFieldTypeName(kind),
                                     TypeKindName(t.Kind), aPropInfo->Name});
  return result;
}

// --- Int32 -------------------------------------------------------------------

int64_t TSQLPropInfoRTTIInt32::GetOrd(const TObject* Instance) const {
  // A field that cannot be reached, for instance behind a null nested object, reads as 0. The
  // declared type is handed to GetOrdValue, so one method serves integers, enums, sets and
  // characters of different widths.
  std::unique_ptr<TTypedValue> scratch;
  const void* p = ReadPtr(Instance, scratch);
  return p ? GetOrdValue(*fPropType, p) : 0;
}

void TSQLPropInfoRTTIInt32::SetOrd(TObject* Instance, int64_t Value) const {
  Modify(Instance, [&](void* p) { SetOrdValue(*fPropType, p, Value); });
}

void TSQLPropInfoRTTIInt32::SetValue(TObject* Instance, const char* Value, size_t,
                                     bool) const {
  // A null Value resets the field to 0 and does not leave the old number. The length is ignored:
  // TextToInt64 gets only the pointer and so relies on the terminating zero.
  SetOrd(Instance, Value ? TextToInt64(Value) : 0);
}

void TSQLPropInfoRTTIInt32::GetValueVar(const TObject* Instance, bool, RawUTF8& Result,
                                        bool* wasSQLString) const {
  IntegerValueText(GetOrd(Instance), Result, wasSQLString);
}

void TSQLPropInfoRTTIInt32::NormalizeValue(RawUTF8& Value) const { NormalizeIntegerText(Value); }

void TSQLPropInfoRTTIInt32::GetFieldSQLVar(const TObject* Instance, TSQLVar& aValue,
                                           RawByteString&) const {
  aValue.VType = ftInt64;
  aValue.VInt64 = GetOrd(Instance);
}

// The setter is passed as a lambda, so the shared helper stores through SetOrd and with it through
// the property's own accessors.
bool TSQLPropInfoRTTIInt32::SetFieldSQLVar(TObject* Instance, const TSQLVar& aValue) const {
  return SetIntegerFromSQLVar(*this, Instance, aValue, [&](int64_t v) { SetOrd(Instance, v); });
}

void TSQLPropInfoRTTIInt32::GetBinary(const TObject* Instance, TFileBufferWriter& W) const {
  int64_t v = GetOrd(Instance);
  // Types of up to 4 bytes are written as a 32-bit variable-length number: 300 takes two bytes,
  // while -1 is written as 4294967295 and takes five. SetBinary decides by the same size test; if
  // the two ever differed, the reader would lose its place in the stream.
  if (fPropType->Size <= 4)
    W.WriteVarUInt32(uint32_t(v));
  else
    W.WriteVarUInt64(uint64_t(v));
}

const uint8_t* TSQLPropInfoRTTIInt32::SetBinary(TObject* Instance, const uint8_t* P,
                                                const uint8_t* PEnd) const {
  if (!P) return nullptr;
  if (fPropType->Size <= 4) {
    uint32_t v = 0;
    P = DecodeVarUInt32(P, PEnd, v);
    // A truncated number makes P null, and the field then keeps its old value.
    if (P) SetOrd(Instance, int64_t(v));
  } else {
    uint64_t v = 0;
    P = DecodeVarUInt64(P, PEnd, v);
    if (P) SetOrd(Instance, int64_t(v));
  }
  return P;
}

int TSQLPropInfoRTTIInt32::CompareValue(const TObject* Item1, const TObject* Item2, bool) const {
  // A three-way comparison: the difference of two 32-bit values overflows.
  return Three(GetOrd(Item1), GetOrd(Item2));
}

uint32_t TSQLPropInfoRTTIInt32::GetHash(const TObject* Instance, bool) const {
  // Only the low 32 bits are hashed. Equal values still hash equal, which is what look-ups depend
  // on.
  uint32_t v = uint32_t(GetOrd(Instance));
  return HashBytes(&v, 4);
}

void TSQLPropInfoRTTIInt32::GetJSONValues(const TObject* Instance, TTextWriter& W,
                                          TJSONSerializerSQLRecordOptions) const {
  W.Add(GetOrd(Instance));
}

void TSQLPropInfoRTTIInt32::CopyNative(const TObject* Source, const TSQLPropInfoRTTI& DestInfo,
                                       TObject* Dest) const {
  // Copies through GetOrd and SetOrd, so a getter or setter is respected on either side. The cast
  // relies on the class test in CopySameClassProp.
  static_cast<const TSQLPropInfoRTTIInt32&>(DestInfo).SetOrd(Dest, GetOrd(Source));
}

// --- Set, Enum ---------------------------------------------------------------

TSQLPropInfoRTTISet::TSQLPropInfoRTTISet(const TPropInfo* aPropInfo, TSQLFieldType aSQLFieldType,
                                         int aPropIndex,
                                         std::vector<const TPropInfo*> aFlattenedProps)
    : TSQLPropInfoRTTIInt32(aPropInfo, aSQLFieldType, aPropIndex, std::move(aFlattenedProps)),
      fSetEnumType(aPropInfo->Type->Enum) {}

TSQLPropInfoRTTIEnum::TSQLPropInfoRTTIEnum(const TPropInfo* aPropInfo,
                                           TSQLFieldType aSQLFieldType, int aPropIndex,
                                           std::vector<const TPropInfo*> aFlattenedProps)
    : TSQLPropInfoRTTIInt32(aPropInfo, aSQLFieldType, aPropIndex, std::move(aFlattenedProps)),
      fEnumType(aPropInfo->Type->Enum) {}

// Turns text into an ordinal with three outcomes: the value itself, 0 for missing text or an
// unknown name, and -1 for a number outside the enum. The -1 lets NormalizeValue report an invalid
// number as empty text, while SetValue stores 0 in its place.
int64_t TSQLPropInfoRTTIEnum::ParseOrdinal(const char* Value) const {
  if (!Value) return 0;
  const char* p = Value;
  while (*p > 0 && *p <= ' ') p++;
  // A sign counts only with a digit right behind it, so -1 is read as a number while a lone minus
  // is looked up as a name.
  bool numeric = (*p >= '0' && *p <= '9') || ((*p == '-' || *p == '+') && p[1] >= '0' &&
                                              p[1] <= '9');
  if (fSQLFieldType == sftBoolean) {
    // Any non-zero number means true: the text 2 is stored as 1. Among words only TRUE and YES
    // give 1, so an unknown word is false.
    if (numeric) return TextToInt64(Value) != 0 ? 1 : 0;
    return SameIdentifier(p, "TRUE") || SameIdentifier(p, "YES") ? 1 : 0;
  }
  // Without enum information the maximum is 0, so 0 is then the only number in range.
  int32_t max = fEnumType ? fEnumType->MaxValue() : 0;
  if (numeric) {
    int64_t v = TextToInt64(Value);
    // With a maximum of 3, the text 3 gives 3, and the texts 4 and -1 both give -1.
    return v < 0 || v > max ? -1 : v;
  }
  if (!fEnumType) return 0;
  int32_t found = FindEnumOrdinal(*fEnumType, p);
  return found < 0 ? 0 : found;
}

void TSQLPropInfoRTTIEnum::SetValue(TObject* Instance, const char* Value, size_t, bool) const {
  int64_t v = ParseOrdinal(Value);
  // An out-of-range number falls back to the first value of the enum, so the field does not
  // receive an ordinal without a name.
  SetOrd(Instance, v < 0 ? 0 : v);
}

void TSQLPropInfoRTTIEnum::GetValueVar(const TObject* Instance, bool ToSQL, RawUTF8& Result,
                                       bool* wasSQLString) const {
  // A boolean reads true or false in JSON but 1 or 0 in SQL, while an enum is written as its
  // number in both. The text is reported as unquoted in each case.
  int64_t v = GetOrd(Instance);
  if (fSQLFieldType == sftBoolean && !ToSQL)
    Result = v ? "true" : "false";
  else
    Result = Int64ToText(v);
  if (wasSQLString) *wasSQLString = false;
}

void TSQLPropInfoRTTIEnum::NormalizeValue(RawUTF8& Value) const {
  int64_t v = ParseOrdinal(Value.c_str());
  Value = v < 0 ? RawUTF8() : Int64ToText(v);
}

void TSQLPropInfoRTTIEnum::GetJSONValues(const TObject* Instance, TTextWriter& W,
                                         TJSONSerializerSQLRecordOptions) const {
  int64_t v = GetOrd(Instance);
  if (fSQLFieldType == sftBoolean)
    W.Add(v != 0);
  else
    W.Add(v);
}

void TSQLPropInfoRTTIEnum::GetVariant(const TObject* Instance, Variant& Dest) const {
  int64_t v = GetOrd(Instance);
  // The variant keeps a boolean as a boolean, while an enum value becomes a plain 32-bit integer.
  Dest = fSQLFieldType == sftBoolean ? Variant(v != 0) : Variant(int32_t(v));
}

// --- Char ----------------------------------------------------------------------

void TSQLPropInfoRTTIChar::SetValue(TObject* Instance, const char* Value, size_t ValueLen,
                                    bool wasString) const {
  uint32_t c = 0;
  // A null or an empty text stores the character 0.
  if (!IsNullText(Value, ValueLen, wasString) && ValueLen) {
    const char* p = Value;
    // Only the first character of the text is stored. An invalid UTF-8 sequence falls back to its
    // first byte taken as the code, so a lone byte E9 gives U+00E9. A code point too wide for the
    // field becomes a question mark: U+20AC fits a 2-byte field but not a 1-byte one.
    c = Utf8NextCodePoint(p, Value + ValueLen);
    if (c == InvalidCodePoint) c = uint8_t(Value[0]);
    if (c > 0xFFFF || (fPropType->Size == 1 && c > 0xFF)) c = '?';
  }
  SetOrd(Instance, c);
}

void TSQLPropInfoRTTIChar::GetValueVar(const TObject* Instance, bool ToSQL, RawUTF8& Result,
                                       bool* wasSQLString) const {
  // The mask keeps just the bits of the stored width, in case the ordinal comes back
  // sign-extended: -23 & 0xFF is 233, the byte E9.
  uint32_t c = uint32_t(GetOrd(Instance)) & (fPropType->Size == 1 ? 0xFF : 0xFFFF);
  // For SQL the character 0 stands for no value and is written as a bare null, which SetValue
  // reads back as 0.
  if (ToSQL && c == 0) {
    Result = "null";
    if (wasSQLString) *wasSQLString = false;
    return;
  }
  // Four bytes are enough, since the mask leaves codes up to 0xFFFF and UTF-8 needs at most three
  // bytes for those.
  char buf[4];
  Result.assign(buf, Utf8EncodeCodePoint(buf, c));
  if (wasSQLString) *wasSQLString = true;
}

// Any text is left as it is; the reduction to one character happens only in SetValue.
void TSQLPropInfoRTTIChar::NormalizeValue(RawUTF8&) const {}

void TSQLPropInfoRTTIChar::GetJSONValues(const TObject* Instance, TTextWriter& W,
                                         TJSONSerializerSQLRecordOptions Options) const {
  // Skips the Int32 version, which would write the character's number, and uses the base class's
  // general one. The two SQL methods below do the same.
  TSQLPropInfo::GetJSONValues(Instance, W, Options);
}

void TSQLPropInfoRTTIChar::GetFieldSQLVar(const TObject* Instance, TSQLVar& aValue,
                                          RawByteString& temp) const {
  TSQLPropInfo::GetFieldSQLVar(Instance, aValue, temp);
}

bool TSQLPropInfoRTTIChar::SetFieldSQLVar(TObject* Instance, const TSQLVar& aValue) const {
  return TSQLPropInfo::SetFieldSQLVar(Instance, aValue);
}

// --- Instance, ID, Many ----------------------------------------------------------

TSQLPropInfoRTTIInstance::TSQLPropInfoRTTIInstance(const TPropInfo* aPropInfo,
                                                   TSQLFieldType aSQLFieldType, int aPropIndex,
                                                   std::vector<const TPropInfo*> aFlattenedProps)
    : TSQLPropInfoRTTIInt32(aPropInfo, aSQLFieldType, aPropIndex, std::move(aFlattenedProps)),
      fObjectClass(aPropInfo->Type->ClassType()) {}

RawUTF8 TSQLPropInfoRTTIInstance::GetSQLFieldRTTITypeName() const {
  // Tools see the class of the nested object, or the name of the declared type when that type has
  // no class.
  return fObjectClass ? RawUTF8(fObjectClass->Name) : RawUTF8(fPropType->Name);
}

void TSQLPropInfoRTTIID::SetValue(TObject* Instance, const char* Value, size_t, bool) const {
  // A joined record's ID field follows its joined instance: a new value
  // would leave the two apart.
  if (auto* rec = Instance ? Instance->As<TSQLRecord>() : nullptr; rec && rec->FilledJoined())
    throw CreateUTF8<EORMException>("%(%).SetValue after Create*Joined", {ClassName(), Name()});
  SetOrd(Instance, Value ? TextToInt64(Value) : 0);
}

void TSQLPropInfoRTTIID::GetValueVar(const TObject* Instance, bool, RawUTF8& Result,
                                     bool* wasSQLString) const {
  IntegerValueText(GetOrd(Instance), Result, wasSQLString);
}

void TSQLPropInfoRTTIID::NormalizeValue(RawUTF8& Value) const { NormalizeIntegerText(Value); }

void TSQLPropInfoRTTIID::GetBinary(const TObject* Instance, TFileBufferWriter& W) const {
  W.WriteVarUInt64(uint64_t(GetOrd(Instance)));  // all 64 bits of the ID
}

// Reads the 64-bit form that GetBinary writes, without the size test of the Int32 version. A null
// result leaves the ID unchanged.
const uint8_t* TSQLPropInfoRTTIID::SetBinary(TObject* Instance, const uint8_t* P,
                                             const uint8_t* PEnd) const {
  if (!P) return nullptr;
  uint64_t v = 0;
  P = DecodeVarUInt64(P, PEnd, v);
  if (P) SetOrd(Instance, int64_t(v));
  return P;
}

// Hashes all 64 bits, where the inherited version would use only the low 32. The IDs 1 and
// 4294967297 share their low half but fold to 1 and 0, so they hash differently.
uint32_t TSQLPropInfoRTTIID::GetHash(const TObject* Instance, bool) const {
  return HashInt64(GetOrd(Instance));
}

void TSQLPropInfoRTTIID::GetJSONValues(const TObject* Instance, TTextWriter& W,
                                       TJSONSerializerSQLRecordOptions) const {
  W.Add(GetOrd(Instance));
}

void TSQLPropInfoRTTIMany::GetValueVar(const TObject*, bool, RawUTF8& Result,
                                       bool* wasSQLString) const {
  // This kind has no text form: the result is empty and unquoted whatever the instance holds.
  Result.clear();
  if (wasSQLString) *wasSQLString = false;
}

// --- Object --------------------------------------------------------------------

TObject* TSQLPropInfoRTTIObject::Object(const TObject* Instance) const {
  // Finds the nested object, or null when the holder, the address or the object is missing. It
  // goes to the field's address and does not call a getter, because the methods below may load
  // into the object or replace it where it is stored.
  TObject* h = Holder(Instance);
  if (!h) return nullptr;
  void* addr = fPropInfo->FieldAddress(*h);
  return addr ? ObjectOf(*fPropType, addr) : nullptr;
}

void TSQLPropInfoRTTIObject::SetValue(TObject* Instance, const char* Value, size_t ValueLen,
                                      bool wasString) const {
  TObject* h = Holder(Instance);
  if (!h) return;
  void* addr = fPropInfo->FieldAddress(*h);
  if (!addr) return;
  TObject* obj = ObjectOf(*fPropType, addr);
  // A null or empty text removes the object, but only one that the field owns. An object that
  // belongs to somebody else is left alone with its content.
  if (IsNullText(Value, ValueLen, wasString) || ValueLen == 0) {
    if (obj && fPropType->ClassStorage == TClassStorage::csOwned && fPropType->ResetObject)
      fPropType->ResetObject(addr, nullptr);
    return;
  }
  // An owned field without an object gets a new one of the declared class. SetOwnedObject takes
  // over the ownership while obj stays a plain pointer for the loading step. When it refuses, the
  // method has to stop, because obj must not be used any more.
  if (!obj && fPropType->ClassStorage == TClassStorage::csOwned && fObjectClass) {
    std::unique_ptr<TObject> created = fObjectClass->CreateInstance();
    if (!created) return;
    obj = created.get();
    if (!SetOwnedObject(*fPropType, addr, std::move(created))) return;
  }
  // Names in the JSON that the class does not know are skipped, so text written by a class with
  // more properties still loads.
  if (obj) ObjectLoadJSON(*obj, std::string_view(Value, ValueLen), {j2oIgnoreUnknownProperty});
}

void TSQLPropInfoRTTIObject::GetValueVar(const TObject* Instance, bool, RawUTF8& Result,
                                         bool* wasSQLString) const {
  TObject* obj = Object(Instance);
  Result = ObjectToJSONText(obj, woDontStoreDefault);
  // The flag is false without an object, so its text is not put in quotes.
  if (wasSQLString) *wasSQLString = obj != nullptr;
}

void TSQLPropInfoRTTIObject::GetFieldSQLVar(const TObject* Instance, TSQLVar& aValue,
                                            RawByteString& temp) const {
  TObject* obj = Object(Instance);
  if (!obj) {
    aValue.VType = ftNull;
    return;
  }
  // VText only borrows the text. temp owns it, so the caller must keep temp alive and unchanged
  // until the SQL value has been used.
  temp = ObjectToJSONText(obj, woDontStoreDefault);
  aValue.VType = ftUTF8;
  aValue.VText = temp.c_str();
}

bool TSQLPropInfoRTTIObject::SetFieldSQLVar(TObject* Instance, const TSQLVar& aValue) const {
  return TSQLPropInfo::SetFieldSQLVar(Instance, aValue);
}

void TSQLPropInfoRTTIObject::GetBinary(const TObject* Instance, TFileBufferWriter& W) const {
  TObject* obj = Object(Instance);
  // A missing object is written as an empty text, which SetBinary reads as a reset. The temporary
  // JSON lives until the end of the statement, which is long enough for the view. This form of
  // Write is the counterpart of ReadLengthPrefixed.
  W.Write(obj ? std::string_view(ObjectToJSONText(obj, woDontStoreDefault)) : std::string_view());
}

const uint8_t* TSQLPropInfoRTTIObject::SetBinary(TObject* Instance, const uint8_t* P,
                                                 const uint8_t* PEnd) const {
  std::string_view json;
  P = ReadLengthPrefixed(P, PEnd, json);
  if (!P) return nullptr;
  // An empty text stands for no object. The field is reset through SetValue and the read still
  // succeeds, because a missing object is valid content.
  if (json.empty()) {
    SetValue(Instance, nullptr, 0, false);
    return P;
  }
  TObject* h = Holder(Instance);
  void* addr = h ? fPropInfo->FieldAddress(*h) : nullptr;
  // From here on a failure returns null and so stops the reader: there is no holder, the object is
  // missing and cannot be created, or its JSON does not load.
  if (!addr) return nullptr;
  TObject* obj = ObjectOf(*fPropType, addr);
  // Unlike SetValue, which gives up silently, a refused creation is reported here, since the bytes
  // have been read but their value could not be stored.
  if (!obj && fPropType->ClassStorage == TClassStorage::csOwned && fObjectClass) {
    std::unique_ptr<TObject> created = fObjectClass->CreateInstance();
    obj = created.get();
    if (!obj || !SetOwnedObject(*fPropType, addr, std::move(created))) return nullptr;
  }
  if (!obj || !ObjectLoadJSON(*obj, json, {j2oIgnoreUnknownProperty})) return nullptr;
  return P;
}

int TSQLPropInfoRTTIObject::CompareValue(const TObject* Item1, const TObject* Item2,
                                         bool CaseInsensitive) const {
  // The inherited Int32 version would compare ordinals, which means nothing for an object field,
  // so the base class's general comparison is used. GetHash does the same to stay in step.
  return TSQLPropInfo::CompareValue(Item1, Item2, CaseInsensitive);
}

uint32_t TSQLPropInfoRTTIObject::GetHash(const TObject* Instance, bool CaseInsensitive) const {
  return TSQLPropInfo::GetHash(Instance, CaseInsensitive);
}

void TSQLPropInfoRTTIObject::GetJSONValues(const TObject* Instance, TTextWriter& W,
                                           TJSONSerializerSQLRecordOptions Options) const {
  TObject* obj = Object(Instance);
  RawUTF8 json = ObjectToJSONText(obj, woDontStoreDefault);
  // With jwoAsJsonNotAsString the object is nested as JSON; otherwise it is written as a JSON
  // string that holds the escaped JSON. A missing object is written bare in both cases.
  if (Options.Contains(jwoAsJsonNotAsString) || !obj)
    W.AddString(json);
  else
    AddQuotedJSON(W, json);
}

void TSQLPropInfoRTTIObject::GetVariant(const TObject* Instance, Variant& Dest) const {
  TObject* obj = Object(Instance);
  Dest = obj ? TDocVariant::NewJSON(ObjectToJSONText(obj, woDontStoreDefault), JSON_OPTIONS_FAST)
             : Variant::Null();
}

void TSQLPropInfoRTTIObject::CopyNative(const TObject* Source, const TSQLPropInfoRTTI& DestInfo,
                                        TObject* Dest) const {
  const auto& dest = static_cast<const TSQLPropInfoRTTIObject&>(DestInfo);
  TObject* src = Object(Source);
  TObject* dst = dest.Object(Dest);
  // Collections and string lists are refilled in place, so the destination object stays the same
  // instance and pointers to it remain valid.
  if (src && dst) {
    if (auto* sc = src->As<TCollection>()) {
      if (auto* dc = dst->As<TCollection>()) {
        dc->Clear();
        for (size_t i = 0; i < sc->Count(); i++) {
          TCollectionItem* item = dc->Add();
          // Each item is copied by way of JSON. The options are 0, without the woDontStoreDefault
          // used elsewhere, so that default values are written too and replace whatever a new item
          // starts with.
          if (item) ObjectLoadJSON(*item, ObjectToJSONText((*sc)[i], 0), {j2oIgnoreUnknownProperty});
        }
        return;
      }
    }
    if (auto* ss = src->As<TStrings>()) {
      if (auto* ds = dst->As<TStrings>()) {
        ds->Strings = ss->Strings;
        return;
      }
    }
  }
  // any other object: the destination gets a copy of the source object
  TObject* h = dest.Holder(Dest);
  void* addr = h ? dest.fPropInfo->FieldAddress(*h) : nullptr;
  if (!addr) return;
  // Without a source object an owned destination is reset, while a borrowed one keeps its content.
  if (!src) {
    if (dest.fPropType->ClassStorage == TClassStorage::csOwned && dest.fPropType->ResetObject)
      dest.fPropType->ResetObject(addr, nullptr);
    return;
  }
  // The copy is created from the source's actual class, which may be a descendant of the declared
  // one. It is filled before it replaces the old object, and when no instance can be created the
  // destination stays as it was.
  if (dest.fPropType->ClassStorage == TClassStorage::csOwned) {
    std::unique_ptr<TObject> copy = src->ClassInfo().CreateInstance();
    if (!copy) return;
    ObjectLoadJSON(*copy, ObjectToJSONText(src, 0), {j2oIgnoreUnknownProperty});
    SetOwnedObject(*dest.fPropType, addr, std::move(copy));
  } else if (dst) {
    // An object that the field does not own cannot be replaced, so the content is loaded into the
    // existing one.
    ObjectLoadJSON(*dst, ObjectToJSONText(src, 0), {j2oIgnoreUnknownProperty});
  }
}

// --- Int64 and descendants -----------------------------------------------------

int64_t TSQLPropInfoRTTIInt64::GetInt64(const TObject* Instance) const {
  // Works as GetOrd does for the shorter integers, with 0 for a field that cannot be reached.
  std::unique_ptr<TTypedValue> scratch;
  const void* p = ReadPtr(Instance, scratch);
  return p ? GetOrdValue(*fPropType, p) : 0;
}

void TSQLPropInfoRTTIInt64::SetInt64(TObject* Instance, int64_t Value) const {
  Modify(Instance, [&](void* p) { SetOrdValue(*fPropType, p, Value); });
}

void TSQLPropInfoRTTIInt64::SetValue(TObject* Instance, const char* Value, size_t, bool) const {
  SetInt64(Instance, Value ? TextToInt64(Value) : 0);
}

void TSQLPropInfoRTTIInt64::GetValueVar(const TObject* Instance, bool, RawUTF8& Result,
                                        bool* wasSQLString) const {
  IntegerValueText(GetInt64(Instance), Result, wasSQLString);
}

void TSQLPropInfoRTTIInt64::NormalizeValue(RawUTF8& Value) const { NormalizeIntegerText(Value); }

void TSQLPropInfoRTTIInt64::GetFieldSQLVar(const TObject* Instance, TSQLVar& aValue,
                                           RawByteString&) const {
  aValue.VType = ftInt64;
  aValue.VInt64 = GetInt64(Instance);
}

bool TSQLPropInfoRTTIInt64::SetFieldSQLVar(TObject* Instance, const TSQLVar& aValue) const {
  return SetIntegerFromSQLVar(*this, Instance, aValue, [&](int64_t v) { SetInt64(Instance, v); });
}

void TSQLPropInfoRTTIInt64::GetBinary(const TObject* Instance, TFileBufferWriter& W) const {
  // Takes 8 bytes for any value, unlike the variable length used for shorter integers and the ID.
  // The descendants inherit this layout, so a change here changes the stored form of references
  // and versions as well.
  W.Write8(uint64_t(GetInt64(Instance)));
}

const uint8_t* TSQLPropInfoRTTIInt64::SetBinary(TObject* Instance, const uint8_t* P,
                                                const uint8_t* PEnd) const {
  uint64_t v = 0;
  // ReadFixed checks the 8 bytes before SetInt64 is called, so truncated input leaves the field as
  // it was.
  if (!ReadFixed(P, PEnd, &v, 8)) return nullptr;
  SetInt64(Instance, int64_t(v));
  return P;
}

int TSQLPropInfoRTTIInt64::CompareValue(const TObject* Item1, const TObject* Item2, bool) const {
  return Three(GetInt64(Item1), GetInt64(Item2));
}

uint32_t TSQLPropInfoRTTIInt64::GetHash(const TObject* Instance, bool) const {
  return HashInt64(GetInt64(Instance));
}

void TSQLPropInfoRTTIInt64::GetJSONValues(const TObject* Instance, TTextWriter& W,
                                          TJSONSerializerSQLRecordOptions) const {
  W.Add(GetInt64(Instance));
}

void TSQLPropInfoRTTIInt64::CopyNative(const TObject* Source, const TSQLPropInfoRTTI& DestInfo,
                                       TObject* Dest) const {
  // Source and destination can each have accessors, which GetInt64 and SetInt64 respect. The cast
  // relies on the class test in CopySameClassProp.
  static_cast<const TSQLPropInfoRTTIInt64&>(DestInfo).SetInt64(Dest, GetInt64(Source));
}

TSQLPropInfoRTTIRecordReference::TSQLPropInfoRTTIRecordReference(
    const TPropInfo* aPropInfo, TSQLFieldType aSQLFieldType, int aPropIndex,
    std::vector<const TPropInfo*> aFlattenedProps)
    : TSQLPropInfoRTTIInt64(aPropInfo, aSQLFieldType, aPropIndex, std::move(aFlattenedProps)) {
  // Exactly this declared type switches cascading deletion on; the constructor below adds a second
  // rule based on the type's name.
  fCascadeDelete = aPropInfo->Type == TypeInfo<TRecordReferenceToBeDeleted>();
}

TSQLPropInfoRTTITID::TSQLPropInfoRTTITID(const TPropInfo* aPropInfo, TSQLFieldType aSQLFieldType,
                                         int aPropIndex,
                                         std::vector<const TPropInfo*> aFlattenedProps)
    : TSQLPropInfoRTTIRecordReference(aPropInfo, aSQLFieldType, aPropIndex,
                                      std::move(aFlattenedProps)) {
  // A typed ID names its target class in its own type name: TSQLClientID refers to TSQLClient, and
  // TSQLClientToBeDeletedID refers to the same class and also switches cascading deletion on.
  std::string_view name = fPropType->Name;
  // The plain TID can point at any table, so no class is looked up for it.
  if (name == "TID") return;
  constexpr std::string_view deleted = "ToBeDeletedID";
  std::string_view className;
  // The length test guarantees at least one character in front of the 13-character suffix and
  // keeps the substr position in range. A name without the suffix loses just its last two
  // characters.
  if (name.size() >= 14 && name.size() > deleted.size() &&
      SameIdentifier(name.substr(name.size() - deleted.size()), deleted)) {
    fCascadeDelete = true;
    className = name.substr(0, name.size() - deleted.size());
  } else if (name.size() > 2) {
    className = name.substr(0, name.size() - 2);
  }
  const TClassInfo* cls = FindClass(className);
  // When the name matches no known class, or a class that does not descend from TSQLRecord,
  // fRecordClass is not assigned and the descriptor still works as a plain 64-bit field.
  if (cls && InheritsFromRecord(cls)) fRecordClass = cls;
}

// --- Double, Currency, DateTime ------------------------------------------------

double TSQLPropInfoRTTIDouble::GetDouble(const TObject* Instance) const {
  // Covers getters and nested objects through ReadPtr; a field that cannot be reached reads as 0.
  std::unique_ptr<TTypedValue> scratch;
  const void* p = ReadPtr(Instance, scratch);
  return p ? GetFloatValue(*fPropType, p) : 0;
}

void TSQLPropInfoRTTIDouble::SetDouble(TObject* Instance, double Value) const {
  Modify(Instance, [&](void* p) { SetFloatValue(*fPropType, p, Value); });
}

void TSQLPropInfoRTTIDouble::SetValue(TObject* Instance, const char* Value, size_t, bool) const {
  SetDouble(Instance, Value ? TextToDouble(Value) : 0);
}

void TSQLPropInfoRTTIDouble::GetValueVar(const TObject* Instance, bool, RawUTF8& Result,
                                         bool* wasSQLString) const {
  Result = DoubleToText(GetDouble(Instance));
  if (wasSQLString) *wasSQLString = false;
}

void TSQLPropInfoRTTIDouble::NormalizeValue(RawUTF8& Value) const {
  int err = 0;
  double v = TextToDoubleChecked(Value.c_str(), err);
  Value = err ? RawUTF8() : DoubleToText(v);
}

void TSQLPropInfoRTTIDouble::GetFieldSQLVar(const TObject* Instance, TSQLVar& aValue,
                                            RawByteString&) const {
  aValue.VType = ftDouble;
  aValue.VDouble = GetDouble(Instance);
}

bool TSQLPropInfoRTTIDouble::SetFieldSQLVar(TObject* Instance, const TSQLVar& aValue) const {
  switch (aValue.VType) {
    case ftInt64:
      // Integers beyond 2^53 in magnitude can be rounded here, because a double has 53 bits of
      // precision.
      SetDouble(Instance, double(aValue.VInt64));
      return true;
    case ftDouble:
    case ftDate:
      SetDouble(Instance, aValue.VDouble);
      return true;
    case ftCurrency:
      // The engine delivers a currency as a whole number of ten-thousandths: 12345 becomes 1.2345.
      SetDouble(Instance, double(aValue.VCurrency) / 10000.0);
      return true;
    default:
      return TSQLPropInfo::SetFieldSQLVar(Instance, aValue);
  }
}

void TSQLPropInfoRTTIDouble::GetBinary(const TObject* Instance, TFileBufferWriter& W) const {
  // Written as the 8 bytes in memory, so the exact value comes back, which a rounded text form
  // could not promise.
  double v = GetDouble(Instance);
  W.Write(&v, 8);
}

const uint8_t* TSQLPropInfoRTTIDouble::SetBinary(TObject* Instance, const uint8_t* P,
                                                 const uint8_t* PEnd) const {
  double v = 0;
  if (!ReadFixed(P, PEnd, &v, 8)) return nullptr;
  SetDouble(Instance, v);
  return P;
}

int TSQLPropInfoRTTIDouble::CompareValue(const TObject* Item1, const TObject* Item2, bool) const {
  double a = GetDouble(Item1), b = GetDouble(Item2);
  // The tolerance is 1e-12, scaled by the smaller magnitude once that exceeds 1. For 1000000 and
  // 1000000.0000005 it is 1e-6, so the difference of 5e-7 counts as equal, while the same
  // difference near 1 does not. Equality is therefore not transitive: in a row of close values the
  // first and the last can differ.
  double eps = std::max(1e-12, 1e-12 * std::min(std::fabs(a), std::fabs(b)));
  if (std::fabs(a - b) <= eps) return 0;
  return a < b ? -1 : 1;
}

uint32_t TSQLPropInfoRTTIDouble::GetHash(const TObject* Instance, bool) const {
  // The text with 12 significant digits: values the comparison takes as equal
  // nearly always share it.
  char buf[MaxDoubleChars];
  size_t n = DoubleToChars(buf, GetDouble(Instance), 12);
  return HashBytes(buf, n);
}

void TSQLPropInfoRTTIDouble::GetJSONValues(const TObject* Instance, TTextWriter& W,
                                           TJSONSerializerSQLRecordOptions) const {
  W.AddDouble(GetDouble(Instance));
}

void TSQLPropInfoRTTIDouble::CopyNative(const TObject* Source, const TSQLPropInfoRTTI& DestInfo,
                                        TObject* Dest) const {
  std::unique_ptr<TTypedValue> scratch;
  const void* src = ReadPtr(Source, scratch);
  if (!src) return;
  // Copies the 8 bytes without conversion, so the value arrives bit for bit. This holds as long as
  // the declared type is 8 bytes wide, which CreateFrom tests for plain floating types.
  static_cast<const TSQLPropInfoRTTIDouble&>(DestInfo).Modify(Dest,
                                                              [&](void* d) { memcpy(d, src, 8); });
}

int64_t TSQLPropInfoRTTICurrency::GetCurrency(const TObject* Instance) const {
  // Works on the raw count of ten-thousandths (1.25 is 12500), so amounts stay exact instead of
  // passing through a double.
  std::unique_ptr<TTypedValue> scratch;
  const void* p = ReadPtr(Instance, scratch);
  return p ? static_cast<const Currency*>(p)->Raw : 0;
}

void TSQLPropInfoRTTICurrency::SetCurrency(TObject* Instance, int64_t Raw) const {
  Modify(Instance, [&](void* p) { static_cast<Currency*>(p)->Raw = Raw; });
}

void TSQLPropInfoRTTICurrency::SetValue(TObject* Instance, const char* Value, size_t,
                                        bool) const {
  SetCurrency(Instance, Value ? TextToCurrency64(Value) : 0);
}

void TSQLPropInfoRTTICurrency::GetValueVar(const TObject* Instance, bool, RawUTF8& Result,
                                           bool* wasSQLString) const {
  Result = Currency64ToText(GetCurrency(Instance));
  if (wasSQLString) *wasSQLString = false;
}

void TSQLPropInfoRTTICurrency::NormalizeValue(RawUTF8& Value) const {
  Value = Currency64ToText(TextToCurrency64(Value.c_str()));
}

void TSQLPropInfoRTTICurrency::GetFieldSQLVar(const TObject* Instance, TSQLVar& aValue,
                                              RawByteString&) const {
  aValue.VType = ftCurrency;
  aValue.VCurrency = GetCurrency(Instance);
}

bool TSQLPropInfoRTTICurrency::SetFieldSQLVar(TObject* Instance, const TSQLVar& aValue) const {
  switch (aValue.VType) {
    case ftCurrency:
      SetCurrency(Instance, aValue.VCurrency);
      return true;
    case ftInt64: {
      // An amount beyond what a currency holds is refused, not wrapped.
      int64_t raw;
      // Scales whole units to ten-thousandths: 12 becomes 120000. The product overflows for
      // amounts beyond about 9.2e14, and the field then keeps its old value.
      if (__builtin_mul_overflow(aValue.VInt64, int64_t(10000), &raw)) return false;
      SetCurrency(Instance, raw);
      return true;
    }
    case ftDouble: {
      // Rounds to the nearest ten-thousandth: 1.23456 gives 12345.6 and is stored as 12346. The
      // range is tested after rounding, on the very number that is cast.
      const double raw = std::round(aValue.VDouble * 10000.0);
      if (!FitsInt64(raw)) return false;
      SetCurrency(Instance, int64_t(raw));
      return true;
    }
    default:
      return TSQLPropInfo::SetFieldSQLVar(Instance, aValue);
  }
}

void TSQLPropInfoRTTICurrency::GetBinary(const TObject* Instance, TFileBufferWriter& W) const {
  // The raw count is written in 8 bytes, so SetBinary restores the amount without any rounding.
  W.Write8(uint64_t(GetCurrency(Instance)));
}

const uint8_t* TSQLPropInfoRTTICurrency::SetBinary(TObject* Instance, const uint8_t* P,
                                                   const uint8_t* PEnd) const {
  uint64_t v = 0;
  if (!ReadFixed(P, PEnd, &v, 8)) return nullptr;
  SetCurrency(Instance, int64_t(v));
  return P;
}

int TSQLPropInfoRTTICurrency::CompareValue(const TObject* Item1, const TObject* Item2,
                                           bool) const {
  return Three(GetCurrency(Item1), GetCurrency(Item2));
}

uint32_t TSQLPropInfoRTTICurrency::GetHash(const TObject* Instance, bool) const {
  return HashInt64(GetCurrency(Instance));
}

void TSQLPropInfoRTTICurrency::GetJSONValues(const TObject* Instance, TTextWriter& W,
                                             TJSONSerializerSQLRecordOptions) const {
  W.AddCurr64(GetCurrency(Instance));
}

namespace {
const char* SkipDateMarker(const char* Value, size_t& Len) {
  // Steps over the three marker bytes that can precede a date in a JSON string, and shortens Len
  // to match. Text without the marker, or shorter than it, comes back unchanged.
  if (Value && Len >= 3 && memcmp(Value, DateTimeMarker.data(), 3) == 0) {
    Len -= 3;
    return Value + 3;
  }
  return Value;
}
}  // namespace

void TSQLPropInfoRTTIDateTime::SetValue(TObject* Instance, const char* Value, size_t ValueLen,
                                        bool) const {
  Value = SkipDateMarker(Value, ValueLen);
  // Null, empty and marker-only text all store 0, the value for no date. ValueLen has already been
  // shortened by the line above, so a text that is only a marker counts as empty.
  SetDouble(Instance, Value && ValueLen ? ParseIso8601DateTime(Value, ValueLen).Value : 0);
}

void TSQLPropInfoRTTIDateTime::GetValueVar(const TObject* Instance, bool, RawUTF8& Result,
                                           bool* wasSQLString) const {
  Result = DateTimeToIsoText(TDateTime(GetDouble(Instance)));
  if (wasSQLString) *wasSQLString = true;
}

void TSQLPropInfoRTTIDateTime::NormalizeValue(RawUTF8& Value) const {
  Value = DateTimeToIsoText(ParseIso8601DateTime(Value));
}

void TSQLPropInfoRTTIDateTime::GetFieldSQLVar(const TObject* Instance, TSQLVar& aValue,
                                              RawByteString&) const {
  aValue.VType = ftDate;
  aValue.VDateTime = GetDouble(Instance);
}

bool TSQLPropInfoRTTIDateTime::SetFieldSQLVar(TObject* Instance, const TSQLVar& aValue) const {
  switch (aValue.VType) {
    case ftDate:
    case ftDouble:
      SetDouble(Instance, aValue.VDateTime);
      return true;
    default:
      return TSQLPropInfo::SetFieldSQLVar(Instance, aValue);
  }
}

int TSQLPropInfoRTTIDateTime::CompareValue(const TObject* Item1, const TObject* Item2,
                                           bool) const {
  // Compares the TimeLog numbers, not the doubles: two values that map to the same TimeLog are
  // equal here, which absorbs tiny floating-point differences. GetHash uses the same conversion,
  // and the two must be changed together.
  return Three(TimeLogFromDateTime(TDateTime(GetDouble(Item1))).Value,
               TimeLogFromDateTime(TDateTime(GetDouble(Item2))).Value);
}

uint32_t TSQLPropInfoRTTIDateTime::GetHash(const TObject* Instance, bool) const {
  return HashInt64(TimeLogFromDateTime(TDateTime(GetDouble(Instance))).Value);
}

void TSQLPropInfoRTTIDateTime::GetJSONValues(const TObject* Instance, TTextWriter& W,
                                             TJSONSerializerSQLRecordOptions) const {
  W.AddDateTime(TDateTime(GetDouble(Instance)), 'T', '"');
}

// --- 8-bit strings ---------------------------------------------------------------

TSQLPropInfoRTTIAnsi::TSQLPropInfoRTTIAnsi(const TPropInfo* aPropInfo,
                                           TSQLFieldType aSQLFieldType, int aPropIndex,
                                           std::vector<const TPropInfo*> aFlattenedProps)
    : TSQLPropInfoRTTI(aPropInfo, aSQLFieldType, aPropIndex, std::move(aFlattenedProps)) {
  uint32_t cp = aPropInfo->Type->CodePage;
  // Raw bytes and UTF-16 content have no 8-bit code page to convert with, so no engine is chosen
  // for them. SetValue and GetValueVar test fEngine and pass the bytes through when it is null.
  if (cp != CP_RAWBYTESTRING && cp != CP_UTF16) fEngine = &TKavAnsiConvert::Engine(cp);
}

const std::string& TSQLPropInfoRTTIAnsi::Text(const TObject* Instance,
                                              std::unique_ptr<TTypedValue>& scratch) const {
  // The returned reference can point to the field, into scratch or to this shared empty text, so
  // it must not outlive scratch or the instance.
  static const std::string empty;
  const void* p = ReadPtr(Instance, scratch);
  return p ? TextOf(p) : empty;
}

void TSQLPropInfoRTTIAnsi::SetText(TObject* Instance, std::string_view Value) const {
  // The length is given explicitly, so zero bytes inside the value survive, which the blob
  // descriptor depends on.
  Modify(Instance, [&](void* p) { TextOf(p).assign(Value.data(), Value.size()); });
}

void TSQLPropInfoRTTIAnsi::SetValue(TObject* Instance, const char* Value, size_t ValueLen,
                                    bool) const {
  if (!Value || !ValueLen) {
    SetText(Instance, {});
    return;
  }
  // Incoming text is UTF-8 and is converted to the field's own code page before it is stored.
  SetText(Instance, fEngine ? fEngine->UTF8ToAnsi(std::string_view(Value, ValueLen))
                            : std::string(Value, ValueLen));
}

void TSQLPropInfoRTTIAnsi::GetValueVar(const TObject* Instance, bool, RawUTF8& Result,
                                       bool* wasSQLString) const {
  std::unique_ptr<TTypedValue> scratch;
  const std::string& s = Text(Instance, scratch);
  Result = fEngine ? fEngine->AnsiToUTF8(s) : s;
  if (wasSQLString) *wasSQLString = true;
}

void TSQLPropInfoRTTIAnsi::GetBinary(const TObject* Instance, TFileBufferWriter& W) const {
  std::unique_ptr<TTypedValue> scratch;
  // Writes the stored bytes in the field's own code page, not as UTF-8, so SetBinary puts them
  // back without any conversion loss. Both sides must therefore use the same code page.
  W.Write(std::string_view(Text(Instance, scratch)));
}

const uint8_t* TSQLPropInfoRTTIAnsi::SetBinary(TObject* Instance, const uint8_t* P,
                                               const uint8_t* PEnd) const {
  std::string_view bytes;
  P = ReadLengthPrefixed(P, PEnd, bytes);
  if (P) SetText(Instance, bytes);
  return P;
}

namespace {
// Case-insensitive order of 8-bit text through a folding table.
int CompareFolded(std::string_view a, std::string_view b, const TByteTable& table) {
  // Orders by the folded bytes as unsigned values. When the common part is equal, the shorter text
  // comes first.
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; i++) {
    uint8_t ca = table[uint8_t(a[i])], cb = table[uint8_t(b[i])];
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return Three(int64_t(a.size()), int64_t(b.size()));
}
// Folds through a small stack buffer and carries the CRC from block to block, so the result equals
// the hash of the whole folded text. A 600-byte text goes through in blocks of 256, 256 and 88
// bytes.
uint32_t HashFolded(std::string_view s, const TByteTable& table) {
  char buf[256];
  uint32_t crc = 0;
  while (!s.empty()) {
    size_t n = std::min(s.size(), sizeof(buf));
    for (size_t i = 0; i < n; i++) buf[i] = char(table[uint8_t(s[i])]);
    crc = Crc32c(crc, buf, n);
    s.remove_prefix(n);
  }
  return crc;
}
}  // namespace

int TSQLPropInfoRTTIAnsi::CompareValue(const TObject* Item1, const TObject* Item2,
                                       bool CaseInsensitive) const {
  std::unique_ptr<TTypedValue> s1, s2;
  const std::string& a = Text(Item1, s1);
  const std::string& b = Text(Item2, s2);
  if (!CaseInsensitive) return ThreeBytes(a, b);
  // GetHash chooses its table by the same test. If the two choices differed, texts that are equal
  // here could hash differently.
  const TByteTable& table =
      fEngine && fEngine->CodePage() == CP_WINANSI ? UpperWinAnsiTable : UpperAnsi7Table;
  return CompareFolded(a, b, table);
}

uint32_t TSQLPropInfoRTTIAnsi::GetHash(const TObject* Instance, bool CaseInsensitive) const {
  std::unique_ptr<TTypedValue> scratch;
  const std::string& s = Text(Instance, scratch);
  if (!CaseInsensitive) return HashBytes(s.data(), s.size());
  const TByteTable& table =
      fEngine && fEngine->CodePage() == CP_WINANSI ? UpperWinAnsiTable : UpperAnsi7Table;
  return HashFolded(s, table);
}

void TSQLPropInfoRTTIAnsi::GetJSONValues(const TObject* Instance, TTextWriter& W,
                                         TJSONSerializerSQLRecordOptions) const {
  RawUTF8 text;
  // Goes through GetValueVar because the field can hold another code page, while the JSON output
  // is UTF-8.
  GetValueVar(Instance, false, text, nullptr);
  AddQuotedJSON(W, text);
}

void TSQLPropInfoRTTIAnsi::CopyNative(const TObject* Source, const TSQLPropInfoRTTI& DestInfo,
                                      TObject* Dest) const {
  std::unique_ptr<TTypedValue> scratch;
  const std::string& s = Text(Source, scratch);
  // Both fields have the same declared type and so the same code page, which is why the bytes can
  // be copied without conversion.
  static_cast<const TSQLPropInfoRTTIAnsi&>(DestInfo).SetText(Dest, s);
}

void TSQLPropInfoRTTIRawUTF8::SetValue(TObject* Instance, const char* Value, size_t ValueLen,
                                       bool) const {
  // The value is already UTF-8 and is stored without conversion; a null pointer gives an empty
  // text.
  SetText(Instance, Value ? std::string_view(Value, ValueLen) : std::string_view());
}

void TSQLPropInfoRTTIRawUTF8::GetValueVar(const TObject* Instance, bool, RawUTF8& Result,
                                          bool* wasSQLString) const {
  std::unique_ptr<TTypedValue> scratch;
  Result = Text(Instance, scratch);
  if (wasSQLString) *wasSQLString = true;
}

void TSQLPropInfoRTTIRawUTF8::GetFieldSQLVar(const TObject* Instance, TSQLVar& aValue,
                                             RawByteString& temp) const {
  std::unique_ptr<TTypedValue> scratch;
  // scratch ends with this call, so the text is copied into temp, which the caller keeps alive for
  // as long as VText is in use.
  temp = Text(Instance, scratch);
  aValue.VType = ftUTF8;
  aValue.VText = temp.c_str();
}

int TSQLPropInfoRTTIRawUTF8::CompareValue(const TObject* Item1, const TObject* Item2,
                                          bool CaseInsensitive) const {
  std::unique_ptr<TTypedValue> s1, s2;
  const std::string& a = Text(Item1, s1);
  const std::string& b = Text(Item2, s2);
  return CaseInsensitive ? Utf8CompareIgnoreCase(a, b) : ThreeBytes(a, b);
}

uint32_t TSQLPropInfoRTTIRawUTF8::GetHash(const TObject* Instance, bool CaseInsensitive) const {
  std::unique_ptr<TTypedValue> scratch;
  const std::string& s = Text(Instance, scratch);
  return CaseInsensitive ? Utf8HashIgnoreCase(s) : HashBytes(s.data(), s.size());
}

void TSQLPropInfoRTTIRawUTF8::GetJSONValues(const TObject* Instance, TTextWriter& W,
                                            TJSONSerializerSQLRecordOptions) const {
  std::unique_ptr<TTypedValue> scratch;
  AddQuotedJSON(W, Text(Instance, scratch));
}

void TSQLPropInfoRTTIRawUnicode::SetValue(TObject* Instance, const char* Value, size_t ValueLen,
                                          bool) const {
  // The UTF-16 units are kept as bytes in an ordinary string, so its size is twice the number of
  // units.
  SetText(Instance, Value ? Utf8ToRawUnicode(std::string_view(Value, ValueLen)) : RawUnicode());
}

void TSQLPropInfoRTTIRawUnicode::GetValueVar(const TObject* Instance, bool, RawUTF8& Result,
                                             bool* wasSQLString) const {
  std::unique_ptr<TTypedValue> scratch;
  Result = RawUnicodeToUtf8(Text(Instance, scratch));
  if (wasSQLString) *wasSQLString = true;
}

namespace {
// Builds each 16-bit unit from its low and high byte, because plain byte order would be wrong:
// U+0100 is stored as 00 01 and U+00FF as FF 00, so by bytes U+0100 would come first, although
// 0x0100 is greater than 0x00FF. Surrogate halves are compared as plain units.
int CompareUnits(std::string_view a, std::string_view b) {  // UTF-16LE code units
  size_t n = std::min(a.size(), b.size()) / 2;
  for (size_t i = 0; i < n; i++) {
    uint16_t ca = uint16_t(uint8_t(a[2 * i]) | (uint8_t(a[2 * i + 1]) << 8));
    uint16_t cb = uint16_t(uint8_t(b[2 * i]) | (uint8_t(b[2 * i + 1]) << 8));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return Three(int64_t(a.size() / 2), int64_t(b.size() / 2));
}
}  // namespace

int TSQLPropInfoRTTIRawUnicode::CompareValue(const TObject* Item1, const TObject* Item2,
                                             bool CaseInsensitive) const {
  std::unique_ptr<TTypedValue> s1, s2;
  const std::string& a = Text(Item1, s1);
  const std::string& b = Text(Item2, s2);
  // The case folding used here works on UTF-8, so both texts are converted first. GetHash converts
  // in the same way and stays in step.
  if (CaseInsensitive) return Utf8CompareIgnoreCase(RawUnicodeToUtf8(a), RawUnicodeToUtf8(b));
  return CompareUnits(a, b);
}

uint32_t TSQLPropInfoRTTIRawUnicode::GetHash(const TObject* Instance, bool CaseInsensitive) const {
  std::unique_ptr<TTypedValue> scratch;
  const std::string& s = Text(Instance, scratch);
  return CaseInsensitive ? Utf8HashIgnoreCase(RawUnicodeToUtf8(s)) : HashBytes(s.data(), s.size());
}

void TSQLPropInfoRTTIRawUnicode::GetJSONValues(const TObject* Instance, TTextWriter& W,
                                               TJSONSerializerSQLRecordOptions) const {
  std::unique_ptr<TTypedValue> scratch;
  AddQuotedJSON(W, RawUnicodeToUtf8(Text(Instance, scratch)));
}

void TSQLPropInfoRTTIRawBlob::GetBlob(const TObject* Instance, RawByteString& Blob) const {
  std::unique_ptr<TTypedValue> scratch;
  Blob = Text(Instance, scratch);
}

void TSQLPropInfoRTTIRawBlob::SetBlob(TObject* Instance, std::string_view Blob) const {
  SetText(Instance, Blob);
}

void TSQLPropInfoRTTIRawBlob::SetValue(TObject* Instance, const char* Value, size_t ValueLen,
                                       bool wasString) const {
  if (IsNullText(Value, ValueLen, wasString)) {
    SetText(Instance, {});
    return;
  }
  RawByteString bytes;
  // The decoder recognizes the hexadecimal and Base64 forms that GetValueVar produces, so a blob
  // written as text comes back as the same bytes.
  DecodeBinaryValue(std::string_view(Value, ValueLen), bytes);
  SetText(Instance, bytes);
}

void TSQLPropInfoRTTIRawBlob::GetValueVar(const TObject* Instance, bool ToSQL, RawUTF8& Result,
                                          bool* wasSQLString) const {
  RawByteString blob;
  GetBlob(Instance, blob);
  EncodeBinaryValue(blob, ToSQL, Result, wasSQLString);
}

void TSQLPropInfoRTTIRawBlob::GetFieldSQLVar(const TObject* Instance, TSQLVar& aValue,
                                             RawByteString& temp) const {
  GetBlob(Instance, temp);
  // An empty blob is passed as SQL NULL, and SetFieldSQLVar turns NULL back into an empty blob.
  // The round trip is stable, but the two cannot be told apart. VBlob points into temp, which the
  // caller must keep.
  aValue.VType = temp.empty() ? ftNull : ftBlob;
  aValue.VBlob = temp.data();
  aValue.VBlobLen = uint32_t(temp.size());
}

bool TSQLPropInfoRTTIRawBlob::SetFieldSQLVar(TObject* Instance, const TSQLVar& aValue) const {
  switch (aValue.VType) {
    case ftBlob:
      SetBlob(Instance, std::string_view(static_cast<const char*>(aValue.VBlob), aValue.VBlobLen));
      return true;
    case ftNull:
      SetBlob(Instance, {});
      return true;
    default:
      return TSQLPropInfo::SetFieldSQLVar(Instance, aValue);
  }
}

int TSQLPropInfoRTTIRawBlob::CompareValue(const TObject* Item1, const TObject* Item2, bool) const {
  std::unique_ptr<TTypedValue> s1, s2;
  // Blobs are compared byte by byte; the case option is ignored here and in GetHash.
  return ThreeBytes(Text(Item1, s1), Text(Item2, s2));
}

uint32_t TSQLPropInfoRTTIRawBlob::GetHash(const TObject* Instance, bool) const {
  std::unique_ptr<TTypedValue> scratch;
  const std::string& s = Text(Instance, scratch);
  return HashBytes(s.data(), s.size());
}

void TSQLPropInfoRTTIRawBlob::GetJSONValues(const TObject* Instance, TTextWriter& W,
                                            TJSONSerializerSQLRecordOptions) const {
  std::unique_ptr<TTypedValue> scratch;
  const std::string& s = Text(Instance, scratch);
  W.WrBase64(s.data(), s.size(), true);
}

void TSQLPropInfoRTTIRawBlob::GetVariant(const TObject* Instance, Variant& Dest) const {
  std::unique_ptr<TTypedValue> scratch;
  Dest = Variant(std::string_view(Text(Instance, scratch)));
}

// --- UTF-16 strings --------------------------------------------------------------

namespace {
// Turns the null that ReadPtr gives for an unreachable field into a shared empty string. Otherwise
// the reference goes to the field or into the caller's scratch, which has to stay alive.
const std::u16string& WideOf(const void* p) {
  static const std::u16string empty;
  return p ? *static_cast<const std::u16string*>(p) : empty;
}
}  // namespace

void TSQLPropInfoRTTIWide::SetValue(TObject* Instance, const char* Value, size_t ValueLen,
                                    bool) const {
  KavUnicode w = Value ? Utf8ToKavUnicode(std::string_view(Value, ValueLen)) : KavUnicode();
  Modify(Instance, [&](void* p) { *static_cast<std::u16string*>(p) = w; });
}

void TSQLPropInfoRTTIWide::GetValueVar(const TObject* Instance, bool, RawUTF8& Result,
                                       bool* wasSQLString) const {
  std::unique_ptr<TTypedValue> scratch;
  Result = KavUnicodeToUtf8(WideOf(ReadPtr(Instance, scratch)));
  if (wasSQLString) *wasSQLString = true;
}

void TSQLPropInfoRTTIWide::GetBinary(const TObject* Instance, TFileBufferWriter& W) const {
  RawUTF8 text;
  // The binary form is UTF-8, so it does not depend on the byte order of UTF-16 units in memory;
  // SetBinary converts back.
  GetValueVar(Instance, false, text, nullptr);
  W.Write(std::string_view(text));
}

const uint8_t* TSQLPropInfoRTTIWide::SetBinary(TObject* Instance, const uint8_t* P,
                                               const uint8_t* PEnd) const {
  std::string_view bytes;
  P = ReadLengthPrefixed(P, PEnd, bytes);
  // The qualified name is needed because the SetValue declared in this class hides the base
  // overload that takes a view. Passing true marks the bytes as a string, so the content null is
  // not taken for a missing value.
  if (P) TSQLPropInfo::SetValue(Instance, bytes, true);
  return P;
}

int TSQLPropInfoRTTIWide::CompareValue(const TObject* Item1, const TObject* Item2,
                                       bool CaseInsensitive) const {
  std::unique_ptr<TTypedValue> s1, s2;
  const std::u16string& a = WideOf(ReadPtr(Item1, s1));
  const std::u16string& b = WideOf(ReadPtr(Item2, s2));
  if (CaseInsensitive) return Utf8CompareIgnoreCase(KavUnicodeToUtf8(a), KavUnicodeToUtf8(b));
  // The order follows UTF-16 code units, not code points: a character beyond U+FFFF starts with a
  // unit from D800 to DBFF and so comes before U+E000.
  int c = a.compare(b);
  return (c > 0) - (c < 0);
}

uint32_t TSQLPropInfoRTTIWide::GetHash(const TObject* Instance, bool CaseInsensitive) const {
  RawUTF8 text;
  GetValueVar(Instance, false, text, nullptr);
  // Hashing the UTF-8 form agrees with the comparison, because equal UTF-16 strings convert to
  // equal UTF-8 texts.
  return CaseInsensitive ? Utf8HashIgnoreCase(text) : HashBytes(text.data(), text.size());
}

void TSQLPropInfoRTTIWide::GetJSONValues(const TObject* Instance, TTextWriter& W,
                                         TJSONSerializerSQLRecordOptions) const {
  std::unique_ptr<TTypedValue> scratch;
  const std::u16string& w = WideOf(ReadPtr(Instance, scratch));
  W.Add('"');
  W.AddJSONEscapeW(w.data(), w.size());
  W.Add('"');
}

void TSQLPropInfoRTTIWide::CopyNative(const TObject* Source, const TSQLPropInfoRTTI& DestInfo,
                                      TObject* Dest) const {
  std::unique_ptr<TTypedValue> scratch;
  std::u16string w = WideOf(ReadPtr(Source, scratch));
  static_cast<const TSQLPropInfoRTTIWide&>(DestInfo).Modify(
      Dest, [&](void* p) { *static_cast<std::u16string*>(p) = w; });
}

// --- dynamic arrays ----------------------------------------------------------------

TSQLPropInfoRTTIDynArray::TSQLPropInfoRTTIDynArray(const TPropInfo* aPropInfo,
                                                   TSQLFieldType aSQLFieldType, int aPropIndex,
                                                   std::vector<const TPropInfo*> aFlattenedProps)
    : TSQLPropInfoRTTI(aPropInfo, aSQLFieldType, aPropIndex, std::move(aFlattenedProps)) {
  // TDynArray works on the array where it is stored. A getter would only give a temporary copy, so
  // such a property is refused when the descriptor is built.
  if (!fGetterIsFieldPropOffset)
    throw CreateUTF8<EModelException>("%.Create(%) getter!", {ClassName(), aPropInfo->Name});
  // Arrays of objects use JSON for their text, SQL and binary forms, other arrays their binary
  // content. fObjArray is set only for the former and is the switch that the methods below test.
  if (fPropType->IsObjArray) {
    const TTypeInfo* element = fPropType->ElementType();
    fObjArray = element ? element->ClassType() : nullptr;
  }
}

void* TSQLPropInfoRTTIDynArray::Array(const TObject* Instance) const {
  return GetFieldAddr(const_cast<TObject*>(Instance));
}

RawUTF8 TSQLPropInfoRTTIDynArray::JSONOf(const TObject* Instance) const {
  void* a = Array(Instance);
  if (!a) return "[]";
  return DynArraySaveJSON(TDynArray(fPropType, a));
}

RawByteString TSQLPropInfoRTTIDynArray::BinaryOf(const TObject* Instance) const {
  void* a = Array(Instance);
  if (!a) return {};
  TDynArray da(fPropType, a);
  // An empty array gives no bytes at all instead of what SaveTo would write. It so becomes SQL
  // NULL, a zero-length binary value and the text null, and each of these loads back as an empty
  // array.
  return da.Count() ? da.SaveTo() : RawByteString();
}

void TSQLPropInfoRTTIDynArray::SetValue(TObject* Instance, const char* Value, size_t ValueLen,
                                        bool wasString) const {
  void* a = Array(Instance);
  if (!a) return;
  TDynArray da(fPropType, a);
  if (IsNullText(Value, ValueLen, wasString) || ValueLen == 0) {
    da.Clear();
    return;
  }
  std::string_view text(Value, ValueLen);
  // The start of the text chooses the parser: the Base64 marker or X' means binary, anything else
  // JSON. An X'' without digits has only three characters and fails the size test; it is no valid
  // JSON either and so leaves the array empty. Arrays of objects have no binary form and go to
  // JSON directly.
  bool binary = !fObjArray && (text.starts_with(Base64BlobMarker) ||
                               (text.size() > 3 && (text[0] == 'X' || text[0] == 'x') &&
                                text[1] == '\''));
  if (binary) {
    RawByteString bytes;
    DecodeBinaryValue(text, bytes);
    auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    // A failed load can leave some elements behind, so the array is cleared: the field ends either
    // complete or empty.
    if (!da.LoadFrom(p, p + bytes.size())) da.Clear();
    return;
  }
  RawUTF8 copy(text);  // parsed in place
  da.Clear();
  if (!DynArrayLoadJSON(da, copy.data())) da.Clear();
}

void TSQLPropInfoRTTIDynArray::GetValueVar(const TObject* Instance, bool ToSQL, RawUTF8& Result,
                                           bool* wasSQLString) const {
  if (fObjArray) {
    Result = JSONOf(Instance);
    if (wasSQLString) *wasSQLString = true;
  } else {
    EncodeBinaryValue(BinaryOf(Instance), ToSQL, Result, wasSQLString);
  }
}

void TSQLPropInfoRTTIDynArray::DynArrayToStorage(const TObject* Instance, RawUTF8& Text,
                                                 bool ExtendedJson) const {
  // ExtendedJson asks for JSON where a plain array would otherwise be stored as Base64 text.
  if (fObjArray || ExtendedJson)
    Text = JSONOf(Instance);
  else
    EncodeBinaryValue(BinaryOf(Instance), false, Text, nullptr);
}

void TSQLPropInfoRTTIDynArray::GetFieldSQLVar(const TObject* Instance, TSQLVar& aValue,
                                              RawByteString& temp) const {
  if (fObjArray) {
    temp = JSONOf(Instance);
    aValue.VType = ftUTF8;
    aValue.VText = temp.c_str();
  } else {
    // temp owns the bytes that VBlob points to, and an empty array arrives at the engine as NULL.
    temp = BinaryOf(Instance);
    aValue.VType = temp.empty() ? ftNull : ftBlob;
    aValue.VBlob = temp.data();
    aValue.VBlobLen = uint32_t(temp.size());
  }
}

void TSQLPropInfoRTTIDynArray::GetBinary(const TObject* Instance, TFileBufferWriter& W) const {
  if (fObjArray)
    W.Write(std::string_view(JSONOf(Instance)));
  else
    W.Write(std::string_view(BinaryOf(Instance)));
}

const uint8_t* TSQLPropInfoRTTIDynArray::SetBinary(TObject* Instance, const uint8_t* P,
                                                   const uint8_t* PEnd) const {
  std::string_view bytes;
  P = ReadLengthPrefixed(P, PEnd, bytes);
  if (!P) return nullptr;
  void* a = Array(Instance);
  if (!a) return nullptr;
  TDynArray da(fPropType, a);
  // The old elements are removed before the new content is checked, so a failed read does not
  // bring them back.
  da.Clear();
  if (bytes.empty()) return P;
  if (fObjArray) {
    RawUTF8 copy(bytes);
    if (!DynArrayLoadJSON(da, copy.data())) return nullptr;
  } else {
    auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
    if (!da.LoadFrom(b, b + bytes.size())) return nullptr;
  }
  return P;
}

int TSQLPropInfoRTTIDynArray::CompareValue(const TObject* Item1, const TObject* Item2,
                                           bool) const {
  void* a = Array(Item1);
  void* b = Array(Item2);
  // Two unreachable arrays count as equal, and one alone does not. The results below are 0 or 1
  // only: they tell whether the arrays are equal, not which one is greater.
  if (!a || !b) return a == b ? 0 : 1;
  if (fObjArray) return JSONOf(Item1) == JSONOf(Item2) ? 0 : 1;
  return TDynArray(fPropType, a).Equals(TDynArray(fPropType, b)) ? 0 : 1;
}

uint32_t TSQLPropInfoRTTIDynArray::GetHash(const TObject* Instance, bool) const {
  // Hashes the same form that GetBinary writes, so arrays with equal saved content hash equal.
  RawByteString bytes = fObjArray ? RawByteString(JSONOf(Instance)) : BinaryOf(Instance);
  return HashBytes(bytes.data(), bytes.size());
}

void TSQLPropInfoRTTIDynArray::GetJSONValues(const TObject* Instance, TTextWriter& W,
                                             TJSONSerializerSQLRecordOptions Options) const {
  if (Options.Contains(jwoAsJsonNotAsString)) {
    W.AddString(JSONOf(Instance));
  } else if (fObjArray) {
    AddQuotedJSON(W, JSONOf(Instance));
  } else {
    RawByteString bytes = BinaryOf(Instance);
    W.WrBase64(bytes.data(), bytes.size(), true);
  }
}

void TSQLPropInfoRTTIDynArray::CopyNative(const TObject* Source, const TSQLPropInfoRTTI& DestInfo,
                                          TObject* Dest) const {
  void* src = Array(Source);
  void* dst = static_cast<const TSQLPropInfoRTTIDynArray&>(DestInfo).Array(Dest);
  if (!src || !dst) return;
  TDynArray d(fPropType, dst);
  // Arrays of objects are excluded from the direct copy and go through JSON below, which gives the
  // destination elements of its own instead of sharing the source's objects.
  if (!fObjArray && fPropType->Ops.Copy) {
    d.Copy(TDynArray(fPropType, src));
    return;
  }
  // The JSON is taken before the destination is cleared, so copying a field onto itself does not
  // lose its content.
  RawUTF8 json = JSONOf(Source);
  d.Clear();
  DynArrayLoadJSON(d, json.data());
}

// --- variants and nullable values ---------------------------------------------------

TSQLPropInfoRTTIVariant::TSQLPropInfoRTTIVariant(const TPropInfo* aPropInfo,
                                                 TSQLFieldType aSQLFieldType, int aPropIndex,
                                                 std::vector<const TPropInfo*> aFlattenedProps)
    : TSQLPropInfoRTTI(aPropInfo, aSQLFieldType, aPropIndex, std::move(aFlattenedProps)) {
  fDocVariantOptions = {dvoReturnNullForUnknownProperty, dvoValueCopiedByReference};
}

TSQLPropInfoRTTIVariant::TSQLPropInfoRTTIVariant(const TPropInfo* aPropInfo,
                                                 TSQLFieldType aStored, int aPropIndex,
                                                 std::vector<const TPropInfo*> aFlattenedProps,
                                                 bool)
    : TSQLPropInfoRTTIVariant(aPropInfo, aStored, aPropIndex, std::move(aFlattenedProps)) {
  // The delegated constructor has set everything up for the wrapped kind. Here only the visible
  // kind becomes nullable: a TNullableInteger has the kind sftNullable, the stored kind sftInteger
  // and the column type of an integer. The unnamed bool parameter just selects this overload.
  fSQLFieldType = sftNullable;
  fSQLFieldTypeStored = aStored;
  fSQLDBFieldType = SQLFieldTypeToDBType(aStored);
}

const Variant& TSQLPropInfoRTTIVariant::Value(const TObject* Instance,
                                              std::unique_ptr<TTypedValue>& scratch) const {
  static const Variant empty;
  const void* p = ReadPtr(Instance, scratch);
  return p ? *static_cast<const Variant*>(p) : empty;
}

void TSQLPropInfoRTTIVariant::Assign(TObject* Instance, Variant&& v) const {
  // The value is moved into the field, so callers must not use their variant afterwards.
  Modify(Instance, [&](void* p) { *static_cast<Variant*>(p) = std::move(v); });
}

void TSQLPropInfoRTTIVariant::SetValue(TObject* Instance, const char* Value, size_t ValueLen,
                                       bool wasString) const {
  Variant v;
  if (!Value || !ValueLen || IsNullText(Value, ValueLen, wasString)) {
    v = Variant::Null();
    Assign(Instance, std::move(v));
    return;
  }
  std::string_view text(Value, ValueLen);
  if (!IsNullable()) {
    // The bracket is tested before wasString, so a document is parsed even when it arrives inside
    // a JSON string. If it does not parse, the text itself is kept and nothing is lost.
    if (text[0] == '{' || text[0] == '[') {
      v = TDocVariant::NewJSON(text, fDocVariantOptions);
      if (v.IsNull()) v = Variant(text);
    } else if (wasString) {
      v = Variant(text);
    } else {
      // Unquoted text is read as a JSON item, so 12 arrives as a number and not as text.
      TypeJSONItem(v, text, false);
    }
    Assign(Instance, std::move(v));
    return;
  }
  // A nullable value holds a value of its own kind or null: never a text
  // that would be written unquoted where a number is expected.
  int err = 0;
  switch (fSQLFieldTypeStored) {
    case sftInteger:
    case sftTimeLog: {
      // Reads up to the terminating zero of Value; a text that is no whole number gives null
      // instead of 0.
      int64_t i = TextToInt64Checked(Value, err);
      v = err ? Variant::Null() : Variant(i);
      break;
    }
    case sftBoolean:
      // Words are tried before numbers: yes gives true, no gives false, 2 gives true, 0 gives
      // false, and any other word gives null.
      if (SameIdentifier(text, "true") || SameIdentifier(text, "yes"))
        v = Variant(true);
      else if (SameIdentifier(text, "false") || SameIdentifier(text, "no"))
        v = Variant(false);
      else {
        int64_t i = TextToInt64Checked(Value, err);
        v = err ? Variant::Null() : Variant(i != 0);
      }
      break;
    case sftFloat: {
      double d = TextToDoubleChecked(Value, err);
      v = err ? Variant::Null() : Variant(d);
      break;
    }
    case sftCurrency:
      // This call only validates the text, through err. The amount is then parsed by
      // TextToCurrency64, so it does not take on the rounding of a double.
      TextToDoubleChecked(Value, err);
      v = err ? Variant::Null() : Variant(Currency::FromRaw(TextToCurrency64(Value)));
      break;
    case sftDateTime: {
      // SkipDateMarker shortens the length it is given, so it works on a copy. A result of 0
      // stands for no date and is stored as null.
      size_t len = ValueLen;
      const char* p = SkipDateMarker(Value, len);
      TDateTime d = ParseIso8601DateTime(p, len);
      v = d.Value == 0 ? Variant::Null() : Variant(d);
      break;
    }
    default:
      v = Variant(text);
  }
  Assign(Instance, std::move(v));
}

void TSQLPropInfoRTTIVariant::GetValueVar(const TObject* Instance, bool, RawUTF8& Result,
                                          bool* wasSQLString) const {
  std::unique_ptr<TTypedValue> scratch;
  const Variant& v = Value(Instance, scratch);
  bool isString = VariantToText(v.Data(), Result);
  if (wasSQLString) {
    // The flag decides about quotes. Null is bare, a nullable field follows its column type
    // whatever the variant holds, and any other variant is quoted when it is a text or a custom
    // type such as a document.
    if (v.IsEmptyOrNull())
      *wasSQLString = false;
    else if (IsNullable())
      *wasSQLString = IsTextDBFieldType(fSQLDBFieldType);
    else
      *wasSQLString = isString || v.IsCustom();
  }
  // Replaces the variant's own rendering of a date by the ISO text that TSQLPropInfoRTTIDateTime
  // writes too.
  if (IsNullable() && fSQLFieldTypeStored == sftDateTime && !v.IsEmptyOrNull())
    Result = DateTimeToIsoText(TDateTime(v.Data().VDate));
}

void TSQLPropInfoRTTIVariant::GetFieldSQLVar(const TObject* Instance, TSQLVar& aValue,
                                             RawByteString& temp) const {
  std::unique_ptr<TTypedValue> scratch;
  const Variant& v = Value(Instance, scratch);
  aValue.VBlobLen = 0;
  if (v.IsEmptyOrNull()) {
    aValue.VType = ftNull;
    return;
  }
  int64_t i;
  double d;
  uint16_t t = v.BaseType();
  // Currency, date and floating values are picked by their exact type before the general number
  // test, so each keeps its own SQL kind and a fraction is not passed on as an integer.
  if (t == varCurrency) {
    aValue.VType = ftCurrency;
    aValue.VCurrency = v.Data().VCurrency;
  } else if (t == varDate) {
    aValue.VType = ftDate;
    aValue.VDateTime = v.Data().VDate;
  } else if ((t == varDouble || t == varSingle) && v.ToDouble(d)) {
    aValue.VType = ftDouble;
    aValue.VDouble = d;
  } else if (v.IsNumber() && v.ToInt64(i)) {
    aValue.VType = ftInt64;
    aValue.VInt64 = i;
  } else if (t == varBoolean) {
    // A boolean is passed to the engine as the integer 1 or 0; SetFieldSQLVar turns it back for
    // nullable booleans.
    bool b = false;
    v.ToBoolean(b);
    aValue.VType = ftInt64;
    aValue.VInt64 = b;
  } else {
    // Whatever is left, documents included, is passed as text that temp keeps alive.
    VariantToText(v.Data(), temp);
    aValue.VType = ftUTF8;
    aValue.VText = temp.c_str();
  }
}

bool TSQLPropInfoRTTIVariant::SetFieldSQLVar(TObject* Instance, const TSQLVar& aValue) const {
  Variant v;
  switch (aValue.VType) {
    case ftNull:
      v = Variant::Null();
      break;
    case ftInt64:
      // Keeps the field's own kind when the engine delivers an integer: from 3, a nullable boolean
      // becomes true and a nullable currency 3.0000, while other fields store the integer itself.
      if (IsNullable() && fSQLFieldTypeStored == sftBoolean)
        v = Variant(aValue.VInt64 != 0);
      else if (IsNullable() && fSQLFieldTypeStored == sftCurrency)
        v = Variant(Currency::FromInt(aValue.VInt64));
      else
        v = Variant(aValue.VInt64);
      break;
    case ftDouble:
      v = Variant(aValue.VDouble);
      break;
    case ftCurrency:
      v = Variant(Currency::FromRaw(aValue.VCurrency));
      break;
    case ftDate:
      v = Variant(TDateTime(aValue.VDateTime));
      break;
    default:
      return TSQLPropInfo::SetFieldSQLVar(Instance, aValue);
  }
  Assign(Instance, std::move(v));
  return true;
}

void TSQLPropInfoRTTIVariant::GetBinary(const TObject* Instance, TFileBufferWriter& W) const {
  std::unique_ptr<TTypedValue> scratch;
  std::string bytes;
  // A variant that cannot be saved is replaced by an empty one, so the reader still finds a value
  // here and the fields that follow keep their place.
  if (!VariantSaveBinary(Value(Instance, scratch).Data(), bytes)) VariantSaveBinary(Variant().Data(), bytes);
  // No length goes in front of these bytes, because VariantLoadBinary itself returns where the
  // value ends.
  W.Write(bytes.data(), bytes.size());
}

const uint8_t* TSQLPropInfoRTTIVariant::SetBinary(TObject* Instance, const uint8_t* P,
                                                  const uint8_t* PEnd) const {
  if (!P) return nullptr;
  Variant v;
  // Loads into a local variant first, so truncated or invalid content leaves the field as it was.
  P = VariantLoadBinary(v.Data(), P, PEnd);
  if (P) Assign(Instance, std::move(v));
  return P;
}

int TSQLPropInfoRTTIVariant::CompareValue(const TObject* Item1, const TObject* Item2,
                                          bool CaseInsensitive) const {
  std::unique_ptr<TTypedValue> s1, s2;
  return CompareVariants(Value(Item1, s1), Value(Item2, s2), CaseInsensitive);
}

uint32_t TSQLPropInfoRTTIVariant::GetHash(const TObject* Instance, bool CaseInsensitive) const {
  std::unique_ptr<TTypedValue> scratch;
  const Variant& v = Value(Instance, scratch);
  // Empty and null variants share the hash 0.
  if (v.IsEmptyOrNull()) return 0;
  if (v.IsNumber()) {
    // numbers that compare equal hash equal, whatever their variant type
    double d = 0;
    int64_t i;
    uint16_t t = v.BaseType();
    // Floating, currency and date values take the second route, where a whole value is hashed as
    // an integer. So 2 and 2.0 both end in HashInt64(2), while 2.5 is hashed by its 8 bytes.
    bool isFloat = t == varDouble || t == varSingle || t == varCurrency || t == varDate;
    if (!isFloat && v.ToInt64(i)) return HashInt64(i);
    v.ToDouble(d);
    // The limit 9.2e18 lies just below 2^63, about 9.223e18, so the cast to int64_t stays defined.
    if (d == std::trunc(d) && std::fabs(d) < 9.2e18) return HashInt64(int64_t(d));
    return HashBytes(&d, 8);
  }
  if (v.BaseType() == varBoolean) {
    // True and false hash like the integers 1 and 0.
    bool b = false;
    v.ToBoolean(b);
    return HashInt64(b ? 1 : 0);
  }
  RawUTF8 text;
  VariantToText(v.Data(), text);
  return CaseInsensitive ? Utf8HashIgnoreCase(text) : HashBytes(text.data(), text.size());
}

void TSQLPropInfoRTTIVariant::GetJSONValues(const TObject* Instance, TTextWriter& W,
                                            TJSONSerializerSQLRecordOptions) const {
  std::unique_ptr<TTypedValue> scratch;
  const Variant& v = Value(Instance, scratch);
  // A nullable date gets the same quoted form as a plain date field; the general variant output
  // below is used for the rest.
  if (IsNullable() && fSQLFieldTypeStored == sftDateTime && !v.IsEmptyOrNull()) {
    W.AddDateTime(TDateTime(v.Data().VDate), 'T', '"');
    return;
  }
  RawUTF8 json;
  VariantToJSON(v.Data(), json);
  W.AddString(json);
}

void TSQLPropInfoRTTIVariant::GetVariant(const TObject* Instance, Variant& Dest) const {
  std::unique_ptr<TTypedValue> scratch;
  Dest = Value(Instance, scratch);
}

void TSQLPropInfoRTTIVariant::SetVariant(TObject* Instance, const Variant& Source) const {
  if (IsNullable()) {  // keep the value of the field's own kind
    TSQLPropInfo::SetVariant(Instance, Source);
    return;
  }
  // Assign moves its argument away, so a copy is needed to leave the caller's variant intact.
  Variant copy(Source);
  Assign(Instance, std::move(copy));
}

void TSQLPropInfoRTTIVariant::CopyNative(const TObject* Source, const TSQLPropInfoRTTI& DestInfo,
                                         TObject* Dest) const {
  std::unique_ptr<TTypedValue> scratch;
  // The copy is made before the destination is touched, since the value can belong to the source
  // instance, which must keep it.
  Variant copy(Value(Source, scratch));
  static_cast<const TSQLPropInfoRTTIVariant&>(DestInfo).Assign(Dest, std::move(copy));
}

// --- nullable types --------------------------------------------------------------

#define KAV_NULLABLE_DESCRIPTOR(Name)                                                     \
  const TTypeInfo& KavTypeInfo(TypeTag<Name>) {                                           \
    static const TTypeInfo* info = rtti::RenamedType(KavTypeInfo(TypeTag<Variant>{}), #Name); \
    return *info;                                                                         \
  }
// Each type gets a renamed descriptor of its own, based on the variant's. The static inside the
// function builds it once, so its address stays the same for the whole run, and NullableKind
// relies on that address to tell these types apart. A new nullable type needs a line here and one
// in NullableKind.
KAV_NULLABLE_DESCRIPTOR(TNullableInteger)
KAV_NULLABLE_DESCRIPTOR(TNullableUTF8Text)
KAV_NULLABLE_DESCRIPTOR(TNullableBoolean)
KAV_NULLABLE_DESCRIPTOR(TNullableFloat)
KAV_NULLABLE_DESCRIPTOR(TNullableCurrency)
KAV_NULLABLE_DESCRIPTOR(TNullableDateTime)
KAV_NULLABLE_DESCRIPTOR(TNullableTimeLog)
#undef KAV_NULLABLE_DESCRIPTOR

// --- custom descriptors ------------------------------------------------------------

TSQLPropInfoCustom::TSQLPropInfoCustom(RawUTF8 aName, TSQLFieldType aSQLFieldType,
                                       TSQLPropInfoAttributes aAttributes, int32_t aFieldWidth,
                                       int aPropertyIndex, size_t aOffset,
                                       TOnSQLPropInfoRecord2Text aData2Text,
                                       TOnSQLPropInfoRecord2Data aText2Data)
    : TSQLPropInfo(std::move(aName), aSQLFieldType, aAttributes, aFieldWidth, aPropertyIndex),
      fOffset(aOffset),
      fData2Text(std::move(aData2Text)),
      fText2Data(std::move(aText2Data)) {
  // Compares only whether each callback is set: both or neither is accepted. With just one of them
  // a value could be written in a form that cannot be read back, or the reverse.
  if (bool(fData2Text) != bool(fText2Data))
    throw CreateUTF8<EModelException>("Invalid %.Create: expecting both Data2Text/Text2Data",
                                      {ClassName()});
}

void* TSQLPropInfoCustom::GetFieldAddr(TObject* Instance) const {
  // The offset counts bytes from the start of the TObject, so it has to be taken for the class of
  // the instances passed in.
  return Instance ? reinterpret_cast<char*>(Instance) + fOffset : nullptr;
}

const void* TSQLPropInfoCustom::Field(const TObject* Instance) const {
  // Calls the virtual GetFieldAddr, so descendants that find their field in another way, such as
  // TSQLPropInfoCustomJSON, are served as well.
  return GetFieldAddr(const_cast<TObject*>(Instance));
}

void TSQLPropInfoCustom::EncodeBinaryValue(const RawByteString& Value, bool ToSQL,
                                           RawUTF8& Result, bool* wasSQLString) const {
  // Without callbacks the standard encoding applies. With them the callback's text is used for SQL
  // and JSON alike, since ToSQL is not passed on, and it is reported as a string.
  if (!fData2Text) {
    TSQLPropInfo::EncodeBinaryValue(Value, ToSQL, Result, wasSQLString);
    return;
  }
  fData2Text(Value, Result);
  if (wasSQLString) *wasSQLString = true;
}

void TSQLPropInfoCustom::DecodeBinaryValue(std::string_view Value, RawByteString& Result) const {
  if (fText2Data)
    fText2Data(Value, Result);
  else
    TSQLPropInfo::DecodeBinaryValue(Value, Result);
}

TSQLPropInfoRecordTyped::TSQLPropInfoRecordTyped(
    const TTypeInfo* aTypeInfo, RawUTF8 aName, TSQLFieldType aKind, int aPropertyIndex,
    size_t aOffset, TSQLPropInfoAttributes aAttributes, int32_t aFieldWidth,
    TOnSQLPropInfoRecord2Text aData2Text, TOnSQLPropInfoRecord2Data aText2Data)
    : TSQLPropInfoCustom(std::move(aName), aKind, aAttributes, aFieldWidth, aPropertyIndex,
                         aOffset, std::move(aData2Text), std::move(aText2Data)),
      fTypeInfo(aTypeInfo) {}

RawUTF8 TSQLPropInfoRecordTyped::GetSQLFieldRTTITypeName() const {
  return fTypeInfo ? RawUTF8(fTypeInfo->Name) : TSQLPropInfo::GetSQLFieldRTTITypeName();
}

void TSQLPropInfoRecordTyped::CopySameClassProp(const TObject* Source,
                                                const TSQLPropInfo* DestInfo,
                                                TObject* Dest) const {
  // The class test has to stay first, because it makes the cast in the next condition valid. A
  // different type, or one without a copy operation, is left to the base class.
  if (DestInfo && &DestInfo->ClassInfo() == &ClassInfo() && fTypeInfo &&
      static_cast<const TSQLPropInfoRecordTyped*>(DestInfo)->fTypeInfo == fTypeInfo &&
      fTypeInfo->Ops.Copy) {
    const void* s = Field(Source);
    void* d = DestInfo->GetFieldAddr(Dest);
    // With a missing instance on either side nothing is copied.
    if (s && d) fTypeInfo->Ops.Copy(d, s);
    return;
  }
  TSQLPropInfo::CopySameClassProp(Source, DestInfo, Dest);
}

TSQLPropInfoRecordRTTI::TSQLPropInfoRecordRTTI(const TTypeInfo* aRecordInfo, RawUTF8 aName,
                                               int aPropertyIndex, size_t aOffset,
                                               TSQLPropInfoAttributes aAttributes,
                                               int32_t aFieldWidth,
                                               TOnSQLPropInfoRecord2Text aData2Text,
                                               TOnSQLPropInfoRecord2Data aText2Data)
    : TSQLPropInfoRecordTyped(aRecordInfo, std::move(aName), sftBlobCustom, aPropertyIndex,
                              aOffset, aAttributes, aFieldWidth, std::move(aData2Text),
                              std::move(aText2Data)) {
  // The message uses fName because aName has already been moved into the base class at this point.
  if (!aRecordInfo || aRecordInfo->Kind != TTypeKind::tkRecord)
    throw CreateUTF8<EModelException>("%.Create: % is no record", {ClassName(), fName});
}

void TSQLPropInfoRecordRTTI::SetValue(TObject* Instance, const char* Value, size_t ValueLen,
                                      bool wasString) const {
  void* rec = GetFieldAddr(Instance);
  if (!rec) return;
  RawByteString bytes;
  if (!IsNullText(Value, ValueLen, wasString))
    DecodeBinaryValue(std::string_view(Value, ValueLen), bytes);
  auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  // Empty or unreadable content resets the record. Destroying and constructing it again gives the
  // default content and releases what a partial load may have left in its members.
  if (bytes.empty() || !RecordLoadBinary(rec, *fTypeInfo, p, p + bytes.size())) {
    fTypeInfo->Ops.Destroy(rec);
    fTypeInfo->Ops.Construct(rec);
  }
}

void TSQLPropInfoRecordRTTI::GetValueVar(const TObject* Instance, bool ToSQL, RawUTF8& Result,
                                         bool* wasSQLString) const {
  const void* rec = Field(Instance);
  EncodeBinaryValue(rec ? RecordSaveBinary(rec, *fTypeInfo) : RawByteString(), ToSQL, Result,
                    wasSQLString);
}

void TSQLPropInfoRecordRTTI::GetBinary(const TObject* Instance, TFileBufferWriter& W) const {
  const void* rec = Field(Instance);
  // Without an instance nothing is written, not even a placeholder, so the caller has to pass one
  // to keep the stream complete.
  if (!rec) return;
  RawByteString bytes = RecordSaveBinary(rec, *fTypeInfo);
  W.Write(bytes.data(), bytes.size());
}

const uint8_t* TSQLPropInfoRecordRTTI::SetBinary(TObject* Instance, const uint8_t* P,
                                                 const uint8_t* PEnd) const {
  void* rec = GetFieldAddr(Instance);
  if (!rec || !P) return nullptr;
  // The record's binary form carries no length in front; the loader finds its end and returns the
  // position behind it.
  return RecordLoadBinary(rec, *fTypeInfo, P, PEnd);
}

TSQLPropInfoRecordFixedSize::TSQLPropInfoRecordFixedSize(
    size_t aRecordSize, RawUTF8 aName, int aPropertyIndex, size_t aOffset,
    TSQLPropInfoAttributes aAttributes, int32_t aFieldWidth, TOnSQLPropInfoRecord2Text aData2Text,
    TOnSQLPropInfoRecord2Data aText2Data)
    : TSQLPropInfoRecordTyped(nullptr, std::move(aName), sftBlobCustom, aPropertyIndex, aOffset,
                              aAttributes, aFieldWidth, std::move(aData2Text),
                              std::move(aText2Data)),
      fRecordSize(aRecordSize) {
  if (aRecordSize == 0)
    throw CreateUTF8<EModelException>("%.Create: % has no size", {ClassName(), fName});
}

RawUTF8 TSQLPropInfoRecordFixedSize::GetSQLFieldRTTITypeName() const {
  // A bare block of bytes has no type information, so the base class's general name is used.
  return TSQLPropInfo::GetSQLFieldRTTITypeName();
}

void TSQLPropInfoRecordFixedSize::SetValue(TObject* Instance, const char* Value, size_t ValueLen,
                                           bool wasString) const {
  void* rec = GetFieldAddr(Instance);
  if (!rec) return;
  RawByteString bytes;
  if (!IsNullText(Value, ValueLen, wasString))
    DecodeBinaryValue(std::string_view(Value, ValueLen), bytes);
  // Only the exact size is accepted. With a record size of 16, a decoded value of 15 or 17 bytes
  // sets the whole record to zero instead of filling part of it, and a null does the same.
  if (bytes.size() == fRecordSize)
    memcpy(rec, bytes.data(), fRecordSize);
  else
    memset(rec, 0, fRecordSize);
}

void TSQLPropInfoRecordFixedSize::GetValueVar(const TObject* Instance, bool ToSQL,
                                              RawUTF8& Result, bool* wasSQLString) const {
  const void* rec = Field(Instance);
  // The text is built from pointer and size, so zero bytes inside the record are included.
  EncodeBinaryValue(rec ? RawByteString(static_cast<const char*>(rec), fRecordSize)
                        : RawByteString(),
                    ToSQL, Result, wasSQLString);
}

void TSQLPropInfoRecordFixedSize::GetBinary(const TObject* Instance, TFileBufferWriter& W) const {
  const void* rec = Field(Instance);
  // The size is known to the descriptor and is not written, so the reading side must use the same
  // fRecordSize.
  if (rec) W.Write(rec, fRecordSize);
}

const uint8_t* TSQLPropInfoRecordFixedSize::SetBinary(TObject* Instance, const uint8_t* P,
                                                      const uint8_t* PEnd) const {
  void* rec = GetFieldAddr(Instance);
  // ReadFixed writes straight into the record, but only when enough bytes are left, so short input
  // changes nothing.
  if (!rec || !ReadFixed(P, PEnd, rec, fRecordSize)) return nullptr;
  return P;
}

void TSQLPropInfoRecordFixedSize::CopySameClassProp(const TObject* Source,
                                                    const TSQLPropInfo* DestInfo,
                                                    TObject* Dest) const {
  if (DestInfo && &DestInfo->ClassInfo() == &ClassInfo() &&
      static_cast<const TSQLPropInfoRecordFixedSize*>(DestInfo)->fRecordSize == fRecordSize) {
    const void* s = Field(Source);
    void* d = DestInfo->GetFieldAddr(Dest);
    // memmove is defined for overlapping memory, so copying a field onto itself is allowed.
    if (s && d) memmove(d, s, fRecordSize);
    return;
  }
  TSQLPropInfo::CopySameClassProp(Source, DestInfo, Dest);
}

TSQLPropInfoCustomJSON::TSQLPropInfoCustomJSON(const TTypeInfo* aTypeInfo, RawUTF8 aName,
                                               int aPropertyIndex, size_t aOffset,
                                               TSQLPropInfoAttributes aAttributes,
                                               int32_t aFieldWidth)
    : TSQLPropInfoRecordTyped(aTypeInfo, std::move(aName), sftUTF8Custom, aPropertyIndex, aOffset,
                              aAttributes, aFieldWidth) {
  if (!aTypeInfo) throw CreateUTF8<EModelException>("%.Create: % has no type", {ClassName(), fName});
}

TSQLPropInfoCustomJSON::TSQLPropInfoCustomJSON(const TPropInfo* aPropInfo, int aPropertyIndex,
                                               std::vector<const TPropInfo*> aFlattenedProps)
    : TSQLPropInfoRecordTyped(aPropInfo->Type, aPropInfo->Name, sftUTF8Custom, aPropertyIndex, 0,
                              aPropInfo->Stored ? TSQLPropInfoAttributes{}
                                                : TSQLPropInfoAttributes{aIsUnique},
                              aPropInfo->Index),
      fPropInfo(aPropInfo),
      fFlattenedProps(std::move(aFlattenedProps)) {
  fFromRTTI = true;
  // Records are reset and loaded where they are stored, so both reading and writing must go
  // straight to the field. A property with a getter or setter is refused.
  if (!aPropInfo->Access || !aPropInfo->Access->ReadsField || !aPropInfo->Access->WritesField)
    throw CreateUTF8<EModelException>("%.Create(%) getter!", {ClassName(), aPropInfo->Name});
}

void* TSQLPropInfoCustomJSON::GetFieldAddr(TObject* Instance) const {
  // Without a property the descriptor was built from an offset, which the base class applies. With
  // one, the offset of 0 given to the base is not used: the path of nested objects is followed as
  // in TSQLPropInfoRTTI::Holder, and a missing link gives null.
  if (!fPropInfo) return TSQLPropInfoCustom::GetFieldAddr(Instance);
  TObject* obj = Instance;
  for (const TPropInfo* p : fFlattenedProps) {
    if (!obj) return nullptr;
    void* addr = p->FieldAddress(*obj);
    obj = addr ? ObjectOf(*p->Type, addr) : nullptr;
  }
  return obj ? fPropInfo->FieldAddress(*obj) : nullptr;
}

RawUTF8 TSQLPropInfoCustomJSON::JSONOf(const TObject* Instance) const {
  const void* rec = GetFieldAddr(const_cast<TObject*>(Instance));
  return rec ? RecordSaveJSON(rec, *fTypeInfo) : RawUTF8("null");
}

void TSQLPropInfoCustomJSON::SetValue(TObject* Instance, const char* Value, size_t ValueLen,
                                      bool wasString) const {
  void* rec = GetFieldAddr(Instance);
  if (!rec) return;
  // Starts from default content, so members that the JSON does not mention do not keep old values.
  // Null and empty text stop right after this with the default record.
  fTypeInfo->Ops.Destroy(rec);
  fTypeInfo->Ops.Construct(rec);
  if (IsNullText(Value, ValueLen, wasString) || !ValueLen) return;
  std::string_view text(Value, ValueLen);
  RawUTF8 json;
  // Text enclosed in braces or brackets is taken as JSON, and anything else becomes a JSON string
  // first: 12 is handed to the loader as "12". The text is not empty here, which front and back
  // require.
  if ((text.front() == '{' && text.back() == '}') || (text.front() == '[' && text.back() == ']'))
    json = text;
  else
    json = QuoteJSONText(text);
  // The loader receives a writable text of its own. If it fails, the record is reset again, so
  // half-loaded content does not remain.
  if (!RecordLoadJSON(rec, *fTypeInfo, json.data())) {
    fTypeInfo->Ops.Destroy(rec);
    fTypeInfo->Ops.Construct(rec);
  }
}

void TSQLPropInfoCustomJSON::GetValueVar(const TObject* Instance, bool, RawUTF8& Result,
                                         bool* wasSQLString) const {
  Result = JSONOf(Instance);
  // The first character tells a JSON string from an object, an array, a number or null.
  if (wasSQLString) *wasSQLString = !Result.empty() && Result[0] == '"';
}

void TSQLPropInfoCustomJSON::GetBinary(const TObject* Instance, TFileBufferWriter& W) const {
  // Written as JSON text with its length, unlike the self-delimiting binary form of
  // TSQLPropInfoRecordRTTI, so SetBinary uses ReadLengthPrefixed.
  W.Write(std::string_view(JSONOf(Instance)));
}

const uint8_t* TSQLPropInfoCustomJSON::SetBinary(TObject* Instance, const uint8_t* P,
                                                 const uint8_t* PEnd) const {
  std::string_view json;
  P = ReadLengthPrefixed(P, PEnd, json);
  if (!P) return nullptr;
  void* rec = GetFieldAddr(Instance);
  if (!rec) return nullptr;
  // The input is read-only while the loader takes a writable text, hence the copy.
  RawUTF8 copy(json);
  fTypeInfo->Ops.Destroy(rec);
  fTypeInfo->Ops.Construct(rec);
  // An empty text leaves the default record and counts as success. After a failed load null is
  // returned, and the record can then hold part of the new content.
  if (!copy.empty() && !RecordLoadJSON(rec, *fTypeInfo, copy.data())) return nullptr;
  return P;
}

void TSQLPropInfoCustomJSON::GetJSONValues(const TObject* Instance, TTextWriter& W,
                                           TJSONSerializerSQLRecordOptions) const {
  W.AddString(JSONOf(Instance));
}

void TSQLPropInfoCustomJSON::CopySameClassProp(const TObject* Source,
                                               const TSQLPropInfo* DestInfo,
                                               TObject* Dest) const {
  // The class test comes first because it makes the cast valid. Both addresses come from
  // GetFieldAddr, so descriptors built from a property and from an offset can copy to each other
  // when their types match.
  if (DestInfo && &DestInfo->ClassInfo() == &ClassInfo() &&
      static_cast<const TSQLPropInfoCustomJSON*>(DestInfo)->fTypeInfo == fTypeInfo &&
      fTypeInfo->Ops.Copy) {
    const void* s = GetFieldAddr(const_cast<TObject*>(Source));
    void* d = DestInfo->GetFieldAddr(Dest);
    if (s && d) fTypeInfo->Ops.Copy(d, s);
    return;
  }
  TSQLPropInfo::CopySameClassProp(Source, DestInfo, Dest);
}

}  // namespace kav
