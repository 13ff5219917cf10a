// The hash index of one unique field of an in-memory table: maps the field's
// value (hashed and compared case-insensitively by the field's descriptor) to
// the position of the row holding it.
//
// Positions shift when rows are removed or re-sorted: the table then
// invalidates the index, which rebuilds itself from the rows on first use.
// Used under the table's lock only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "orm/TabrixPropInfo.h"
#include "orm/TabrixRecord.h"

namespace kav {

class TInMemoryUniqueIndex {
 public:
  using TRows = std::vector<std::unique_ptr<TSQLRecord>>;
  // aRows (the table's rows) must outlive the index.
  TInMemoryUniqueIndex(const TSQLPropInfo& aField, const TRows& aRows)
      : fField(&aField), fRows(&aRows) {}

  const TSQLPropInfo& Field() const { return *fField; }
  void Invalidate() { fValid = false; }
  bool Valid() const { return fValid; }
  // The position of a row other than Except whose value equals Rec's, -1
  // when none.
  int Find(const TSQLRecord& Rec, int Except = -1);
  // Indexes the row just appended at Position (the last one).
  void Added(int Position);
  // The row at Position is about to change its value (Removing) or just
  // changed it (Inserting): keeps the index on the row's current value.
  void Removing(int Position);
  void Inserting(int Position);

 private:
  void Rebuild();
  void Link(int Position, uint32_t Hash);

  const TSQLPropInfo* fField;
  const TRows* fRows;
  bool fValid = false;
  uint32_t fMask = 0;
  std::vector<int32_t> fBuckets;  // first position + 1 per bucket, 0 when empty
  std::vector<int32_t> fNext;     // next position + 1 in the same bucket, by position
  std::vector<uint32_t> fHashes;  // the hash of each position
};

}  // namespace kav
