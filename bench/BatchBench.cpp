// 100 000 adds of a three-field record sent as one batch over HTTP (one
// request to a server started for the run), against the raw sqlite3 C API
// inserting the same rows with one prepared statement inside one
// transaction; the same batch on the SQLite server (multi-row INSERTs inside
// one savepoint) and on the full-memory server.
//
// Both sides use an in-memory SQLite database with the library's default
// pragmas, so the numbers measure the code paths (HTTP, batch parsing,
// grouping, binding), not the disk.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bench/BenchRatio.h"
#include "core/KavFormat.h"
#include "net/TabrixHttpServer.h"
#include "orm/TabrixModel.h"
#include "storage/TabrixFullMemoryServer.h"
#include "storage/TabrixSQLite3Server.h"

namespace kav {

class TSQLBatchRow : public TSQLRecord {
  KAV_CLASS(TSQLBatchRow, TSQLRecord, "Bench")
 public:
  int64_t Time = 0;
  RawUTF8 Name, Question;
  KAV_PUBLISH(Time, Name, Question)
};

namespace {

constexpr int Rows = 100000;

RawUTF8 NameOf(int i) { return "Name " + std::to_string((i * 7919) % Rows); }

const RawUTF8& BatchBody() {
  static const RawUTF8 body = [] {
    RawUTF8 b = "[";
    b.reserve(size_t(Rows) * 80);
    for (int i = 0; i < Rows; i++) {
      b += "\"POST@BatchRow\",{\"Time\":";
      b += std::to_string(i);
      b += ",\"Name\":\"";
      b += NameOf(i);
      b += "\",\"Question\":\"What is the question?\"},";
    }
    b.back() = ']';
    return b;
  }();
  return body;
}

TSQLModel& Model() {
  static TSQLModel model({&TSQLBatchRow::StaticClassInfo()}, "root");
  return model;
}

// One POST of the batch on a new connection; the answer's status (0 when
// the exchange failed). The body of the answer is read to its end.
int PostBatch(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return 0;
  }
  const RawUTF8& body = BatchBody();
  std::string request = "POST /root/Batch HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                        "Content-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n";
  request += body;
  size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      close(fd);
      return 0;
    }
    sent += size_t(n);
  }
  std::string answer;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0) break;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, size_t(n));
  }
  close(fd);
  if (answer.size() < 12 || answer.compare(0, 7, "HTTP/1.") != 0) return 0;
  return std::atoi(answer.c_str() + 9);
}

// A REST server made by Make, published over HTTP for one iteration: the
// setting up and tearing down are not timed.
template <class Make>
void RunBatchOverHttp(benchmark::State& state, Make make) {
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<TSQLRestServer> server = make();
    auto http = std::make_unique<TSQLHttpServer>(
        "127.0.0.1:0", std::vector<TSQLRestServer*>{server.get()}, "+", useHttpSocket, 4);
    const int port = std::stoi(http->BoundPort());
    BatchBody();
    state.ResumeTiming();
    const int status = PostBatch(port);
    state.PauseTiming();
    const int64_t rows = server->TableRowCount(0);
    http.reset();
    server.reset();
    state.ResumeTiming();
    if (status != 200 || rows != Rows) {
      state.SkipWithError(FormatUTF8("status %, % rows", {int64_t(status), rows}).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * Rows);
}

void BM_BatchSQLiteTabrix(benchmark::State& state) {
  RunBatchOverHttp(state, [] {
    auto s = std::make_unique<TSQLRestServerDB>(&Model());
    s->CreateMissingTables();
    return std::unique_ptr<TSQLRestServer>(std::move(s));
  });
}
BENCHMARK(BM_BatchSQLiteTabrix)
    ->Name("batch_100k_over_http/tabrix")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_BatchInMemoryTabrix(benchmark::State& state) {
  RunBatchOverHttp(state, [] {
    return std::unique_ptr<TSQLRestServer>(std::make_unique<TSQLRestServerFullMemory>(&Model()));
  });
}
BENCHMARK(BM_BatchInMemoryTabrix)
    ->Name("batch_100k_over_http_inmemory/tabrix")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The peer: the same rows through one prepared INSERT in one transaction.
void RawInserts(benchmark::State& state) {
  for (auto _ : state) {
    sqlite3* db;
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db,
                 "CREATE TABLE BatchRow(ID INTEGER PRIMARY KEY AUTOINCREMENT, Time INTEGER, "
                 "Name TEXT, Question TEXT);",
                 nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st;
    sqlite3_prepare_v2(db, "INSERT INTO BatchRow(Time,Name,Question) VALUES(?,?,?);", -1, &st,
                       nullptr);
    for (int i = 0; i < Rows; i++) {
      const RawUTF8 name = NameOf(i);
      sqlite3_bind_int64(st, 1, i);
      sqlite3_bind_text(st, 2, name.data(), int(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 3, "What is the question?", -1, SQLITE_STATIC);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  state.SetItemsProcessed(state.iterations() * Rows);
}

void BM_BatchRaw(benchmark::State& state) { RawInserts(state); }
BENCHMARK(BM_BatchRaw)
    ->Name("batch_100k_over_http/sqlite3")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
void BM_BatchRawForInMemory(benchmark::State& state) { RawInserts(state); }
BENCHMARK(BM_BatchRawForInMemory)
    ->Name("batch_100k_over_http_inmemory/sqlite3")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

const bool noted =
    kav::bench::NoteRatio("batch_100k_over_http",
                          "tabrix: JSON batch over loopback HTTP into the SQLite server; sqlite3: "
                          "raw prepared inserts in one transaction, no HTTP") &&
    kav::bench::NoteRatio("batch_100k_over_http_inmemory",
                          "tabrix: the same batch into the full-memory server; sqlite3: raw "
                          "prepared inserts in one transaction");

}  // namespace
}  // namespace kav
