// Call inputs and answers: URL parameters, multipart bodies, MIME types,
// entity tags and the safe forms of request-supplied names.
#include "orm/TabrixRestInputs.h"

#include <sys/stat.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/KavCase.h"
#include "core/KavCrc.h"
#include "core/KavEncoding.h"
#include "core/KavException.h"
#include "core/KavJSONReader.h"
#include "core/KavNumbers.h"
#include "core/KavTextWriter.h"
#include "core/KavUnicode.h"
#include "core/KavVariant.h"
#include "core/KavVariantText.h"
#include "orm/TabrixRestText.h"

namespace kav {

namespace {

// True for bytes 1 to 32. Zero wraps to 255 in the unsigned subtraction, so it does not count as
// blank.
inline bool IsBlank(char c) { return uint8_t(c - 1) < 32; }

using restdetail::FindIgnoreCase;
using restdetail::TrimBlanks;

// Searching only the first prefix.size() characters keeps the cost independent of the length of s.
bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && FindIgnoreCase(s.substr(0, prefix.size()), prefix) == 0;
}

// Linear search of a byte sequence (glibc's memmem is two-way: no quadratic
// worst case on hostile bodies).
size_t FindBytes(std::string_view hay, std::string_view needle, size_t from) {
  // The first test must come first: with from beyond the end, the unsigned subtraction would wrap
  // to a huge length.
  if (from > hay.size() || hay.size() - from < needle.size()) return std::string_view::npos;
  const void* p = memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return p ? size_t(static_cast<const char*>(p) - hay.data()) : std::string_view::npos;
}

// The value of a parameter key=value or key="value" among the ";"-separated
// parameters that follow the first token of a header value; empty when absent.
RawUTF8 HeaderParameter(std::string_view value, std::string_view key) {
  // Without any ";" find gives npos, which is not below the size, so the loop is skipped and the
  // result is empty.
  size_t i = value.find(';');
  while (i < value.size()) {
    i++;  // after ";"
    while (i < value.size() && IsBlank(value[i])) i++;
    size_t k = i;
    while (i < value.size() && value[i] != '=' && value[i] != ';') i++;
    std::string_view name = TrimBlanks(value.substr(k, i - k));
    // A token without "=" is skipped; i already stands on its ";" or at the end, as the top of the
    // loop expects.
    if (i >= value.size() || value[i] == ';') continue;
    i++;  // after "="
    while (i < value.size() && IsBlank(value[i])) i++;
    RawUTF8 v;
    if (i < value.size() && value[i] == '"') {
      // Inside quotes a ";" is ordinary text and a backslash takes the next character literally:
      // "a;b\"c" gives a;b"c.
      for (i++; i < value.size() && value[i] != '"'; i++) {
        if (value[i] == '\\' && i + 1 < value.size()) i++;
        v += value[i];
      }
      // Whatever stands between the closing quote and the next ";" is ignored.
      if (i < value.size()) i++;  // closing quote
      while (i < value.size() && value[i] != ';') i++;
    } else {
      size_t start = i;
      while (i < value.size() && value[i] != ';') i++;
      v = RawUTF8(TrimBlanks(value.substr(start, i - start)));
    }
    // The name is compared only after its value was consumed, so that i is at the next ";" when it
    // differs. The first matching parameter wins.
    if (SameIdentifier(name, key)) return v;
  }
  return RawUTF8();
}

// The boundary of a multipart content type; empty when missing or too long.
RawUTF8 MultipartBoundary(std::string_view contentType) {
  // The 9 added below is the length of "boundary=".
  size_t pos = FindIgnoreCase(contentType, "boundary=");
  if (pos == std::string_view::npos) return RawUTF8();
  std::string_view b = contentType.substr(pos + 9);
  while (!b.empty() && IsBlank(b.front())) b.remove_prefix(1);
  // A quoted boundary may hold ";" and blanks, which are kept; one without its closing quote is
  // refused. An unquoted one ends at ";" or at the end of the value.
  if (!b.empty() && b.front() == '"') {
    size_t close = b.find('"', 1);
    if (close == std::string_view::npos) return RawUTF8();
    b = b.substr(1, close - 1);
  } else {
    size_t semi = b.find(';');
    if (semi != std::string_view::npos) b = b.substr(0, semi);
    b = TrimBlanks(b);
  }
  if (b.empty() || b.size() > MaxMultipartBoundary) return RawUTF8();
  return RawUTF8(b);
}

// Reads the header lines of one part from pos; returns the position after
// the empty line, or npos when the body ends inside the headers.
size_t ReadPartHeaders(std::string_view body, size_t pos, TMultiPart& part) {
  // Each pass takes one line and moves pos behind its CR LF. Two CR LF in a row give an empty
  // line, which ends the headers. Lines with other header names are passed over, and a repeated
  // header overwrites the earlier value.
  for (;;) {
    size_t eol = FindBytes(body, "\r\n", pos);
    if (eol == std::string_view::npos) return eol;
    std::string_view line = body.substr(pos, eol - pos);
    pos = eol + 2;
    if (line.empty()) return pos;
    if (StartsWithIgnoreCase(line, "CONTENT-DISPOSITION:")) {
      // The fixed offsets 20, 13 and 26 are the lengths of the matched header names, colon
      // included; change them together with the literals.
      std::string_view v = TrimBlanks(line.substr(20));
      if (StartsWithIgnoreCase(v, "FORM-DATA")) {
        part.Name = HeaderParameter(v, "name");
        part.FileName = HeaderParameter(v, "filename");
      } else if (StartsWithIgnoreCase(v, "FILE")) {
        part.FileName = HeaderParameter(v, "filename");
      }
    } else if (StartsWithIgnoreCase(line, "CONTENT-TYPE:")) {
      part.ContentType = RawUTF8(TrimBlanks(line.substr(13)));
    } else if (StartsWithIgnoreCase(line, "CONTENT-TRANSFER-ENCODING:")) {
      part.Encoding = RawUTF8(TrimBlanks(line.substr(26)));
    }
  }
}

// Built byte by byte, so neither alignment nor the byte order of the machine matters: EC A5 gives
// 0xA5EC. The casts stop negative chars from spreading their sign. The caller checks the length.
inline uint16_t Le16(const char* p) {
  return uint16_t(uint8_t(p[0]) | (uint16_t(uint8_t(p[1])) << 8));
}
inline uint32_t Le32(const char* p) { return uint32_t(Le16(p)) | (uint32_t(Le16(p + 2)) << 16); }
// False when s is too short, so a signature test needs no length check of its own.
inline bool At(std::string_view s, size_t offset, std::string_view bytes) {
  return s.size() >= offset + bytes.size() && s.compare(offset, bytes.size(), bytes) == 0;
}

using namespace std::string_view_literals;

// Returns nullptr for unknown content, which lets DetectMimeType go on to the file extension.
const char* MimeFromContent(std::string_view c) {
  if (c.size() <= 4) return nullptr;
  if (At(c, 0, "PK\x03\x04"sv)) return "application/zip";
  // The sv suffix keeps the zero bytes. As a plain C string this literal would have length 0 and
  // match any content.
  if (At(c, 0, "\0\0\0\x1C"sv) && c.size() >= 13 && At(c, 4, "ftyp")) {
    if (At(c, 8, "mp42") || At(c, 8, "isom")) return "video/mp4";
    if (At(c, 8, "3gp5")) return "video/3gpp";
  }
  if (At(c, 0, "Rar!")) return "application/x-rar-compressed";
  if (At(c, 0, "GIF8")) return "image/gif";
  if (At(c, 0, "%PDF")) return "application/pdf";
  // RIFF is a shared container: the form type at offset 8 tells what it holds. Other forms fall
  // through to the later tests.
  if (At(c, 0, "RIFF") && c.size() >= 17) {
    if (At(c, 8, "AVI ") && At(c, 12, "LIST")) return "video/x-msvideo";
    if (At(c, 8, "WEBP")) return "image/webp";
  }
  if (At(c, 0, "wOFF")) return "application/font-woff";
  if (At(c, 0, "\x89PNG")) return "image/png";
  // The length test must precede the Le32 and Le16 calls, which read up to offset 13 unchecked.
  if (At(c, 0, "OggS") && c.size() >= 15 && Le32(c.data() + 4) == 512 && Le32(c.data() + 8) == 0 &&
      Le16(c.data() + 12) == 0)
    return "video/ogg";
  if (At(c, 0, "\x30\x26\xB2\x75")) return "audio/x-ms-wma";
  if (At(c, 0, "\xD7\xCD\xC6\x9A")) return "video/x-ms-wmv";
  if (At(c, 0, "\x37\x7A\xBC\xAF")) return "application/x-7z-compressed";
  // This signature is shared by several document types, so a marker at offset 512 decides. The
  // length test covers the unchecked reads at 512, 513 and 516.
  if (At(c, 0, "\xD0\xCF\x11\xE0") && c.size() >= 601) {
    uint16_t sub = Le16(c.data() + 512);
    uint8_t kind = uint8_t(c[516]);
    if (sub == 0xA5EC) return "application/msword";
    if (sub == 0xFFFD) {
      switch (kind) {
        case 14:
        case 28:
        case 67:
          return "application/vnd.ms-powerpoint";
        case 16:
        case 31:
        case 32:
        case 34:
        case 35:
        case 40:
        case 41:
          return "application/vnd.ms-excel";
        default:
          break;
      }
    }
  }
  if (At(c, 0, "\x1F\x8B\x08")) return "application/gzip";
  if (At(c, 0, "BZh")) return "application/bzip2";
  if (At(c, 0, "\xFF\xD8\xFF")) return "image/jpeg";
  if (At(c, 0, "I I")) return "image/tiff";
  if (At(c, 0, "II*\0"sv) || At(c, 0, "MM\0*"sv) || At(c, 0, "MM\0+"sv)) return "image/tiff";
  if (At(c, 0, "BM")) return "image/bmp";
  return nullptr;
}

// Takes the one-based position of an extension in kKnownExtensions: "png" is at 1, "gif" at 5,
// "tiff" at 9. A match that starts inside another entry, such as "ng" at 2, has no case and gives
// nullptr.
const char* MimeFromExtensionPosition(size_t pos) {
  switch (pos) {
    case 1:
      return "image/png";
    case 5:
      return "image/gif";
    case 9:
      return "image/tiff";
    case 14:
    case 18:
      return "image/jpeg";
    case 23:
      return "image/bmp";
    case 27:
    case 91:
      return "application/msword";
    case 31:
    case 35:
      return "text/html; charset=UTF-8";
    case 40:
      return "text/css";
    case 44:
      return "application/javascript";
    case 47:
      return "image/x-icon";
    case 51:
    case 105:
      return "application/font-woff";
    case 55:
      return "text/plain; charset=UTF-8";
    case 59:
      return "image/svg+xml";
    case 63:
    case 68:
    case 72:
    case 96:
      return "text/xml; charset=UTF-8";
    case 76:
      return "image/webp";
    case 81:
    case 86:
      return "text/cache-manifest";
    case 100:
      return "application/json; charset=UTF-8";
    case 110:
    case 114:
      return "video/ogg";
    case 118:
      return "video/mp4";
    case 122:
    case 126:
      return "video/mp2";
    case 130:
      return "audio/mpeg";
    case 134:
      return "video/H264";
    default:
      return nullptr;
  }
}

// The case labels above are positions in this text, so new entries belong at the end; inserting
// one earlier shifts all that follow. Entries hold at most four characters because only the first
// four of an extension are looked up.
constexpr std::string_view kKnownExtensions =
    "png,gif,tiff,jpg,jpeg,bmp,doc,htm,html,css,js,ico,wof,txt,svg,atom,rdf,rss,webp,appc,mani,"
    "docx,xml,json,woff,ogg,ogv,mp4,m2v,m2p,mp3,h264";

// A character that may appear in the subtype of a MIME type we build from an
// extension; anything else (CR, LF, ";", space...) must not reach a header.
inline bool IsMimeTokenChar(char c) {
  // Each unsigned subtraction turns a range test into one comparison: characters below 'A' or '0'
  // wrap to large values and fail.
  return uint8_t(UpperAnsi7Table[uint8_t(c)] - 'A') < 26 || uint8_t(c - '0') < 10 || c == '-' ||
         c == '+' || c == '.' || c == '_';
}

}  // namespace

bool DecodeUrlParameters(const char* Parameters, std::vector<RawUTF8>& Pairs, size_t maxPairs) {
  Pairs.clear();
  if (!Parameters) return true;
  const char* p = Parameters;
  while (p && *p) {
    // A pair without "=" before its "&" ends the parameters.
    const char* q = p;
    while (*q && *q != '=' && *q != '&') q++;
    // Testing before the decoder is called keeps it from taking an "=" that belongs to a later
    // pair: "a&b=1" stops at once with no pairs.
    if (*q != '=') break;
    RawUTF8 name, value;
    const char* next = UrlNextNameValue(p, name, value);
    if (!next) break;  // a pair without "=" ends the parameters
    // Pairs holds two strings per pair, so 48 pairs are 96 entries. The test comes after decoding,
    // so exactly maxPairs pairs with nothing behind them still return true.
    if (Pairs.size() >= 2 * maxPairs) return false;
    // Makes room for eight pairs at a time.
    if (Pairs.size() == Pairs.capacity()) Pairs.reserve(Pairs.size() + 16);
    Pairs.push_back(std::move(name));
    Pairs.push_back(std::move(value));
    p = next;
  }
  return true;
}

// With boundary AB, the first part starts after "--AB" CR LF, and each content ends before CR LF
// "--AB". Parts are appended, so entries already in the array stay.
bool DecodeMultipartForm(std::string_view ContentType, std::string_view Body,
                         TMultiPartDynArray& Parts) {
  RawUTF8 boundary = MultipartBoundary(ContentType);
  if (boundary.empty()) return false;
  RawUTF8 separator = "--" + boundary + "\r\n";
  // Text before the first separator is skipped. The separator has no leading CR LF because it may
  // open the body.
  size_t pos = FindBytes(Body, separator, 0);
  if (pos == std::string_view::npos) return false;
  pos += separator.size();
  // Content ends at CR LF "--" boundary, then CR LF (another part) or "--"
  // (the last one).
  RawUTF8 delimiter = "\r\n--" + boundary;
  // Remembers the count on entry, so that the result reports only parts added by this call.
  size_t stored = Parts.size();
  while (pos < Body.size()) {
    TMultiPart part;
    pos = ReadPartHeaders(Body, pos, part);
    if (pos == std::string_view::npos) break;
    size_t end = pos;
    bool last = false, found = false;
    for (;;) {
      // The CR LF before the boundary belongs to the delimiter and is therefore not part of the
      // content.
      end = FindBytes(Body, delimiter, end);
      if (end == std::string_view::npos) break;
      size_t after = end + delimiter.size();
      if (At(Body, after, "\r\n")) {
        found = true;
        break;
      }
      if (At(Body, after, "--")) {
        found = last = true;
        break;
      }
      // Moving one byte on is enough to find the next occurrence, and without it the same one
      // would be found forever.
      end++;  // the boundary text inside the content: not a delimiter
    }
    // A part with no closing delimiter is dropped; the parts stored before it are kept.
    if (!found) break;
    std::string_view content = Body.substr(pos, end - pos);
    // A missing type, or one holding "-8" as in charset=UTF-8, is set to the common text type.
    // This is tested before the transfer encoding, so such content is stored undecoded.
    if (part.ContentType.empty() || part.ContentType.find("-8") != RawUTF8::npos) {
      part.ContentType = TEXT_CONTENT_TYPE;
      part.Content.assign(content);
    } else if (SameIdentifier(part.Encoding, "base64")) {
      RawByteString bytes;
      // When decoding fails, the part is still stored, with its headers and an empty content.
      if (Base64Decode(TrimBlanks(content), bytes)) part.Content = std::move(bytes);
    } else {
      part.Content.assign(content);
    }
    Parts.push_back(std::move(part));
    if (last) break;
    // The 2 skips the CR LF after the delimiter, leaving pos on the first header of the next part.
    pos = end + delimiter.size() + 2;
  }
  return Parts.size() > stored;
}

RawUTF8 DetectMimeType(std::string_view Content, std::string_view FileName) {
  // Content wins over the name: PNG data in a file called x.txt is reported as image/png.
  if (const char* t = MimeFromContent(Content)) return t;
  if (!FileName.empty()) {
    size_t slash = FileName.find_last_of('/');
    size_t dot = FileName.rfind('.');
    // The dot must follow the last slash, else "v1.2/readme" would get the extension "2/readme".
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
      std::string_view ext = FileName.substr(dot + 1);
      if (!ext.empty()) {
        // Checked before use because an unknown extension is copied into the returned type.
        for (char c : ext)
          if (!IsMimeTokenChar(c)) return "application/octet-stream";
        const RawUTF8 lower = LowerCase(ext);
        // Four characters suffice for longer names too: "manifest" is looked up as "mani", found
        // at index 85, and passed on as position 86. The list is lower case, hence the conversion
        // first.
        size_t at = kKnownExtensions.find(std::string_view(lower).substr(0, 4));
        if (at != std::string_view::npos) {
          if (const char* t = MimeFromExtensionPosition(at + 1)) return t;
        }
        // An unlisted extension becomes its own subtype, cut to 10 characters: "wasm" gives
        // application/wasm.
        return "application/" + lower.substr(0, 10);
      }
    }
  }
  return "application/octet-stream";
}

RawUTF8 BodyETag(std::string_view Body) {
  if (Body.size() <= ETagMinBodyLength) return RawUTF8();
  const uint32_t crc = Crc32c(0, Body);
  // Two quotes and eight digits fill the 10 bytes exactly; there is no terminator, so the length
  // is passed on below.
  char tag[10];
  tag[0] = '"';
  // Writes the highest byte first, with shifts 24, 16, 8 and 0: 0x1234ABCD becomes "1234ABCD".
  for (int i = 0; i < 4; i++)
    memcpy(tag + 1 + 2 * i, HexPairTable[(crc >> (24 - 8 * i)) & 255].data(), 2);
  tag[9] = '"';
  return RawUTF8(tag, 10);
}

// A ".." is refused anywhere, so a harmless name such as "a..b" fails too. A zero byte is refused
// because C file functions would end the name there.
bool IsSafeRelativeFileName(std::string_view Name) {
  return !Name.empty() && Name.front() != '/' && Name.find("..") == std::string_view::npos &&
         Name.find('\\') == std::string_view::npos && Name.find('\0') == std::string_view::npos;
}

RawUTF8 SafeFileNameInFolder(std::string_view Folder, std::string_view Name) {
  if (Folder.empty() || !IsSafeRelativeFileName(Name) ||
      Folder.find('\0') != std::string_view::npos)
    return RawUTF8();
  // Trailing slashes are removed, but a lone "/" stays so that the root folder remains usable.
  RawUTF8 folder(Folder);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  RawUTF8 joined = folder + "/" + RawUTF8(Name);
  // Symbolic links inside the folder must not lead out of it.
  char realFolder[PATH_MAX], realFile[PATH_MAX];
  // realpath also fails when the file or folder does not exist, which gives the empty result.
  if (!realpath(folder.c_str(), realFolder) || !realpath(joined.c_str(), realFile))
    return RawUTF8();
  size_t n = strlen(realFolder);
  // The prefix alone is not enough: for /srv/www it would accept /srv/www2/x, so a "/" must follow
  // it. The root already ends in that slash and is treated apart. The folder itself, reached by
  // the name ".", does not count as inside.
  bool inside = strncmp(realFile, realFolder, n) == 0 &&
                (realFile[n] == '/' || (n == 1 && realFolder[0] == '/'));
  // The caller gets the joined path, not the resolved one.
  return inside ? joined : RawUTF8();
}

RawUTF8 HeaderSafeValue(std::string_view Value) {
  RawUTF8 out;
  out.reserve(Value.size());
  for (char c : Value)
    if (uint8_t(c) >= 32 && c != 127) out += c;
  return out;
}

RawUTF8 HeaderSafeFileName(std::string_view Name) {
  RawUTF8 out;
  out.reserve(Name.size());
  // A double quote would end the quoted name and a backslash would escape the character after it.
  for (char c : Name)
    if (uint8_t(c) >= 32 && c != 127 && c != '"' && c != '\\') out += c;
  return out;
}

void AddJSONAnswerValue(TTextWriter& W, const TJSONAnswerValue& Value) {
  switch (Value.Kind) {
    case TJSONAnswerValue::avNull:
      W.AddShort("null");
      break;
    case TJSONAnswerValue::avBoolean:
      W.AddShort(Value.Integer ? "true" : "false");
      break;
    case TJSONAnswerValue::avInteger:
      W.Add(Value.Integer);
      break;
    case TJSONAnswerValue::avFloat:
      W.AddDouble(Value.Float);
      break;
    case TJSONAnswerValue::avJSON:
      // An empty JSON text would leave a hole in the surrounding object or array, so null is
      // written instead.
      W.AddString(Value.Text.empty() ? std::string_view("null") : Value.Text);
      break;
    case TJSONAnswerValue::avText:
      W.Add('"');
      W.AddJSONEscape(Value.Text);
      W.Add('"');
      break;
  }
}

RawUTF8 JSONObjectFromNameValues(std::initializer_list<TJSONAnswerValue> NameValuePairs) {
  std::unique_ptr<TTextWriter> w = TTextWriter::CreateOwnedStream();
  w->Add('{');
  const TJSONAnswerValue* v = NameValuePairs.begin();
  const TJSONAnswerValue* end = NameValuePairs.end();
  for (; v < end; v += 2) {
    if (v != NameValuePairs.begin()) w->Add(',');
    // Names must be JSON strings. Text and JSON names are both rewritten as text below; the number
    // 12 is first rendered, then quoted as "12".
    if (v->Kind != TJSONAnswerValue::avText && v->Kind != TJSONAnswerValue::avJSON) {
      // A name given as a number (or null...) is written as its JSON text, quoted.
      std::unique_ptr<TTextWriter> name = TTextWriter::CreateOwnedStream(64);
      AddJSONAnswerValue(*name, *v);
      // The value only views the rendered text, so it is built and written in one expression while
      // that text still exists.
      AddJSONAnswerValue(*w, TJSONAnswerValue(std::string_view(name->Text())));
    } else {
      AddJSONAnswerValue(*w, TJSONAnswerValue(v->Text));
    }
    w->Add(':');
    AddJSONAnswerValue(*w, v + 1 < end ? v[1] : TJSONAnswerValue(nullptr));
  }
  w->Add('}');
  return w->Text();
}

RawUTF8 JSONResultFromValues(std::initializer_list<TJSONAnswerValue> Values) {
  std::unique_ptr<TTextWriter> w = TTextWriter::CreateOwnedStream();
  w->AddShort("{\"result\":");
  if (Values.size() == 0) {
    w->AddShort("null");
  } else if (Values.size() == 1) {
    AddJSONAnswerValue(*w, *Values.begin());
  } else {
    w->Add('[');
    bool first = true;
    for (const TJSONAnswerValue& v : Values) {
      if (!first) w->Add(',');
      first = false;
      AddJSONAnswerValue(*w, v);
    }
    w->Add(']');
  }
  w->Add('}');
  return w->Text();
}

void ParameterToVariant(std::string_view Value, Variant& Result) {
  // Matches a word that is the whole value or is followed by a blank or JSON delimiter: "true,1"
  // is taken as true, while "trueish" stays text.
  auto literal = [&](std::string_view word) {
    if (Value.substr(0, word.size()) != word) return false;
    if (Value.size() == word.size()) return true;
    char next = Value[word.size()];
    return IsBlank(next) || next == ',' || next == ']' || next == '}' || next == ':';
  };
  bool integer = false;
  // Unlike the booleans, null must be the entire value: "null,1" ends up as text.
  if (Value == "null") {
    Result = Variant::Null();
  } else if (literal("true")) {
    Result = Variant(true);
  } else if (literal("false")) {
    Result = Variant(false);
  } else if (IsJSONNumber(Value, &integer)) {
    RawUTF8 text(Value);
    int err = 0;
    if (integer) {
      // An integer out of the 64-bit range sets err and falls through to the double conversion, so
      // 9223372036854775808 becomes a double.
      int64_t i = TextToInt64Checked(text.c_str(), err);
      if (!err) {
        Result = Variant(i);
        return;
      }
    }
    err = 0;
    double d = TextToDoubleChecked(text.c_str(), err);
    // A number that does not convert to a double either is kept as its original text.
    Result = err ? Variant(Value) : Variant(d);
  } else {
    Result = Variant(Value);
  }
}

RawUTF8 FileDateTimeTag(std::string_view FileName) {
  // With a zero byte inside, c_str() would name a different, shorter path.
  if (FileName.empty() || FileName.find('\0') != std::string_view::npos) return RawUTF8();
  struct stat st;
  if (stat(RawUTF8(FileName).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return RawUTF8();
  struct tm t;
  time_t secs = st.st_mtim.tv_sec;
  // gmtime_r fills the local struct rather than a shared one, so concurrent calls do not disturb
  // each other. Fractions of a second are dropped, so two writes within one second give the same
  // tag.
  if (!gmtime_r(&secs, &t)) return RawUTF8();
  char buf[32];
  size_t n = strftime(buf, sizeof(buf), "%Y%m%dT%H%M%S", &t);
  return RawUTF8(buf, n);
}

}  // namespace kav
