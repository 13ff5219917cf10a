// Pure conversions between the kernel-mode provider's records and the
// framework's request and answer texts: URL prefixes, request headers,
// answer headers and byte ranges. No function keeps state; each may run on
// any thread.
#pragma once

#include <string_view>
#include <vector>

#include "core/KavTypes.h"
#include "net/KavHttpApi.h"

namespace kav {

// "http://" (or "https://") + domain + ":" + port + root with a leading and a
// trailing "/"; the port defaults to "80", root and domain are trimmed, an
// empty domain gives no prefix (empty text).
RawUTF8 HttpApiUrlPrefix(std::string_view root, std::string_view port, bool https,
                         std::string_view domain);

// The client's address as text: IPv4 dotted decimal, "::1" as "127.0.0.1",
// other IPv6 addresses in their usual form; empty when unknown.
RawUTF8 HttpApiRemoteIP(const sockaddr_storage& address);

// The request's headers as "Name: value" lines ending with CR LF: the known
// ones in slot order, then the others as received (a client's own "RemoteIP"
// is dropped), then "RemoteIP: " and the client's address when known.
RawUTF8 HttpApiRequestHeaders(const THttpApiRequest& request);

// The value of a known request header slot.
inline std::string_view HttpApiKnownHeader(const THttpApiRequest& request, int slot) {
  const THttpApiKnownHeader& h = request.KnownHeaders[slot];
  return h.pRawValue ? std::string_view(h.pRawValue, h.RawValueLength) : std::string_view();
}

// A byte range asked by a Range header value: "bytes=S-" or "bytes=S-E"
// (the prefix compared without regard to case). Anything else is no range.
struct THttpApiByteRange {
  bool Ranged = false;
  uint64_t Start = 0;
  uint64_t Length = HTTP_BYTE_RANGE_TO_EOF;
};
THttpApiByteRange HttpApiParseRange(std::string_view range);

// The headers of one answer, built from the handler's header lines. Values
// point into the texts given to Add and SetKnown, which must outlive Fill.
class THttpApiAnswerHeaders {
 public:
  THttpApiAnswerHeaders();
  // Clears every header; the custom header array keeps its room.
  void Clear();
  // Adds each line of `lines` (lines end with CR, LF or both; empty ones are
  // skipped): a known header sets its slot (a later one replaces an earlier
  // one), another line with ":" becomes a custom header, the rest is skipped.
  // A value too long for the record (64 KB) is skipped.
  void AddLines(std::string_view lines);
  void SetKnown(int slot, std::string_view value);
  std::string_view Known(int slot) const { return fKnown[slot]; }
  size_t CustomCount() const { return fCustomCount; }
  // Room in the custom header array: grows by 32 entries when full.
  size_t CustomCapacity() const { return fCustom.size(); }
  // Writes the headers into `response`, which then points into this object.
  void Fill(THttpApiResponse& response);

 private:
  void AddLine(std::string_view line);

  std::string_view fKnown[HTTP_RESPONSE_KNOWN_HEADER_COUNT];
  std::vector<THttpApiUnknownHeader> fCustom;
  size_t fCustomCount = 0;
};

}  // namespace kav
