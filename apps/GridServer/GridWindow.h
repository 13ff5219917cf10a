// The grid server's window (GTK 3): the caption, the teal title label, the
// status text and the two buttons "Quit" and "Show Logs", placed at the
// pixel positions of its layout. Quit, the close box, SIGINT, SIGTERM and a
// "q" or empty line on standard input all close the window the same way;
// "Show Logs" (or an "l" line) turns the logs on once and hides its button.
//
// Runs on the main thread only.
#pragma once

#include <functional>

namespace kav {

class TGridServer;
class TStopSignals;

// True when a display can be opened (GTK initialised on it).
bool GridWindowAvailable(int& argc, char**& argv);

// Shows the window over Server and runs its loop until it is closed. With
// Report, the window's controls (name, text, position and size in client
// coordinates, visibility) are written to standard output each time they
// change, one line each, after a line "window".
void RunGridWindow(TGridServer& Server, TStopSignals& Signals, bool Report);

}  // namespace kav
