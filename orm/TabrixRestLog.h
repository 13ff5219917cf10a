// The narrow logging hook of a REST server.
//
// A server writes its per-call lines (entry, exit, errors, the one-line summary
// of each call, returned bodies) through an ISQLRestLogSink when one is set; the
// log family of the framework plugs in here. The server never formats a line
// for a level the sink does not enable, so a server without a sink pays nothing.
// Lines given to the sink never carry secrets: URL values of "Password",
// "ClientNonce" and "Data" are masked and the bodies of "Auth" answers are not
// passed. A sink is called from many threads at once and must be thread-safe.
#pragma once

#include <string_view>

#include "core/KavTypes.h"

namespace kav {
class TObject;
}

namespace kav {

// The kinds of lines a REST server writes.
enum TSQLRestLogLevel : uint8_t {
  rllEnter,          // a method scope opens (text names the scope)
  rllLeave,          // that scope closes
  rllServer,         // server-level line: one per call, time-outs
  rllServiceCall,    // a method-based service is called
  rllServiceReturn,  // an answer body (cut to 2048 bytes)
  rllDebug,          // error answers
  rllUserAuth,       // authentication and sessions
  rllTrace           // thread start and stop
};

// Receives the lines of a REST server.
class ISQLRestLogSink {
 public:
  virtual ~ISQLRestLogSink() = default;
  // Whether lines of that level are wanted; called before any formatting.
  virtual bool Enabled(TSQLRestLogLevel Level) const = 0;
  // One line; Instance is the object the line is about (the server).
  virtual void Log(TSQLRestLogLevel Level, std::string_view Text, const TObject* Instance) = 0;
};

// The sink that writes into the framework's ORM log (TSQLLog), each level
// mapped to the log level of the same name; enabled as that log's family is.
class TSQLRestSQLLogSink : public ISQLRestLogSink {
 public:
  bool Enabled(TSQLRestLogLevel Level) const override;
  void Log(TSQLRestLogLevel Level, std::string_view Text, const TObject* Instance) override;
  // The process-wide instance (the sink has no state).
  static TSQLRestSQLLogSink& Default();
};

// Copies Url with the values of the parameters "Password", "ClientNonce" and
// "Data" (any case) replaced by "***", so a log line cannot be replayed.
RawUTF8 RedactSecretsInURL(std::string_view Url);

}  // namespace kav
