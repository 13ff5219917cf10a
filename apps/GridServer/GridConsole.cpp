/*
 * Waits for console lines and turns each into an action, such as quitting or showing the logs.
 * GridActionOfLine decides from the text alone, so the window's input handler can use it too.
 * RunGridConsole only borrows the server: returning ends the wait, and freeing the server is left
 * to the caller.
 */
#include "GridConsole.h"

#include <string>

#include "GridServer.h"
#include "apps/Common/ProgramConsole.h"

namespace kav {

TGridAction GridActionOfLine(const char* Line, size_t Length) {
  while (Length && (Line[0] == ' ' || Line[0] == '\t')) Line++, Length--;
  while (Length && (Line[Length - 1] == ' ' || Line[Length - 1] == '\t')) Length--;
  // A line of blanks has been trimmed to nothing by now, so it quits like a bare Enter; " L "
  // shows the logs and "quit" is no action.
  if (Length == 0) return TGridAction::Quit;
  if (Length != 1) return TGridAction::None;
  switch (Line[0]) {
    case 'l': case 'L': return TGridAction::ShowLogs;
    case 'q': case 'Q': return TGridAction::Quit;
    default: return TGridAction::None;
  }
}

void RunGridConsole(TGridServer& Server, TStopSignals& Signals) {
  ConsoleWrite(std::string(GRID_CAPTION) + "\n" + GRID_STATUS + "\nGrid page: " +
               Server.GridAddress() +
               "\n\n[L] then [Enter]: Show Logs    [Enter] (or [Q] then [Enter]): Quit\n");
  TConsoleInput input(Signals);
  std::string line;
  for (;;) {
    const TConsoleEvent event = input.Wait(line);
    if (event == TConsoleEvent::Stop) return;
    if (event == TConsoleEvent::InputClosed) {
      ConsoleWrite("Console input closed: SIGINT or SIGTERM stops the server.\n");
      // Wait no longer watches the input now, so the next call can return only Stop.
      continue;
    }
    switch (GridActionOfLine(line.data(), line.size())) {
      case TGridAction::Quit:
        return;
      case TGridAction::ShowLogs:
        if (Server.ShowLogs()) ConsoleWrite("Logs shown on this console.\n");
        break;
      case TGridAction::None:
        ConsoleWrite("[L] then [Enter]: Show Logs    [Enter]: Quit\n");
        break;
    }
  }
}

}  // namespace kav
