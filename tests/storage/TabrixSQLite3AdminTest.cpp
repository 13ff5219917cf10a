// The SQLite server's statistics, information and administration commands:
// the statements' timings only when asked for, the database file in the
// information, "#version" and "#help", the "#db" listing and file download
// kept inside the database's folder, and "#backup" that never replaces a file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "TempFolder.h"
#include "compress/KavLZFile.h"
#include "orm/TabrixRestText.h"
#include "storage/TabrixSQLite3.h"
#include "tests/orm/TabrixRestORMTestSupport.h"

namespace kav {
namespace {

using namespace ormtest;

// Runs administration commands directly through Admin and statistics requests through URI with
// Get, against a server whose database lies in a temporary folder. Admin passes the content in and
// returns what the command left there, so a test can see whether a command replaced, extended or
// ignored it. The file tests prepare the folder with Write, then compare answers with what is on
// disk. Backups run in the background, so a test must wait for one to finish before it opens the
// resulting file.
class SQLiteAdmin : public ::testing::Test {
 protected:
  SQLiteAdmin() {
    fServer = std::make_unique<TSQLRestServerDB>(&Model(), fDir.File("admin.db3"));
    fServer->CreateMissingTables(0, {itoNoAutoCreateGroups, itoNoAutoCreateUsers});
  }
  TSQLRestServerDB& S() { return *fServer; }
  RawUTF8 Admin(std::string_view sql, RawUTF8* header = nullptr, RawUTF8 content = {}) {
    S().AdministrationExecute("", sql, content, header);
    return content;
  }
  TSQLRestURIParams Get(std::string_view url) {
    TSQLRestURIParams call;
    call.Init(url, "GET", {}, {});
    call.RestAccessRights = &FULL_ACCESS_RIGHTS;
    S().URI(call);
    return call;
  }
  // The stream is a temporary, closed at the end of the statement, so the bytes are in the file
  // before the next command looks at it.
  void Write(const std::string& name, const std::string& bytes) {
    std::ofstream(fDir.File(name), std::ios::binary) << bytes;
  }
  bool Exists(const std::string& name) { return access(fDir.File(name).c_str(), F_OK) == 0; }

  TempFolder fDir;
  std::unique_ptr<TSQLRestServerDB> fServer;
};

TEST_F(SQLiteAdmin, StatisticsAndInformation) {
  // The add and the fetch give the server statements to time; the checks below expect a SELECT
  // among them.
  S().EngineAdd(0, "{\"Name\":\"a\"}");
  S().EngineFetch(0, TID(1));
  TSQLRestURIParams plain = Get("root/Stat?withtables");
  EXPECT_EQ(plain.OutStatus, 200u);
  EXPECT_EQ(plain.OutBody.find("\"sqlite3\""), RawUTF8::npos);
  // The option works with or without a value, and withall includes the SQLite part.
  for (const char* url : {"root/Stat?withsqlite3", "root/Stat?withall=1"}) {
    TSQLRestURIParams r = Get(url);
    EXPECT_EQ(r.OutStatus, 200u);
    EXPECT_NE(r.OutBody.find(",\"sqlite3\":[{\"SELECT "), RawUTF8::npos) << r.OutBody;
    // Finding the fragment does not prove the whole is well formed, so the complete answer is also
    // parsed as one JSON value.
    EXPECT_TRUE(restdetail::IsSingleJSONValue(r.OutBody)) << r.OutBody;
  }
  // The two routes differ in spacing: the URI answer has a blank after the colon, the command's
  // answer has none.
  TSQLRestURIParams info = Get("root/TimeStamp/info");
  EXPECT_NE(info.OutBody.find("\"db\": \"admin.db3 "), RawUTF8::npos) << info.OutBody;
  EXPECT_NE(Admin("#info").find("\"db\":\"admin.db3 "), RawUTF8::npos);
}

TEST_F(SQLiteAdmin, VersionAndHelp) {
  const RawUTF8 version = Admin("#version");
  EXPECT_EQ(version.rfind("{\"sqlite3\":\"3.", 0), 0u) << version;
  EXPECT_EQ(version.back(), '}');
  // Content that already holds an object is extended, not replaced: the version becomes a further
  // member after "a".
  EXPECT_EQ(Admin("#version", nullptr, "{\"a\":1}").rfind("{\"a\":1,\"sqlite3\":\"3.", 0), 0u);
  const RawUTF8 help = Admin("#help");
  EXPECT_NE(help.find("|#rest|#db [*/filename]|#backup [filename]\""), RawUTF8::npos) << help;
}

TEST_F(SQLiteAdmin, DbListsAndSendsOnlyFilesOfTheDatabaseFolder) {
  // The names cover an upper-case extension, each listed kind of file, a hidden file, an empty one
  // and an unrelated extension. A folder and a link leading outside, both with matching
  // extensions, follow.
  Write("b.db3", "bbb");
  Write("a.DB3", "a");
  Write("x.db", "xx");
  Write("z.dbkavlz", "z");
  Write(".hidden.db3", "h");
  Write("empty.db", "");
  Write("other.txt", "t");
  mkdir(fDir.File("folder.db3").c_str(), 0700);
  TempFolder outside;
  std::ofstream(outside.File("secret.db"), std::ios::binary) << "secret";
  ASSERT_EQ(symlink(outside.File("secret.db").c_str(), fDir.File("link.db").c_str()), 0);
  // The listing: by mask, then by name; no folder, no hidden file.
  RawUTF8 list = Admin("#db *");
  std::vector<RawUTF8> names;
  // The searched text is 8 characters long, so each name starts at at + 8 and runs to the next
  // quote.
  for (size_t at = list.find("\"Name\":\""); at != RawUTF8::npos;
       at = list.find("\"Name\":\"", at + 1))
    names.push_back(list.substr(at + 8, list.find('"', at + 8) - at - 8));
  // Being listed does not mean being sendable: empty.db and link.db appear here, yet both are
  // refused below.
  EXPECT_EQ(names, (std::vector<RawUTF8>{"empty.db", "link.db", "x.db", "a.DB3", "admin.db3",
                                          "b.db3", "z.dbkavlz"}))
      << list;
  EXPECT_NE(list.find("{\"Name\":\"x.db\",\"Attr\":32,\"Size\":2,\"TimeStamp\":\"20"),
            RawUTF8::npos)
      << list;
  // A file of the folder is sent; any other name gives the listing.
  RawUTF8 header;
  EXPECT_EQ(Admin("#db b.db3", &header), "bbb");
  EXPECT_EQ(header, "Content-Type: application/octet-stream\r\nFileName: b.db3");
  // These cover path separators, a drive prefix, an empty file, a link, a folder, a missing file
  // and a hidden one. Each answer is compared with the earlier listing, which holds sizes and
  // times, so nothing in the folder may change between the two. That is why the row is added and
  // big.db is written only afterwards.
  for (const char* refused :
       {"#db ../b.db3", "#db a\\b.db3", "#db c:b.db3", "#db empty.db", "#db link.db",
        "#db folder.db3", "#db nothing.db", "#db .hidden.db3"}) {
    // The successful download above filled the header; without clearing it, the check for an empty
    // one would fail.
    header.clear();
    EXPECT_EQ(Admin(refused, &header), list) << refused;
    EXPECT_EQ(header, "") << refused;
  }
  EXPECT_EQ(Admin(("#db " + outside.File("secret.db")).c_str()), list);
  // The live database comes as a consistent copy taken through SQLite.
  S().EngineAdd(0, "{\"Name\":\"live\"}");
  // The file signature shows that a database came back, and the text of the row just added shows
  // that the copy includes the latest write.
  const RawUTF8 live = Admin("#db admin.db3");
  EXPECT_EQ(live.rfind("SQLite format 3", 0), 0u);
  EXPECT_NE(live.find("live"), RawUTF8::npos);
  // Below 256 MB (a sparse file): at the limit and one past it.
  Write("big.db", "");
  // The limit is 268435456 bytes. A file of exactly that size gets the much shorter listing, while
  // 268435455 bytes are sent in full, so the two sides of the comparison are false together, then
  // true together.
  for (off_t size : {off_t(256) << 20, (off_t(256) << 20) - 1}) {
    ASSERT_EQ(truncate(fDir.File("big.db").c_str(), size), 0);
    const RawUTF8 got = Admin("#db big.db");
    EXPECT_EQ(got.size() == size_t(size), size < (off_t(256) << 20)) << size;
  }
  // The connection itself.
  EXPECT_EQ(Admin("#db").front(), '{');
}

TEST_F(SQLiteAdmin, BackupWritesANewFileOfTheFolderOnly) {
  S().EngineAdd(0, "{\"Name\":\"kept\"}");
  EXPECT_EQ(Admin("#backup copy.dbkavlz"), "{\"started\":\"copy.dbkavlz\"}");
  // The command answers as soon as the backup has started; the file can be checked only once the
  // background work has ended.
  ASSERT_TRUE(S().DB().BackupBackgroundWaitUntilFinished(30));
  ASSERT_TRUE(TSQLDatabase::IsBackupKavLZFile(fDir.File("copy.dbkavlz")));
  ASSERT_TRUE(KavLZFileDecompress(fDir.File("copy.dbkavlz"), fDir.File("restored.db3"),
                                  SQLITE3_KAVLZ_MAGIC));
  {
    // The copy is opened as a database of its own, and the inner scope closes it again before the
    // test goes on.
    TSQLDatabase restored(fDir.File("restored.db3"));
    EXPECT_EQ(restored.ExecuteNoExceptionInt64("SELECT count(*) FROM ORMSample"), 1);
  }
  // The inode number is kept because a file put in place of admin.db3 would have another one.
  // Overwriting in place would not change it, so the row is also read back at the end.
  struct stat before;
  ASSERT_EQ(stat(fDir.File("admin.db3").c_str(), &before), 0);
  // The refused names are an existing backup, the live database, its write-ahead log, a subfolder,
  // an absolute path and a hidden file.
  for (const char* refused : {"#backup copy.dbkavlz", "#backup admin.db3", "#backup admin.db3-wal",
                              "#backup sub/x.dbkavlz", "#backup /tmp/x.dbkavlz",
                              "#backup .hidden"}) {
    EXPECT_EQ(Admin(refused), "\"Backup failed to start\"") << refused;
    // Should a refused name start a backup after all, it ends before the next command runs.
    S().DB().BackupBackgroundWaitUntilFinished(30);
  }
  // "..": nothing at all.
  EXPECT_EQ(Admin("#backup ../x.dbkavlz", nullptr, "base"), "base");
  // The live database is untouched, and still a database.
  struct stat after;
  ASSERT_EQ(stat(fDir.File("admin.db3").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(S().EngineFetch(0, TID(1)).find("kept") != RawUTF8::npos, true);
  // Without a name: the local time, then the database's name.
  const RawUTF8 started = Admin("#backup");
  ASSERT_EQ(started.rfind("{\"started\":\"20", 0), 0u) << started;
  // The text before the name is 12 characters long and the closing quote and brace take 2, hence
  // the 14 removed in all.
  const RawUTF8 name = started.substr(12, started.size() - 14);
  EXPECT_EQ(name.size(), strlen("20261221 203000 admin.dbkavlz")) << name;
  // The suffix with its leading blank is also 14 characters; the database's own extension is
  // replaced, not kept in front of it.
  EXPECT_EQ(name.substr(name.size() - 14), " admin.dbkavlz");
  ASSERT_TRUE(S().DB().BackupBackgroundWaitUntilFinished(30));
  EXPECT_TRUE(Exists(name));
}

}  // namespace
}  // namespace kav
