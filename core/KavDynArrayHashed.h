// TDynArrayHashed: a dynamic array with a hash table over its elements, for
// fast lookup and uniqueness of keys.
//
// Below 32 elements no table is kept and lookups are linear. The table holds
// (hash, index) slots, a power of two at least 256 and at least twice the
// capacity, probed linearly; it is rebuilt after any change that moves
// indexes, and items appended through the plain TDynArray methods are hashed
// on the next lookup. Texts hash through a byte hasher (Crc32c by default);
// records hash and compare their first field, so an array of records is keyed
// by it. Case-insensitive texts fold ASCII letters in both the hash and the
// comparison, so equal keys always meet.
//
// Like TDynArray, a view belonging to one thread at a time.
#pragma once

#include <vector>

#include "core/KavDynArray.h"

namespace kav {

// Hashes bytes, continuing from a previous value.
using THasher = uint32_t (*)(uint32_t previous, const void* data, size_t length);
// Hash of one element.
using TDynArrayHashOne = uint32_t (*)(const void* elem, THasher hasher);

struct TKavHash {
  uint32_t Hash;  // 0: empty slot
  int32_t Index;
};

class TDynArrayHashed : public TDynArray {
 public:
  TDynArrayHashed() = default;
  TDynArrayHashed(const TTypeInfo* arrayType, void* value, TDynArrayHashOne hashElement = nullptr,
                  TDynArraySortCompare compare = nullptr, THasher hasher = nullptr,
                  size_t* countPointer = nullptr, bool caseInsensitive = false);
  template <class T>
  static TDynArrayHashed Of(std::vector<T>& array, size_t* countPointer = nullptr,
                            bool caseInsensitive = false) {
    TDynArrayHashed result(TypeInfo<std::vector<T>>(), &array, nullptr, nullptr, nullptr,
                           countPointer, caseInsensitive);
    result.fTypedSort = &SortTyped<T>;
    return result;
  }

  void Init(const TTypeInfo* arrayType, void* value, TDynArrayHashOne hashElement = nullptr,
            TDynArraySortCompare compare = nullptr, THasher hasher = nullptr,
            size_t* countPointer = nullptr, bool caseInsensitive = false);

  // Rebuilds the table from the array.
  void ReHash();
  // Index of the element with the same key, or -1.
  ptrdiff_t FindHashed(const void* elem);
  ptrdiff_t FindHashedAndFill(void* elem);
  // Index of the element with the same key; when absent, appends a copy of
  // elem, sets wasAdded and returns the new index.
  ptrdiff_t FindHashedForAdding(const void* elem, bool& wasAdded, uint32_t precomputedHash = 0);
  // Overwrites the element with the same key (or adds it when asked).
  ptrdiff_t FindHashedAndUpdate(const void* elem, bool addIfNotExisting);
  ptrdiff_t FindHashedAndDelete(const void* elem);
  // Text keys: raises EKavException(errorMessage) when name already exists.
  ptrdiff_t AddUniqueName(std::string_view name, std::string_view errorMessage);
  // Text keys: "_" for an empty name; name_1, name_2... until one is free.
  ptrdiff_t AddAndMakeUniqueName(std::string_view name);
  // Linear search with the comparison (no table).
  ptrdiff_t Scan(const void* elem) const;
  bool IsHashElementWithoutCollision();

  uint32_t HashOne(const void* elem) const;
  size_t HashTableSize() const { return fHashs.size(); }
  static constexpr size_t HashCountTrigger = 32;

 protected:
  void IndexesChanged() override { fHashsValid = false; }

 private:
  bool KeyEquals(const void* a, const void* b) const;
  // Slot of the key: the matching slot, or the empty one where it would go.
  size_t FindSlot(const void* elem, uint32_t hash, bool& found) const;
  bool EnsureTable();
  void HashItem(size_t index);
  ptrdiff_t AddTextKey(std::string_view name);

  TDynArrayHashOne fHashElement = nullptr;
  TDynArraySortCompare fKeyCompare = nullptr;
  THasher fHasher = nullptr;
  const TTypeInfo* fKeyType = nullptr;  // element type, or first field of a record
  size_t fKeyOffset = 0;
  bool fExactTextKey = false;  // case-sensitive text keys with the default comparison
  std::vector<TKavHash> fHashs;
  size_t fHashedCount = 0;  // items [0, fHashedCount) are in the table
  bool fHashsValid = false;
};

}  // namespace kav
