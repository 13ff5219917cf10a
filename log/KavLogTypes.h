// Log levels, level sets and the small enumerations of the logging layer.
//
// Everything here is immutable data or value types: safe to share between
// threads without synchronisation.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace kav {

// The 32 log levels, in the order that gives each its bit in a level set.
enum TKavLogInfo : uint8_t {
  sllNone,
  sllInfo,
  sllDebug,
  sllTrace,
  sllWarning,
  sllError,
  sllEnter,
  sllLeave,
  sllLastError,
  sllException,
  sllExceptionOS,
  sllMemory,
  sllStackTrace,
  sllFail,
  sllSQL,
  sllCache,
  sllResult,
  sllDB,
  sllHTTP,
  sllClient,
  sllServer,
  sllServiceCall,
  sllServiceReturn,
  sllUserAuth,
  sllCustom1,
  sllCustom2,
  sllCustom3,
  sllCustom4,
  sllNewRun,
  sllDDDError,
  sllDDDInfo,
  sllMonitoring,
};

inline constexpr int KAV_LOG_LEVEL_COUNT = 32;

// A set of levels: bit n stands for the n-th level.
class TKavLogInfos {
 public:
  constexpr TKavLogInfos() = default;
  constexpr explicit TKavLogInfos(uint32_t mask) : fMask(mask) {}
  constexpr TKavLogInfos(std::initializer_list<TKavLogInfo> levels) {
    for (TKavLogInfo l : levels) fMask |= Bit(l);
  }
  static constexpr uint32_t Bit(TKavLogInfo level) { return uint32_t(1) << level; }
  constexpr uint32_t Mask() const { return fMask; }
  constexpr bool Contains(TKavLogInfo level) const { return (fMask & Bit(level)) != 0; }
  constexpr bool Empty() const { return fMask == 0; }
  constexpr TKavLogInfos& Include(TKavLogInfo level) {
    fMask |= Bit(level);
    return *this;
  }
  constexpr TKavLogInfos& Exclude(TKavLogInfo level) {
    fMask &= ~Bit(level);
    return *this;
  }
  friend constexpr TKavLogInfos operator|(TKavLogInfos a, TKavLogInfos b) {
    return TKavLogInfos(a.fMask | b.fMask);
  }
  friend constexpr bool operator==(TKavLogInfos a, TKavLogInfos b) = default;

 private:
  uint32_t fMask = 0;
};

// Every level but sllNone: what the programs use for Level and EchoToConsole.
inline constexpr TKavLogInfos LOG_VERBOSE{0xFFFFFFFEu};
// Levels whose lines carry a stack trace by default.
inline constexpr TKavLogInfos LOG_STACKTRACE{0x20003720u};

// The 7-character text of each level's column.
extern const char LOG_LEVEL_TEXT[KAV_LOG_LEVEL_COUNT][8];
// The console colour of each level, in the 16-colour palette
// (0 black, 1 blue, 2 green, 3 cyan, 4 red ... 15 white).
extern const uint8_t LOG_LEVEL_COLOR[KAV_LOG_LEVEL_COUNT];

inline std::string_view LogLevelText(TKavLogInfo level) {
  return std::string_view(LOG_LEVEL_TEXT[level & 31], 7);
}

// The ANSI escape sequence selecting a palette colour on a terminal:
// the palette stores blue in bit 0 and red in bit 2, ANSI the reverse.
std::string_view LogConsoleColorEscape(uint8_t paletteColor);
// Restores the terminal's default colour (palette colour 7).
inline constexpr std::string_view LOG_CONSOLE_COLOR_RESET = "\x1b[0m";

enum class TKavLogPerThreadMode : uint8_t {
  ptMergedInOneFile,
  ptOneFilePerThread,
  ptIdentifiedInOnFile,
  ptNoThreadProcess,
};
using enum TKavLogPerThreadMode;

enum class TKavLogStackTraceUse : uint8_t { stManualAndAPI, stOnlyAPI, stOnlyManual };
using enum TKavLogStackTraceUse;

enum class TKavLogExistsAction : uint8_t { acOverwrite, acAppend };
using enum TKavLogExistsAction;

}  // namespace kav
