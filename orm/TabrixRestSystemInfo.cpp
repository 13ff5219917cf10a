/*
 * Gathers program and host facts from the logging layer, heap figures from glibc and memory sizes
 * from the Linux kernel.
 */
#include "orm/TabrixRestSystemInfo.h"

#include <malloc.h>
#include <sys/sysinfo.h>

#include <cstdio>
#include <string>

#include "log/KavLogInternal.h"

namespace kav {

RawUTF8 ExeProgramName() { return logimpl::ExecutableBaseName(); }

RawUTF8 ExeVersionText() {
  static const RawUTF8 text = [] {
    int parts[4] = {0, 0, 0, 0};
    std::sscanf(logimpl::FrameworkVersionText(), "%d.%d.%d.%d", &parts[0], &parts[1], &parts[2],
                &parts[3]);
    RawUTF8 r;
    for (int i = 0; i < 4; i++) {
      if (i) r += '.';
      r += std::to_string(parts[i]);
    }
    return r;
  }();
  return text;
}

RawUTF8 HostName() { return logimpl::ComputerName(); }

uint64_t ProcessMemoryUsed() {
  const struct mallinfo2 mi = mallinfo2();
  return uint64_t(mi.uordblks) + uint64_t(mi.hblkhd);
}

void PhysicalMemory(uint64_t& Free, uint64_t& Total) {
  Free = Total = 0;
  // MemAvailable counts what can be given to programs (caches included).
  if (FILE* f = std::fopen("/proc/meminfo", "r")) {
    char line[256];
    unsigned long long kb = 0;
    while (std::fgets(line, sizeof line, f)) {
      if (std::sscanf(line, "MemTotal: %llu kB", &kb) == 1) Total = uint64_t(kb) * 1024;
      if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) Free = uint64_t(kb) * 1024;
    }
    std::fclose(f);
  }
  // Fallback for when /proc/meminfo gave no total. sysinfo counts in units of mem_unit bytes, and
  // its freeram leaves out reclaimable caches, so Free may come out lower. If this fails too, both
  // stay 0.
  if (Total == 0) {
    struct sysinfo si;
    if (sysinfo(&si) == 0) {
      Total = uint64_t(si.totalram) * si.mem_unit;
      Free = uint64_t(si.freeram) * si.mem_unit;
    }
  }
}

}  // namespace kav
