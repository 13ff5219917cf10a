// TTextWriter: the buffered writer through which the framework produces its
// text (JSON answers and files, log lines, SQL, HTML and XML fragments).
//
// Typed values are appended into an owned buffer which is flushed to a stream
// only when an operation's worst case no longer fits, so no write allocates.
// The byte written last always stays in the buffer after an automatic flush,
// so CancelLastChar/CancelLastComma keep working across flushes. A writer
// over its own in-memory stream (CreateOwnedStream) grows its buffer instead
// of flushing, and SetText copies the text out once. Freeing a writer does
// not flush it: call FlushFinal (or SetText) first.
//
// A writer belongs to one thread at a time: it has no internal lock. The
// stream it writes to must outlive it unless the writer owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/KavTypes.h"

namespace kav {

class TStream;

// Behaviour switches of a writer, combined with "|" into TTextWriterOptions.
enum TTextWriterOption : uint32_t {
  twoStreamIsOwned = 1u << 0,              // the writer frees the stream
  twoFlushToStreamNoAutoResize = 1u << 1,  // never enlarge the buffer
  twoEnumSetsAsTextInRecord = 1u << 2,     // enumerations and sets as names in objects
  twoForceJSONExtended = 1u << 3,          // property names unquoted (extended syntax)
  twoForceJSONStandard = 1u << 4,          // property names always quoted
  twoTrimLeftEnumSets = 1u << 5,           // enumeration names without lower-case prefix
  twoEndOfLineCRLF = 1u << 6,              // AddEndOfLine writes CR LF instead of LF
};
using TTextWriterOptions = uint32_t;

// Escaping mode of generic value writing.
enum TTextWriterKind : uint8_t {
  twNone,        // bytes as they are
  twJSONEscape,  // JSON string escaping (no quotes added)
  twOnSameLine,  // control characters replaced by spaces
};

// Layouts of AddJSONReformat.
enum TTextWriterJSONFormat : uint8_t {
  jsonCompact,
  jsonHumanReadable,
  jsonUnquotedPropName,
  jsonUnquotedPropNameCompact,
};

// Contexts of AddHtmlEscape.
enum TTextWriterHTMLFormat : uint8_t {
  hfAnyWhere,
  hfOutsideAttributes,
  hfWithinAttributes,
};

// Options of WriteObject, bit 0 first. Passwords of password holders are
// written as "***" unless woStorePasswordInClear is given.
enum TTextWriterWriteObjectOption : uint32_t {
  woHumanReadable = 1u << 0,
  woDontStoreDefault = 1u << 1,
  woFullExpand = 1u << 2,
  woStoreClassName = 1u << 3,
  woStorePointer = 1u << 4,
  woStoreStoredFalse = 1u << 5,
  woHumanReadableFullSetsAsStar = 1u << 6,
  woHumanReadableEnumSetAsComment = 1u << 7,
  woEnumSetsAsText = 1u << 8,
  woDateTimeWithMagic = 1u << 9,
  woDateTimeWithZSuffix = 1u << 10,
  woTimeLogAsText = 1u << 11,
  woIDAsIDstr = 1u << 12,
  woSQLRawBlobAsBase64 = 1u << 13,
  woHideKavPersistentPassword = 1u << 14,
  woObjectListWontStoreClassName = 1u << 15,
  woDontStoreEmptyString = 1u << 16,
  woDontStoreInherited = 1u << 17,
  // explicit opt-in: write the password of a password holder as it is
  woStorePasswordInClear = 1u << 18,
};
using TTextWriterWriteObjectOptions = uint32_t;

class TTextWriter;
class TObject;
struct TVarData;
class Variant;
struct TVarRec;

// Receives each line ended by AddEndOfLine, without its end-of-line bytes.
// A callback that throws is removed from the writer.
using TOnTextWriterEcho =
    std::function<void(TTextWriter& sender, int level, std::string_view text)>;

class TTextWriter {
 public:
  // Writes into aStream (not owned), from its current position.
  // Buffers below 256 bytes are raised to 256.
  explicit TTextWriter(TStream* aStream, size_t aBufSize = 8192);
  // Writes into an owned stream.
  explicit TTextWriter(std::unique_ptr<TStream> aStream, size_t aBufSize = 8192);
  // Writes into an owned in-memory byte-string stream.
  static std::unique_ptr<TTextWriter> CreateOwnedStream(size_t aBufSize = 4096);
  // Deletes aFileName, creates it and writes into it (the stream is owned).
  static std::unique_ptr<TTextWriter> CreateOwnedFileStream(const RawUTF8& aFileName,
                                                            size_t aBufSize = 8192);
  virtual ~TTextWriter();
  // Class name used in messages.
  virtual std::string_view ClassName() const { return "TTextWriter"; }
  TTextWriter(const TTextWriter&) = delete;
  TTextWriter& operator=(const TTextWriter&) = delete;

  // Attaches another stream (not owned), flushing nothing: pending bytes are
  // dropped. A previously owned stream is freed.
  void SetStream(TStream* aStream);
  void SetStream(std::unique_ptr<TStream> aStream);
  // The destination stream, holding everything flushed so far.
  TStream* Stream();

  // Writes the buffered bytes to the stream and empties the buffer.
  void FlushToStream();
  // Disables buffer growth, then flushes.
  void FlushFinal();
  // Final flush, then everything written since the initial position.
  void SetText(RawUTF8& aText);
  RawUTF8 Text();
  // Discards everything written since the initial position (the stream is
  // truncated back to it, so no stale bytes survive).
  void CancelAll();
  // Removes the last buffered byte (when there is one).
  void CancelLastChar();
  // Removes the last byte only when it is aChar; returns whether it did.
  bool CancelLastChar(char aChar);
  void CancelLastComma() { CancelLastChar(','); }
  // The last buffered byte, 0 when none.
  char LastChar() const { return B > fTempBuf.get() ? B[-1] : 0; }
  size_t PendingBytes() const { return size_t(B - fTempBuf.get()); }
  // Bytes written since the initial position (flushed and buffered).
  int64_t GetTextLength() const;
  size_t BufferSize() const { return fTempBufSize; }

  TTextWriterOptions CustomOptions() const { return fCustomOptions; }
  void SetCustomOptions(TTextWriterOptions aOptions) { fCustomOptions = aOptions; }
  int HumanReadableLevel() const { return fHumanReadableLevel; }
  void SetHumanReadableLevel(int aLevel) { fHumanReadableLevel = aLevel; }
  // Options every new writer starts with (twoTrimLeftEnumSets is the one
  // meant to be set here).
  static void SetDefaultCustomOptions(TTextWriterOptions aOptions);
  static TTextWriterOptions DefaultCustomOptions();

  // A secondary writer owned by this one (created by CreateJSONWriter on
  // first use), emptied on each call.
  TTextWriter& InternalJSONWriter();

  // Creates the writer used wherever code asks for a JSON writer, over an
  // owned in-memory stream; SetDefaultJSONClass selects the class made.
  using TJSONWriterFactory = std::unique_ptr<TTextWriter> (*)(size_t aBufSize);
  static std::unique_ptr<TTextWriter> CreateJSONWriter(size_t aBufSize = 4096);
  static void SetDefaultJSONClass(TJSONWriterFactory aFactory);

  // -- values
  void Add(char c) {
    if (B >= BEnd) FlushToStreamKeepLast();
    *B++ = c;
  }
  void Add(char c1, char c2) {
    if (BEnd - B < 2) FlushToStreamKeepLast();
    B[0] = c1;
    B[1] = c2;
    B += 2;
  }
  void Add(int32_t value) { Add(int64_t(value)); }
  void AddU(uint32_t value) { AddQ(uint64_t(value)); }
  void Add(int64_t value);
  // Unsigned 64-bit decimal.
  void AddQ(uint64_t value);
  void Add(bool value);
  void AddDouble(double value) { Add(value, 15); }
  void AddSingle(float value) { Add(double(value), 8); }
  void Add(double value, int precision);
  // Currency: trailing zero decimals removed, and the "." when none remains.
  void AddCurr64(int64_t value);
  void AddCurr64(Currency value) { AddCurr64(value.Raw); }
  // A number already in text form ("" and texts of 31 bytes or more give 0).
  void AddFloatStr(std::string_view text);
  // Optional quote, date when the integer part is not 0, then aFirstTimeChar
  // and the time when the fraction is not 0, then the quote.
  void AddDateTime(TDateTime value, char aFirstTimeChar = 'T', char aQuoteChar = 0);
  // ISO 8601 text of a TTimeLog, "T" between date and time.
  void AddTimeLog(TTimeLog value);
  // 'YYYYMMDD hhmmssCC' (CC = milliseconds / 16). With aUseCache the clock is
  // read again only when the ~16 ms coarse tick changed (cache per thread).
  void AddCurrentLogTime(bool aLocalTime, bool aUseCache = true);
  // 'SS.mmm.uuu': seconds capped at 99, then the milliseconds and
  // microseconds of the whole duration (64 bits: hours and days too).
  void AddMicroSec(uint64_t microSec);
  // The address as 16 upper-case hexadecimal digits.
  void AddPointer(const void* p);
  void AddBinToHex(const void* data, size_t len);
  // Bytes from last to first, so that an integer reads naturally.
  void AddBinToHexDisplay(const void* data, size_t len);
  void AddByteToHex(uint8_t value);

  // Texts written as they are.
  void AddShort(std::string_view text) { AddNoJSONEscape(text.data(), text.size()); }
  void AddString(std::string_view text) { AddNoJSONEscape(text.data(), text.size()); }
  void AddNoJSONEscapeString(std::string_view text) { AddNoJSONEscape(text.data(), text.size()); }
  void AddNoJSONEscape(const char* p, size_t len) {
    if (len <= 16 && BEnd - B >= 16) {
      CopySmall(B, p, len);
      B += len;
    } else {
      AddNoJSONEscapeLong(p, len);
    }
  }
  // UTF-16 text converted to UTF-8; a 0 unit ends the text; aCount 0 means
  // up to the 0 unit.
  void AddNoJSONEscapeW(const char16_t* p, size_t aCount = 0);

  // JSON string escaping (no quotes added). A 0 byte ends the text; with
  // len 0 the text is read up to its 0 byte.
  void AddJSONEscape(const char* p, size_t len = 0) {
    AddJSONEscapeBuffer(p, len || !p ? len : strlen(p));
  }
  // Texts of known length: an empty one writes nothing.
  void AddJSONEscape(std::string_view text) { AddJSONEscapeBuffer(text.data(), text.size()); }
  void AddJSONEscape(const std::string& text) { AddJSONEscapeBuffer(text.data(), text.size()); }
  void AddJSONEscapeString(std::string_view text) { AddJSONEscapeBuffer(text.data(), text.size()); }
  // Escapes exactly len bytes (up to a 0 byte among them).
  void AddJSONEscapeBuffer(const char* p, size_t len);
  // UTF-16 text: units below 0x80 escaped as above, the others written as
  // UTF-8 (surrogate pairs combined, a lone surrogate as U+FFFD).
  void AddJSONEscapeW(const char16_t* p, size_t aCount = 0);
  // Code page 1252 text, converted to UTF-8 and escaped.
  void AddJSONEscapeAnsiString(const WinAnsiString& text);
  // Text in the given escaping mode.
  void Add(std::string_view text, TTextWriterKind kind);
  void Add(const std::string& text, TTextWriterKind kind) { Add(std::string_view(text), kind); }
  void Add(const char* text, TTextWriterKind kind) { Add(std::string_view(text), kind); }

  void AddOnSameLine(std::string_view text);
  void AddQuotedStr(std::string_view text, char quote, size_t maxLen = 0);
  // "name": (or name: with twoForceJSONExtended).
  void AddPropName(std::string_view name);
  // "name": whatever the options.
  void AddFieldName(std::string_view name);
  void AddTrimLeftLowerCase(std::string_view name);
  void AddChars(char c, size_t count);
  // CR LF.
  void AddCR() { Add('\r', '\n'); }
  // LF (CR LF with twoEndOfLineCRLF), then the echoes get the line.
  void AddEndOfLine(int level = 0);
  // CR LF and fHumanReadableLevel tabs, unless the last byte is a tab.
  void AddCRAndIndent();
  void AddHtmlEscape(std::string_view text, TTextWriterHTMLFormat fmt = hfAnyWhere);
  void AddXmlEscape(std::string_view text);
  // JSON as XML elements: an object member becomes <name>value</name> (an
  // array value one such element per item), an array outside a member one
  // element per item named by its index, strings their escaped text (without
  // the Base64 blob marker), null "null". Returns false, having written
  // what came before, when the JSON is malformed (or nested too deep).
  bool AddJSONToXML(std::string_view json);
  // Base64; with magic an empty value is null, else a JSON string holding
  // Base64BlobMarker and the Base64 text.
  void WrBase64(const void* data, size_t len, bool withMagic);

  // A typed argument as text in the given mode (no quotes added): integers,
  // booleans as 1/0, floats with 15 digits, objects fully expanded, pointers
  // and interfaces as hexadecimal.
  void Add(const TVarRec& arg, TTextWriterKind kind);
  // A typed argument as a JSON value (texts quoted and escaped).
  void AddJSONEscape(const TVarRec& arg);
  // Mini-format: each "%" writes the next argument with Add(arg, kind) (none
  // when no argument is left), a CR byte writes CR LF.
  void Add(std::string_view format, std::initializer_list<TVarRec> args,
           TTextWriterKind kind = twNone);
  void Add(std::string_view format, const TVarRec* args, size_t argCount,
           TTextWriterKind kind = twNone);

  // '"ClassName(address)"' ("void" for none), then aSeparator when not 0.
  void AddInstanceName(const TObject* aObject, char aSeparator);
  void AddClassName(const TObject* aObject);

  // A variant: null for empty and null, numbers, quoted dates, booleans,
  // texts in the given mode (quoted only with twJSONEscape), custom types as
  // their JSON. Raises EKavException for any other type.
  void AddVariant(const TVarData& value, TTextWriterKind kind = twJSONEscape);
  void AddVariant(const Variant& value, TTextWriterKind kind = twJSONEscape);

  // An object as JSON. This basic writer knows none (null), exceptions
  // ({"EClass":"message"}) and text lists; the object-aware TJSONSerializer
  // (the class CreateJSONWriter makes) writes published properties.
  virtual void WriteObject(const TObject* aObject,
                           TTextWriterWriteObjectOptions aOptions = woDontStoreDefault);

  // Re-indents or compacts one JSON value starting at json; returns the
  // position after it. Values nested deeper than JSON_REFORMAT_MAXDEPTH are
  // written as null.
  static constexpr int JSON_REFORMAT_MAXDEPTH = 512;
  const char* AddJSONReformat(const char* json, const char* jsonEnd, TTextWriterJSONFormat fmt);
  void AddJSONReformat(std::string_view json, TTextWriterJSONFormat fmt) {
    AddJSONReformat(json.data(), json.data() + json.size(), fmt);
  }

  // Position after the JSON value at p (strings, arrays and objects skipped
  // whole, without recursion), or end.
  static const char* SkipJSONValue(const char* p, const char* end);

  // -- echoes: each line ended by AddEndOfLine is given to every callback,
  // the last registered first. Returns a handle for EchoRemove.
  size_t EchoAdd(TOnTextWriterEcho aEcho);
  void EchoRemove(size_t aHandle);
  void EchoReset();
  size_t EchoCount() const { return fEchos.size(); }

 protected:
  // Copies 1 to 16 bytes with fixed-size moves, which the compiler inlines
  // (short texts such as column prefixes dominate JSON output).
  static void CopySmall(char* d, const char* s, size_t len) {
    if (len >= 8) {
      uint64_t a, b;
      memcpy(&a, s, 8);
      memcpy(&b, s + len - 8, 8);
      memcpy(d, &a, 8);
      memcpy(d + len - 8, &b, 8);
    } else if (len >= 4) {
      uint32_t a, b;
      memcpy(&a, s, 4);
      memcpy(&b, s + len - 4, 4);
      memcpy(d, &a, 4);
      memcpy(d + len - 4, &b, 4);
    } else if (len) {
      d[0] = s[0];
      d[len >> 1] = s[len >> 1];
      d[len - 1] = s[len - 1];
    }
  }
  void AddNoJSONEscapeLong(const char* p, size_t len);
  // Makes room for n bytes (n <= 255), flushing when needed.
  void Ensure(size_t n) {
    if (size_t(BEnd - B) < n) FlushToStreamKeepLast();
  }
  void FlushToStreamKeepLast();
  void AttachStream(TStream* aStream);
  // Writes the first n buffered bytes to the stream.
  void WriteOut(size_t n, bool keepLast);
  // In-memory writers: moves the buffered text into the stream.
  void MaterializeBuffer();
  void AddUtf16(const char16_t* p, size_t aCount, bool escape);
  const char* ReformatValue(const char* p, const char* end, TTextWriterJSONFormat fmt, int depth);

  // Next free byte of the buffer, and its end.
  char* B = nullptr;
  char* BEnd = nullptr;
  TStream* fStream = nullptr;
  std::unique_ptr<TStream> fOwnedStream;
  int64_t fInitialStreamPosition = 0;
  int64_t fTotalFileSize = 0;
  TTextWriterOptions fCustomOptions = 0;
  int fHumanReadableLevel = 0;
  size_t fTempBufSize = 0;
  struct TFreeDeleter {
    void operator()(char* p) const;
  };
  std::unique_ptr<char, TFreeDeleter> fTempBuf;
  struct TEcho {
    size_t Handle;
    std::shared_ptr<TOnTextWriterEcho> Callback;
  };
  std::vector<TEcho> fEchos;
  size_t fEchoNextHandle = 1;
  // Buffer offset where the current line starts, and its flushed part.
  size_t fEchoStart = 0;
  RawUTF8 fEchoBuf;
  std::unique_ptr<TTextWriter> fInternalJSONWriter;
  // An owned byte-string stream started at 0 is not written at each flush:
  // the buffer grows instead (realloc, which remaps large blocks rather than
  // copying them) and SetText copies the text once. The stream only receives
  // the text when someone asks for it through Stream().
  bool fInMemory = false;

 private:
  void AllocateBuffer(size_t aBufSize);
};

}  // namespace kav
