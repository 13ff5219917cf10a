// Helpers behind the call inputs and answers of a REST request context:
// URL parameter splitting, multipart form bodies, content-type detection,
// entity tags, and the safe forms of file names and header values taken from
// a request.
//
// Everything here is a pure function of its arguments (file helpers read the
// file system): safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/KavRttiInfo.h"
#include "core/KavTypes.h"

namespace kav {

// One part of a multipart form body.
struct TMultiPart {
  RawUTF8 Name;
  RawUTF8 FileName;
  RawUTF8 ContentType;
  RawUTF8 Encoding;
  RawByteString Content;
};
using TMultiPartDynArray = std::vector<TMultiPart>;

// The content type of multipart parts taken as text.
inline constexpr std::string_view TEXT_CONTENT_TYPE = "text/plain; charset=UTF-8";

// Most name/value pairs a request may carry in its parameters.
inline constexpr size_t MaxInputPairs = 48;
// Longest boundary accepted in a multipart content type.
inline constexpr size_t MaxMultipartBoundary = 200;
// Bodies up to this size get no entity tag: revalidating them costs more than
// sending them.
inline constexpr size_t ETagMinBodyLength = 64;

// Decodes "name=value&..." (URL-encoded) into Pairs (name, value, ...), in
// order; a pair without "=" ends the decoding. Returns false, with the first
// maxPairs pairs stored, when a further pair follows them.
bool DecodeUrlParameters(const char* Parameters, std::vector<RawUTF8>& Pairs,
                         size_t maxPairs = MaxInputPairs);

// Splits a multipart/form-data body. ContentType is the request's content
// type (holding "boundary="). Stops at the first truncated part; true when at
// least one part was stored. Linear in the body size.
bool DecodeMultipartForm(std::string_view ContentType, std::string_view Body,
                         TMultiPartDynArray& Parts);

// The MIME type of a content, from its first bytes, else from the extension
// of FileName, else "application/octet-stream".
RawUTF8 DetectMimeType(std::string_view Content, std::string_view FileName = {});

// The entity tag of an answer body: a double quote, Crc32c of the body as 8
// upper-case hex digits and a double quote. Empty for bodies of up to
// ETagMinBodyLength bytes.
RawUTF8 BodyETag(std::string_view Body);

// True when Name, taken from a request, may be used below a served folder:
// not empty, relative (no leading "/"), and holding no "..", backslash or
// zero byte.
bool IsSafeRelativeFileName(std::string_view Name);
// Folder + "/" + Name when Name is safe and the existing file it names,
// symbolic links resolved, lies inside the folder; empty otherwise.
RawUTF8 SafeFileNameInFolder(std::string_view Folder, std::string_view Name);

// Text from a request made safe for one header line: CR, LF and every other
// control byte are dropped, so that it cannot start a header of its own.
RawUTF8 HeaderSafeValue(std::string_view Value);
// The same for a quoted file name: also drops the double quote and backslash.
RawUTF8 HeaderSafeFileName(std::string_view Name);

// One value of an answer written as JSON: a text (quoted and escaped), an
// integer, a floating-point number (15 significant digits), a boolean, null,
// or a JSON text written as is.
struct TJSONAnswerValue {
  enum TKind : uint8_t { avNull, avText, avInteger, avFloat, avBoolean, avJSON };
  TKind Kind = avNull;
  std::string_view Text;
  int64_t Integer = 0;
  double Float = 0;
  TJSONAnswerValue(std::nullptr_t) {}
  TJSONAnswerValue(const char* t) : Kind(t ? avText : avNull), Text(t ? t : "") {}
  TJSONAnswerValue(std::string_view t) : Kind(avText), Text(t) {}
  TJSONAnswerValue(const RawUTF8& t) : Kind(avText), Text(t) {}
  TJSONAnswerValue(const RawJSON& j) : Kind(avJSON), Text(j) {}
  TJSONAnswerValue(bool b) : Kind(avBoolean), Integer(b) {}
  TJSONAnswerValue(int v) : Kind(avInteger), Integer(v) {}
  TJSONAnswerValue(unsigned v) : Kind(avInteger), Integer(v) {}
  TJSONAnswerValue(long v) : Kind(avInteger), Integer(v) {}
  TJSONAnswerValue(long long v) : Kind(avInteger), Integer(v) {}
  TJSONAnswerValue(unsigned long v) : Kind(avInteger), Integer(int64_t(v)) {}
  TJSONAnswerValue(unsigned long long v) : Kind(avInteger), Integer(int64_t(v)) {}
  TJSONAnswerValue(double v) : Kind(avFloat), Float(v) {}
};
// Writes the value as JSON.
void AddJSONAnswerValue(class TTextWriter& W, const TJSONAnswerValue& Value);
// {"name":value,...} from names at even positions and values at odd ones
// ("{}" for none; a missing last value is written as null).
RawUTF8 JSONObjectFromNameValues(std::initializer_list<TJSONAnswerValue> NameValuePairs);
// {"result":null}, {"result":value} or {"result":[value,...]}.
RawUTF8 JSONResultFromValues(std::initializer_list<TJSONAnswerValue> Values);

// A parameter value as a variant: "null" the null variant; "true" and
// "false" (alone or before a JSON delimiter) a boolean; a JSON number an
// integer (no fraction nor exponent, in range) or a double; anything else
// UTF-8 text.
void ParameterToVariant(std::string_view Value, class Variant& Result);

// The name of an enumeration value, empty when the value lies outside the
// enumeration: InputEnum stores ordinals unchecked, so code that names or
// indexes by such a value goes through this (or TEnumInfo::NameOf).
template <class E>
std::string_view EnumValueName(E value) {
  static_assert(std::is_enum_v<E>, "EnumValueName takes an enumeration");
  return TypeInfo<E>()->Enum->NameOf(int64_t(value));
}

// Last write time of a regular file as compact ISO 8601 UTC
// ("20160730T182440"); empty when Name is empty or is not a regular file.
RawUTF8 FileDateTimeTag(std::string_view FileName);

}  // namespace kav
