// Files that live beside the program: its own path read from the system
// (symbolic links resolved), its folder, and sibling names.
//
// Pure functions; the path is read once.
#pragma once

#include <string_view>

#include "core/KavTypes.h"

namespace kav {

// The executable's full path.
const RawUTF8& ProgramFileName();
// Its folder, with a trailing "/".
RawUTF8 ProgramFolder();
// The executable's path with its extension (if any) replaced by Extension
// (".db3"), or a file name in its folder when Extension starts without a dot.
RawUTF8 ProgramSibling(std::string_view Extension);

}  // namespace kav
