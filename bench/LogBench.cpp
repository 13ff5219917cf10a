// Log writing speed against spdlog's synchronous file sink: one formatted
// line with three arguments to a file, from 1 and from 8 threads, and the
// cost of a call whose level is disabled.
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>

#include "bench/BenchRatio.h"
#include "log/KavLog.h"

namespace {

using namespace kav;

class TBenchLog : public TKavLogClass<TBenchLog> {
 public:
  static constexpr const char* LogClassName = "TBenchLog";
  using TKavLogClass::TKavLogClass;
};

// The folder is emptied once, on the first call. Both loggers ask for it before they open a file,
// so neither can lose its file to the other's set-up. The final slash is needed because file names
// are appended directly.
const std::string& BenchFolder() {
  static const std::string dir = [] {
    std::string d = (std::filesystem::temp_directory_path() / "kavlog-bench").string() + "/";
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

TKavLog* OurLog() {
  // The static initialiser runs once even when eight threads arrive together; the others wait and
  // then share the same log.
  static TKavLog* log = [] {
    TKavLogFamily& f = TBenchLog::Family();
    // Folder, name and levels are set before Add creates the log.
    f.DestinationPath = BenchFolder();
    f.CustomFileName = "tabrix";
    f.SetLevel({sllInfo, sllWarning});
    return TBenchLog::Add();
  }();
  return log;
}

spdlog::logger* PeerLog() {
  static std::shared_ptr<spdlog::logger> log = [] {
    // The _mt sink locks around each write, which the eight-thread run needs. The last argument
    // empties an existing file.
    auto sink =
        std::make_shared<spdlog::sinks::basic_file_sink_mt>(BenchFolder() + "spdlog.log", true);
    auto l = std::make_shared<spdlog::logger>("bench", sink);
    // The same width as our lines: 'YYYYMMDD hhmmssCC info  text'.
    l->set_pattern("%Y%m%d %H%M%S%e info  %v");
    l->set_level(spdlog::level::info);
    return l;
  }();
  return log.get();
}

void BM_OursLine(benchmark::State& state) {
  TKavLog* log = OurLog();
  int64_t i = 0;
  // The counter belongs to the thread, so the threads share nothing but the log.
  for (auto _ : state) log->Log(sllInfo, "request % from % took % ms", i++, "client", 1.25);
  state.SetItemsProcessed(state.iterations());
  // One flush after the timed loop is enough, as all threads write to the same log.
  if (state.thread_index() == 0) log->Flush();
}

void BM_PeerLine(benchmark::State& state) {
  spdlog::logger* log = PeerLog();
  int64_t i = 0;
  for (auto _ : state) log->info("request {} from {} took {} ms", i++, "client", 1.25);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) log->flush();
}

void BM_OursDisabled(benchmark::State& state) {
  TKavLog* log = OurLog();
  int64_t i = 0;
  // sllDebug is not among the levels set in OurLog. The arguments are still evaluated, i++
  // included, so this is the cost of the call and its level test.
  for (auto _ : state) log->Log(sllDebug, "request % from % took % ms", i++, "client", 1.25);
}

void BM_PeerDisabled(benchmark::State& state) {
  spdlog::logger* log = PeerLog();
  int64_t i = 0;
  for (auto _ : state) log->debug("request {} from {} took {} ms", i++, "client", 1.25);
}

// A method scope: the "+" and "-" lines with the elapsed time (no peer).
void BM_OursEnterLeave(benchmark::State& state) {
  // Called only for its set-up, which must come first because it sets the levels itself.
  OurLog();
  TBenchLog::Family().SetLevel({sllInfo, sllEnter});
  for (auto _ : state) {
    // The scope ends with each iteration, so entering and leaving are both timed.
    auto scope = TBenchLog::Enter("Handler");
  }
  // Puts back the levels of OurLog, which runs only once and would not restore them for later
  // benchmarks.
  TBenchLog::Family().SetLevel({sllInfo, sllWarning});
}

BENCHMARK(BM_OursLine)->Name("log_line_1thread/tabrix");
BENCHMARK(BM_PeerLine)->Name("log_line_1thread/spdlog");
// Wall-clock time is used with several threads, because CPU time leaves out the time they spend
// waiting for each other.
BENCHMARK(BM_OursLine)->Name("log_line_8threads/tabrix")->Threads(8)->UseRealTime();
BENCHMARK(BM_PeerLine)->Name("log_line_8threads/spdlog")->Threads(8)->UseRealTime();
BENCHMARK(BM_OursDisabled)->Name("log_disabled_level/tabrix");
BENCHMARK(BM_PeerDisabled)->Name("log_disabled_level/spdlog");
BENCHMARK(BM_OursEnterLeave)->Name("log_enter_leave_pair");

}  // namespace
