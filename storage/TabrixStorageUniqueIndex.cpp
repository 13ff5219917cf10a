/*
 * Chains row positions by the hash of their field value, so that a search compares values only
 * where the full hash is equal. While invalid, the index ignores changes, and the next Find
 * rebuilds it from the rows. A value change needs Removing before it and Inserting after it, both
 * with the same position.
 */
#include "storage/TabrixStorageUniqueIndex.h"

namespace kav {

void TInMemoryUniqueIndex::Rebuild() {
  const size_t n = fRows->size();
  // A power of two and at least twice the rows, so that Hash & fMask picks a bucket: 20 rows give
  // 64 buckets.
  size_t buckets = 16;
  while (buckets < n * 2) buckets <<= 1;
  fBuckets.assign(buckets, 0);
  fMask = uint32_t(buckets - 1);
  fNext.assign(n, 0);
  fHashes.resize(n);
  for (size_t i = 0; i < n; i++) Link(int(i), fField->GetHash((*fRows)[i].get(), true));
  fValid = true;
}

void TInMemoryUniqueIndex::Link(int Position, uint32_t Hash) {
  fHashes[size_t(Position)] = Hash;
  int32_t& head = fBuckets[Hash & fMask];
  fNext[size_t(Position)] = head;
  head = Position + 1;
}

int TInMemoryUniqueIndex::Find(const TSQLRecord& Rec, int Except) {
  if (!fValid) Rebuild();
  const uint32_t h = fField->GetHash(&Rec, true);
  for (int32_t p = fBuckets[h & fMask]; p != 0; p = fNext[size_t(p - 1)]) {
    const int pos = p - 1;
    if (pos != Except && fHashes[size_t(pos)] == h &&
        fField->CompareValue((*fRows)[size_t(pos)].get(), &Rec, true) == 0)
      return pos;
  }
  return -1;
}

void TInMemoryUniqueIndex::Added(int Position) {
  if (!fValid) return;  // rebuilt with the new row on first use
  if (size_t(Position) != fNext.size() || fRows->size() * 2 > fBuckets.size()) {
    fValid = false;
    return;
  }
  fNext.push_back(0);
  fHashes.push_back(0);
  Link(Position, fField->GetHash((*fRows)[size_t(Position)].get(), true));
}

void TInMemoryUniqueIndex::Removing(int Position) {
  if (!fValid) return;
  // The hash stored when the row was linked names its bucket, whatever the row holds now.
  int32_t* link = &fBuckets[fHashes[size_t(Position)] & fMask];
  while (*link != 0 && *link != Position + 1) link = &fNext[size_t(*link - 1)];
  if (*link == 0) {
    fValid = false;  // not found: never expected, rebuilt on next use
    return;
  }
  *link = fNext[size_t(Position)];
  fNext[size_t(Position)] = 0;
}

void TInMemoryUniqueIndex::Inserting(int Position) {
  if (!fValid) return;
  Link(Position, fField->GetHash((*fRows)[size_t(Position)].get(), true));
}

}  // namespace kav
