// Naming code addresses: this program's compact symbol map (appended by the
// build) against libdw reading the same program's DWARF. Resolving one
// address to unit, function and line, and loading the symbol data from the
// file until the first answer.
#include <elfutils/libdwfl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench/BenchRatio.h"
#include "log/KavMapFile.h"

namespace {

using namespace kav;

// readlink writes no terminator, so the string is built from the returned length. A failure
// returns -1 and gives an empty path.
const std::string& SelfPath() {
  static const std::string path = [] {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return std::string(buf, n > 0 ? size_t(n) : 0);
  }();
  return path;
}

// Offsets inside this program's functions, spread over the whole map.
const std::vector<int32_t>& Offsets() {
  static const std::vector<int32_t> offsets = [] {
    TKavMapFile map(SelfPath(), false);
    std::vector<int32_t> v;
    const auto& symbols = map.Symbols();
    // The step keeps the sample at no more than 4096 and still reaches the far end of the map:
    // 10000 symbols give a step of 3 and 3334 offsets. Each offset is the middle of its symbol, so
    // Start 100 and Stop 120 give 110.
    for (size_t i = 0; i < symbols.size() && v.size() < 4096; i += symbols.size() / 4096 + 1)
      v.push_back(symbols[i].Start + (symbols[i].Stop - symbols[i].Start) / 2);
    return v;
  }();
  return offsets;
}

// The caller owns the session and must close it with dwfl_end. The callbacks are static because
// libdwfl keeps the pointer for as long as the session lives.
Dwfl* OpenDwfl() {
  static const Dwfl_Callbacks callbacks = {
      dwfl_build_id_find_elf, dwfl_standard_find_debuginfo, dwfl_offline_section_address,
      nullptr};
  Dwfl* dwfl = dwfl_begin(&callbacks);
  dwfl_report_begin(dwfl);
  // Modules may be reported only between begin and end. A descriptor of -1 makes the library open
  // the file by its name.
  dwfl_report_offline(dwfl, "self", SelfPath().c_str(), -1);
  dwfl_report_end(dwfl, nullptr, nullptr);
  return dwfl;
}

void BM_OursResolve(benchmark::State& state) {
  // Static, so loading stays out of the timed loop.
  static TKavMapFile map(SelfPath(), false);
  const std::vector<int32_t>& offsets = Offsets();
  size_t i = 0;
  for (auto _ : state) {
    int32_t offset = offsets[i++ % offsets.size()];
    int line;
    bench::Keep(map.FindSymbol(offset));
    bench::Keep(map.FindUnit(offset, line));
    bench::Keep(line);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PeerResolve(benchmark::State& state) {
  static Dwfl* dwfl = OpenDwfl();
  const std::vector<int32_t>& offsets = Offsets();
  // Looked up once, since all offsets lie in this one program.
  Dwfl_Module* module = dwfl_addrmodule(dwfl, Dwarf_Addr(offsets[0]));
  size_t i = 0;
  for (auto _ : state) {
    Dwarf_Addr addr = Dwarf_Addr(offsets[i++ % offsets.size()]);
    GElf_Off off;
    GElf_Sym sym;
    bench::Keep(dwfl_module_addrinfo(module, addr, &off, &sym, nullptr, nullptr, nullptr));
    // Stays 0 when the address has no line entry.
    int line = 0;
    if (Dwfl_Line* l = dwfl_module_getsrc(module, addr))
      dwfl_lineinfo(l, nullptr, &line, nullptr, nullptr, nullptr);
    bench::Keep(line);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_OursLoad(benchmark::State& state) {
  // Offsets() loads a map of its own, so it is called before timing begins.
  int32_t offset = Offsets()[Offsets().size() / 2];
  for (auto _ : state) {
    TKavMapFile map(SelfPath(), false);
    int line;
    bench::Keep(map.FindUnit(offset, line));
  }
}

void BM_PeerLoad(benchmark::State& state) {
  int32_t offset = Offsets()[Offsets().size() / 2];
  for (auto _ : state) {
    Dwfl* dwfl = OpenDwfl();
    Dwfl_Module* module = dwfl_addrmodule(dwfl, Dwarf_Addr(offset));
    int line = 0;
    // Both look-ups may fail, and a null module must not be passed on.
    if (Dwfl_Line* l = module ? dwfl_module_getsrc(module, Dwarf_Addr(offset)) : nullptr)
      dwfl_lineinfo(l, nullptr, &line, nullptr, nullptr, nullptr);
    bench::Keep(line);
    // Closing the session is timed as well, just as the map's destructor is in BM_OursLoad.
    dwfl_end(dwfl);
  }
}

BENCHMARK(BM_OursResolve)->Name("symbol_resolve/tabrix");
BENCHMARK(BM_PeerResolve)->Name("symbol_resolve/libdw");
BENCHMARK(BM_OursLoad)->Name("symbol_load/tabrix")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeerLoad)->Name("symbol_load/libdw")->Unit(benchmark::kMillisecond);

}  // namespace
