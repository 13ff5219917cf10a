/*
 * Handles dynamic arrays whose element type is known only at run time, working on storage owned
 * elsewhere through the type's table of operations. The number of items in use is either the
 * allocated length or an external counter, which allows spare capacity. Searches use bisection
 * while the sorted flag is set and scan otherwise; adding items clears the flag, and sorting or
 * the sorted-insert methods set it. Saving and loading go through one recursive pair of functions
 * that handles texts, variants, records and nested arrays. Whole-array and record loads decode
 * into scratch storage first, so bad input leaves the target unchanged.
 */
#include "core/KavDynArray.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "core/KavException.h"
#include "core/KavHash.h"
#include "core/KavStream.h"
#include "core/KavVarInt.h"
#include "core/KavVariant.h"
#include "core/KavVariantBinary.h"

namespace kav {

namespace {

[[noreturn]] void Raise(const std::string& message) { throw EKavException(message); }

void AppendVarUInt32(std::string& dest, uint32_t v) {
  uint8_t buf[MaxVarUInt32Bytes];
  // EncodeVarUInt32 returns the position after the last byte written, so the difference is the
  // encoded length.
  dest.append(reinterpret_cast<char*>(buf), EncodeVarUInt32(v, buf) - buf);
}

template <class T>
int CompareValues(const void* a, const void* b) {
  const T& x = *static_cast<const T*>(a);
  const T& y = *static_cast<const T*>(b);
  // Comparing instead of subtracting keeps the sign right for wide and unsigned types. For
  // uint32_t, 1 against 4000000000 gives -1, while a difference would wrap to a positive number.
  return x < y ? -1 : y < x ? 1 : 0;
}

int CompareText(const void* a, const void* b) {
  int c = static_cast<const std::string*>(a)->compare(*static_cast<const std::string*>(b));
  return c < 0 ? -1 : c > 0;
}

// ASCII-only folding: the hashed array folds the same way, so equal texts
// always hash alike.
int CompareTextI(const void* a, const void* b) {
  const std::string& x = *static_cast<const std::string*>(a);
  const std::string& y = *static_cast<const std::string*>(b);
  size_t n = std::min(x.size(), y.size());
  for (size_t i = 0; i < n; i++) {
    unsigned char cx = uint8_t(x[i]), cy = uint8_t(y[i]);
    // Folding goes to upper case, which also decides where punctuation sorts: 'b' becomes 66 and
    // so comes before '_' at 95. Bytes outside a to z, including those of multi-byte UTF-8
    // characters, are compared unchanged.
    if (cx >= 'a' && cx <= 'z') cx -= 32;
    if (cy >= 'a' && cy <= 'z') cy -= 32;
    if (cx != cy) return cx < cy ? -1 : 1;
  }
  // With equal prefixes the shorter text comes first, so "ab" precedes "abc".
  return x.size() < y.size() ? -1 : x.size() > y.size();
}

int CompareText16(const void* a, const void* b) {
  int c = static_cast<const std::u16string*>(a)->compare(*static_cast<const std::u16string*>(b));
  return c < 0 ? -1 : c > 0;
}

// The scaled integers are compared directly, which avoids any rounding through floating point.
int CompareCurrency(const void* a, const void* b) {
  return CompareValues<int64_t>(&static_cast<const Currency*>(a)->Raw,
                                &static_cast<const Currency*>(b)->Raw);
}

bool IsTextKind(TTypeKind kind) {
  return kind == TTypeKind::tkLString || kind == TTypeKind::tkUString ||
         kind == TTypeKind::tkWString;
}

// Copies the bytes of plain (unmanaged) fields of record type lying in
// [from, to) into out (zeroed first), so alignment gaps are written as zeros.
void CollectPlainBytes(const uint8_t* record, const TTypeInfo& type, size_t base, size_t from,
                       size_t to, uint8_t* out) {
  for (const TRecordField& f : type.Record->Fields) {
    size_t start = base + f.Offset, end = start + f.Type->Size;
    // Managed fields are left out because SaveRecord writes them separately through SaveValue.
    // Fields wholly outside the range are skipped too.
    if (end <= from || start >= to || f.Type->IsManaged) continue;
    // A nested record is entered with its own start as base, so offsets stay relative to the
    // outermost record. A record type without a field list is copied as one block.
    if (f.Type->Kind == TTypeKind::tkRecord && f.Type->Record) {
      CollectPlainBytes(record, *f.Type, start, from, to, out);
      continue;
    }
    // A field is cut to the requested range. For a field at 8 to 12 and a range of 4 to 10, two
    // bytes from offset 8 go to out + 4.
    size_t s = std::max(start, from), e = std::min(end, to);
    std::memcpy(out + (s - from), record + s, e - s);
  }
}

// The mirror of CollectPlainBytes, with the same field walk, so both agree on where each byte
// lies. Gap bytes in the input are passed over and not written to the record.
void CopyPlainBytesBack(uint8_t* record, const TTypeInfo& type, size_t base, size_t from, size_t to,
                        const uint8_t* in) {
  for (const TRecordField& f : type.Record->Fields) {
    size_t start = base + f.Offset, end = start + f.Type->Size;
    if (end <= from || start >= to || f.Type->IsManaged) continue;
    if (f.Type->Kind == TTypeKind::tkRecord && f.Type->Record) {
      CopyPlainBytesBack(record, *f.Type, start, from, to, in);
      continue;
    }
    size_t s = std::max(start, from), e = std::min(end, to);
    std::memcpy(record + s, in + (s - from), e - s);
  }
}

// Declared ahead because records and nested arrays call back into these two functions for their
// parts.
void SaveValue(const void* p, const TTypeInfo& type, std::string& dest);
const uint8_t* LoadValue(void* p, const TTypeInfo& type, const uint8_t* in, const uint8_t* end);

// Plain bytes of a whole plain value: records go field by field, scalars as they are.
void SavePlain(const void* p, const TTypeInfo& type, std::string& dest) {
  if (type.Kind == TTypeKind::tkRecord && type.Record) {
    size_t at = dest.size();
    // The space is filled with zeros first and the fields are copied over it. Equal records thus
    // give equal bytes whatever their alignment gaps hold in memory.
    dest.resize(at + type.Size, '\0');
    CollectPlainBytes(static_cast<const uint8_t*>(p), type, 0, 0, type.Size,
                      reinterpret_cast<uint8_t*>(dest.data() + at));
  } else {
    dest.append(static_cast<const char*>(p), type.Size);
  }
}

const uint8_t* LoadPlain(void* p, const TTypeInfo& type, const uint8_t* in, const uint8_t* end) {
  // The size test comes before any write, so short input returns null with the value unchanged.
  if (size_t(end - in) < type.Size) return nullptr;
  if (type.Kind == TTypeKind::tkRecord && type.Record)
    CopyPlainBytesBack(static_cast<uint8_t*>(p), type, 0, 0, type.Size, in);
  else
    std::memcpy(p, in, type.Size);
  return in + type.Size;
}

// Alternates between runs of plain bytes and managed fields, in memory order. With an integer at 0
// to 4 and a text at 8 to 40, it writes eight bytes, the last four zero, then the encoded text,
// then whatever plain bytes follow offset 40.
void SaveRecord(const void* record, const TTypeInfo& type, std::string& dest) {
  const auto* bytes = static_cast<const uint8_t*>(record);
  size_t pos = 0;
  std::string plain;
  auto emitPlain = [&](size_t from, size_t to) {
    if (to <= from) return;
    size_t at = dest.size();
    dest.resize(at + (to - from), '\0');
    CollectPlainBytes(bytes, type, 0, from, to, reinterpret_cast<uint8_t*>(dest.data() + at));
  };
  for (const TRecordField* f : type.Record->ManagedFields) {
    // The managed fields must be listed by rising offset without overlap. Otherwise the plain runs
    // between them could not be worked out.
    if (f->Offset < pos) Raise("RecordSave diff");
    emitPlain(pos, f->Offset);
    SaveValue(bytes + f->Offset, *f->Type, dest);
    pos = f->Offset + f->Type->Size;
  }
  if (pos > type.Size) Raise("RecordSave diff");
  emitPlain(pos, type.Size);
}

// Reads the same sequence that SaveRecord writes. A null result may come after some fields have
// already been filled, so callers that need all or nothing pass a scratch record.
const uint8_t* LoadRecord(void* record, const TTypeInfo& type, const uint8_t* in,
                          const uint8_t* end) {
  auto* bytes = static_cast<uint8_t*>(record);
  size_t pos = 0;
  auto readPlain = [&](size_t from, size_t to) {
    if (to <= from) return true;
    if (size_t(end - in) < to - from) return false;
    CopyPlainBytesBack(bytes, type, 0, from, to, in);
    in += to - from;
    return true;
  };
  for (const TRecordField* f : type.Record->ManagedFields) {
    if (f->Offset < pos) Raise("RecordLoad diff");
    if (!readPlain(pos, f->Offset)) return nullptr;
    in = LoadValue(bytes + f->Offset, *f->Type, in, end);
    if (!in) return nullptr;
    pos = f->Offset + f->Type->Size;
  }
  if (pos > type.Size) Raise("RecordLoad diff");
  return readPlain(pos, type.Size) ? in : nullptr;
}

void SaveValue(const void* p, const TTypeInfo& type, std::string& dest) {
  switch (type.Kind) {
    case TTypeKind::tkLString: {
      const std::string& s = TextOf(p);
      AppendVarUInt32(dest, uint32_t(s.size()));
      dest.append(s);
      return;
    }
    case TTypeKind::tkUString:
    case TTypeKind::tkWString: {
      const auto& s = *static_cast<const std::u16string*>(p);
      // The prefix counts bytes, not UTF-16 units: three units are stored as 6. LoadValue halves
      // it again and refuses an odd number.
      AppendVarUInt32(dest, uint32_t(s.size() * 2));
      dest.append(reinterpret_cast<const char*>(s.data()), s.size() * 2);
      return;
    }
    case TTypeKind::tkVariant:
      // A variant kind without a binary form raises an exception. Stopping quietly would leave
      // bytes in dest that no reader could follow.
      if (!VariantSaveBinary(static_cast<const Variant*>(p)->Data(), dest))
        Raise("VariantSaveBinary: unsupported variant type");
      return;
    case TTypeKind::tkRecord:
      if (type.IsManaged)
        SaveRecord(p, type, dest);
      else
        SavePlain(p, type, dest);
      return;
    case TTypeKind::tkDynArray:
      // A nested array is stored with its own header and checksum, which is what LoadFrom expects
      // on the way back. The cast is needed because TDynArray takes a mutable pointer, though
      // SaveTo does not change the array.
      dest += TDynArray(&type, const_cast<void*>(p)).SaveTo();
      return;
    default:
      if (type.IsManaged) Raise("RecordSave: " + type.Name + " values have no binary form");
      SavePlain(p, type, dest);
  }
}

const uint8_t* LoadValue(void* p, const TTypeInfo& type, const uint8_t* in, const uint8_t* end) {
  switch (type.Kind) {
    case TTypeKind::tkLString: {
      uint32_t n;
      in = DecodeVarUInt32(in, end, n);
      // The length is checked against the bytes left before anything is allocated, so a damaged
      // prefix cannot demand a huge text.
      if (!in || n > size_t(end - in)) return nullptr;
      TextOf(p).assign(reinterpret_cast<const char*>(in), n);
      return in + n;
    }
    case TTypeKind::tkUString:
    case TTypeKind::tkWString: {
      uint32_t n;
      in = DecodeVarUInt32(in, end, n);
      if (!in || n > size_t(end - in) || (n & 1)) return nullptr;
      auto& s = *static_cast<std::u16string*>(p);
      s.resize(n / 2);
      std::memcpy(s.data(), in, n);
      return in + n;
    }
    case TTypeKind::tkVariant:
      return VariantLoadBinary(static_cast<Variant*>(p)->Data(), in, end);
    case TTypeKind::tkRecord:
      return type.IsManaged ? LoadRecord(p, type, in, end) : LoadPlain(p, type, in, end);
    case TTypeKind::tkDynArray: {
      TDynArray nested(&type, p);
      return nested.LoadFrom(in, end);
    }
    default:
      if (type.IsManaged) Raise("RecordLoad: " + type.Name + " values have no binary form");
      return LoadPlain(p, type, in, end);
  }
}

// Scratch storage for one element, constructed and destroyed through its type.
class TElemBuffer {
 public:
  explicit TElemBuffer(const TTypeInfo& type) : fValue(&type) {}
  void* Data() { return fValue.Data(); }

 private:
  TTypedValue fValue;
};

}  // namespace

// ------------------------------------------------------------ type helpers

uint8_t BinaryKindCode(const TTypeInfo& type) {
  switch (type.Kind) {
    case TTypeKind::tkLString:
      return 10;
    case TTypeKind::tkWString:
      return 11;
    case TTypeKind::tkVariant:
      return 12;
    case TTypeKind::tkRecord:
      return type.IsManaged ? 14 : 0;
    case TTypeKind::tkDynArray:
      return 17;
    case TTypeKind::tkUString:
      return 18;
    default:
      return 0;
  }
}

// Types are recognised by the address of their type info, so an alias with its own type info
// counts as a different type. A type without a match gets djNone and therefore no default
// comparison.
TDynArrayKind DynArrayKindOf(const TTypeInfo& t) {
  if (&t == TypeInfo<bool>()) return djBoolean;
  if (&t == TypeInfo<uint8_t>()) return djByte;
  if (&t == TypeInfo<uint16_t>()) return djWord;
  if (&t == TypeInfo<int32_t>()) return djInteger;
  if (&t == TypeInfo<uint32_t>()) return djCardinal;
  if (&t == TypeInfo<float>()) return djSingle;
  if (&t == TypeInfo<double>()) return djDouble;
  if (&t == TypeInfo<Currency>()) return djCurrency;
  if (&t == TypeInfo<TTimeLog>() || &t == TypeInfo<TModTime>() || &t == TypeInfo<TCreateTime>())
    return djTimeLog;
  if (&t == TypeInfo<TDateTime>()) return djDateTime;
  if (&t == TypeInfo<RawUTF8>() || &t == TypeInfo<RawJSON>()) return djRawUTF8;
  if (&t == TypeInfo<WinAnsiString>()) return djWinAnsi;
  if (&t == TypeInfo<RawByteString>() || &t == TypeInfo<TSQLRawBlob>()) return djRawByteString;
  if (&t == TypeInfo<WideString>()) return djWideString;
  if (&t == TypeInfo<KavUnicode>()) return djKavUnicode;
  // The tests by Kind come after the exact ones because they match whole families. Placed first,
  // this one could claim special 64-bit types such as TTimeLog.
  if (t.Kind == TTypeKind::tkInt64 && t.Size == 8) return djInt64;
  if (t.Kind == TTypeKind::tkInterface) return djInterface;
  if (t.Kind == TTypeKind::tkVariant) return djVariant;
  return djNone;
}

// Returns null for kinds without a natural order, such as variants and interfaces; Sort then
// raises unless it is given a comparison. The case flag affects the 8-bit texts alone and is
// ignored for UTF-16.
TDynArraySortCompare DynArraySortCompareOf(TDynArrayKind kind, bool caseInsensitive) {
  switch (kind) {
    case djBoolean:
    case djByte:
      return CompareValues<uint8_t>;
    case djWord:
      return CompareValues<uint16_t>;
    case djInteger:
      return CompareValues<int32_t>;
    case djCardinal:
      return CompareValues<uint32_t>;
    case djSingle:
      return CompareValues<float>;
    case djInt64:
    case djTimeLog:
      return CompareValues<int64_t>;
    case djDouble:
    case djDateTime:
      return CompareValues<double>;
    case djCurrency:
      return CompareCurrency;
    case djRawUTF8:
    case djWinAnsi:
    case djString:
    case djRawByteString:
      return caseInsensitive ? CompareTextI : CompareText;
    case djWideString:
    case djKavUnicode:
      return CompareText16;
    default:
      return nullptr;
  }
}

void RecordSaveBinary(const void* record, const TTypeInfo& type, std::string& dest) {
  // A GUID is accepted although it has no field list, since it can be saved as one plain block.
  if (type.Kind != TTypeKind::tkRecord || (!type.Record && !type.IsGUID()))
    Raise("RecordSaveBinary(" + type.Name + "): not a record");
  SaveValue(record, type, dest);
}

RawByteString RecordSaveBinary(const void* record, const TTypeInfo& type) {
  RawByteString out;
  RecordSaveBinary(record, type, out);
  return out;
}

const uint8_t* RecordLoadBinary(void* record, const TTypeInfo& type, const uint8_t* p,
                                const uint8_t* end) {
  if (type.Kind != TTypeKind::tkRecord || (!type.Record && !type.IsGUID()))
    Raise("RecordLoadBinary(" + type.Name + "): not a record");
  // Decode into a scratch record so that a failure leaves the target unchanged.
  TTypedValue scratch(&type);
  // Returns the position after the record, so several can be read in a row. On failure the result
  // is null and the Move is skipped.
  const uint8_t* next = LoadValue(scratch.Data(), type, p, end);
  if (next) type.Ops.Move(record, scratch.Data());
  return next;
}

// ------------------------------------------------------------ TDynArray

TDynArray::TDynArray(const TTypeInfo* arrayType, void* value, size_t* countPointer) {
  Init(arrayType, value, countPointer);
}

// Binds the wrapper to a value that it does not own. Rebinding also resets the comparison and the
// sorted flag, since those belonged to the previous array.
void TDynArray::Init(const TTypeInfo* arrayType, void* value, size_t* countPointer) {
  if (!arrayType || arrayType->Kind != TTypeKind::tkDynArray || !arrayType->DynArray)
    Raise("TDynArray.Init(" + (arrayType ? arrayType->Name : std::string("nil")) +
          "): not a dynamic array");
  fTypeInfo = arrayType;
  fValue = value;
  fCountP = countPointer;
  fElemType = arrayType->ElementType();
  fElemSize = fElemType->Size;
  fIsObjArray = arrayType->IsObjArray;
  fKnownType = DynArrayKindOf(*fElemType);
  fCaseInsensitive = false;
  fCompare = DynArraySortCompareOf(fKnownType, false);
  fSorted = false;
}

// Lets the caller choose another kind than the natural one where the storage is the same: among
// 8-bit texts, or between plain 64-bit integers and time logs. Any other mismatch raises, because
// the comparison would read elements as the wrong type.
void TDynArray::InitSpecific(const TTypeInfo* arrayType, void* value, TDynArrayKind kind,
                             size_t* countPointer, bool caseInsensitive) {
  Init(arrayType, value, countPointer);
  TDynArrayKind natural = fKnownType;
  bool textPair =
      IsTextKind(fElemType->Kind) &&
      (kind == djRawUTF8 || kind == djWinAnsi || kind == djString || kind == djRawByteString) &&
      fElemType->Kind == TTypeKind::tkLString;
  bool int64Pair = fElemSize == 8 && (kind == djInt64 || kind == djTimeLog) &&
                   (natural == djInt64 || natural == djTimeLog);
  if (kind != natural && !textPair && !int64Pair)
    Raise("TDynArray.InitSpecific(" + arrayType->Name + ") wrong aKind=" + std::to_string(kind));
  fKnownType = kind;
  fCaseInsensitive = caseInsensitive;
  fCompare = DynArraySortCompareOf(kind, caseInsensitive);
}

void TDynArray::UseExternalCount(size_t* countPointer) { fCountP = countPointer; }

// Detaches the wrapper. Count then gives 0, ElemPtr gives null and SetCount does nothing, while
// the array itself keeps its items.
void TDynArray::Void() {
  fValue = nullptr;
  fCountP = nullptr;
}

void TDynArray::SetCompare(TDynArraySortCompare compare) {
  // The items were ordered by the previous function, so a different one makes bisection invalid
  // until the next Sort.
  if (compare != fCompare) fSorted = false;
  fCompare = compare;
}

void TDynArray::CheckElem(const TTypeInfo* type) const {
  if (type != fElemType)
    Raise("TDynArray(" + fTypeInfo->Name + "): " + type->Name + " is not its element type");
}

size_t TDynArray::Allocated() const { return fValue ? fTypeInfo->DynArray->Count(fValue) : 0; }

size_t TDynArray::Count() const {
  if (!fValue) return 0;
  // With an external counter the allocation may be longer than the number of items in use, and the
  // slots beyond it are spare.
  return fCountP ? *fCountP : Allocated();
}

size_t TDynArray::Capacity() const { return Allocated(); }

void* TDynArray::Item(size_t index) const { return fTypeInfo->DynArray->Item(fValue, index); }

// Checks against the items in use, so a spare slot gives null even though it is allocated. Item
// makes no such check and is used where the index is already known to be good.
void* TDynArray::ElemPtr(size_t index) const {
  return fValue && index < Count() ? Item(index) : nullptr;
}

void* TDynArray::CheckedElemPtr(size_t index) const {
  void* p = ElemPtr(index);
  if (!p)
    Raise("TDynArray(" + fTypeInfo->Name + "): index " + std::to_string(index) + " out of range");
  return p;
}

void TDynArray::ResizeAllocation(size_t length) {
  // Refuses lengths whose byte size would exceed half the address range, before the multiplication
  // can overflow. The lower bound of 1 avoids dividing by zero.
  if (length > SIZE_MAX / std::max<size_t>(fElemSize, 1) / 2)
    Raise("TDynArray SetLength(" + fTypeInfo->Name + "," + std::to_string(length) +
          ") size concern");
  fTypeInfo->DynArray->Resize(fValue, length);
}

void TDynArray::SetCount(size_t count) {
  if (!fValue) return;
  // Cutting items off the end keeps an ordered array ordered, but growing adds blank items of
  // unknown rank. This runs before the counter is changed, because Count reads that counter.
  fSorted = fSorted && count <= Count();
  if (count < Count()) IndexesChanged();
  if (!fCountP) {
    if (count != Allocated()) ResizeAllocation(count);
    return;
  }
  size_t capacity = Allocated(), old = *fCountP;
  if (count == 0) {
    fTypeInfo->DynArray->Clear(fValue);
  } else if (count > capacity) {
    // Grows by a quarter so that repeated adds do not reallocate each time: a capacity of 100
    // asked for 101 becomes 125. The first allocation gets at least 64 slots.
    size_t grown = std::max(capacity + capacity / 4, count);
    ResizeAllocation(capacity == 0 ? std::max<size_t>(grown, 64) : grown);
  } else if (count < old) {
    // Dropped items are reset now; the allocation shrinks only when worth it.
    if (capacity > 64 && capacity - count >= capacity / 8) {
      // Reached when over 64 slots are allocated and at least an eighth would be spare. From a
      // capacity of 128, a count of 100 frees 28 slots and shrinks, while 120 would free just 8
      // and keeps the allocation.
      ResizeAllocation(count);
    } else {
      // Slots left behind the count are put back to their default state. This releases what they
      // own, and a later SetCount that exposes them again finds blank items.
      for (size_t i = count; i < old; i++) ElemClear(Item(i));
    }
  }
  *fCountP = count;
}

void TDynArray::SetCapacity(size_t capacity) {
  if (!fValue) return;
  if (fCountP) {
    // The counter is lowered first so that it does not exceed the shortened allocation.
    if (capacity < *fCountP) *fCountP = capacity;
    ResizeAllocation(capacity);
  } else if (capacity > Allocated()) {
    fTypeInfo->DynArray->Reserve(fValue, capacity);
  } else if (capacity < Allocated()) {
    // Without an external counter the allocated length is the item count, so a smaller capacity
    // drops items from the end.
    ResizeAllocation(capacity);
  }
}

size_t TDynArray::New() {
  size_t index = Count();
  SetCount(index + 1);
  return index;
}

// The array grows before elem is read, so elem has to lie outside this array: growth can move the
// storage.
size_t TDynArray::Add(const void* elem) {
  size_t index = New();
  ElemCopy(elem, Item(index));
  fSorted = false;
  return index;
}

void TDynArray::Insert(size_t index, const void* elem) {
  size_t n = Count();
  // An index at or past the end appends, so no gap can arise.
  if (index >= n) {
    Add(elem);
    return;
  }
  if (fCountP) {
    SetCount(n + 1);
    // Items move up from the end so that none is overwritten before it has moved. With three items
    // and index 1, item 2 goes to 3, then 1 to 2, and slot 1 is free.
    for (size_t i = n; i > index; i--) fElemType->Ops.Move(Item(i), Item(i - 1));
    ElemCopy(elem, Item(index));
  } else {
    ElemCopy(elem, fTypeInfo->DynArray->Insert(fValue, index));
  }
  IndexesChanged();
  fSorted = false;
}

bool TDynArray::Delete(size_t index) {
  size_t n = Count();
  if (index >= n) return false;
  if (fCountP) {
    // Items move down over the deleted one, and SetCount then drops the left-over last slot.
    // SetCount also reports the changed positions, so only the other branch calls IndexesChanged.
    // Removing an item does not disturb the order, so the sorted flag stays.
    for (size_t i = index; i + 1 < n; i++) fElemType->Ops.Move(Item(i), Item(i + 1));
    SetCount(n - 1);
  } else {
    fTypeInfo->DynArray->Delete(fValue, index);
    IndexesChanged();
  }
  return true;
}

bool TDynArray::ElemEquals(const void* a, const void* b) const {
  // The comparison decides equality just for known kinds, which makes case-insensitive arrays
  // match without regard to case. For other types a custom comparison may look at a single key
  // field, so full equality is used instead.
  if (fCompare && fKnownType != djNone) return fCompare(a, b) == 0;
  if (fElemType->Ops.Equals) return fElemType->Ops.Equals(a, b);
  // Managed elements without an Equals operation are never equal, since comparing their bytes
  // would compare pointers and not contents.
  return !fElemType->IsManaged && std::memcmp(a, b, fElemSize) == 0;
}

void TDynArray::ElemClear(void* elem) const {
  // Destroying and constructing in place needs a slot that already holds a constructed element,
  // and leaves it in the default state.
  fElemType->Ops.Destroy(elem);
  fElemType->Ops.Construct(elem);
}

void TDynArray::ElemCopy(const void* src, void* dst) const {
  if (!fElemType->Ops.Copy) RaiseObjArray("ElemCopy");
  fElemType->Ops.Copy(dst, src);
}

ptrdiff_t TDynArray::IndexOf(const void* elem) const {
  for (size_t i = 0, n = Count(); i < n; i++)
    if (ElemEquals(Item(i), elem)) return ptrdiff_t(i);
  return -1;
}

// Needs items ordered by fCompare, which it does not check. When nothing matches, index is the
// place to insert: for 25 in 10, 20, 30 it is 2. Among equal items the one found need not be the
// first.
bool TDynArray::FastLocateSorted(const void* elem, ptrdiff_t& index) const {
  if (!fCompare) Raise("TDynArray(" + fTypeInfo->Name + "): no comparison to search with");
  size_t lo = 0, hi = Count();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    int c = fCompare(Item(mid), elem);
    if (c == 0) {
      index = ptrdiff_t(mid);
      return true;
    }
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  index = ptrdiff_t(lo);
  return false;
}

// Picks the fastest valid search: bisection when sorted, a scan with the comparison when there is
// one, and otherwise a scan by equality.
ptrdiff_t TDynArray::Find(const void* elem) const {
  if (fSorted && fCompare) {
    ptrdiff_t index;
    return FastLocateSorted(elem, index) ? index : -1;
  }
  if (!fCompare) return IndexOf(elem);
  for (size_t i = 0, n = Count(); i < n; i++)
    if (fCompare(Item(i), elem) == 0) return ptrdiff_t(i);
  return -1;
}

ptrdiff_t TDynArray::Find(const void* elem, const std::vector<int32_t>& orderedIndex,
                          TDynArraySortCompare compare) const {
  // An index shorter than the array cannot cover each item, so the search falls back to the
  // ordinary Find. The index must have been built with the same comparison for the bisection to
  // work.
  if (!compare || orderedIndex.size() < Count()) return Find(elem);
  size_t lo = 0, hi = Count();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    int c = compare(Item(size_t(orderedIndex[mid])), elem);
    // The result is the item's position in the array, not its rank in the index.
    if (c == 0) return orderedIndex[mid];
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return -1;
}

// Copies the stored item over elem, so elem needs just the parts that the search compares. Without
// a match it is left unchanged.
ptrdiff_t TDynArray::FindAndFill(void* elem) const {
  ptrdiff_t i = Find(elem);
  if (i >= 0) ElemCopy(Item(size_t(i)), elem);
  return i;
}

ptrdiff_t TDynArray::FindAndDelete(const void* elem) {
  ptrdiff_t i = Find(elem);
  if (i >= 0) Delete(size_t(i));
  return i;
}

ptrdiff_t TDynArray::FindAndUpdate(const void* elem) {
  ptrdiff_t i = Find(elem);
  if (i >= 0) ElemCopy(elem, Item(size_t(i)));
  return i;
}

// A result of -1 means that the item was missing and has now been appended; the new position is
// not returned.
ptrdiff_t TDynArray::FindAndAddIfNotExisting(const void* elem) {
  ptrdiff_t i = Find(elem);
  if (i < 0) Add(elem);
  return i;
}

// Leaves the items in place and lists their positions in order: 30, 10, 20 gives 1, 2, 0. Equal
// items keep their original sequence. Without any comparison the list is simply 0 to n - 1.
void TDynArray::CreateOrderedIndex(std::vector<int32_t>& index,
                                   TDynArraySortCompare compare) const {
  size_t n = Count();
  index.resize(n);
  std::iota(index.begin(), index.end(), 0);
  if (!compare) compare = fCompare;
  if (!compare) return;
  std::stable_sort(index.begin(), index.end(), [&](int32_t a, int32_t b) {
    return compare(Item(size_t(a)), Item(size_t(b))) < 0;
  });
}

void TDynArray::Sort(TDynArraySortCompare compare) {
  if (compare) SetCompare(compare);
  if (!fCompare) Raise("TDynArray(" + fTypeInfo->Name + ").Sort: no comparison");
  size_t n = Count();
  if (n > 1 && fTypedSort && fTypeInfo->Ops.Move) {
    // Used when a sort for the concrete element type has been set; it works on the whole value
    // directly instead of through the generic moves below.
    fTypedSort(fValue, n, fCompare);
    IndexesChanged();
  } else if (n > 1) {
    std::vector<int32_t> order;
    CreateOrderedIndex(order, fCompare);
    // Apply the permutation by following its cycles, one move per element.
    std::vector<bool> placed(n, false);
    TElemBuffer hold(*fElemType);
    for (size_t start = 0; start < n; start++) {
      // Items already in place, or moved as part of an earlier cycle, are skipped, so each cycle
      // is followed once.
      if (placed[start] || size_t(order[start]) == start) continue;
      fElemType->Ops.Move(hold.Data(), Item(start));
      size_t at = start;
      for (;;) {
        // order[at] is where the item for slot at comes from. With 30, 10, 20 and the order 1, 2,
        // 0, the 30 is held, 10 moves to slot 0, 20 to slot 1, and the held 30 closes the cycle in
        // slot 2.
        size_t from = size_t(order[at]);
        placed[at] = true;
        if (from == start) {
          fElemType->Ops.Move(Item(at), hold.Data());
          break;
        }
        fElemType->Ops.Move(Item(at), Item(from));
        at = from;
      }
    }
    IndexesChanged();
  }
  fSorted = true;
}

void TDynArray::FastAddSorted(size_t index, const void* elem) {
  Insert(index, elem);
  // Insert clears the flag, so it is set again here. The caller vouches that index keeps the
  // order, normally by taking it from FastLocateSorted.
  fSorted = true;
}

// Returns the position in both cases, and wasAdded tells them apart. An equal item already present
// is kept as it is and elem is not inserted.
ptrdiff_t TDynArray::FastLocateOrAddSorted(const void* elem, bool* wasAdded) {
  ptrdiff_t index;
  bool found = FastLocateSorted(elem, index);
  if (wasAdded) *wasAdded = !found;
  if (!found) FastAddSorted(size_t(index), elem);
  return index;
}

void TDynArray::FastDeleteSorted(size_t index) {
  Delete(index);
  fSorted = true;
}

void TDynArray::Reverse() {
  size_t n = Count();
  if (n < 2) return;
  TElemBuffer hold(*fElemType);
  for (size_t i = 0, j = n - 1; i < j; i++, j--) {
    fElemType->Ops.Move(hold.Data(), Item(i));
    fElemType->Ops.Move(Item(i), Item(j));
    fElemType->Ops.Move(Item(j), hold.Data());
  }
  // The order now runs backwards, so bisection with the same comparison would fail.
  fSorted = false;
  IndexesChanged();
}

void TDynArray::RaiseObjArray(const char* method) const {
  Raise("TDynArray." + std::string(method) + "(" + fTypeInfo->Name + ") is a T*ObjArray");
}

void TDynArray::ElemSave(const void* elem, std::string& dest) const {
  SaveValue(elem, *fElemType, dest);
}

const uint8_t* TDynArray::ElemLoad(const uint8_t* p, const uint8_t* end, void* elem) const {
  return LoadValue(elem, *fElemType, p, end);
}

// Decodes one element and searches for it. The result is -1 both when the input cannot be decoded
// and when no item matches.
ptrdiff_t TDynArray::ElemLoadFind(const uint8_t* p, const uint8_t* end) const {
  TElemBuffer tmp(*fElemType);
  if (!ElemLoad(p, end, tmp.Data())) return -1;
  return Find(tmp.Data());
}

// Writes the element size, the kind code and the count, then a four-byte checksum and the
// elements. An empty array ends after the count and has no checksum, which LoadFrom relies on.
RawByteString TDynArray::SaveTo() const {
  if (fIsObjArray) RaiseObjArray("SaveTo");
  RawByteString out;
  size_t n = Count();
  AppendVarUInt32(out, uint32_t(fElemSize));
  out.push_back(char(BinaryKindCode(*fElemType)));
  AppendVarUInt32(out, uint32_t(n));
  if (n == 0) return out;
  size_t checksumAt = out.size();
  // Room for the checksum is reserved here and filled in once the elements are written. It covers
  // the elements alone, not the header.
  out.append(4, '\0');
  size_t dataAt = out.size();
  // Plain records are excluded from the block copy and go one by one, so that their alignment gaps
  // are written as zeros.
  if (!fElemType->IsManaged && fElemType->Kind != TTypeKind::tkRecord) {
    out.append(static_cast<const char*>(Item(0)), n * fElemSize);  // plain memory in one block
  } else {
    out.reserve(out.size() + n * fElemSize);  // a good guess: managed fields shrink, texts grow
    for (size_t i = 0; i < n; i++) SaveValue(Item(i), *fElemType, out);
  }
  uint32_t sum = ChecksumHash32(out.data() + dataAt, out.size() - dataAt);
  std::memcpy(out.data() + checksumAt, &sum, 4);
  return out;
}

size_t TDynArray::SaveToLength() const {
  if (fIsObjArray) RaiseObjArray("SaveToLength");
  // The exact length is known only after encoding, so this costs as much as SaveTo itself.
  return SaveTo().size();
}

void TDynArray::SaveToStream(TStream& stream) const {
  RawByteString bytes = SaveTo();
  stream.WriteBuffer(bytes.data(), bytes.size());
}

const uint8_t* TDynArray::LoadFrom(const uint8_t* p, const uint8_t* end) {
  if (fIsObjArray) RaiseObjArray("LoadFrom");
  if (!fValue || !p) return nullptr;
  uint32_t elemSize, count;
  p = DecodeVarUInt32(p, end, elemSize);
  // The element size and kind must match this array, so data saved from a type with another memory
  // layout is refused before any element is read.
  if (!p || elemSize != fElemSize || p >= end || uint8_t(*p++) != BinaryKindCode(*fElemType))
    return nullptr;
  p = DecodeVarUInt32(p, end, count);
  if (!p) return nullptr;
  if (count == 0) {
    SetCount(0);
    return p;
  }
  if (end - p < 4) return nullptr;
  uint32_t stored;
  std::memcpy(&stored, p, 4);
  p += 4;
  const uint8_t* data = p;
  // Every element takes at least one byte: refuse counts the input cannot hold.
  bool plain = !fElemType->IsManaged && fElemType->Kind != TTypeKind::tkRecord;
  bool plainRecord = fElemType->Kind == TTypeKind::tkRecord && !fElemType->IsManaged;
  // Tested before the allocation below. With 12 bytes left and plain elements of 4 bytes, a count
  // of 4 is refused because 3 is the most that fits.
  if (count > size_t(end - p) / (plain || plainRecord ? fElemSize : 1)) return nullptr;
  // Decode into a scratch array of the same type, so a failure changes nothing.
  TTypedValue scratch(fTypeInfo);
  TDynArray target(fTypeInfo, scratch.Data());
  fTypeInfo->DynArray->Resize(scratch.Data(), count);
  if (plain) {
    std::memcpy(target.Item(0), p, size_t(count) * fElemSize);
    p += size_t(count) * fElemSize;
  } else {
    for (uint32_t i = 0; i < count && p; i++) p = LoadValue(target.Item(i), *fElemType, p, end);
    if (!p) return nullptr;
  }
  // The checksum can be tested only now, because the end of the data is unknown until the last
  // element has been decoded.
  if (ChecksumHash32(data, size_t(p - data)) != stored) return nullptr;
  if (fCountP) {
    // The new array is allocated at exactly count items, so the external counter starts out equal
    // to the capacity.
    fTypeInfo->Ops.Move(fValue, scratch.Data());
    *fCountP = count;
  } else {
    fTypeInfo->Ops.Move(fValue, scratch.Data());
  }
  fSorted = false;
  IndexesChanged();
  return p;
}

// Reads the rest of the stream into memory, because the length of the array is not known in
// advance. After a failed load the position goes back to where it was.
bool TDynArray::LoadFromStream(TStream& stream) {
  int64_t remaining = stream.Size() - stream.Position();
  if (remaining <= 0) return false;
  std::string bytes(size_t(remaining), '\0');
  int64_t start = stream.Position();
  stream.ReadBuffer(bytes.data(), bytes.size());
  const uint8_t* begin = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint8_t* next = LoadFrom(begin, begin + bytes.size());
  // Leave the stream just after what was read.
  stream.SetPosition(next ? start + (next - begin) : start);
  return next != nullptr;
}

void TDynArray::Slice(TDynArray& dest, size_t first, size_t count) const {
  size_t n = Count();
  if (first >= n) {
    dest.SetCount(0);
    return;
  }
  // A count of 0 means up to the end, and a larger count is cut. From five items, first 3 with
  // count 10 gives two.
  if (count == 0 || count > n - first) count = n - first;
  dest.SetCount(count);
  for (size_t i = 0; i < count; i++) ElemCopy(Item(first + i), dest.Item(i));
}

void TDynArray::AddArray(const TDynArray& source, size_t first, size_t count) {
  size_t n = source.Count();
  // A source of another element type adds nothing and raises nothing; Copy tests the type itself
  // and raises.
  if (first >= n || source.fElemType != fElemType) return;
  if (count == 0 || count > n - first) count = n - first;
  size_t at = Count();
  SetCount(at + count);
  // New slots are appended first and then filled by copying, so the source keeps its items.
  for (size_t i = 0; i < count; i++) ElemCopy(source.Item(first + i), Item(at + i));
  fSorted = false;
}

bool TDynArray::Equals(const TDynArray& other) const {
  size_t n = Count();
  if (other.fElemType != fElemType || other.Count() != n) return false;
  for (size_t i = 0; i < n; i++)
    if (!ElemEquals(Item(i), other.Item(i))) return false;
  return true;
}

void TDynArray::Copy(const TDynArray& source) {
  // Two wrappers may refer to the same array. Without this test, SetCount(0) would empty the
  // source before it is copied.
  if (&source == this || source.fValue == fValue) return;
  if (source.fElemType != fElemType) Raise("TDynArray.Copy: the element types differ");
  SetCount(0);
  AddArray(source);
}

// The source must be an array of this same array type, since it is read through fTypeInfo. As in
// AddArray, a count of 0 takes the whole source.
void TDynArray::CopyFrom(const void* sourceArray, size_t count) {
  TDynArray source(fTypeInfo, const_cast<void*>(sourceArray));
  SetCount(0);
  AddArray(source, 0, count);
}

}  // namespace kav
