/*
 * Keeps an open-addressing table of hashes and indexes beside the array, so that a key is found
 * without scanning the items. Init picks the key, its hash and its comparison. Lookups then call
 * EnsureTable, which brings the table in line with the array or reports that there is none, and go
 * on to FindSlot or to the linear Scan. Changes that move items only clear fHashsValid, so the
 * cost of a rebuild waits for the next lookup. Keys that compare equal must also hash equal, or
 * the table would miss an item that Scan finds.
 */
#include "core/KavDynArrayHashed.h"

#include <cstring>

#include "core/KavCase.h"
#include "core/KavCrc.h"
#include "core/KavException.h"

namespace kav {

namespace {

uint32_t HashText(const void* elem, THasher hasher) {
  const std::string& s = TextOf(elem);
  return s.empty() ? 1 : hasher(0, s.data(), s.size());
}

// Hash of the first 255 characters folded to ASCII upper case, matching the
// case-insensitive comparison.
uint32_t HashTextI(const void* elem, THasher hasher) {
  // Texts that differ only after character 255 share a hash; KeyEquals still tells them apart.
  const std::string& s = TextOf(elem);
  if (s.empty()) return 1;
  char upper[255];
  size_t n = std::min<size_t>(s.size(), sizeof upper);
  UpperCopyAnsi7(upper, std::string_view(s.data(), n));
  return hasher(0, upper, n);
}

uint32_t HashText16(const void* elem, THasher hasher) {
  const auto& s = *static_cast<const std::u16string*>(elem);
  return s.empty() ? 1 : hasher(0, s.data(), s.size() * 2);
}

template <class T>
uint32_t HashOrdinal(const void* elem, THasher) {
  // The value is its own hash, so the hasher is not used. HashOne turns 0 into 1, so keys 0 and 1
  // share a hash and only KeyEquals separates them.
  return uint32_t(*static_cast<const T*>(elem));
}

uint32_t HashBytes8(const void* elem, THasher hasher) { return hasher(0, elem, 8); }

// Ordinals and floats are chosen by size alone, so a float is hashed by its bits. A null result
// makes Init raise unless the caller gave a hash.
TDynArrayHashOne DefaultHash(const TTypeInfo& type, bool caseInsensitive) {
  switch (type.Kind) {
    case TTypeKind::tkLString:
      return caseInsensitive ? HashTextI : HashText;
    case TTypeKind::tkUString:
    case TTypeKind::tkWString:
      return HashText16;
    default:
      break;
  }
  if (!type.IsOrdinal() && type.Kind != TTypeKind::tkFloat) return nullptr;
  switch (type.Size) {
    case 1:
      return HashOrdinal<uint8_t>;
    case 2:
      return HashOrdinal<uint16_t>;
    case 4:
      return HashOrdinal<uint32_t>;
    case 8:
      return HashBytes8;
    default:
      return nullptr;
  }
}

// Returns a power of two, since FindSlot wraps with a mask: capacity 100 gives 256, capacity 200
// needs 400 and gives 512.
size_t TableSizeFor(size_t capacity) {
  size_t size = 256;
  while (size < capacity * 2) size <<= 1;
  return size;
}

}  // namespace

TDynArrayHashed::TDynArrayHashed(const TTypeInfo* arrayType, void* value,
                                 TDynArrayHashOne hashElement, TDynArraySortCompare compare,
                                 THasher hasher, size_t* countPointer, bool caseInsensitive) {
  Init(arrayType, value, hashElement, compare, hasher, countPointer, caseInsensitive);
}

void TDynArrayHashed::Init(const TTypeInfo* arrayType, void* value, TDynArrayHashOne hashElement,
                           TDynArraySortCompare compare, THasher hasher, size_t* countPointer,
                           bool caseInsensitive) {
  // Must come first: the key selection below reads the fElemType set here.
  TDynArray::Init(arrayType, value, countPointer);
  fCaseInsensitive = caseInsensitive;
  fHasher = hasher ? hasher : static_cast<THasher>(Crc32c);
  // Records are keyed by their first field.
  fKeyType = fElemType;
  fKeyOffset = 0;
  if (fElemType->Kind == TTypeKind::tkRecord && fElemType->Record &&
      !fElemType->Record->Fields.empty()) {
    fKeyType = fElemType->Record->Fields.front().Type;
    fKeyOffset = fElemType->Record->Fields.front().Offset;
  }
  TDynArrayKind keyKind = DynArrayKindOf(*fKeyType);
  fHashElement = hashElement ? hashElement : DefaultHash(*fKeyType, caseInsensitive);
  fKeyCompare = compare ? compare : DynArraySortCompareOf(keyKind, caseInsensitive);
  if (compare) {
    fKeyOffset = 0;  // a caller's comparison sees whole elements
  } else if (fKeyType == fElemType) {
    // The inherited comparison receives whole elements, so it takes the key comparison only when
    // the key is the whole element.
    fCompare = fKeyCompare;
  }
  fExactTextKey = !compare && !caseInsensitive && fKeyType->Kind == TTypeKind::tkLString;
  if (!fHashElement || !fKeyCompare)
    throw EKavException("TDynArrayHashed(" + arrayType->Name + "): no hash or comparison for " +
                        fKeyType->Name);
  fHashs.clear();
  fHashsValid = false;
}

uint32_t TDynArrayHashed::HashOne(const void* elem) const {
  uint32_t h = fHashElement(static_cast<const char*>(elem) + fKeyOffset, fHasher);
  return h ? h : 1;  // 0 marks an empty slot
}

bool TDynArrayHashed::KeyEquals(const void* a, const void* b) const {
  if (fExactTextKey)  // equality needs no ordering: compare sizes, then bytes
    return TextOf(static_cast<const char*>(a) + fKeyOffset) ==
           TextOf(static_cast<const char*>(b) + fKeyOffset);
  return fKeyCompare(static_cast<const char*>(a) + fKeyOffset,
                     static_cast<const char*>(b) + fKeyOffset) == 0;
}

// Needs a table filled by EnsureTable, because Item does not check the stored indexes. With 256
// slots, hashes 1 and 257 both start at slot 0, and the second one stored moves on to the next
// free slot. An empty slot ends the search, so a single entry can't be removed by just zeroing its
// slot.
size_t TDynArrayHashed::FindSlot(const void* elem, uint32_t hash, bool& found) const {
  size_t mask = fHashs.size() - 1;
  size_t slot = (hash - 1) & mask;
  for (size_t probes = 0; probes < fHashs.size(); probes++, slot = (slot + 1) & mask) {
    const TKavHash& h = fHashs[slot];
    if (h.Hash == 0) {
      found = false;
      return slot;
    }
    if (h.Hash == hash && KeyEquals(Item(size_t(h.Index)), elem)) {
      found = true;
      return slot;
    }
  }
  throw EKavException("HashFind fatal collision");
}

void TDynArrayHashed::HashItem(size_t index) {
  const void* elem = Item(index);
  uint32_t hash = HashOne(elem);
  bool found;
  size_t slot = FindSlot(elem, hash, found);
  if (!found) fHashs[slot] = {hash, int32_t(index)};  // the first of equal keys wins
}

void TDynArrayHashed::ReHash() {
  fHashs.clear();
  fHashedCount = 0;
  fHashsValid = true;
  size_t n = Count();
  if (n < HashCountTrigger) return;
  // Sized by capacity rather than count, so that additions within the capacity need no rebuild.
  fHashs.assign(TableSizeFor(std::max(Capacity(), n)), TKavHash{0, 0});
  for (size_t i = 0; i < n; i++) HashItem(i);
  fHashedCount = n;
}

// Returns false when there are too few items for a table. Only the flag and the count are checked:
// after a key is edited in place, ReHash must be called.
bool TDynArrayHashed::EnsureTable() {
  size_t n = Count();
  if (!fHashsValid || n < fHashedCount) {
    ReHash();
  } else if (n > fHashedCount) {
    if (n < HashCountTrigger) return false;
    // Rebuilds once the table is smaller than 1.875 times the count: 256 slots serve 136 items
    // (255), but not 137 (257). ReHash allots at least twice the capacity, so the limit is not met
    // again at once.
    if (fHashs.empty() || n * 2 - n / 8 >= fHashs.size()) {
      ReHash();
    } else {
      for (size_t i = fHashedCount; i < n; i++) HashItem(i);  // appended directly
      fHashedCount = n;
    }
  }
  return !fHashs.empty();
}

// Returns the lowest index among equal keys, as the table does.
ptrdiff_t TDynArrayHashed::Scan(const void* elem) const {
  for (size_t i = 0, n = Count(); i < n; i++)
    if (KeyEquals(Item(i), elem)) return ptrdiff_t(i);
  return -1;
}

ptrdiff_t TDynArrayHashed::FindHashed(const void* elem) {
  if (!EnsureTable()) return Scan(elem);
  bool found;
  size_t slot = FindSlot(elem, HashOne(elem), found);
  return found ? fHashs[slot].Index : -1;
}

ptrdiff_t TDynArrayHashed::FindHashedAndFill(void* elem) {
  ptrdiff_t i = FindHashed(elem);
  if (i >= 0) ElemCopy(Item(size_t(i)), elem);
  return i;
}

// A nonzero precomputedHash must equal HashOne(elem), or an existing key may be missed and added
// twice.
ptrdiff_t TDynArrayHashed::FindHashedForAdding(const void* elem, bool& wasAdded,
                                               uint32_t precomputedHash) {
  wasAdded = false;
  uint32_t hash = precomputedHash ? precomputedHash : HashOne(elem);
  if (!EnsureTable()) {
    ptrdiff_t i = Scan(elem);
    if (i >= 0) return i;
    wasAdded = true;
    ptrdiff_t added = ptrdiff_t(Add(elem));
    if (Count() >= HashCountTrigger) ReHash();  // the first hashed addition builds the table
    return added;
  }
  bool found;
  size_t slot = FindSlot(elem, hash, found);
  if (found) return fHashs[slot].Index;
  wasAdded = true;
  size_t index = Add(elem);
  size_t capacity = std::max(Capacity(), Count());
  // The test uses the capacity after Add: if it went from 128 to 160, the limit is 300, so a table
  // of 256 is rebuilt with 512 slots.
  if (capacity * 2 - capacity / 8 >= fHashs.size()) {
    ReHash();  // the new item is hashed with the others
  } else {
    fHashs[slot] = {hash, int32_t(index)};
    fHashedCount = Count();
  }
  return ptrdiff_t(index);
}

ptrdiff_t TDynArrayHashed::FindHashedAndUpdate(const void* elem, bool addIfNotExisting) {
  if (addIfNotExisting) {
    bool added;
    ptrdiff_t i = FindHashedForAdding(elem, added);
    // The key stays equal, so its hash and slot remain valid and the table needs no change.
    if (!added) ElemCopy(elem, Item(size_t(i)));
    return i;
  }
  ptrdiff_t i = FindHashed(elem);
  if (i >= 0) ElemCopy(elem, Item(size_t(i)));
  return i;
}

ptrdiff_t TDynArrayHashed::FindHashedAndDelete(const void* elem) {
  ptrdiff_t i = FindHashed(elem);
  if (i >= 0) Delete(size_t(i));  // indexes shift: the table is rebuilt on next use
  return i;
}

// Returns the new index, or -1 - i when the name exists at index i: 0 gives -1 and 5 gives -6, so
// a negative result means "exists" even for the first item.
ptrdiff_t TDynArrayHashed::AddTextKey(std::string_view name) {
  if (fKeyType->Kind != TTypeKind::tkLString)
    throw EKavException("TDynArrayHashed(" + fTypeInfo->Name + "): keys are not texts");
  TTypedValue elem(fElemType);
  TextOf(static_cast<char*>(elem.Data()) + fKeyOffset) = name;
  bool added;
  ptrdiff_t i = FindHashedForAdding(elem.Data(), added);
  return added ? i : -1 - i;
}

ptrdiff_t TDynArrayHashed::AddUniqueName(std::string_view name, std::string_view errorMessage) {
  ptrdiff_t i = AddTextKey(name);
  if (i < 0) throw EKavException(RawUTF8(errorMessage));
  return i;
}

ptrdiff_t TDynArrayHashed::AddAndMakeUniqueName(std::string_view name) {
  RawUTF8 base(name.empty() ? std::string_view("_") : name);
  ptrdiff_t i = AddTextKey(base);
  // Each suffix is put on the unchanged base, giving a_1 then a_2, not a_1_2.
  for (int suffix = 1; i < 0; suffix++) i = AddTextKey(base + "_" + std::to_string(suffix));
  return i;
}

// True when each entry sits in the slot its hash points to, or when there is no table. Repeated
// keys do not count, as only the first is stored.
bool TDynArrayHashed::IsHashElementWithoutCollision() {
  if (!EnsureTable()) return true;
  size_t mask = fHashs.size() - 1;
  for (size_t slot = 0; slot < fHashs.size(); slot++) {
    const TKavHash& h = fHashs[slot];
    if (h.Hash && ((h.Hash - 1) & mask) != slot) return false;
  }
  return true;
}

}  // namespace kav
