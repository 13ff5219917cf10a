/*
 * Runs the UTF-8 string list through its roles: name=value store, searchable list, owner of
 * objects, source of change events and text file. The plain and the hashed list go through the
 * same search checks, as both must give the same answers. Ownership is observed from outside, with
 * objects that count their own destruction.
 */
#include "core/KavRawUTF8List.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/KavStream.h"

namespace kav {
namespace {

// Counts its destructions, to see which objects a list frees.
struct TCounted : TObject {
  // The counter is only pointed to, so it must outlive the object.
  explicit TCounted(int* destroyed) : fDestroyed(destroyed) {}
  ~TCounted() override { ++*fDestroyed; }
  int* fDestroyed;
};

TEST(TRawUTF8List, NameValueItems) {
  TRawUTF8List list;
  list.Add("Host=example");
  list.Add("plain");
  list.SetValue("port", "80");
  list.SetValue("HOST", "other");  // replaces the whole item, ASCII case ignored
  // A name that is not there yet is appended, so port lands at index 2. The separator stands
  // between items, not after the last.
  EXPECT_EQ(list.GetText(), "HOST=other\r\nplain\r\nport=80");
  EXPECT_EQ(list.GetValue("host"), "other");
  EXPECT_EQ(list.GetName(2), "port");
  EXPECT_EQ(list.GetName(1), "");
  EXPECT_EQ(list.GetValueAt(1), "");
  RawUTF8 value;
  // The value is copied out before its item is deleted, which brings the count from 3 to 2.
  EXPECT_TRUE(list.UpdateValue("Port", value, /*thenDelete=*/true));
  EXPECT_EQ(value, "80");
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list.DeleteFromName("nothing"), -1);
  // An index out of range gives an empty string, not an error.
  EXPECT_EQ(list.Get(99), "");
}

TEST(TRawUTF8List, CaseInsensitiveSearchFoldsCodePage1252Letters) {
  for (bool hashed : {false, true}) {
    std::unique_ptr<TRawUTF8List> list =
        hashed ? std::make_unique<TRawUTF8ListHashed>() : std::make_unique<TRawUTF8List>();
    list->Add("caf\xC3\xA9");  // "café"
    list->Add("Zebra");
    EXPECT_EQ(list->IndexOf("CAFE"), -1) << hashed;  // case-sensitive by default
    list->SetCaseSensitive(false);
    EXPECT_EQ(list->IndexOf("CAFE"), 0) << hashed;
    EXPECT_EQ(list->IndexOf("Caf\xC3\x89"), 0) << hashed;  // "CafÉ"
    EXPECT_EQ(list->IndexOf("zebra"), 1) << hashed;
    // The whole item must match; a prefix is not enough.
    EXPECT_EQ(list->IndexOf("zebr"), -1) << hashed;
    list->Delete(0);
    EXPECT_EQ(list->IndexOf("zebra"), 0) << hashed;  // the hash follows changes
  }
}

TEST(TRawUTF8List, OwnedObjectsAreFreedOnDeleteShrinkAndClear) {
  int destroyed = 0;
  {
    TRawUTF8List list(/*aOwnObjects=*/true);
    for (int i = 0; i < 5; i++)
      list.AddObject("item" + std::to_string(i), new TCounted(&destroyed));
    list.Delete(0);
    EXPECT_EQ(destroyed, 1);
    list.SetCapacity(2);  // drops items 3 and 4
    EXPECT_EQ(destroyed, 3);
    EXPECT_EQ(list.Count(), 2);
    // After Delete(0) the list held item1 to item4, so the cut to two keeps item1 and item2.
    EXPECT_EQ(list.Get(1), "item2");
    RawUTF8 text;
    TObject* popped = nullptr;
    ASSERT_TRUE(list.PopFirst(text, &popped));
    EXPECT_EQ(text, "item1");
    delete popped;  // handed over, not freed by the list
    EXPECT_EQ(destroyed, 4);
  }
  // The list's destructor freed the last object, item2.
  EXPECT_EQ(destroyed, 5);

  int notOwned = 0;
  // This object lives on the stack, so a list that freed it would destroy it twice.
  TCounted shared(&notOwned);
  {
    TRawUTF8List list;
    list.AddObject("a", &shared);
    EXPECT_EQ(list.IndexOfObject(&shared), 0);
  }
  EXPECT_EQ(notOwned, 0);
}

TEST(TRawUTF8List, NestedUpdatesNotifyOnceAtTheOutermostEnd) {
  TRawUTF8List list;
  int calls = 0;
  list.SetOnChange([&](TRawUTF8List&) { calls++; });
  list.Add("a");
  EXPECT_EQ(calls, 1);
  list.BeginUpdate();
  list.BeginUpdate();
  list.Add("b");
  list.Add("c");
  list.EndUpdate();
  // The inner EndUpdate only lowers the nesting level; both additions are reported by the outer
  // one.
  EXPECT_EQ(calls, 1);
  list.EndUpdate();
  EXPECT_EQ(calls, 2);
  list.BeginUpdate();
  list.EndUpdate();  // nothing changed: no call
  EXPECT_EQ(calls, 2);
}

TEST(TRawUTF8List, TextSplittingAndFiles) {
  TRawUTF8List list;
  list.SetText("a\r\nb\r\n\r\nc\r\n");
  EXPECT_EQ(list.Count(), 4);  // the empty line is kept, the empty tail is not
  EXPECT_EQ(list.Get(2), "");
  list.SetText("x;y", ";");
  EXPECT_EQ(list.GetText(","), "x,y");

  std::string path = testing::TempDir() + "rawutf8list.txt";
  // The byte order mark is skipped on loading, and CRLF and a lone LF both end a line.
  ASSERT_TRUE(FileFromString("\xEF\xBB\xBFone\r\ntwo\nthree", path));
  ASSERT_TRUE(list.LoadFromFile(path));
  EXPECT_EQ(list.GetText("|"), "one|two|three");
  ASSERT_TRUE(list.SaveToFile(path, "\n"));
  EXPECT_EQ(StringFromFile(path), "one\ntwo\nthree");
  // The file is removed first, so that the next load fails for lack of it.
  std::remove(path.c_str());
  EXPECT_FALSE(list.LoadFromFile(path));
}

}  // namespace
}  // namespace kav
