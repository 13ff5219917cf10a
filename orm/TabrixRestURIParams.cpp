/*
 * Translates verbs and status codes, prepares the call record of a request and looks up header
 * values. Both header lookups run on ScanHeaders and differ only in whether their visitor stops at
 * the first match. The body type methods use the first-match lookup on the record's own headers.
 * Header values are returned as views into the searched text, so they last only as long as that
 * text is unchanged.
 */
#include "orm/TabrixRestURIParams.h"

#include "core/KavCase.h"

namespace kav {

namespace {

// Indexed by TSQLURIMethod, so the order must follow the enum and a new verb needs its name at the
// same position. Names are upper case because ToMethod compares them with an upper-cased verb.
constexpr std::string_view MethodNames[TSQLURIMethodCount] = {
    "",      "GET",    "POST",   "PUT",    "DELETE",  "HEAD",       "BEGIN",      "END",
    "ABORT", "LOCK",   "UNLOCK", "STATE",  "OPTIONS", "PROPFIND",   "PROPPATCH",  "TRACE",
    "COPY",  "MKCOL",  "MOVE",   "PURGE",  "REPORT",  "MKACTIVITY", "MKCALENDAR", "CHECKOUT",
    "MERGE", "NOTIFY", "PATCH",  "SEARCH", "CONNECT"};

// Full rights still leave out reOneSessionPerUser and reUserCanChangeOwnPassword. The table sets
// cover all 256 indexes, whatever the size of the model.
constexpr TSQLAccessRights MakeFullRights() {
  TSQLAccessRights r;
  r.AllowRemoteExecute = {reSQL, reService, reUrlEncodedSQL, reUrlEncodedDelete,
                          reSQLSelectWithoutTable};
  r.GET.IncludeAll();
  r.POST.IncludeAll();
  r.PUT.IncludeAll();
  r.DELETE.IncludeAll();
  return r;
}

// Header names compare through the code page 1252 folding table.
bool StartsWithUpperWinAnsi(std::string_view text, std::string_view upperPrefix) {
  if (text.size() < upperPrefix.size()) return false;
  // Only text is folded, so upperPrefix must already be upper case or its letters never match.
  for (size_t i = 0; i < upperPrefix.size(); ++i)
    if (UpperWinAnsiTable[uint8_t(text[i])] != uint8_t(upperPrefix[i])) return false;
  return true;
}

// Calls Visit(value) for each line matching UpperName; Visit returns false to stop.
template <class Visit>
void ScanHeaders(std::string_view headers, std::string_view upperName, Visit&& visit) {
  size_t pos = 0;
  const size_t n = headers.size();
  while (pos < n) {
    while (pos < n && headers[pos] == ' ') ++pos;
    // Leading spaces are skipped before this test, so an indented "[" ends the scan too.
    if (pos < n && headers[pos] == '[') return;
    size_t end = pos;
    while (end < n && headers[end] != '\r' && headers[end] != '\n') ++end;
    std::string_view line = headers.substr(pos, end - pos);
    if (StartsWithUpperWinAnsi(line, upperName) && !visit(line.substr(upperName.size()))) return;
    // Steps over CR, LF or CR LF: in "A: 1\r\nB: 2" the line ends at 4 and the next starts at 6.
    // An empty line still moves pos on by at least one byte, so the loop always ends.
    if (end < n && headers[end] == '\r') ++end;
    if (end < n && headers[end] == '\n') ++end;
    pos = end;
  }
}

}  // namespace

// Built from a constant expression, so it is ready before any static initializer that runs code.
const TSQLAccessRights FULL_ACCESS_RIGHTS = MakeFullRights();

std::string_view MethodText(TSQLURIMethod m) {
  return m < TSQLURIMethodCount ? MethodNames[m] : std::string_view();
}

TSQLURIMethod ToMethod(std::string_view verb) {
  // The longest names have 10 letters, such as "MKCALENDAR". The limit also keeps the copy below
  // within up.
  if (verb.empty() || verb.size() >= 11) return mNone;
  char up[11];
  for (size_t i = 0; i < verb.size(); ++i) up[i] = char(UpperWinAnsiTable[uint8_t(verb[i])]);
  std::string_view u(up, verb.size());
  // Starts at 1 to pass over the empty name of mNone.
  for (int i = 1; i < TSQLURIMethodCount; ++i)
    if (MethodNames[i] == u) return TSQLURIMethod(i);
  return mNone;
}

// The text fields keep their content, OutHead and OutBody included.
void TSQLRestURIParams::Init() {
  OutStatus = 0;
  OutInternalState = 0;
  RestAccessRights = nullptr;
  LowLevelConnectionID = 0;
  LowLevelFlags = {};
}

void TSQLRestURIParams::Init(std::string_view aURI, std::string_view aMethod,
                             std::string_view aInHead, std::string_view aInBody) {
  // Clears the rights and connection fields, so a caller sets those after this call.
  Init();
  Url.assign(aURI);
  Method.assign(aMethod);
  InHead.assign(aInHead);
  InBody.assign(aInBody);
}

std::string_view TSQLRestURIParams::InBodyType(bool GuessJSONIfNoneSet) const {
  // A Content-Type header with an empty value counts as not set.
  std::string_view v = FindHeaderValue(InHead, "CONTENT-TYPE: ");
  if (v.empty() && GuessJSONIfNoneSet) return JSON_CONTENT_TYPE;
  return v;
}

std::string_view TSQLRestURIParams::OutBodyType(bool GuessJSONIfNoneSet) const {
  std::string_view v = FindHeaderValue(OutHead, "CONTENT-TYPE: ");
  if (v.empty() && GuessJSONIfNoneSet) return JSON_CONTENT_TYPE;
  return v;
}

std::string_view FindHeaderValue(std::string_view Headers, std::string_view UpperName) {
  std::string_view found;
  ScanHeaders(Headers, UpperName, [&](std::string_view v) {
    found = v;
    // Returning false ends the scan, so the first match wins.
    return false;
  });
  return found;
}

std::string_view FindLastHeaderValue(std::string_view Headers, std::string_view UpperName) {
  std::string_view found;
  ScanHeaders(Headers, UpperName, [&](std::string_view v) {
    found = v;
    // Returning true keeps scanning, so each match overwrites the one before: with "REMOTEIP: a"
    // followed by "REMOTEIP: b" the result is "b". An empty last value also replaces an earlier
    // one.
    return true;
  });
  return found;
}

// Only the listed codes have a phrase of their own; 206 or 409, for instance, give "Invalid
// Request". The returned literals stay valid for the whole run.
std::string_view StatusCodeToReason(uint32_t status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Invalid Request";
  }
}

}  // namespace kav
