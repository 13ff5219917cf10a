/*
 * Turns command-line arguments into one call of the file container functions and their result into
 * an exit code. Options and file names may come in any order; nothing is opened until the whole
 * line has been accepted.
 */
#include "compress/KavLZTool.h"

#include <charconv>
#include <iostream>
#include <string_view>

#include "compress/KavLZFile.h"
#include "compress/KavLZStream.h"

namespace kav {

namespace {

constexpr const char* kUsage =
    "usage: kavlz [-m HEX] -c IN OUT | -d IN OUT | -t FILE (default magic 0xABA51051)";

// Takes one to eight hex digits after an optional 0x. The end test refuses partly numeric text:
// "12G4" stops at the G. On false, magic may already have been changed, so the caller must not go
// on with it.
bool ParseMagic(std::string_view text, uint32_t& magic) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    text.remove_prefix(2);
  if (text.empty() || text.size() > 8) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magic, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

int KavLZToolMain(int argc, const char* const* argv, std::ostream& err) {
  uint32_t magic = KAVLZ_MAGIC_LOG;
  char mode = 0;
  const char* files[2] = {nullptr, nullptr};
  int fileCount = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-m") {
      if (i + 1 >= argc || !ParseMagic(argv[i + 1], magic)) {
        err << "kavlz: -m needs a 32-bit hexadecimal magic number\n";
        return 2;
      }
      // Steps over the value, which would otherwise be taken as a file name.
      ++i;
    } else if (arg == "-c" || arg == "-d" || arg == "-t") {
      if (mode != 0) {
        err << "kavlz: give only one of -c, -d and -t\n";
        return 2;
      }
      mode = arg[1];
    } else if (arg == "-h" || arg == "--help") {
      err << kUsage << '\n';
      // Help ends the run at once, whatever follows it.
      return 0;
    } else if (arg.size() > 1 && arg[0] == '-') {
      // A lone "-" does not get here: it counts as a file name.
      err << "kavlz: unknown option " << arg << '\n';
      return 2;
    } else if (fileCount < 2) {
      files[fileCount++] = argv[i];
    } else {
      err << "kavlz: too many file names\n";
      return 2;
    }
  }
  // Without a mode this gives 2, but the mode test below rejects that case anyway.
  const int wanted = mode == 't' ? 1 : 2;
  if (mode == 0 || fileCount != wanted) {
    err << kUsage << '\n';
    return 2;
  }
  RawUTF8 error;
  bool ok = false;
  switch (mode) {
    case 'c':
      ok = KavLZFileCompress(files[0], files[1], magic, &error);
      break;
    case 'd':
      ok = KavLZFileDecompress(files[0], files[1], magic, &error);
      break;
    default:
      ok = KavLZFileVerify(files[0], magic, &error);
      break;
  }
  if (!ok) {
    err << "kavlz: " << (error.empty() ? "failed" : error) << '\n';
    return 1;
  }
  return 0;
}

int KavLZToolMain(int argc, char** argv) { return KavLZToolMain(argc, argv, std::cerr); }

}  // namespace kav
