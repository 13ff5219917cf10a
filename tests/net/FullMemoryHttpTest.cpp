// The full-memory server over HTTP with real clients: curl for every ORM
// verb, paging with a total and the error answers; then a load of adds,
// updates, reads and deletes from many threads against the example server
// process, killed with SIGKILL after a "Flush" answered 200 and restarted:
// every write acknowledged before that flush is there.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/TabrixHttpServer.h"
#include "orm/TabrixRestContext.h"
#include "storage/TabrixFullMemoryServer.h"
#include "tests/support/LoopbackHttpClient.h"

namespace kav {

// Requests name this table HttpNote, without the TSQL prefix of the class, and so do the Location
// headers of the answers.
class TSQLHttpNote : public TSQLRecord {
  KAV_CLASS(TSQLHttpNote, TSQLRecord, "Tests")
 public:
  RawUTF8 Title;
  int32_t Rank = 0;
  static void Publish(TClassPublisher<TSQLHttpNote>& p) {
    // Unique makes the server refuse a second note with the same title. The comparison ignores
    // case, so "FIRST" clashes with "first" and the POST is answered 400.
    p.Field("Title", &Self::Title).Unique();
    p.Field("Rank", &Self::Rank);
  }
};

namespace {

// Returns what the command printed on standard output. The exit status is dropped, so a command
// that could not start or that failed shows up as empty or short text, and callers must judge by
// the text.
std::string RunShell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// A unique scratch folder, removed with its content.
struct TScratch {
  std::string Path;
  TScratch() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal. If it fails, Path stays empty.
    char folder[] = "/tmp/tabrix-fullmem-XXXXXX";
    if (::mkdtemp(folder)) Path = folder;
  }
  ~TScratch() {
    // The overload with an error code keeps remove_all from throwing out of a destructor when a
    // file cannot be removed.
    std::error_code ec;
    std::filesystem::remove_all(Path, ec);
  }
};

// What curl got: the status, then the headers and body it printed.
struct TCurl {
  int Status = 0;
  std::string Head, Body;
};

// Each test gets a fresh folder, server and port. The members are declared in order of dependence:
// the folder and the model come before the servers that use them, so they are destroyed after
// them.
class FullMemoryOverHttp : public testing::Test {
 protected:
  void SetUp() override {
    fServer = std::make_unique<TSQLRestServerFullMemory>(&fModel, fDir.Path + "/notes.json");
    TSQLRestServerURIPagingParameters paging = fServer->URIPagingParameters();
    // The percent sign is replaced by the row count, so a paged answer over three rows ends with
    // "total":3. The leading comma joins the text to the JSON object that is already written.
    paging.SendTotalRowsCountFmt = ",\"total\":%";
    fServer->SetURIPagingParameters(paging);
    fHttp = std::make_unique<TSQLHttpServer>(
        "127.0.0.1:0", std::vector<TSQLRestServer*>{fServer.get()}, "+", useHttpSocket, 4);
    // Port 0 lets the system pick a free port, so parallel runs do not collide. The real number is
    // known only once the server is bound.
    fPort = std::stoi(fHttp->BoundPort());
  }
  void TearDown() override {
    // The HTTP server goes first because it holds a plain pointer to the REST server and its
    // threads may still be using it.
    fHttp.reset();
    fServer.reset();
  }
  // Runs curl so that its standard output holds just the status code, while headers and body go to
  // files that are read back afterwards. The URL stands in single quotes, which keeps the shell
  // from acting on & and ?; a path must therefore contain no single quote.
  TCurl Curl(const std::string& verb, const std::string& path, const std::string& body = {}) {
    std::string cmd = "curl -s -D " + fDir.Path + "/head -o " + fDir.Path + "/body -w '%{http_code}' -X " +
                      verb + " 'http://127.0.0.1:" + std::to_string(fPort) + path + "'";
    if (!body.empty()) {
      // The body travels through a file, so the quotes in its JSON need no escaping for the shell
      // and its bytes arrive unchanged.
      FILE* f = std::fopen((fDir.Path + "/in").c_str(), "wb");
      std::fwrite(body.data(), 1, body.size(), f);
      std::fclose(f);
      cmd += " --data-binary @" + fDir.Path + "/in";
    }
    TCurl r;
    // atoi turns missing output into 0, so a curl that never ran fails the status checks instead
    // of passing unnoticed.
    r.Status = std::atoi(RunShell(cmd).c_str());
    r.Head = RunShell("cat " + fDir.Path + "/head");
    r.Body = RunShell("cat " + fDir.Path + "/body");
    return r;
  }

  TScratch fDir;
  TSQLModel fModel{{&TSQLHttpNote::StaticClassInfo()}};
  std::unique_ptr<TSQLRestServerFullMemory> fServer;
  std::unique_ptr<TSQLHttpServer> fHttp;
  int fPort = 0;
};

// The steps build on each other: the three adds get the IDs 1, 2 and 3, and later checks count on
// the ranks and rows left by earlier ones. Moving a step changes the expected totals.
TEST_F(FullMemoryOverHttp, EveryVerbWithCurl) {
  TCurl r = Curl("POST", "/root/HttpNote", "{\"Title\":\"first\",\"Rank\":3}");
  EXPECT_EQ(r.Status, 201) << r.Body;
  EXPECT_NE(r.Head.find("Location: HttpNote/1"), std::string::npos) << r.Head;
  EXPECT_EQ(Curl("POST", "/root/HttpNote", "{\"Title\":\"second\",\"Rank\":1}").Status, 201);
  EXPECT_EQ(Curl("POST", "/root/HttpNote", "{\"Title\":\"third\",\"Rank\":2}").Status, 201);
  r = Curl("GET", "/root/HttpNote/1");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "{\"RowID\":1,\"Title\":\"first\",\"Rank\":3}");
  // PUT changes only the fields sent.
  EXPECT_EQ(Curl("PUT", "/root/HttpNote/1", "{\"Rank\":9}").Status, 200);
  // Rank went from 3 to 9 while Title, which was not sent, kept "first".
  EXPECT_EQ(Curl("GET", "/root/HttpNote/1").Body, "{\"RowID\":1,\"Title\":\"first\",\"Rank\":9}");
  // A field update by value.
  EXPECT_EQ(Curl("PUT", "/root/HttpNote?setname=Rank&set=5&wherename=Title&where=%22third%22").Status,
            200);
  // The update found its row by title, not by ID: "third" was the third add, and its rank goes
  // from 2 to 5.
  EXPECT_NE(Curl("GET", "/root/HttpNote/3").Body.find("\"Rank\":5"), std::string::npos);
  // A list, and a page of it with the total row count.
  r = Curl("GET", "/root/HttpNote?select=Title");
  EXPECT_EQ(r.Status, 200);
  EXPECT_NE(r.Body.find("\"second\""), std::string::npos) << r.Body;
  // startIndex counts from 0, so index 1 with one result skips "first" and returns just "second".
  // The total still counts the three rows of the table, not the one on the page.
  r = Curl("GET", "/root/HttpNote?select=ID,Title&startIndex=1&results=1");
  EXPECT_EQ(r.Status, 200);
  EXPECT_NE(r.Body.find("\"second\""), std::string::npos) << r.Body;
  EXPECT_EQ(r.Body.find("\"first\""), std::string::npos) << r.Body;
  EXPECT_NE(r.Body.find("\"total\":3"), std::string::npos) << r.Body;
  // %3D is an encoded equals sign. The ranks are now 9, 1 and 5, so the filter matches one row and
  // the total is 1: it counts the matching rows, not the table.
  r = Curl("GET", "/root/HttpNote?select=Title&where=Rank%3D1&startIndex=0&results=10");
  EXPECT_EQ(r.Status, 200);
  EXPECT_NE(r.Body.find("\"total\":1"), std::string::npos) << r.Body;
  // DELETE, then the row is gone.
  EXPECT_EQ(Curl("DELETE", "/root/HttpNote/2").Status, 200);
  EXPECT_EQ(Curl("GET", "/root/HttpNote/2").Status, 404);
  // Error answers.
  EXPECT_EQ(Curl("GET", "/root/HttpNote/99").Status, 404);
  // This title differs from the stored "first" in case alone.
  EXPECT_EQ(Curl("POST", "/root/HttpNote", "{\"Title\":\"FIRST\"}").Status, 400);  // unique
  EXPECT_EQ(Curl("POST", "/root/HttpNote", "{\"Title\":").Status, 400);
  // Deleting a row that does not exist answers 400, whereas reading one answers 404.
  EXPECT_EQ(Curl("DELETE", "/root/HttpNote/99").Status, 400);
  EXPECT_EQ(Curl("GET", "/root/NoSuchTable").Status, 400);
  // A filter that matches nothing is answered with 404 here, not with an empty list and 200.
  r = Curl("GET", "/root/HttpNote?select=Title&where=Rank%3D777");
  EXPECT_EQ(r.Status, 404);
  // Flush writes the file.
  EXPECT_EQ(Curl("PUT", "/root/Flush").Status, 200);
  // The file is read directly, past the server, so this shows what reached the disk: the deleted
  // "second" must be missing from it as well.
  std::string file = RunShell("cat " + fDir.Path + "/notes.json");
  EXPECT_NE(file.find("\"first\""), std::string::npos) << file;
  EXPECT_EQ(file.find("\"second\""), std::string::npos) << file;
}

// The example server as a child process on its own data file.
class ServerProcess {
 public:
  // Starts the server and waits until it prints its address. Port stays 0 when a pipe fails, the
  // program cannot start, or no address comes in time, so the caller must check Port before use.
  explicit ServerProcess(const std::string& data) {
    ::signal(SIGPIPE, SIG_IGN);  // a server that died must fail the test, not kill it
    int out[2];
    int in[2];
    // Close-on-exec shuts the original pipe ends in the child. The copies made by dup2 do not
    // inherit the flag, so the server is left with just its standard input and output.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    fPid = ::fork();
    if (fPid == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      // TABRIX_BIN, when set, replaces the build folder as the place to look for the program.
      const char* bin = std::getenv("TABRIX_BIN");
      std::string program = std::string(bin ? bin : TABRIX_BINARY_DIR "/bin") + "/ExampleServer";
      ::execl(program.c_str(), program.c_str(), "--port", "0", "--bind", "127.0.0.1", "--quiet",
              "--threads", "8", "--data", data.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // This end stays open for the life of the object, so the server sees no end of input until the
    // destructor writes to it and closes it.
    in_ = in[1];
    std::string printed;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Port == 0 && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      // The 200 ms limit brings the loop back to the deadline check even when the server prints
      // nothing.
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[1024];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      printed.append(buf, size_t(n));
      size_t at = printed.find("http://127.0.0.1:");
      if (at != std::string::npos && printed.find('/', at + 17) != std::string::npos)
        Port = std::atoi(printed.c_str() + at + 17);
    }
    ::close(out[0]);
  }
  // SIGKILL: nothing is written at exit.
  void Kill() {
    if (fPid <= 0) return;
    ::kill(fPid, SIGKILL);
    int status;
    ::waitpid(fPid, &status, 0);
    // Forgetting the process ID makes a second call do nothing and keeps the destructor from
    // signalling a process that was already reaped.
    fPid = -1;
  }
  ~ServerProcess() {
    if (fPid > 0) {
      ssize_t ignored = ::write(in_, "\n", 1);
      (void)ignored;
      int status;
      // Gives the server up to 100 waits of 50 ms, about five seconds, to end by itself after the
      // newline.
      for (int i = 0; i < 100 && ::waitpid(fPid, &status, WNOHANG) == 0; i++) ::usleep(50000);
      Kill();
    }
    if (in_ >= 0) ::close(in_);
  }
  int Port = 0;

 private:
  pid_t fPid = -1;
  int in_ = -1;
};

TEST(FullMemoryServerProcess, WritesAcknowledgedBeforeAFlushSurviveAKill) {
  // Declared before both server objects, so the data file outlives the first process and is there
  // for the second.
  TScratch dir;
  const std::string data = dir.Path + "/notes.json";
  // The final state of every note a thread wrote and was answered for:
  // its body when present, empty when deleted.
  std::map<int64_t, std::string> expected;
  std::mutex expectedLock;
  {
    ServerProcess server(data);
    ASSERT_GT(server.Port, 0);
    // Eight threads with 60 notes each make 480 adds, as many as the thread count of the server
    // allows to overlap.
    constexpr int Threads = 8, PerThread = 60;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; t++)
      threads.emplace_back([&, t] {
        for (int i = 0; i < PerThread; i++) {
          const std::string title = "t" + std::to_string(t) + "-" + std::to_string(i);
          auto add = testkit::SendHttp(server.Port, "POST", "/root/ExampleNote", "",
                                       "{\"Title\":\"" + title + "\",\"Body\":\"v0\"}");
          // Without an ID there is nothing to update, read or delete, so the thread goes on with
          // its next note.
          if (add.Status != 201) {
            failures++;
            continue;
          }
          std::string location = add.Header("Location");
          // Location ends in the new ID, as in "ExampleNote/17", so the digits after the last
          // slash are taken.
          int64_t id = std::atoll(location.substr(location.rfind('/') + 1).c_str());
          std::string body = "v0";
          // Two notes in three are updated; for i = 0, 3, 6 and so on the body stays "v0". For i =
          // 7 it becomes "v7".
          if (i % 3 != 0) {
            body = "v" + std::to_string(i);
            auto put = testkit::SendHttp(server.Port, "PUT", "/root/ExampleNote/" + std::to_string(id),
                                         "", "{\"Body\":\"" + body + "\"}");
            if (put.Status != 200) failures++;
          }
          auto get = testkit::SendHttp(server.Port, "GET", "/root/ExampleNote/" + std::to_string(id));
          // The quotes are part of the search: without them "v1" would also be found in "v10".
          if (get.Status != 200 || get.Body.find("\"" + body + "\"") == std::string::npos) failures++;
          if (i % 5 == 0) {
            auto del = testkit::SendHttp(server.Port, "DELETE", "/root/ExampleNote/" + std::to_string(id));
            if (del.Status != 200) failures++;
            // Empty marks a deleted note in the map, which works because no body written here is
            // empty. This happens for i = 0, 5, 10 and so on, 12 notes per thread.
            body.clear();
          }
          std::lock_guard<std::mutex> lock(expectedLock);
          expected[id] = body;
        }
      });
    // The join must come before the flush. It makes certain that each entry of the map was
    // answered before the flush began.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    auto flush = testkit::SendHttp(server.Port, "PUT", "/root/Flush");
    ASSERT_EQ(flush.Status, 200);
    // Writes after the flush may or may not survive the kill.
    testkit::SendHttp(server.Port, "POST", "/root/ExampleNote", "", "{\"Title\":\"late\"}");
    // A kill here, before the scope ends, leaves the destructor no process to stop in the orderly
    // way, which might save the late note.
    server.Kill();
  }
  ServerProcess again(data);
  ASSERT_GT(again.Port, 0) << "the server did not restart on its file";
  for (const auto& [id, body] : expected) {
    auto get = testkit::SendHttp(again.Port, "GET", "/root/ExampleNote/" + std::to_string(id));
    // Deleted notes are checked too: one that came back would mean that the flush missed its
    // removal.
    if (body.empty()) {
      EXPECT_EQ(get.Status, 404) << id;
    } else {
      EXPECT_EQ(get.Status, 200) << id;
      EXPECT_NE(get.Body.find("\"Body\":\"" + body + "\""), std::string::npos) << id << get.Body;
    }
  }
}

}  // namespace
}  // namespace kav
