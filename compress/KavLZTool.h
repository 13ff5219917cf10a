// The kavlz command: compresses files into KavLZ file containers, restores
// and checks them (rotated log archives, database backups).
//
//   kavlz -c IN OUT   compress      kavlz -d IN OUT   restore
//   kavlz -t FILE     check         -m HEX            magic (default 0xABA51051)
#pragma once

#include <iosfwd>

namespace kav {

// Runs the command; returns the process exit code (0 success, 1 failure or
// damaged container, 2 bad usage). Messages go to err, one line each.
int KavLZToolMain(int argc, const char* const* argv, std::ostream& err);
int KavLZToolMain(int argc, char** argv);

}  // namespace kav
