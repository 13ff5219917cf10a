/*
 * Compares, trims, escapes and formats the short texts of HTTP messages. Case folding covers ASCII
 * letters only and does not depend on the locale. No state is kept between calls.
 */
#include "net/KavHttpText.h"

#include <charconv>

namespace kav {

namespace {
// Lower and upper case letters lie 32 apart: 'a' is 97 and 'A' is 65. Bytes outside a to z pass
// unchanged.
inline char UpAscii(char c) noexcept { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }
}  // namespace

// Only `text` is folded, so a lower-case letter in upperPrefix can never match.
bool StartsWithNoCase(std::string_view text, std::string_view upperPrefix) noexcept {
  if (text.size() < upperPrefix.size()) return false;
  for (size_t i = 0; i < upperPrefix.size(); i++)
    if (UpAscii(text[i]) != upperPrefix[i]) return false;
  return true;
}

bool SameTextNoCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (UpAscii(a[i]) != UpAscii(b[i])) return false;
  return true;
}

// The result is a view into the caller's characters and lives no longer than they do.
std::string_view TrimSpaces(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A status without a case here, such as 408 or 413, gives its number as text.
RawUTF8 StatusReasonPhrase(uint32_t status) {
  switch (status) {
    case 100:
      return "Continue";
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
    case 207:
      return "Multi-Status";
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
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return std::to_string(status);
  }
}

RawUTF8 HtmlEscapeText(std::string_view text) {
  RawUTF8 result;
  result.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"':
        result += "&quot;";
        break;
      case '&':
        result += "&amp;";
        break;
      case '<':
        result += "&lt;";
        break;
      case '>':
        result += "&gt;";
        break;
      default:
        result += c;
    }
  }
  return result;
}

void AppendUInt(RawUTF8& dest, uint64_t value) {
  // The largest 64-bit value has 20 digits, so to_chars cannot run out of room; it writes no final
  // zero, hence the append by range.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), value);
  dest.append(buf, res.ptr);
}

}  // namespace kav
