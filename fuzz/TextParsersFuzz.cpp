// The number, URL, GUID and date parsers of core on arbitrary bytes, each
// given its input as an exact-size slice or as a zero-terminated copy as its
// signature asks. Nothing may crash or read past the input; a GUID that
// parses writes back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "core/KavDateTime.h"
#include "core/KavEncoding.h"
#include "core/KavNumbers.h"
#include "core/KavRtti.h"
#include "core/KavUnicode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kav;
  std::unique_ptr<char[]> slice(new char[size ? size : 1]);
  std::memcpy(slice.get(), data, size);
  const std::string_view text(slice.get(), size);
  const std::string zero(text);  // the zero-terminated forms
  int error = 0;
  TextToInt32Checked(zero.c_str(), error);
  TextToInt64Checked(zero.c_str(), error);
  TextToUInt32Checked(zero.c_str(), error);
  TextToDoubleChecked(zero.c_str(), error);
  TextToCurrency64(zero.c_str());
  TextToUInt64(zero.c_str());
  UrlDecodeText(text);
  RawUTF8 name, value;
  for (const char* p = zero.c_str(); p;) p = UrlNextNameValue(p, name, value);
  int32_t number;
  const char* next = nullptr;
  UrlParamInt32(zero.c_str(), "ID=", number, next);
  UrlParamText(zero.c_str(), "NAME=", value, next);
  RawByteString bytes;
  HexDecode(text, bytes);
  Base64UriDecode(text, bytes);
  TGUID guid;
  if (TextToGUID(text, guid)) {
    TGUID back;
    if (!TextToGUID(GUIDToText(guid), back) || !(back == guid)) std::abort();
    if (!TextToGUID(GUIDToShortText(guid), back) || !(back == guid)) std::abort();
  }
  ParseIso8601DateTime(slice.get(), size);
  ParseIso8601TimeLog(slice.get(), size);
  IsValidUtf8(text);
  return 0;
}
