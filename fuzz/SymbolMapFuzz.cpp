// Fuzzes the symbol map readers: the bytes wrapped in a valid compact map
// container (as a damaged or hostile map file would be, past its checksums),
// the bytes taken as a container themselves, and the bytes as a linker text
// map; every map accepted is then searched and written back.
#include <cstdint>
#include <string>
#include <string_view>

#include "compress/KavLZStream.h"
#include "log/KavMapFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string wrapped;
  kav::KavLZStreamWrite(data, size, wrapped, kav::KAVLZ_MAGIC_SYMBOLMAP);
  for (int form = 0; form < 3; form++) {
    kav::TKavMapFile map;
    bool ok = form == 0   ? map.LoadFromCompact(wrapped)
              : form == 1 ? map.LoadFromCompact(bytes)
                          : map.LoadFromMapText(bytes);
    if (!ok) continue;
    int line;
    for (int32_t offset : {0, 1, 16, 255, 4096, 65535, INT32_MAX}) {
      map.FindSymbol(offset);
      map.FindUnit(offset, line);
      map.FindLocation(reinterpret_cast<const void*>(uintptr_t(offset)));
    }
    kav::TKavMapFile again;
    if (!again.LoadFromCompact(map.SaveToCompact())) __builtin_trap();
  }
  return 0;
}
