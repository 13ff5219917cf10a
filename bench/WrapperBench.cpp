// The wrapper context of a large server: a model of 50 tables of 20 fields
// and 20 interface services of 10 methods, built whole as one request of
// the wrapper endpoint builds it, without and with a source path of 20
// description units to scan. There is no library that builds this context;
// the peer is RapidJSON parsing the context's own JSON text into a DOM of the
// same shape (the cost of merely having such a document).
//
// Run with TABRIX_WRAPPER_SERVE=<workers>:<template folder>, it serves that
// server with its wrapper endpoint over HTTP on a free loopback port, prints
// "port <n>" and stops on SIGTERM or SIGINT (bench/wrapper_wrk.sh loads it).
#include <rapidjson/document.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/BenchRatio.h"
#include "core/KavDocVariant.h"
#include "net/TabrixHttpServer.h"
#include "orm/Tabrix.h"
#include "templates/TabrixWrappers.h"

namespace kav {
namespace {

// Twenty fields of the kinds a model holds.
class TSQLBenchWide : public TSQLRecord {
  KAV_CLASS(TSQLBenchWide, TSQLRecord, "BenchModel")
 public:
  RawUTF8 T0, T1, T2, T3, T4;
  int32_t I0 = 0, I1 = 0, I2 = 0, I3 = 0;
  int64_t L0 = 0, L1 = 0;
  double D0 = 0, D1 = 0;
  TDateTime W0, W1;
  Currency C0;
  TTimeLog G0;
  TModTime M0;
  TSQLRawBlob B0;
  Variant V0;
  // Lists the twenty fields in the order of their declaration. A field added to the class has to
  // be added here as well, and the table width in the benchmark names then changes too.
  KAV_PUBLISH(T0, T1, T2, T3, T4, I0, I1, I2, I3, L0, L1, D0, D1, W0, W1, C0, G0, M0, B0, V0)
};

// Fifty table classes of those fields, described at run time (each
// inherits them).
std::vector<const TClassInfo*> BenchTables() {
  // Built once; later calls copy the list but share the same class descriptions, which are never
  // freed.
  static std::vector<const TClassInfo*> tables = [] {
    std::vector<const TClassInfo*> t;
    const TClassInfo& wide = TSQLBenchWide::StaticClassInfo();
    for (int i = 0; i < 50; i++) {
      TClassInfo* c =
          rtti::NewClassInfo("TSQLBenchTable" + std::to_string(i), "BenchModel", &wide);
      // The run-time classes have no C++ type of their own, so they borrow the getter of the class
      // they inherit from. It is set before FinishClassInfo completes the description, and only
      // then is the class added to the list.
      c->TypeGetter = wide.TypeGetter;
      rtti::FinishClassInfo(c);
      t.push_back(c);
    }
    return t;
  }();
  return tables;
}

// Applies whatever M means at the point of expansion to ten method names, so the list is written
// once and M decides what each name turns into.
#define KAV_BENCH_METHODS                                                                     \
  M(M0) M(M1) M(M2) M(M3) M(M4) M(M5) M(M6) M(M7) M(M8) M(M9)
// Produces one complete service: the interface, its registration with ten described methods, and a
// class that implements it. N is pasted into the names, so it must be a plain number. The declare
// and define macros used inside are expanded only when a service is instantiated, which is why
// they can be defined further down.
#define KAV_BENCH_SERVICE(N, GUID)                                                            \
  struct IBenchService##N : IInvokable {                                                      \
    KAV_BENCH_DECLARE                                                                         \
  };                                                                                          \
  KAV_INTERFACE(IBenchService##N, IInvokable, GUID, "BenchServices",                          \
                KAV_METHOD(M0, "a", "b"), KAV_METHOD(M1, "a", "b"), KAV_METHOD(M2, "a", "b"), \
                KAV_METHOD(M3, "a", "b"), KAV_METHOD(M4, "a", "b"), KAV_METHOD(M5, "a", "b"), \
                KAV_METHOD(M6, "a", "b"), KAV_METHOD(M7, "a", "b"), KAV_METHOD(M8, "a", "b"), \
                KAV_METHOD(M9, "a", "b"));                                                    \
  class TBenchService##N : public TInterfacedObject, public IBenchService##N {                \
    KAV_CLASS(TBenchService##N, TInterfacedObject, "BenchServices")                           \
   public:                                                                                    \
    static void Publish(TClassPublisher<TBenchService##N>& p) {                               \
      p.Implements<IBenchService##N>();                                                       \
    }                                                                                         \
    KAV_BENCH_DEFINE                                                                          \
  };

// Turns each listed name into a pure virtual method. The definition has to stay in force until the
// last service has been instantiated, and is removed after it.
#define M(name) virtual int32_t name(int32_t a, const RawUTF8& b) = 0;
#define KAV_BENCH_DECLARE KAV_BENCH_METHODS
#undef KAV_BENCH_DEFINE
// The bodies are trivial because the benchmarks describe these methods and never call them. M0
// uses both arguments: 3 and "xy" give 5. The signatures must match the declaration through M
// exactly, or override fails to compile.
#define KAV_BENCH_DEFINE                                                   \
  int32_t M0(int32_t a, const RawUTF8& b) override { return a + int32_t(b.size()); } \
  int32_t M1(int32_t a, const RawUTF8&) override { return a; }             \
  int32_t M2(int32_t a, const RawUTF8&) override { return a; }             \
  int32_t M3(int32_t a, const RawUTF8&) override { return a; }             \
  int32_t M4(int32_t a, const RawUTF8&) override { return a; }             \
  int32_t M5(int32_t a, const RawUTF8&) override { return a; }             \
  int32_t M6(int32_t a, const RawUTF8&) override { return a; }             \
  int32_t M7(int32_t a, const RawUTF8&) override { return a; }             \
  int32_t M8(int32_t a, const RawUTF8&) override { return a; }             \
  int32_t M9(int32_t a, const RawUTF8&) override { return a; }

// Each interface needs an identifier of its own. The second and the last group carry the service
// number in hexadecimal, so service 16 has 0010 and 10.
KAV_BENCH_SERVICE(0, "{0B3A5C10-0000-4A00-8000-000000000000}")
KAV_BENCH_SERVICE(1, "{0B3A5C10-0001-4A00-8000-000000000001}")
KAV_BENCH_SERVICE(2, "{0B3A5C10-0002-4A00-8000-000000000002}")
KAV_BENCH_SERVICE(3, "{0B3A5C10-0003-4A00-8000-000000000003}")
KAV_BENCH_SERVICE(4, "{0B3A5C10-0004-4A00-8000-000000000004}")
KAV_BENCH_SERVICE(5, "{0B3A5C10-0005-4A00-8000-000000000005}")
KAV_BENCH_SERVICE(6, "{0B3A5C10-0006-4A00-8000-000000000006}")
KAV_BENCH_SERVICE(7, "{0B3A5C10-0007-4A00-8000-000000000007}")
KAV_BENCH_SERVICE(8, "{0B3A5C10-0008-4A00-8000-000000000008}")
KAV_BENCH_SERVICE(9, "{0B3A5C10-0009-4A00-8000-000000000009}")
KAV_BENCH_SERVICE(10, "{0B3A5C10-000A-4A00-8000-00000000000A}")
KAV_BENCH_SERVICE(11, "{0B3A5C10-000B-4A00-8000-00000000000B}")
KAV_BENCH_SERVICE(12, "{0B3A5C10-000C-4A00-8000-00000000000C}")
KAV_BENCH_SERVICE(13, "{0B3A5C10-000D-4A00-8000-00000000000D}")
KAV_BENCH_SERVICE(14, "{0B3A5C10-000E-4A00-8000-00000000000E}")
KAV_BENCH_SERVICE(15, "{0B3A5C10-000F-4A00-8000-00000000000F}")
KAV_BENCH_SERVICE(16, "{0B3A5C10-0010-4A00-8000-000000000010}")
KAV_BENCH_SERVICE(17, "{0B3A5C10-0011-4A00-8000-000000000011}")
KAV_BENCH_SERVICE(18, "{0B3A5C10-0012-4A00-8000-000000000012}")
KAV_BENCH_SERVICE(19, "{0B3A5C10-0013-4A00-8000-000000000013}")
#undef M

template <class C, class I>
void AddService(TSQLRestServer& aServer) {
  // Takes the implementation from C and the contract from I, so C has to publish I. All services
  // use the shared lifetime.
  aServer.ServiceContainer().AddImplementation(&C::StaticClassInfo(), {TypeInfo<I>()}, "",
                                               nullptr, sicShared);
}

struct TBenchServer {
  // Declared before Server because members are initialised in this order and the server is given
  // the model's address. Destruction runs in reverse, so the server goes first and never holds a
  // dangling model.
  std::unique_ptr<TSQLModel> Model = std::make_unique<TSQLModel>(BenchTables());
  std::unique_ptr<TSQLRestServer> Server = std::make_unique<TSQLRestServer>(Model.get());
  // Runs when model and server both exist. The services are written out one by one because each is
  // a separate type, which a loop over a run-time number could not select.
  TBenchServer() {
    TSQLRestServer& s = *Server;
    AddService<TBenchService0, IBenchService0>(s);
    AddService<TBenchService1, IBenchService1>(s);
    AddService<TBenchService2, IBenchService2>(s);
    AddService<TBenchService3, IBenchService3>(s);
    AddService<TBenchService4, IBenchService4>(s);
    AddService<TBenchService5, IBenchService5>(s);
    AddService<TBenchService6, IBenchService6>(s);
    AddService<TBenchService7, IBenchService7>(s);
    AddService<TBenchService8, IBenchService8>(s);
    AddService<TBenchService9, IBenchService9>(s);
    AddService<TBenchService10, IBenchService10>(s);
    AddService<TBenchService11, IBenchService11>(s);
    AddService<TBenchService12, IBenchService12>(s);
    AddService<TBenchService13, IBenchService13>(s);
    AddService<TBenchService14, IBenchService14>(s);
    AddService<TBenchService15, IBenchService15>(s);
    AddService<TBenchService16, IBenchService16>(s);
    AddService<TBenchService17, IBenchService17>(s);
    AddService<TBenchService18, IBenchService18>(s);
    AddService<TBenchService19, IBenchService19>(s);
  }
};

TBenchServer& Bench() {
  // Built by the first caller and then shared by all benchmarks and by Serve, so the cost of
  // registration falls outside the timed loops.
  static TBenchServer b;
  return b;
}

// A folder of 20 units whose "///" lines describe the tables and services.
const std::string& SourceFolder() {
  static const std::string folder = [] {
    // A writable array, because mkdtemp replaces the trailing X characters in place with the
    // unique name it created.
    char pattern[] = "/tmp/tabrix-wrapper-bench-XXXXXX";
    std::string dir = mkdtemp(pattern) ? pattern : "";
    for (int u = 0; u < 20; u++) {
      std::ofstream f(dir + "/BenchUnit" + std::to_string(u) + ".pas");
      // Deals the fifty tables out over twenty units, each table to exactly one: unit 5 describes
      // tables 5, 25 and 45, while unit 12 describes only 12 and 32. Together with the one service
      // per unit below, everything in the server gets a description.
      for (int t = u; t < 50; t += 20)
        f << "/// the table number " << t << "\n/// - with a second line\n"
          << "TSQLBenchTable" << t << " = class(TSQLRecord)\n";
      f << "/// the service number " << u << "\nIBenchService" << u << " = interface\n";
    }
    return dir;
  }();
  return folder;
}
const bool kFolderRemoved = [] {
  atexit([] {
    std::error_code ec;
    if (!SourceFolder().empty()) std::filesystem::remove_all(SourceFolder(), ec);
  });
  return true;
}();

// Each iteration builds the whole context afresh and destroys it, so both are in the measured
// time. The server is fetched beforehand, and with it the cost of its first construction.
void Context(benchmark::State& state, const std::string& aSourcePath) {
  TSQLRestServer& s = *Bench().Server;
  for (auto _ : state) bench::Keep(ServerWrapperContext(s, aSourcePath));
}
void BM_ContextTabrix(benchmark::State& state) { Context(state, ""); }
// The folder is created and filled while the argument is evaluated, before the timed loop. The
// iterations themselves only read it.
void BM_ContextWithUnits(benchmark::State& state) { Context(state, SourceFolder()); }

void BM_ContextRapidJSON(benchmark::State& state) {
  // The text is made once from the same server without a source path, so the peer holds the
  // content that BM_ContextTabrix builds.
  const RawUTF8 json = DocVariantDataSafe(ServerWrapperContext(*Bench().Server, "")).ToJSON();
  for (auto _ : state) {
    // A new document for each iteration, so allocating and freeing its memory counts, as it does
    // for the context on our side.
    rapidjson::Document d;
    d.Parse(json.data(), json.size());
    bench::Keep(d.IsObject());
  }
}

// The name has to match the part before the slash in the two registrations below. As a namespace
// constant, it makes the call run during static initialisation.
const bool kNoted = bench::NoteRatio(
    "wrapper_context_50x20_20x10",
    "the peer parses the finished context text into a DOM: the cost of holding such a document");
BENCHMARK(BM_ContextTabrix)
    ->Name("wrapper_context_50x20_20x10/tabrix")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ContextRapidJSON)
    ->Name("wrapper_context_50x20_20x10/rapidjson")
    ->Unit(benchmark::kMicrosecond);
// No other registration shares this name; the scan of the units shows as the difference from the
// time without them.
BENCHMARK(BM_ContextWithUnits)
    ->Name("wrapper_context_50x20_20x10_20_units")
    ->Unit(benchmark::kMicrosecond);

// --- the HTTP server of the wrk script ----------------------------------------------------

[[noreturn]] void Serve(const char* setting) {
  int workers = 4;
  char folder[4096] = {};
  // The folder runs to the end of the line, so it may contain spaces and colons: "8:/srv/my views"
  // gives 8 workers and "/srv/my views". The width leaves room for the terminator. If the setting
  // does not begin with a number, both defaults remain.
  sscanf(setting, "%d:%4095[^\n]", &workers, folder);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Done before the HTTP server starts its threads, which inherit the mask. Otherwise a worker
  // could receive the signal that sigwait below is meant to collect.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  TSQLRestServer* s = Bench().Server.get();
  // Published before the HTTP server is created, so the endpoint exists when the first request can
  // arrive.
  PublishWrapperMethod(s, {RawUTF8(folder)}, "");
  auto http = std::make_unique<TSQLHttpServer>("127.0.0.1:0", std::vector<TSQLRestServer*>{s},
                                               "+", useHttpSocket, workers);
  printf("port %s\n", http->BoundPort().c_str());
  // The script reads the port through a pipe, where the line would otherwise stay in the buffer
  // while this thread sleeps in sigwait.
  fflush(stdout);
  int sig;
  sigwait(&set, &sig);
  // Leaves without running exit handlers or static destructors, so the server is not taken down
  // piece by piece while its workers may still be answering.
  _exit(0);
}

// Evaluated before main, so in script mode the process serves until a signal ends it and the
// benchmarks never start.
const bool kScriptMode = [] {
  if (const char* s = getenv("TABRIX_WRAPPER_SERVE")) Serve(s);
  return false;
}();

}  // namespace
}  // namespace kav
