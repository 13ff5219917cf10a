// Facts about the running program and its machine, as the server's
// information answers show them: the program's name and version, the host
// name, the memory the process allocated and the free and total physical
// memory. Each call asks the system afresh (the name and version are read
// once); all are safe from any thread.
#pragma once

#include <cstdint>

#include "core/KavTypes.h"

namespace kav {

// The executable's file name without folder and extension.
RawUTF8 ExeProgramName();
// The program's version as four numbers joined by "." ("0.0.0.0" when unset).
RawUTF8 ExeVersionText();
RawUTF8 HostName();
// Bytes allocated by the process (heap in use and mapped blocks).
uint64_t ProcessMemoryUsed();
// Free (available) and total physical memory, in bytes.
void PhysicalMemory(uint64_t& Free, uint64_t& Total);

}  // namespace kav
