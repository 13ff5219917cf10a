/*
 * Blocks SIGINT and SIGTERM and reads them back from a signalfd, then waits with one poll on that
 * descriptor, the main-thread queue's event and standard input. Bytes read gather in fPending,
 * from which Wait hands out one line per call before it polls again. When several descriptors are
 * ready, queued work runs first, then a stop signal wins over new input.
 */
#include "ProgramConsole.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/KavException.h"
#include "core/KavMainThread.h"

namespace kav {

namespace {

constexpr size_t MAX_LINE = 4096;

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

TStopSignals::TStopSignals() {
  const sigset_t set = StopSet();
  // Blocking comes first: an unblocked signal would take its default action and end the process
  // instead of staying pending for the descriptor.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  fFd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

TStopSignals::~TStopSignals() {
  if (fFd >= 0) ::close(fFd);
}

bool TStopSignals::Take() {
  bool any = false;
  signalfd_siginfo info;
  while (fFd >= 0 && ::read(fFd, &info, sizeof info) == ssize_t(sizeof info)) any = true;
  return any;
}

TConsoleEvent TConsoleInput::Wait(std::string& Line) {
  for (;;) {
    const size_t eol = fPending.find('\n');
    if (eol != std::string::npos || fPending.size() >= MAX_LINE) {
      const size_t n = eol != std::string::npos ? eol : MAX_LINE;
      Line.assign(fPending, 0, n);
      if (!Line.empty() && Line.back() == '\r') Line.pop_back();
      // From "l\r\nq\n" this call gives "l" and keeps "q\n" for the next one; the rest of a cut
      // line stays pending too.
      fPending.erase(0, eol != std::string::npos ? n + 1 : n);
      return TConsoleEvent::Line;
    }
    // poll ignores a negative descriptor, so a missing signalfd or a closed input drops out
    // instead of waking the loop again and again.
    pollfd fds[3] = {{MainThreadEventFD(), POLLIN, 0},
                     {fSignals.Fd(), POLLIN, 0},
                     {fClosed ? -1 : STDIN_FILENO, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) return TConsoleEvent::Stop;
    if (fds[0].revents) MainThreadPump();
    if (fds[1].revents && fSignals.Take()) return TConsoleEvent::Stop;
    if (fds[2].revents) {
      char buf[1024];
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n > 0) {
        fPending.append(buf, size_t(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fClosed = true;
        if (!fPending.empty()) {  // a last line without its end of line
          Line.swap(fPending);
          fPending.clear();
          return TConsoleEvent::Line;
        }
        return TConsoleEvent::InputClosed;
      }
    }
  }
}

void ConsoleLightGrey() {
  if (::isatty(STDOUT_FILENO)) std::fputs("\x1b[37m", stdout);
}

void ConsoleWrite(const std::string& Text) {
  std::fputs(Text.c_str(), stdout);
  std::fflush(stdout);
}

std::string FatalText(const std::exception& Error) {
  return "Fatal: " + ExceptionClassName(Error) + ": " + Error.what();
}

}  // namespace kav
