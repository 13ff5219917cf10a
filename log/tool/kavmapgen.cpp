// kavmapgen: builds the compact symbol map of an executable from its own
// symbol table and DWARF line tables, and appends it to the executable (or
// writes it beside it), as the last step of linking a program.
//
//   kavmapgen [--root DIR] [--mab FILE] [--json FILE] EXECUTABLE
//
// Units are the code ranges of each compile unit, named after the source's
// base name ("log/KavLog.cpp" gives "KavLog") with the file name relative to
// DIR; symbols are the demangled function names without their parameters;
// lines are those of the unit's own source file (code inlined from other
// files gets no line). Without line tables, only symbols are written.
#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "log/KavMapFile.h"

namespace {

using kav::TKavMapFile;
using kav::TKavMapSymbol;
using kav::TKavMapUnit;

struct TRange {
  uint64_t Start, End;  // [Start, End)
};

// The demangled name without its parameter list ("ns::f(int) const" -> "ns::f").
std::string ReadableName(const char* mangled) {
  int status = 0;
  char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && d ? d : mangled;
  std::free(d);
  // Parts the compiler split off keep their function's name.
  size_t clone = name.find(" [clone ");
  if (clone != std::string::npos) name.resize(clone);
  size_t close = name.rfind(')');
  if (close == std::string::npos || name.empty() || name[0] == '(') return name;
  int depth = 0;
  for (size_t i = close + 1; i-- > 0;) {
    if (name[i] == ')') depth++;
    if (name[i] == '(' && --depth == 0) {
      if (i > 0) name.resize(i);
      break;
    }
  }
  return name;
}

std::string Normal(const std::string& path) {
  return std::filesystem::path(path).lexically_normal().string();
}

std::string Composed(const char* compDir, const char* name) {
  return Normal(name[0] == '/' || !compDir ? name : std::string(compDir) + "/" + name);
}

// The path relative to root. Objects may come from a compiler cache filled
// by another checkout of the same sources: then the longest tail of the path
// that names a file under root is taken.
std::string RelativeToRoot(const std::string& full, const std::string& root) {
  if (root.empty()) return full;
  if (full.size() > root.size() && full.compare(0, root.size(), root) == 0 &&
      full[root.size()] == '/')
    return full.substr(root.size() + 1);
  for (size_t slash = full.find('/'); slash != std::string::npos;
       slash = full.find('/', slash + 1)) {
    std::string tail = full.substr(slash + 1);
    std::error_code ec;
    if (!tail.empty() && std::filesystem::is_regular_file(root + "/" + tail, ec)) return tail;
  }
  return full;
}

std::vector<TRange> CodeSections(Elf* elf) {
  std::vector<TRange> code;
  Elf_Scn* scn = nullptr;
  while ((scn = elf_nextscn(elf, scn)) != nullptr) {
    GElf_Shdr sh;
    if (gelf_getshdr(scn, &sh) && (sh.sh_flags & SHF_EXECINSTR) && sh.sh_size > 0)
      code.push_back({sh.sh_addr, sh.sh_addr + sh.sh_size});
  }
  return code;
}

bool InCode(const std::vector<TRange>& code, uint64_t a) {
  for (const TRange& r : code)
    if (a >= r.Start && a < r.End) return true;
  return false;
}

std::vector<TKavMapSymbol> Symbols(Elf* elf, const std::vector<TRange>& code) {
  std::vector<TKavMapSymbol> symbols;
  Elf_Scn* scn = nullptr;
  while ((scn = elf_nextscn(elf, scn)) != nullptr) {
    GElf_Shdr sh;
    if (!gelf_getshdr(scn, &sh) || sh.sh_type != SHT_SYMTAB || sh.sh_entsize == 0) continue;
    Elf_Data* data = elf_getdata(scn, nullptr);
    size_t count = sh.sh_size / sh.sh_entsize;
    for (size_t i = 0; data && i < count; i++) {
      GElf_Sym sym;
      if (!gelf_getsym(data, int(i), &sym) || GELF_ST_TYPE(sym.st_info) != STT_FUNC ||
          sym.st_shndx == SHN_UNDEF || sym.st_value == 0 || sym.st_value > INT32_MAX ||
          !InCode(code, sym.st_value))
        continue;
      const char* name = elf_strptr(elf, sh.sh_link, sym.st_name);
      if (!name || !*name) continue;
      int32_t start = int32_t(sym.st_value);
      int64_t stop = int64_t(sym.st_value) + int64_t(sym.st_size ? sym.st_size : 1) - 1;
      symbols.push_back({ReadableName(name), start, int32_t(std::min<int64_t>(stop, INT32_MAX))});
    }
  }
  return symbols;
}

// A piece of code inlined into the unit's own code, and the own line of its call.
struct TInlined {
  uint64_t Start, End;
  int Line;
};

// The outermost inlined calls made from the unit's own file, under `die`.
void CollectInlined(Dwarf_Die* die, Dwarf_Files* files, size_t fileCount, const char* compDir,
                    const std::string& full, std::unordered_map<size_t, bool>& ownFiles,
                    std::vector<TInlined>& out) {
  Dwarf_Die child;
  if (dwarf_child(die, &child) != 0) return;
  do {
    int tag = dwarf_tag(&child);
    if (tag == DW_TAG_inlined_subroutine) {
      Dwarf_Attribute attr;
      Dwarf_Word file = 0, line = 0;
      if (dwarf_formudata(dwarf_attr(&child, DW_AT_call_file, &attr), &file) != 0 ||
          dwarf_formudata(dwarf_attr(&child, DW_AT_call_line, &attr), &line) != 0 ||
          file >= fileCount)
        continue;
      auto known = ownFiles.find(file);
      if (known == ownFiles.end()) {
        const char* name = dwarf_filesrc(files, file, nullptr, nullptr);
        known = ownFiles.emplace(file, name && Composed(compDir, name) == full).first;
      }
      if (!known->second) continue;
      Dwarf_Addr base, low, high;
      ptrdiff_t at = 0;
      while ((at = dwarf_ranges(&child, at, &base, &low, &high)) > 0)
        if (high > low) out.push_back({low, high, int(line)});
    } else if (tag == DW_TAG_subprogram || tag == DW_TAG_lexical_block ||
               tag == DW_TAG_namespace || tag == DW_TAG_class_type ||
               tag == DW_TAG_structure_type || tag == DW_TAG_try_block ||
               tag == DW_TAG_catch_block) {
      CollectInlined(&child, files, fileCount, compDir, full, ownFiles, out);
    }
  } while (dwarf_siblingof(&child, &child) == 0);
}

struct TFragment {
  uint64_t Start, End;
  size_t Cu;
  std::vector<int32_t> Line, Addr;
};

struct TCompileUnit {
  std::string Name, FileName;
};

// Lines: those of the unit's own file. Code inlined from another file takes
// the line of the own-file code before it in the same function (the call
// site), or no line when the function has none before it (an instance of a
// template or inline function of a header).
void Units(Dwarf* dw, const std::vector<TRange>& code, const std::vector<TKavMapSymbol>& symbols,
           const std::string& root, std::vector<TKavMapUnit>& units) {
  std::vector<int64_t> functionStarts;
  for (const TKavMapSymbol& sym : symbols) functionStarts.push_back(sym.Start);
  std::sort(functionStarts.begin(), functionStarts.end());
  auto functionOf = [&functionStarts](uint64_t addr) {
    return std::upper_bound(functionStarts.begin(), functionStarts.end(), int64_t(addr)) -
           functionStarts.begin();
  };
  std::vector<TCompileUnit> cus;
  std::vector<TFragment> fragments;
  Dwarf_Off off = 0, next;
  size_t headerSize;
  while (dwarf_nextcu(dw, off, &next, &headerSize, nullptr, nullptr, nullptr) == 0) {
    Dwarf_Die die;
    Dwarf_Off dieOff = off + headerSize;
    off = next;
    if (!dwarf_offdie(dw, dieOff, &die)) continue;
    const char* name = dwarf_diename(&die);
    if (!name) continue;
    Dwarf_Attribute attr;
    const char* compDir = dwarf_formstring(dwarf_attr(&die, DW_AT_comp_dir, &attr));
    std::string full = Composed(compDir, name);
    Dwarf_Lines* lines;
    size_t count;
    if (dwarf_getsrclines(&die, &lines, &count) != 0 || count == 0) continue;
    TCompileUnit cu;
    cu.Name = std::filesystem::path(full).stem().string();
    cu.FileName = RelativeToRoot(full, root);
    size_t cuIndex = cus.size();
    cus.push_back(cu);
    // The unit's code ranges; those of discarded duplicates point nowhere.
    std::vector<TFragment> own;
    Dwarf_Addr base, low, high;
    ptrdiff_t at = 0;
    while ((at = dwarf_ranges(&die, at, &base, &low, &high)) > 0)
      if (high > low && high <= INT32_MAX && InCode(code, low))
        own.push_back(TFragment{low, high, cuIndex, {}, {}});
    std::sort(own.begin(), own.end(),
              [](const TFragment& a, const TFragment& b) { return a.Start < b.Start; });
    std::vector<TInlined> inlined;
    Dwarf_Files* files;
    size_t fileCount;
    if (dwarf_getsrcfiles(&die, &files, &fileCount) == 0) {
      std::unordered_map<size_t, bool> ownFiles;
      CollectInlined(&die, files, fileCount, compDir, full, ownFiles, inlined);
    }
    std::sort(inlined.begin(), inlined.end(),
              [](const TInlined& a, const TInlined& b) { return a.Start < b.Start; });
    auto callLine = [&inlined](uint64_t addr) {
      auto it = std::upper_bound(inlined.begin(), inlined.end(), addr,
                                 [](uint64_t a, const TInlined& i) { return a < i.Start; });
      return it != inlined.begin() && addr < std::prev(it)->End ? std::prev(it)->Line : 0;
    };
    // The rows come sorted by address (those of discarded code near 0): each
    // goes to the range holding it.
    std::unordered_map<const char*, bool> ownFile;
    size_t r = 0;
    ptrdiff_t function = -1;
    bool ownLineInFunction = false;
    for (size_t i = 0; i < count && r < own.size(); i++) {
      Dwarf_Line* line = dwarf_onesrcline(lines, i);
      Dwarf_Addr addr;
      int number;
      bool end = false;
      if (!line || dwarf_lineaddr(line, &addr) != 0 || dwarf_lineno(line, &number) != 0) continue;
      dwarf_lineendsequence(line, &end);
      while (r < own.size() && addr >= own[r].End) r++;
      if (end || r == own.size() || addr < own[r].Start) continue;
      const char* src = dwarf_linesrc(line, nullptr, nullptr);
      auto known = ownFile.find(src);
      if (known == ownFile.end())
        known = ownFile.emplace(src, src && Composed(compDir, src) == full).first;
      ptrdiff_t fn = functionOf(addr);
      if (fn != function) {
        function = fn;
        ownLineInFunction = false;
      }
      int32_t shown = known->second ? number : callLine(addr);
      if (shown == 0 && ownLineInFunction) continue;  // the line before goes on
      ownLineInFunction = ownLineInFunction || shown != 0;
      TFragment& f = own[r];
      if (!f.Line.empty() && f.Line.back() == shown) continue;
      f.Line.push_back(shown);
      f.Addr.push_back(int32_t(addr));
    }
    for (TFragment& f : own) fragments.push_back(std::move(f));
  }
  std::sort(fragments.begin(), fragments.end(),
            [](const TFragment& a, const TFragment& b) { return a.Start < b.Start; });
  for (TFragment& f : fragments) {
    if (!units.empty() && int64_t(f.Start) <= units.back().Symbol.Stop) continue;  // overlap
    TKavMapUnit* last = units.empty() ? nullptr : &units.back();
    // Alignment padding between two ranges is no gap.
    bool adjacent = last && int64_t(f.Start) <= int64_t(last->Symbol.Stop) + 16;
    if (adjacent && last->Symbol.Name == cus[f.Cu].Name && last->FileName == cus[f.Cu].FileName) {
      // The same unit again right after itself: one range.
      last->Symbol.Stop = int32_t(f.End - 1);
      for (size_t i = 0; i < f.Line.size(); i++) {
        if (!last->Line.empty() && last->Line.back() == f.Line[i]) continue;
        last->Line.push_back(f.Line[i]);
        last->Addr.push_back(f.Addr[i]);
      }
      continue;
    }
    if (last && !adjacent) {
      // Code without line tables (libraries built without them) lies in
      // between: an unnamed unit keeps it out of its neighbour, which would
      // otherwise reach up to the next unit once the map is read back.
      TKavMapUnit gap;
      gap.Symbol = {"", last->Symbol.Stop + 1, int32_t(f.Start - 1)};
      units.push_back(std::move(gap));
    }
    TKavMapUnit u;
    u.Symbol = {cus[f.Cu].Name, int32_t(f.Start), int32_t(f.End - 1)};
    u.FileName = cus[f.Cu].FileName;
    u.Line = std::move(f.Line);
    u.Addr = std::move(f.Addr);
    units.push_back(std::move(u));
  }
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "kavmapgen: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root, mab, json, exe;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if ((a == "--root" || a == "--mab" || a == "--json") && i + 1 < argc) {
      std::string& dest = a == "--root" ? root : a == "--mab" ? mab : json;
      dest = argv[++i];
    } else if (!a.empty() && a[0] != '-' && exe.empty()) {
      exe = a;
    } else {
      return Fail("usage: kavmapgen [--root DIR] [--mab FILE] [--json FILE] EXECUTABLE");
    }
  }
  if (exe.empty()) return Fail("no executable given");
  if (!root.empty()) root = Normal(root);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  elf_version(EV_CURRENT);
  int fd = open(exe.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("cannot open " + exe);
  Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
  if (!elf) {
    close(fd);
    return Fail(exe + " is not an ELF file");
  }
  std::vector<TRange> code = CodeSections(elf);
  std::vector<TKavMapSymbol> symbols = Symbols(elf, code);
  std::vector<TKavMapUnit> units;
  if (Dwarf* dw = dwarf_begin_elf(elf, DWARF_C_READ, nullptr)) {
    Units(dw, code, symbols, root, units);
    dwarf_end(dw);
  }
  elf_end(elf);
  close(fd);
  TKavMapFile map;
  if (symbols.empty()) return Fail(exe + " has no function symbols");
  if (!map.Assign(std::move(symbols), std::move(units))) return Fail("inconsistent unit ranges");
  try {
    if (!json.empty()) map.SaveToJson(json, true);
    if (!mab.empty())
      map.SaveToFile(mab);
    else
      map.SaveToExe(exe);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return 0;
}
