// The grid server without a window: the caption, the status text and the
// grid page's address on the console, and the two actions as lines typed on
// standard input: "l" shows the logs (once), "q" or an empty line quits, as
// do SIGINT and SIGTERM.
//
// Runs on the main thread only.
#pragma once

#include <cstddef>

namespace kav {

class TGridServer;
class TStopSignals;

void RunGridConsole(TGridServer& Server, TStopSignals& Signals);

// What a line typed on the console asks for.
enum class TGridAction { None, ShowLogs, Quit };
TGridAction GridActionOfLine(const char* Line, size_t Length);

}  // namespace kav
