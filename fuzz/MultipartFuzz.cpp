// Splits arbitrary bytes as multipart form bodies and detects their MIME
// type: no crash, no read outside the body, linear time.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "orm/TabrixRestInputs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kav;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line is the content type, the rest the body; a fixed
  // boundary also runs so that inputs reach the part parser quickly.
  size_t eol = input.find('\n');
  std::string_view type = eol == std::string_view::npos ? input : input.substr(0, eol);
  std::string_view body =
      eol == std::string_view::npos ? std::string_view() : input.substr(eol + 1);
  TMultiPartDynArray parts;
  DecodeMultipartForm(type, body, parts);
  parts.clear();
  DecodeMultipartForm("multipart/form-data; boundary=B", input, parts);
  DetectMimeType(input, type);
  std::vector<RawUTF8> pairs;
  RawUTF8 params(input);
  DecodeUrlParameters(params.c_str(), pairs);
  IsSafeRelativeFileName(input);
  HeaderSafeFileName(input);
  return 0;
}
