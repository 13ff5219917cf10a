/*
 * Checks TDynArray, a view over a std::vector that it reads and changes through type information,
 * and the related functions that save and load single records. Sample records are saved to bytes,
 * loaded into a fresh array and compared field by field; altered bytes must be refused with the
 * target left as it was. Further tests cover the growth and shrinking of an array with a separate
 * counter, then searching, sorting and the errors raised on wrong use. The record types come first
 * because KAV_RECORD has to describe them before the tests can ask for their type information.
 */
#include "core/KavDynArray.h"

#include <gtest/gtest.h>

#include "tests/support/HexText.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/KavException.h"
#include "core/KavObject.h"
#include "core/KavVariant.h"

namespace kav_test {

struct TInner {
  kav::RawUTF8 Label;
  int32_t Weight = 0;
};
KAV_RECORD(TInner, Label, Weight);

// One field of every managed kind, plus plain fields around alignment gaps.
struct TPerson {
  int8_t Flag = 0;  // followed by a gap
  kav::RawUTF8 Name;
  int64_t Age = 0;
  kav::Variant Extra;
  std::vector<int32_t> Scores;
  kav::KavUnicode Nick;
  TInner Inner;
  std::vector<TInner> Children;
};
KAV_RECORD(TPerson, Flag, Name, Age, Extra, Scores, Nick, Inner, Children);

// The fields have no default values on purpose: creating a TPlain without parentheses then leaves
// its memory as it was, which the gap test depends on.
struct TPlain {
  int8_t A;  // 7-byte gap
  int64_t B;
};
KAV_RECORD(TPlain, A, B);

class TItem : public kav::TObject {
  KAV_CLASS(TItem, kav::TObject, "KavDynArrayTest")
};

}  // namespace kav_test

namespace kav {
namespace {

using kav_test::TInner;
using kav_test::TPerson;
using kav_test::TPlain;

using kav::testkit::Hex;

// Builds the same record for the same i, so tests can rebuild an expected value instead of keeping
// a copy. An odd i puts an integer in Extra and an even i puts text there, so a run over several
// values covers both; i = 3 gives Scores {3, -3, 0}.
TPerson SamplePerson(int i) {
  TPerson p;
  p.Flag = int8_t(i);
  p.Name = "person" + std::to_string(i);
  p.Age = 1000000000000LL + i;
  p.Extra = i % 2 ? Variant(int64_t(i)) : Variant("text\xC3\xA9");
  p.Scores = {i, -i, 0};
  p.Nick = u"nick";
  p.Inner = {"inner", i};
  p.Children = {{"a", 1}, {"b", 2}};
  return p;
}

// The sizes of Children are compared before Children[1] is read, but nothing checks that there are
// two items. Both records therefore need at least two children, which SamplePerson supplies.
bool SamePerson(const TPerson& a, const TPerson& b) {
  return a.Flag == b.Flag && a.Name == b.Name && a.Age == b.Age && a.Extra == b.Extra &&
         a.Scores == b.Scores && a.Nick == b.Nick && a.Inner.Label == b.Inner.Label &&
         a.Inner.Weight == b.Inner.Weight && a.Children.size() == b.Children.size() &&
         a.Children[1].Label == b.Children[1].Label;
}

TEST(TDynArray, BinaryFormOfSimpleArrays) {
  std::vector<int32_t> empty;
  // The bytes are the element size 4, the kind code 0 and the count 0. An empty array ends there,
  // with nothing after the count.
  EXPECT_EQ(Hex(TDynArray::Of(empty).SaveTo()), "04 00 00");
  std::vector<int32_t> values = {1, 2, 3};
  RawByteString saved = TDynArray::Of(values).SaveTo();
  EXPECT_EQ(Hex(saved.substr(0, 3)), "04 00 03");
  std::vector<int32_t> back;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(saved.data());
  // LoadFrom returns the position after the last byte it used, so equality with the end shows that
  // the whole form was consumed, not just enough of it to fill the array.
  EXPECT_EQ(TDynArray::Of(back).LoadFrom(p, p + saved.size()), p + saved.size());
  EXPECT_EQ(back, values);
  std::vector<RawUTF8> texts = {"", "x", std::string(200, 'y')};
  RawByteString textForm = TDynArray::Of(texts).SaveTo();
  EXPECT_EQ(uint8_t(textForm[1]), 10) << "kind code of 8-bit strings";
  std::vector<RawUTF8> textsBack;
  p = reinterpret_cast<const uint8_t*>(textForm.data());
  ASSERT_NE(TDynArray::Of(textsBack).LoadFrom(p, p + textForm.size()), nullptr);
  EXPECT_EQ(textsBack, texts);
}

TEST(TDynArray, RecordsWithEveryManagedKindRoundTrip) {
  std::vector<TPerson> people;
  for (int i = 0; i < 5; i++) people.push_back(SamplePerson(i));
  RawByteString saved = TDynArray::Of(people).SaveTo();
  // A varint holds seven bits per byte, so an element size up to 127 takes one byte and a larger
  // one takes two, for example 200 as C8 01. The kind code moves by one accordingly.
  size_t kindAt = sizeof(TPerson) > 127 ? 2 : 1;  // after the element size varint
  EXPECT_EQ(uint8_t(saved[kindAt]), 14) << "kind code of managed records";
  std::vector<TPerson> back;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(saved.data());
  ASSERT_EQ(TDynArray::Of(back).LoadFrom(p, p + saved.size()), p + saved.size());
  ASSERT_EQ(back.size(), people.size());
  for (size_t i = 0; i < people.size(); i++) EXPECT_TRUE(SamePerson(back[i], people[i])) << i;

  TPerson one = SamplePerson(7), oneBack;
  ASSERT_TRUE(RecordLoad(oneBack, RecordSave(one)));
  EXPECT_TRUE(SamePerson(oneBack, one));
}

TEST(TDynArray, AlignmentGapsAreWrittenAsZeros) {
  // Two equal records built over differently dirty memory encode identically.
  alignas(TPlain) unsigned char dirtyA[sizeof(TPlain)], dirtyB[sizeof(TPlain)];
  std::memset(dirtyA, 0xAA, sizeof dirtyA);
  std::memset(dirtyB, 0x55, sizeof dirtyB);
  // No parentheses after TPlain: with them the object would be zeroed first, the fill bytes would
  // vanish from the gap and the test would prove nothing.
  TPlain* a = new (dirtyA) TPlain;
  TPlain* b = new (dirtyB) TPlain;
  a->A = b->A = 1;
  a->B = b->B = 2;
  RawByteString sa = RecordSaveBinary(a, *TypeInfo<TPlain>());
  RawByteString sb = RecordSaveBinary(b, *TypeInfo<TPlain>());
  EXPECT_EQ(sa, sb);
  // A sits at offset 0 and B at offset 8, so bytes 1 to 7 of the saved record are the gap.
  EXPECT_EQ(sa.substr(1, 7), std::string(7, '\0'));
  TPerson person = SamplePerson(1), same = SamplePerson(1);
  EXPECT_EQ(RecordSave(person), RecordSave(same));
}

TEST(TDynArray, DamagedOrForgedBinaryLeavesTheArrayUnchanged) {
  std::vector<TPerson> people = {SamplePerson(1), SamplePerson(2)};
  RawByteString good = TDynArray::Of(people).SaveTo();
  std::vector<std::string> bad = {
      good.substr(0, good.size() - 1),                              // truncated
      good.substr(0, 3),                                            // no checksum
      std::string("\x04\x00\xff\xff\xff\x7f\x00\x00\x00\x00", 10),  // huge count
  };
  std::string flipped = good;
  flipped[flipped.size() - 1] ^= 1;  // checksum mismatch
  bad.push_back(flipped);
  std::string otherKind = good;
  // Replaces the kind code 14 of managed records by 0, the code that the int32_t arrays above
  // carry, so the bytes no longer match the element type of the target.
  otherKind[sizeof(TPerson) > 127 ? 2 : 1] = 0;
  bad.push_back(otherKind);
  for (const std::string& input : bad) {
    // The target starts with a record that is not among the saved ones (9 against 1 and 2), so
    // even a partly applied load would show up in the comparison below.
    std::vector<TPerson> target = {SamplePerson(9)};
    const uint8_t* p = reinterpret_cast<const uint8_t*>(input.data());
    EXPECT_EQ(TDynArray::Of(target).LoadFrom(p, p + input.size()), nullptr)
        << Hex(input.substr(0, 12));
    ASSERT_EQ(target.size(), 1u);
    EXPECT_TRUE(SamePerson(target[0], SamplePerson(9)));
  }
}

TEST(TDynArray, ExternalCountFollowsTheCapacityRules) {
  std::vector<int32_t> values;
  size_t count = 0;
  // With an outside counter, count holds the number of items in use while the array's capacity may
  // be larger. The 65th item no longer fits in 64, so the capacity grows to 64 + 64 / 4 = 80.
  TDynArray array = TDynArray::Of(values, &count);
  for (int32_t i = 0; i < 65; i++) array.AddValue(i);
  EXPECT_EQ(count, 65u);
  EXPECT_EQ(array.Capacity(), 80u) << "64 first, then a quarter more";
  array.SetCount(75);  // within capacity: no reallocation
  EXPECT_EQ(array.Capacity(), 80u);
  // Going from 80 to 72 would free 8 places, fewer than 80 / 8 = 10, so the memory is kept. The
  // later step to 10 would free 70 and does shrink the array, to exactly 10.
  array.SetCount(72);  // frees fewer than capacity/8
  EXPECT_EQ(array.Capacity(), 80u);
  EXPECT_EQ(array.ElemAs<int32_t>(70), 0) << "items beyond the old count were reset";
  array.SetCount(10);
  EXPECT_EQ(array.Capacity(), 10u);
  EXPECT_EQ(array.ElemAs<int32_t>(9), 9);
  array.SetCount(0);
  EXPECT_EQ(array.Capacity(), 0u);
  EXPECT_EQ(array.ElemPtr(0), nullptr);
}

TEST(TDynArray, SearchSortAndSortedInsertion) {
  std::vector<RawUTF8> names = {"pear", "Apple", "fig", "banana"};
  TDynArray array = TDynArray::Of(names);
  RawUTF8 fig = "fig", kiwi = "kiwi", apple = "APPLE";
  EXPECT_EQ(array.IndexOf(&fig), 2);
  array.Sort();
  EXPECT_EQ(names, (std::vector<RawUTF8>{"Apple", "banana", "fig", "pear"}));
  // Find relies on the order made by Sort, unlike IndexOf above, which was called while the names
  // were still unsorted.
  EXPECT_EQ(array.Find(&fig), 2);
  EXPECT_EQ(array.Find(&kiwi), -1);
  bool added = false;
  // The sorted names are Apple, banana, fig, pear, so kiwi belongs at index 3 and pushes pear to
  // 4. The insertion keeps the order, and names itself grows because no outside counter is used.
  EXPECT_EQ(array.FastLocateOrAddSorted(&kiwi, &added), 3);
  EXPECT_TRUE(added);
  EXPECT_EQ(names[3], "kiwi");
  array.Reverse();
  EXPECT_EQ(names.front(), "pear");
  TDynArray folded;
  // The last argument makes comparisons ignore case, so "APPLE" matches "Apple". Asking for
  // djInteger on an array of strings raises instead.
  folded.InitSpecific(TypeInfo<std::vector<RawUTF8>>(), &names, djRawUTF8, nullptr, true);
  EXPECT_GE(folded.IndexOf(&apple), 0);
  EXPECT_THROW(folded.InitSpecific(TypeInfo<std::vector<RawUTF8>>(), &names, djInteger),
               EKavException);

  std::vector<TPerson> people = {SamplePerson(3), SamplePerson(1), SamplePerson(2)};
  TDynArray byAge = TDynArray::Of(people);
  // The ages are 64-bit, so they are compared rather than subtracted: a difference cut down to int
  // could have the wrong sign.
  byAge.Sort([](const void* a, const void* b) {
    int64_t x = static_cast<const TPerson*>(a)->Age, y = static_cast<const TPerson*>(b)->Age;
    return x < y ? -1 : x > y;
  });
  EXPECT_EQ(people[0].Name, "person1");
  EXPECT_EQ(people[2].Children.size(), 2u) << "managed fields move with their record";
  std::vector<int32_t> order;
  // The records already stand in ascending order, so the index over them is simply 0, 1, 2.
  byAge.CreateOrderedIndex(order, byAge.Compare());
  EXPECT_EQ(order, (std::vector<int32_t>{0, 1, 2}));
}

TEST(TDynArray, MisuseRaisesWithClearMessages) {
  int32_t notAnArray = 0;
  try {
    TDynArray array(TypeInfo<int32_t>(), &notAnArray);
    FAIL();
  } catch (const EKavException& e) {
    EXPECT_STREQ(e.what(), "TDynArray.Init(Integer): not a dynamic array");
  }
  // Elements that are owning pointers to TObject descendants make this an object array, which has
  // no binary form: SaveTo raises.
  std::vector<std::unique_ptr<kav_test::TItem>> objects;
  objects.push_back(std::make_unique<kav_test::TItem>());
  TDynArray array = TDynArray::Of(objects);
  EXPECT_TRUE(array.IsObjArray());
  EXPECT_THROW(array.SaveTo(), EKavException);
}

}  // namespace
}  // namespace kav
