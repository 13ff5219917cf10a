// Interface-based services: one Calculator.Add call through
// TSQLRestServer::URI against the same addition as a method-based service
// (the service layer's own cost), with every argument form and with
// statistics off; method look-up against std::unordered_map; client-driven
// instance retrieval at growing instance counts; shared against single
// instances; thread scaling of one shared instance. The global operator new
// is counted: each benchmark reports its heap allocations per call.
//
// For bench/service_wrk.sh, the environment variable
//   TABRIX_SERVICE_SERVE=<service|fixed>:<workers>
// runs, on a free loopback port, the example calculator over HTTP or an HTTP
// server answering the same bytes from a fixed handler, prints "port <n>" and
// stops on SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "apps/CalcServer/CalcInterface.h"
#include "bench/BenchRatio.h"
#include "core/KavCase.h"
#include "net/TabrixHttpServer.h"
#include "orm/Tabrix.h"

namespace {
// Kept per thread, so counting needs no atomic operation and one benchmark thread never sees what
// another allocates. A difference between two readings therefore means something only when both
// are taken on the same thread.
thread_local uint64_t tAllocations = 0;
}  // namespace

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Counts before it allocates. malloc may answer null for a size of zero, which operator new must
// not return, so zero is turned into a request for one byte. A null from malloc then means real
// exhaustion and becomes bad_alloc.
void* operator new(size_t size) {
  ++tAllocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Goes through the single-object form, so an array allocation is counted exactly once.
void* operator new[](size_t size) { return operator new(size); }
// Every form of delete ends in free because the replaced operator new takes its memory from
// malloc. The two must be changed together. The sized forms ignore the size, which free does not
// need.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace kav {
namespace {

// A model without tables: the count is zero and any name looked up gives -1, so the two answers
// agree. Root must stay equal to the first path segment of the URLs used by the benchmarks, as in
// "root/Sum".
class TBenchModel final : public ISQLRestServerModel {
 public:
  std::string_view Root() const override { return "root"; }
  int GetTableIndex(std::string_view) const override { return -1; }
  int TablesCount() const override { return 0; }
  std::string_view TableName(int) const override { return {}; }
  const TClassInfo* TableClass(int) const override { return nullptr; }
};

class TBenchCalculator : public TInterfacedObject, public ICalculator {
  KAV_CLASS(TBenchCalculator, TInterfacedObject, "ServiceBench")
 public:
  static void Publish(TClassPublisher<TBenchCalculator>& p) { p.Implements<ICalculator>(); }
  // Adds in unsigned arithmetic, where overflow wraps by definition, while signed overflow would
  // be undefined. Adding 2147483647 and 1 gives -2147483648.
  int32_t Add(int32_t n1, int32_t n2) override { return int32_t(uint32_t(n1) + uint32_t(n2)); }
};

// The same addition as a method-based service reading the same body.
void Sum(TSQLRestServerURIContext& Ctxt) {
  std::string_view a = Ctxt.Call->InBody;  // "[1,2]"
  // Takes the operands from fixed positions: for "[1,2]", a[1] is '1' and a[3] is '2', so the sum
  // is 3. This reads single digits only. The length test keeps index 3 inside the body, and a
  // shorter body gives 0.
  const int sum = a.size() >= 5 ? (a[1] - '0') + (a[3] - '0') : 0;
  char text[32];
  const int n = snprintf(text, sizeof text, "{\"result\":[%d]}", sum);
  // snprintf returns the length without the terminator, so a sum of 3 passes on exactly the 14
  // characters of {"result":[3]}.
  Ctxt.Returns(RawUTF8(text, size_t(n)));
}

// Registers the method-based and the interface-based form of the addition on one server, so that
// both can be measured through the same instance. The caller owns the returned pointer; life
// decides how the service hands out calculator objects.
TSQLRestServer* NewServer(TServiceInstanceImplementation life, bool stats) {
  // One static model serves all servers built here. They are given its address, so it has to
  // outlive them.
  static TBenchModel model;
  auto* s = new TSQLRestServer(&model);
  s->ServiceMethodRegister("Sum", &Sum);
  s->ServiceRegister(&TBenchCalculator::StaticClassInfo(), {TypeInfo<ICalculator>()}, life);
  // An empty set of levels turns the statistics off; otherwise the server's defaults stay in
  // force.
  if (!stats) s->SetStatLevels({});
  return s;
}

// Never freed: benchmark threads may still be around at exit.
TSQLRestServer& Shared() {
  // Initialisation of a local static is thread-safe, so when several benchmark threads arrive
  // together one builds the server and the others wait for it.
  static TSQLRestServer* s = NewServer(sicShared, true);
  return *s;
}
TSQLRestServer& SharedNoStats() {
  static TSQLRestServer* s = NewServer(sicShared, false);
  return *s;
}
TSQLRestServer& Single() {
  static TSQLRestServer* s = NewServer(sicSingle, true);
  return *s;
}

// Call it after the loop, on the thread that read before. The count is divided by that thread's
// own iterations: 3000 allocations in 1000 calls report 3. Counters are summed over threads, and
// kAvgThreads divides the sum again, so four threads at 3 each still report 3 and not 12.
void ReportAllocations(benchmark::State& state, uint64_t before) {
  state.counters["allocs_per_call"] = benchmark::Counter(
      double(tAllocations - before) / double(state.iterations()), benchmark::Counter::kAvgThreads);
}

void RunURI(benchmark::State& state, TSQLRestServer& server, const char* url,
            const char* body = "") {
  // One call object serves the whole run, so preparing the request is neither timed nor counted.
  TSQLRestURIParams call;
  call.Init(url, "POST", "", body);
  call.RestAccessRights = &FULL_ACCESS_RIGHTS;
  // Reserved before the counter is read, which keeps this allocation out of the reported figure.
  call.OutBody.reserve(256);
  const uint64_t before = tAllocations;
  for (auto _ : state) {
    server.URI(call);
    // An error reply can be much quicker than a real answer, so any status other than 200 marks
    // the run as failed.
    if (call.OutStatus != 200) state.SkipWithError("unexpected status");
    bench::Keep(call.OutBody.data());
  }
  ReportAllocations(state, before);
  state.SetItemsProcessed(state.iterations());
}

// The base case: dotted route, array in the body, shared instance, statistics on. The variants
// below each depart from it in one respect, so a difference in time can be put down to that
// respect.
void BM_AddService(benchmark::State& s) { RunURI(s, Shared(), "root/Calculator.Add", "[1,2]"); }
void BM_AddMethod(benchmark::State& s) { RunURI(s, Shared(), "root/Sum", "[1,2]"); }
void BM_AddNoStats(benchmark::State& s) {
  RunURI(s, SharedNoStats(), "root/Calculator.Add", "[1,2]");
}
void BM_AddSlashRoute(benchmark::State& s) { RunURI(s, Shared(), "root/Calculator/Add", "[1,2]"); }
void BM_AddObject(benchmark::State& s) {
  RunURI(s, Shared(), "root/Calculator.Add", "{\"n1\":1,\"n2\":2}");
}
// The body stays empty here, so the arguments can come only from the URL.
void BM_AddQuery(benchmark::State& s) { RunURI(s, Shared(), "root/Calculator.Add?n1=1&n2=2"); }
void BM_AddQueryArray(benchmark::State& s) { RunURI(s, Shared(), "root/Calculator.Add?[1,2]"); }
void BM_AddSingle(benchmark::State& s) { RunURI(s, Single(), "root/Calculator.Add", "[1,2]"); }

// --- method look-up

struct IWide : IInvokable {};

// Describes an interface with the given number of methods at run time and creates a factory for
// it. The descriptions move into static vectors, because the factory is built on raw pointers to
// them and must not outlive them.
std::unique_ptr<TInterfaceFactory> WideFactory(int methods) {
  static std::vector<std::unique_ptr<TInterfaceInfo>> infos;
  static std::vector<std::unique_ptr<TTypeInfo>> types;
  // Static, so the getter lambda below can read it without a capture. It names the interface built
  // last, so it must be set before Create can ask for it.
  static const TInterfaceInfo* current = nullptr;
  auto info = std::make_unique<TInterfaceInfo>();
  info->Name = "IWide";
  info->IID = KavGUID("{0F0E0D0C-0B0A-0908-0706-050403020100}");
  info->Parent = rtti::InterfaceOf<IInvokable>();
  for (int i = 0; i < methods; i++) {
    TMethodInfo& m = info->Methods.emplace_back();
    m.Name = "Method" + std::to_string(i);
    // The raw pointer stays good when info later moves into the vector: only the unique_ptr moves,
    // not the object it owns.
    m.Owner = info.get();
  }
  auto type = std::make_unique<TTypeInfo>();
  type->Kind = TTypeKind::tkInterface;
  type->Name = "IWide";
  current = info.get();
  type->InterfaceGetter = [] { return current; };
  auto f = TInterfaceFactory::Create(type.get());
  infos.push_back(std::move(info));
  types.push_back(std::move(type));
  return f;
}

// The searched names differ in case from the stored "Method0" and so on, so each look-up has to
// match without regard to case. Factory and names are built before the counter is read.
void BM_FindMethodTabrix(benchmark::State& state) {
  const int n = int(state.range(0));
  auto f = WideFactory(n);
  std::vector<std::string> names;
  for (int i = 0; i < n; i++) names.push_back("METHOD" + std::to_string(i));  // other case
  size_t i = 0;
  const uint64_t before = tAllocations;
  // Cycles through all names, so the result averages over early and late methods. With five names,
  // i = 7 asks for names[2].
  for (auto _ : state) bench::Keep(f->FindMethodIndex(names[i++ % names.size()]));
  ReportAllocations(state, before);
}

void BM_FindMethodMap(benchmark::State& state) {
  const int n = int(state.range(0));
  std::unordered_map<std::string, int> map;
  std::vector<std::string> names;
  for (int i = 0; i < n; i++) {
    names.push_back("Method" + std::to_string(i));  // exact keys: no case folding
    map[names.back()] = i;
  }
  size_t i = 0;
  const uint64_t before = tAllocations;
  // Every searched name was inserted above, so find cannot return end() and the result is
  // dereferenced without a test.
  for (auto _ : state) bench::Keep(map.find(names[i++ % names.size()])->second);
  ReportAllocations(state, before);
}

// --- client-driven retrieval with N live instances

void BM_InstanceRetrieve(benchmark::State& state) {
  // Keyed by instance count, because the library may call this function several times while it
  // settles the number of iterations. Later calls then reuse the instances. Map nodes do not move,
  // so pointers into an entry stay valid after the lock is released, even when other counts are
  // added.
  static std::map<int64_t, std::pair<TServiceFactoryServer*, std::vector<uint32_t>>> prepared;
  static std::mutex lock;
  const int64_t n = state.range(0);
  TServiceFactoryServer* f;
  std::vector<uint32_t>* ids;
  {
    std::lock_guard guard(lock);
    auto& p = prepared[n];
    // operator[] has just inserted a null factory if this count is new. The first thread fills the
    // entry under the lock; the others wait and find it complete. After that the ids are only
    // read, so the loop needs no lock.
    if (!p.first) {
      TSQLRestServer* s = NewServer(sicClientDriven, true);
      p.first = s->ServiceContainer().Index(0);
      for (int64_t i = 0; i < n; i++) {
        // Passed by reference: it goes in as 0 and holds the identifier of the instance
        // afterwards, which is stored for the timed loop.
        uint32_t id = 0;
        bool released;
        p.first->InternalInstanceRetrieve(id, 0, 0, 0, released);
        p.second.push_back(id);
      }
    }
    f = p.first;
    ids = &p.second;
  }
  // Spreads the starting points so that threads do not ask for the same ids in step. With 10000
  // ids, thread 1 starts at 7919 and thread 2 at 15838, which wraps to 5838.
  size_t i = size_t(state.thread_index()) * 7919;
  const uint64_t before = tAllocations;
  for (auto _ : state) {
    // A local copy, because the call takes the id by reference and could write to it; the shared
    // list must stay unchanged.
    uint32_t id = (*ids)[i++ % ids->size()];
    bool released;
    bench::Keep(f->InternalInstanceRetrieve(id, 0, 0, 0, released).Get());
  }
  ReportAllocations(state, before);
}

// Between 2 and 16. hardware_concurrency may return 0 when it cannot tell, which gives 2, and a
// machine with 64 gives 16. It must stand above the registrations that use it, since
// initialisation follows the order in the source.
const int kThreads = int(std::min(16u, std::max(2u, std::thread::hardware_concurrency())));

BENCHMARK(BM_AddService)->Name("service_add/tabrix");
BENCHMARK(BM_AddMethod)->Name("service_add/method_based");
BENCHMARK(BM_AddNoStats)->Name("service_add_no_stats/tabrix");
// Registered a second time under another group name, so that this group has its own peer to be
// compared with.
BENCHMARK(BM_AddMethod)->Name("service_add_no_stats/method_based");
BENCHMARK(BM_AddSlashRoute)->Name("service_add_slash_route/tabrix");
BENCHMARK(BM_AddObject)->Name("service_add_object/tabrix");
BENCHMARK(BM_AddQuery)->Name("service_add_query/tabrix");
BENCHMARK(BM_AddQueryArray)->Name("service_add_query_array/tabrix");
BENCHMARK(BM_AddSingle)->Name("service_single_vs_shared/tabrix");
BENCHMARK(BM_AddService)->Name("service_single_vs_shared/shared");
// Doubles the thread count up to the maximum: with 12 threads it runs 1, 2, 4, 8 and 12. Real time
// is used because scaling shows in elapsed time, not in the processor time summed over threads.
BENCHMARK(BM_AddService)
    ->Name("service_add_threads/tabrix")
    ->ThreadRange(1, kThreads)
    ->UseRealTime();
BENCHMARK(BM_FindMethodTabrix)->Name("find_method_5/tabrix")->Arg(5);
BENCHMARK(BM_FindMethodMap)->Name("find_method_5/unordered_map")->Arg(5);
BENCHMARK(BM_FindMethodTabrix)->Name("find_method_50/tabrix")->Arg(50);
BENCHMARK(BM_FindMethodMap)->Name("find_method_50/unordered_map")->Arg(50);
// Runs with 10, 100, 1000, 10000 and 100000 live instances.
BENCHMARK(BM_InstanceRetrieve)
    ->Name("instance_retrieve/tabrix")
    ->RangeMultiplier(10)
    ->Range(10, 100000);
BENCHMARK(BM_InstanceRetrieve)
    ->Name("instance_retrieve_threads/tabrix")
    ->Arg(10000)
    ->Threads(kThreads)
    ->UseRealTime();

// --- HTTP servers for the wrk script

[[noreturn]] void Serve(const char* setting) {
  // Fifteen letters and the terminator fill the array, which matches the width in the format.
  // Without a number after the colon, workers keeps its 4.
  char mode[16] = {};
  int workers = 4;
  sscanf(setting, "%15[a-z]:%d", mode, &workers);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Blocked before any server thread exists, because new threads inherit the mask. A worker with
  // the signal unblocked could receive it, and the default action would end the process before
  // sigwait sees it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::unique_ptr<TSQLHttpServer> rest;
  std::unique_ptr<THttpServer> fixed;
  // Any mode other than "service" runs the plain handler.
  if (std::string_view(mode) == "service") {
    TSQLRestServer* s = NewServer(sicShared, true);
    // Port 0 lets the system choose a free port, so the number is known, and printed, only once
    // the socket is bound.
    rest = std::make_unique<TSQLHttpServer>("127.0.0.1:0", std::vector<TSQLRestServer*>{s}, "+",
                                            useHttpSocket, workers);
    printf("port %s\n", rest->BoundPort().c_str());
  } else {
    fixed = std::make_unique<THttpServer>("127.0.0.1:0", nullptr, nullptr, "fixed", workers);
    // Answers what the calculator returns for 1 and 2, without routing or parsing, so the
    // difference in throughput is the cost of the service.
    fixed->SetOnRequest([](THttpServerRequest& ctxt) {
      ctxt.SetOutContent("{\"result\":[3]}");
      ctxt.SetOutContentType("application/json; charset=UTF-8");
      return 200u;
    });
    fixed->Start();
    printf("port %s\n", fixed->Sock().Port().c_str());
  }
  // Output to a pipe is buffered in full, so without this the script would wait for a port line
  // that is still in memory.
  fflush(stdout);
  int sig;
  sigwait(&set, &sig);
  // Ends at once, without running destructors or exit handlers.
  _exit(0);
}

// Runs while statics are initialised, before main. With the variable set, Serve never returns and
// no benchmark starts.
const bool kScriptMode = [] {
  if (const char* s = getenv("TABRIX_SERVICE_SERVE")) Serve(s);
  return false;
}();

}  // namespace
}  // namespace kav
