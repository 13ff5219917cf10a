/*
 * Turns code addresses into unit, symbol and line names for the log, from a linker's text map, a
 * compact file beside the program or a compact copy inside it. Both parsers build candidate lists
 * and hand them over to Commit once checked, so refused input leaves the current lists as they
 * were. Addresses are 32-bit offsets from fCodeOffset, and lookups are binary searches that rely
 * on ascending symbols, units and line addresses. Saving writes the same lists as varints in a
 * compressed container. Process builds one shared map under a lock and publishes it through an
 * atomic pointer, which the static logging methods read without locking.
 */
#include "log/KavMapFile.h"

#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cstring>
#include <mutex>

#include "compress/KavLZStream.h"
#include "core/KavAtomicFile.h"
#include "core/KavFileBuffer.h"
#include "core/KavVarInt.h"
#include "log/KavLogInternal.h"

namespace kav {

namespace {

// The name of the logging units, whose frames a stack trace leaves out.
constexpr std::string_view LOG_UNIT = "KavLog";

// The constructor holds this from its date checks to the optional save, so two threads do not
// parse and write the same .mab file at once.
std::mutex& LoadLock() {
  static std::mutex lock;
  return lock;
}

// Null until Process has built its map completely; readers must cope with that.
std::atomic<const TKavMapFile*> gProcessMap{nullptr};

// A dot counts as an extension only after the last slash: "/opt/app.bin" with ".map" gives
// "/opt/app.map", and "/opt/v1.2/app" gives "/opt/v1.2/app.map".
RawUTF8 WithExtension(const RawUTF8& exe, const char* ext) {
  size_t slash = exe.rfind('/');
  size_t dot = exe.rfind('.');
  if (dot == RawUTF8::npos || (slash != RawUTF8::npos && dot < slash)) return exe + ext;
  return exe.substr(0, dot) + ext;
}

// Modification time in nanoseconds; 0 for a missing file (the oldest date).
int64_t FileDate(const RawUTF8& name) {
  struct stat st;
  if (::stat(name.c_str(), &st) != 0) return 0;
  return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Receives the load bias, the difference between run-time addresses and those in the executable
// file. A non-zero result ends dl_iterate_phdr.
int ProgramBias(dl_phdr_info* info, size_t, void* data) {
  *static_cast<uintptr_t*>(data) = uintptr_t(info->dlpi_addr);
  return 1;  // the first entry is the program itself
}

// ---------------------------------------------------------------- encoding

// A list: count, the names, then the first Start, the differences between
// Starts and the last range's length, as varints in one direct write.
void WriteList(TFileBufferWriter& w, const std::vector<const TKavMapSymbol*>& list) {
  // Ranges 16..47, 48..111 and 112..127 are stored as 16, 32, 64 and 15. No other Stop is written:
  // ReadList sets it to the next Start minus 1, so a gap between two ranges does not survive a
  // save. The list must be in strictly ascending order of Start.
  size_t n = list.size();
  w.WriteVarUInt32(uint32_t(n));
  if (n == 0) return;
  for (const TKavMapSymbol* s : list) {
    w.WriteVarUInt32(uint32_t(s->Name.size()));
    w.Write(s->Name.data(), s->Name.size());
  }
  // n + 1 numbers of up to 5 bytes each.
  uint8_t* start = w.WriteDirectStart((n + 1) * MaxVarUInt32Bytes);
  uint8_t* p = EncodeVarUInt32(uint32_t(list[0]->Start), start);
  for (size_t i = 1; i < n; i++)
    p = EncodeVarUInt32(uint32_t(list[i]->Start - list[i - 1]->Start), p);
  p = EncodeVarUInt32(uint32_t(list[n - 1]->Stop - list[n - 1]->Start), p);
  w.WriteDirectEnd(size_t(p - start));
}

// Bytes after the decoded content (0xFF: a varint that never ends).
constexpr size_t GUARD_BYTES = 16;

// Bounds-checked reading of the decoded content, which is followed by
// GUARD_BYTES readable bytes.
class TCursor {
 public:
  // A null fP is the failed state. It sticks: further reads fail as well and Left returns 0, so a
  // caller may chain reads and test the outcome once.
  explicit TCursor(std::string_view data)
      : fP(reinterpret_cast<const uint8_t*>(data.data())), fEnd(fP + data.size()) {}
  bool VarUInt32(uint32_t& v) {
    const uint8_t* next = fP ? DecodeVarUInt32(fP, fEnd, v) : nullptr;
    fP = next;
    return next != nullptr;
  }
  bool Text(RawUTF8& text) {
    uint32_t len;
    // The length is checked against the bytes left before the text is allocated.
    if (!VarUInt32(len) || len > size_t(fEnd - fP)) return Fail();
    text.assign(reinterpret_cast<const char*>(fP), len);
    fP += len;
    return true;
  }
  // An integer array as TFileBufferWriter::WriteVarUInt32Array writes it.
  // The reader sees the guard bytes that follow the content too, so that a
  // read running past the content shows as a position past its end.
  bool Array(std::vector<int32_t>& values) {
    if (!fP) return false;
    TFileBufferReader r;
    r.OpenFrom(fP, size_t(fEnd - fP) + GUARD_BYTES);
    // A step layout takes no bytes per value: its count is bounded by the rest.
    r.SetMaxArrayCount(uint32_t(std::min<size_t>(size_t(fEnd - fP) * 8 + 16, 64u << 20)));
    // The reader's exceptions become the cursor's failed state, so damaged arrays are reported the
    // same way as damaged names.
    try {
      values.clear();
      int64_t count = r.ReadVarUInt32Array(values);
      if (count < 0) return Fail();
      // Makes the size match the count read; the comparison of Line and Addr sizes in
      // LoadFromCompact depends on it.
      values.resize(size_t(count));
    } catch (const std::exception&) {
      return Fail();
    }
    int64_t used = r.CurrentPosition();
    if (used < 0 || size_t(used) > size_t(fEnd - fP)) return Fail();
    fP += used;
    return true;
  }
  size_t Left() const { return fP ? size_t(fEnd - fP) : 0; }
  bool Ok() const { return fP != nullptr; }
  bool Fail() {
    fP = nullptr;
    return false;
  }

 private:
  const uint8_t* fP;
  const uint8_t* fEnd;
};

// Reads one list into `out`, every Stop but the last set from the next Start.
bool ReadList(TCursor& c, std::vector<TKavMapSymbol*>& out, const char*& error) {
  // The caller must have sized out to the stored count. Numbers 16, 32, 64 and 15 for three names
  // give the ranges 16..47, 48..111 and 112..127. On failure error points to a constant text and
  // out may be partly filled.
  uint32_t n;
  if (!c.VarUInt32(n)) return (error = "truncated count"), false;
  // Each entry takes at least two bytes (name length, Start difference).
  if (n > c.Left() / 2) return (error = "count larger than the content"), false;
  if (out.size() != n) return (error = "unit count differs"), false;
  for (uint32_t i = 0; i < n; i++)
    if (!c.Text(out[i]->Name)) return (error = "truncated name"), false;
  if (n == 0) return true;
  uint32_t first;
  if (!c.VarUInt32(first) || first > INT32_MAX) return (error = "bad first offset"), false;
  int64_t at = first;
  out[0]->Start = int32_t(at);
  for (uint32_t i = 1; i < n; i++) {
    uint32_t d;
    if (!c.VarUInt32(d)) return (error = "truncated offsets"), false;
    // A zero difference would give the previous entry a Stop below its Start and leave two entries
    // with the same Start.
    if (d == 0) return (error = "offsets not ascending"), false;
    // The sum is 64-bit, so a large difference cannot wrap before the range check on the next
    // line.
    at += d;
    if (at > INT32_MAX) return (error = "offset out of range"), false;
    out[i]->Start = int32_t(at);
    out[i - 1]->Stop = int32_t(at - 1);
  }
  uint32_t len;
  if (!c.VarUInt32(len) || at + len > INT32_MAX) return (error = "bad last length"), false;
  out[n - 1]->Stop = int32_t(at + len);
  return true;
}

// One search serves symbols and units; get picks the range out of an entry. The entries must be
// sorted by Start and must not overlap. The result is an index, or -1 when no range holds the
// offset.
template <class T>
int FindRange(const std::vector<T>& v, int32_t offset, const TKavMapSymbol& (*get)(const T&)) {
  if (v.empty() || offset < get(v.front()).Start || offset > get(v.back()).Stop) return -1;
  size_t lo = 0, hi = v.size();  // first entry with Start > offset
  // lo ends just after the last entry whose Start is not above the offset: with ranges 16..47 and
  // 48..111, offset 50 ends with lo = 2 and the candidate is entry 1.
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (get(v[mid]).Start <= offset)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo == 0) return -1;
  const TKavMapSymbol& s = get(v[lo - 1]);
  // Units may leave gaps, so the candidate can end before the offset.
  return offset <= s.Stop ? int(lo - 1) : -1;
}

const TKavMapSymbol& OfSymbol(const TKavMapSymbol& s) { return s; }
const TKavMapSymbol& OfUnit(const TKavMapUnit& u) { return u.Symbol; }

void AddPositive(TTextWriter& W, int value) { W.Add(int32_t(value)); }

}  // namespace

// ---------------------------------------------------------------- loading

TKavMapFile::TKavMapFile(const RawUTF8& aExeName, bool MabCreate) {
  RawUTF8 exe = aExeName;
  // An empty name stands for the running program, and only then is the load bias taken into
  // account; for another executable fCodeOffset is not set here.
  if (exe.empty()) {
    exe = logimpl::ExecutablePath();
    uintptr_t bias = 0;
    dl_iterate_phdr(ProgramBias, &bias);
    fCodeOffset = bias;
  }
  RawUTF8 mapName = WithExtension(exe, ".map");
  RawUTF8 mabName = WithExtension(exe, ".mab");
  std::lock_guard lock(LoadLock());
  int64_t mapDate = FileDate(mapName);
  bool parsed = false;
  // The text map is parsed only when strictly newer than the .mab file. Without a .mab file its
  // date is 0, so any dated text map qualifies.
  if (mapDate != 0 && mapDate > FileDate(mabName)) {
    TMemoryMap text;
    // The parser copies the names it keeps, so the mapping may end with this block.
    if (text.Map(mapName) && LoadFromMapText(text.View())) {
      fMapFile = mapName;
      parsed = true;
    }
  }
  // Reached also when the newer text map could not be used: an older .mab file is then still
  // better than none.
  if (!parsed && FileDate(mabName) != 0 && LoadCompactFile(mabName, true)) {
    fMapFile = mabName;
    MabCreate = false;
  }
  // The copy appended to the executable is the last resort, tried only while no symbols are
  // loaded.
  if (fSymbol.empty() && LoadCompactFile(exe, false)) {
    fMapFile = exe;
    MabCreate = false;
  }
  if (fSymbol.empty()) {
    fMapFile.clear();
    fHasDebugInfo = false;
    return;
  }
  // Only a text map parsed in this call is converted, so the next start can take the faster .mab
  // path.
  if (MabCreate && parsed) {
    // Best effort: the program's folder is often read-only, and the map in
    // memory serves either way.
    try {
      SaveToFile(mabName);
    } catch (const std::exception&) {
    }
  }
}

bool TKavMapFile::LoadCompactFile(const RawUTF8& fileName, bool wholeFileIsMap) {
  TMemoryMap file;
  if (!file.Map(fileName)) return false;
  std::string_view data = file.View();
  if (!wholeFileIsMap) {
    // Only a container whose trailer ends the file: an executable without a
    // map is no error.
    if (data.size() < KAVLZ_STREAM_HEADER_SIZE + KAVLZ_STREAM_TRAILER_SIZE) return false;
    // The container's trailer ends with its magic number. memcpy is used because these four bytes
    // need not be aligned.
    uint32_t magic;
    std::memcpy(&magic, data.data() + data.size() - 4, 4);
    if (magic != KAVLZ_MAGIC_SYMBOLMAP) return false;
  }
  if (LoadFromCompact(data)) return true;
  fLoadError = fileName + ": " + fLoadError;
  return false;
}

bool TKavMapFile::LoadFromCompact(std::string_view data) {
  fLoadError.clear();
  RawByteString content;
  size_t position = 0;
  if (!KavLZStreamRead(data.data(), data.size(), position, KAVLZ_MAGIC_SYMBOLMAP, content)) {
    fLoadError = "damaged or truncated symbol map container";
    return false;
  }
  // Taken before the guard bytes are appended, so that the cursor's end is the end of the real
  // content.
  const size_t contentSize = content.size();
  content.append(GUARD_BYTES, char(0xFF));
  // The view must be made after the append, which may move the string's memory.
  const std::string_view body(content.data(), contentSize);
  TCursor c(body);
  const char* error = nullptr;
  std::vector<TKavMapSymbol> symbols;
  std::vector<TKavMapUnit> units;
  uint32_t n;
  // The counts are read twice: once to size the arrays, once by ReadList.
  {
    TCursor peek(body);
    // The limit is checked before the resize, so a damaged count cannot ask for a huge array: with
    // 10 bytes left, at most 5 entries pass.
    if (!peek.VarUInt32(n) || n > peek.Left() / 2) error = "bad symbol count";
  }
  if (!error) {
    symbols.resize(n);
    std::vector<TKavMapSymbol*> list;
    for (TKavMapSymbol& s : symbols) list.push_back(&s);
    ReadList(c, list, error);
  }
  if (!error) {
    // A copy of c reads the count ahead, and c itself stays before it for ReadList.
    TCursor peek = c;
    if (!peek.VarUInt32(n) || n > peek.Left() / 2) error = "bad unit count";
  }
  if (!error) {
    units.resize(n);
    std::vector<TKavMapSymbol*> list;
    for (TKavMapUnit& u : units) list.push_back(&u.Symbol);
    ReadList(c, list, error);
  }
  // Stops at the first error, so that its text is the one reported.
  for (size_t i = 0; !error && i < units.size(); i++) {
    TKavMapUnit& u = units[i];
    if (!c.Text(u.FileName) || !c.Array(u.Line) || !c.Array(u.Addr)) {
      error = "truncated unit lines";
    } else if (u.Line.size() != u.Addr.size()) {
      // FindUnit reads Line at an index found in Addr, so the two must have the same size.
      error = "line and address counts differ";
    } else if (!std::is_sorted(u.Addr.begin(), u.Addr.end())) {
      // The binary search in FindUnit needs this order; equal addresses are accepted.
      error = "line addresses not ascending";
    }
  }
  // Leftover bytes mean that the content was not laid out as read here, even if each field looked
  // valid.
  if (!error && c.Left() != 0) error = "unexpected bytes after the map";
  if (error) {
    fLoadError = RawUTF8("symbol map refused: ") + error;
    return false;
  }
  Commit(std::move(symbols), std::move(units));
  return true;
}

// Symbols may come in any order and with repeated addresses, but units must already be sorted.
// False means that the current map was left untouched.
bool TKavMapFile::Assign(std::vector<TKavMapSymbol> symbols, std::vector<TKavMapUnit> units) {
  for (size_t i = 0; i < units.size(); i++) {
    const TKavMapSymbol& s = units[i].Symbol;
    // Requiring each Start to lie above the previous Stop checks both the order and the absence of
    // overlaps; gaps are accepted.
    if (s.Stop < s.Start || (i > 0 && s.Start <= units[i - 1].Symbol.Stop)) return false;
    if (units[i].Line.size() != units[i].Addr.size() ||
        !std::is_sorted(units[i].Addr.begin(), units[i].Addr.end()))
      return false;
  }
  // The sort is stable, so among symbols at one address the first one listed comes first and gives
  // its name to the merged entry.
  std::stable_sort(symbols.begin(), symbols.end(),
                   [](const TKavMapSymbol& a, const TKavMapSymbol& b) { return a.Start < b.Start; });
  // Aliases (constructor variants, folded identical code) keep the first name.
  size_t kept = 0;
  // Compacts in place: Starts 16, 16 and 48 end with kept = 2, the second entry merged into the
  // first and the third moved down to index 1.
  for (size_t i = 0; i < symbols.size(); i++) {
    if (kept > 0 && symbols[kept - 1].Start == symbols[i].Start) {
      symbols[kept - 1].Stop = std::max(symbols[kept - 1].Stop, symbols[i].Stop);
      continue;
    }
    if (kept != i) symbols[kept] = std::move(symbols[i]);
    kept++;
  }
  symbols.resize(kept);
  // Each symbol reaches up to the next one: Starts 16 and 48 give 16..47. This runs after the
  // merge, as two equal Starts would produce a Stop below the Start.
  for (size_t i = 0; i + 1 < symbols.size(); i++) symbols[i].Stop = symbols[i + 1].Start - 1;
  if (!symbols.empty()) {
    TKavMapSymbol& last = symbols.back();
    // No symbol follows the last one, so the end of the last unit bounds it where units are known.
    if (!units.empty()) last.Stop = std::max(last.Stop, units.back().Symbol.Stop);
    if (last.Stop < last.Start) last.Stop = last.Start;
  }
  Commit(std::move(symbols), std::move(units));
  return true;
}

void TKavMapFile::Commit(std::vector<TKavMapSymbol>&& symbols, std::vector<TKavMapUnit>&& units) {
  fSymbol = std::move(symbols);
  fUnit = std::move(units);
  fSymbol.shrink_to_fit();
  fUnit.shrink_to_fit();
  // Indexes from a map loaded earlier would point into the wrong list, so both are cleared before
  // the search; the first unit of each name wins.
  fUnitKavLogIndex = fUnitSystemIndex = -1;
  for (size_t i = 0; i < fUnit.size(); i++) {
    if (fUnitKavLogIndex < 0 && fUnit[i].Symbol.Name == LOG_UNIT) fUnitKavLogIndex = int(i);
    if (fUnitSystemIndex < 0 && fUnit[i].Symbol.Name == "System") fUnitSystemIndex = int(i);
  }
  // Units alone do not count: without symbols the map is treated as having no debug information.
  fHasDebugInfo = !fSymbol.empty();
}

// ---------------------------------------------------------------- text map

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Compares a heading at p, ignoring case; a blank of the heading matches
// any run of blanks.
bool MatchHeading(std::string_view line, std::string_view heading) {
  // The heading must be given in capitals, because only the line is converted. Text after the
  // heading is ignored, so this is a prefix match.
  size_t i = 0;
  for (size_t h = 0; h < heading.size(); h++) {
    if (heading[h] == ' ') {
      if (i >= line.size() || !IsBlank(line[i])) return false;
      while (i < line.size() && IsBlank(line[i])) i++;
      continue;
    }
    // The cast matters: toupper is undefined for the negative values a plain char may hold.
    if (i >= line.size() || std::toupper(uint8_t(line[i])) != heading[h]) return false;
    i++;
  }
  return true;
}

void SkipBlanks(std::string_view& s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
}

// Moves s forward only on success, though v may already hold a partial value on failure. Eight
// digits fill the 32 bits exactly.
bool Hex8(std::string_view& s, uint32_t& v) {
  if (s.size() < 8) return false;
  v = 0;
  for (size_t i = 0; i < 8; i++) {
    char c = s[i];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                   : -1;
    if (d < 0) return false;
    v = v << 4 | uint32_t(d);
  }
  s.remove_prefix(8);
  return true;
}

// "0001:" and 8 hexadecimal digits: an offset in the code segment.
bool CodeAddress(std::string_view& s, int32_t& offset) {
  // 13 is five characters of segment prefix and eight digits; "0001:00000010" gives 16. Other
  // segments are refused, and s is unchanged on failure.
  if (s.size() < 13 || s.substr(0, 5) != "0001:") return false;
  std::string_view rest = s.substr(5);
  uint32_t v;
  if (!Hex8(rest, v) || v > INT32_MAX) return false;
  s = rest;
  offset = int32_t(v);
  return true;
}

// Does not skip leading blanks: at a blank or at the end of the text the word is empty, which
// callers test for.
std::string_view Word(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && !IsBlank(s[n])) n++;
  std::string_view w = s.substr(0, n);
  s.remove_prefix(n);
  return w;
}

bool Decimal(std::string_view& s, int32_t& v) {
  size_t n = 0;
  // Ten digits at most keep the 64-bit sum from overflowing; the result is then limited to 32
  // bits.
  int64_t r = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9' && n < 10) r = r * 10 + (s[n++] - '0');
  if (n == 0 || r > INT32_MAX) return false;
  s.remove_prefix(n);
  v = int32_t(r);
  return true;
}

}  // namespace

bool TKavMapFile::LoadFromMapText(std::string_view text) {
  // The parser is a small state machine: a heading opens a section, a blank line closes it, and
  // text outside the three known sections is passed over.
  enum { None, Segments, Publics, Lines } section = None;
  std::vector<TKavMapSymbol> symbols;
  std::vector<TKavMapUnit> units;
  auto unitIndex = [&units](std::string_view name) -> int {
    for (size_t i = 0; i < units.size(); i++)
      if (units[i].Symbol.Name == name) return int(i);
    return -1;
  };
  int lineUnit = -1;
  int skip = 0;  // lines still to skip after a heading
  while (!text.empty()) {
    // Without a final line break eol is npos: substr takes the whole rest and the next statement
    // empties text, which ends the loop.
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Must precede the blank-line test: a blank line right after a heading would otherwise close
    // the section at once.
    if (skip > 0) {
      skip--;
      continue;
    }
    while (!line.empty() && uint8_t(line.front()) <= ' ') line.remove_prefix(1);
    if (section != None && line.empty()) {
      section = None;
      continue;
    }
    if (section == None) {
      if (MatchHeading(line, "DETAILED MAP OF SEGMENTS")) {
        section = Segments;
        skip = 1;
      } else if (MatchHeading(line, "ADDRESS PUBLICS BY VALUE")) {
        section = Publics;
        skip = 1;
      } else if (MatchHeading(line, "LINE NUMBERS FOR")) {
        // "Line numbers for Unit(file) segment .text"
        std::string_view rest = line.substr(std::min(line.size(), size_t(16)));
        SkipBlanks(rest);
        size_t open = rest.find('(');
        size_t close = rest.find(')');
        if (open == std::string_view::npos || close == std::string_view::npos || close < open)
          continue;
        std::string_view name = rest.substr(0, open);
        while (!name.empty() && IsBlank(name.back())) name.remove_suffix(1);
        lineUnit = unitIndex(name);
        // A unit already seen gets more lines. One first met here has no range yet and needs a
        // segment line, before or after, to receive one.
        if (lineUnit < 0) {
          units.emplace_back();
          units.back().Symbol.Name = RawUTF8(name);
          lineUnit = int(units.size() - 1);
        }
        // The first file named for a unit is kept; lines listed under further files join the same
        // tables.
        if (units[size_t(lineUnit)].FileName.empty())
          units[size_t(lineUnit)].FileName = RawUTF8(rest.substr(open + 1, close - open - 1));
        section = Lines;
        skip = 1;
      }
      continue;
    }
    int32_t start;
    if (section == Segments) {
      uint32_t length;
      if (!CodeAddress(line, start)) continue;
      SkipBlanks(line);
      // A zero length would put Stop below Start, and Assign would then refuse the whole map. The
      // end is computed in 64 bits so that it cannot wrap.
      if (!Hex8(line, length) || length == 0 || int64_t(start) + length - 1 > INT32_MAX) continue;
      size_t m = line.find("M=");
      if (m == std::string_view::npos) continue;
      std::string_view rest = line.substr(m + 2);
      std::string_view name = Word(rest);
      if (name.empty()) continue;
      int i = unitIndex(name);
      if (i < 0) {
        units.emplace_back();
        i = int(units.size() - 1);
      }
      // Start 16 with length 32 gives 16..47, both ends included. A second segment line with the
      // same name replaces the range but leaves the unit's line tables alone.
      units[size_t(i)].Symbol = {RawUTF8(name), start, int32_t(start + int64_t(length) - 1)};
    } else if (section == Publics) {
      if (!CodeAddress(line, start)) continue;
      SkipBlanks(line);
      std::string_view name = Word(line);
      if (name.empty() || name[0] == '$' || name[0] == '?') continue;
      size_t dot = name.find('.');
      // Cuts the text up to the first dot: "Unit.Class.Method" becomes "Class.Method". A name that
      // ends at its first dot is kept whole.
      if (dot != std::string_view::npos && dot + 1 < name.size()) name.remove_prefix(dot + 1);
      // Publics carry no length, so Stop equals Start until Assign stretches it to the next
      // symbol.
      symbols.push_back({RawUTF8(name), start, start});
    } else if (lineUnit >= 0) {
      TKavMapUnit& u = units[size_t(lineUnit)];
      for (;;) {
        SkipBlanks(line);
        int32_t number;
        if (line.empty() || !Decimal(line, number)) break;
        SkipBlanks(line);
        if (!CodeAddress(line, start)) break;
        if (start == 0) continue;
        if (u.Line.size() == u.Line.capacity()) {
          // Grows by an eighth plus 256, so capacity 256 is followed by 544 (256 + 32 + 256).
          u.Line.reserve(u.Line.size() + u.Line.size() / 8 + 256);
          u.Addr.reserve(u.Line.capacity());
        }
        u.Line.push_back(number);
        u.Addr.push_back(start);
      }
    }
  }
  // Units without a range must go: two of them would both be 0..0, which Assign refuses as an
  // overlap.
  std::erase_if(units, [](const TKavMapUnit& u) { return u.Symbol.Start == 0 && u.Symbol.Stop == 0; });
  std::stable_sort(units.begin(), units.end(), [](const TKavMapUnit& a, const TKavMapUnit& b) {
    return a.Symbol.Start < b.Symbol.Start;
  });
  for (TKavMapUnit& u : units) {
    // Line tables are not always in address order.
    std::vector<size_t> order(u.Addr.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&u](size_t a, size_t b) { return u.Addr[a] < u.Addr[b]; });
    std::vector<int32_t> line(order.size()), addr(order.size());
    for (size_t i = 0; i < order.size(); i++) {
      line[i] = u.Line[order[i]];
      addr[i] = u.Addr[order[i]];
    }
    u.Line = std::move(line);
    u.Addr = std::move(addr);
  }
  // A text without usable publics is reported as not loaded, and the constructor goes on to the
  // compact forms.
  if (symbols.empty()) return false;
  return Assign(std::move(symbols), std::move(units));
}

// ---------------------------------------------------------------- saving

void TKavMapFile::SaveToStream(TStream& aStream) const {
  RawByteString compact = SaveToCompact();
  aStream.WriteBuffer(compact.data(), compact.size());
}

// The order is the file format: symbols, units, then for each unit its file name, lines and
// addresses. LoadFromCompact reads them in this sequence, so a change here needs the same change
// there.
RawByteString TKavMapFile::SaveToCompact() const {
  TRawByteStringStream content;
  {
    TFileBufferWriter w(content, 1 << 20);
    std::vector<const TKavMapSymbol*> list;
    for (const TKavMapSymbol& s : fSymbol) list.push_back(&s);
    WriteList(w, list);
    list.clear();
    for (const TKavMapUnit& u : fUnit) list.push_back(&u.Symbol);
    WriteList(w, list);
    for (const TKavMapUnit& u : fUnit) {
      w.WriteVarUInt32(uint32_t(u.FileName.size()));
      w.Write(u.FileName.data(), u.FileName.size());
      // Line numbers may go back while addresses only rise, and the two arrays are written with
      // different layouts.
      w.WriteVarUInt32Array(u.Line, wkOffsetI);
      w.WriteVarUInt32Array(u.Addr, wkOffsetU);
    }
    // Buffered bytes must reach content before DataString is read below.
    w.Flush();
  }
  RawByteString out;
  const RawByteString& data = content.DataString();
  KavLZStreamWrite(data.data(), data.size(), out, KAVLZ_MAGIC_SYMBOLMAP);
  return out;
}

// An empty name means the .mab file beside the running program, whichever executable this map
// describes. Returns the name used and throws when the write fails.
RawUTF8 TKavMapFile::SaveToFile(const RawUTF8& aFileName) const {
  RawUTF8 name = aFileName.empty() ? WithExtension(logimpl::ExecutablePath(), ".mab") : aFileName;
  std::string error;
  if (!AtomicFileWrite(SaveToCompact(), name, &error))
    throw EKavException("TKavMapFile.SaveToFile: " + error);
  return name;
}

// Does nothing when the executable does not exist; the other failures tested here throw.
void TKavMapFile::SaveToExe(const RawUTF8& aExeName) const {
  struct stat st;
  if (::stat(aExeName.c_str(), &st) != 0) return;
  struct stat self;
  // Device and inode identify the file itself, so the running program is recognised through a link
  // or another path too.
  if (::stat("/proc/self/exe", &self) == 0 && self.st_dev == st.st_dev && self.st_ino == st.st_ino)
    throw EKavException("TKavMapFile.SaveToExe: the running program is not rewritten");
  RawByteString exe = StringFromFile(aExeName);
  // A size that differs from stat's means an incomplete read; writing it back would cut the
  // program short.
  if (exe.size() != size_t(st.st_size))
    throw EKavException("TKavMapFile.SaveToExe: cannot read " + aExeName);
  // A map already appended is replaced, not followed by a second one.
  if (exe.size() > 15) {
    // The last eight bytes of an appended map are its total length and its magic number. With
    // 10000 bytes and a total of 1200, the program is cut back to 8800 once the magic number is
    // found at the start of the map too.
    uint32_t magic, total;
    std::memcpy(&total, exe.data() + exe.size() - 8, 4);
    std::memcpy(&magic, exe.data() + exe.size() - 4, 4);
    if (magic == KAVLZ_MAGIC_SYMBOLMAP && total < exe.size()) {
      uint32_t head;
      std::memcpy(&head, exe.data() + exe.size() - total, 4);
      if (head == KAVLZ_MAGIC_SYMBOLMAP) exe.resize(exe.size() - total);
    }
  }
  exe += SaveToCompact();
  // A copy renamed over the original (which keeps its mode): a failure
  // leaves the old file whole, and a running program's file is not written.
  TAtomicFileWriter out(aExeName);
  out.WriteBuffer(exe.data(), exe.size());
  out.Commit();
}

// Symbol ranges are written with both ends included, and Line and Addr are parallel arrays: entry
// i of one belongs to entry i of the other.
void TKavMapFile::SaveToJson(TTextWriter& W) const {
  auto symbol = [&W](const TKavMapSymbol& s) {
    W.AddShort("{\"Name\":\"");
    W.AddJSONEscape(s.Name);
    W.AddShort("\",\"Start\":");
    W.Add(s.Start);
    W.AddShort(",\"Stop\":");
    W.Add(s.Stop);
    W.Add('}');
  };
  auto ints = [&W](const std::vector<int32_t>& v) {
    W.Add('[');
    for (size_t i = 0; i < v.size(); i++) {
      if (i) W.Add(',');
      W.Add(v[i]);
    }
    W.Add(']');
  };
  W.AddShort("{\"Symbols\":[");
  for (size_t i = 0; i < fSymbol.size(); i++) {
    if (i) W.Add(',');
    symbol(fSymbol[i]);
  }
  W.AddShort("],\"Units\":[");
  for (size_t i = 0; i < fUnit.size(); i++) {
    const TKavMapUnit& u = fUnit[i];
    if (i) W.Add(',');
    W.AddShort("{\"Symbol\":");
    symbol(u.Symbol);
    W.AddShort(",\"FileName\":\"");
    W.AddJSONEscape(u.FileName);
    W.AddShort("\",\"Line\":");
    ints(u.Line);
    W.AddShort(",\"Addr\":");
    ints(u.Addr);
    W.Add('}');
  }
  W.AddShort("]}");
}

void TKavMapFile::SaveToJson(const RawUTF8& aJsonFile, bool aHumanReadable) const {
  auto compact = TTextWriter::CreateOwnedStream(65536);
  SaveToJson(*compact);
  RawUTF8 json = compact->Text();
  if (aHumanReadable) {
    auto pretty = TTextWriter::CreateOwnedStream(65536);
    pretty->AddJSONReformat(json, jsonHumanReadable);
    json = pretty->Text();
  }
  std::string error;
  if (!AtomicFileWrite(json, aJsonFile, &error))
    throw EKavException("TKavMapFile.SaveToJson: " + error);
}

// ---------------------------------------------------------------- lookups

int TKavMapFile::FindSymbol(int32_t aAddressOffset) const noexcept {
  return FindRange<TKavMapSymbol>(fSymbol, aAddressOffset, OfSymbol);
}

int TKavMapFile::FindUnit(int32_t aAddressOffset, int& LineNumber) const noexcept {
  // Set first, so that 0 means "no line known" on every return path.
  LineNumber = 0;
  int u = FindRange<TKavMapUnit>(fUnit, aAddressOffset, OfUnit);
  // An unnamed unit only keeps the room of code that belongs to no unit.
  if (u < 0 || fUnit[size_t(u)].Symbol.Name.empty()) return -1;
  const std::vector<int32_t>& addr = fUnit[size_t(u)].Addr;
  auto it = std::upper_bound(addr.begin(), addr.end(), aAddressOffset);
  if (it != addr.begin()) LineNumber = fUnit[size_t(u)].Line[size_t(it - addr.begin() - 1)];
  return u;
}

RawUTF8 TKavMapFile::FindLocation(const void* aAddressAbsolute) const {
  if (!aAddressAbsolute || !fHasDebugInfo) return {};
  // The subtraction wraps for an address below the code; the signed conversion makes that a
  // negative offset, and the next test drops what 32 bits cannot hold.
  int64_t offset = int64_t(uintptr_t(aAddressAbsolute) - fCodeOffset);
  if (offset < INT32_MIN || offset > INT32_MAX) return {};
  int line;
  int s = FindSymbol(int32_t(offset));
  int u = FindUnit(int32_t(offset), line);
  if (s < 0 && u < 0) return {};
  RawUTF8 r;
  // Builds "file - Unit.Symbol (line)", leaving out the parts that are unknown and a symbol named
  // like its unit.
  if (u >= 0) {
    const TKavMapUnit& unit = fUnit[size_t(u)];
    if (!unit.FileName.empty()) r = unit.FileName + " - ";
    r += unit.Symbol.Name;
    if (s >= 0 && fSymbol[size_t(s)].Name != unit.Symbol.Name) r += "." + fSymbol[size_t(s)].Name;
  } else {
    r = fSymbol[size_t(s)].Name;
  }
  if (line > 0) r += " (" + std::to_string(line) + ")";
  return r;
}

const TKavMapFile& TKavMapFile::Process() {
  // The usual case takes no lock; the acquire load pairs with the release store below, so a
  // non-null pointer shows a completely built map.
  if (const TKavMapFile* map = gProcessMap.load(std::memory_order_acquire)) return *map;
  static std::mutex createLock;
  std::lock_guard lock(createLock);
  // Another thread may have built the map while this one waited for the lock.
  if (const TKavMapFile* map = gProcessMap.load(std::memory_order_acquire)) return *map;
  // Kept to the very end: log lines written while the process ends use it.
  static const TKavMapFile* created = new TKavMapFile("", true);
  gProcessMap.store(created, std::memory_order_release);
  return *created;
}

// Neither loads nor locks: until Process has finished once, the result is null.
const TKavMapFile* TKavMapFile::ProcessIfLoaded() noexcept {
  return gProcessMap.load(std::memory_order_acquire);
}

int64_t TKavMapFile::AbsoluteToOffset(const void* aAddressAbsolute) noexcept {
  const TKavMapFile* map = ProcessIfLoaded();
  // 0 also stands for "no map loaded", so it does not prove that the address is the start of the
  // code.
  return map ? int64_t(uintptr_t(aAddressAbsolute) - map->fCodeOffset) : 0;
}

bool TKavMapFile::Log(TTextWriter& W, const void* aAddressAbsolute, bool AllowNotCodeAddr) {
  const TKavMapFile* map = ProcessIfLoaded();
  // Without a loaded map nothing is written, whereas LogReturnAddress writes the bare address in
  // that case.
  if (!aAddressAbsolute || !map) return false;
  return map->LogAddress(W, aAddressAbsolute, uintptr_t(aAddressAbsolute), AllowNotCodeAddr);
}

bool TKavMapFile::LogReturnAddress(TTextWriter& W, const void* aReturnAddress,
                                   bool AllowNotCodeAddr) {
  if (!aReturnAddress) return false;
  const TKavMapFile* map = ProcessIfLoaded();
  if (!map) {
    W.AddPointer(aReturnAddress);
    W.Add(' ');
    return true;
  }
  // A return address points after its call, which may already be the next line or symbol. If the
  // next symbol starts at 48 and the call ends there, looking up 47 finds the caller. The address
  // shown stays unchanged.
  return map->LogAddress(W, aReturnAddress, uintptr_t(aReturnAddress) - 1, AllowNotCodeAddr);
}

// False means that nothing was written. shown is the address printed and lookup the one searched
// for; they differ for return addresses.
bool TKavMapFile::LogAddress(TTextWriter& W, const void* shown, uintptr_t lookup,
                             bool AllowNotCodeAddr) const {
  const void* aAddressAbsolute = shown;
  if (!aAddressAbsolute) return false;
  if (!fHasDebugInfo) {
    W.AddPointer(aAddressAbsolute);
    W.Add(' ');
    return true;
  }
  int64_t offset = int64_t(lookup - fCodeOffset);
  int s = -1, u = -1, line = 0;
  // Offsets outside the 32-bit range are not searched, and both indexes stay at -1 as for an
  // unknown address.
  if (offset >= 0 && offset <= INT32_MAX) {
    s = FindSymbol(int32_t(offset));
    u = FindUnit(int32_t(offset), line);
  }
  if (s < 0 && u < 0) {
    if (!AllowNotCodeAddr) return false;
    W.AddPointer(aAddressAbsolute);
    W.Add(' ');
    return true;
  }
  // With AllowNotCodeAddr no frame is left out. Otherwise a frame is filtered only when both its
  // unit and symbol are known.
  if (s >= 0 && u >= 0 && !AllowNotCodeAddr) {
    const RawUTF8& unitName = fUnit[size_t(u)].Symbol.Name;
    // The log's own frames, and the run-time's exception machinery.
    if (std::string_view(unitName).starts_with(LOG_UNIT)) return false;
    // Only symbols of the System unit with "Except" in their name are dropped; its other symbols
    // are still shown.
    if (u == fUnitSystemIndex && fSymbol[size_t(s)].Name.find("Except") != RawUTF8::npos)
      return false;
  }
  // Each part ends with a space, as in "address Unit.Symbol (12) ", so that several frames can
  // follow each other on one line.
  W.AddPointer(aAddressAbsolute);
  W.Add(' ');
  if (u >= 0) {
    const RawUTF8& unitName = fUnit[size_t(u)].Symbol.Name;
    W.AddString(unitName);
    if (s >= 0 && fSymbol[size_t(s)].Name != unitName) {
      W.Add('.');
      W.AddString(fSymbol[size_t(s)].Name);
    }
  } else {
    W.AddString(fSymbol[size_t(s)].Name);
  }
  W.Add(' ');
  if (line > 0) {
    W.Add('(');
    AddPositive(W, line);
    W.Add(')');
    W.Add(' ');
  }
  return true;
}

}  // namespace kav
