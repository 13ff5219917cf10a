/*
 * Masks secret parameter values in URLs and passes a REST server's log lines on to TSQLLog.
 * Enabled and Log use the same level mapping, so the test and the written line agree. Log writes
 * its text as given, so a URL has to go through RedactSecretsInURL before it gets there.
 */
#include "orm/TabrixRestLog.h"

#include "core/KavCase.h"
#include "log/KavLog.h"

namespace kav {

namespace {

bool IsSecretName(std::string_view name) {
  return SameIdentifier(name, "Password") || SameIdentifier(name, "ClientNonce") ||
         SameIdentifier(name, "Data");
}

}  // namespace

RawUTF8 RedactSecretsInURL(std::string_view Url) {
  RawUTF8 out;
  out.reserve(Url.size());
  // Parameters start after "?"; a text without "?" is taken as parameters.
  size_t pos = Url.find('?');
  pos = pos == std::string_view::npos ? 0 : pos + 1;
  out.append(Url.substr(0, pos));
  // The test is "<=" so that a trailing "&" still gets its empty last pair: for "a=1&" pos becomes
  // 4, the size, and the break below ends the loop.
  while (pos <= Url.size()) {
    size_t amp = Url.find('&', pos);
    if (amp == std::string_view::npos) amp = Url.size();
    std::string_view pair = Url.substr(pos, amp - pos);
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && IsSecretName(pair.substr(0, eq))) {
      // Name and "=" are kept, so "x?a=1&Data=abc" becomes "x?a=1&Data=***".
      out.append(pair.substr(0, eq + 1));
      out += "***";
    } else {
      out.append(pair);
    }
    if (amp == Url.size()) break;
    out += '&';
    pos = amp + 1;
  }
  return out;
}

namespace {

TKavLogInfo ToLogLevel(TSQLRestLogLevel Level) {
  switch (Level) {
    case rllEnter:
      return sllEnter;
    case rllLeave:
      return sllLeave;
    case rllServer:
      return sllServer;
    case rllServiceCall:
      return sllServiceCall;
    case rllServiceReturn:
      return sllServiceReturn;
    case rllDebug:
      return sllDebug;
    case rllUserAuth:
      return sllUserAuth;
    case rllTrace:
      return sllTrace;
  }
  // Reached only by a value outside the enumeration.
  return sllDebug;
}

}  // namespace

bool TSQLRestSQLLogSink::Enabled(TSQLRestLogLevel Level) const {
  return TSQLLog::Family().IsLevel(ToLogLevel(Level));
}

void TSQLRestSQLLogSink::Log(TSQLRestLogLevel Level, std::string_view Text,
                             const TObject* Instance) {
  if (TKavLog* log = TSQLLog::Add())
    log->LogText(ToLogLevel(Level), Text, Instance ? TKavLogInstance(Instance) : TKavLogInstance());
}

TSQLRestSQLLogSink& TSQLRestSQLLogSink::Default() {
  static TSQLRestSQLLogSink sink;
  return sink;
}

}  // namespace kav
