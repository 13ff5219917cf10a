// Side-by-side benchmarks: our code and a peer library on the same input.
//
// Name each pair of benchmarks "<comparison>/tabrix" and "<comparison>/<peer>".
// BenchRatio.cpp provides main(): it runs every registered benchmark, then
// prints one line per comparison:
//   ratio <comparison>: <ours/peer> (tabrix <value> <unit>, <peer> <value> <unit>)
// where the values are the time per iteration, so a ratio below 1 means we are
// faster. Benchmarks that set items or bytes per second are still compared on
// time per iteration; those rates are printed by Google Benchmark as usual.
#pragma once
#include <benchmark/benchmark.h>

namespace kav::bench {

// Keeps the optimiser from discarding a computed value.
template <class T>
inline void Keep(T&& value) {
  benchmark::DoNotOptimize(value);
}

}  // namespace kav::bench
