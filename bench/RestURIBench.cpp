// In-process cost of one REST call through TSQLRestServer::URI: a method-based
// service answering a small JSON object, single- and multi-threaded, against a
// bare std::function dispatch (the floor any router sits on); the 404 path;
// and the error body against one written with RapidJSON. The global operator
// new is counted so that each benchmark reports its heap allocations per call.
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "bench/BenchRatio.h"
#include "core/KavCase.h"
#include "orm/TabrixRestServer.h"

namespace {
// Per thread, so that counting does not itself serialise the threads.
thread_local uint64_t tAllocations = 0;
}  // namespace

// The replaced global operators pair malloc with free; the compiler cannot see
// that through the inlined standard containers.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t size) {
  ++tAllocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace kav {
namespace {

class TBenchModel : public ISQLRestServerModel {
 public:
  std::string_view Root() const override { return "root"; }
  int GetTableIndex(std::string_view name) const override {
    return SameIdentifier(name, "SampleRecord") ? 0 : -1;
  }
  int TablesCount() const override { return 1; }
  std::string_view TableName(int) const override { return "SampleRecord"; }
  const TClassInfo* TableClass(int) const override { return &TObject::StaticClassInfo(); }
};

// The answer both sides write: a small JSON object.
void WriteTimeStamp(TSQLRestURIParams& call) {
  call.OutBody.assign("{\"result\":135291225477}");
  call.OutStatus = 200;
}

// One interface, Calculator.Add(n1, n2), answering {"result":[n1+n2]} for
// an argument array of two small integers.
class TBenchServices : public ISQLRestServiceContainer {
 public:
  TServiceFactoryServer* const Calculator = reinterpret_cast<TServiceFactoryServer*>(0x1000);
  bool FindInterfaceDotMethod(std::string_view name, TServiceFactoryServer*& service, int& method,
                              int& list) const override {
    if (!SameIdentifier(name, "Calculator.Add")) return false;
    service = Calculator;
    method = 3;
    list = 3;
    return true;
  }
  TServiceFactoryServer* FindInterface(std::string_view name) const override {
    return SameIdentifier(name, "Calculator") ? Calculator : nullptr;
  }
  int FindMethod(TServiceFactoryServer*, std::string_view m) const override {
    return SameIdentifier(m, "Add") ? 0 : -1;
  }
  bool MethodInputs(TServiceFactoryServer*, int,
                    std::vector<TSQLRestServiceArgument>& inputs) const override {
    inputs = {{"n1", false, "0"}, {"n2", false, "0"}};
    return true;
  }
  bool ByPassAuthentication(TServiceFactoryServer*) const override { return false; }
  bool NoLogOutput(TServiceFactoryServer*, int) const override { return false; }
  void ExecuteMethod(TSQLRestServerURIContext& Ctxt) override {
    std::string_view a = Ctxt.Service.Parameters;  // "[1,2]"
    const int sum = (a.size() >= 5 ? (a[1] - '0') + (a[3] - '0') : 0);
    Ctxt.Call->OutBody = "{\"result\":[" + std::to_string(sum) + "]}";
    Ctxt.Success();
  }
};

TSQLRestServer* NewServer(bool withStats) {
  static TBenchModel model;
  auto* s = new TSQLRestServer(&model);
  s->ServiceMethodRegister("TimeStamp",
                           [](TSQLRestServerURIContext& c) { WriteTimeStamp(*c.Call); });
  if (!withStats) s->SetStatLevels({});
  s->SetServices(std::make_unique<TBenchServices>());
  s->Start();  // seals the configuration, as a transport would
  return s;
}

// Shared by all benchmark threads, never freed (threads may still be around).
TSQLRestServer& Server() {
  static TSQLRestServer* server = NewServer(true);
  return *server;
}
TSQLRestServer& ServerWithoutMethodStats() {
  static TSQLRestServer* server = NewServer(false);
  return *server;
}

void ReportAllocations(benchmark::State& state, uint64_t before) {
  // Each thread reports its own calls; the counter averages the threads.
  state.counters["allocs_per_call"] = benchmark::Counter(
      double(tAllocations - before) / double(state.iterations()), benchmark::Counter::kAvgThreads);
}

void RunURI(benchmark::State& state, const char* verb, const char* url, uint32_t expected,
            TSQLRestServer& server = Server(), const char* body = "") {
  TSQLRestURIParams call;
  call.Init(url, verb, "", body);
  call.RestAccessRights = &FULL_ACCESS_RIGHTS;
  call.OutBody.reserve(256);
  const uint64_t before = tAllocations;
  for (auto _ : state) {
    server.URI(call);
    if (call.OutStatus != expected) state.SkipWithError("unexpected status");
    bench::Keep(call.OutBody.data());
  }
  ReportAllocations(state, before);
  state.SetItemsProcessed(state.iterations());
}

void BM_MethodTabrix(benchmark::State& state) { RunURI(state, "GET", "root/TimeStamp", 200); }

void BM_MethodNoStats(benchmark::State& state) {
  RunURI(state, "GET", "root/TimeStamp", 200, ServerWithoutMethodStats());
}

void BM_MethodFunction(benchmark::State& state) {
  // The floor: the same answer written through one std::function call.
  std::function<void(TSQLRestURIParams&)> handler = &WriteTimeStamp;
  TSQLRestURIParams call;
  call.Init("root/TimeStamp", "GET", "", "");
  call.OutBody.reserve(256);
  const uint64_t before = tAllocations;
  for (auto _ : state) {
    benchmark::DoNotOptimize(handler);
    handler(call);
    bench::Keep(call.OutBody.data());
  }
  ReportAllocations(state, before);
  state.SetItemsProcessed(state.iterations());
}

void BM_InvalidRoot(benchmark::State& state) { RunURI(state, "GET", "rootx/SampleRecord", 404); }

void BM_InterfaceAdd(benchmark::State& state) {
  RunURI(state, "POST", "root/Calculator.Add", 200, Server(), "[1,2]");
}

void BM_ErrorBodyTabrix(benchmark::State& state) {
  TSQLRestServer& server = Server();
  TSQLRestURIParams call;
  call.Init("root", "GET", "", "");
  call.OutBody.reserve(256);
  TSQLRestRoutingREST ctxt(server, call);
  const uint64_t before = tAllocations;
  for (auto _ : state) {
    ctxt.Error("Invalid Root", 404);
    bench::Keep(call.OutBody.data());
  }
  ReportAllocations(state, before);
}

void BM_ErrorBodyRapidJSON(benchmark::State& state) {
  rapidjson::StringBuffer buffer;
  const uint64_t before = tAllocations;
  for (auto _ : state) {
    buffer.Clear();
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("errorCode");
    writer.Uint(404);
    writer.Key("errorText");
    writer.String("Invalid Root");
    writer.EndObject();
    bench::Keep(buffer.GetString());
  }
  ReportAllocations(state, before);
}

const int kThreads = int(std::min(8u, std::max(2u, std::thread::hardware_concurrency())));

BENCHMARK(BM_MethodTabrix)->Name("uri_method/tabrix");
BENCHMARK(BM_MethodFunction)->Name("uri_method/function");
BENCHMARK(BM_MethodTabrix)->Name("uri_method_mt/tabrix")->Threads(kThreads)->UseRealTime();
BENCHMARK(BM_MethodFunction)->Name("uri_method_mt/function")->Threads(kThreads)->UseRealTime();
BENCHMARK(BM_MethodNoStats)->Name("uri_method_no_method_stats/tabrix");
BENCHMARK(BM_InvalidRoot)->Name("uri_invalid_root/tabrix");
BENCHMARK(BM_InterfaceAdd)->Name("uri_interface_add/tabrix");
BENCHMARK(BM_ErrorBodyTabrix)->Name("error_body/tabrix");
BENCHMARK(BM_ErrorBodyRapidJSON)->Name("error_body/rapidjson");

}  // namespace
}  // namespace kav
