// Connections: opening, pragmas, transactions, the lock, the JSON cache and
// the rule for client SQL.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <thread>

#include "TempFolder.h"
#include "storage/KavSQLite3.h"

namespace kav {
namespace {

TEST(SQLiteDatabase, OpeningAndPragmas) {
  TempFolder dir;
  EXPECT_THROW(TSQLDatabase(""), ESQLite3Exception);
  // The linked library cannot encrypt: a password is an error, and no
  // clear-text file is left behind.
  EXPECT_THROW(TSQLDatabase(dir.File("secret.db3"), "pass"), ESQLite3Exception);
  EXPECT_FALSE(std::filesystem::exists(dir.File("secret.db3")));

  TSQLDatabase file(dir.File("a.db3"), {}, 6, 2000);
  EXPECT_EQ(file.PageSize(), 4096);
  EXPECT_EQ(file.CacheSize(), 2000);
  EXPECT_FALSE(file.IsMemory());
  EXPECT_EQ(file.FileNameWithoutPath(), "a.db3");
  TSQLDatabase memory(":memory:");
  EXPECT_TRUE(memory.IsMemory());
  // In memory neither page nor cache size is set: the library's defaults.
  EXPECT_EQ(memory.CacheSize(), -2000);

  file.SetUserVersion(42);
  EXPECT_EQ(file.user_version(), 42u);
  file.SetSynchronous(smNormal);
  EXPECT_EQ(file.Synchronous(), smNormal);
  file.SetWALMode(true);
  EXPECT_TRUE(file.WALMode());
  file.SetWALMode(false);
  EXPECT_FALSE(file.WALMode());
  file.SetLockingMode(lmExclusive);
  EXPECT_EQ(file.LockingMode(), lmExclusive);
  file.SetLockingMode(lmNormal);
  file.SetMemoryMappedMB(4);
  EXPECT_EQ(file.MemoryMappedMB(), 4);
  file.SetLimit(lcSQLLength, 5000);
  EXPECT_EQ(file.Limit(lcSQLLength), 5000);
  file.SetBusyTimeout(250);
  EXPECT_EQ(file.BusyTimeout(), 250);
  // Setters never raise, even on nonsense.
  file.SetCacheSize(-1);
  EXPECT_GT(file.FileSize(), 0);

  file.Execute("CREATE TABLE People(ID INTEGER PRIMARY KEY, Name TEXT, \"Odd'Name\" INT)");
  EXPECT_EQ(file.GetTableNames(), (std::vector<RawUTF8>{"People"}));
  EXPECT_EQ(file.GetFieldNames("People"), (std::vector<RawUTF8>{"ID", "Name", "Odd'Name"}));
  // A table name is bound, not pasted: a quote in it is just a missing table.
  EXPECT_TRUE(file.GetFieldNames("People'); DROP TABLE People; --").empty());
  EXPECT_EQ(file.GetTableNames().size(), 1u);
}

TEST(SQLiteDatabase, HardenedConnection) {
  TSQLDatabase db(":memory:");
  // The two-argument fts3_tokenizer (which takes a pointer) is disabled.
  EXPECT_THROW(db.Execute("SELECT fts3_tokenizer('simple', x'0000000000000000')"),
               ESQLite3Exception);
  EXPECT_THROW(db.Execute("SELECT load_extension('/nonexistent')"), ESQLite3Exception);
  // Defensive mode: the schema table cannot be written through SQL.
  db.Execute("CREATE TABLE T(A)");
  EXPECT_THROW(db.ExecuteAll("PRAGMA writable_schema=ON; UPDATE sqlite_master SET sql='x'"),
               ESQLite3Exception);
}

TEST(SQLiteDatabase, TransactionRules) {
  TSQLDatabase db(":memory:");
  db.Execute("CREATE TABLE T(A)");
  db.TransactionBegin();
  db.Execute("INSERT INTO T VALUES(1)");
  // A second begin rolls the first transaction back.
  db.TransactionBegin(tbImmediate);
  EXPECT_TRUE(db.TransactionActive());
  db.Execute("INSERT INTO T VALUES(2)");
  db.Commit();
  EXPECT_FALSE(db.TransactionActive());
  std::vector<int64_t> values;
  db.Execute("SELECT A FROM T", values);
  EXPECT_EQ(values, (std::vector<int64_t>{2}));
  // Commit and rollback without a transaction do nothing.
  db.Commit();
  db.RollBack();
  db.TransactionBegin(tbExclusive);
  db.Execute("INSERT INTO T VALUES(3)");
  db.RollBack();
  EXPECT_EQ(db.ExecuteNoExceptionInt64("SELECT count(*) FROM T"), 1);
  EXPECT_EQ(db.LastChangeCount(), 1);
}

TEST(SQLiteDatabase, JSONCacheIsFlushedByWritesAndKeyedByLayout) {
  TSQLDatabase db(":memory:");
  std::atomic<uint32_t> state{1};
  db.SetInternalState(&state);
  db.UseCache(true);
  db.Execute("CREATE TABLE T(A)");
  db.Execute("INSERT INTO T VALUES(1)");
  const uint32_t before = state;
  const RawUTF8 first = db.ExecuteJSON("SELECT A FROM T", true);
  EXPECT_EQ(first, "[{\"A\":1}]\n");
  // Changed behind the cache's back (raw handle): a hit shows the cached text.
  sqlite3_exec(db.DB(), "INSERT INTO T VALUES(2)", nullptr, nullptr, nullptr);
  EXPECT_EQ(db.ExecuteJSON("SELECT A FROM T", true), first);
  // The other layout of the same SQL is not answered with the first one.
  EXPECT_EQ(db.ExecuteJSON("SELECT A FROM T", false),
            "{\"fieldCount\":1,\"values\":[\"A\",1,2],\"rowCount\":2}\n");
  EXPECT_EQ(state, before);
  // Any write flushes and increments the owner's counter.
  db.Execute("INSERT INTO T VALUES(3)");
  EXPECT_GT(state, before);
  int64_t rows = 0;
  EXPECT_EQ(db.ExecuteJSON("SELECT A FROM T", true, &rows), "[{\"A\":1},{\"A\":2},{\"A\":3}]\n");
  EXPECT_EQ(rows, 3);
  // A failing SELECT answers empty, stores nothing and leaves the lock free.
  EXPECT_EQ(db.ExecuteJSON("SELECT nope FROM T"), "");
  std::thread other([&] { db.Execute("INSERT INTO T VALUES(4)"); });
  other.join();
  EXPECT_EQ(db.ExecuteNoExceptionInt64("SELECT count(*) FROM T"), 4);
}

TEST(SQLiteDatabase, LockSerialisesThreads) {
  TSQLDatabase db(":memory:");
  db.Execute("CREATE TABLE T(A)");
  std::atomic<bool> inside{false};
  std::atomic<bool> otherDone{false};
  db.Lock();
  db.Lock();  // re-entrant
  std::thread other([&] {
    db.Execute("INSERT INTO T VALUES(1)");
    EXPECT_FALSE(inside.load());
    otherDone = true;
  });
  inside = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(otherDone.load());
  inside = false;
  db.UnLock();
  db.UnLock();
  other.join();
  EXPECT_TRUE(otherDone.load());
}

TEST(SQLiteDatabase, ClientSQLRule) {
  TSQLDatabase db(":memory:");
  db.Execute("CREATE TABLE Pub(ID INTEGER PRIMARY KEY, Name TEXT)");
  db.Execute("CREATE TABLE AuthUser(ID INTEGER PRIMARY KEY, PasswordHashHexa TEXT)");
  db.Execute("INSERT INTO Pub VALUES(1,'x')");
  TSQLClientSQLRights reader;
  reader.CanReadTable = [](std::string_view t) { return SameIdentifier(t, "Pub"); };
  TSQLClientSQLRights writer = reader;
  writer.AllowWrite = true;
  struct Case {
    const char* SQL;
    const TSQLClientSQLRights* Rights;
    bool Allowed;
  } cases[] = {
      {"SELECT Name FROM Pub", &reader, true},
      {"SELECT Name FROM Pub;  ", &reader, true},
      {"SELECT upper(Name), MOD(7,2) FROM Pub WHERE ID IN (SELECT ID FROM Pub)", &reader, true},
      {"SELECT PasswordHashHexa FROM AuthUser", &reader, false},
      {"SELECT Name FROM Pub UNION SELECT PasswordHashHexa FROM AuthUser", &reader, false},
      {"SELECT (SELECT PasswordHashHexa FROM AuthUser) FROM Pub", &reader, false},
      {"SELECT sql FROM sqlite_master", &reader, false},
      {"SELECT Name FROM Pub; DELETE FROM Pub", &reader, false},
      {"SELECT Name FROM Pub; DELETE FROM Pub", &writer, false},
      {"DELETE FROM Pub", &reader, false},
      {"DELETE FROM Pub WHERE ID=99", &writer, true},
      {"PRAGMA table_info(Pub)", &writer, false},
      {"ATTACH DATABASE '/tmp/x.db' AS x", &writer, false},
      {"BEGIN TRANSACTION", &writer, false},
      {"SELECT fts3_tokenizer('simple')", &reader, false},
      {"", &reader, false},
  };
  for (const Case& c : cases) {
    TSQLRequest r;
    bool allowed = true;
    try {
      PrepareClientSQL(r, db.DB(), c.SQL, *c.Rights);
      r.Execute();
    } catch (const ESQLite3Exception&) {
      allowed = false;
    }
    EXPECT_EQ(allowed, c.Allowed) << c.SQL;
  }
  EXPECT_EQ(db.ExecuteNoExceptionInt64("SELECT count(*) FROM Pub"), 1);
  // The authorizer is gone once the client statement is prepared.
  EXPECT_EQ(db.ExecuteNoExceptionInt64("SELECT count(*) FROM AuthUser"), 0);
  EXPECT_TRUE(db.ExecuteNoException("PRAGMA user_version=1"));
}

}  // namespace
}  // namespace kav
