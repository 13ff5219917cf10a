// Helper lists and the standard helpers of the Mustache engine.
#include <openssl/rand.h>

#include <cmath>

#include "core/KavCase.h"
#include "core/KavDateTime.h"
#include "core/KavDocVariant.h"
#include "core/KavEncoding.h"
#include "core/KavFormat.h"
#include "core/KavRtti.h"
#include "core/KavTextWriter.h"
#include "core/KavVariantText.h"
#include "templates/KavDateFormat.h"
#include "templates/KavMustacheTemplate.h"
#include "templates/KavWikiMarkup.h"

namespace kav {

// --- helper lists ------------------------------------------------------------------

int TKavMustache::HelperFind(const TKavMustacheHelpers& helpers, std::string_view name) {
  // The first match wins, so an earlier entry hides a later one of the same name.
  for (size_t i = 0; i < helpers.size(); i++)
    if (SameIdentifier(helpers[i].Name, name)) return int(i);
  return -1;
}

void TKavMustache::HelperAdd(TKavMustacheHelpers& helpers, std::string_view name,
                             TKavMustacheHelperEvent event) {
  // A name already listed keeps its place and only gets the new event.
  int i = HelperFind(helpers, name);
  if (i >= 0)
    helpers[size_t(i)].Event = std::move(event);
  else
    helpers.push_back({RawUTF8(name), std::move(event)});
}

void TKavMustache::HelperAdd(TKavMustacheHelpers& helpers, const std::vector<RawUTF8>& names,
                             const std::vector<TKavMustacheHelperEvent>& events) {
  // Lists of unequal length add nothing at all. Unlike the single form, this one appends without
  // looking for the name first.
  if (names.size() != events.size()) return;
  for (size_t i = 0; i < names.size(); i++) helpers.push_back({names[i], events[i]});
}

void TKavMustache::HelperDelete(TKavMustacheHelpers& helpers, std::string_view name) {
  int i = HelperFind(helpers, name);
  if (i >= 0) helpers.erase(helpers.begin() + i);
}

namespace {

// The argument's text: texts as they are, documents as their JSON, other
// values as FormatUTF8 writes them; false for empty and null.
bool ArgumentText(const Variant& value, RawUTF8& text) {
  if (value.IsEmptyOrNull()) return false;
  if (const RawUTF8* s = value.AsUTF8())
    text = *s;
  else
    VariantToText(value.Data(), text);
  return true;
}

// A date-time from a float, date or currency (integers too, as days), or
// from ISO 8601 text; false when the value gives no date.
bool ArgumentDateTime(const Variant& value, TDateTime& dateTime) {
  if (const RawUTF8* s = value.AsUTF8()) {
    // A zero result is taken as no date, so a text that parses to day 0 at midnight is refused
    // too.
    dateTime = ParseIso8601DateTime(*s);
    return dateTime.Value != 0;
  }
  const TVarData& d = VarDeref(value.Data());
  if ((d.VType & ~varByRef) == varDate) {
    dateTime = TDateTime(d.VDate);
    return true;
  }
  double v;
  // NaN and infinities are refused here, as no calendar date can be worked out from them.
  if (!value.IsNumber() || !value.ToDouble(v) || !std::isfinite(v)) return false;
  dateTime = TDateTime(v);
  return true;
}

Variant DateTimeText(TDateTime dateTime, bool dateOnly) {
  char buf[MaxIso8601Chars];
  // The date is taken as the first 10 characters, followed by a blank and the time, so cutting at
  // 10 leaves the date. A time of 08:30:00 stays unless dateOnly is set.
  size_t len = WriteIso8601DateTime(buf, dateTime, true, ' ');
  // Midnight gives the date alone.
  if (dateOnly || std::string_view(buf + 10, len - 10) == " 00:00:00") len = 10;
  return Variant(std::string_view(buf, len));
}

// The items of a document array of exactly count items, or nullptr.
const TDocVariantData* ArrayOf(const Variant& value, int32_t count) {
  const TDocVariantData* doc = FindDocVariantData(value);
  return doc && doc->Kind() == dvArray && doc->Count() == count ? doc : nullptr;
}

Variant DateTimeToText(const Variant& value) {
  TDateTime dt;
  return ArgumentDateTime(value, dt) ? DateTimeText(dt, false) : Variant::Null();
}

Variant DateToText(const Variant& value) {
  TDateTime dt;
  return ArgumentDateTime(value, dt) ? DateTimeText(dt, true) : Variant::Null();
}

Variant DateFmt(const Variant& value) {
  const TDocVariantData* args = ArrayOf(value, 2);
  TDateTime dt;
  const RawUTF8* pattern;
  // Takes [date, pattern]. args is tested before its items are read, and the pattern has to be a
  // text. Any failure gives null, which a variable tag writes as nothing.
  if (!args || !ArgumentDateTime(args->Value(0), dt) || !(pattern = args->Value(1).AsUTF8()))
    return Variant::Null();
  return Variant(FormatDateTimePattern(dt, *pattern));
}

Variant TimeLogToText(const Variant& value) {
  int64_t v;
  if (!value.IsNumber() || !value.ToInt64(v) || v <= 0) return Variant::Null();
  TTimeLogBits bits{TTimeLog(v)};
  if (!bits.HasDate()) return Variant::Null();
  return DateTimeText(bits.ToDateTime(), false);
}

Variant JSONQuote(const Variant& value) {
  RawUTF8 text;
  if (!ArgumentText(value, text)) return Variant::Null();
  return Variant(QuoteJSONText(text));
}

Variant JSONQuoteURI(const Variant& value) {
  RawUTF8 text;
  if (!ArgumentText(value, text)) return Variant::Null();
  // The order matters: quoting comes first, so the URL encoding covers the added quotes and
  // escapes too.
  return Variant(UrlEncodeText(QuoteJSONText(text)));
}

Variant ToJSON(const Variant& value) {
  if (value.IsEmptyOrNull()) return Variant::Null();
  RawUTF8 json;
  const RawUTF8* s = value.AsUTF8();
  // The first character alone decides: text starting with { or [ is passed on as JSON, other text
  // becomes a quoted JSON string.
  if (s && !s->empty() && ((*s)[0] == '{' || (*s)[0] == '['))
    json = *s;  // text holding JSON is laid out as it is
  else
    VariantToJSON(value.Data(), json);
  auto w = TTextWriter::CreateOwnedStream(4096);
  w->AddJSONReformat(json, jsonHumanReadable);
  RawUTF8 out;
  w->SetText(out);
  return Variant(out);
}

Variant WikiToHtmlHelper(const Variant& value) {
  RawUTF8 text;
  if (!ArgumentText(value, text)) return Variant::Null();
  return Variant(WikiToHtml(text));
}

Variant BlobToBase64(const Variant& value) {
  const RawUTF8* s = value.AsUTF8();
  static constexpr std::string_view marker = "\xEF\xBF\xB0";
  // Drops the three marker bytes and returns what follows them. A value without the marker comes
  // back unchanged rather than as null.
  if (s && s->size() >= 3 && std::string_view(*s).substr(0, 3) == marker)
    return Variant(std::string_view(*s).substr(3));
  return value;
}

// The length of the leading run of a to z: "mtSection" gives 2. EnumTrim returns what follows the
// run, "Section", and EnumTrimRight the run itself, "mt".
size_t LowerPrefixLength(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && s[n] >= 'a' && s[n] <= 'z') n++;
  return n;
}

Variant EnumTrim(const Variant& value) {
  const RawUTF8* s = value.AsUTF8();
  if (!s) return Variant::Null();
  return Variant(std::string_view(*s).substr(LowerPrefixLength(*s)));
}

Variant EnumTrimRight(const Variant& value) {
  const RawUTF8* s = value.AsUTF8();
  if (!s) return Variant::Null();
  return Variant(std::string_view(*s).substr(0, LowerPrefixLength(*s)));
}

Variant PowerOfTwo(const Variant& value) {
  // Only exponents whose power fits a signed 64-bit integer: a shift by 63 or
  // more, or by a negative count, is undefined.
  int64_t n;
  // Floats are refused even when whole. A refused value gives an empty variant, not null; 10 gives
  // 1024.
  uint16_t t = value.BaseType();
  bool integer = t == varSmallint || t == varInteger || t == varShortInt || t == varByte ||
                 t == varWord || t == varLongWord || t == varInt64 || t == varUInt64;
  if (!integer || !value.ToInt64(n) || n < 0 || n > 62) return Variant();
  return Variant(int64_t(1) << n);
}

// Three-way comparison of two values: numbers by value, texts byte by byte;
// false when they are not comparable.
bool CompareValues(const Variant& a, const Variant& b, int& result) {
  if (a.IsNumber() && b.IsNumber()) {
    int64_t ia, ib;
    double da, db;
    // Two integers are compared as int64, because a double is exact only up to 53 bits and would
    // take 9007199254740993 and 9007199254740992 for equal. With a float or a currency on either
    // side, or when ToInt64 refuses a value, both go through double.
    uint16_t ta = a.BaseType(), tb = b.BaseType();
    bool ints = ta != varSingle && ta != varDouble && ta != varCurrency && tb != varSingle &&
                tb != varDouble && tb != varCurrency;
    if (ints && a.ToInt64(ia) && b.ToInt64(ib)) {
      result = ia < ib ? -1 : ia > ib ? 1 : 0;
      return true;
    }
    if (!a.ToDouble(da) || !b.ToDouble(db)) return false;
    result = da < db ? -1 : da > db ? 1 : 0;
    return true;
  }
  const RawUTF8* sa = a.AsUTF8();
  const RawUTF8* sb = b.AsUTF8();
  if (sa && sb) {
    int c = sa->compare(*sb);
    result = c < 0 ? -1 : c > 0 ? 1 : 0;
    return true;
  }
  return false;
}

// Takes an array of exactly two values. Pairs that CompareValues cannot order, such as a number
// and a text, fall back to the variants' own ==. The result is true or null, never false, so that
// it prints nothing when the values differ.
Variant Equals(const Variant& value) {
  const TDocVariantData* args = ArrayOf(value, 2);
  if (!args) return Variant::Null();
  const Variant& a = args->Value(0);
  const Variant& b = args->Value(1);
  int c;
  if (CompareValues(a, b, c)) return c == 0 ? Variant(true) : Variant::Null();
  return a == b && !a.IsEmpty() ? Variant(true) : Variant::Null();
}

// Takes [left, operator, right], the array HelperArgument builds from "a<=10". With a at 3 the
// comparison gives -1, so "<=" holds and the result is true. An unknown operator, another item
// count or values that cannot be compared give null, which hides a section.
Variant If(const Variant& value) {
  const TDocVariantData* args = ArrayOf(value, 3);
  const RawUTF8* op;
  int c;
  if (!args || !(op = args->Value(1).AsUTF8()) || !CompareValues(args->Value(0), args->Value(2), c))
    return Variant::Null();
  bool holds;
  if (*op == "<")
    holds = c < 0;
  else if (*op == "=")
    holds = c == 0;
  else if (*op == ">")
    holds = c > 0;
  else if (*op == "<=")
    holds = c <= 0;
  else if (*op == ">=")
    holds = c >= 0;
  else if (*op == "<>")
    holds = c != 0;
  else
    return Variant::Null();
  return holds ? Variant(true) : Variant::Null();
}

Variant NewGUID(const Variant&) {
  TGUID g;
  uint8_t bytes[16];
  // A failing random source gives null, so that no GUID is built from unfilled bytes.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Variant::Null();
  bytes[7] = uint8_t((bytes[7] & 0x0F) | 0x40);  // version 4 (D3 is little-endian)
  bytes[8] = uint8_t((bytes[8] & 0x3F) | 0x80);  // variant 10xx
  memcpy(&g, bytes, sizeof g);
  return Variant(GUIDToText(g));
}

Variant ExtractFileName(const Variant& value) {
  RawUTF8 text;
  if (!ArgumentText(value, text)) return Variant::Null();
  // Both delimiters, so that names written on either system work.
  size_t last = text.find_last_of("/\\");
  // last + 1 skips the delimiter, so a path ending with one gives an empty text.
  return Variant(last == RawUTF8::npos ? std::string_view(text)
                                       : std::string_view(text).substr(last + 1));
}

}  // namespace

const TKavMustacheHelpers& TKavMustache::HelpersGetStandardList() {
  // Built once, on first use, and shared by all callers as a const reference.
  static const TKavMustacheHelpers standard = {
      {"DateTimeToText", DateTimeToText},
      {"DateToText", DateToText},
      {"DateFmt", DateFmt},
      {"TimeLogToText", TimeLogToText},
      {"JSONQuote", JSONQuote},
      {"JSONQuoteURI", JSONQuoteURI},
      {"ToJSON", ToJSON},
      {"WikiToHtml", WikiToHtmlHelper},
      {"BlobToBase64", BlobToBase64},
      {"EnumTrim", EnumTrim},
      {"EnumTrimRight", EnumTrimRight},
      {"PowerOfTwo", PowerOfTwo},
      {"Equals", Equals},
      {"If", If},
      {"NewGUID", NewGUID},
      {"ExtractFileName", ExtractFileName},
  };
  return standard;
}

TKavMustacheHelpers TKavMustache::HelpersGetStandardList(
    const std::vector<RawUTF8>& names, const std::vector<TKavMustacheHelperEvent>& events) {
  // Works on a copy, so the additions never reach the shared list. They come after the standard
  // entries, so a name equal to a standard one does not replace it: HelperFind meets the standard
  // entry first.
  TKavMustacheHelpers result = HelpersGetStandardList();
  HelperAdd(result, names, events);
  return result;
}

}  // namespace kav
