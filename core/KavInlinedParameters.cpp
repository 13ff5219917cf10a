/*
 * Scans SQL text for ":(" forms, turning each content into a type and a value and leaving a "?" in
 * its place. A substring test first turns away statements that cannot hold such a form. The main
 * loop then copies the plain text between forms and hands each content to the parser, which
 * returns where to resume. The result is all or nothing, as one syntax error discards everything
 * collected. For example, "a=:(12): and b=:('x'):" gives "a=? and b=?" with integer "12" and text
 * "x".
 */
#include "core/KavInlinedParameters.h"

#include <cstring>

#include "core/KavDateTime.h"
#include "core/KavEncoding.h"

namespace kav {
namespace {

inline bool IsDigit(char c) { return unsigned(c - '0') < 10; }

// A zero byte is not a blank, so it stops the skip.
inline const char* SkipBlanks(const char* p, const char* end) {
  while (p < end && uint8_t(*p) >= 1 && uint8_t(*p) <= 32) ++p;
  return p;
}

// Parses one parameter content at p; returns the position after its "):",
// or null on a syntax error.
const char* ParseParameter(const char* p, const char* end, TSQLParamType& type, RawUTF8& value,
                           bool& isNull) {
  p = SkipBlanks(p, end);
  if (p >= end) return nullptr;
  isNull = false;
  value.clear();
  const char c = *p;
  if (c == '\'' || c == '"') {
    ++p;
    for (;;) {
      if (p >= end) return nullptr;  // unterminated text
      if (*p == c) {
        // A doubled quote stands for one, so 'it''s' yields it's; a lone one ends the text.
        if (p + 1 < end && p[1] == c) {
          value += c;
          p += 2;
          continue;
        }
        ++p;
        break;
      }
      value += *p++;
    }
    type = sptText;
    const std::string_view text(value);
    if (text.substr(0, Base64BlobMarker.size()) == Base64BlobMarker) {
      RawByteString blob;
      if (!Base64Decode(text.substr(Base64BlobMarker.size()), blob)) return nullptr;
      value = std::move(blob);
      type = sptBlob;
    } else if (text.substr(0, DateTimeMarker.size()) == DateTimeMarker) {
      const std::string_view iso = text.substr(DateTimeMarker.size());
      if (!iso.empty() && ParseIso8601DateTime(iso.data(), iso.size()).Value != 0) {
        // The temporary copy is needed because iso points into value itself. When the date does
        // not parse, value keeps its marker and stays sptText.
        value = RawUTF8(iso);
        type = sptDateTime;
      }
    }
  } else if (c == '+' || c == '-' || IsDigit(c)) {
    const char* start = p++;
    while (p < end && IsDigit(*p)) ++p;
    if (!IsDigit(p[-1])) return nullptr;  // a sign alone
    type = sptInteger;
    // A dot without a digit after it is left unread, so "1." fails at the closing check below.
    if (p + 1 < end && *p == '.' && IsDigit(p[1])) {
      type = sptFloat;
      ++p;
      while (p < end && IsDigit(*p)) ++p;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
      const char* e = p + 1;
      if (e < end && (*e == '+' || *e == '-')) ++e;
      if (e >= end || !IsDigit(*e)) return nullptr;
      while (e < end && IsDigit(*e)) ++e;
      p = e;
      type = sptFloat;
    }
    // Keeps the digits as written, so no range or precision is lost here.
    value.assign(start, size_t(p - start));
  } else if (end - p >= 4 && (p[0] | 0x20) == 'n' && (p[1] | 0x20) == 'u' && (p[2] | 0x20) == 'l' &&
             (p[3] | 0x20) == 'l') {
    p += 4;
    type = sptUnknown;
    isNull = true;
  } else {
    return nullptr;
  }
  p = SkipBlanks(p, end);
  if (end - p < 2 || p[0] != ')' || p[1] != ':') return nullptr;
  return p + 2;
}

bool HasInlinedParameters(std::string_view sql) {
  const size_t open = sql.find(":(");
  return open != std::string_view::npos && sql.find("):", open + 2) != std::string_view::npos;
}

}  // namespace

int SplitInlinedParameters(std::string_view SQL, std::vector<TSQLParamType>& Types,
                           std::vector<RawUTF8>& Values, RawUTF8& GenericSQL, uint64_t& Nulls) {
  Types.clear();
  Values.clear();
  Nulls = 0;
  auto fallBack = [&] {
    Types.clear();
    Values.clear();
    Nulls = 0;
    GenericSQL.assign(SQL.data(), SQL.size());
    return 0;
  };
  if (!HasInlinedParameters(SQL)) return fallBack();
  // Built apart from GenericSQL, so an error halfway never leaves partial text there.
  RawUTF8 generic;
  generic.reserve(SQL.size());
  const char* p = SQL.data();
  const char* const end = p + SQL.size();
  while (p < end) {
    const char* open = static_cast<const char*>(std::memchr(p, ':', size_t(end - p)));
    // Steps over colons that open no parameter, as in "12:30".
    while (open && (open + 1 >= end || open[1] != '('))
      open = static_cast<const char*>(std::memchr(open + 1, ':', size_t(end - open - 1)));
    if (open == nullptr) {
      generic.append(p, size_t(end - p));
      break;
    }
    generic.append(p, size_t(open - p));
    TSQLParamType type;
    RawUTF8 value;
    bool isNull;
    p = ParseParameter(open + 2, end, type, value, isNull);
    if (p == nullptr) return fallBack();
    // Must precede the push_back, while Types.size() is still this parameter's zero-based index;
    // shifting by 64 or more would be undefined.
    if (isNull && Types.size() < 64) Nulls |= uint64_t(1) << Types.size();
    Types.push_back(type);
    Values.push_back(std::move(value));
    generic += '?';
  }
  GenericSQL = std::move(generic);
  return int(Types.size());
}

}  // namespace kav
