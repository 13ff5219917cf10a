// Document variants as JSON: the in-place parser, the value typing rules and
// the writer.
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

#include "core/KavDocVariant.h"
#include "core/KavDocVariantBlock.h"
#include "core/KavJSONReader.h"
#include "core/KavNumbers.h"

namespace kav {

using docvariant::BlockOf;

namespace {

inline bool IsBlank(char c) { return uint8_t(c - 1) < 32; }
inline char* SkipBlanks(char* p) {
  while (IsBlank(*p)) p++;
  return p;
}
inline bool IsDigit(char c) { return uint8_t(c - '0') < 10; }
inline bool IsSeparator(char c) { return c == ',' || c == ':' || c == ']' || c == '}'; }

void SetText(TVarData& v, const char* text, size_t len) {
  v.VAny = new std::string(text, len);
  v.VType = varString;
}

// A text of the document's arena (see varArenaText).
void SetArenaText(TVarData& v, TDocArena& arena, const char* text, size_t len) {
  v.VAny = arena.NewText(text, len);
  v.VType = varString;
  v.Reserved1 = varArenaText;
}

// --- other late-bound types offered JSON values --------------------------------

constexpr size_t MAX_JSON_AWARE = 16;
struct TJSONAwareTypes {
  std::mutex lock;
  std::array<std::atomic<const TKavInvokeableVariantType*>, MAX_JSON_AWARE> list{};
  std::atomic<size_t> count{0};
};
TJSONAwareTypes& JSONAwareTypes() {
  static TJSONAwareTypes* types = new TJSONAwareTypes;  // lives until the process ends
  return *types;
}

// Offers the value at p to the registered types; on success p moves after it.
bool TryCustomTypes(char*& p, TVarData& out) {
  TJSONAwareTypes& t = JSONAwareTypes();
  size_t n = t.count.load(std::memory_order_acquire);
  for (size_t i = 0; i < n; i++) {
    const TKavInvokeableVariantType* h = t.list[i].load(std::memory_order_acquire);
    char* q = p;
    char eoo = 0;
    if (h->TryJSONToVariant(q, out, &eoo) && q) {
      p = q;
      return true;
    }
    VarClear(out);
  }
  return false;
}

}  // namespace

void RegisterJSONAwareVariantType(const TKavInvokeableVariantType& handler) {
  TJSONAwareTypes& t = JSONAwareTypes();
  std::lock_guard guard(t.lock);
  size_t n = t.count.load(std::memory_order_relaxed);
  for (size_t i = 0; i < n; i++)
    if (t.list[i].load(std::memory_order_relaxed) == &handler) return;
  if (n == MAX_JSON_AWARE) throw EKavException("too many JSON-aware variant types");
  t.list[n].store(&handler, std::memory_order_release);
  t.count.store(n + 1, std::memory_order_release);
}

// --- value typing ------------------------------------------------------------------

namespace {

// Types the text of an unquoted number: a currency for 1 to 4 decimals
// without exponent when it fits the currency range, a 32-bit or 64-bit
// integer for at most 19 digits (the sign not counted) that fit, else a
// double; malformed text stays text.
void TypeNumber(TVarData& v, const char* text, size_t len) {
  const char* s = text;
  const char* end = text + len;
  bool negative = s < end && *s == '-';
  if (negative) s++;
  uint64_t intPart = 0;
  int intDigits = 0;
  while (s < end && IsDigit(*s)) {
    if (intDigits < 19) intPart = intPart * 10 + uint64_t(*s - '0');
    intDigits++;
    s++;
  }
  bool ok = intDigits > 0;
  bool dot = false, exponent = false;
  uint64_t frac = 0;
  int fracDigits = 0;
  if (ok && s < end && *s == '.') {
    dot = true;
    s++;
    while (s < end && IsDigit(*s)) {
      if (fracDigits < 4) frac = frac * 10 + uint64_t(*s - '0');
      fracDigits++;
      s++;
    }
  }
  if (ok && s < end && (*s == 'e' || *s == 'E')) {
    exponent = true;
    s++;
    if (s < end && (*s == '+' || *s == '-')) s++;
    ok = s < end && IsDigit(*s);
    while (s < end && IsDigit(*s)) s++;
  }
  if (!ok || s != end) {
    SetText(v, text, len);
    return;
  }
  const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  if (!dot && !exponent && intDigits <= 19 && intPart <= limit) {
    int64_t i = negative ? int64_t(0 - intPart) : int64_t(intPart);
    if (i >= INT32_MIN && i <= INT32_MAX) {
      v.VType = varInteger;
      v.VInteger = int32_t(i);
    } else {
      v.VType = varInt64;
      v.VInt64 = i;
    }
    return;
  }
  if (dot && !exponent && fracDigits >= 1 && fracDigits <= 4 && intDigits <= 15) {
    for (int i = fracDigits; i < 4; i++) frac *= 10;
    uint64_t raw = intPart * 10000 + frac;  // at most 15 + 4 digits: no wrap
    if (raw <= limit) {
      v.VType = varCurrency;
      v.VCurrency = negative ? int64_t(0 - raw) : int64_t(raw);
      return;
    }
  }
  // The text is zero-terminated inside the parsed buffer, or copied.
  std::string copy;
  const char* z = text;
  if (text[len] != 0) {
    copy.assign(text, len);
    z = copy.c_str();
  }
  int err = 0;
  double d = TextToDoubleChecked(z, err);
  if (err || !std::isfinite(d)) {
    // Malformed, or beyond the range of a double: the digits are kept as text.
    SetText(v, text, len);
    return;
  }
  v.VType = varDouble;
  v.VDouble = d;
}

void TypeItem(TVarData& v, const TJSONValue& j) {
  switch (j.Kind) {
    case TJSONValueKind::jvkNull:
      v.VType = varNull;
      break;
    case TJSONValueKind::jvkTrue:
    case TJSONValueKind::jvkFalse:
      v.VType = varBoolean;
      v.VBoolean = j.Kind == TJSONValueKind::jvkTrue ? 0xFFFF : 0;
      break;
    case TJSONValueKind::jvkNumber:
      TypeNumber(v, j.Text, j.Len);
      break;
    default:
      SetText(v, j.Text ? j.Text : "", j.Len);
      break;
  }
}

}  // namespace

void TypeJSONItem(Variant& value, std::string_view text, bool wasString) {
  value.Clear();
  TVarData& v = value.Data();
  if (wasString) {
    SetText(v, text.data(), text.size());
    return;
  }
  if (text == "null") {
    v.VType = varNull;
  } else if (text == "true" || text == "false") {
    v.VType = varBoolean;
    v.VBoolean = text[0] == 't' ? 0xFFFF : 0;
  } else if (!text.empty() &&
             (IsDigit(text[0]) || (text[0] == '-' && text.size() > 1 && IsDigit(text[1])))) {
    // A leading zero followed by another digit is not a number.
    size_t z = text[0] == '-' ? 1 : 0;
    if (text[z] == '0' && text.size() > z + 1 && IsDigit(text[z + 1]))
      SetText(v, text.data(), text.size());
    else
      TypeNumber(v, text.data(), text.size());
  } else {
    SetText(v, text.data(), text.size());
  }
}

// --- the parser ------------------------------------------------------------------

// The stacks the parser keeps its waiting values and names on. One set per
// thread is kept between parses so that they do not grow again each time; a
// parse started while another one runs on the thread uses its own set.
struct TParserStacks {
  std::vector<TVarData> Values;
  std::vector<std::string_view> Names;
  bool InUse = false;
};
thread_local TParserStacks tParserStacks;

// Parses documents in place. Values of the containers being read wait on one
// stack; each container, once closed, moves its entries into arrays of the
// exact size, so every array is allocated once.
struct TDocVariantParser {
  TDocVariantOptions Options;
  bool TryCustom;
  bool WithinString;
  TParserStacks Own;
  TParserStacks* Stacks;
  std::vector<TVarData>& Stack;
  std::vector<std::string_view>& NameStack;
  // The arena of the containers and texts parsed, made with the first
  // container; the parser holds one reference to it while it runs.
  TDocArena* Arena = nullptr;

  explicit TDocVariantParser(TDocVariantOptions options)
      : Options(options),
        TryCustom(!options.Contains(dvoJSONParseDoNotTryCustomVariants) &&
                  JSONAwareTypes().count.load(std::memory_order_acquire) > 0),
        WithinString(options.Contains(dvoJSONObjectParseWithinString)),
        Stacks(tParserStacks.InUse ? &Own : &tParserStacks),
        Stack(Stacks->Values),
        NameStack(Stacks->Names) {
    Stacks->InUse = true;
  }

  ~TDocVariantParser() {
    for (TVarData& v : Stack) VarClear(v);  // what a failed parse left
    Stack.clear();
    NameStack.clear();
    if (Stack.capacity() > 65536) std::vector<TVarData>().swap(Stack);
    if (NameStack.capacity() > 65536) std::vector<std::string_view>().swap(NameStack);
    Stacks->InUse = false;
    if (Arena) Arena->Release();
  }
  TDocVariantParser(const TDocVariantParser&) = delete;
  TDocVariantParser& operator=(const TDocVariantParser&) = delete;

  // The container at p ("{" or "["): out receives the document; returns the
  // position after its closing bracket, or nullptr.
  char* ParseContainer(char* p, TVarData& out, int depth);
  // One value at p: out receives it; sep its separator (0 at the end of the
  // input), at the position returned (nullptr on failure).
  char* ParseItem(char* p, TVarData& out, char& sep, int depth);
  // A string whose content is JSON, under dvoJSONObjectParseWithinString.
  bool ParseWithinString(const char* text, size_t len, TVarData& out, int depth);
};

char* TDocVariantParser::ParseItem(char* p, TVarData& out, char& sep, int depth) {
  p = SkipBlanks(p);
  char c = *p;
  // Numbers starting with a non-zero digit are typed directly; other
  // unquoted values are offered to the other types first.
  if (TryCustom && c != '"' && !(c >= '1' && c <= '9') && TryCustomTypes(p, out)) {
    char* q = SkipBlanks(p);
    sep = *q;
    if (sep && !IsSeparator(sep)) return nullptr;
    return q;
  }
  if (c == '{' || c == '[') {
    char* after = ParseContainer(p, out, depth + 1);
    if (!after) return nullptr;
    char* q = SkipBlanks(after);
    sep = *q;
    if (sep && !IsSeparator(sep)) return nullptr;
    return q;
  }
  TJSONValue v;
  if (!ParseJSONValue(p, v)) return nullptr;
  sep = v.EndOfObject;
  if (v.Kind == TJSONValueKind::jvkString) {
    if (WithinString && v.Len && ParseWithinString(v.Text, v.Len, out, depth)) return v.Separator;
    // Inside a container the text goes with the container's arena; a text
    // alone owns its copy.
    if (depth > 0 && Arena)
      SetArenaText(out, *Arena, v.Text, v.Len);
    else
      SetText(out, v.Text, v.Len);
    return v.Separator;
  }
  TypeItem(out, v);
  return v.Separator;
}

bool TDocVariantParser::ParseWithinString(const char* text, size_t len, TVarData& out, int depth) {
  bool container = text[0] == '{' || text[0] == '[';
  if (!container && !TryCustom) return false;
  // Parsed from a copy: the text is kept as it is when it is not JSON, nor a
  // value another type takes whole.
  std::string copy(text, len);
  if (TryCustom) {
    char* p = copy.data();
    if (TryCustomTypes(p, out)) {
      if (*SkipBlanks(p) == 0) return true;
      VarClear(out);
    }
  }
  if (!container) return false;
  TDocVariantParser inner(Options);
  char* after = inner.ParseContainer(copy.data(), out, depth + 1);
  if (after && *SkipBlanks(after) == 0) return true;
  VarClear(out);
  return false;
}

char* TDocVariantParser::ParseContainer(char* p, TVarData& out, int depth) {
  if (depth > JSONMaxNestingDepth) return nullptr;
  if (!Arena) {
    TDocVariant::Handler();  // the code must be known before a document exists
    Arena = TDocArena::New();
  }
  bool object = *p == '{';
  char close = object ? '}' : ']';
  p = SkipBlanks(p + 1);
  size_t base = Stack.size();
  size_t nameBase = NameStack.size();
  char* after;
  if (*p == close) {
    after = p + 1;
  } else {
    for (;;) {
      if (object) {
        size_t len = 0;
        char* name = ReadJSONName(p, &len);
        if (!name || !p) return nullptr;  // no value after the name
        NameStack.emplace_back(name, len);
      }
      TVarData item{};
      char sep = 0;
      char* q = ParseItem(p, item, sep, depth);  // nested containers use the stack too
      Stack.push_back(item);                     // owned by the stack from here, even on failure
      if (!q) return nullptr;
      if (sep == close) {
        after = q + 1;
        break;
      }
      if (sep != ',') return nullptr;
      p = q + 1;
    }
  }
  size_t n = Stack.size() - base;
  TDocVariantBlock* b = docvariant::NewBlock(Options, object ? dvObject : dvArray, n, Arena);
  TVarData doc{};
  docvariant::Attach(doc, b);
  Variant holder = Variant::Adopt(doc);  // frees the block if an allocation throws
  b->Values.resize(n);
  // The waiting values move as they are: a Variant is its TVarData.
  if (n) std::memcpy(static_cast<void*>(b->Values.data()), &Stack[base], n * sizeof(TVarData));
  Stack.resize(base);
  if (object) {
    b->Names.reserve(n);
    for (size_t i = nameBase; i < NameStack.size(); i++) b->Names.emplace_back(NameStack[i]);
    NameStack.resize(nameBase);
  }
  out = holder.Release();
  return after;
}

// --- entry points ------------------------------------------------------------------

char* TDocVariantData::InitJSONInPlace(char* json, TDocVariantOptions options, char* endOfObject) {
  Init(options);
  if (!json) return nullptr;
  char* p = SkipBlanks(json);
  char* after;
  if ((p[0] | 0x20) == 'n' && (p[1] | 0x20) == 'u' && (p[2] | 0x20) == 'l' &&
      (p[3] | 0x20) == 'l') {
    Block()->Kind = dvObject;
    after = p + 4;
  } else if (*p == '{' || *p == '[') {
    TDocVariantParser parser(options);
    TVarData doc{};
    after = parser.ParseContainer(p, doc, 1);
    if (!after) return nullptr;
    VarClear(fData);
    fData = doc;
  } else {
    return nullptr;
  }
  char* q = SkipBlanks(after);
  if (endOfObject) *endOfObject = *q;
  if (*q == 0) return q;
  return SkipBlanks(q + 1);
}

char* VariantLoadJSON(Variant& value, char* json, const TDocVariantOptions* options, bool& valid,
                      char* endOfObject) {
  valid = false;
  value.Clear();
  if (endOfObject) *endOfObject = 0;
  if (!json) return nullptr;
  if (!options) {
    TJSONValue v;
    if (!ParseJSONValue(json, v)) {
      if (char* p = SkipBlanks(json); *p == '{' || *p == '[') value = Variant::Null();
      return nullptr;
    }
    TypeItem(value.Data(), v);
    valid = true;
    if (endOfObject) *endOfObject = v.EndOfObject;
    return v.Next;
  }
  TDocVariantParser parser(*options);
  char sep = 0;
  char* q = parser.ParseItem(json, value.Data(), sep, 0);
  if (!q) {
    value.Clear();
    return nullptr;
  }
  valid = true;
  if (endOfObject) *endOfObject = sep;
  if (sep == 0) return nullptr;
  *q = 0;
  return q[1] ? q + 1 : nullptr;
}

bool VariantLoadJSON(Variant& value, std::string_view json, const TDocVariantOptions* options) {
  RawUTF8 copy(json);
  bool valid = false;
  char eoo = 0;
  VariantLoadJSON(value, copy.data(), options, valid, &eoo);
  if (valid && eoo != 0) {
    value.Clear();
    return false;
  }
  return valid;
}

char* ReadDocVariantProperty(const TTypeInfo&, void* Data, char* From, bool& Valid,
                             TJSONToObjectOptions Options) {
  Valid = false;
  if (!From || !(Options.Contains(j2oHandleCustomVariants) ||
                 Options.Contains(j2oHandleCustomVariantsWithinString)))
    return nullptr;
  char* p = SkipBlanks(From);
  if (*p != '{' && *p != '[') return nullptr;
  TDocVariantParser parser(JSON_OPTIONS_FAST);
  TVarData doc{};
  char* after = parser.ParseContainer(p, doc, 1);
  if (!after) return nullptr;
  Variant& target = *static_cast<Variant*>(Data);
  target = Variant::Adopt(doc);
  Valid = true;
  return after;
}

// --- writing ------------------------------------------------------------------------

namespace docvariant {
namespace {

bool IsIdentifier(std::string_view name) {
  if (name.empty() || IsDigit(name[0])) return false;
  for (char c : name) {
    uint8_t l = uint8_t(c | 0x20);
    if (!(IsDigit(c) || c == '_' || (l >= 'a' && l <= 'z'))) return false;
  }
  return true;
}

}  // namespace

void WriteValue(const Variant& value, TTextWriter& w) {
  const TVarData& v = value.Data();
  switch (v.VType) {
    case varString:
      w.Add('"');
      w.AddJSONEscape(*static_cast<const std::string*>(v.VAny));
      w.Add('"');
      return;
    case varInteger:
      w.Add(int64_t(v.VInteger));
      return;
    case varDouble:
      if (!std::isfinite(v.VDouble)) {
        w.AddShort("null");  // JSON has no infinities nor NaN
        return;
      }
      w.AddDouble(v.VDouble);
      return;
    case varDocVariant:
      WriteBlock(BlockOf(v), w);
      return;
    default:
      w.AddVariant(v, twJSONEscape);
      return;
  }
}

namespace {

// Forces extended JSON on the writer while a document that asks for it is
// written (nested documents follow), then restores the writer's options.
class TExtendedScope {
 public:
  TExtendedScope(TTextWriter& w, bool force) : fWriter(force ? &w : nullptr) {
    if (!force) return;
    fSaved = w.CustomOptions();
    w.SetCustomOptions(fSaved | twoForceJSONExtended);
  }
  ~TExtendedScope() {
    if (fWriter) fWriter->SetCustomOptions(fSaved);
  }
  TExtendedScope(const TExtendedScope&) = delete;
  TExtendedScope& operator=(const TExtendedScope&) = delete;

 private:
  TTextWriter* fWriter;
  TTextWriterOptions fSaved = 0;
};

}  // namespace

void WriteBlock(const TDocVariantBlock* b, TTextWriter& w) {
  if (!b || b->Kind == dvUndefined) {
    w.AddShort("null");
    return;
  }
  TTextWriterOptions options = w.CustomOptions();
  bool forced = options & (twoForceJSONStandard | twoForceJSONExtended);
  bool extended = forced ? (options & twoForceJSONExtended) != 0
                         : b->Options.Contains(dvoSerializeAsExtendedJson);
  TExtendedScope scope(w, extended && !forced);
  if (b->Kind == dvArray) {
    w.Add('[');
    for (const Variant& v : b->Values) {
      WriteValue(v, w);
      w.Add(',');
    }
    w.CancelLastChar(',');
    w.Add(']');
    return;
  }
  w.Add('{');
  size_t n = b->Values.size();
  for (size_t i = 0; i < n; i++) {
    const RawUTF8& name = b->Names[i];
    if (extended && IsIdentifier(name)) {
      w.AddNoJSONEscape(name.data(), name.size());
      w.Add(':');
    } else {
      w.Add('"');
      w.AddJSONEscape(name);
      w.Add('"', ':');
    }
    WriteValue(b->Values[i], w);
    w.Add(',');
  }
  w.CancelLastChar(',');
  w.Add('}');
}

}  // namespace docvariant
}  // namespace kav
