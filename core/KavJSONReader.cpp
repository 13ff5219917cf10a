// In-place JSON cursor: value and name readers, skipping, counting, lookups.
#include "core/KavJSONReader.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/KavCase.h"
#include "core/KavEncoding.h"

namespace kav {

namespace {

// Byte classes used by the scanners: one table lookup per byte.
enum : uint8_t {
  kBlank = 1,        // bytes 1..32
  kNumber = 2,       // + - . 0-9 E e
  kIdentStart = 4,   // $ 0-9 A-Z a-z _
  kIdent = 8,        // . 0-9 A-Z a-z [ ] _
  kSeparator = 16,   // , : ] }
  kStringStop = 32,  // 0 " backslash
  kLiteralEnd = 64,  // 0 9 10 13 32 , ] }
};

struct CharClasses {
  uint8_t c[256] = {};
  constexpr CharClasses() {
    for (int i = 1; i <= 32; i++) c[i] |= kBlank;
    for (const char* p = "+-.0123456789Ee"; *p; p++) c[uint8_t(*p)] |= kNumber;
    for (int i = '0'; i <= '9'; i++) c[i] |= kIdentStart | kIdent;
    for (int i = 'A'; i <= 'Z'; i++) c[i] |= kIdentStart | kIdent;
    for (int i = 'a'; i <= 'z'; i++) c[i] |= kIdentStart | kIdent;
    c[uint8_t('$')] |= kIdentStart;
    c[uint8_t('_')] |= kIdentStart | kIdent;
    c[uint8_t('.')] |= kIdent;
    c[uint8_t('[')] |= kIdent;
    c[uint8_t(']')] |= kIdent;
    for (const char* p = ",:]}"; *p; p++) c[uint8_t(*p)] |= kSeparator;
    c[0] |= kStringStop | kLiteralEnd;
    c[uint8_t('"')] |= kStringStop;
    c[uint8_t('\\')] |= kStringStop;
    for (const char* p = "\t\n\r ,]}"; *p; p++) c[uint8_t(*p)] |= kLiteralEnd;
  }
};
constexpr CharClasses kClasses;

inline bool Is(char ch, uint8_t cls) { return (kClasses.c[uint8_t(ch)] & cls) != 0; }
inline bool IsBlank(char ch) { return uint8_t(ch - 1) < 32; }
inline bool IsDigit(char ch) { return uint8_t(ch - '0') < 10; }
// Letters, digits, "_", "$" and ".": what may continue a word after a literal.
inline bool IsWordChar(char ch) { return Is(ch, kIdentStart) || ch == '.'; }

template <class Char>
inline Char* SkipBlanks(Char* p) {
  while (IsBlank(*p)) p++;
  return p;
}


inline char* WriteUtf8(char* d, uint32_t cp) {
  if (cp < 0x80) {
    *d++ = char(cp);
  } else if (cp < 0x800) {
    *d++ = char(0xC0 | (cp >> 6));
    *d++ = char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *d++ = char(0xE0 | (cp >> 12));
    *d++ = char(0x80 | ((cp >> 6) & 0x3F));
    *d++ = char(0x80 | (cp & 0x3F));
  } else {
    *d++ = char(0xF0 | (cp >> 18));
    *d++ = char(0x80 | ((cp >> 12) & 0x3F));
    *d++ = char(0x80 | ((cp >> 6) & 0x3F));
    *d++ = char(0x80 | (cp & 0x3F));
  }
  return d;
}

// Decodes the escape whose "\u" is at s[-1] (s at "u"); writes to d and
// returns the position after the consumed input.
inline const char* DecodeUnicodeEscape(const char* s, char*& d) {
  int cp = Hex4Value(s + 1);
  if (cp < 0) {
    // Not four hex digits: "?" and what follows the "u" is ordinary text.
    *d++ = '?';
    return s + 1;
  }
  s += 5;
  if (cp == 0) {
    *d++ = '?';
    return s;
  }
  if (cp >= 0xD800 && cp <= 0xDFFF) {
    // Only a high surrogate with a low one (in either order) makes a pair;
    // anything else is "?" and the next escape is decoded on its own.
    int other = (s[0] == '\\' && s[1] == 'u') ? Hex4Value(s + 2) : -1;
    bool high = cp < 0xDC00;
    if (other >= 0 &&
        (high ? (other >= 0xDC00 && other <= 0xDFFF) : (other >= 0xD800 && other <= 0xDBFF))) {
      uint32_t hi = high ? uint32_t(cp) : uint32_t(other);
      uint32_t lo = high ? uint32_t(other) : uint32_t(cp);
      d = WriteUtf8(d, 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00));
      return s + 6;
    }
    *d++ = '?';
    return s;
  }
  d = WriteUtf8(d, uint32_t(cp));
  return s;
}

#if defined(__SANITIZE_ADDRESS__)
#define KAV_JSON_NO_WIDE_SCAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KAV_JSON_NO_WIDE_SCAN 1
#endif
#endif

// The first '"', backslash or zero byte at or after s. With SSE2, 16 bytes
// are tested at a time while the load stays inside one memory page, so no
// byte of another page is ever touched (the zero byte ends the buffer, and
// whatever follows it inside its page is only looked at, never used).
template <class Char>
inline Char* FindStringStop(Char* s) {
#if defined(__SSE2__) && !defined(KAV_JSON_NO_WIDE_SCAN)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i zero = _mm_setzero_si128();
  for (;;) {
    if ((reinterpret_cast<uintptr_t>(s) & 4095) <= 4096 - 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
      __m128i hit =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                       _mm_cmpeq_epi8(v, zero));
      int mask = _mm_movemask_epi8(hit);
      if (mask) return s + __builtin_ctz(unsigned(mask));
      s += 16;
    } else {
      if (Is(*s, kStringStop)) return s;
      s++;
    }
  }
#else
  while (!Is(*s, kStringStop)) s++;
  return s;
#endif
}

// Unescapes the string whose content starts at s, in place. Returns the
// position of the closing quote (content ends at *dEnd), or nullptr when the
// input ends inside the string.
inline char* UnescapeInPlace(char* s, char*& dEnd) {
  // Fast path: no escape so far, nothing to move.
  s = FindStringStop(s);
  if (*s == '"') {
    dEnd = s;
    return s;
  }
  if (*s == 0) return nullptr;
  char* d = s;
  for (;;) {
    char c = *s;
    if (c == '"') break;
    if (c == 0) return nullptr;
    if (c != '\\') {
      // A run of plain bytes moves at once.
      char* stop = FindStringStop(s);
      memmove(d, s, size_t(stop - s));
      d += stop - s;
      s = stop;
      continue;
    }
    c = s[1];
    switch (c) {
      case 0:
        return nullptr;
      case 'b':
        *d++ = 8;
        s += 2;
        break;
      case 'f':
        *d++ = 12;
        s += 2;
        break;
      case 'n':
        *d++ = 10;
        s += 2;
        break;
      case 'r':
        *d++ = 13;
        s += 2;
        break;
      case 't':
        *d++ = 9;
        s += 2;
        break;
      case 'u':
        s = const_cast<char*>(DecodeUnicodeEscape(s + 1, d));
        break;
      default:
        *d++ = c;
        s += 2;
        break;
    }
  }
  dEnd = d;
  return s;
}

// Length of a literal (true/false/null) at p followed by a valid terminator,
// or 0.
inline size_t MatchLiteral(const char* p, const char* word, size_t len) {
  // Byte by byte: a shorter input ends at its zero byte, never past it.
  for (size_t i = 1; i < len; i++)
    if (p[i] != word[i]) return 0;
  return Is(p[len], kLiteralEnd) ? len : 0;
}

// Scans a number at p; returns the position after it or nullptr when it is
// invalid ("-" without digit, leading zero followed by a digit).
template <class Char>
inline Char* ScanNumber(Char* p) {
  Char* q = p;
  if (*q == '-') q++;
  if (!IsDigit(*q)) return nullptr;
  if (*q == '0' && IsDigit(q[1])) return nullptr;
  q++;
  while (Is(*q, kNumber)) q++;
  return q;
}

// Skips a double- or single-quoted string starting at p (on the quote) without
// modifying it; returns the position after the closing quote, or nullptr.
inline const char* SkipQuoted(const char* p, const char* limit) {
  char quote = *p++;
  if (quote == '"' && limit == reinterpret_cast<const char*>(UINTPTR_MAX)) {
    for (;;) {
      p = FindStringStop(p);
      if (*p == '"') return p + 1;
      if (*p == 0 || p[1] == 0) return nullptr;
      p += 2;  // an escaped byte
    }
  }
  for (;;) {
    if (p >= limit) return nullptr;
    char c = *p;
    if (c == quote) return p + 1;
    if (c == 0) return nullptr;
    if (c == '\\') {
      if (p + 1 >= limit || p[1] == 0) return nullptr;
      p += 2;
    } else {
      if (quote == '\'' && uint8_t(c) < 32) return nullptr;
      p++;
    }
  }
}

const char* const kNoLimit = reinterpret_cast<const char*>(UINTPTR_MAX);

// The growable stack of open brackets of SkipJSONNested: a small inline array
// that moves to the heap only for unusually deep input.
class BracketStack {
 public:
  bool Empty() const { return size_ == 0; }
  char Top() const { return Data()[size_ - 1]; }
  void Push(char c) {
    if (heap_.empty() && size_ < sizeof(inline_)) {
      inline_[size_++] = c;
      return;
    }
    if (heap_.empty()) heap_.assign(inline_, inline_ + size_);
    heap_.push_back(c);
    size_++;
  }
  void Pop() {
    size_--;
    if (!heap_.empty()) heap_.pop_back();
  }

 private:
  const char* Data() const { return heap_.empty() ? inline_ : heap_.data(); }
  char inline_[64];
  std::vector<char> heap_;
  size_t size_ = 0;
};

const char* SkipNestedLimited(const char* P, const char* limit);

// Skips one value at p (after blanks) up to limit; returns the position after
// it, or nullptr.
const char* SkipOneValue(const char* p, const char* limit) {
  p = SkipBlanks(p);
  if (p >= limit) return nullptr;
  switch (*p) {
    case '"':
    case '\'':
      return SkipQuoted(p, limit);
    case '{':
    case '[':
      return SkipNestedLimited(p, limit);
    case 't':
      return MatchLiteral(p, "true", 4) ? p + 4 : nullptr;
    case 'f':
      return MatchLiteral(p, "false", 5) ? p + 5 : nullptr;
    case 'n':
      return MatchLiteral(p, "null", 4) ? p + 4 : nullptr;
    default:
      return ScanNumber(p);
  }
}

const char* SkipNestedLimited(const char* P, const char* limit) {
  const char* p = SkipBlanks(P);
  if (p >= limit || (*p != '{' && *p != '[')) return nullptr;
  BracketStack stack;
  stack.Push(*p++);
  // After "[", "{", "," or ":" a value (or, right after the opening bracket,
  // the closing one) is expected; after a value a separator is.
  bool expectValue = true;
  bool justOpened = true;
  for (;;) {
    if (p >= limit) return nullptr;
    char c = *p;
    if (IsBlank(c)) {
      p++;
      continue;
    }
    switch (c) {
      case 0:
        return nullptr;
      case '{':
      case '[':
        if (!expectValue) return nullptr;
        stack.Push(c);
        p++;
        justOpened = true;
        continue;
      case '}':
      case ']':
        if (expectValue && !justOpened) return nullptr;
        if (stack.Top() != (c == '}' ? '{' : '[')) return nullptr;
        stack.Pop();
        p++;
        if (stack.Empty()) return p <= limit ? p : nullptr;
        expectValue = false;
        justOpened = false;
        continue;
      case ',':
        if (expectValue) return nullptr;
        expectValue = true;
        justOpened = false;
        p++;
        continue;
      case ':':
        if (expectValue || stack.Top() != '{') return nullptr;
        expectValue = true;
        justOpened = false;
        p++;
        continue;
      default:
        break;
    }
    if (!expectValue) return nullptr;
    const char* q;
    if (c == '"' || c == '\'') {
      q = SkipQuoted(p, limit);
    } else if (c == '-' || IsDigit(c)) {
      q = ScanNumber(p);
    } else if (c == '/') {
      // A regular expression: up to the next unescaped "/", then its flags.
      q = p + 1;
      for (;;) {
        if (q >= limit || *q == 0) return nullptr;
        if (*q == '\\') {
          if (q + 1 >= limit || q[1] == 0) return nullptr;
          q += 2;
          continue;
        }
        if (*q == '/') break;
        q++;
      }
      q++;
      while (q < limit && uint8_t((*q | 0x20) - 'a') < 26) q++;
    } else if ((c == 't' && strncmp(p, "true", 4) == 0 && !IsWordChar(p[4])) ||
               (c == 'n' && strncmp(p, "null", 4) == 0 && !IsWordChar(p[4]))) {
      q = p + 4;
    } else if (c == 'f' && strncmp(p, "false", 5) == 0 && !IsWordChar(p[5])) {
      q = p + 5;
    } else if (Is(c, kIdentStart)) {
      q = p + 1;
      while (q < limit && Is(*q, kIdent)) q++;
      size_t len = size_t(q - p);
      if (len == 3 && memcmp(p, "new", 3) == 0) {
        // "new Date(...)": the constructor name follows.
        while (q < limit && IsBlank(*q)) q++;
        if (q >= limit || !Is(*q, kIdentStart)) return nullptr;
        while (q < limit && Is(*q, kIdent)) q++;
      }
      {
        // An unquoted name before ":", or a call such as ObjectId("...").
        const char* r = q;
        while (r < limit && IsBlank(*r)) r++;
        if (r >= limit) return nullptr;
        if (*r == '(') {
          r++;
          while (r < limit && IsBlank(*r)) r++;
          if (r < limit && *r == '"') {
            r = SkipQuoted(r, limit);
            if (!r) return nullptr;
            while (r < limit && IsBlank(*r)) r++;
            if (r >= limit || *r != ')') return nullptr;
          } else {
            while (r < limit && *r != ')') {
              if (*r == 0) return nullptr;
              r++;
            }
            if (r >= limit) return nullptr;
          }
          q = r + 1;
        } else if (*r != ':' || stack.Top() != '{') {
          return nullptr;
        }
      }
    } else {
      return nullptr;
    }
    if (!q || q > limit) return nullptr;
    p = q;
    expectValue = false;
    justOpened = false;
  }
}

// The engine behind every value reader.
inline bool ParseValue(char* P, TJSONValue& V, bool allowNested, bool boolsAsDigits) {
  V = TJSONValue();
  if (!P) return false;
  P = SkipBlanks(P);
  char* after;
  TJSONValueKind kind;
  switch (*P) {
    case 0:
      return false;
    case '"': {
      char* dEnd;
      char* close = UnescapeInPlace(P + 1, dEnd);
      if (!close) return false;  // unterminated: truncated input is not a value
      *dEnd = 0;
      *close = 0;
      V.Text = P + 1;
      V.Len = size_t(dEnd - V.Text);
      after = close + 1;
      kind = TJSONValueKind::jvkString;
      break;
    }
    case 't':
      if (!MatchLiteral(P, "true", 4)) return false;
      V.Text = P;
      V.Len = 4;
      after = P + 4;
      kind = TJSONValueKind::jvkTrue;
      break;
    case 'f':
      if (!MatchLiteral(P, "false", 5)) return false;
      V.Text = P;
      V.Len = 5;
      after = P + 5;
      kind = TJSONValueKind::jvkFalse;
      break;
    case 'n':
      if (!MatchLiteral(P, "null", 4)) return false;
      after = P + 4;
      kind = TJSONValueKind::jvkNull;
      break;
    case '{':
    case '[': {
      if (!allowNested) return false;
      const char* end = SkipNestedLimited(P, kNoLimit);
      if (!end) return false;
      V.Text = P;
      V.Len = size_t(end - P);
      after = const_cast<char*>(end);
      kind = TJSONValueKind::jvkNested;
      break;
    }
    default:
      after = ScanNumber(P);
      if (!after) return false;
      V.Text = P;
      V.Len = size_t(after - P);
      kind = TJSONValueKind::jvkNumber;
      break;
  }
  // Find the separator: only blanks may come between it and the value.
  char* q = after;
  if (IsBlank(*q)) {
    *q++ = 0;
    q = SkipBlanks(q);
  }
  char sep = *q;
  if (sep != 0) {
    if (!Is(sep, kSeparator)) {
      V = TJSONValue();
      return false;
    }
    *q = 0;
    V.Next = q[1] ? q + 1 : nullptr;
  }
  V.EndOfObject = sep;
  V.Separator = q;
  if (boolsAsDigits && (kind == TJSONValueKind::jvkTrue || kind == TJSONValueKind::jvkFalse)) {
    V.Text[0] = kind == TJSONValueKind::jvkTrue ? '1' : '0';
    V.Text[1] = 0;
    V.Len = 1;
  }
  V.Kind = kind;
  return true;
}

inline bool SameTextAscii(const char* a, size_t alen, std::string_view b) {
  return SameTextIgnoreCase(std::string_view(a, alen), b);
}

}  // namespace

bool ParseJSONValue(char* P, TJSONValue& V, bool allowNested, bool boolsAsDigits) {
  return ParseValue(P, V, allowNested, boolsAsDigits);
}

char* ReadJSONValue(char* P, char*& Next, bool* WasString, char* EndOfObject, size_t* Len) {
  TJSONValue v;
  ParseValue(P, v, false, false);
  Next = v.Next;
  if (WasString) *WasString = v.WasString();
  if (EndOfObject) *EndOfObject = v.EndOfObject;
  if (Len) *Len = v.Len;
  return v.Text;
}

char* ReadJSONValueOrNested(char*& P, bool* WasString, char* EndOfObject, bool objectsAllowed,
                            size_t* Len) {
  TJSONValue v;
  ParseValue(P, v, objectsAllowed, true);
  P = v.Next;
  if (WasString) *WasString = v.WasString();
  if (EndOfObject) *EndOfObject = v.EndOfObject;
  if (Len) *Len = v.Len;
  return v.Text;
}

char* ReadJSONName(char*& P, size_t* Len) {
  if (!P) return nullptr;
  char* p = SkipBlanks(P);
  char* name = nullptr;
  size_t len = 0;
  char c = *p;
  if (c == '"') {
    TJSONValue v;
    if (ParseValue(p, v, false, false) && v.WasString() && v.EndOfObject == ':') {
      P = v.Next;
      if (Len) *Len = v.Len;
      return v.Text;
    }
  } else if (Is(c, kIdentStart)) {
    char* q = p + 1;
    while (Is(*q, kIdent)) q++;
    name = p;
    len = size_t(q - p);
    if (IsBlank(*q)) {
      *q++ = 0;
      q = SkipBlanks(q);
    }
    if (*q == ':' || *q == '=') {
      *q = 0;
      P = q + 1;
      if (Len) *Len = len;
      return name;
    }
  } else if (c == '\'') {
    char* q = p + 1;
    while (*q != '\'') {
      if (uint8_t(*q) < 32) {
        P = nullptr;
        return nullptr;
      }
      q++;
    }
    name = p + 1;
    len = size_t(q - name);
    *q++ = 0;
    q = SkipBlanks(q);
    if (*q == ':') {
      *q = 0;
      P = q + 1;
      if (Len) *Len = len;
      return name;
    }
  }
  P = nullptr;
  return nullptr;
}

const char* CopyJSONName(const char* P, RawUTF8& Name) {
  Name.clear();
  if (!P) return nullptr;
  const char* p = SkipBlanks(P);
  const char* q;
  if (*p == '"') {
    const char* close = SkipQuoted(p, kNoLimit);
    if (!close) return nullptr;
    size_t raw = size_t(close - 1 - (p + 1));
    // An escape never decodes to more bytes than it takes, so a raw text of
    // up to 6 x 255 bytes may still fit.
    if (raw > 6 * 255) return nullptr;
    char buf[6 * 255 + 2];
    memcpy(buf, p + 1, raw + 1);  // including the closing quote
    char* dEnd;
    if (!UnescapeInPlace(buf, dEnd) || dEnd - buf > 255) return nullptr;
    Name.assign(buf, size_t(dEnd - buf));
    q = SkipBlanks(close);
    if (*q != ':') return nullptr;
  } else if (Is(*p, kIdentStart)) {
    q = p + 1;
    while (Is(*q, kIdent)) q++;
    if (q - p > 255) return nullptr;
    Name.assign(p, size_t(q - p));
    q = SkipBlanks(q);
    if (*q != ':' && *q != '=') return nullptr;
  } else if (*p == '\'') {
    q = p + 1;
    while (*q != '\'') {
      if (uint8_t(*q) < 32) return nullptr;
      q++;
    }
    if (q - p - 1 > 255) return nullptr;
    Name.assign(p + 1, size_t(q - p - 1));
    q = SkipBlanks(q + 1);
    if (*q != ':') return nullptr;
  } else {
    return nullptr;
  }
  return q + 1;
}

const char* SkipJSONValue(const char* P) {
  if (!P) return nullptr;
  const char* q = SkipOneValue(P, kNoLimit);
  if (!q) return nullptr;
  q = SkipBlanks(q);
  return (*q == 0 || Is(*q, kSeparator)) ? q : nullptr;
}

const char* SkipJSONValues(const char* P, size_t count, char* EndOfObject) {
  for (size_t i = 0; i < count; i++) {
    const char* q = SkipJSONValue(P);
    if (!q || *q == 0) return nullptr;
    if (EndOfObject) *EndOfObject = *q;
    P = q + 1;
  }
  return P;
}

const char* SkipJSONNested(const char* P, const char* End) {
  if (!P) return nullptr;
  return SkipNestedLimited(P, End ? End : kNoLimit);
}

int CountJSONArrayItems(const char* P, const char* End) {
  if (!P) return -1;
  const char* limit = End ? End : kNoLimit;
  const char* p = SkipBlanks(P);
  if (p < limit && *p == ']') return 0;
  int n = 0;
  for (;;) {
    p = SkipOneValue(p, limit);
    if (!p) return -1;
    n++;
    while (p < limit && IsBlank(*p)) p++;
    if (p >= limit) return -1;
    if (*p == ']') return n;
    if (*p != ',') return -1;
    p++;
  }
}

int CountJSONObjectProperties(const char* P) {
  if (!P) return -1;
  const char* p = SkipBlanks(P);
  if (*p == '}') return 0;
  int n = 0;
  for (;;) {
    RawUTF8 name;
    p = CopyJSONName(p, name);
    if (!p) return -1;
    p = SkipOneValue(p, kNoLimit);
    if (!p) return -1;
    n++;
    p = SkipBlanks(p);
    if (*p == '}') return n;
    if (*p != ',') return -1;
    p++;
  }
}

char* FindJSONValues(char* P, std::span<const std::string_view> Names, std::vector<char*>& Values,
                     bool objectsAllowed) {
  Values.assign(Names.size(), nullptr);
  if (!P) return nullptr;
  // Which names were seen (a null value leaves its slot nullptr): a bit
  // mask for the usual short lists, no allocation.
  uint64_t foundBits = 0;
  std::vector<bool> foundMore(Names.size() > 64 ? Names.size() : 0, false);
  auto found = [&](size_t i) { return i < 64 ? (foundBits >> i) & 1 : bool(foundMore[i]); };
  auto setFound = [&](size_t i) {
    if (i < 64)
      foundBits |= uint64_t(1) << i;
    else
      foundMore[i] = true;
  };
  char* p = SkipBlanks(P);
  if (*p != '{') return nullptr;
  p = SkipBlanks(p + 1);
  if (*p == '}') {
    char* after = p + 1;
    *p = 0;
    return *after ? after : p;
  }
  for (;;) {
    size_t nameLen;
    char* name = ReadJSONName(p, &nameLen);
    if (!name) return nullptr;
    TJSONValue v;
    if (!ParseValue(p, v, true, true)) return nullptr;
    for (size_t i = 0; i < Names.size(); i++) {
      if (!found(i) && SameTextAscii(name, nameLen, Names[i])) {
        setFound(i);
        if (v.Kind != TJSONValueKind::jvkNested || objectsAllowed) Values[i] = v.Text;
        break;
      }
    }
    if (v.EndOfObject == '}') return v.Next ? v.Next : v.Separator;
    if (v.EndOfObject != ',' || !v.Next) return nullptr;
    p = v.Next;
  }
}

RawUTF8 FindJSONValue(std::string_view JSON, std::string_view Name, bool objectsAllowed) {
  RawUTF8 copy(JSON);
  std::vector<char*> values;
  std::string_view names[1] = {Name};
  if (!FindJSONValues(copy.data(), names, values, objectsAllowed) || !values[0]) return RawUTF8();
  return RawUTF8(values[0]);
}

bool ListJSONNameValues(std::string_view JSON, std::vector<std::pair<RawUTF8, RawUTF8>>& Pairs,
                        bool objectsAllowed) {
  Pairs.clear();
  RawUTF8 copy(JSON);
  char* p = SkipBlanks(copy.data());
  if (*p != '{') return false;
  p = SkipBlanks(p + 1);
  if (*p == '}') return true;
  for (;;) {
    size_t nameLen;
    char* name = ReadJSONName(p, &nameLen);
    if (!name) return false;
    TJSONValue v;
    if (!ParseValue(p, v, objectsAllowed, true)) return false;
    Pairs.emplace_back(RawUTF8(name, nameLen), v.Text ? RawUTF8(v.Text, v.Len) : RawUTF8());
    if (v.EndOfObject == '}') return true;
    if (v.EndOfObject != ',' || !v.Next) return false;
    p = v.Next;
  }
}

bool IsJSONNumber(std::string_view text, bool* isInteger) {
  const char* p = text.data();
  const char* end = p + text.size();
  bool integer = true;
  if (p < end && *p == '-') p++;
  if (p >= end || !IsDigit(*p)) return false;
  // The leading-zero rule holds after "-" too: "-012" is not a number.
  if (*p == '0' && p + 1 < end && IsDigit(p[1])) return false;
  while (p < end && IsDigit(*p)) p++;
  if (p < end && *p == '.') {
    integer = false;
    p++;
    if (p >= end || !IsDigit(*p)) return false;
    while (p < end && IsDigit(*p)) p++;
  }
  if (p < end && (*p | 0x20) == 'e') {
    integer = false;
    p++;
    if (p < end && (*p == '+' || *p == '-')) p++;
    if (p >= end || !IsDigit(*p)) return false;
    while (p < end && IsDigit(*p)) p++;
  }
  if (p != end) return false;
  if (isInteger) *isInteger = integer;
  return true;
}

bool NeedsJSONQuotes(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && IsBlank(text[b])) b++;
  while (e > b && IsBlank(text[e - 1])) e--;
  std::string_view t = text.substr(b, e - b);
  // A literal must stand alone: "true,1" written unquoted would break the
  // JSON around it.
  if (t == "null" || t == "true" || t == "false") return false;
  return !IsJSONNumber(t);
}

}  // namespace kav
