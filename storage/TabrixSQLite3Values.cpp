// Client values made ready for binding.
#include "storage/TabrixSQLite3Values.h"

#include <charconv>

#include "core/KavException.h"
#include "core/KavJSONReader.h"
#include "storage/KavSQLite3Request.h"

namespace kav {

namespace {
inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
}  // namespace

bool ReadSQLScalar(std::string_view Text, RawUTF8& Value, TJSONObjectDecoderFieldType& Type) {
  while (!Text.empty() && IsBlank(Text.front())) Text.remove_prefix(1);
  while (!Text.empty() && IsBlank(Text.back())) Text.remove_suffix(1);
  if (Text.empty()) return false;
  const char q = Text.front();
  Value.clear();
  if (q == '"') {
    // A JSON string: the JSON reader unescapes it, on a terminated copy.
    RawUTF8 json(Text);
    TJSONValue v;
    if (!ParseJSONValue(json.data(), v) || !v.WasString()) return false;
    const char* rest = v.Next ? v.Next : json.data() + json.size();
    for (; *rest; rest++)
      if (!IsBlank(*rest)) return false;
    if (v.EndOfObject != 0) return false;
    Value.assign(v.Text, v.Len);
    Type = ftaString;
    return true;
  }
  if (q == '\'') {
    // An SQL-style text: the quote doubled inside, nothing after the end.
    size_t i = 1;
    for (; i < Text.size(); i++) {
      if (Text[i] != q) {
        Value += Text[i];
      } else if (i + 1 < Text.size() && Text[i + 1] == q) {
        Value += q;
        i++;
      } else {
        break;
      }
    }
    if (i != Text.size() - 1) return false;
    Type = ftaString;
    return true;
  }
  if (Text == "null") {
    Type = ftaNull;
    return true;
  }
  if (!IsJSONNumber(Text)) return false;
  Value.assign(Text);
  Type = ftaNumber;
  return true;
}

bool BindDecodedValue(TSQLRequest& Request, int Param, const RawUTF8& Value,
                      TJSONObjectDecoderFieldType Type) {
  switch (Type) {
    case ftaNull:
      Request.BindNull(Param);
      return true;
    case ftaBoolean:
      Request.Bind(Param, int64_t(Value == "1"));
      return true;
    case ftaNumber: {
      const char* b = Value.data();
      const char* e = b + Value.size();
      int64_t i;
      auto r = std::from_chars(b, e, i);
      if (r.ec == std::errc() && r.ptr == e) {
        Request.Bind(Param, i);
        return true;
      }
      double d;
      auto rd = std::from_chars(b, e, d);
      if (rd.ec != std::errc() || rd.ptr != e) return false;
      Request.Bind(Param, d);
      return true;
    }
    case ftaBlob:
      Request.BindBlobNoCopy(Param, Value);
      return true;
    default:  // texts, dates, and nested objects or arrays as their JSON
      Request.BindTextNoCopy(Param, Value);
      return true;
  }
}

bool DecodeBodyForBinding(std::string_view Body, RawUTF8& Buffer, TJSONObjectDecoder& Decoder,
                          TID RowID) {
  Buffer.assign(Body.data(), Body.size());
  char* p = Buffer.data();
  char* end = p + Buffer.size();
  while (p < end && IsBlank(*p)) p++;
  if (p == end || *p != '{') return false;
  p++;
  try {
    if (!Decoder.Decode(p, nullptr, pNonQuoted, RowID)) return false;
  } catch (const EParsingException&) {
    return false;  // more members than a table has fields
  }
  // Nothing but blanks may follow the object (a zero inside the body ends
  // the text the decoder sees: refused too).
  if (!p) return true;
  while (p < end && IsBlank(*p)) p++;
  return p == end;
}

}  // namespace kav
