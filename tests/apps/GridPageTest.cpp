// The browser grid page in headless Chromium against a running GridServer:
// a page on another origin drives the grid script (load, next page, sort,
// edit a cell); then the server's own page, loaded afresh, shows the edit;
// and a screenshot of it is taken.
#include <gtest/gtest.h>

#include <fstream>

#include "ProgramProcess.h"
#include "net/KavHttpServer.h"
#include "tests/storage/TempFolder.h"

namespace kav {
namespace {

using testkit::TProgramProcess;

std::string Chromium() {
  std::string path = RunCommand("command -v chromium chromium-browser 2>/dev/null | head -n 1");
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  return path;
}

// Runs Chromium headless on Url with Extra arguments; what it printed.
std::string RunChromium(const std::string& Url, const std::string& Extra, const TempFolder& Dir) {
  std::string flags =
      " --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking"
      " --disable-component-update --disable-sync --disable-dev-shm-usage --hide-scrollbars"
      " --user-data-dir=" + Dir.File("profile") + " --virtual-time-budget=20000";
  if (::geteuid() == 0) flags += " --no-sandbox";  // Chromium refuses to start as root otherwise
  return RunCommand("timeout 90 '" + Chromium() + "'" + flags + " " + Extra + " '" + Url +
                    "' 2>/dev/null");
}

// The steps, run by the page in order; each waits until the grid shows its
// answer, then writes what it sees as one line of #out.
const char* DRIVER = R"JS(
const out = [];
const root = document.getElementById('grid');
const grid = TabrixGrid.create(root, API);
function ready() {
  return new Promise((resolve, reject) => {
    const t0 = Date.now();
    (function poll() {
      const s = root.getAttribute('data-state');
      if (s === 'ready') return resolve();
      if (s === 'error' || Date.now() - t0 > 10000)
        return reject(new Error(s + ' ' + root.querySelector('[data-role=status]').textContent));
      setTimeout(poll, 20);
    })();
  });
}
function seen(step) {
  const status = root.querySelector('[data-role=status]').textContent;
  const rows = [...root.querySelectorAll('tbody tr')].map(
      tr => tr.getAttribute('data-id') + ':' + tr.querySelector('td[data-field=Name]').textContent);
  out.push(step + '|' + status + '|' + rows.join(','));
}
(async () => {
  try {
    grid.load(); await ready(); seen('load');
    root.querySelector('[data-role=next]').click(); await ready(); seen('next');
    root.querySelector('th[data-field=Name]').click(); await ready(); seen('sort');
    root.querySelector('th[data-field=Name]').click(); await ready(); seen('desc');
    root.querySelector('th[data-field=Name]').click(); await ready(); seen('asc');
    const cell = root.querySelector('tbody tr td[data-field=Question]');
    cell.dispatchEvent(new MouseEvent('dblclick', {bubbles: true}));
    const input = cell.querySelector('input');
    input.value = 'Edited from another origin';
    input.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));
    await new Promise(r => setTimeout(r, 50)); await ready();
    out.push('edited|' + root.querySelector('tbody tr td[data-field=Question]').textContent);
    grid.setFilter("it's"); await ready(); seen('filter');
  } catch (e) {
    out.push('FAILED|' + e.message);
  }
  document.getElementById('out').textContent = 'RESULT\n' + out.join('\n') + '\nEND';
})();
)JS";

TEST(GridPage, PagesSortsFiltersAndEditsFromAnotherOriginThenShowsTheEdit) {
  ASSERT_FALSE(Chromium().empty()) << "no Chromium on this machine: `make test` installs it";
  TempFolder dir;
  const std::string program = testkit::CopyProgram("GridServer", dir.Path(), "GridServer",
                                                   {"SampleRecordInit.json", "grid"});
  TProgramProcess grid;
  ASSERT_TRUE(grid.Start(program, {"--console", "--port", "0", "--bind", "127.0.0.1"},
                         dir.Path(), {"DISPLAY="}));
  const int port = grid.PortAfter("Grid page: http://localhost:");
  ASSERT_GT(port, 0) << grid.Output();
  const std::string api = "http://127.0.0.1:" + std::to_string(port) + "/root";

  // The driving page comes from a server of its own: another origin.
  const std::string page = "<html><body><div id='grid'></div><pre id='out'>pending</pre>"
                           "<script src='" + api + "/grid/grid.js'></script><script>const API='" +
                           api + "';" + DRIVER + "</script></body></html>";
  THttpServer pageServer("127.0.0.1:0", nullptr, nullptr, "page", 1);
  pageServer.SetOnRequest([&](THttpServerRequest& ctxt) {
    ctxt.SetOutContent(page);
    ctxt.SetOutContentType("text/html; charset=utf-8");
    return 200u;
  });
  pageServer.Start();
  const std::string dom =
      RunChromium("http://127.0.0.1:" + pageServer.Sock().Port() + "/driver.html", "--dump-dom", dir);
  pageServer.Shutdown();
  const size_t from = dom.find("RESULT\n"), to = dom.find("\nEND");
  ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << dom;
  const std::string result = dom.substr(from + 7, to - from - 7);
  EXPECT_EQ(result,
            "load|Rows 1-5 of 12|1:Ada,2:Boris,3:Chiara,4:Dmitri,5:Elif\n"
            "next|Rows 6-10 of 12|6:Farid,7:Greta,8:Hiroshi,9:Ines,10:Jonas\n"
            "sort|Rows 1-5 of 12|1:Ada,2:Boris,3:Chiara,4:Dmitri,5:Elif\n"
            "desc|Rows 1-5 of 12|12:Lucia,11:Kaveh,10:Jonas,9:Ines,8:Hiroshi\n"
            "asc|Rows 1-5 of 12|1:Ada,2:Boris,3:Chiara,4:Dmitri,5:Elif\n"
            "edited|Edited from another origin\n"
            "filter|Rows 1-1 of 1|4:Dmitri")
      << dom;

  // The server's own page, loaded afresh, shows the stored edit.
  const std::string own = RunChromium(api + "/grid", "--dump-dom", dir);
  EXPECT_NE(own.find("Edited from another origin"), std::string::npos) << own;
  EXPECT_NE(own.find("Rows 1-5 of 12"), std::string::npos);

  // A screenshot of it: a PNG of the window size asked for.
  RunChromium(api + "/grid", "--window-size=900,400 --screenshot=" + dir.File("grid.png"), dir);
  std::ifstream png(dir.File("grid.png"), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(png)), {});
  ASSERT_GT(bytes.size(), 24u);
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  auto be32 = [&](size_t at) {
    return uint32_t(uint8_t(bytes[at])) << 24 | uint32_t(uint8_t(bytes[at + 1])) << 16 |
           uint32_t(uint8_t(bytes[at + 2])) << 8 | uint8_t(bytes[at + 3]);
  };
  EXPECT_EQ(be32(16), 900u);
  EXPECT_EQ(be32(20), 400u);
  EXPECT_GT(bytes.size(), 8000u) << "a blank page compresses to almost nothing";

  grid.Send("\n");
  EXPECT_EQ(grid.Wait(), 0);
}

}  // namespace
}  // namespace kav
