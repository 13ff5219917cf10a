// The console side of a program: SIGINT and SIGTERM turned into events read
// from a descriptor, lines read from standard input, and the main-thread
// queue pumped while the program waits for either.
//
// TStopSignals must be created on the main thread before any other thread
// starts, so that every thread inherits the blocked signals. The waiting
// functions run on the main thread only.
#pragma once

#include <string>

namespace kav {

class TStopSignals {
 public:
  TStopSignals();
  ~TStopSignals();
  TStopSignals(const TStopSignals&) = delete;
  TStopSignals& operator=(const TStopSignals&) = delete;
  // Readable when SIGINT or SIGTERM arrived (-1 when none could be made).
  int Fd() const { return fFd; }
  // Reads the signals that arrived; true when there was one.
  bool Take();

 private:
  int fFd = -1;
};

// What ended a wait on the console.
enum class TConsoleEvent { Line, InputClosed, Stop };

// Reads standard input by lines, pumping the main-thread queue meanwhile.
class TConsoleInput {
 public:
  explicit TConsoleInput(TStopSignals& Signals) : fSignals(Signals) {}
  // Waits for a whole line (given without its end of line), a stop signal,
  // or the end of the input. Once the input has ended, only a signal ends
  // the wait. A line longer than 4 KB is cut there.
  TConsoleEvent Wait(std::string& Line);

 private:
  TStopSignals& fSignals;
  std::string fPending;
  bool fClosed = false;
};

// Writes Text to standard output and flushes.
void ConsoleWrite(const std::string& Text);
// Sets standard output's text colour to light grey (the background kept),
// when it is a terminal.
void ConsoleLightGrey();

// What a program writes for an exception that ended its start-up:
// "Fatal: <Class>: <message>".
std::string FatalText(const std::exception& Error);

}  // namespace kav
