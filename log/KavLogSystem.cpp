// System facts written in log file names and headers: executable, host,
// user, processor, kernel, environment, error texts, memory counters.
#include <malloc.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "core/KavCase.h"
#include "core/KavEncoding.h"
#include "log/KavLogClock.h"
#include "log/KavLogInternal.h"

#ifndef TABRIX_VERSION
#define TABRIX_VERSION "0.0"
#endif

extern char** environ;

namespace kav::logimpl {

namespace {

// readlink adds no terminator, so the string is built from the returned length. On failure the
// path is empty, which ExecutableFolder turns into "./" and ExecutableBaseName into "log".
RawUTF8 ReadExecutablePath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  return n > 0 ? RawUTF8(buf, size_t(n)) : RawUTF8();
}

// bytes must be 1 to 4, the size of the local array: 0x11223344 gives 44 33 22 11 with 4 and just
// 44 with 1.
void AddHexBytes(RawUTF8& out, uint32_t value, int bytes) {
  const uint8_t b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                        uint8_t(value >> 24)};
  out += HexEncode(b, size_t(bytes));  // memory order: low byte first
}

// Names whose values are secrets: the header masks them.
bool SensitiveName(std::string_view name) {
  static const char* const words[] = {"PASS", "SECRET",     "TOKEN", "KEY",
                                      "AUTH", "CREDENTIAL", "PWD",   "COOKIE"};
  // Matches anywhere in the name and in either case: db_password is caught by PASS, and MONKEY by
  // KEY.
  const std::string upper = UpperCase(name);
  // Must come before the loop, since both names contain the listed word PWD; a name such as DB_PWD
  // still reaches it and is masked.
  if (upper == "PWD" || upper == "OLDPWD") return false;  // folders, not passwords
  for (const char* w : words)
    if (upper.find(w) != std::string::npos) return true;
  return false;
}

}  // namespace

const RawUTF8& ExecutablePath() {
  static const RawUTF8 path = ReadExecutablePath();
  return path;
}

RawUTF8 ExecutableFolder() {
  const RawUTF8& p = ExecutablePath();
  size_t slash = p.rfind('/');
  return slash == RawUTF8::npos ? RawUTF8("./") : p.substr(0, slash + 1);
}

RawUTF8 ExecutableBaseName() {
  const RawUTF8& p = ExecutablePath();
  size_t slash = p.rfind('/');
  RawUTF8 name = slash == RawUTF8::npos ? p : p.substr(slash + 1);
  size_t dot = name.rfind('.');
  // A leading dot is part of the name: ".tool" stays whole, while "tool.bin" becomes "tool".
  if (dot != RawUTF8::npos && dot > 0) name.resize(dot);
  return name.empty() ? RawUTF8("log") : name;
}

RawUTF8 ComputerName() {
  char buf[256];
  if (gethostname(buf, sizeof(buf)) != 0) return RawUTF8();
  // A name cut to fit the buffer may come back without its terminator.
  buf[sizeof(buf) - 1] = 0;
  return buf;
}

RawUTF8 UserName() {
  passwd pw;
  passwd* found = nullptr;
  char buf[4096];
  // getpwuid_r also returns 0 when the user has no entry, with found left null, so both are
  // tested.
  if (getpwuid_r(geteuid(), &pw, buf, sizeof(buf), &found) == 0 && found != nullptr)
    return found->pw_name;
  return RawUTF8();
}

bool DebuggerAttached() {
  std::ifstream status("/proc/self/status");
  std::string line;
  // "TracerPid:" is ten characters; atoi skips the blank after it, and 0 means that no process is
  // tracing this one.
  while (std::getline(status, line))
    if (line.rfind("TracerPid:", 0) == 0) return std::atoi(line.c_str() + 10) != 0;
  return false;
}

const char* FrameworkVersionText() { return TABRIX_VERSION; }

RawUTF8 ExecutableDescription() {
  // The version as four numbers from the framework's build version.
  int parts[4] = {0, 0, 0, 0};
  // Numbers absent from the text stay 0: "2.7" is written as 2.7.0.0.
  std::sscanf(TABRIX_VERSION, "%d.%d.%d.%d", &parts[0], &parts[1], &parts[2], &parts[3]);
  RawUTF8 r = ExecutablePath();
  r += ' ';
  for (int i = 0; i < 4; i++) {
    if (i) r += '.';
    r += std::to_string(parts[i]);
  }
  // The build date: the executable's modification time.
  struct stat st;
  // Stays empty when stat fails, and the description then ends in " ()".
  char date[32] = "";
  if (stat(ExecutablePath().c_str(), &st) == 0) {
    TKavLogDateTime t = KavLogFromUnixMs(int64_t(st.st_mtim.tv_sec) * 1000, true);
    std::snprintf(date, sizeof(date), "%04d-%02d-%02d %02d:%02d:%02d", t.Year, t.Month, t.Day,
                  t.Hour, t.Minute, t.Second);
  }
  r += " (";
  r += date;
  r += ')';
  return r;
}

RawUTF8 SystemInfoLine() {
  RawUTF8 host = ComputerName(), user = UserName();
  RawUTF8 r = "Host=";
  r += host.empty() ? "unknown" : host;
  r += " User=";
  r += user.empty() ? "unknown" : user;
  r += " CPU=";
  r += std::to_string(sysconf(_SC_NPROCESSORS_ONLN));
  uint32_t edx1 = 0, ecx1 = 0, ebx7 = 0, ecx7 = 0, family = 0, revision = 0;
  int arch = 0;
#if defined(__x86_64__) || defined(__i386__)
  arch = sizeof(void*) == 8 ? 9 : 0;  // the usual codes: 9 for x64, 0 for x86
  unsigned a, b, c, d;
  // When the processor lacks a leaf the call returns 0 and the fields keep their zeros, so the
  // line keeps its shape.
  if (__get_cpuid(1, &a, &b, &c, &d)) {
    edx1 = d;
    ecx1 = c;
    // Traced for a = 0x000906EA: family 6, model 14, stepping 10; from family 6 on, the extended
    // model bits (9) go above the low four, giving model 0x9E and revision 0x9E0A. Only family 15
    // adds the extended family.
    family = (a >> 8) & 15;
    if (family == 15) family += (a >> 20) & 255;
    uint32_t model = (a >> 4) & 15, stepping = a & 15;
    if (family >= 6) model |= ((a >> 16) & 15) << 4;
    revision = (model << 8) | stepping;
  }
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
    ebx7 = b;
    ecx7 = c;
  }
#elif defined(__aarch64__)
  arch = 12;
#endif
  r += '*';
  r += std::to_string(arch);
  r += '-';
  r += std::to_string(family);
  r += '-';
  r += std::to_string(revision);
  r += ':';
  AddHexBytes(r, edx1, 4);
  AddHexBytes(r, ecx1, 4);
  AddHexBytes(r, ebx7, 4);
  AddHexBytes(r, ecx7, 1);
  // No release enumeration exists for this system: code 0 ("unknown"),
  // service pack 0, then the kernel's version numbers.
  int major = 0, minor = 0, patch = 0;
  utsname u;
  // sscanf stops at the first text that does not fit: "1.2.3-x" gives 1, 2 and 3, and "1.2-x"
  // leaves patch at 0.
  if (uname(&u) == 0) std::sscanf(u.release, "%d.%d.%d", &major, &minor, &patch);
  r += " OS=0.0=";
  r += std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
  r += " Wow64=0 Freq=1000000000";
  return r;
}

RawUTF8 EnvironmentLine() {
  RawUTF8 r = "Environment variables=";
  bool first = true;
  for (char** e = environ; e != nullptr && *e != nullptr; e++) {
    std::string_view entry(*e);
    if (entry.empty() || entry[0] == '=') continue;
    if (!first) r += '\t';
    first = false;
    size_t eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    if (eq != std::string_view::npos && SensitiveName(name)) {
      r += name;
      r += "=***";
    } else {
      r += entry;
    }
  }
  return r;
}

RawUTF8 SystemErrorText(int code) {
  char buf[256];
  // The GNU form may return a pointer to a constant text and leave buf unused, so only msg is
  // read.
  const char* msg = strerror_r(code, buf, sizeof(buf));  // GNU form
  RawUTF8 r = msg != nullptr ? msg : "";
  // Control characters become spaces before the trim below, so a trailing line break goes too; the
  // cast keeps UTF-8 bytes above 127 from counting as negative and being blanked.
  for (char& c : r)
    if (uint8_t(c) < 32) c = ' ';
  while (!r.empty() && (r.back() == ' ' || r.back() == '.')) r.pop_back();
  return r;
}

RawUTF8 MemoryCountersText() {
  struct mallinfo2 mi = mallinfo2();
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    // The first two numbers are the total and the resident size in pages; a partial read zeroes
    // both, and the function then returns an empty text.
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) pages = resident = 0;
    std::fclose(f);
  }
  if (pages == 0) return RawUTF8();
  const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
  const uint64_t addrSpace = uint64_t(pages) * page, committed = uint64_t(resident) * page;
  char buf[512];
  // fordblks already includes the fastbin blocks of fsmblks, so the difference is the remaining
  // free memory and does not wrap.
  std::snprintf(buf, sizeof(buf),
                " AddrSpace=%llu Uncommitted=%llu Committed=%llu Allocated=%llu Free=%llu "
                "FreeSmall=%llu FreeBig=%llu Unused=%llu Overheap=%llu ",
                (unsigned long long)addrSpace, (unsigned long long)(addrSpace - committed),
                (unsigned long long)committed, (unsigned long long)mi.uordblks,
                (unsigned long long)mi.fordblks, (unsigned long long)mi.fsmblks,
                (unsigned long long)(mi.fordblks - mi.fsmblks), (unsigned long long)mi.keepcost,
                (unsigned long long)mi.hblkhd);
  return buf;
}

}  // namespace kav::logimpl
