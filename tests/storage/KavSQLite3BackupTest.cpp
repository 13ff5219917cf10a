// Backups and crash safety, checked with the real tools: Debian's sqlite3
// command reads what the wrapper wrote, the kavlz command restores a
// compressed backup, and a writer killed with SIGKILL loses no committed row.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>

#include "TempFolder.h"
#include "storage/KavSQLite3.h"

namespace kav {
namespace {

std::string Sqlite3(const std::string& file, const std::string& sql) {
  std::string out = RunCommand("sqlite3 -batch '" + file + "' \"" + sql + "\" 2>&1");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string KavLZTool() {
  const char* bin = getenv("TABRIX_BIN");
  return std::string(bin ? bin : TABRIX_BINARY_DIR "/bin") + "/kavlz";
}

void Fill(TSQLDatabase& db, int rows) {
  db.Execute("CREATE TABLE IF NOT EXISTS T(ID INTEGER PRIMARY KEY, Name TEXT)");
  db.TransactionBegin();
  for (int i = 0; i < rows; i++)
    db.Execute("INSERT INTO T(Name) VALUES('row " + std::to_string(i) + "')");
  db.Commit();
}

TEST(SQLiteBackup, FileReadByTheCommandLineTool) {
  TempFolder dir;
  const std::string file = dir.File("data.db3");
  {
    TSQLDatabase db(file);
    Fill(db, 3);
    EXPECT_EQ(Sqlite3(file, "SELECT group_concat(Name,'|') FROM T"), "row 0|row 1|row 2");
  }
  EXPECT_EQ(Sqlite3(file, "PRAGMA integrity_check"), "ok");
}

TEST(SQLiteBackup, BackupRefusesWhatWouldLoseData) {
  TempFolder dir;
  const std::string file = dir.File("data.db3");
  TSQLDatabase db(file);
  db.SetWALMode(true);
  Fill(db, 50);
  // Another session's open transaction is never rolled back for a backup.
  db.TransactionBegin();
  db.Execute("INSERT INTO T(Name) VALUES('pending')");
  EXPECT_FALSE(db.Backup(dir.File("copy.db3")));
  EXPECT_TRUE(db.TransactionActive());
  db.Commit();
  // Never over an existing file, the database itself or its side files.
  std::ofstream(dir.File("existing.db3")) << "keep me";
  EXPECT_FALSE(db.Backup(dir.File("existing.db3")));
  EXPECT_FALSE(db.Backup(file));
  EXPECT_FALSE(db.Backup(dir.Path() + "/./data.db3-wal"));
  EXPECT_FALSE(db.BackupBackground(file, 10, 0, nullptr));
  EXPECT_FALSE(db.BackupBackground(file + "-journal", 10, 0, nullptr));
  // A backup of a database in WAL mode holds every committed row, and the
  // connection stays open and usable afterwards.
  ASSERT_TRUE(db.Backup(dir.File("copy.db3")));
  EXPECT_EQ(Sqlite3(dir.File("copy.db3"), "SELECT count(*) FROM T"), "51");
  db.Execute("INSERT INTO T(Name) VALUES('after')");
  EXPECT_EQ(db.ExecuteNoExceptionInt64("SELECT count(*) FROM T"), 52);
  std::ifstream kept(dir.File("existing.db3"));
  std::string content((std::istreambuf_iterator<char>(kept)), {});
  EXPECT_EQ(content, "keep me");
}

TEST(SQLiteBackup, BackgroundKavLZRestoredByTheTool) {
  TempFolder dir;
  const std::string file = dir.File("data.db3");
  const std::string backup = dir.File("data.dbkavlz");
  TSQLDatabase db(file);
  Fill(db, 2000);
  std::vector<TSQLDatabaseBackupEventStep> steps;
  ASSERT_TRUE(db.BackupBackground(backup, 4, 0,
                                  [&](TSQLDatabaseBackupThread& t) {
                                    steps.push_back(t.Step());
                                    return true;
                                  },
                                  true));
  // At most one backup at a time per database.
  EXPECT_FALSE(db.BackupBackground(dir.File("second.dbkavlz"), 4, 0, nullptr, true));
  // Requests interleave with the steps.
  db.Execute("INSERT INTO T(Name) VALUES('during')");
  ASSERT_TRUE(db.BackupBackgroundWaitUntilFinished(30));
  ASSERT_GE(steps.size(), 3u);
  EXPECT_EQ(steps.front(), backupStart);
  EXPECT_EQ(steps[steps.size() - 2], backupStepKavLz);
  EXPECT_EQ(steps.back(), backupSuccess);
  EXPECT_EQ(db.BackupBackgroundLastFileName(), "data.dbkavlz");
  EXPECT_FALSE(std::filesystem::exists(backup + ".db.tmp"));
  EXPECT_TRUE(TSQLDatabase::IsBackupKavLZFile(backup));
  EXPECT_FALSE(TSQLDatabase::IsBackupKavLZFile(file));

  int status = -1;
  RunCommand(KavLZTool() + " -m ABA5A5AB -d '" + backup + "' '" + dir.File("restored.db3") +
                 "' 2>&1",
             &status);
  ASSERT_EQ(status, 0);
  const int64_t count = std::stoll(Sqlite3(dir.File("restored.db3"), "SELECT count(*) FROM T"));
  EXPECT_GE(count, 2000);
  EXPECT_EQ(Sqlite3(dir.File("restored.db3"), "PRAGMA integrity_check"), "ok");
  ASSERT_TRUE(TSQLDatabase::BackupUnKavLZ(backup, dir.File("restored2.db3")));
  EXPECT_EQ(Sqlite3(dir.File("restored2.db3"), "SELECT Name FROM T WHERE ID=1"), "row 0");

  // An aborted backup leaves nothing under the destination name.
  ASSERT_TRUE(db.BackupBackground(dir.File("aborted.db3"), 1, 0,
                                  [](TSQLDatabaseBackupThread& t) { return t.Step() != backupStepOk; }));
  ASSERT_TRUE(db.BackupBackgroundWaitUntilFinished(30));
  EXPECT_FALSE(std::filesystem::exists(dir.File("aborted.db3")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("aborted.db3.db.tmp")));
}

// Model tables declare the framework's collations; the check of a restored
// file must know them, or no backup of such a database could come back.
TEST(SQLiteBackup, DatabaseWithFrameworkCollationsRestores) {
  TempFolder dir;
  const std::string file = dir.File("model.db3");
  {
    TSQLDatabase db(file);
    db.Execute("CREATE TABLE People(ID INTEGER PRIMARY KEY, Name TEXT COLLATE SYSTEMNOCASE, "
               "Born TEXT COLLATE ISO8601)");
    db.Execute("CREATE INDEX PeopleName ON People(Name)");
    db.Execute("CREATE INDEX PeopleBorn ON People(Born)");
    db.Execute("INSERT INTO People(Name,Born) VALUES('\xC3\xA9mile','1990-01-02'),('Ada','1815-12-10')");
  }
  const std::string backup = dir.File("model.dbkavlz");
  ASSERT_TRUE(TSQLDatabase::BackupKavLZ(file, backup, false));
  ASSERT_TRUE(TSQLDatabase::BackupUnKavLZ(backup, dir.File("restored.db3")));
  TSQLDatabase restored(dir.File("restored.db3"));
  EXPECT_EQ(restored.ExecuteNoExceptionInt64("SELECT count(*) FROM People WHERE Name='ada'"), 1);
}

TEST(SQLiteBackup, TruncatedOrForeignContainerNeverRestores) {
  TempFolder dir;
  const std::string file = dir.File("data.db3");
  {
    TSQLDatabase db(file);
    Fill(db, 500);
  }
  const std::string backup = dir.File("b.dbkavlz");
  ASSERT_TRUE(TSQLDatabase::BackupKavLZ(file, backup, false));
  std::ifstream in(backup, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  for (size_t cut : {bytes.size() - 1, size_t(20), size_t(3)}) {
    std::ofstream(dir.File("cut.dbkavlz"), std::ios::binary) << bytes.substr(0, cut);
    EXPECT_FALSE(TSQLDatabase::BackupUnKavLZ(dir.File("cut.dbkavlz"), dir.File("out.db3"))) << cut;
    EXPECT_FALSE(std::filesystem::exists(dir.File("out.db3")));
  }
  // A container whose content is not a whole database (a text file).
  std::ofstream(dir.File("text.txt")) << "not a database";
  ASSERT_TRUE(TSQLDatabase::BackupKavLZ(dir.File("text.txt"), dir.File("text.dbkavlz"), true));
  EXPECT_FALSE(std::filesystem::exists(dir.File("text.txt")));
  EXPECT_FALSE(TSQLDatabase::BackupUnKavLZ(dir.File("text.dbkavlz"), dir.File("out.db3")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("out.db3")));
}

TEST(SQLiteBackup, KillDuringWritesLosesNoCommittedRow) {
  TempFolder dir;
  const std::string file = dir.File("load.db3");
  {
    TSQLDatabase db(file);
    db.Execute("CREATE TABLE T(ID INTEGER PRIMARY KEY, Batch INTEGER, Name TEXT)");
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    TSQLDatabase db(file);
    // Committed batches are announced only after COMMIT returned.
    for (uint32_t batch = 1; batch < 100000; batch++) {
      db.TransactionBegin();
      for (int i = 0; i < 20; i++)
        db.Execute("INSERT INTO T(Batch,Name) VALUES(" + std::to_string(batch) + ",'x')");
      db.Commit();
      if (write(fds[1], &batch, sizeof batch) != sizeof batch) _exit(1);
    }
    _exit(0);
  }
  close(fds[1]);
  uint32_t committed = 0, value;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (committed < 40 && std::chrono::steady_clock::now() < deadline &&
         read(fds[0], &value, sizeof value) == sizeof value)
    committed = value;
  kill(child, SIGKILL);
  int status;
  waitpid(child, &status, 0);
  // Batches whose announcement was still in the pipe were committed too.
  while (read(fds[0], &value, sizeof value) == sizeof value) committed = value;
  close(fds[0]);
  ASSERT_GE(committed, 1u);
  EXPECT_EQ(Sqlite3(file, "PRAGMA integrity_check"), "ok");
  const int64_t rows = std::stoll(Sqlite3(file, "SELECT count(*) FROM T WHERE Batch<=" +
                                                    std::to_string(committed)));
  EXPECT_EQ(rows, int64_t(committed) * 20);
  // No half batch: every batch present is whole.
  EXPECT_EQ(Sqlite3(file, "SELECT count(*) FROM (SELECT Batch FROM T GROUP BY Batch "
                          "HAVING count(*)<>20)"),
            "0");
}

}  // namespace
}  // namespace kav
