// The command line both programs take: "--port N", "--bind ADDRESS",
// "--cert FILE --key FILE" (HTTPS), "--console" (where the program has a
// window) and "--help".
//
// Plain values, parsed once on the main thread.
#pragma once

#include <string>

#include "core/KavTypes.h"
#include "net/KavTls.h"
#include "net/TabrixHttpServer.h"

namespace kav {

struct TProgramOptions {
  RawUTF8 Port;            // the text given (or the default), "0" for any free port
  long PortNumber = 0;
  RawUTF8 Bind;            // empty: every interface
  bool Console = false;    // no window even when a display is there
  THttpsFiles Https;       // both files, or neither: plain HTTP
  // secSSL with the files, else secNone.
  TSQLHttpServerSecurity Security() const { return Https.Empty() ? secNone : secSSL; }
  // "http" or "https", for the addresses a program prints.
  const char* Scheme() const { return Https.Empty() ? "http" : "https"; }
};

// What a program tells ParseProgramOptions about itself.
struct TProgramDescription {
  const char* Name;        // "CalcServer"
  const char* Summary;     // first lines of --help
  const char* DefaultPort; // "888"
  bool HasWindow = false;  // accepts --console
};

// Parses argv into Options. Returns -1 to go on, else the exit code to end
// with: 0 after --help, 2 after a bad command line (what is wrong and the
// usage line written to stderr).
int ParseProgramOptions(int argc, char** argv, const TProgramDescription& Program,
                        TProgramOptions& Options);

// The port part of TSQLHttpServer's port text: "port" or "address:port".
RawUTF8 ListenText(const TProgramOptions& Options);

// Why listening failed, in the user's words, with what to change: a port
// below 1024 without privileges, a port in use, an address not of this machine.
std::string ListenFailureText(const char* Program, const TProgramOptions& Options,
                              const std::exception& Error);

}  // namespace kav
