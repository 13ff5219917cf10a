// The full-memory server: its file in both formats, byte for byte; damaged,
// foreign and unwritable files; "Flush"; the owned authenticated model.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "TempFolder.h"
#include "orm/TabrixRecordAuth.h"
#include "storage/TabrixFullMemoryServer.h"

namespace kav {

// Table 0 of the test model. In files and SQL it is called FullA, the class name without its TSQL
// prefix.
class TSQLFullA : public TSQLRecord {
  KAV_CLASS(TSQLFullA, TSQLRecord, "Tests")
 public:
  RawUTF8 Name;
  static void Publish(TClassPublisher<TSQLFullA>& p) { p.Field("Name", &Self::Name); }
};

// Table 1 of the test model, with a number where the other has a text.
class TSQLFullB : public TSQLRecord {
  KAV_CLASS(TSQLFullB, TSQLRecord, "Tests")
 public:
  int32_t Value = 0;
  static void Publish(TClassPublisher<TSQLFullB>& p) { p.Field("Value", &Self::Value); }
};

namespace {

// Binary mode keeps line ends as they are on disk, which the byte comparisons need. A file that
// cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Replaces earlier content, as opening the stream for output truncates the file.
void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary);
  f.write(data.data(), std::streamsize(data.size()));
}

// Sends a request through the server's URI handling and returns the HTTP status. The answer's text
// is copied only when the caller passes a body.
uint32_t Call(TSQLRestServer& server, const char* method, const char* url,
              RawUTF8* body = nullptr) {
  TSQLRestURIParams call;
  call.Init(url, method, "", "");
  server.URI(call);
  if (body) *body = call.OutBody;
  return call.OutStatus;
}

class FullMemoryServer : public testing::Test {
 protected:
  // The order here sets the table indexes used by the engine calls: 0 is FullA, 1 is FullB.
  TSQLModel fModel{{&TSQLFullA::StaticClassInfo(), &TSQLFullB::StaticClassInfo()}};
  TempFolder fDir;
};

TEST_F(FullMemoryServer, JSONFileByteForByte) {
  const std::string file = fDir.File("data.json");
  {
    // The inner scope matters: the file is complete only once the server is destroyed at the
    // closing brace.
    TSQLRestServerFullMemory server(&fModel, file);
    EXPECT_EQ(server.EngineAdd(0, "{\"Name\":\"a\"}").Value, 1);
    EXPECT_EQ(server.InternalState.load(), 2u);  // the server's add and the storage's write lock
    // The refused statement must not touch the data either: the row is still in the file checked
    // below.
    EXPECT_FALSE(server.EngineExec("DELETE FROM FullA"));
    ASSERT_NE(server.Storage(TSQLFullB::StaticClassInfo()), nullptr);
    EXPECT_EQ(server.Storage(TSQLRecord::StaticClassInfo()), nullptr);
  }  // written by the destructor
  // A table with rows has a line break after its opening bracket, an empty one has not. Both are
  // closed by a single line feed.
  EXPECT_EQ(ReadFile(file), "[{\"FullA\":[\r\n{\"RowID\":1,\"Name\":\"a\"}]\n},{\"FullB\":[]\n}]");
  {
    TSQLRestServerFullMemory server(&fModel, file);
    EXPECT_EQ(server.EngineFetch(0, TID(1)), "{\"RowID\":1,\"Name\":\"a\"}");
    EXPECT_EQ(server.StorageOf(1)->Count(), 0);
    // A SELECT reaching the server goes to the table it names.
    EXPECT_EQ(server.EngineSelect("SELECT Count(*) FROM FullA", true), "[{\"Count(*)\":1}]\n");
    // An unknown table answers with no text at all, which differs from an empty JSON array.
    EXPECT_EQ(server.EngineSelect("SELECT Count(*) FROM Nowhere", true), "");
  }
  // A table the model does not hold is skipped; the tables after it load.
  WriteFile(file, "[{\"Gone\":[{\"RowID\":1,\"X\":1}]},{\"FullB\":[\r\n{\"RowID\":7,\"Value\":3}]\n}]");
  TSQLRestServerFullMemory server(&fModel, file);
  EXPECT_EQ(server.EngineFetch(1, TID(7)), "{\"RowID\":7,\"Value\":3}");
}

TEST_F(FullMemoryServer, BinaryFileRoundTrip) {
  const std::string file = fDir.File("data.bin");
  {
    TSQLRestServerFullMemory server(&fModel, file, true);
    for (int i = 0; i < 100; i++) server.EngineAdd(1, "{\"Value\":" + std::to_string(i) + "}");
    // This ID does not fit in 32 bits (the unsigned limit is 4294967295), so the round trip shows
    // that the binary format keeps wide IDs.
    server.EngineAdd(0, "{\"ID\":5000000000,\"Name\":\"far\"}");
    EXPECT_TRUE(server.UpdateToFile());
  }
  const std::string data = ReadFile(file);
  // The file starts with a text preceded by its length in four bytes, lowest first: 0x1a is 26,
  // and 4 + 26 makes the 30 bytes compared. The explicit length keeps the zero bytes in the
  // expected string.
  EXPECT_EQ(data.substr(0, 30), std::string("\x1a\0\0\0TSQLRestServerFullMemory00", 30));
  // The first table name follows in the same layout: length 5, then FullA, 9 bytes in all.
  EXPECT_EQ(data.substr(30, 9), std::string("\x05\0\0\0FullA", 9));
  TSQLRestServerFullMemory server(&fModel, file, true);
  EXPECT_EQ(server.StorageOf(1)->Count(), 100);
  EXPECT_EQ(server.EngineFetch(0, TID(5000000000)), "{\"RowID\":5000000000,\"Name\":\"far\"}");
}

TEST_F(FullMemoryServer, DamagedFilesAreKeptAndRefused) {
  // In order: an empty file, arrays cut off early, an object instead of an array, the same RowID
  // twice, and text after the end.
  const char* damaged[] = {"", "[", "[{\"FullA\":[{\"RowID\":1,\"Name\":\"a\"}", "{}",
                           "[{\"FullA\":[{\"RowID\":1},{\"RowID\":1}]}]", "[]x"};
  const std::string file = fDir.File("data.json");
  for (const char* content : damaged) {
    WriteFile(file, content);
    EXPECT_THROW(TSQLRestServerFullMemory(&fModel, file), EORMException) << content;
    // A refused load must leave the file as it was, or the data still in it would be lost.
    EXPECT_EQ(ReadFile(file), content);
  }
  const std::string bin = fDir.File("data.bin");
  // Differs from the accepted header further down only in its last digit, so the header has to
  // match to its end.
  WriteFile(bin, std::string("\x1a\0\0\0TSQLRestServerFullMemory01", 30));
  EXPECT_THROW(TSQLRestServerFullMemory(&fModel, bin, true), EORMException);
  // A file without tables is empty tables, in both formats.
  WriteFile(file, "[]");
  EXPECT_NO_THROW(TSQLRestServerFullMemory(&fModel, file));
  WriteFile(bin, std::string("\x1a\0\0\0TSQLRestServerFullMemory00", 30));
  EXPECT_NO_THROW(TSQLRestServerFullMemory(&fModel, bin, true));
}

TEST_F(FullMemoryServer, FlushAnswersTheWriteItDid) {
  {
    TSQLRestServerFullMemory server(&fModel, fDir.File("data.json"));
    server.EngineAdd(0, "{\"Name\":\"a\"}");
    EXPECT_EQ(Call(server, "PUT", "root/Flush"), 200u);
    // Read while the server is still alive, so the content comes from the flush and not from the
    // destructor.
    EXPECT_NE(ReadFile(fDir.File("data.json")).find("\"a\""), std::string::npos);
  }
  // A folder that does not exist: the write fails, the error is answered
  // and the table stays marked modified for the next try.
  const std::string unwritable = fDir.File("missing/data.json");
  auto server = std::make_unique<TSQLRestServerFullMemory>(&fModel, unwritable);
  server->EngineAdd(0, "{\"Name\":\"a\"}");
  RawUTF8 body;
  EXPECT_EQ(Call(*server, "PUT", "root/Flush", &body), 500u);
  EXPECT_NE(body.find("errorCode"), std::string::npos);
  EXPECT_TRUE(server->StorageOf(0)->Modified());
  // Called directly, the failed write is reported as false rather than raised.
  EXPECT_FALSE(server->UpdateToFile());
  // With the folder in place the same server succeeds, without any new change to its rows.
  mkdir(fDir.File("missing").c_str(), 0700);
  EXPECT_EQ(Call(*server, "PUT", "root/Flush"), 200u);
  EXPECT_NE(ReadFile(unwritable).find("\"a\""), std::string::npos);
}

TEST_F(FullMemoryServer, NonExpandedAnswersWhenTheServerAsks) {
  TSQLRestServerFullMemory server(&fModel);
  server.SetOptions({rsoNoAJAXJSON});
  // The rows get the IDs 1, 2 and 3. With LIMIT 2 the answer holds 1,30 and 2,20 in one flat array
  // after the field names, and the row count is 2, not 3.
  for (int v : {30, 20, 30}) server.EngineAdd(1, "{\"Value\":" + std::to_string(v) + "}");
  TSQLRest& b = *server.StorageOf(1);
  // The row count comes first when known in advance (no WHERE).
  EXPECT_EQ(b.EngineSelect("SELECT ID,Value FROM FullB LIMIT 2", false),
            "{\"fieldCount\":2,\"rowCount\":2,\"values\":[\"RowID\",\"Value\",1,30,2,20]}\n");
  // With a WHERE the matches are counted while they are written, so the count follows the values:
  // rows 1 and 3 match.
  EXPECT_EQ(b.EngineSelect("SELECT Value FROM FullB WHERE Value=30", false),
            "{\"fieldCount\":1,\"values\":[\"Value\",30,30],\"rowCount\":2}\n");
  // Asking for the expanded form still gives one object per row, whatever the server option says.
  EXPECT_EQ(b.EngineSelect("SELECT Value FROM FullB WHERE Value=30", true),
            "[\r\n{\"Value\":30},\r\n{\"Value\":30}]\n");
}

TEST_F(FullMemoryServer, OwnedAuthenticatedModel) {
  // Only FullA is passed in; the user and group tables checked below are added by the call. The 64
  // characters take the place of a password hash and are stored unchanged.
  auto server = TSQLRestServerFullMemory::CreateWithOwnedAuthenticatedModel(
      {&TSQLFullA::StaticClassInfo()}, "alice", std::string(64, 'a'));
  EXPECT_TRUE(server->HandleAuthentication());
  TSQLRestStorageInMemory* users = server->Storage(TSQLAuthUser::StaticClassInfo());
  TSQLRestStorageInMemory* groups = server->Storage(TSQLAuthGroup::StaticClassInfo());
  ASSERT_TRUE(users && groups);
  EXPECT_EQ(groups->Count(), 4);
  // Found although the stored name is in lower case: this look-up ignores case.
  auto alice = users->SearchCopy("LogonName", "ALICE");
  ASSERT_TRUE(alice);
  // GroupRights holds the ID of a row in the group table, so it serves directly as the key there.
  auto group = groups->GetOne(static_cast<TSQLAuthUser&>(*alice).GroupRights);
  ASSERT_TRUE(group);
  EXPECT_EQ(static_cast<TSQLAuthGroup&>(*group).Ident, "User");
  EXPECT_EQ(static_cast<TSQLAuthUser&>(*alice).PasswordHashHexa, std::string(64, 'a'));
}

}  // namespace
}  // namespace kav
