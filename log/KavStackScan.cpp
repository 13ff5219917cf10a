/*
 * Finds probable return addresses by reading the stack as raw words instead of unwinding frames.
 * ScanStackForReturnAddresses bounds the area, Scan walks it upward and matches each word against
 * the code ranges cached by ProgramCode, and FollowsCallInstruction inspects the bytes before a
 * candidate. Stale values in unused slots can pass too, so a result may name calls that already
 * returned.
 */
#include "log/KavStackScan.h"

#include <link.h>
#include <pthread.h>

#include <cstdint>
#include <cstring>

namespace kav {

namespace {

struct TCodeRange {
  uintptr_t Begin = 0, End = 0;
};

struct TProgramCode {
  TCodeRange Ranges[8];
  int Count = 0;
};

int CollectCode(dl_phdr_info* info, size_t, void* data) {
  auto* code = static_cast<TProgramCode*>(data);
  // Executable segments past the eighth are ignored. Adding dlpi_addr turns the addresses in the
  // headers into run-time ones.
  for (int i = 0; i < info->dlpi_phnum && code->Count < 8; i++) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X))
      code->Ranges[code->Count++] = {uintptr_t(info->dlpi_addr + ph.p_vaddr),
                                     uintptr_t(info->dlpi_addr + ph.p_vaddr + ph.p_memsz)};
  }
  return 1;  // the first entry is the program itself
}

const TProgramCode& ProgramCode() {
  static const TProgramCode code = [] {
    TProgramCode c;
    dl_iterate_phdr(CollectCode, &c);
    return c;
  }();
  return code;
}

// The calling thread's stack base (its highest address), 0 when unknown.
uintptr_t StackBase() noexcept {
  // Cached per thread, since each has its own stack. A failed lookup leaves 0, so the next call
  // tries again.
  static thread_local uintptr_t base = 0;
  if (base != 0) return base;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* addr = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0) base = uintptr_t(addr) + size;
  pthread_attr_destroy(&attr);
  return base;
}

uint16_t Word(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }

// Stack slots are read as plain memory: the sanitizers' red zones between
// frames are part of what is scanned.
[[gnu::no_sanitize_address, gnu::noinline]] size_t Scan(uintptr_t from, uintptr_t base,
                                                         const void** found, size_t max) {
  const TProgramCode& code = ProgramCode();
  size_t n = 0;
  // The output array may itself lie on the scanned stack: its slots are skipped.
  const uintptr_t outBegin = uintptr_t(found), outEnd = uintptr_t(found + max);
  for (uintptr_t slot = (from + 7) & ~uintptr_t(7); slot + 8 <= base && n < max; slot += 8) {
    if (slot + 8 > outBegin && slot < outEnd) continue;
    uintptr_t v;
    std::memcpy(&v, reinterpret_cast<const void*>(slot), sizeof v);
    for (int i = 0; i < code.Count; i++) {
      const TCodeRange& r = code.Ranges[i];
      // The margin of 8 keeps the bytes that FollowsCallInstruction reads inside the segment: with
      // Begin 0x1000, the lowest accepted value is 0x1008.
      if (v < r.Begin + 8 || v >= r.End) continue;
      auto* p = reinterpret_cast<const unsigned char*>(v);
      if (FollowsCallInstruction(p, reinterpret_cast<const unsigned char*>(r.Begin)))
        found[n++] = p;
      break;
    }
  }
  return n;
}

}  // namespace

bool FollowsCallInstruction(const unsigned char* p, const unsigned char* begin) noexcept {
  if (p - begin < 8) return false;
  if (p[-5] == 0xE8) return true;
  // FF /2 takes 2 to 7 bytes, depending on its operand. The mask keeps the opcode and the ModRM
  // reg field, which must be 2: call rax is FF D0, read as 0xD0FF, and masking gives 0x10FF.
  for (int k = 2; k <= 7; k++)
    if ((Word(p - k) & 0x38FF) == 0x10FF) return true;
  for (int k = 3; k <= 8; k++)
    if ((p[-k] & 0xF0) == 0x40 && (Word(p - k + 1) & 0x38FF) == 0x10FF) return true;
  return false;
}

size_t ScanStackForReturnAddresses(const void** found, size_t max) noexcept {
  uintptr_t base = StackBase();
  uintptr_t here = uintptr_t(__builtin_frame_address(0));
  if (base == 0 || here >= base || max == 0) return 0;
  return Scan(here, base, found, max);
}

}  // namespace kav
