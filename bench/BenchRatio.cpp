// main() for every benchmark binary: runs the benchmarks, then prints ratio lines.
#include "bench/BenchRatio.h"

#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

// The map is built on first use, since NoteRatio may run from a static initialiser in another
// source file before the globals here exist.
std::map<std::string, std::string>& Notes() {
  static std::map<std::string, std::string> notes;
  return notes;
}

struct Measure {
  double time = 0;
  std::string unit;
};

// Collects the time per iteration of every run while printing the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal: piped output carries no escape codes.
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Failed runs give no usable time, and aggregates such as the mean or median would overwrite
      // the real measure under the same name.
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      std::string name = run.benchmark_name();
      size_t slash = name.find('/');
      if (slash == std::string::npos) continue;
      std::string comparison = name.substr(0, slash);
      std::string rest = name.substr(slash + 1);
      // "<comparison>/<who>[/<args>...]": the args belong to the comparison.
      std::string who = rest, args;
      // With "sort/lz4/1024/real_time", comparison is "sort", who is "lz4" and args is
      // "/1024/real_time". The loop below cuts args to "/1024", so the result is stored under
      // "sort/1024" and "lz4".
      if (size_t next = rest.find('/'); next != std::string::npos) {
        who = rest.substr(0, next);
        args = rest.substr(next);
      }
      // How a run was timed ("/min_time:2.000", "/iterations:40",
      // "/manual_time", "/real_time") is not part of the comparison's name.
      for (const char* how : {"/min_time:", "/iterations:", "/manual_time", "/real_time",
                              "/threads:"}) {
        // Removes the marker with its value up to the next "/", and repeats until none is left.
        for (size_t at; (at = args.find(how)) != std::string::npos;) {
          size_t end = args.find('/', at + 1);
          args.erase(at, end == std::string::npos ? std::string::npos : end - at);
        }
      }
      // A repeated run overwrites the one before it, so the last repetition counts.
      Measure& m = results_[comparison + args][who];
      m.time = run.GetAdjustedRealTime();
      m.unit = benchmark::GetTimeUnitString(run.time_unit);
    }
  }
  void PrintRatios() const {
    for (const auto& [comparison, byWho] : results_) {
      auto ours = byWho.find("tabrix");
      if (ours == byWho.end()) continue;
      for (const auto& [who, peer] : byWho) {
        // Leaves out our own entry and prevents a division by zero.
        if (who == "tabrix" || peer.time <= 0) continue;
        std::string note;
        // Notes are stored without arguments, so "sort/1024" is looked up as "sort". A note for
        // this one peer wins over the general one.
        const std::string base = comparison.substr(0, comparison.find('/'));
        auto n = Notes().find(base + "/" + who);
        if (n == Notes().end()) n = Notes().find(base);
        if (n != Notes().end()) note = " - " + n->second;
        std::printf("ratio %s: %.3f (tabrix %.1f %s, %s %.1f %s)%s\n", comparison.c_str(),
                    ours->second.time / peer.time, ours->second.time, ours->second.unit.c_str(),
                    who.c_str(), peer.time, peer.unit.c_str(), note.c_str());
      }
    }
    std::fflush(stdout);
  }

 private:
  // Comparison with its arguments, then who ran it. Being sorted maps, they print the ratio lines
  // in name order, not run order.
  std::map<std::string, std::map<std::string, Measure>> results_;
};

}  // namespace

// A second note for the same key replaces the first. The constant result lets calls be chained
// with && in one initialiser.
bool kav::bench::NoteRatio(const std::string& comparison, const std::string& note) {
  Notes()[comparison] = note;
  return true;
}

int main(int argc, char** argv) {
  // Initialize takes the library's own flags out of argv, so whatever is left over is an unknown
  // argument and stops the program.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
