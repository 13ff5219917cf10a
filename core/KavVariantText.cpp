/*
 * Renders a variant as plain text or as JSON through one shared routine, so both forms agree on
 * how each type code is read. The routine follows variant references, reads the payload directly
 * or through its pointer, appends the text and reports what kind of text it was. The plain form
 * uses that report to tell callers whether the value was really a text, while the JSON form
 * ignores it.
 */
#include "core/KavVariantText.h"

#include <cmath>
#include <cstring>

#include "core/KavDateTime.h"
#include "core/KavFormat.h"
#include "core/KavNumbers.h"
#include "core/KavUnicode.h"
#include "core/KavVariant.h"

namespace kav {
namespace {

// A scalar stored in the payload, or behind VPointer for a reference.
template <class T>
T Scalar(const TVarData& d, const void* direct) {
  // memcpy lets one helper read either source without alignment or aliasing trouble. T must match
  // the type code, as it alone sets how many bytes are read.
  T v;
  std::memcpy(&v, (d.VType & varByRef) ? d.VPointer : direct, sizeof(T));
  return v;
}

// Both pointers lead to the string object itself, so text cases need no separate path for
// references.
const void* HeapValue(const TVarData& d) { return (d.VType & varByRef) ? d.VPointer : d.VAny; }

// VariantToText only distinguishes Text from the rest; a boolean counts as Number and a custom
// value as Json.
enum class TTextKind { Null, Number, Text, Json };

// Writes the value's text into `out` and tells how it reads.
TTextKind Render(const TVarData& value, RawUTF8& out, bool forJson) {
  // Only references to whole variants are followed here. A reference such as varInteger with
  // varByRef keeps its flag, so the flag is masked off for the switch and tested again when the
  // payload is read.
  const TVarData& d = VarDeref(value);
  const uint16_t type = uint16_t(d.VType & ~varByRef);
  // Must come before the switch, where Scalar would copy from the null pointer.
  if ((d.VType & varByRef) && d.VPointer == nullptr) {
    out += "null";
    return TTextKind::Null;
  }
  char buf[MaxDoubleChars];
  auto number = [&](size_t n) {
    out.append(buf, n);
    return TTextKind::Number;
  };
  auto floating = [&](double v, int digits) {
    // JSON has no notation for NaN or infinity, so they become null there; the plain form still
    // passes them to the number formatter.
    if (forJson && !std::isfinite(v)) {
      out += "null";
      return TTextKind::Null;
    }
    return number(DoubleToChars(buf, v, digits));
  };
  switch (type) {
    case varEmpty:
    case varNull:
      out += "null";
      return TTextKind::Null;
    case varSmallint:
      return number(Int64ToChars(buf, Scalar<int16_t>(d, &d.VSmallInt)));
    case varInteger:
      return number(Int64ToChars(buf, Scalar<int32_t>(d, &d.VInteger)));
    case varShortInt:
      return number(Int64ToChars(buf, Scalar<int8_t>(d, &d.VShortInt)));
    case varByte:
      return number(Int64ToChars(buf, Scalar<uint8_t>(d, &d.VByte)));
    case varWord:
      return number(Int64ToChars(buf, Scalar<uint16_t>(d, &d.VWord)));
    case varLongWord:
      return number(Int64ToChars(buf, Scalar<uint32_t>(d, &d.VLongWord)));
    case varInt64:
      return number(Int64ToChars(buf, Scalar<int64_t>(d, &d.VInt64)));
    case varUInt64:
      return number(UInt64ToChars(buf, Scalar<uint64_t>(d, &d.VUInt64)));
    case varSingle:
      // Widening a float exposes digits it never held (0.1f becomes 0.10000000149...), hence the
      // separate precision from varDouble.
      return floating(Scalar<float>(d, &d.VSingle), SinglePrecision);
    case varDouble:
      return floating(Scalar<double>(d, &d.VDouble), DoublePrecision);
    case varCurrency:
      return number(Currency64ToChars(buf, Scalar<int64_t>(d, &d.VCurrency)));
    case varBoolean: {
      // Any non-zero value is true, so both 1 and 0xFFFF give "true" in JSON and "1" in plain
      // text.
      const bool b = Scalar<uint16_t>(d, &d.VBoolean) != 0;
      out += forJson ? (b ? "true" : "false") : (b ? "1" : "0");
      return TTextKind::Number;
    }
    case varDate: {
      const RawUTF8 iso = DateTimeToIsoText(Scalar<double>(d, &d.VDate));
      if (forJson) {
        out += '"';
        out += iso;
        out += '"';
      } else {
        out += iso;
      }
      return TTextKind::Text;
    }
    case varString: {
      const RawUTF8* s = static_cast<const RawUTF8*>(HeapValue(d));
      if (forJson) {
        out += '"';
        // A null text pointer still yields the two quotes in JSON, keeping the output a valid
        // empty string.
        if (s) AppendJSONEscaped(out, *s);
        out += '"';
      } else if (s) {
        out += *s;
      }
      return TTextKind::Text;
    }
    case varOleStr:
    case varUString: {
      const KavUnicode* s = static_cast<const KavUnicode*>(HeapValue(d));
      const RawUTF8 utf8 = s ? KavUnicodeToUtf8(*s) : RawUTF8();
      if (forJson) {
        out += '"';
        AppendJSONEscaped(out, utf8);
        out += '"';
      } else {
        out += utf8;
      }
      return TTextKind::Text;
    }
    default:
      if (const TCustomVariantType* handler = FindCustomVariantType(type)) {
        handler->ToJSONText(d, out);
        return TTextKind::Json;
      }
      // Dispatch, error and array values have no text of their own.
      out += "null";
      return TTextKind::Null;
  }
}

}  // namespace

// Replaces the previous content of text. An empty or null value gives the word "null" with a false
// result, which tells it apart from a string holding "null".
bool VariantToText(const TVarData& value, RawUTF8& text) {
  text.clear();
  return Render(value, text, false) == TTextKind::Text;
}

RawUTF8 VariantToText(const Variant& value) {
  RawUTF8 text;
  VariantToText(value.Data(), text);
  return text;
}

// Appends without clearing, unlike VariantToText, so a caller can build a larger JSON text piece
// by piece.
void VariantToJSON(const TVarData& value, RawUTF8& json) { Render(value, json, true); }

RawUTF8 VariantToJSON(const Variant& value) {
  RawUTF8 json;
  VariantToJSON(value.Data(), json);
  return json;
}

bool VariantIsEmptyOrNull(const TVarData& value) {
  const TVarData& d = VarDeref(value);
  // A null reference counts as null here just as Render writes it as null.
  if ((d.VType & varByRef) && d.VPointer == nullptr) return true;
  const uint16_t type = uint16_t(d.VType & ~varByRef);
  return type == varEmpty || type == varNull;
}

}  // namespace kav
