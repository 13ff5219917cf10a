// Side-by-side benchmarks: our code and a peer library on the same input.
//
// Name each pair of benchmarks "<comparison>/tabrix" and "<comparison>/<peer>".
// BenchRatio.cpp provides main(): it runs every registered benchmark, then
// prints one line per comparison:
//   ratio <comparison>: <ours/peer> (tabrix <value> <unit>, <peer> <value> <unit>)
// where the values are the time per iteration, so a ratio below 1 means we are
// faster. Benchmarks that set items or bytes per second are still compared on
// time per iteration; those rates are printed by Google Benchmark as usual.
// Ratio lines are printed without terminal colours, so "grep ^ratio" finds
// them all. Where the two sides do not do the same work, a comparison states
// how they differ (NoteRatio), and the note ends its ratio line.
#pragma once
#include <benchmark/benchmark.h>

#include <string>

namespace kav::bench {

// Adds a note to the ratio lines of comparison, or with "<comparison>/<peer>"
// to the line against that peer only (call before main runs, for example
// from a static initialiser: `const bool noted = NoteRatio(...)`).
bool NoteRatio(const std::string& comparison, const std::string& note);

// Keeps the optimiser from discarding a computed value.
template <class T>
inline void Keep(T&& value) {
  benchmark::DoNotOptimize(value);
}

}  // namespace kav::bench
