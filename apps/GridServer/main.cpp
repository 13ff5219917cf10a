// GridServer: publishes the SampleRecord table of a SQLite database beside
// the program over HTTP (port 8080 by default), with paging for a browser
// grid and the grid page itself at /root/grid. It shows a small window when
// a display is there, else (or with --console) the same texts and actions on
// the console.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "GridConsole.h"
#include "GridServer.h"
#include "apps/Common/ProgramConsole.h"
#include "apps/Common/ProgramFiles.h"
#include "apps/Common/ProgramOptions.h"
#include "core/KavException.h"
#include "core/KavMainThread.h"
#ifdef TABRIX_GRID_WINDOW
#include "GridWindow.h"
#endif

using namespace kav;

namespace {

constexpr const char* SUMMARY =
    "Publishes the SampleRecord table of the database beside the program (its own\n"
    "name with the extension .db3, filled from SampleRecordInit.json when created)\n"
    "under http://HOST:PORT/root/SampleRecord, with paging (START=, LIMIT=, the\n"
    "total), and a browser grid at /root/grid. Shows a window when a display is\n"
    "there; otherwise the console offers its two actions: \"l\" then Enter shows\n"
    "the logs, Enter quits. SIGINT and SIGTERM quit as well.";

}  // namespace

int main(int argc, char** argv) {
  TStopSignals signals;  // before any thread starts
  bool reportWindow = false;
  // "--report-window" (for the tests): the window's controls on stdout.
  for (int i = 1; i < argc; i++)
    if (std::strcmp(argv[i], "--report-window") == 0) {
      reportWindow = true;
      for (int j = i; j + 1 < argc; j++) argv[j] = argv[j + 1];
      argc--;
      break;
    }
  TProgramOptions options;
  const TProgramDescription program{"GridServer", SUMMARY, "8080", true};
  if (int code = ParseProgramOptions(argc, argv, program, options); code >= 0) return code;

  GridServerLogOff();
  bool window = false;
#ifdef TABRIX_GRID_WINDOW
  const char* display = std::getenv("DISPLAY");
  if (!options.Console && display && *display) {
    window = GridWindowAvailable(argc, argv);
    if (!window) std::fprintf(stderr, "GridServer: cannot open display %s: using the console\n",
                              display);
  }
#endif
  SetMainThread();
  TMainThreadPumpScope pumping;
  try {
    TGridServer server(options, ProgramSibling(".db3"));
    if (window) {
#ifdef TABRIX_GRID_WINDOW
      ConsoleWrite(std::string(GRID_CAPTION) + ": grid page " + server.GridAddress() + "\n");
      RunGridWindow(server, signals, reportWindow);
#endif
    } else {
      RunGridConsole(server, signals);
    }
  } catch (const ECrtSocket& e) {
    std::fprintf(stderr, "%s\n", ListenFailureText("GridServer", options, e).c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "GridServer: %s\n", FatalText(e).c_str());
    return 1;
  }
  return 0;
}
