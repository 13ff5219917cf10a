// Many-to-many pivots on both engines (SQLite and full-memory servers) and
// joined records (one LEFT JOIN per ID field) on the SQLite server.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/KavException.h"
#include "orm/TabrixModel.h"
#include "orm/TabrixRecordProperties.h"
#include "storage/TabrixFullMemoryServer.h"
#include "storage/TabrixSQLite3.h"

namespace kav {
namespace {

class TSQLAuthor : public TSQLRecord {
  KAV_CLASS(TSQLAuthor, TSQLRecord, "StorageTest")
 public:
  RawUTF8 Name;
  KAV_PUBLISH(Name)
};

class TSQLTag : public TSQLRecord {
  KAV_CLASS(TSQLTag, TSQLRecord, "StorageTest")
 public:
  RawUTF8 Label;
  KAV_PUBLISH(Label)
};

// The pivot refers to the book class while the book holds a pivot by value. This declaration
// breaks the circle, as the ID field needs only the name.
class TSQLBook;

// Links a book to its tags, with a weight of its own.
class TSQLBookTags : public TSQLRecordMany {
  KAV_CLASS(TSQLBookTags, TSQLRecordMany, "StorageTest")
 public:
  // The two ends of the link, found by their names Source and Dest: the book owning the link and
  // the tag it points to.
  TIDOf<TSQLBook> Source;
  TIDOf<TSQLTag> Dest;
  int32_t Weight = 0;
  KAV_PUBLISH(Source, Dest, Weight)
};

class TSQLBook : public TSQLRecord {
  KAV_CLASS(TSQLBook, TSQLRecord, "StorageTest")
 public:
  RawUTF8 Title;
  // Stored as an ID column; 0 stands for a book without an author.
  TIDOf<TSQLAuthor> Author;
  // Not a column of the book table. It gives access to the links, which are rows of the pivot's
  // own table.
  TSQLBookTags Tags;
  KAV_PUBLISH(Title, Author, Tags)
};

// Built on the first call and shared by the tests. The pivot class has to be listed beside the
// book, or creating the model raises.
const std::vector<const TClassInfo*>& Tables() {
  static const std::vector<const TClassInfo*> tables{
      &TSQLAuthor::StaticClassInfo(), &TSQLTag::StaticClassInfo(), &TSQLBook::StaticClassInfo(),
      &TSQLBookTags::StaticClassInfo()};
  return tables;
}

// Creates an empty server of the chosen kind. Only SQLite needs its tables created first. The
// model is passed by address and has to outlive the result.
std::unique_ptr<TSQLRestServer> Engine(TSQLModel& aModel, bool aInMemory) {
  if (aInMemory) return std::make_unique<TSQLRestServerFullMemory>(&aModel);
  auto db = std::make_unique<TSQLRestServerDB>(&aModel);
  db->CreateMissingTables();
  return db;
}

// Lets the expected IDs be written as plain numbers and compared with a vector of TID.
std::vector<TID> IDs(std::initializer_list<int64_t> aList) {
  std::vector<TID> r;
  for (int64_t v : aList) r.push_back(TID(v));
  return r;
}

TEST(RecordMany, PivotFieldsAndModel) {
  const TSQLRecordProperties& book = TSQLRecord::RecordPropsOf<TSQLBook>();
  ASSERT_EQ(book.ManyFields.size(), 1u);
  EXPECT_EQ(book.ManyFields[0]->SQLFieldType(), sftMany);
  ASSERT_EQ(book.JoinedFields.size(), 1u);  // Author; the pivot member is no column
  EXPECT_EQ(book.JoinedFields[0]->Name(), "Author");
  const TSQLRecordProperties& pivot = TSQLRecord::RecordPropsOf<TSQLBookTags>();
  EXPECT_TRUE(pivot.JoinedFields.empty());  // Source and Dest are the link itself
  EXPECT_EQ(pivot.RecordManySourceProp->Name(), "Source");
  // the pivot class must be in the model of a class using it
  EXPECT_THROW(TSQLModel({&TSQLBook::StaticClassInfo(), &TSQLAuthor::StaticClassInfo()}),
               EModelException);
}

TEST(RecordMany, PivotOperationsOnBothEngines) {
  // The value is 1099511627777. Cut to 32 bits it would become 1, the ID of another linked tag, so
  // a narrowing shows up as a wrong list.
  const int64_t big = (int64_t(1) << 40) + 1;  // IDs keep their 64 bits
  for (bool inMemory : {false, true}) {
    SCOPED_TRACE(inMemory ? "in memory" : "SQLite");
    TSQLModel model(Tables());
    std::unique_ptr<TSQLRestServer> server = Engine(model, inMemory);
    const int books = model.GetTableIndex(TSQLBook::StaticClassInfo());
    for (const char* title : {"b1", "b2"})
      ASSERT_GT(int64_t(server->EngineAdd(books, RawUTF8("{\"Title\":\"") + title + "\"}")), 0);
    // Never stored itself: it only supplies the pivot instance, and the calls below name the books
    // by ID.
    TSQLBook book;
    TSQLBookTags& link = book.Tags;  // the pivot instance every book has
    // The links are added in this order and the later checks rely on it. No tag rows exist in this
    // test, so a link is accepted without its tag being there, while a zero or negative ID is
    // refused.
    struct Add {
      int64_t Source, Dest;
      int32_t Weight;
      bool NoDuplicates, Expected;
    } adds[] = {{1, 1, 10, false, true}, {1, 2, 20, true, true}, {2, 1, 30, false, true},
                {1, 2, 99, true, false},  // already linked
                {1, big, 40, false, true}, {0, 1, 0, false, false}, {1, -1, 0, false, false}};
    for (const Add& a : adds) {
      // Has to be set before the call, which stores the pivot's own fields along with the link.
      link.Weight = a.Weight;
      EXPECT_EQ(link.ManyAdd(*server, TID(a.Source), TID(a.Dest), a.NoDuplicates), a.Expected)
          << a.Source << "->" << a.Dest;
    }
    std::vector<TID> ids;
    EXPECT_TRUE(link.DestGet(*server, TID(1), ids));
    EXPECT_EQ(ids, IDs({1, 2, big}));
    EXPECT_TRUE(link.SourceGet(*server, TID(1), ids));
    EXPECT_EQ(ids, IDs({1, 2}));
    EXPECT_TRUE(link.SourceGet(*server, TID(big), ids));
    EXPECT_EQ(ids, IDs({1}));
    // Book 3 has no links: the answer is false, and the list left by the previous call is emptied.
    EXPECT_FALSE(link.DestGet(*server, TID(3), ids));
    EXPECT_TRUE(ids.empty());
    EXPECT_FALSE(link.DestGet(*server, TID(0), ids));

    // A fresh instance, so the weight of 20 must come from the stored row. It also shows that the
    // refused duplicate with weight 99 changed nothing.
    TSQLBookTags found;
    ASSERT_TRUE(found.ManySelect(*server, TID(1), TID(2)));
    EXPECT_EQ(found.Weight, 20);
    EXPECT_EQ(int64_t(TID(found.Dest)), 2);
    EXPECT_FALSE(found.ManySelect(*server, TID(2), TID(2)));

    // Prepares the links of book 1, which FillOne then loads one at a time into the same instance.
    // Weight 30 is missing because it belongs to book 2.
    ASSERT_TRUE(found.FillMany(*server, TID(1)));
    std::vector<int32_t> weights;
    while (found.FillOne()) weights.push_back(found.Weight);
    EXPECT_EQ(weights, (std::vector<int32_t>{10, 20, 40}));

    EXPECT_TRUE(link.ManyDelete(*server, TID(1), TID(2)));
    // The link is already gone, and deleting nothing answers false.
    EXPECT_FALSE(link.ManyDelete(*server, TID(1), TID(2)));
    EXPECT_TRUE(link.DestGet(*server, TID(1), ids));
    EXPECT_EQ(ids, IDs({1, big}));

    // a deleted book takes its links along (a link to nothing is no link)
    ASSERT_TRUE(server->Delete(books, "ID=1"));
    EXPECT_FALSE(link.DestGet(*server, TID(1), ids));
    EXPECT_TRUE(link.SourceGet(*server, TID(1), ids));
    // Tag 1 was linked from books 1 and 2, so only book 2 is left.
    EXPECT_EQ(ids, IDs({2}));
    EXPECT_FALSE(link.SourceGet(*server, TID(0), ids));
    EXPECT_EQ(link.IDWhereSQL(TID(big), TID(2)), "Source=1099511627777 AND Dest=2");
  }
}

TEST(RecordMany, PivotOutsideTheServerModelRaises) {
  TSQLModel model({&TSQLAuthor::StaticClassInfo()});
  TSQLRestServerFullMemory server(&model);
  TSQLBookTags link;
  // Both IDs are valid, so the cause is the model without the pivot class. That raises, whereas a
  // bad ID merely answers false.
  EXPECT_THROW(link.ManyAdd(server, TID(1), TID(1)), EORMException);
}

TEST(JoinedRecords, OneQueryFillsTheRecordAndItsJoinedInstances) {
  TSQLModel model(Tables());
  std::unique_ptr<TSQLRestServer> server = Engine(model, false);
  const int authors = model.GetTableIndex(TSQLAuthor::StaticClassInfo());
  const int books = model.GetTableIndex(TSQLBook::StaticClassInfo());
  for (const char* json : {"{\"Name\":\"Ann\"}", "{\"Name\":\"Bob\"}"})
    ASSERT_GT(int64_t(server->EngineAdd(authors, json)), 0);
  // Authors 1 and 2 exist; 0 names none and 99 points to no row. The last two must still give a
  // book, which is what the LEFT JOIN is for.
  for (const char* json : {"{\"Title\":\"t1\",\"Author\":1}", "{\"Title\":\"t2\",\"Author\":2}",
                           "{\"Title\":\"t3\",\"Author\":0}", "{\"Title\":\"t4\",\"Author\":99}"})
    ASSERT_GT(int64_t(server->EngineAdd(books, json)), 0);

  struct Case {
    int64_t Book;
    const char* Title;
    int64_t Author;  // the field: the joined row's ID, 0 when it names none
    const char* AuthorName;
  } cases[] = {{1, "t1", 1, "Ann"}, {2, "t2", 2, "Bob"}, {3, "t3", 0, ""}, {4, "t4", 0, ""}};
  for (const Case& c : cases) {
    std::unique_ptr<TSQLBook> b = TSQLRecord::CreateJoined<TSQLBook>(*server, TID(c.Book));
    ASSERT_TRUE(b) << c.Book;
    EXPECT_EQ(int64_t(b->ID()), c.Book);
    EXPECT_EQ(b->Title, c.Title);
    // For t4 this is 0 although 99 was stored: the field follows the joined instance, and no
    // author row was found.
    EXPECT_EQ(int64_t(TID(b->Author)), c.Author);
    TSQLAuthor* a = b->Joined(b->Author);
    // The instance exists even without a matching row, then with ID 0 and an empty name. Test the
    // ID, not the pointer, to know whether there is an author.
    ASSERT_TRUE(a);
    EXPECT_EQ(int64_t(a->ID()), c.Author);
    EXPECT_EQ(a->Name, c.AuthorName);
    // The look-up by field name ignores case and returns the same instance, not a copy.
    EXPECT_EQ(b->JoinedInstance("author"), a);
  }
  // An unknown book, like ID 0, gives a null pointer and no exception.
  EXPECT_FALSE(TSQLRecord::CreateJoined<TSQLBook>(*server, TID(5)));
  EXPECT_FALSE(TSQLRecord::CreateJoined<TSQLBook>(*server, TID(0)));

  // the ID field of a joined record follows its instance: setting it raises
  std::unique_ptr<TSQLBook> b = TSQLRecord::CreateJoined<TSQLBook>(*server, TID(1));
  ASSERT_TRUE(b);
  EXPECT_THROW(b->FillFrom("{\"Author\":2}"), EORMException);
  // The refused change left the field as it was.
  EXPECT_EQ(int64_t(TID(b->Author)), 1);
  EXPECT_TRUE(b->FillFrom("{\"Title\":\"new\"}"));  // other fields are free

  // The condition names columns by table, without the TSQL prefix. Bob's book t2 matches the first
  // part, and t4 with ID 4 the second.
  std::unique_ptr<TSQLBook> list =
      TSQLRecord::CreateAndFillPrepareJoined<TSQLBook>(*server, "Author.Name='Bob' OR Book.ID>3");
  ASSERT_TRUE(list);
  RawUTF8 seen;
  while (list->FillOne()) seen += list->Title + "/" + list->Joined(list->Author)->Name + ";";
  // The empty name after t4 shows that the joined author is cleared between rows; otherwise Bob
  // would appear again.
  EXPECT_EQ(seen, "t2/Bob;t4/;");

  // a plain record has no joined instances; the pivot class has no field to join
  TSQLBook plain;
  EXPECT_EQ(plain.Joined(plain.Author), nullptr);
  EXPECT_THROW(TSQLRecord::CreateJoined<TSQLBookTags>(*server, TID(1)), EORMException);
}

TEST(JoinedRecords, AnEngineWithoutJoinsGivesNone) {
  TSQLModel model(Tables());
  std::unique_ptr<TSQLRestServer> server = Engine(model, true);
  ASSERT_GT(int64_t(server->EngineAdd(model.GetTableIndex(TSQLBook::StaticClassInfo()),
                                      "{\"Title\":\"t1\"}")),
            0);
  // Book 1 was just added, so the null pointer comes from the engine and not from a missing row.
  EXPECT_FALSE(TSQLRecord::CreateJoined<TSQLBook>(*server, TID(1)));
}

}  // namespace
}  // namespace kav
