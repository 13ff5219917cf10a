/*
 * Gives a service method the parameters, headers, cookies and multipart parts of its request, and
 * writes its answer into the call. Parameter lookups go through FillInput, which decodes
 * In.Parameters into the flat list fInput, and then through FindInput; typed getters convert the
 * text found there. Cookies are likewise split on first use and kept in the context. Most answer
 * forms build their text and pass it to the base Returns, which sets status, body and headers,
 * while ReturnFile fills the call's fields itself. The cached state has no lock, as a context
 * stays on its request's thread.
 */
#include "orm/TabrixRestContext.h"

#include <sys/stat.h>

#include <cstring>

#include "core/KavCase.h"
#include "core/KavDocVariant.h"
#include "core/KavException.h"
#include "core/KavJSONObjectReader.h"
#include "core/KavJSONReader.h"
#include "core/KavNumbers.h"
#include "core/KavTextWriter.h"
#include "core/KavUnicode.h"
#include "core/KavVariant.h"
#include "core/KavVariantText.h"
#include "orm/TabrixRestInputs.h"
#include "orm/TabrixRestLog.h"
#include "orm/TabrixRestServer.h"
#include "orm/TabrixRestText.h"

namespace kav {

namespace {

// First header line of a static-file answer. ReturnFile pairs it with an OutBody that holds a file
// name instead of content.
constexpr std::string_view kStaticFileHeader = "Content-Type: !STATICFILE";

// Shared by the raising and the answering lookups, so that both report a missing parameter with
// the same text.
RawUTF8 MissingParameterMessage(const TSQLRestServerURIContext& ctxt, std::string_view name) {
  return RawUTF8(ctxt.ClassName()) + ": missing '" + RawUTF8(name) + "' parameter";
}

}  // namespace

// The lookups call this first, and it returns at once when fInput already holds pairs. Logging
// happens only in the call that decodes: a LogInputIdent passed after an earlier lookup has filled
// the list logs nothing.
void TSQLRestServerURIContext::FillInput(std::string_view LogInputIdent) {
  if (!fInput.empty() || !In.Parameters || !*In.Parameters) return;
  if (!DecodeUrlParameters(In.Parameters, fInput, MaxInputPairs)) {
    // A list cut at the limit must not stay behind, or the next lookup would take it as complete.
    // Once it is cleared, a later lookup decodes again and raises again.
    fInput.clear();
    throw EParsingException("Security Policy: Accept up to 48 parameters for " +
                            RawUTF8(ClassName()) + ".FillInput");
  }
  if (!LogInputIdent.empty() && Log && Log->Enabled(rllDebug)) {
    RawUTF8 line(LogInputIdent);
    line += ' ';
    for (size_t i = 0; i + 1 < fInput.size(); i += 2) {
      if (i) line += '&';
      line += fInput[i];
      line += '=';
      // Values of secret parameters never reach the log: the names are the
      // ones the server masks in logged URLs.
      RawUTF8 probe = fInput[i] + "=x";
      // The masking code is asked about this name alone, with the dummy value x. If it changes the
      // probe, the name is one it masks and *** is written in place of the value.
      bool secret =
          fInput[i].find_first_of("&=?") == RawUTF8::npos && RedactSecretsInURL(probe) != probe;
      line += secret ? RawUTF8("***") : fInput[i + 1];
    }
    Log->Log(rllDebug, line, Server);
  }
}

namespace {

// The value of the first pair named name, or nullptr.
const RawUTF8* FindInput(const std::vector<RawUTF8>& input, std::string_view name) {
  // Names sit at even positions and their values right after them: a=1&a=2 is stored as a, 1, a,
  // 2, and looking up a gives 1. The returned pointer goes into the list, so it holds only while
  // fInput is unchanged.
  for (size_t i = 0; i + 1 < input.size(); i += 2)
    if (SameIdentifier(input[i], name)) return &input[i + 1];
  return nullptr;
}

}  // namespace

RawUTF8 TSQLRestServerURIContext::GetInputUTF8(std::string_view ParamName) {
  FillInput();
  const RawUTF8* v = FindInput(fInput, ParamName);
  // Only an absent name raises. A parameter sent with an empty value is found and returned as
  // empty text.
  if (!v) throw EParsingException(MissingParameterMessage(*this, ParamName));
  return *v;
}

RawUTF8 TSQLRestServerURIContext::GetInputUTF8OrVoid(std::string_view ParamName) {
  FillInput();
  const RawUTF8* v = FindInput(fInput, ParamName);
  return v ? *v : RawUTF8();
}

RawUTF8 TSQLRestServerURIContext::InputUTF8OrDefault(std::string_view ParamName,
                                                     std::string_view DefaultValue) {
  FillInput();
  const RawUTF8* v = FindInput(fInput, ParamName);
  return v ? *v : RawUTF8(DefaultValue);
}

bool TSQLRestServerURIContext::InputUTF8OrError(std::string_view ParamName, RawUTF8& Value,
                                                std::string_view ErrorMessageForMissingParameter) {
  FillInput();
  const RawUTF8* v = FindInput(fInput, ParamName);
  if (v) {
    Value = *v;
    return true;
  }
  // Value is cleared so that the caller cannot go on with old content. The error answer is already
  // written when this returns false, so the caller only has to leave.
  Value.clear();
  if (ErrorMessageForMissingParameter.empty())
    Error(MissingParameterMessage(*this, ParamName), 400);
  else
    Error(ErrorMessageForMissingParameter, 400);
  return false;
}

int64_t TSQLRestServerURIContext::GetInputInt(std::string_view ParamName) {
  RawUTF8 v = GetInputUTF8(ParamName);
  int err = 0;
  int64_t result = TextToInt64Checked(v.c_str(), err);
  // The conversion reads a C string and stops at a zero byte. Without the second test, "12", a
  // zero byte and "x" would be accepted as 12.
  if (err || v.find('\0') != RawUTF8::npos)
    throw EParsingException(RawUTF8(ClassName()) + ".GetInputInt(" + RawUTF8(ParamName) +
                            "): Invalid parameter");
  return result;
}

int64_t TSQLRestServerURIContext::GetInputIntOrVoid(std::string_view ParamName) {
  // No error code is read here and zero bytes are not looked for, unlike in GetInputInt. Use that
  // one when malformed text has to be refused.
  return TextToInt64(GetInputUTF8OrVoid(ParamName).c_str());
}

uint32_t TSQLRestServerURIContext::GetInputHexaOrVoid(std::string_view ParamName) {
  RawUTF8 v = GetInputUTF8OrVoid(ParamName);
  uint32_t result = 0;
  // Exactly eight digits are needed to fill the four bytes of the result, so "1F" gives 0. A
  // caller cannot tell a missing or malformed value from a real 0.
  if (v.size() != 8 || !HexDisplayDecode(v.c_str(), &result, 4)) return 0;
  return result;
}

double TSQLRestServerURIContext::GetInputDouble(std::string_view ParamName) {
  RawUTF8 v = GetInputUTF8(ParamName);
  int err = 0;
  double result = TextToDoubleChecked(v.c_str(), err);
  // Same zero byte rule as in GetInputInt: the converter sees only the text before it.
  if (err || v.find('\0') != RawUTF8::npos)
    throw EParsingException(RawUTF8(ClassName()) + ".GetInputDouble(" + RawUTF8(ParamName) +
                            "): Invalid parameter");
  return result;
}

double TSQLRestServerURIContext::GetInputDoubleOrVoid(std::string_view ParamName) {
  RawUTF8 v = GetInputUTF8OrVoid(ParamName);
  int err = 0;
  double result = TextToDoubleChecked(v.c_str(), err);
  // Missing, malformed and zero-byte text end as 0, so a result of 0 does not prove that the
  // parameter was sent.
  return err || v.find('\0') != RawUTF8::npos ? 0 : result;
}

KavUnicode TSQLRestServerURIContext::GetInputString(std::string_view ParamName) {
  return Utf8ToKavUnicode(GetInputUTF8(ParamName));
}

KavUnicode TSQLRestServerURIContext::GetInputStringOrVoid(std::string_view ParamName) {
  return Utf8ToKavUnicode(GetInputUTF8OrVoid(ParamName));
}

bool TSQLRestServerURIContext::GetInputExists(std::string_view ParamName) {
  FillInput();
  return FindInput(fInput, ParamName) != nullptr;
}

Variant TSQLRestServerURIContext::GetInput(std::string_view ParamName) {
  Variant v;
  ParameterToVariant(GetInputUTF8(ParamName), v);
  return v;
}

Variant TSQLRestServerURIContext::GetInputOrVoid(std::string_view ParamName) {
  FillInput();
  Variant v;
  // Looks up the pair itself rather than calling GetInputUTF8OrVoid, which returns the same empty
  // text for a missing parameter and an empty one. Here a missing one leaves v empty and only a
  // present one is converted.
  if (const RawUTF8* text = FindInput(fInput, ParamName)) ParameterToVariant(*text, v);
  return v;
}

bool TSQLRestServerURIContext::InputOrError(std::string_view ParamName, Variant& Value,
                                            std::string_view ErrorMessageForMissingParameter) {
  RawUTF8 text;
  if (!InputUTF8OrError(ParamName, text, ErrorMessageForMissingParameter)) {
    Value = Variant();
    return false;
  }
  ParameterToVariant(text, Value);
  return true;
}

bool TSQLRestServerURIContext::InputEnum(std::string_view ParamName, const TTypeInfo* EnumType,
                                         void* ValueEnum, int DefaultEnumOrd) {
  // Checked before the parameter is read, because the storage size for writing ValueEnum comes
  // from EnumType. This is the one exit that leaves ValueEnum untouched.
  if (!EnumType || EnumType->Kind != TTypeKind::tkEnumeration || !EnumType->Enum || !ValueEnum)
    return false;
  RawUTF8 value = GetInputUTF8OrVoid(ParamName);
  int64_t ordinal = DefaultEnumOrd;
  bool found = false;
  if (!value.empty()) {
    int err = 0;
    int64_t n = TextToInt64Checked(value.c_str(), err);
    // Only signs and digits count as an ordinal. Other text the converter may accept, or text with
    // a zero byte in it, goes to the lookup by name instead.
    bool decimal = !err && value.find_first_not_of("+-0123456789") == RawUTF8::npos;
    if (decimal) {
      ordinal = n;  // not compared with the range: lookups by ordinal check it
      found = true;
    } else {
      int32_t i = FindEnumOrdinal(*EnumType->Enum, value);
      if (i >= 0) {
        ordinal = i;
        found = true;
      }
    }
  }
  // Runs whether or not a match was found, so on a false result ValueEnum holds DefaultEnumOrd.
  SetOrdValue(*EnumType, ValueEnum, ordinal);
  return found;
}

Variant TSQLRestServerURIContext::InputAsTDocVariant() {
  FillInput();
  TDocVariantData doc;
  // Decoded parameters win over a multipart body: a multipart POST that also has URL parameters
  // gives a document of those parameters only.
  if (!fInput.empty()) {
    doc.Init(JSON_OPTIONS_FAST, dvObject);
    for (size_t i = 0; i + 1 < fInput.size(); i += 2) {
      const RawUTF8& text = fInput[i + 1];
      Variant value;
      if (!text.empty() && (text[0] == '[' || text[0] == '{')) {
        TDocVariantData nested;
        // Text that starts like JSON but does not parse, such as "[1,2", leaves value empty. The
        // test below then converts it like a plain parameter, so it is kept rather than dropped.
        if (nested.InitJSON(text, JSON_OPTIONS_FAST)) value = nested.AsVariant();
      }
      if (value.IsEmpty()) ParameterToVariant(text, value);
      doc.AddValue(fInput[i], std::move(value));
    }
    return doc.AsVariant();
  }
  TMultiPartDynArray parts;
  if (!InputAsMultiPart(parts)) return Variant();
  doc.Init(JSON_OPTIONS_FAST, dvObject);
  for (const TMultiPart& part : parts) {
    if (part.ContentType == TEXT_CONTENT_TYPE) {
      doc.AddValue(part.Name, Variant(std::string_view(part.Content)));
    } else {
      // Other content may be raw bytes, which JSON text cannot carry, hence the Base64 form with
      // the file name and type beside it.
      Variant file = TDocVariant::NewObject({{"data", Variant(Base64Encode(part.Content))},
                                             {"filename", Variant(part.FileName)},
                                             {"contenttype", Variant(part.ContentType)}},
                                            JSON_OPTIONS_FAST);
      doc.AddValue(part.Name, std::move(file));
    }
  }
  return doc.AsVariant();
}

bool TSQLRestServerURIContext::InputAsMultiPart(TMultiPartDynArray& MultiPart) {
  MultiPart.clear();
  if (Method != mPOST) return false;
  std::string_view type = Call->InBodyType(false);
  if (!StartsWithUpper(type, "MULTIPART/FORM-DATA")) return false;
  // The whole content type is passed on, since the boundary that separates the parts is one of its
  // parameters.
  return DecodeMultipartForm(type, Call->InBody, MultiPart);
}

RawUTF8 TSQLRestServerURIContext::GetInHeader(std::string_view HeaderName) {
  // The header search takes the name in upper case with its colon, which also keeps a longer
  // header name with the same beginning from matching.
  RawUTF8 upper = UpperCase(HeaderName) + ':';
  RawUTF8 value(restdetail::TrimBlanks(FindHeaderValue(Call->InHead, upper)));
  // The session's address is used only when the header is absent or blank.
  if (value.empty() && !Session.RemoteIP.empty() && SameIdentifier(HeaderName, "remoteip"))
    value = Session.RemoteIP;
  return value;
}

RawUTF8 TSQLRestServerURIContext::GetInCookie(std::string_view CookieName) {
  std::string_view name = restdetail::TrimBlanks(CookieName);
  if (name.empty()) return RawUTF8();
  // The cache compares the exact spelling while the search below ignores case. Asking for "SID"
  // after "sid" therefore just searches again and finds the same cookie.
  if (!fInputCookieLastName.empty() && fInputCookieLastName == name) return fInputCookieLastValue;
  if (!fInputCookiesRetrieved) {
    // Set before the header is read, so a request without cookies is not parsed again at each
    // lookup.
    fInputCookiesRetrieved = true;
    RawUTF8 header = GetInHeader("cookie");
    std::string_view rest = header;
    // Splits "a=1; b=2" into "a=1" and "b=2". The last piece has no semicolon: substr then takes
    // the rest and the loop ends.
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view piece = restdetail::TrimBlanks(rest.substr(0, semi));
      if (!piece.empty()) fInputCookies.emplace_back(piece);
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  // The equals sign belongs to the prefix, so that looking for "id" does not match "idx=5".
  RawUTF8 prefix = UpperCase(name) + '=';
  RawUTF8 value;
  for (const RawUTF8& c : fInputCookies) {
    if (StartsWithUpper(c, prefix)) {
      value = c.substr(prefix.size());
      break;
    }
  }
  fInputCookieLastName = RawUTF8(name);
  fInputCookieLastValue = value;
  return value;
}

void TSQLRestServerURIContext::SetInCookie(std::string_view CookieName,
                                           std::string_view CookieValue) {
  std::string_view name = restdetail::TrimBlanks(CookieName);
  if (name.empty()) return;
  GetInCookie(name);  // makes sure the request cookies are parsed
  RawUTF8 prefix = UpperCase(name) + '=';
  // The name is stored in upper case, which does not matter to GetInCookie because it ignores case
  // when it searches.
  RawUTF8 entry = prefix + RawUTF8(CookieValue);
  bool replaced = false;
  for (RawUTF8& c : fInputCookies) {
    if (StartsWithUpper(c, prefix)) {
      c = entry;
      replaced = true;
      break;
    }
  }
  if (!replaced) fInputCookies.push_back(std::move(entry));
  // The GetInCookie call above has just cached the old value under this name. Without this reset
  // the next lookup would return it.
  fInputCookieLastName.clear();
  fInputCookieLastValue.clear();
}

void TSQLRestServerURIContext::SetOutSetCookie(std::string_view aOutSetCookie) {
  // The cookie becomes a header line: it must not carry line breaks.
  RawUTF8 cookie = HeaderSafeValue(restdetail::TrimBlanks(aOutSetCookie));
  size_t eq = cookie.find('=');
  // Refuses both "sid", which has no equals sign, and "=5", which has no name.
  if (eq == RawUTF8::npos || eq == 0)
    throw EBusinessLayerException("\"name=value\" expected for " + RawUTF8(ClassName()) +
                                  ".SetOutSetCookie(\"" + cookie + "\")");
  // With a model root of "root", "sid=5" becomes "sid=5; Path=/root", which limits the cookie to
  // this server's URLs.
  if (restdetail::FindIgnoreCase(cookie, "; PATH=") == std::string_view::npos)
    cookie += "; Path=/" + RawUTF8(Server->Model().Root());
  fOutSetCookie = std::move(cookie);
  fInputCookieLastName.clear();
  fInputCookieLastValue.clear();
}

RawUTF8 TSQLRestServerURIContext::UserAgent() {
  if (fUserAgent.empty()) {
    fUserAgent = GetInHeader("User-Agent");
    // The star marks a header that was looked up and not found, as an empty fUserAgent means not
    // read yet. It is turned back into empty text on return.
    if (fUserAgent.empty()) fUserAgent = "*";  // absent: looked up once only
  }
  return fUserAgent == "*" ? RawUTF8() : fUserAgent;
}

RawUTF8 TSQLRestServerURIContext::ResourceFileName() const {
  return IsSafeRelativeFileName(In.URIBlobFieldName) ? In.URIBlobFieldName : RawUTF8();
}

void TSQLRestServerURIContext::Returns(RawUTF8 Result, uint32_t Status,
                                       std::string_view CustomHeader, bool Handle304NotModified,
                                       bool HandleErrorAsRegularResult) {
  // For a failing status, Result is the error message, not the body. HandleErrorAsRegularResult
  // skips this to send a prepared body with an error status.
  if (!HandleErrorAsRegularResult && !StatusCodeIsSuccess(Status)) {
    Error(Result, Status);
    return;
  }
  Call->OutStatus = Status;
  Call->OutBody = std::move(Result);
  // A custom header replaces what OutHead held. Without one, headers set earlier are kept as they
  // are, and the JSON type is added only when there are none.
  if (!CustomHeader.empty())
    Call->OutHead = RawUTF8(CustomHeader);
  else if (Call->OutHead.empty())
    Call->OutHead.append("Content-Type: ").append(JSON_CONTENT_TYPE);
  if (Handle304NotModified && Status == 200) {
    // Computed from the final body, so this has to follow the move into OutBody. Status 201 and
    // other successes get no tag.
    RawUTF8 tag = BodyETag(Call->OutBody);
    if (!tag.empty()) {
      // The client's header must equal the tag exactly; a list of several tags does not match and
      // the full body is sent.
      if (FindHeaderValue(Call->InHead, "IF-NONE-MATCH: ") == tag) {
        Call->OutBody.clear();
        Call->OutStatus = 304;
      } else {
        Call->OutHead += "\r\nETag: " + tag;
      }
    }
  }
}

void TSQLRestServerURIContext::Returns(std::initializer_list<TJSONAnswerValue> NameValuePairs,
                                       uint32_t Status, bool Handle304NotModified,
                                       bool HandleErrorAsRegularResult) {
  Returns(JSONObjectFromNameValues(NameValuePairs), Status, {}, Handle304NotModified,
          HandleErrorAsRegularResult);
}

void TSQLRestServerURIContext::Returns(const TObject* Value, uint32_t Status,
                                       bool Handle304NotModified) {
  Returns(ObjectToJSONText(Value, woDontStoreDefault), Status, {}, Handle304NotModified);
}

void TSQLRestServerURIContext::ReturnsJson(const Variant& Value, uint32_t Status,
                                           bool Handle304NotModified, bool MakeHumanReadable) {
  RawUTF8 json = VariantToJSON(Value);
  // Only arrays and objects have a layout to change. This comes before Returns because the entity
  // tag is computed from the text actually sent.
  if (MakeHumanReadable && !json.empty() && (json[0] == '[' || json[0] == '{')) {
    std::unique_ptr<TTextWriter> writer = TTextWriter::CreateJSONWriter(4096);
    writer->AddJSONReformat(json, jsonHumanReadable);
    json = writer->Text();
  }
  Returns(std::move(json), Status, {}, Handle304NotModified);
}

void TSQLRestServerURIContext::ConfigurationRestMethod(TObject& SettingsStorage) {
  RawUTF8 path = In.URIBlobFieldName;
  for (char& c : path)
    if (c == '/') c = '.';
  FillInput();
  if (const RawUTF8* text = FindInput(fInput, "value")) {
    if (path.empty()) return;  // nothing to change: the status stays as it is
    // {"a":{"b":value}} for the path a.b, read into the object's properties.
    Variant value;
    ParameterToVariant(*text, value);
    // The names are views into path, so path must not change until the JSON below is built. "a.b"
    // gives "a" and "b".
    std::vector<std::string_view> names;
    for (size_t start = 0;;) {
      size_t dot = path.find('.', start);
      names.push_back(
          std::string_view(path).substr(start, dot == RawUTF8::npos ? dot : dot - start));
      if (dot == RawUTF8::npos) break;
      start = dot + 1;
    }
    RawUTF8 json = VariantToJSON(value);
    // Wraps from the innermost name outwards: for a.b and 5, json goes from 5 to {"b":5} and then
    // to {"a":{"b":5}}.
    for (size_t i = names.size(); i-- > 0;)
      json = "{" + restdetail::JSONQuoted(names[i]) + ":" + json + "}";
    if (!ObjectLoadJSON(SettingsStorage, json)) {
      RawUTF8 expected;
      // Lists the property names of the settings object itself, even when the path that failed was
      // a nested one.
      for (const TPropInfo* prop : SettingsStorage.ClassInfo().AllProps) {
        if (!expected.empty()) expected += ',';
        expected += prop->Name;
      }
      Error("Invalid input [%] - expected %", {json, expected}, 400);
      return;
    }
  }
  TDocVariantData doc;
  // Written after the change, so the answer shows the new state. Option 0 leaves out
  // woDontStoreDefault, so settings at their default can be read too.
  if (!doc.InitJSON(ObjectToJSONText(&SettingsStorage, 0), JSON_OPTIONS_FAST)) {
    Error("Invalid settings object", 500);
    return;
  }
  Variant answer = doc.AsVariant();
  if (!path.empty()) answer = doc.GetValueByPath(path);
  ReturnsJson(answer, 200, true, true);
}

void TSQLRestServerURIContext::Results(std::initializer_list<TJSONAnswerValue> Values,
                                       uint32_t Status, bool Handle304NotModified) {
  Returns(JSONResultFromValues(Values), Status, {}, Handle304NotModified);
}

void TSQLRestServerURIContext::ReturnBlob(RawByteString Blob, uint32_t Status,
                                          bool Handle304NotModified, std::string_view FileName) {
  // The type is detected from the bytes, so this must run before Blob is moved away.
  RawUTF8 header = "Content-Type: " + DetectMimeType(Blob, FileName);
  Returns(std::move(Blob), Status, header, Handle304NotModified);
}

void TSQLRestServerURIContext::ReturnFile(std::string_view FileName, bool Handle304NotModified,
                                          std::string_view ContentType,
                                          std::string_view AttachmentFileName,
                                          std::string_view Error404Redirect) {
  RawUTF8 fileTime = FileDateTimeTag(FileName);
  // An empty tag stands for no regular file. ReturnFileFromFolder relies on this when it passes an
  // empty name for a refused one.
  if (fileTime.empty()) {
    if (!Error404Redirect.empty())
      Redirect(HeaderSafeValue(Error404Redirect));
    else
      Error({}, 404);
    return;
  }
  RawUTF8& head = Call->OutHead;
  // Headers set earlier by the service are kept, and the new ones follow on their own lines.
  if (!head.empty()) head += "\r\n";
  head += "Content-Type: ";
  if (ContentType.empty())
    head += DetectMimeType({}, FileName);
  else
    head += HeaderSafeValue(ContentType);
  Call->OutStatus = 200;
  if (Handle304NotModified) {
    // The tag depends only on the file time, not on the content: a file rewritten with its old
    // time still matches a client's copy.
    RawUTF8 tag = '"' + fileTime + '"';
    head += "\r\nETag: " + tag;
    if (FindHeaderValue(Call->InHead, "IF-NONE-MATCH: ") == tag) {
      Call->OutStatus = 304;
      // Leaves before the static-file line is added and OutBody becomes the file name, so a 304
      // does not ask the transport to send a file.
      return;
    }
  }
  // The marker goes in front of the lines gathered so far, so the first Content-Type is the marker
  // and the file's real type comes after it.
  head = RawUTF8(kStaticFileHeader) + "\r\n" + head;
  Call->OutBody = RawUTF8(FileName);
  if (!AttachmentFileName.empty())
    head += "\r\nContent-Disposition: attachment; filename=\"" +
            HeaderSafeFileName(AttachmentFileName) + "\"";
}

void TSQLRestServerURIContext::ReturnFileFromFolder(std::string_view FolderName,
                                                    bool Handle304NotModified,
                                                    std::string_view DefaultFileName,
                                                    std::string_view Error404Redirect) {
  std::string_view name =
      In.URIBlobFieldName.empty() ? DefaultFileName : std::string_view(In.URIBlobFieldName);
  // Only names that stay inside the folder (symbolic links resolved) are served.
  RawUTF8 file = name.empty() ? RawUTF8() : SafeFileNameInFolder(FolderName, name);
  // A refused name takes the same path as a missing file, so the client gets the same 404 or
  // redirect for both.
  ReturnFile(file, Handle304NotModified, {}, {}, Error404Redirect);
}

}  // namespace kav
