// Symbol maps: the compact layout byte for byte, lookups at their bounds,
// locations and the log's address writing, damaged or truncated maps refused
// whole, the linker text map, load precedence and appending to an
// executable; then, end to end, this very program's own map (appended by the
// build): an exception and a stack trace name the function and line, as
// addr2line does.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>

#include "compress/KavLZStream.h"
#include "log/KavMapFile.h"
#include "log/KavStackScan.h"
#include "tests/log/LogTestSupport.h"

namespace kav::maptest {

int gThrowLine = 0;
int gLogLine = 0;

// Known functions at known lines, kept out of line in every build type.
[[gnu::noinline]] void ThrowFromKnownLine() {
  gThrowLine = __LINE__ + 1;
  throw std::runtime_error("known place");
}

[[gnu::noinline, gnu::optimize("no-optimize-sibling-calls")]] void LogFromKnownLine(TKavLog* log) {
  gLogLine = __LINE__ + 1;
  log->Log(sllError, "traced");
  asm volatile("");  // the call is not the last instruction
}

}  // namespace kav::maptest

namespace {

using namespace kav;
using namespace kav::testing;

std::string Hex(std::string_view bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    snprintf(buf, sizeof buf, "%02X ", c);
    out += buf;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += char(v);
  return s;
}

// The content of a compact map in a container with valid checksums.
std::string Wrap(std::string_view content) {
  std::string out;
  KavLZStreamWrite(content.data(), content.size(), out, KAVLZ_MAGIC_SYMBOLMAP);
  return out;
}

std::string Content(const TKavMapFile& map) {
  RawByteString content;
  EXPECT_TRUE(KavLZStreamRead(map.SaveToCompact(), KAVLZ_MAGIC_SYMBOLMAP, content));
  return content;
}

std::string Written(const TKavMapFile& map, const void* address, bool allowNotCode) {
  auto w = TTextWriter::CreateOwnedStream();
  map.LogTo(*w, address, allowNotCode);
  return w->Text();
}

const void* At(uintptr_t offset) { return reinterpret_cast<const void*>(offset); }

// Units "Orders" (0x100..0x1FF, lines 10 at 0x100 and 12 at 0x180) and
// "KavLog" (0x200..0x2FF); symbols "TOrder.Save" at 0x100, "Orders" at 0x1C0
// and "Write" at 0x200.
TKavMapFile& SampleMap() {
  static TKavMapFile map;
  static bool done = [] {
    TKavMapUnit orders{{"Orders", 0x100, 0x1FF}, "orders", {10, 12}, {0x100, 0x180}};
    TKavMapUnit log{{"KavLog", 0x200, 0x2FF}, "log/KavLog.cpp", {}, {}};
    return map.Assign({{"TOrder.Save", 0x100, 0x100}, {"Orders", 0x1C0, 0x1C0}, {"Write", 0x200, 0x200}},
                      {orders, log});
  }();
  EXPECT_TRUE(done);
  return map;
}

TEST(KavMapFile, CompactLayoutByteForByte) {
  TKavMapFile map;
  ASSERT_TRUE(map.Assign({{"B", 48, 63}, {"A", 16, 16}}, {}));
  // Count, names, first Start, Start difference, last length; then no unit.
  EXPECT_EQ(Hex(Content(map)), "02 01 41 01 42 10 20 0F 00");
  TKavMapFile back;
  ASSERT_TRUE(back.LoadFromCompact(map.SaveToCompact()));
  ASSERT_EQ(back.Symbols().size(), 2u);
  EXPECT_EQ(back.Symbols()[0].Name, "A");
  EXPECT_EQ(back.Symbols()[0].Start, 16);
  EXPECT_EQ(back.Symbols()[0].Stop, 47);
  EXPECT_EQ(back.Symbols()[1].Start, 48);
  EXPECT_EQ(back.Symbols()[1].Stop, 63);
  // One entry whose Start and length take 3 bytes each: the numbers need
  // room for one more value than there are entries.
  TKavMapFile one;
  ASSERT_TRUE(one.Assign({{"F", 16384, 32767}}, {{{"U", 16384, 32767}, "u.cpp", {7}, {16384}}}));
  TKavMapFile oneBack;
  ASSERT_TRUE(oneBack.LoadFromCompact(one.SaveToCompact()));
  EXPECT_EQ(oneBack.Symbols()[0].Stop, 32767);
  EXPECT_EQ(oneBack.Units()[0].FileName, "u.cpp");
  EXPECT_EQ(oneBack.Units()[0].Line, std::vector<int32_t>{7});
  // Aliases at one address are folded; the first name stays.
  TKavMapFile aliases;
  ASSERT_TRUE(aliases.Assign({{"C1", 32, 40}, {"C2", 32, 40}, {"D", 48, 50}}, {}));
  ASSERT_EQ(aliases.Symbols().size(), 2u);
  EXPECT_EQ(aliases.Symbols()[0].Name, "C1");
  EXPECT_EQ(aliases.Symbols()[0].Stop, 47);
  // Overlapping units are refused.
  EXPECT_FALSE(TKavMapFile().Assign({{"A", 0, 0}}, {{{"U", 0, 10}, "", {}, {}},
                                                     {{"V", 10, 20}, "", {}, {}}}));
}

TEST(KavMapFile, LookupsAtTheirBounds) {
  const TKavMapFile& map = SampleMap();
  struct TCase {
    int32_t Offset;
    int Symbol, Unit, Line;
  } cases[] = {
      {0xFF, -1, -1, 0},   {0x100, 0, 0, 10}, {0x17F, 0, 0, 10}, {0x180, 0, 0, 12},
      {0x1BF, 0, 0, 12},   {0x1C0, 1, 0, 12}, {0x2FF, 2, 1, 0},  {0x300, -1, -1, 0},
      {INT32_MAX, -1, -1, 0}, {-1, -1, -1, 0},
  };
  for (const TCase& c : cases) {
    int line = -1;
    EXPECT_EQ(map.FindSymbol(c.Offset), c.Symbol) << c.Offset;
    EXPECT_EQ(map.FindUnit(c.Offset, line), c.Unit) << c.Offset;
    EXPECT_EQ(line, c.Line) << c.Offset;
  }
}

TEST(KavMapFile, LocationsAndLoggedAddresses) {
  const TKavMapFile& map = SampleMap();
  EXPECT_EQ(map.FindLocation(At(0x100)), "orders - Orders.TOrder.Save (10)");
  EXPECT_EQ(map.FindLocation(At(0x1C0)), "orders - Orders (12)");
  EXPECT_EQ(map.FindLocation(At(0x300)), "");
  EXPECT_EQ(map.FindLocation(nullptr), "");
  EXPECT_EQ(Written(map, At(0x180), false), "0000000000000180 Orders.TOrder.Save (12) ");
  // Outside every symbol and unit: nothing for a frame, the address for an exception.
  EXPECT_EQ(Written(map, At(0x300), false), "");
  EXPECT_EQ(Written(map, At(0x300), true), "0000000000000300 ");
  // The log's own frames are left out of traces, not out of exception lines.
  EXPECT_EQ(Written(map, At(0x210), false), "");
  EXPECT_EQ(Written(map, At(0x210), true), "0000000000000210 KavLog.Write ");
  // Without debug information every address is its hexadecimal and a blank.
  TKavMapFile none;
  EXPECT_FALSE(none.HasDebugInfo());
  EXPECT_EQ(Written(none, At(0x180), false), "0000000000000180 ");
  EXPECT_EQ(none.FindLocation(At(0x180)), "");
  auto w = TTextWriter::CreateOwnedStream();
  map.SaveToJson(*w);
  EXPECT_EQ(w->Text().substr(0, 130),
            "{\"Symbols\":[{\"Name\":\"TOrder.Save\",\"Start\":256,\"Stop\":447},{\"Name\":\"Orders\","
            "\"Start\":448,\"Stop\":511},{\"Name\":\"Write\",\"Start\":512,\"St");
  EXPECT_NE(w->Text().find("\"Units\":[{\"Symbol\":{\"Name\":\"Orders\",\"Start\":256,\"Stop\":511},"
                           "\"FileName\":\"orders\",\"Line\":[10,12],\"Addr\":[256,384]}"),
            std::string::npos)
      << w->Text();
}

TEST(KavMapFile, DamagedOrTruncatedMapsAreRefusedWhole) {
  const std::string good = Content(SampleMap());
  TKavMapFile map;
  ASSERT_TRUE(map.LoadFromCompact(Wrap(good)));
  ASSERT_EQ(map.Symbols().size(), 3u);
  // Every strict prefix of the content, in a container with valid checksums.
  for (size_t n = 0; n < good.size(); n++) {
    EXPECT_FALSE(map.LoadFromCompact(Wrap(good.substr(0, n)))) << n;
    EXPECT_NE(map.LoadError().find("refused"), RawUTF8::npos) << n;
  }
  struct TCase {
    std::string Content;
    const char* Reason;
  } cases[] = {
      {Bytes({0x7F}), "count"},
      {Bytes({2, 1, 'A', 1, 'B', 16, 0, 15, 0}), "not ascending"},
      {Bytes({1, 1, 'A', 16, 15, 1, 1, 'U', 16, 15, 0, 1, 5, 10, 2, 4, 16, 1}), "counts differ"},
      {good + '\0', "unexpected bytes"},
      {Bytes({1, 1, 'A', 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0, 0}), "offset"},
  };
  for (const TCase& c : cases) {
    EXPECT_FALSE(map.LoadFromCompact(Wrap(c.Content))) << c.Reason;
    EXPECT_NE(map.LoadError().find(c.Reason), RawUTF8::npos) << map.LoadError();
  }
  // A container cut short, or with a byte changed, fails its own checks.
  std::string container = Wrap(good);
  EXPECT_FALSE(map.LoadFromCompact(std::string_view(container).substr(0, container.size() - 9)));
  container[KAVLZ_STREAM_HEADER_SIZE + 1] ^= 1;
  EXPECT_FALSE(map.LoadFromCompact(container));
  // What was loaded before stays whole.
  ASSERT_EQ(map.Symbols().size(), 3u);
  EXPECT_EQ(map.FindLocation(At(0x180)), "orders - Orders.TOrder.Save (12)");
}

TEST(KavMapFile, LinkerTextMap) {
  const std::string text =
      "\r\n Start         Length     Name                   Class\r\n"
      " 0001:00000000 00001000H .text                   CODE\r\n\r\n"
      "Detailed   map of segments\r\n\r\n"
      " 0001:00000000 00000100 C=CODE     S=.text    G=(none)   M=System   ACBP=A9\r\n"
      " 0001:00000100 00000200 C=CODE     S=.text    G=(none)   M=Orders   ACBP=A9\r\n"
      " 0002:00000000 00000010 C=DATA     S=.data    G=DGROUP   M=Orders   ACBP=A9\r\n"
      "\r\n\r\n  Address             Publics by Value\r\n\r\n"
      " 0001:00000000       System.Move\r\n"
      " 0001:00000040       $xp$Thing\r\n"
      " 0001:00000100       Orders.TOrder.Save\r\n"
      " 0001:00000180       Orders.Helper\r\n"
      " 0002:00000000       Orders.Data\r\n"
      "\r\n\r\nLine numbers for Orders(orders.pas) segment .text\r\n\r\n"
      "   120 0001:00000100   121 0001:00000110   122 0000:00000000\r\n"
      "   130 0001:00000180 x 140 0001:00000190\r\n"
      "\r\nLine numbers for Extra(extra.pas) segment .text\r\n\r\n"
      "     5 0001:00000300\r\n\r\n";
  TKavMapFile map;
  ASSERT_TRUE(map.LoadFromMapText(text));
  ASSERT_EQ(map.Units().size(), 2u);  // "Extra" has no range and goes
  EXPECT_EQ(map.Units()[1].Symbol.Name, "Orders");
  EXPECT_EQ(map.Units()[1].Symbol.Stop, 0x2FF);
  EXPECT_EQ(map.Units()[1].FileName, "orders.pas");
  EXPECT_EQ(map.Units()[1].Line, (std::vector<int32_t>{120, 121, 130}));
  ASSERT_EQ(map.Symbols().size(), 3u);
  EXPECT_EQ(map.Symbols()[0].Name, "Move");
  EXPECT_EQ(map.Symbols()[1].Name, "TOrder.Save");
  EXPECT_EQ(map.Symbols()[1].Stop, 0x17F);
  EXPECT_EQ(map.Symbols()[2].Stop, 0x2FF);
  EXPECT_EQ(map.FindLocation(At(0x111)), "orders.pas - Orders.TOrder.Save (121)");
  EXPECT_FALSE(TKavMapFile().LoadFromMapText("no map here\r\n"));
}

class MapFolder : public ::testing::Test {
 protected:
  MapFolder() {
    char folder[] = "/tmp/tabrix-mapfile-XXXXXX";
    if (mkdtemp(folder)) fDir = folder;
    fExe = fDir + "/prog";
    std::ofstream(fExe) << std::string(100, 'x');
    chmod(fExe.c_str(), 0755);
  }
  ~MapFolder() override { std::filesystem::remove_all(fDir); }
  void Touch(const std::string& file, int secondsAgo) {
    auto t = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(secondsAgo);
    std::filesystem::last_write_time(file, t);
  }
  std::string fDir, fExe;
};

TEST_F(MapFolder, LoadPrecedenceAndAppendingToAnExecutable) {
  const std::string mapText =
      "Detailed map of segments\n\n 0001:00000000 00000100 C=CODE M=Text\n\n"
      "Address Publics by Value\n\n 0001:00000000 Text.FromText\n\n";
  // Nothing beside the program: no debug information.
  EXPECT_FALSE(TKavMapFile(fExe, false).HasDebugInfo());
  EXPECT_EQ(TKavMapFile(fExe, false).FileName(), "");
  // A text map, saved as a compact one when asked.
  std::ofstream(fExe + ".map") << mapText;
  {
    TKavMapFile map(fExe, true);
    EXPECT_EQ(map.FileName(), fExe + ".map");
    EXPECT_EQ(map.Symbols().at(0).Name, "FromText");
  }
  ASSERT_TRUE(std::filesystem::exists(fExe + ".mab"));
  // The compact map is read while the text one is not newer.
  Touch(fExe + ".map", 60);
  SampleMap().SaveToFile(fExe + ".mab");
  EXPECT_EQ(TKavMapFile(fExe, false).FileName(), fExe + ".mab");
  EXPECT_EQ(TKavMapFile(fExe, false).Symbols().size(), 3u);
  Touch(fExe + ".mab", 120);
  EXPECT_EQ(TKavMapFile(fExe, false).FileName(), fExe + ".map");
  std::filesystem::remove(fExe + ".map");
  // A damaged compact map is refused, and says which file.
  std::string damaged = Wrap(Bytes({0x7F}));
  std::ofstream(fExe + ".mab", std::ios::trunc) << damaged;
  TKavMapFile refused(fExe, false);
  EXPECT_FALSE(refused.HasDebugInfo());
  EXPECT_NE(refused.LoadError().find(fExe + ".mab: symbol map refused"), RawUTF8::npos)
      << refused.LoadError();
  std::filesystem::remove(fExe + ".mab");
  // Appended to the executable, twice: the second map replaces the first.
  SampleMap().SaveToExe(fExe);
  auto once = std::filesystem::file_size(fExe);
  SampleMap().SaveToExe(fExe);
  EXPECT_EQ(std::filesystem::file_size(fExe), once);
  EXPECT_EQ(std::filesystem::status(fExe).permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::owner_exec);
  TKavMapFile appended(fExe, false);
  EXPECT_EQ(appended.FileName(), fExe);
  EXPECT_EQ(appended.FindLocation(At(0x100)), "orders - Orders.TOrder.Save (10)");
  SampleMap().SaveToExe(fDir + "/missing");  // nothing happens
  EXPECT_FALSE(std::filesystem::exists(fDir + "/missing"));
  EXPECT_THROW(SampleMap().SaveToExe("/proc/self/exe"), EKavException);
}

TEST(KavStackScan, CallInstructionForms) {
  struct TCase {
    std::string Before;  // the bytes that end right at the return address
    bool Call;
  } cases[] = {
      {Bytes({0x90, 0x90, 0x90, 0xE8, 1, 2, 3, 4}), true},          // call rel32
      {Bytes({0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0xFF, 0xD0}), true},  // call rax
      {Bytes({0x90, 0x90, 0x90, 0x90, 0x90, 0x41, 0xFF, 0xD3}), true},  // call r11
      {Bytes({0x90, 0x90, 0x90, 0x90, 0x90, 0xFF, 0x50, 0x08}), true},  // call [rax+8]
      {Bytes({0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0xFF, 0xE0}), false},  // jmp rax
      {Bytes({0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0xC3}), false},
  };
  for (const TCase& c : cases) {
    auto* begin = reinterpret_cast<const unsigned char*>(c.Before.data());
    EXPECT_EQ(FollowsCallInstruction(begin + 8, begin), c.Call) << Hex(c.Before);
    // Fewer than 8 readable bytes before the address: never a call.
    EXPECT_FALSE(FollowsCallInstruction(begin + 7, begin)) << Hex(c.Before);
  }
}

// ---------------------------------------------------------------- end to end

KAV_TEST_LOG(TMapTraceLog);

std::string LineWith(const std::string& text, const std::string& what) {
  for (const std::string& line : SplitLines(text))
    if (line.find(what) != std::string::npos) return line;
  return {};
}

// The source line addr2line gives for a code offset of this program.
int Addr2Line(uint64_t offset) {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return -1;
  exe[n] = 0;
  char command[4200];
  snprintf(command, sizeof command, "addr2line -e '%s' 0x%llx", exe, (unsigned long long)offset);
  FILE* pipe = popen(command, "r");
  if (!pipe) return -1;
  char out[4096] = {};
  size_t got = fread(out, 1, sizeof out - 1, pipe);
  pclose(pipe);
  std::string s(out, got);
  size_t colon = s.rfind(':');
  return colon == std::string::npos ? -1 : atoi(s.c_str() + colon + 1);
}

TEST(KavMapFileEndToEnd, ThisProgramsMapNamesFunctionsAndLines) {
  TKavLogFamily& f = TMapTraceLog::Family();
  f.DestinationPath = TempFolder("mapfile");
  f.LevelStackTrace = {sllError};
  f.StackTraceLevel = 30;
  f.SetLevel({sllException, sllError});
  TKavLog* log = TMapTraceLog::Add();
  try {
    maptest::ThrowFromKnownLine();
  } catch (const std::exception&) {
  }
  const TKavMapFile& map = TKavMapFile::Process();
  ASSERT_TRUE(map.HasDebugInfo()) << "the build appends the map: " << map.LoadError();
  EXPECT_EQ(map.LoadError(), "");
  maptest::LogFromKnownLine(log);
  f.StackTraceUse = stOnlyManual;
  maptest::LogFromKnownLine(log);
  f.StackTraceUse = stManualAndAPI;
  log->Flush();
  std::string text = ReadFile(log->FileName());

  // The exception line names the function and the line of the throw.
  std::string exc = LineWith(text, "runtime_error");
  std::string where = "KavMapFileTest.kav::maptest::ThrowFromKnownLine (" +
                      std::to_string(maptest::gThrowLine) + ")";
  EXPECT_NE(exc.find(where), std::string::npos) << exc << "\nwanted " << where;
  // addr2line agrees on the written address.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(exc, m, std::regex(" at ([0-9A-F]{16}) "))) << exc;
  uint64_t address = std::stoull(m[1].str(), nullptr, 16);
  EXPECT_EQ(Addr2Line(uint64_t(TKavMapFile::AbsoluteToOffset(At(address))) - 1),
            maptest::gThrowLine);

  // Both traces show the logging function and its line, and none of the log's own frames.
  std::string frame = "KavMapFileTest.kav::maptest::LogFromKnownLine (" +
                      std::to_string(maptest::gLogLine) + ")";
  std::vector<std::string> traced;
  for (const std::string& line : SplitLines(text))
    if (line.find("traced") != std::string::npos) traced.push_back(line);
  ASSERT_EQ(traced.size(), 2u) << text;
  EXPECT_NE(traced[0].find("traced stack trace API "), std::string::npos) << traced[0];
  EXPECT_NE(traced[1].find("traced stack trace "), std::string::npos) << traced[1];
  for (const std::string& line : traced) {
    EXPECT_NE(line.find(frame), std::string::npos) << line << "\nwanted " << frame;
    EXPECT_EQ(line.find(" KavLog"), std::string::npos) << line;
    EXPECT_NE(line.find("KavMapFileTest.(anonymous namespace)::"
                        "KavMapFileEndToEnd_ThisProgramsMapNamesFunctionsAndLines_Test::TestBody"),
              std::string::npos)
        << line;
  }
  std::filesystem::remove_all(f.DestinationPath);
}

}  // namespace
