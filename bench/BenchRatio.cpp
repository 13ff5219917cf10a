// main() for every benchmark binary: runs the benchmarks, then prints ratio lines.
#include "bench/BenchRatio.h"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

struct Measure {
  double time = 0;
  std::string unit;
};

// Collects the time per iteration of every run while printing the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      std::string name = run.benchmark_name();
      size_t slash = name.find('/');
      if (slash == std::string::npos) continue;
      std::string comparison = name.substr(0, slash);
      std::string rest = name.substr(slash + 1);
      // "<comparison>/<who>[/<args>...]": the args belong to the comparison.
      std::string who = rest, args;
      if (size_t next = rest.find('/'); next != std::string::npos) {
        who = rest.substr(0, next);
        args = rest.substr(next);
      }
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
        if (who == "tabrix" || peer.time <= 0) continue;
        std::printf("ratio %s: %.3f (tabrix %.1f %s, %s %.1f %s)\n", comparison.c_str(),
                    ours->second.time / peer.time, ours->second.time, ours->second.unit.c_str(),
                    who.c_str(), peer.time, peer.unit.c_str());
      }
    }
    std::fflush(stdout);
  }

 private:
  std::map<std::string, std::map<std::string, Measure>> results_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
