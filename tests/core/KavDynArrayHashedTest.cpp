/*
 * Checks a hash index laid over a caller's std::vector. The vector stays the real storage;
 * FindHashedForAdding returns the index of an equal item or appends a new one, and its bool
 * argument tells which. Lookups give item indexes, or -1 for no match. The tests cross the size at
 * which the table appears, then delete, add and sort to see that later lookups still give current
 * positions.
 */
#include "core/KavDynArrayHashed.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "core/KavException.h"

namespace kav_test {

// Name comes first because the first field serves as the key. Value is payload that plays no part
// in finding an item.
struct TNamed {
  kav::RawUTF8 Name;
  int32_t Value = 0;
};
KAV_RECORD(TNamed, Name, Value);

}  // namespace kav_test

namespace kav {
namespace {

TEST(TDynArrayHashed, TableAppearsAtThirtyTwoItemsAndFindsEveryKey) {
  std::vector<RawUTF8> keys;
  TDynArrayHashed hashed = TDynArrayHashed::Of(keys);
  bool added = false;
  for (int i = 0; i < 31; i++) {
    RawUTF8 key = "key" + std::to_string(i);
    EXPECT_EQ(hashed.FindHashedForAdding(&key, added), i);
    EXPECT_TRUE(added);
  }
  EXPECT_EQ(hashed.HashTableSize(), 0u) << "below 32 items lookups are linear";
  RawUTF8 next = "key31";
  hashed.FindHashedForAdding(&next, added);
  EXPECT_EQ(hashed.HashTableSize(), 256u);
  for (int i = 32; i < 2000; i++) {
    RawUTF8 key = "key" + std::to_string(i);
    hashed.FindHashedForAdding(&key, added);
    ASSERT_TRUE(added);
  }
  // Two slots per item or more means the table must have grown from 256 to at least 4000 during
  // the loop.
  EXPECT_GE(hashed.HashTableSize(), 2 * 2000u);
  for (int i = 0; i < 2000; i++) {
    RawUTF8 key = "key" + std::to_string(i);
    ASSERT_EQ(hashed.FindHashed(&key), i);
    EXPECT_EQ(hashed.FindHashedForAdding(&key, added), i);
    EXPECT_FALSE(added);
  }
  RawUTF8 missing = "nope", empty;
  EXPECT_EQ(hashed.FindHashed(&missing), -1);
  EXPECT_EQ(hashed.FindHashed(&empty), -1);
}

TEST(TDynArrayHashed, DeletionAndDirectChangesKeepLookupsRight) {
  std::vector<int32_t> values;
  TDynArrayHashed hashed = TDynArrayHashed::Of(values);
  bool added;
  for (int32_t i = 0; i < 100; i++) hashed.FindHashedForAdding(&i, added);
  int32_t forty = 40, fifty = 50, extra = 1000;
  EXPECT_EQ(hashed.FindHashedAndDelete(&forty), 40);
  EXPECT_EQ(hashed.FindHashed(&forty), -1);
  EXPECT_EQ(hashed.FindHashed(&fifty), 49) << "indexes after the deleted item shift down";
  hashed.Add(&extra);  // through the plain array methods
  // 100 items less the deleted one fill indexes 0 to 98, so the plain Add lands at 99.
  EXPECT_EQ(hashed.FindHashed(&extra), 99);
  // The items are already ascending, so both expected indexes stay the same after sorting.
  hashed.Sort();
  EXPECT_EQ(hashed.FindHashed(&extra), 99);
  EXPECT_EQ(hashed.FindHashed(&fifty), 49);
}

TEST(TDynArrayHashed, CaseInsensitiveKeysHashAsTheyCompare) {
  std::vector<RawUTF8> names;
  TDynArrayHashed hashed = TDynArrayHashed::Of(names, nullptr, /*caseInsensitive=*/true);
  bool added;
  // 64 items pass the 32-item limit, so the hash itself must ignore case, not just the comparison.
  for (int i = 0; i < 64; i++) {
    RawUTF8 name = "Name" + std::to_string(i);
    hashed.FindHashedForAdding(&name, added);
  }
  RawUTF8 upper = "NAME17", mixed = "nAmE63";
  EXPECT_EQ(hashed.FindHashed(&upper), 17);
  EXPECT_EQ(hashed.FindHashed(&mixed), 63);
  hashed.FindHashedForAdding(&upper, added);
  EXPECT_FALSE(added) << "a key differing only by case is the same key";
}

TEST(TDynArrayHashed, RecordsAreKeyedByTheirFirstField) {
  std::vector<kav_test::TNamed> items;
  TDynArrayHashed hashed = TDynArrayHashed::Of(items);
  for (int i = 0; i < 40; i++) {
    kav_test::TNamed item{"item" + std::to_string(i), i * 10};
    bool added;
    hashed.FindHashedForAdding(&item, added);
  }
  // The probe matches by Name alone; the fill then copies the stored item over it, giving 33 * 10
  // = 330.
  kav_test::TNamed probe{"item33", 0};
  ASSERT_EQ(hashed.FindHashedAndFill(&probe), 33);
  EXPECT_EQ(probe.Value, 330);
  probe.Value = -1;
  EXPECT_EQ(hashed.FindHashedAndUpdate(&probe, false), 33);
  EXPECT_EQ(items[33].Value, -1);
}

TEST(TDynArrayHashed, UniqueNames) {
  std::vector<RawUTF8> names;
  TDynArrayHashed hashed = TDynArrayHashed::Of(names);
  EXPECT_EQ(hashed.AddUniqueName("a", "duplicate"), 0);
  try {
    hashed.AddUniqueName("a", "Duplicated a");
    FAIL();
  } catch (const EKavException& e) {
    EXPECT_STREQ(e.what(), "Duplicated a");
  }
  // "a" is taken, so a numeric suffix is tried from 1 upwards; an empty name becomes "_".
  hashed.AddAndMakeUniqueName("a");
  hashed.AddAndMakeUniqueName("a");
  hashed.AddAndMakeUniqueName("");
  EXPECT_EQ(names, (std::vector<RawUTF8>{"a", "a_1", "a_2", "_"}));
}

}  // namespace
}  // namespace kav
