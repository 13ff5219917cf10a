/*
 * Keeps a list of content codecs and uses it in both directions: to encode an answer and to decode
 * a request body. The position in the registry ties the functions together, being the bit number
 * in an accepted set, the index given to DecodeContent and the order of preference when encoding.
 * Registration only appends or updates in place, so a position stays valid once it is known. Each
 * codec is one function whose flag selects the direction, and an empty returned name is taken as a
 * refusal.
 */
#include "net/KavHttpCompress.h"

#include "net/KavHttpText.h"

namespace kav {

bool RegisterCompressFunc(THttpSocketCompressRecDynArray& registry, THttpSocketCompress func,
                          SockString& acceptEncoding, int compressMinSize) {
  if (func == nullptr) return false;
  std::string probe;
  // The codec names itself: it is run once on an empty buffer for its answer, so it must cope with
  // empty input.
  SockString name = func(probe, true);
  if (name.empty()) return false;
  for (auto& rec : registry) {
    if (rec.Name == name) {
      if (rec.Func != func) return false;
      // The name was announced when the entry was added, so `acceptEncoding` stays as it is.
      rec.CompressMinSize = compressMinSize;
      return true;
    }
  }
  // A 33rd entry would have no bit in the 32-bit set, and shifting by 32 is undefined.
  if (registry.size() >= HTTP_COMPRESS_MAX) return false;
  registry.push_back({name, func, compressMinSize});
  if (acceptEncoding.empty())
    acceptEncoding = "Accept-Encoding: " + name;
  else
    acceptEncoding += "," + name;
  return true;
}

THttpSocketCompressSet ComputeContentEncoding(const THttpSocketCompressRecDynArray& registry,
                                              std::string_view value) {
  THttpSocketCompressSet result = 0;
  size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && (value[i] == ' ' || value[i] == ',' || value[i] == '\t')) i++;
    size_t start = i;
    while (i < value.size() && value[i] != ',' && value[i] != ';') i++;
    // With gzip and deflate registered in that order, "deflate, gzip" sets bit 1, then bit 0, and
    // gives 3: the client's order is not kept.
    std::string_view token = value.substr(start, i - start);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    // A quality parameter runs up to the next comma.
    while (i < value.size() && value[i] != ',') i++;
    if (token.empty()) continue;
    for (size_t n = 0; n < registry.size(); n++)
      if (registry[n].Name == token) result |= THttpSocketCompressSet(1) << n;
  }
  return result;
}

int FindCompressByName(const THttpSocketCompressRecDynArray& registry, std::string_view name) {
  while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  for (size_t n = 0; n < registry.size(); n++)
    if (registry[n].Name == name) return int(n);
  return -1;
}

bool IsCompressibleContentType(std::string_view type) {
  if (StartsWithNoCase(type, "TEXT/")) return true;
  if (StartsWithNoCase(type, "IMAGE/")) {
    // 6 is the length of "IMAGE/", as 12 below is that of "APPLICATION/"; what remains is matched
    // by prefix, so "svg+xml" passes.
    type.remove_prefix(6);
    return StartsWithNoCase(type, "SVG") || StartsWithNoCase(type, "X-ICO");
  }
  if (StartsWithNoCase(type, "APPLICATION/")) {
    type.remove_prefix(12);
    return StartsWithNoCase(type, "JSON") || StartsWithNoCase(type, "XML") ||
           StartsWithNoCase(type, "JAVASCRIPT");
  }
  return false;
}

SockString CompressDataAndGetHeaders(THttpSocketCompressSet accepted,
                                     const THttpSocketCompressRecDynArray& registry,
                                     std::string_view contentType, std::string& content) {
  if (accepted == 0 || contentType.empty() || registry.empty()) return {};
  bool compressible = IsCompressibleContentType(contentType);
  for (size_t n = 0; n < registry.size(); n++) {
    if ((accepted & (THttpSocketCompressSet(1) << n)) == 0) continue;
    const auto& rec = registry[n];
    // A minimum of 0 applies the codec to any type and size. With 1024, a JSON body of 1024 bytes
    // is encoded, while one of 1023 leaves the search to the next accepted entry.
    if (rec.CompressMinSize == 0 || (compressible && size_t(rec.CompressMinSize) <= content.size()))
      return rec.Func(content, true);
  }
  return {};
}

bool DecodeContent(const THttpSocketCompressRecDynArray& registry, int index, std::string& content,
                   uint64_t maxDecodedSize) {
  if (index < 0 || size_t(index) >= registry.size()) return false;
  bool hadInput = !content.empty();
  // Works in place: after a failure from here on, `content` no longer reliably holds the input and
  // must be discarded.
  SockString name = registry[index].Func(content, false);
  if (name.empty()) return false;
  // A codec that swallows a corrupt member may answer its name with no data.
  if (hadInput && content.empty()) return false;
  return content.size() <= maxDecodedSize;
}

}  // namespace kav
