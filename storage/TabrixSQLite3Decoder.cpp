// Reading JSON object bodies and URL scalar values for binding.
#include "storage/TabrixSQLite3Decoder.h"

#include <charconv>

#include "core/KavEncoding.h"
#include "storage/KavSQLite3Request.h"

namespace kav {

namespace {
// Turns text sent by a client into typed fields and binds them to the parameters of a prepared
// statement. A JSON object is split in place into views of its names and values, and a lone scalar
// is unquoted into a string of the caller. Both give the same field type, from which the binding
// step picks an integer, float, text, blob or null. The views own nothing, so the caller keeps the
// parsed buffer or the unquoted string alive until the binding is done.
inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
}  // namespace

bool DecodeJSONObjectFields(RawUTF8& Buffer, std::vector<TSQLDecodedField>& Fields) {
  Fields.clear();
  char* p = Buffer.data();
  char* end = p + Buffer.size();
  while (p < end && IsBlank(*p)) p++;
  if (p == end || *p != '{') return false;
  p++;
  while (p < end && IsBlank(*p)) p++;
  if (p < end && *p == '}') {
    p++;
  } else {
    while (true) {
      // Tested before the member is read, so a 66th member refuses the whole body; Fields then
      // still holds the 65 read before it.
      if (Fields.size() >= SQLDecodedFieldsMax) return false;
      size_t nameLen = 0;
      char* name = ReadJSONName(p, &nameLen);
      if (!name || !p || nameLen == 0) return false;
      TJSONValue v;
      if (!ParseJSONValue(p, v, true, true)) return false;
      Fields.push_back({std::string_view(name, nameLen),
                        v.Text ? std::string_view(v.Text, v.Len) : std::string_view(), v.Kind});
      if (v.EndOfObject == '}') {
        p = v.Next;
        break;
      }
      if (v.EndOfObject != ',' || !v.Next) return false;
      p = v.Next;
    }
  }
  // Nothing but blanks may follow the object.
  if (p)
    while (p < end && IsBlank(*p)) p++;
  return p == nullptr || p >= end || *p == 0;
}

bool DecodeSQLScalar(std::string_view Text, RawUTF8& Unquoted, TSQLDecodedField& Field) {
  while (!Text.empty() && IsBlank(Text.front())) Text.remove_prefix(1);
  while (!Text.empty() && IsBlank(Text.back())) Text.remove_suffix(1);
  if (Text.empty()) return false;
  const char q = Text.front();
  if (q == '"' || q == '\'') {
    // A quoted text: the same quote doubled (SQL style) or backslash-escaped
    // (JSON style) inside; nothing after the closing quote.
    Unquoted.clear();
    size_t i = 1;
    for (; i < Text.size(); i++) {
      char c = Text[i];
      if (c == q) {
        if (i + 1 < Text.size() && Text[i + 1] == q) {
          Unquoted += q;
          i++;
          continue;
        }
        break;
      }
      if (c == '\\' && q == '"' && i + 1 < Text.size()) {
        // The opening quote is put back in front of the rest, which then reads as a JSON string of
        // its own. For "ab\n" the loop has already copied ab and the reader gets "\n". json is
        // local, so v.Text is copied into Unquoted before the return.
        RawUTF8 json = "\"";
        json.append(Text.substr(i));
        // Let the JSON reader decode the rest of a double-quoted text.
        TJSONValue v;
        if (!ParseJSONValue(json.data(), v) || !v.WasString()) return false;
        Unquoted.append(v.Text, v.Len);
        Field = {{}, Unquoted, TJSONValueKind::jvkString};
        const char* rest = v.Next ? v.Next : json.data() + json.size();
        for (; *rest; rest++)
          if (!IsBlank(*rest)) return false;
        return v.EndOfObject == 0;
      }
      Unquoted += c;
    }
    // The loop must have stopped on the last character: an unterminated text leaves i at
    // Text.size(), and text after the closing quote leaves it lower.
    if (i != Text.size() - 1) return false;
    Field = {{}, Unquoted, TJSONValueKind::jvkString};
    return true;
  }
  if (Text == "null") {
    Field = {{}, {}, TJSONValueKind::jvkNull};
    return true;
  }
  if (!IsJSONNumber(Text)) return false;
  Field = {{}, Text, TJSONValueKind::jvkNumber};
  return true;
}

bool BindDecodedField(TSQLRequest& Request, int Param, const TSQLDecodedField& Field) {
  switch (Field.Kind) {
    case TJSONValueKind::jvkNull:
      Request.BindNull(Param);
      return true;
    case TJSONValueKind::jvkFalse:
      Request.Bind(Param, int64_t(0));
      return true;
    case TJSONValueKind::jvkTrue:
      Request.Bind(Param, int64_t(1));
      return true;
    case TJSONValueKind::jvkNumber: {
      const char* b = Field.Value.data();
      const char* e = b + Field.Value.size();
      int64_t i;
      // The integer must take up the whole text. 12 binds as an integer, while 1.5 stops at the
      // point and 9223372036854775808 is out of range, so both are read again as a double.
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
    case TJSONValueKind::jvkString:
      if (Field.Value.starts_with(Base64BlobMarker)) {
        RawByteString bytes;
        std::string_view b64 = Field.Value.substr(Base64BlobMarker.size());
        // A marker with nothing after it stands for an empty blob and skips the decoder.
        if (!b64.empty() && !Base64Decode(b64, bytes)) return false;
        Request.BindBlob(Param, bytes);
        return true;
      }
      Request.BindText(Param, Field.Value);
      return true;
    case TJSONValueKind::jvkNested:
      Request.BindText(Param, Field.Value);
      return true;
    default:
      return false;
  }
}

}  // namespace kav
