#include "log/KavLogTypes.h"

namespace kav {

const char LOG_LEVEL_TEXT[KAV_LOG_LEVEL_COUNT][8] = {
    "       ", " info  ", " debug ", " trace ", " warn  ", " ERROR ", "  +    ", "  -    ",
    " OSERR ", " EXC   ", " EXCOS ", " mem   ", " stack ", " fail  ", " SQL   ", " cache ",
    " res   ", " DB    ", " http  ", " clnt  ", " srvr  ", " call  ", " ret   ", " auth  ",
    " cust1 ", " cust2 ", " cust3 ", " cust4 ", " rotat ", " dddER ", " dddIN ", " mon   ",
};

const uint8_t LOG_LEVEL_COLOR[KAV_LOG_LEVEL_COUNT] = {
    7,  15, 7, 9,  6,  12, 2,  2, 12, 12, 12, 7, 3,  12, 6,  1,
    11, 5,  3, 11, 11, 13, 13, 5, 7,  7,  7,  7, 13, 12, 15, 9,
};

std::string_view LogConsoleColorEscape(uint8_t paletteColor) {
  // Palette index -> ANSI escape: the low three bits are reversed (palette
  // bit 0 is blue, ANSI bit 0 is red), bit 3 selects the bright colours.
  static const char* const escapes[16] = {
      "\x1b[30m", "\x1b[34m", "\x1b[32m", "\x1b[36m", "\x1b[31m", "\x1b[35m",
      "\x1b[33m", "\x1b[37m", "\x1b[90m", "\x1b[94m", "\x1b[92m", "\x1b[96m",
      "\x1b[91m", "\x1b[95m", "\x1b[93m", "\x1b[97m",
  };
  return escapes[paletteColor & 15];
}

}  // namespace kav
