// TDynArray drives any described dynamic array (a std::vector<T> whose T has
// a descriptor): adding, inserting, deleting, searching, sorting, and the
// binary form of the whole array. Records are saved in binary with the same
// machinery (RecordSaveBinary / RecordLoadBinary).
//
// With an external count variable the vector's size is the capacity and the
// variable holds the number of items; capacity then grows by a quarter (at
// least 64 items at first) and shrinks only when worth it.
//
// A TDynArray is a view: it does not own the array. It belongs to one thread
// at a time, like the array it drives.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/KavRtti.h"
#include "core/KavTypes.h"

namespace kav {

class TStream;

// Element kind as recognised from the element type.
enum TDynArrayKind : uint8_t {
  djNone,
  djBoolean,
  djByte,
  djWord,
  djInteger,
  djCardinal,
  djSingle,
  djInt64,
  djDouble,
  djCurrency,
  djTimeLog,
  djDateTime,
  djRawUTF8,
  djWinAnsi,
  djString,
  djRawByteString,
  djWideString,
  djKavUnicode,
  djInterface,
  djVariant,
  djCustom,
};

// Compares two elements: negative, 0 or positive.
using TDynArraySortCompare = int (*)(const void* a, const void* b);

// The kind code of a type in binary blobs: 0 plain memory, 10 8-bit string,
// 11 wide string, 12 variant, 14 record, 17 dynamic array, 18 UTF-16 string.
uint8_t BinaryKindCode(const TTypeInfo& type);
// The element kind recognised from a type (djNone for records and others).
TDynArrayKind DynArrayKindOf(const TTypeInfo& type);
// The default comparison of a kind (case-insensitive for texts when asked:
// ASCII letters only, the same folding as the hash); null for djNone.
TDynArraySortCompare DynArraySortCompareOf(TDynArrayKind kind, bool caseInsensitive);

class TDynArray {
 public:
  TDynArray() = default;
  // Raises "TDynArray.Init(%): not a dynamic array" for another type.
  TDynArray(const TTypeInfo* arrayType, void* value, size_t* countPointer = nullptr);
  template <class T>
  static TDynArray Of(std::vector<T>& array, size_t* countPointer = nullptr) {
    TDynArray result(TypeInfo<std::vector<T>>(), &array, countPointer);
    result.fTypedSort = &SortTyped<T>;
    return result;
  }

  void Init(const TTypeInfo* arrayType, void* value, size_t* countPointer = nullptr);
  // Forces the element kind; raises "TDynArray.InitSpecific(%) wrong aKind=%"
  // when it does not match the element type.
  void InitSpecific(const TTypeInfo* arrayType, void* value, TDynArrayKind kind,
                    size_t* countPointer = nullptr, bool caseInsensitive = false);
  void UseExternalCount(size_t* countPointer);
  void Void();
  bool IsVoid() const { return fValue == nullptr; }

  const TTypeInfo* ArrayType() const { return fTypeInfo; }
  const TTypeInfo* ElemType() const { return fElemType; }
  size_t ElemSize() const { return fElemSize; }
  TDynArrayKind KnownType() const { return fKnownType; }
  bool IsObjArray() const { return fIsObjArray; }
  bool Sorted() const { return fSorted; }
  void SetSorted(bool sorted) { fSorted = sorted; }
  TDynArraySortCompare Compare() const { return fCompare; }
  void SetCompare(TDynArraySortCompare compare);

  size_t Count() const;
  // Growing uses the capacity rule; dropped items are reset.
  void SetCount(size_t count);
  size_t Capacity() const;
  void SetCapacity(size_t capacity);

  // elem points to a value of the element type.
  size_t Add(const void* elem);
  template <class T>
  size_t AddValue(const T& elem) {
    CheckElem(TypeInfo<T>());
    return Add(&elem);
  }
  // Adds a value-initialised element and returns its index.
  size_t New();
  void Insert(size_t index, const void* elem);
  bool Delete(size_t index);
  void Clear() { SetCount(0); }
  // Null out of range.
  void* ElemPtr(size_t index) const;
  template <class T>
  T& ElemAs(size_t index) const {
    CheckElem(TypeInfo<T>());
    return *static_cast<T*>(CheckedElemPtr(index));
  }

  // Linear search with ElemEquals; -1 when absent.
  ptrdiff_t IndexOf(const void* elem) const;
  // Binary search when sorted, else linear, with the comparison; -1 when absent.
  ptrdiff_t Find(const void* elem) const;
  ptrdiff_t Find(const void* elem, const std::vector<int32_t>& orderedIndex,
                 TDynArraySortCompare compare) const;
  // Copies the found element into elem.
  ptrdiff_t FindAndFill(void* elem) const;
  ptrdiff_t FindAndDelete(const void* elem);
  // Overwrites the found element with elem.
  ptrdiff_t FindAndUpdate(const void* elem);
  ptrdiff_t FindAndAddIfNotExisting(const void* elem);
  void Sort(TDynArraySortCompare compare = nullptr);
  // With a sorted array: true and the index when found, else false and the
  // index where it would go.
  bool FastLocateSorted(const void* elem, ptrdiff_t& index) const;
  void FastAddSorted(size_t index, const void* elem);
  ptrdiff_t FastLocateOrAddSorted(const void* elem, bool* wasAdded = nullptr);
  void FastDeleteSorted(size_t index);
  void Reverse();
  void CreateOrderedIndex(std::vector<int32_t>& index, TDynArraySortCompare compare) const;

  // Binary form: element size, kind code, count, checksum, elements.
  RawByteString SaveTo() const;
  size_t SaveToLength() const;
  void SaveToStream(TStream& stream) const;
  // Reads a binary form; returns the end of what was read, or nullptr (array
  // unchanged) when size, kind, checksum or content do not match.
  const uint8_t* LoadFrom(const uint8_t* p, const uint8_t* end);
  bool LoadFromStream(TStream& stream);

  // dest receives count items from first (count 0: up to the end).
  void Slice(TDynArray& dest, size_t first, size_t count = 0) const;
  // Appends count items of source from first (count 0: up to the end).
  void AddArray(const TDynArray& source, size_t first = 0, size_t count = 0);
  // Appends count items (0: all) of another array variable of the same type.
  void AddDynArray(const void* sourceArray, size_t first = 0, size_t count = 0) {
    AddArray(TDynArray(fTypeInfo, const_cast<void*>(sourceArray)), first, count);
  }
  bool Equals(const TDynArray& other) const;
  // This array becomes a copy of source (same type).
  void Copy(const TDynArray& source);
  void CopyFrom(const void* sourceArray, size_t count);

  bool ElemEquals(const void* a, const void* b) const;
  void ElemClear(void* elem) const;
  void ElemCopy(const void* src, void* dst) const;
  // Appends the binary form of one element.
  void ElemSave(const void* elem, std::string& dest) const;
  // Reads one element into elem; returns the end or nullptr.
  const uint8_t* ElemLoad(const uint8_t* p, const uint8_t* end, void* elem) const;
  // Resets an element read by ElemLoad into scratch storage.
  void ElemLoadClear(void* elem) const { ElemClear(elem); }
  // Reads one element and returns its index in this array, or -1.
  ptrdiff_t ElemLoadFind(const uint8_t* p, const uint8_t* end) const;

 protected:
  void CheckElem(const TTypeInfo* type) const;
  void* CheckedElemPtr(size_t index) const;
  void* Item(size_t index) const;  // no bound check
  size_t Allocated() const;
  void ResizeAllocation(size_t length);
  void RaiseObjArray(const char* method) const;
  // Called when items may have changed index (insertion, deletion, sorting,
  // loading, shrinking): the hashed array then rebuilds its table.
  virtual void IndexesChanged() {}

  // Sorts the first count items of a std::vector<T> in place: set when the
  // element type is known at compile time, so items are swapped directly.
  using TTypedSort = void (*)(void* array, size_t count, TDynArraySortCompare compare);
  template <class T>
  static void SortTyped(void* array, size_t count, TDynArraySortCompare compare) {
    auto& v = *static_cast<std::vector<T>*>(array);
    std::sort(v.begin(), v.begin() + ptrdiff_t(count),
              [compare](const T& a, const T& b) { return compare(&a, &b) < 0; });
  }

  TTypedSort fTypedSort = nullptr;
  const TTypeInfo* fTypeInfo = nullptr;
  void* fValue = nullptr;
  const TTypeInfo* fElemType = nullptr;
  size_t fElemSize = 0;
  size_t* fCountP = nullptr;
  TDynArraySortCompare fCompare = nullptr;
  TDynArrayKind fKnownType = djNone;
  bool fCaseInsensitive = false;
  bool fSorted = false;
  bool fIsObjArray = false;

 public:
  virtual ~TDynArray() = default;
  TDynArray(const TDynArray&) = default;
  TDynArray& operator=(const TDynArray&) = default;
};

// The binary form of a described record (managed fields encoded, plain
// fields copied field by field, alignment gaps written as zeros).
void RecordSaveBinary(const void* record, const TTypeInfo& type, std::string& dest);
RawByteString RecordSaveBinary(const void* record, const TTypeInfo& type);
// Reads into a constructed record; nullptr on truncated or invalid input.
const uint8_t* RecordLoadBinary(void* record, const TTypeInfo& type, const uint8_t* p,
                                const uint8_t* end);
template <class T>
RawByteString RecordSave(const T& record) {
  return RecordSaveBinary(&record, *TypeInfo<T>());
}
template <class T>
bool RecordLoad(T& record, std::string_view binary) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(binary.data());
  return RecordLoadBinary(&record, *TypeInfo<T>(), p, p + binary.size()) != nullptr;
}

}  // namespace kav
