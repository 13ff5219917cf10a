/*
 * Renders typed arguments to UTF-8 text and splices them into format strings, with helpers for
 * SQL, JSON and URL quoting. Both formatters collect the literal runs and rendered arguments as
 * pointer-and-length pieces, then copy them into one string sized beforehand. The pieces own
 * nothing, so the format, the argument values and the rendering storage must stay in place until
 * that copy is done. The only state kept between calls is the object serializer hook, used when
 * building URL parameters; until it is set, objects there appear as their class name.
 */
#include "core/KavFormat.h"

#include <atomic>
#include <cstring>
#include <optional>
#include <vector>

#include "core/KavEncoding.h"
#include "core/KavException.h"
#include "core/KavInterface.h"
#include "core/KavNumbers.h"
#include "core/KavObject.h"
#include "core/KavUnicode.h"
#include "core/KavVariant.h"
#include "core/KavVariantText.h"

namespace kav {

// Null is accepted: the length becomes 0 and rendering turns it into empty text.
TVarRec::TVarRec(const char* v) : VType(TVarRecKind::vtText), VText{v, v ? std::strlen(v) : 0} {}

TVarRec::TVarRec(const char16_t* v)
    : VType(TVarRecKind::vtWideText), VWideText{v, v ? std::char_traits<char16_t>::length(v) : 0} {}

// Keeps the address of the variant's data, not a copy, so v must outlive this record.
TVarRec::TVarRec(const Variant& v) : VType(TVarRecKind::vtVariant), VVariant(&v.Data()) {}

namespace {

// At most 24 arguments: with literal runs around them, 49 pieces.
constexpr size_t MaxFormatArgs = 24;
constexpr size_t MaxFormatPieces = MaxFormatArgs * 2 + 1;
constexpr size_t MaxSQLPieces = 256;

// Atomic so that it can be installed while other threads build URL parameters.
std::atomic<TObjectToJSON> ObjectToJSONHook{nullptr};

// The text of one argument, kept in place: numbers in a small buffer, text
// arguments as views of the caller's data; only conversions own a string.
struct TArgText {
  // Points into Buf, into Owned or at the caller's data. Copying or moving this struct could leave
  // P aimed at the source object, so instances stay where they were filled.
  const char* P = nullptr;
  size_t Len = 0;
  bool WasString = false;
  char Buf[MaxDoubleChars];
  std::optional<RawUTF8> Owned;

  // Expects the characters to be in Buf already; n is how many were written.
  void Number(size_t n) {
    P = Buf;
    Len = n;
  }
  void Own(RawUTF8&& s) {
    // The string is moved into place before its address is taken, because a short string keeps its
    // characters inside the object and moving it changes data().
    Owned.emplace(std::move(s));
    P = Owned->data();
    Len = Owned->size();
  }
  void View(std::string_view s) {
    P = s.data();
    Len = s.size();
  }

  void Set(const TVarRec& a) {
    // Text is the default; the numeric cases reset the flag, and a variant decides it from its
    // content.
    WasString = true;
    switch (a.VType) {
      case TVarRecKind::vtInteger:
        WasString = false;
        return Number(Int32ToChars(Buf, a.VInteger));
      case TVarRecKind::vtInt64:
        WasString = false;
        return Number(Int64ToChars(Buf, a.VInt64));
      case TVarRecKind::vtUInt64:
        WasString = false;
        return Number(UInt64ToChars(Buf, a.VUInt64));
      case TVarRecKind::vtBoolean:
        WasString = false;
        // Booleans come out as 1 or 0, in JSON parameters too, never as true or false.
        Buf[0] = a.VBoolean ? '1' : '0';
        return Number(1);
      case TVarRecKind::vtExtended:
        WasString = false;
        return Number(DoubleToChars(Buf, a.VExtended, DoublePrecision));
      case TVarRecKind::vtCurrency:
        WasString = false;
        return Number(Currency64ToChars(Buf, a.VCurrency));
      case TVarRecKind::vtChar:
        Buf[0] = a.VChar;
        return Number(1);
      case TVarRecKind::vtWideChar:
        return Number(Utf16ToUtf8Buffer(Buf, &a.VWideChar, 1));
      case TVarRecKind::vtText:
        return View(std::string_view(a.VText.P ? a.VText.P : "", a.VText.P ? a.VText.Len : 0));
      case TVarRecKind::vtWideText:
        return Own(Utf16ToUtf8(a.VWideText.P, a.VWideText.Len));
      case TVarRecKind::vtPointer: {
        const uint64_t v = uint64_t(uintptr_t(a.VPointer));
        // Goes from the highest byte to the lowest, two hex digits each, so the width is fixed at
        // 16: address 0x1234 gives 0000000000001234 and null gives sixteen zeros.
        for (int i = 0; i < 8; ++i)
          std::memcpy(Buf + i * 2, HexPairTable[uint8_t(v >> (56 - i * 8))].data(), 2);
        return Number(16);
      }
      case TVarRecKind::vtObject:
        return View(a.VObject ? a.VObject->ClassName() : std::string_view());
      case TVarRecKind::vtClass:
        return View(a.VClass ? std::string_view(a.VClass->Name) : std::string_view());
      case TVarRecKind::vtInterface: {
        const TObject* o = a.VInterface ? a.VInterface->InterfaceObject() : nullptr;
        return View(o ? o->ClassName() : std::string_view());
      }
      case TVarRecKind::vtVariant: {
        RawUTF8 s;
        WasString = a.VVariant && VariantToText(*a.VVariant, s);
        if (!a.VVariant) s = "null";
        return Own(std::move(s));
      }
    }
  }
};

struct TPiece {
  const char* P;
  size_t Len;
};

// Sums the lengths first so that the result is allocated once, then copies the pieces in order.
RawUTF8 Assemble(const TPiece* pieces, size_t count) {
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) total += pieces[i].Len;
  RawUTF8 r;
  r.resize(total);
  char* d = r.data();
  for (size_t i = 0; i < count; ++i) {
    std::memcpy(d, pieces[i].P, pieces[i].Len);
    d += pieces[i].Len;
  }
  return r;
}

// Tells which kinds go unquoted into SQL and JSON. Any kind not listed is quoted, so a newly added
// numeric kind must be listed here to stay bare.
bool IsBareKind(TVarRecKind k) {
  switch (k) {
    case TVarRecKind::vtInteger:
    case TVarRecKind::vtInt64:
    case TVarRecKind::vtUInt64:
    case TVarRecKind::vtBoolean:
    case TVarRecKind::vtExtended:
    case TVarRecKind::vtCurrency:
      return true;
    default:
      return false;
  }
}

// The inlined form of one parameter: ":(value):" in SQL, a JSON value in JSON.
RawUTF8 ParameterText(const TVarRec& param, bool json) {
  // Variants have their own JSON form and must not reach the generic path below, which would quote
  // a number held in one as a string.
  if (json && param.VType == TVarRecKind::vtVariant) {
    RawUTF8 r;
    if (param.VVariant)
      VariantToJSON(*param.VVariant, r);
    else
      r = "null";
    return r;
  }
  TArgText t;
  t.Set(param);
  const std::string_view text(t.P, t.Len);
  if (json) return IsBareKind(param.VType) ? RawUTF8(text) : QuoteJSONText(text);
  RawUTF8 r = ":(";
  if (param.VType == TVarRecKind::vtVariant &&
      (param.VVariant == nullptr || VariantIsEmptyOrNull(*param.VVariant))) {
    // SQL NULL, not the four-letter text 'null'.
    r += "null";
  } else if (IsBareKind(param.VType)) {
    r += text;
  } else {
    // A variant that isn't null lands here whatever it holds, so one containing a number is quoted
    // as well.
    r += QuoteText(text, '\'');
  }
  r += "):";
  return r;
}

}  // namespace

void ArgToText(const TVarRec& arg, RawUTF8& text, bool& wasString) {
  TArgText t;
  t.Set(arg);
  wasString = t.WasString;
  if (t.Owned)
    text = std::move(*t.Owned);
  else
    text.assign(t.P, t.Len);
}

RawUTF8 ArgToText(const TVarRec& arg) {
  RawUTF8 text;
  bool wasString;
  ArgToText(arg, text, wasString);
  return text;
}

RawUTF8 FormatUTF8(std::string_view format, const TVarRec* args, size_t argCount) {
  // With no arguments at all the format is returned untouched, so "100%" keeps its percent sign.
  if (format.empty() || argCount == 0) return RawUTF8(format);
  if (argCount > MaxFormatArgs) throw EKavException("FormatUTF8: too many args (max=25)!");
  // Shortcut for a lone marker: same text as the loop would give, without setting up the arrays.
  if (format == "%") return ArgToText(args[0]);
  TArgText texts[MaxFormatArgs];
  TPiece pieces[MaxFormatPieces];
  size_t count = 0, used = 0;
  const char* p = format.data();
  const char* const end = p + format.size();
  while (p < end) {
    const char* marker = static_cast<const char*>(std::memchr(p, '%', size_t(end - p)));
    if (marker == nullptr) {
      pieces[count++] = {p, size_t(end - p)};
      break;
    }
    if (marker > p) pieces[count++] = {p, size_t(marker - p)};
    p = marker + 1;
    // For example "%-%" with the single argument 7 gives "7-".
    if (used == argCount) {
      // No argument left: the "%" is dropped and the rest copied as it stands.
      if (p < end) pieces[count++] = {p, size_t(end - p)};
      break;
    }
    // Each argument gets its own slot, since its piece may point into that slot until Assemble
    // runs.
    TArgText& t = texts[used];
    t.Set(args[used++]);
    pieces[count++] = {t.P, t.Len};
  }
  return Assemble(pieces, count);
}

RawUTF8 FormatUTF8(std::string_view format, TVarRecs args) {
  return FormatUTF8(format, args.begin(), args.size());
}

RawUTF8 FormatUTF8(std::string_view format, const TVarRec* args, size_t argCount,
                   const TVarRec* params, size_t paramCount, bool JSONFormat) {
  // Without parameters "?" isn't a marker and stays in the text.
  if (paramCount == 0) return FormatUTF8(format, args, argCount);
  if (format.empty()) return RawUTF8();
  // Pieces point into `texts`: reserved for every marker that can be
  // filled, so it never reallocates.
  std::vector<RawUTF8> texts;
  // Each pass that adds a text uses up one argument or parameter, so this sum is an upper bound.
  texts.reserve(argCount + paramCount);
  std::vector<TPiece> pieces;
  size_t usedArgs = 0, usedParams = 0;
  const char* p = format.data();
  const char* const end = p + format.size();
  const char* literal = p;
  while (p < end) {
    const char c = *p;
    if (c != '%' && c != '?') {
      ++p;
      continue;
    }
    if (p > literal) pieces.push_back({literal, size_t(p - literal)});
    ++p;
    // The next literal run starts after the marker, which is what removes the marker from the
    // output.
    literal = p;
    // Arguments and parameters run out separately, but the first marker lacking a value ends all
    // substitution, even if the other list still has values.
    if (c == '%' ? usedArgs == argCount : usedParams == paramCount) {
      // Nothing left for this marker: drop it, copy the rest as it stands.
      break;
    }
    texts.push_back(c == '%' ? ArgToText(args[usedArgs++])
                             : ParameterText(params[usedParams++], JSONFormat));
    pieces.push_back({texts.back().data(), texts.back().size()});
  }
  if (end > literal) pieces.push_back({literal, size_t(end - literal)});
  // The limit counts pieces, not parameters: "a=? and b=?" makes four, two literals and two
  // values.
  if (!JSONFormat && pieces.size() > MaxSQLPieces)
    throw EKavException(
        FormatUTF8("Too many parameters for FormatUTF8(): %>%", {pieces.size(), MaxSQLPieces}));
  return Assemble(pieces.data(), pieces.size());
}

RawUTF8 FormatUTF8(std::string_view format, TVarRecs args, TVarRecs params, bool JSONFormat) {
  return FormatUTF8(format, args.begin(), args.size(), params.begin(), params.size(), JSONFormat);
}

RawUTF8 QuoteText(std::string_view text, char quote) {
  size_t quotes = 0;
  for (char c : text) quotes += c == quote;
  RawUTF8 r;
  // Exact final size: it's has 4 characters and 1 quote, so 4 + 1 + 2 = 7 for 'it''s'.
  r.reserve(text.size() + quotes + 2);
  r += quote;
  if (quotes == 0) {
    r += text;
  } else {
    for (char c : text) {
      r += c;
      if (c == quote) r += quote;
    }
  }
  r += quote;
  return r;
}

void AppendJSONEscaped(RawUTF8& dest, std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    // Clean runs are copied in one go.
    const char* run = p;
    while (p < end && uint8_t(*p) >= 32 && *p != '"' && *p != '\\') ++p;
    // The scan compares bytes as unsigned; as signed chars, UTF-8 bytes from 128 up would be
    // negative and be escaped as control characters.
    dest.append(run, size_t(p - run));
    if (p == end) break;
    const char c = *p++;
    switch (c) {
      case '"':
        dest += "\\\"";
        break;
      case '\\':
        dest += "\\\\";
        break;
      case '\b':
        dest += "\\b";
        break;
      case '\t':
        dest += "\\t";
        break;
      case '\n':
        dest += "\\n";
        break;
      case '\f':
        dest += "\\f";
        break;
      case '\r':
        dest += "\\r";
        break;
      default:
        dest += "\\u00";
        dest.append(HexPairTable[uint8_t(c)].data(), 2);
    }
  }
}

RawUTF8 QuoteJSONText(std::string_view text) {
  RawUTF8 r;
  r.reserve(text.size() + 2);
  r += '"';
  AppendJSONEscaped(r, text);
  r += '"';
  return r;
}

RawUTF8 UrlEncodeParams(TVarRecs nameValuePairs) {
  auto validName = [](std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '.' || c == '_' || c == '~'))
        return false;
    return true;
  };
  RawUTF8 r;
  const TVarRec* a = nameValuePairs.begin();
  // Steps by pairs; a trailing name without a value is ignored.
  for (size_t i = 0; i + 1 < nameValuePairs.size(); i += 2) {
    const RawUTF8 name = ArgToText(a[i]);
    if (!validName(name)) continue;
    const TVarRec& value = a[i + 1];
    RawUTF8 text;
    // Loaded once per pair, so the pointer tested is the one called even if the hook is replaced
    // meanwhile. The hook also receives null objects and has to cope with them.
    const TObjectToJSON toJson = ObjectToJSONHook.load(std::memory_order_acquire);
    if (value.VType == TVarRecKind::vtObject && toJson)
      text = toJson(value.VObject);
    else
      text = ArgToText(value);
    // Tests the result rather than the index, so "?" still comes first when earlier pairs were
    // skipped. If all are skipped the result is empty.
    r += r.empty() ? '?' : '&';
    r += name;
    r += '=';
    r += UrlEncodeText(text);
  }
  return r;
}

void SetObjectToJSONHook(TObjectToJSON hook) {
  // Release pairs with the acquire load in UrlEncodeParams: a thread that sees the hook also sees
  // what was set up before installing it.
  ObjectToJSONHook.store(hook, std::memory_order_release);
}

}  // namespace kav
