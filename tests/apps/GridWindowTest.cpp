// The grid server's window on a virtual display (Xvfb): the controls the
// program reports (texts, places, sizes, visibility) against its layout, and
// a screenshot of the whole screen read back with xwd, in which each text
// control must show ink of its colour where the program says it is. No text
// recognition: the texts come from the widgets, the pixels prove they are
// drawn there.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>

#include "ProgramProcess.h"
#include "tests/storage/TempFolder.h"

namespace kav {
namespace {

using testkit::TProgramProcess;

// The screen as read from an XWD dump (ZPixmap, 24 or 32 bits per pixel).
struct TScreen {
  int Width = 0, Height = 0;
  std::vector<uint32_t> Pixels;  // 0xRRGGBB

  bool Load(const std::string& xwd) {
    auto u32 = [&](size_t i) {
      const auto* p = reinterpret_cast<const uint8_t*>(xwd.data()) + i * 4;
      return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    };
    if (xwd.size() < 100) return false;
    const uint32_t headerSize = u32(0), format = u32(2), byteOrder = u32(7), bpp = u32(11),
                   bytesPerLine = u32(12), ncolors = u32(19);
    Width = int(u32(4));
    Height = int(u32(5));
    const size_t offset = headerSize + size_t(ncolors) * 12;
    if (format != 2 || (bpp != 32 && bpp != 24) || Width <= 0 || Height <= 0 ||
        xwd.size() < offset + size_t(bytesPerLine) * size_t(Height))
      return false;
    Pixels.resize(size_t(Width) * size_t(Height));
    for (int y = 0; y < Height; y++)
      for (int x = 0; x < Width; x++) {
        const auto* p = reinterpret_cast<const uint8_t*>(xwd.data()) + offset +
                        size_t(y) * bytesPerLine + size_t(x) * (bpp / 8);
        // Pixel bytes in the file's byte order; masks are the usual 0xFF0000...
        const uint32_t v = byteOrder == 0 ? (p[2] << 16 | p[1] << 8 | p[0])
                                          : (p[bpp / 8 - 3] << 16 | p[bpp / 8 - 2] << 8 |
                                             p[bpp / 8 - 1]);
        Pixels[size_t(y) * size_t(Width) + size_t(x)] = v;
      }
    return true;
  }
  uint32_t At(int x, int y) const { return Pixels[size_t(y) * size_t(Width) + size_t(x)]; }
  // Pixels of the rectangle for which Test holds.
  template <class F>
  int Count(int x, int y, int w, int h, F Test) const {
    int n = 0;
    for (int j = y; j < y + h && j < Height; j++)
      for (int i = x; i < x + w && i < Width; i++) n += Test(At(i, j)) ? 1 : 0;
    return n;
  }
};

int R(uint32_t c) { return int(c >> 16 & 255); }
int G(uint32_t c) { return int(c >> 8 & 255); }
int B(uint32_t c) { return int(c & 255); }
bool Dark(uint32_t c) { return R(c) + G(c) + B(c) < 200; }
bool Teal(uint32_t c) { return R(c) < 70 && G(c) > 90 && B(c) > 90 && std::abs(G(c) - B(c)) < 40; }

struct TControl {
  std::string Text;
  int X = 0, Y = 0, W = 0, H = 0;
  bool Visible = false;
};

// One report: "window "caption" x y w h", "control Name "text" x y w h
// visible|hidden" lines, then "end".
std::map<std::string, TControl> ReadReport(TProgramProcess& p, bool& complete) {
  std::map<std::string, TControl> controls;
  complete = false;
  if (!p.WaitFor("end\n")) return controls;
  const std::string& out = p.Output();
  const size_t end = out.rfind("end\n");
  const size_t start = out.rfind("window \"", end);
  if (start == std::string::npos) return controls;
  std::istringstream lines(out.substr(start, end - start));
  for (std::string line; std::getline(lines, line);) {
    const size_t q1 = line.find('"'), q2 = line.rfind('"');
    if (q1 == std::string::npos || q2 == q1) continue;
    std::string kind = line.substr(0, q1 - 1);
    TControl c;
    c.Text = line.substr(q1 + 1, q2 - q1 - 1);
    std::istringstream rest(line.substr(q2 + 1));
    std::string visible;
    rest >> c.X >> c.Y >> c.W >> c.H >> visible;
    c.Visible = visible == "visible" || kind == "window";
    controls[kind == "window" ? "window" : kind.substr(8)] = c;
  }
  complete = controls.size() == 5;
  return controls;
}

// A display of its own: Xvfb picks a free number and writes it on fd 1.
// Returns ":N", or "" when it did not start.
std::string StartDisplay(TProgramProcess& xvfb, const TempFolder& folder) {
  if (!xvfb.Start("Xvfb", {"-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp",
                           "-nolisten", "unix"},
                  folder.Path()) ||
      !xvfb.WaitFor("\n", 20000))
    return {};
  const int number = std::atoi(xvfb.Output().c_str());
  return number > 0 || xvfb.Output()[0] == '0' ? ":" + std::to_string(number) : std::string();
}

TEST(GridWindow, LaidOutAsDesignedAndDrawnWhereItSays) {
  TempFolder folder;
  TProgramProcess xvfb;
  const std::string display = StartDisplay(xvfb, folder);
  ASSERT_FALSE(display.empty()) << "Xvfb is missing: `make test` installs it (package xvfb)";
  const std::string program = testkit::CopyProgram("GridServer", folder.Path(), "GridServer",
                                                   {"SampleRecordInit.json"});
  TProgramProcess grid;
  ASSERT_TRUE(grid.Start(program, {"--report-window", "--port", "0", "--bind", "127.0.0.1"},
                         folder.Path(), {"DISPLAY=" + display}));
  bool complete = false;
  auto shown = ReadReport(grid, complete);
  ASSERT_TRUE(complete) << grid.Output();

  // The window at its place with its client area; fixed controls exactly
  // where the layout puts them. The status label sizes itself to its text.
  const TControl& w = shown["window"];
  EXPECT_EQ(w.Text, "Tabrix ExtJS HTTP Server");
  EXPECT_EQ((std::vector<int>{w.X, w.Y, w.W, w.H}), (std::vector<int>{198, 124, 273, 162}));
  struct Expected {
    const char* name;
    const char* text;
    int x, y, w, h;
  } layout[] = {
      {"Label1", "Tabrix ExtJS HTTP Server", 16, 16, 241, 33},
      {"btnQuit", "Quit", 88, 120, 75, 25},
      {"btnShowLogs", "Show Logs", 192, 120, 75, 25},
  };
  for (const Expected& e : layout) {
    const TControl& c = shown[e.name];
    EXPECT_EQ(c.Text, e.text) << e.name;
    EXPECT_EQ((std::vector<int>{c.X, c.Y, c.W, c.H}), (std::vector<int>{e.x, e.y, e.w, e.h}))
        << e.name;
    EXPECT_TRUE(c.Visible) << e.name;
  }
  const TControl& status = shown["Label2"];
  EXPECT_EQ(status.Text, "HTTP Server is running...");
  EXPECT_EQ(status.X, 56);
  EXPECT_EQ(status.Y, 72);
  EXPECT_NEAR(status.W, 145, 20);
  EXPECT_NEAR(status.H, 16, 3);

  auto screenshot = [&](TScreen& s) {
    const std::string dump = RunCommand("xwd -root -silent -display " + display);
    return s.Load(dump);
  };
  TScreen before;
  ASSERT_TRUE(screenshot(before)) << "xwd is missing: `make test` installs it (package x11-apps)";
  auto at = [&](const TControl& c) { return std::vector<int>{w.X + c.X, w.Y + c.Y, c.W, c.H}; };
  auto count = [&](const TScreen& s, const TControl& c, auto test) {
    auto r = at(c);
    return s.Count(r[0], r[1], r[2], r[3], test);
  };
  // The title in bold teal, the other texts in dark ink, a painted window
  // face, and nothing drawn outside the window.
  EXPECT_GT(count(before, shown["Label1"], Teal), 150);
  EXPECT_EQ(count(before, shown["Label2"], Teal), 0);
  EXPECT_GT(count(before, shown["Label2"], Dark), 60);
  EXPECT_GT(count(before, shown["btnQuit"], Dark), 20);
  EXPECT_GT(count(before, shown["btnShowLogs"], Dark), 40);
  EXPECT_FALSE(Dark(before.At(w.X + 4, w.Y + 4)));
  EXPECT_EQ(before.Count(0, 0, 190, 120, [&](uint32_t c) { return c != before.At(0, 0); }), 0);

  // "Show Logs" once: the button goes, its place is bare window face.
  grid.Send("l\n");
  auto after = ReadReport(grid, complete);
  ASSERT_TRUE(complete) << grid.Output();
  EXPECT_FALSE(after["btnShowLogs"].Visible);
  EXPECT_TRUE(after["btnQuit"].Visible);
  TScreen later;
  ASSERT_TRUE(screenshot(later));
  const uint32_t face = later.At(w.X + 4, w.Y + 4);
  EXPECT_EQ(count(later, shown["btnShowLogs"], [&](uint32_t c) { return c != face; }), 0);
  EXPECT_GT(count(later, shown["btnQuit"], Dark), 20);

  grid.Send("q\n");  // the same path as the Quit button and the close box
  EXPECT_EQ(grid.Wait(), 0) << grid.Output();
  xvfb.Signal(SIGTERM);
  xvfb.Wait();
}

TEST(GridWindow, StopSignalClosesTheWindowLikeQuit) {
  TempFolder folder;
  TProgramProcess xvfb;
  const std::string display = StartDisplay(xvfb, folder);
  ASSERT_FALSE(display.empty());
  const std::string program = testkit::CopyProgram("GridServer", folder.Path(), "GridServer");
  TProgramProcess grid;
  ASSERT_TRUE(grid.Start(program, {"--report-window", "--port", "0", "--bind", "127.0.0.1"},
                         folder.Path(), {"DISPLAY=" + display}));
  bool complete = false;
  ReadReport(grid, complete);
  ASSERT_TRUE(complete) << grid.Output();
  grid.Signal(SIGTERM);
  EXPECT_EQ(grid.Wait(), 0) << grid.Output();
  xvfb.Signal(SIGTERM);
  xvfb.Wait();
}

}  // namespace
}  // namespace kav
