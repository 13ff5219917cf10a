// TKavMapFile: the symbol map of an executable, to name code addresses in
// log lines by unit (source file), symbol (function) and source line.
//
// A map is read from the linker's text map beside the executable (".map"),
// from the compact binary form of it (".mab": one KavLZ container of
// varint-coded sorted offsets), or from such a compact map appended to the
// executable itself, which is where the build puts the map it generates from
// the binary's own symbol table and line tables (log/tool/KavMapGen.cpp).
// A compact map is decoded whole into temporaries and checked (sorted,
// non-overlapping, arrays of equal length) before it replaces anything, so a
// damaged or truncated one is refused as a whole and never read past its end.
//
// Offsets are signed 32-bit distances from the module's code base: for the
// running program, its load address, so that offsets are the addresses the
// ELF file itself gives.
//
// Threads: one process-wide map (the running program's) is loaded once,
// under a lock, by the first log that opens its file; afterwards it is only
// read, by any thread, and lookups allocate nothing. Other instances belong
// to their creator.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/KavStream.h"
#include "core/KavTextWriter.h"
#include "core/KavTypes.h"

namespace kav {

struct TKavMapSymbol {
  RawUTF8 Name;
  int32_t Start = 0;
  int32_t Stop = 0;  // inclusive
};

struct TKavMapUnit {
  TKavMapSymbol Symbol;  // the unit's name and code range
  RawUTF8 FileName;      // the source file, as the map gives it
  // Source lines and the offsets they begin at, in ascending offset order.
  std::vector<int32_t> Line;
  std::vector<int32_t> Addr;
};

class TKavMapFile {
 public:
  // An empty map (no debug information).
  TKavMapFile() = default;
  // Loads the map of aExeName (empty: the running program, whose load
  // address becomes the code base). With MabCreate, a map parsed from the
  // ".map" text is saved as ".mab" (best effort).
  TKavMapFile(const RawUTF8& aExeName, bool MabCreate);
  TKavMapFile(const TKavMapFile&) = delete;
  TKavMapFile& operator=(const TKavMapFile&) = delete;

  // Replaces the content with these entries once they are checked: symbols
  // sorted by Start, aliases at one address folded, every Stop the next
  // Start - 1 (the last symbol ends at the last unit's end when that is
  // further). Units must already be sorted and must not overlap. False
  // (nothing changed) when they do not hold.
  bool Assign(std::vector<TKavMapSymbol> symbols, std::vector<TKavMapUnit> units);
  // Decodes one compact container (at the start of data, or the one whose
  // trailer ends data); false with the reason in LoadError() when it is
  // damaged, and then nothing changes.
  bool LoadFromCompact(std::string_view data);
  // Parses the linker's text map; true when symbols were found.
  bool LoadFromMapText(std::string_view text);

  // Empty name: the running program's name plus ".mab". Returns the name.
  RawUTF8 SaveToFile(const RawUTF8& aFileName = "") const;
  void SaveToStream(TStream& aStream) const;
  // The compact container, as SaveToStream writes it.
  RawByteString SaveToCompact() const;
  // Appends the compact map to an executable, replacing one already there;
  // the file is replaced through a temporary copy (mode kept), never
  // rewritten in place. Nothing happens for a missing file; errors raise.
  void SaveToExe(const RawUTF8& aExeName) const;
  // {"Symbols":[...],"Units":[...]}.
  void SaveToJson(TTextWriter& W) const;
  void SaveToJson(const RawUTF8& aJsonFile, bool aHumanReadable) const;

  // Index of the symbol (unit) holding the offset, or -1; LineNumber is 0
  // when the line is unknown.
  int FindSymbol(int32_t aAddressOffset) const noexcept;
  int FindUnit(int32_t aAddressOffset, int& LineNumber) const noexcept;
  // "file - Unit.Symbol (line)", or empty without debug information.
  RawUTF8 FindLocation(const void* aAddressAbsolute) const;

  // The process-wide map (the running program's), created on first call.
  static const TKavMapFile& Process();
  // The process-wide map if it was created, else null.
  static const TKavMapFile* ProcessIfLoaded() noexcept;
  // Writes one resolved address through the process-wide map (see .cpp).
  // True when something was written.
  static bool Log(TTextWriter& W, const void* aAddressAbsolute, bool AllowNotCodeAddr);
  // The same for a return address (a stack frame, a caller, a throw): the
  // address is written, the call before it is resolved. Without the
  // process-wide map: the address and a blank.
  static bool LogReturnAddress(TTextWriter& W, const void* aReturnAddress,
                               bool AllowNotCodeAddr = false);
  // What Log writes, through this map.
  bool LogTo(TTextWriter& W, const void* aAddressAbsolute, bool AllowNotCodeAddr) const {
    return LogAddress(W, aAddressAbsolute, uintptr_t(aAddressAbsolute), AllowNotCodeAddr);
  }
  // The address minus the process-wide map's code base (0 without that map).
  static int64_t AbsoluteToOffset(const void* aAddressAbsolute) noexcept;

  const RawUTF8& FileName() const noexcept { return fMapFile; }
  bool HasDebugInfo() const noexcept { return fHasDebugInfo; }
  const std::vector<TKavMapSymbol>& Symbols() const noexcept { return fSymbol; }
  const std::vector<TKavMapUnit>& Units() const noexcept { return fUnit; }
  // Why the last compact map read was refused (empty when none was).
  const RawUTF8& LoadError() const noexcept { return fLoadError; }
  uintptr_t CodeOffset() const noexcept { return fCodeOffset; }
  int UnitKavLogIndex() const noexcept { return fUnitKavLogIndex; }

 private:
  // Writes what Log writes, for this map.
  // Writes `shown` and the names found at `lookup`.
  bool LogAddress(TTextWriter& W, const void* shown, uintptr_t lookup, bool AllowNotCodeAddr) const;
  void Commit(std::vector<TKavMapSymbol>&& symbols, std::vector<TKavMapUnit>&& units);
  bool LoadCompactFile(const RawUTF8& fileName, bool wholeFileIsMap);

  RawUTF8 fMapFile;
  std::vector<TKavMapSymbol> fSymbol;
  std::vector<TKavMapUnit> fUnit;
  int fUnitKavLogIndex = -1;
  int fUnitSystemIndex = -1;
  uintptr_t fCodeOffset = 0;
  bool fHasDebugInfo = false;
  RawUTF8 fLoadError;
};

}  // namespace kav
