/*
 * Translates between the provider's records, which carry pointers with separate lengths, and the
 * header lines, prefixes and ranges used by the server. Texts for the handler are built as new
 * strings. Answer headers go the other way without copying: THttpApiAnswerHeaders splits lines
 * into known slots and custom entries that point into the caller's text, and Fill() then links
 * them to a response. The order for one answer is Clear(), any number of additions, then Fill().
 */
#include "net/KavHttpApiMapping.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "net/KavHttpText.h"

namespace kav {

namespace {

constexpr size_t ANSWER_HEADER_GROWTH = 32;
// Lengths and the custom header count are stored in 16-bit record fields, so 65535 is the largest
// value that survives the casts below.
constexpr size_t HEADER_VALUE_MAX = 0xFFFF;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && uint8_t(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && uint8_t(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads decimal digits at `p`; false when there is none or the value overflows.
bool ReadUInt64(std::string_view s, size_t& p, uint64_t& value) {
  size_t start = p;
  value = 0;
  while (p < s.size() && IsDigit(s[p])) {
    uint64_t digit = uint64_t(s[p] - '0');
    // Tests before multiplying, so the value cannot wrap. With 1844674407370955161 read so far, a
    // next digit 5 still fits (the 64-bit maximum), while a 6 is refused.
    if (value > (~uint64_t(0) - digit) / 10) return false;
    value = value * 10 + digit;
    p++;
  }
  return p > start;
}

}  // namespace

RawUTF8 HttpApiUrlPrefix(std::string_view root, std::string_view port, bool https,
                         std::string_view domain) {
  domain = Trim(domain);
  if (domain.empty()) return {};
  root = Trim(root);
  port = Trim(port);
  // The default does not depend on `https`, so a caller wanting another port for it must pass one.
  if (port.empty()) port = "80";
  RawUTF8 prefix = https ? "https://" : "http://";
  prefix += domain;
  prefix += ':';
  prefix += port;
  if (root.empty() || root.front() != '/') prefix += '/';
  prefix += root;
  if (prefix.back() != '/') prefix += '/';
  return prefix;
}

RawUTF8 HttpApiRemoteIP(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    if (!inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text)) return {};
    return text;
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    // Local clients look the same to the handler whether they connect over IPv4 or IPv6.
    if (IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr)) return "127.0.0.1";
    if (!inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text)) return {};
    return text;
  }
  return {};
}

RawUTF8 HttpApiRequestHeaders(const THttpApiRequest& request) {
  RawUTF8 headers;
  // An estimate used just for reserve(): 24 bytes per slot stand for the name and separators. If
  // it is too small, the string grows as usual.
  size_t size = 32;
  for (const THttpApiKnownHeader& h : request.KnownHeaders) size += h.RawValueLength + 24;
  if (request.pUnknownHeaders)
    for (uint16_t i = 0; i < request.UnknownHeaderCount; i++)
      size += request.pUnknownHeaders[i].NameLength + request.pUnknownHeaders[i].RawValueLength + 4;
  headers.reserve(size);
  for (int slot = 0; slot < HTTP_REQUEST_KNOWN_HEADER_COUNT; slot++) {
    const THttpApiKnownHeader& h = request.KnownHeaders[slot];
    if (!h.pRawValue || h.RawValueLength == 0) continue;
    headers += HttpApiRequestHeaderName[slot];
    headers += ": ";
    headers.append(h.pRawValue, h.RawValueLength);
    headers += "\r\n";
  }
  if (request.pUnknownHeaders)
    for (uint16_t i = 0; i < request.UnknownHeaderCount; i++) {
      const THttpApiUnknownHeader& h = request.pUnknownHeaders[i];
      // A null name pointer becomes an empty name, which the test below skips along with its
      // value.
      std::string_view name(h.pName ? h.pName : "", h.pName ? h.NameLength : 0);
      // Only the transport says where a request comes from.
      if (name.empty() || SameTextNoCase(name, "RemoteIP")) continue;
      headers += name;
      headers += ": ";
      if (h.pRawValue) headers.append(h.pRawValue, h.RawValueLength);
      headers += "\r\n";
    }
  RawUTF8 remote = HttpApiRemoteIP(request.RemoteAddress);
  if (!remote.empty()) {
    headers += "RemoteIP: ";
    headers += remote;
    headers += "\r\n";
  }
  return headers;
}

THttpApiByteRange HttpApiParseRange(std::string_view range) {
  THttpApiByteRange result;
  // A digit must follow the "=", so the suffix form "bytes=-500" counts as no range and the whole
  // content is sent.
  if (range.size() <= 6 || !StartsWithNoCase(range, "BYTES=") || !IsDigit(range[6])) return result;
  size_t p = 6;
  uint64_t start;
  if (!ReadUInt64(range, p, start) || p >= range.size() || range[p] != '-') return result;
  result.Ranged = true;
  result.Start = start;
  p++;
  uint64_t end;
  // Both ends are inclusive: "bytes=100-199" gives start 100 and length 100. If the end is absent,
  // overflows or lies before the start, as in "bytes=5-3", the length stays at "to the end".
  if (p < range.size() && IsDigit(range[p]) && ReadUInt64(range, p, end) && end >= start)
    result.Length = end - start + 1;
  return result;
}

THttpApiAnswerHeaders::THttpApiAnswerHeaders() : fCustom(ANSWER_HEADER_GROWTH * 2) {}

void THttpApiAnswerHeaders::Clear() {
  for (std::string_view& v : fKnown) v = {};
  fCustomCount = 0;
}

void THttpApiAnswerHeaders::SetKnown(int slot, std::string_view value) {
  // An oversized value leaves the slot as it was, so an earlier value stays in force.
  if (value.size() <= HEADER_VALUE_MAX) fKnown[slot] = value;
}

void THttpApiAnswerHeaders::AddLines(std::string_view lines) {
  size_t p = 0;
  while (p < lines.size()) {
    size_t e = lines.find_first_of("\r\n", p);
    if (e == std::string_view::npos) e = lines.size();
    if (e > p) AddLine(lines.substr(p, e - p));
    // Steps over a single separator; the LF of a CR LF pair then shows up as an empty piece, which
    // is skipped.
    p = e + 1;
  }
}

void THttpApiAnswerHeaders::AddLine(std::string_view line) {
  for (int slot = 0; slot < HTTP_RESPONSE_KNOWN_HEADER_COUNT; slot++) {
    std::string_view name = HttpApiResponseHeaderName[slot];
    // The table text is compared with the start of the line, and the value begins right after it.
    // The first matching slot wins.
    if (!StartsWithNoCase(line, name)) continue;
    std::string_view value = line.substr(name.size());
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    SetKnown(slot, value);
    return;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (name.size() > HEADER_VALUE_MAX || value.size() > HEADER_VALUE_MAX ||
      fCustomCount == HEADER_VALUE_MAX)
    return;
  // Entries beyond fCustomCount are leftovers or spare room. Growing may move the array, so lines
  // must not be added between Fill() and the send.
  if (fCustomCount == fCustom.size()) fCustom.resize(fCustom.size() + ANSWER_HEADER_GROWTH);
  THttpApiUnknownHeader& h = fCustom[fCustomCount++];
  h.NameLength = uint16_t(name.size());
  h.pName = name.data();
  h.RawValueLength = uint16_t(value.size());
  h.pRawValue = value.data();
}

void THttpApiAnswerHeaders::Fill(THttpApiResponse& response) {
  for (int slot = 0; slot < HTTP_RESPONSE_KNOWN_HEADER_COUNT; slot++) {
    // Every slot is written, including the empty ones, so nothing set earlier in the response's
    // header slots remains.
    response.KnownHeaders[slot].RawValueLength = uint16_t(fKnown[slot].size());
    response.KnownHeaders[slot].pRawValue = fKnown[slot].empty() ? nullptr : fKnown[slot].data();
  }
  response.UnknownHeaderCount = uint16_t(fCustomCount);
  response.pUnknownHeaders = fCustomCount ? fCustom.data() : nullptr;
}

}  // namespace kav
