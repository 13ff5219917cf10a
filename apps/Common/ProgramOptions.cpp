/*
 * Turns the command line into a TProgramOptions and later uses it to word a failure to listen.
 * Parsing starts from the program's default port, goes through the arguments once from left to
 * right and stops at the first error or at --help; a repeated option keeps its last value. The
 * port is held both as text, which ListenText hands on, and as a number, which ListenFailureText
 * compares with 1024.
 */
#include "ProgramOptions.h"

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "net/KavCrtSock.h"
#include "net/KavSocketError.h"

namespace kav {

namespace {

std::string Usage(const TProgramDescription& p) {
  std::string u =
      std::string("usage: ") + p.Name + " [--port N] [--bind ADDRESS] [--cert FILE --key FILE]";
  if (p.HasWindow) u += " [--console]";
  return u;
}

int BadUsage(const TProgramDescription& p, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n%s\n", p.Name, what.c_str(), Usage(p).c_str());
  return 2;
}

// 0 to 65535 written with digits only (no sign, no spaces).
bool ParsePort(std::string_view text, long& value) {
  // Five digits at most keep the sum well within a long; "65536" gets past this test and fails the
  // last one, while "00080" is accepted as 80.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != text.npos)
    return false;
  value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  return value <= 65535;
}

}  // namespace

int ParseProgramOptions(int argc, char** argv, const TProgramDescription& Program,
                        TProgramOptions& Options) {
  Options.Port = Program.DefaultPort;
  // The default goes through the same parser, so PortNumber is set even when no --port is given.
  ParsePort(Options.Port, Options.PortNumber);
  for (int i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::printf("%s\n\n%s\n", Usage(Program).c_str(), Program.Summary);
      std::printf(
          "\n  --port N        TCP port to listen on, 0 to 65535 (default %s; 0 lets the\n"
          "                  system choose a free one). A port below 1024 needs root or\n"
          "                  the CAP_NET_BIND_SERVICE capability.\n"
          "  --bind ADDRESS  address to listen on (default: every interface; 127.0.0.1\n"
          "                  for this machine only)\n"
          "  --cert FILE     HTTPS: the server's certificate (PEM, then its chain)\n"
          "  --key FILE      HTTPS: the private key of that certificate (PEM)\n",
          Program.DefaultPort);
      if (Program.HasWindow)
        std::printf("  --console       no window: status and actions on the console\n");
      std::printf("  --help          this text\n");
      return 0;
    }
    if (arg == "--console" && Program.HasWindow) {
      Options.Console = true;
    } else if (arg == "--port" || arg == "--bind" || arg == "--cert" || arg == "--key") {
      if (i + 1 >= argc) return BadUsage(Program, arg + " needs a value");
      // Stepping i here makes the loop skip the value, so it is not read as an option.
      const std::string value = argv[++i];
      if (arg == "--port") {
        if (!ParsePort(value, Options.PortNumber))
          return BadUsage(Program, "--port needs a number from 0 to 65535, not '" + value + "'");
        Options.Port = value;
      } else if (arg == "--cert" || arg == "--key") {
        if (value.empty()) return BadUsage(Program, arg + " needs a file name");
        (arg == "--cert" ? Options.Https.CertificateFile : Options.Https.PrivateKeyFile) = value;
      } else {
        // A colon would be confused with the one ListenText puts before the port, so an IPv6
        // address or "host:80" is refused here; whether the rest is a real address is not checked.
        if (value.empty() || value.find_first_of(" /:") != std::string::npos)
          return BadUsage(Program, "--bind needs an IPv4 address, not '" + value + "'");
        Options.Bind = value;
      }
    } else {
      return BadUsage(Program, "unknown option '" + arg + "'");
    }
  }
  // Comparing the two empty states catches one file without the other; neither given means plain
  // HTTP. The test waits for the end of the loop because the two options may come in either order.
  if (Options.Https.CertificateFile.empty() != Options.Https.PrivateKeyFile.empty())
    return BadUsage(Program, "--cert and --key go together");
  return -1;
}

RawUTF8 ListenText(const TProgramOptions& Options) {
  return Options.Bind.empty() ? Options.Port : Options.Bind + ":" + Options.Port;
}

std::string ListenFailureText(const char* Program, const TProgramOptions& Options,
                              const std::exception& Error) {
  // An exception of another class gives code 0, which selects its own message and no advice.
  const auto* socket = dynamic_cast<const ECrtSocket*>(&Error);
  const int code = socket ? socket->LastError() : 0;
  std::string reason = code ? SocketErrorMessage(code) : std::string(Error.what());
  // The reason follows a colon, so it starts in lower case. The cast to uint8_t matters because
  // tolower is undefined for a negative char, such as the first byte of an accented UTF-8 letter.
  if (!reason.empty()) reason[0] = char(std::tolower(uint8_t(reason[0])));
  std::string advice;
  if (code == EACCES && Options.PortNumber < 1024)
    advice = "; a port below 1024 needs root or the CAP_NET_BIND_SERVICE capability: "
             "choose a port from 1024 up with --port N";
  else if (code == EADDRINUSE)
    advice = "; another program uses this port: choose another one with --port N";
  else if (code == EADDRNOTAVAIL)
    advice = "; this machine has no such address: choose another one with --bind ADDRESS";
  return std::string(Program) + ": cannot listen on " +
         (Options.Bind.empty() ? std::string("port ") + Options.Port
                               : Options.Bind + ":" + Options.Port) +
         ": " + reason + advice;
}

}  // namespace kav
