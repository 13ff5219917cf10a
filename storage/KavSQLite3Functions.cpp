// Collations and SQL functions registered on every connection.
#include "storage/KavSQLite3Functions.h"

#include <sqlite3.h>
#include <unicode/ucol.h>

#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "core/KavCase.h"
#include "core/KavDateTime.h"
#include "core/KavDocVariant.h"
#include "core/KavDynArray.h"
#include "core/KavFormat.h"
#include "core/KavRtti.h"
#include "core/KavTextWriter.h"
#include "core/KavUnicode.h"

namespace kav {

// -- comparisons -------------------------------------------------------------

namespace {

// Next folded code point; invalid bytes are taken one by one as they are.
inline uint32_t NextFolded(const char*& p, const char* end) {
  // Callers must check p < end first, since this byte is read unchecked. It is taken as unsigned,
  // otherwise bytes from 0x80 up could be negative and pass for ASCII.
  uint8_t c = uint8_t(*p);
  if (c < 0x80) {
    p++;
    return UpperAnsi7Table[c];
  }
  uint32_t cp = Utf8NextCodePoint(p, end);
  if (cp == InvalidCodePoint) {
    p++;
    return 0x110000u + c;  // after every valid code point, still ordered
  }
  // Only code points below 256 are folded; higher ones keep their value, so Greek or Cyrillic
  // letters in upper and lower case stay different.
  return cp < 256 ? UpperWinAnsiTable[cp] : cp;
}

}  // namespace

// Compares one folded code point at a time and stops at the first difference. When one text is the
// start of the other, the shorter sorts first: "ab" comes before "ABC". Lengths are in bytes and
// no terminating null is needed.
int Utf8CompareNoCase(const char* a, size_t la, const char* b, size_t lb) {
  const char* ea = a + la;
  const char* eb = b + lb;
  while (a < ea && b < eb) {
    uint32_t ca = NextFolded(a, ea);
    uint32_t cb = NextFolded(b, eb);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a < ea) return 1;
  if (b < eb) return -1;
  return 0;
}

// Compares as times only when both texts parse to a nonzero value, so two spellings that parse
// alike are equal. If either is empty or does not parse, both are compared as text without case.
int Iso8601Compare(const char* a, size_t la, const char* b, size_t lb) {
  if (la && lb) {
    TTimeLog ta = ParseIso8601TimeLog(a, la);
    if (ta.Value != 0) {
      TTimeLog tb = ParseIso8601TimeLog(b, lb);
      if (tb.Value != 0) return ta.Value < tb.Value ? -1 : (ta.Value > tb.Value ? 1 : 0);
    }
  }
  return Utf8CompareNoCase(a, la, b, lb);
}

// -- phonetic codes -----------------------------------------------------------

namespace {

// Letter classes A..Z; 0 for vowels and letters that separate nothing.
// English: the classic coding. French: B P, C K Q, D T, L, M N, R, G J,
// S X Z, F V. Spanish: B P F V, C K Q, D T, L, M N, R, G J X, S Z.
constexpr char kSoundExEnglish[27] = "01230120022455012623010202";
constexpr char kSoundExFrench[27] = "01230970072455012683090808";
constexpr char kSoundExSpanish[27] = "01230170072455012683010708";

}  // namespace

// Packs the code into one decimal number: the first letter's value, then four class digits.
// English "Robert" gives 18 for R, then 1, 6 and 3 for B, R and T, then a zero as padding: 181630.
// Characters that do not fold to A..Z are skipped and leave the current class as it was; a text
// without any letter gives 0.
uint32_t SoundExCode(std::string_view text, TSynSoundExLanguage language) {
  const char* table = language == sndxFrench    ? kSoundExFrench
                      : language == sndxSpanish ? kSoundExSpanish
                                                : kSoundExEnglish;
  const char* p = text.data();
  const char* end = p + text.size();
  uint32_t code = 0;
  int digits = 0;
  char last = 0;
  while (p < end && digits < 4) {
    uint32_t c = NextFolded(p, end);
    if (c < 'A' || c > 'Z') continue;
    char cls = table[c - 'A'];
    // Zero means that no letter has been seen yet, which works because each possible first value
    // is at least 1.
    if (code == 0) {
      // English keeps the first letter; French and Spanish code it by its
      // sound when it has a class (B and V alike in Spanish), else by the
      // letter after the nine classes.
      code = language == sndxEnglish || cls == '0' ? c - 'A' + 1 + (language == sndxEnglish ? 0 : 9)
                                                   : uint32_t(cls - '0');
      // The first letter's class counts as already written, so a neighbour of the same class adds
      // no digit: the F of "Pfister" is dropped after P.
      last = cls;
      continue;
    }
    if (cls == '0') {
      // H and W keep the previous class (same sound across them); vowels end it.
      if (c != 'H' && c != 'W') last = 0;
      continue;
    }
    if (cls == last) continue;
    code = code * 10 + uint32_t(cls - '0');
    last = cls;
    digits++;
  }
  if (code == 0) return 0;
  // Padding keeps the first letter's value at the ten-thousands place, so a short word cannot
  // share a code with another merely because it has fewer digits.
  for (; digits < 4; digits++) code *= 10;
  return code;
}

// Computes a rank from the blob of the FTS matchinfo() function in its default layout: phrase
// count p, column count c, then three 32-bit numbers for each phrase and column. Each pair adds
// weight * hits in this row / hits in all rows, so 2 hits out of 8 with weight 1 add 0.25. False
// means that the blob's size or the number of weights does not fit; an empty blob is a valid rank
// of 0.
bool RankFromMatchInfo(std::string_view matchInfo, const double* weights, int weightCount,
                       double& rank) {
  rank = 0;
  if (matchInfo.empty()) return true;
  if (matchInfo.size() < 8 || matchInfo.size() % 4 != 0) return false;
  uint32_t p, c;
  // Copied with memcpy because the blob need not be aligned for 32-bit reads.
  std::memcpy(&p, matchInfo.data(), 4);
  std::memcpy(&c, matchInfo.data() + 4, 4);
  const uint64_t cells = uint64_t(p) * uint64_t(c);
  // The first test bounds cells, so that 3 * cells in the second cannot overflow when p and c are
  // huge. One phrase and two columns need 4 * (2 + 3 * 2) = 32 bytes.
  if (cells > (matchInfo.size() / 4) || 4 * (2 + 3 * cells) != matchInfo.size()) return false;
  if (int64_t(c) != weightCount) return false;
  const char* data = matchInfo.data() + 8;
  for (uint64_t phrase = 0; phrase < p; phrase++)
    for (uint32_t col = 0; col < c; col++) {
      uint32_t hits[2];
      // Only the first two of the three numbers are used, hence 8 bytes read at a stride of 12.
      std::memcpy(hits, data + 12 * (phrase * c + col), 8);
      // The test on hits[1] also keeps the division from meeting a zero.
      if (hits[0] > 0 && hits[1] > 0) rank += weights[col] * double(hits[0]) / double(hits[1]);
    }
  return true;
}

// -- registration helpers ----------------------------------------------------

namespace {

// On a mismatch the error becomes the SQL function's result, so callers must return at once and
// set no other result.
bool CheckArgCount(sqlite3_context* ctx, int expected, int got) {
  if (expected == got) return true;
  RawUTF8 msg = FormatUTF8("wrong number of arguments: expected %, got %", {expected, got});
  sqlite3_result_error(ctx, msg.c_str(), int(msg.size()));
  return false;
}

// The text must be fetched before its length, because sqlite3_value_bytes reports the size of the
// form last converted. The view points into SQLite's memory and must not be kept after the SQL
// function returns; NULL gives an empty view.
std::string_view TextArg(sqlite3_value* v) {
  const char* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  return p ? std::string_view(p, size_t(sqlite3_value_bytes(v))) : std::string_view();
}

// NULL and a blob of no bytes both come out as an empty view, so callers cannot tell them apart.
std::string_view BlobArg(sqlite3_value* v) {
  const char* p = static_cast<const char*>(sqlite3_value_blob(v));
  return p ? std::string_view(p, size_t(sqlite3_value_bytes(v))) : std::string_view();
}

// SQLITE_TRANSIENT makes SQLite copy the text before returning, which lets callers pass views of
// local buffers.
void ResultText(sqlite3_context* ctx, std::string_view text) {
  // An empty text stays a text: a null pointer would make it NULL.
  sqlite3_result_text64(ctx, text.empty() ? "" : text.data(), text.size(), SQLITE_TRANSIENT,
                        SQLITE_UTF8);
}

void InvalidBlob(sqlite3_context* ctx) { sqlite3_result_error(ctx, "Invalid BLOB content", -1); }

// -- the functions

void FnMod(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (!CheckArgCount(ctx, 2, argc)) return;
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL)
    return sqlite3_result_null(ctx);
  int64_t a = sqlite3_value_int64(argv[0]);
  int64_t b = sqlite3_value_int64(argv[1]);
  // A zero divisor gives NULL, as SQLite's own % operator does, and must be caught before the
  // division below.
  if (b == 0) return sqlite3_result_null(ctx);
  sqlite3_result_int64(ctx, b == -1 ? 0 : a % b);  // INT64_MIN % -1 overflows in C++
}

void FnTimeLog(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (!CheckArgCount(ctx, 1, argc)) return;
  TTimeLogBits bits{TTimeLog(sqlite3_value_int64(argv[0]))};
  char text[MaxIso8601Chars + 1];
  size_t len = bits.Text(text, true, 'T');
  ResultText(ctx, std::string_view(text, len));
}

// The language is a template argument, so each SQL name gets a function of its own and needs no
// user data.
template <TSynSoundExLanguage Language>
void FnSoundEx(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (!CheckArgCount(ctx, 1, argc)) return;
  // NULL arrives as an empty text and therefore gives 0, not NULL.
  sqlite3_result_int64(ctx, SoundExCode(TextArg(argv[0]), Language));
}

// The first argument is the matchinfo blob, followed by one weight for each column. The count can
// only be checked once the column count has been read from the blob.
void FnRank(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc < 1) return (void)CheckArgCount(ctx, 1, argc);
  std::string_view blob = BlobArg(argv[0]);
  if (blob.empty()) return sqlite3_result_double(ctx, 0);
  if (blob.size() >= 8) {
    uint32_t c;
    std::memcpy(&c, blob.data() + 4, 4);
    // Widened to 64 bits so that c + 1 cannot wrap; two columns need three arguments. The cap of
    // 127 only affects the count shown in the error message.
    if (int64_t(c) + 1 != argc) return (void)CheckArgCount(ctx, int(std::min<uint32_t>(c, 127)) + 1, argc);
  }
  double weights[128];
  // Keeps the copy inside the array. With more weights than that, n no longer equals the column
  // count and RankFromMatchInfo refuses the blob.
  const int n = std::min(argc - 1, 127);
  for (int i = 0; i < n; i++) weights[i] = sqlite3_value_double(argv[i + 1]);
  double rank;
  // Blobs of 1 to 7 bytes skip the count check above and are refused here.
  if (!RankFromMatchInfo(blob, weights, n, rank)) return InvalidBlob(ctx);
  sqlite3_result_double(ctx, rank);
}

// CONCAT keeps its text in the aggregate context, built in place on the
// first row and destroyed by the final step (which the library always runs
// once the context exists, also when the statement is reset early).
struct TConcatState {
  // SQLite zero-fills the context, so this starts false. It is kept apart from the text because a
  // first row with an empty text must still be followed by a separator.
  bool Started;
  // Owned by the aggregate and held by pointer, since SQLite allocates and frees the context as
  // raw bytes without running a destructor.
  std::string* Text;
};

void FnConcatStep(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (!CheckArgCount(ctx, 2, argc)) return;
  auto* state = static_cast<TConcatState*>(sqlite3_aggregate_context(ctx, sizeof(TConcatState)));
  if (!state) return sqlite3_result_error_nomem(ctx);
  if (!state->Text) {
    state->Text = new (std::nothrow) std::string();
    if (!state->Text) return sqlite3_result_error_nomem(ctx);
  }
  // The separator comes from the current row and goes before every text but the first: 'a', 'b',
  // 'c' with ',' give "a,b,c". A NULL text adds nothing itself but keeps its separator, so 'a',
  // NULL, 'c' give "a,,c".
  if (state->Started) state->Text->append(TextArg(argv[1]));
  state->Text->append(TextArg(argv[0]));
  state->Started = true;
}

void FnConcatFinal(sqlite3_context* ctx) {
  // A size of 0 asks for an existing context without creating one. With no rows it is null and the
  // result is an empty text, not NULL.
  auto* state = static_cast<TConcatState*>(sqlite3_aggregate_context(ctx, 0));
  if (!state || !state->Text) return ResultText(ctx, {});
  ResultText(ctx, *state->Text);
  // The result was copied by ResultText, so the string can be freed now.
  delete state->Text;
  state->Text = nullptr;
}

// The *DYNARRAYCONTAINS family: the array blob is loaded into a scratch
// array of its type (checking sizes and checksum), then searched.
struct TDynArrayContains {
  const TTypeInfo* ArrayType;
  bool CaseInsensitive;
  // How the second argument becomes an element: bound as its integer,
  // its currency value, its text, or read as the binary form of one element.
  enum { fromInteger, fromCurrency, fromText, fromElementBlob } Source;
};

// IndexOf gets only an address, so T must have the width of the array's elements; the caller picks
// it by ElemSize.
template <class T>
void FindPlain(TDynArray& arr, sqlite3_context* ctx, T value) {
  sqlite3_result_int(ctx, arr.IndexOf(&value) >= 0 ? 1 : 0);
}

// Serves all the *CONTAINS names: the descriptor in the user data gives the array type and how to
// read the second argument. The result is 1 or 0, or an error when the array blob does not load.
void FnDynArrayContains(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (!CheckArgCount(ctx, 2, argc)) return;
  const auto* how = static_cast<const TDynArrayContains*>(sqlite3_user_data(ctx));
  std::string_view blob = BlobArg(argv[0]);
  // An empty or NULL array, or a NULL element, counts as not found and gives 0.
  if (blob.empty() || sqlite3_value_type(argv[1]) == SQLITE_NULL) return sqlite3_result_int(ctx, 0);
  // The array is decoded into this storage anew on each call. It is declared before arr, which
  // works on its memory, so that it outlives it.
  TTypedValue storage(how->ArrayType);
  TDynArray arr;
  if (how->CaseInsensitive)
    arr.InitSpecific(how->ArrayType, storage.Data(), djRawUTF8, nullptr, true);
  else
    arr.Init(how->ArrayType, storage.Data());
  const auto* p = reinterpret_cast<const uint8_t*>(blob.data());
  if (!arr.LoadFrom(p, p + blob.size())) return InvalidBlob(ctx);
  switch (how->Source) {
    case TDynArrayContains::fromInteger: {
      int64_t v = sqlite3_value_int64(argv[1]);
      // The value is cut to the element's width before the search. A cardinal shares the 4-byte
      // case: 4294967295 becomes -1, which has the same four bytes.
      switch (arr.ElemSize()) {
        case 1: return FindPlain<uint8_t>(arr, ctx, uint8_t(v));
        case 2: return FindPlain<uint16_t>(arr, ctx, uint16_t(v));
        case 4: return FindPlain<int32_t>(arr, ctx, int32_t(v));
        default: return FindPlain<int64_t>(arr, ctx, v);
      }
    }
    case TDynArrayContains::fromCurrency: {
      // The value in currency units (a float or an integer), stored x 10000.
      double v = sqlite3_value_double(argv[1]);
      // Half a unit away from zero is added because the cast truncates: 11499.9999 becomes 11500,
      // and -1.5 units become -15000.
      return FindPlain<int64_t>(arr, ctx, int64_t(v * 10000 + (v < 0 ? -0.5 : 0.5)));
    }
    case TDynArrayContains::fromText: {
      // Find is given the address of an element, so the text must be held in a RawUTF8 like those
      // in the array.
      RawUTF8 v(TextArg(argv[1]));
      return sqlite3_result_int(ctx, arr.Find(&v) >= 0 ? 1 : 0);
    }
    case TDynArrayContains::fromElementBlob: {
      std::string_view elem = BlobArg(argv[1]);
      const auto* e = reinterpret_cast<const uint8_t*>(elem.data());
      return sqlite3_result_int(ctx, arr.ElemLoadFind(e, e + elem.size()) >= 0 ? 1 : 0);
    }
  }
}

// JSONGET, JSONHAS, JSONSET over a parsed document.
bool ParseDocument(sqlite3_value* v, TDocVariantData& doc) {
  // Other types are refused before TextArg could convert them, so the number 12 is not taken for a
  // document.
  if (sqlite3_value_type(v) != SQLITE_TEXT) return false;
  return doc.InitJSON(TextArg(v), JSON_OPTIONS_FAST);
}

// The value at an integer index or a dotted path, or null.
const Variant* FindByKey(const TDocVariantData& doc, sqlite3_value* key) {
  if (sqlite3_value_type(key) == SQLITE_INTEGER) {
    int64_t index = sqlite3_value_int64(key);
    // Positions count from 0. The test is made in 64 bits, so that an index of 2^32 is refused
    // instead of being cut to 0 by the cast.
    if (index < 0 || index >= doc.Count()) return nullptr;
    // The pointer leads into doc, so callers must use it while doc is alive and unchanged.
    return &doc.Value(int32_t(index));
  }
  std::string_view path = TextArg(key);
  if (path.empty()) return nullptr;
  return doc.GetPVariantByPath(path);
}

void ResultJSON(sqlite3_context* ctx, const Variant& value) {
  auto w = TTextWriter::CreateOwnedStream(256);
  w->AddVariant(value, twJSONEscape);
  RawUTF8 json;
  w->SetText(json);
  ResultText(ctx, json);
}

// A text key with a comma gives an object of several values; any other key gives the single value
// found. The result is NULL when the key is neither integer nor text, the document does not parse,
// or a single key finds nothing.
void FnJsonGet(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (!CheckArgCount(ctx, 2, argc)) return;
  const int keyType = sqlite3_value_type(argv[1]);
  TDocVariantData doc;
  if ((keyType != SQLITE_INTEGER && keyType != SQLITE_TEXT) || !ParseDocument(argv[0], doc))
    return sqlite3_result_null(ctx);
  std::string_view key = TextArg(argv[1]);
  if (keyType == SQLITE_TEXT && key.find(',') != std::string_view::npos) {
    // A list of paths: an object of the values found, named by their path.
    TDocVariantData found;
    found.InitObject({}, JSON_OPTIONS_FAST);
    size_t start = 0;
    // For "a,b", start goes from 0 to 2 to 4, which is past the size of 3 and ends the loop. At
    // start == size the last part is empty, as in "a,", and is skipped below.
    while (start <= key.size()) {
      size_t comma = key.find(',', start);
      if (comma == std::string_view::npos) comma = key.size();
      std::string_view path = key.substr(start, comma - start);
      // Empty parts and paths without a value are left out, so a list that matches nothing gives
      // an object without members, not NULL.
      if (const Variant* v = path.empty() ? nullptr : doc.GetPVariantByPath(path))
        found.AddOrUpdateValue(path, *v);
      start = comma + 1;
    }
    return ResultJSON(ctx, found.AsVariant());
  }
  const Variant* v = FindByKey(doc, argv[1]);
  if (!v) return sqlite3_result_null(ctx);
  ResultJSON(ctx, *v);
}

void FnJsonHas(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (!CheckArgCount(ctx, 2, argc)) return;
  TDocVariantData doc;
  // A NULL or invalid document gives 0, not NULL or an error.
  if (!ParseDocument(argv[0], doc)) return sqlite3_result_int(ctx, 0);
  // The pointer is tested, not the value, so an item at a valid index counts even when it holds
  // null.
  sqlite3_result_int(ctx, FindByKey(doc, argv[1]) ? 1 : 0);
}

// Replaces a value that exists and returns the whole document. An index out of range or an unknown
// path adds nothing and gives the document back with its values unchanged; a first argument that
// does not parse gives NULL.
void FnJsonSet(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (!CheckArgCount(ctx, 3, argc)) return;
  TDocVariantData doc;
  if (!ParseDocument(argv[0], doc)) return sqlite3_result_null(ctx);
  // The new value is JSON when it reads as such, else a text.
  Variant value;
  std::string_view newText = TextArg(argv[2]);
  TDocVariantOptions options = JSON_OPTIONS_FAST;
  // An SQL NULL is tested first and is stored as an empty text, not as a JSON null.
  if (sqlite3_value_type(argv[2]) == SQLITE_NULL || !VariantLoadJSON(value, newText, &options))
    value = Variant(RawUTF8(newText));
  if (sqlite3_value_type(argv[1]) == SQLITE_INTEGER) {
    int64_t index = sqlite3_value_int64(argv[1]);
    // The range is checked first, so an index outside the document leaves it unchanged and does
    // not reach the call that raises.
    if (index >= 0 && index < doc.Count()) doc.SetValueOrRaiseException(int32_t(index), value);
    return ResultJSON(ctx, doc.AsVariant());
  }
  std::string_view path = TextArg(argv[1]);
  TDocVariantData* target = &doc;
  // Walks down to the object holding the last name: for "a.b.c", target moves to a, then to b, and
  // path ends as "c". Each step needs an object, so a path cannot cross an array.
  while (true) {
    size_t dot = path.find('.');
    if (dot == std::string_view::npos) break;
    Variant* inner = target->IsObject() ? target->GetVarData(path.substr(0, dot)) : nullptr;
    // target points inside doc, so the update at the end changes the document that is returned.
    target = inner ? FindDocVariantData(*inner) : nullptr;
    if (!target) return ResultJSON(ctx, doc.AsVariant());  // no such path: unchanged
    path = path.substr(dot + 1);
  }
  // The name is looked up first because AddOrUpdateValue would add a missing one.
  if (target->IsObject() && target->GetValueIndex(path) >= 0) target->AddOrUpdateValue(path, value);
  ResultJSON(ctx, doc.AsVariant());
}

// -- collations

int CollateSystemNoCase(void*, int la, const void* a, int lb, const void* b) {
  return Utf8CompareNoCase(static_cast<const char*>(a), size_t(la), static_cast<const char*>(b),
                           size_t(lb));
}

int CollateIso8601(void*, int la, const void* a, int lb, const void* b) {
  return Iso8601Compare(static_cast<const char*>(a), size_t(la), static_cast<const char*>(b),
                        size_t(lb));
}

// The collator comes in as the user data set at registration. SQLite gives lengths in bytes while
// ICU counts 16-bit units, hence the halves.
int CollateUnicode(void* collator, int la, const void* a, int lb, const void* b) {
  UCollationResult r =
      ucol_strcoll(static_cast<UCollator*>(collator), static_cast<const UChar*>(a), la / 2,
                   static_cast<const UChar*>(b), lb / 2);
  return r == UCOL_LESS ? -1 : (r == UCOL_GREATER ? 1 : 0);
}

// SQLite calls this when the collation is replaced or the connection closes, so the collator lives
// as long as its registration.
void CloseCollator(void* collator) { ucol_close(static_cast<UCollator*>(collator)); }

void RegisterUnicodeCollation(sqlite3* DB, const char* name, UCollationStrength strength) {
  UErrorCode status = U_ZERO_ERROR;
  // The root locale: the same order on every machine and in every process.
  UCollator* collator = ucol_open("", &status);
  // On failure the collation is left unregistered, and SQL that names it then fails in SQLite.
  if (U_FAILURE(status) || !collator) return;
  ucol_setStrength(collator, strength);
  sqlite3_create_collation_v2(DB, name, SQLITE_UTF16, collator, &CollateUnicode, &CloseCollator);
}

using TScalarFunction = void (*)(sqlite3_context*, int, sqlite3_value**);

// No destructor is passed, so data must outlive the connection; the callers give null or the
// address of a constant below.
void Register(sqlite3* DB, const char* name, TScalarFunction fn, void* data = nullptr) {
  // Every function takes any count and checks it itself, which also makes
  // it the one chosen over a built-in function of the same name.
  sqlite3_create_function_v2(DB, name, -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, data, fn, nullptr,
                             nullptr, nullptr);
}

// These descriptors have static lifetime, so every connection can share their addresses as user
// data.
const TDynArrayContains kIntegerContains{TypeInfo<std::vector<int32_t>>(), false,
                                         TDynArrayContains::fromInteger};
const TDynArrayContains kByteContains{TypeInfo<std::vector<uint8_t>>(), false,
                                      TDynArrayContains::fromInteger};
const TDynArrayContains kWordContains{TypeInfo<std::vector<uint16_t>>(), false,
                                      TDynArrayContains::fromInteger};
const TDynArrayContains kCardinalContains{TypeInfo<std::vector<uint32_t>>(), false,
                                          TDynArrayContains::fromInteger};
const TDynArrayContains kInt64Contains{TypeInfo<std::vector<int64_t>>(), false,
                                       TDynArrayContains::fromInteger};
const TDynArrayContains kCurrencyContains{TypeInfo<std::vector<Currency>>(), false,
                                          TDynArrayContains::fromCurrency};
const TDynArrayContains kUTF8CaseContains{TypeInfo<std::vector<RawUTF8>>(), false,
                                          TDynArrayContains::fromText};
// Differs from the entry above only in its flag, which makes FnDynArrayContains set the array up
// to compare without case.
const TDynArrayContains kUTF8NoCaseContains{TypeInfo<std::vector<RawUTF8>>(), true,
                                            TDynArrayContains::fromText};

// The const is removed only to fit the user data parameter; FnDynArrayContains reads the
// descriptor back as const.
void* Data(const TDynArrayContains& how) { return const_cast<TDynArrayContains*>(&how); }

}  // namespace

// Collations belong to one connection, so this must run on each one before any SQL there uses
// these names.
void RegisterSQLite3Collations(sqlite3* DB) {
  sqlite3_create_collation(DB, "SYSTEMNOCASE", SQLITE_UTF8, nullptr, &CollateSystemNoCase);
  sqlite3_create_collation(DB, "ISO8601", SQLITE_UTF8, nullptr, &CollateIso8601);
  // In ICU, tertiary strength tells upper from lower case, while secondary ignores case but still
  // tells accents apart.
  RegisterUnicodeCollation(DB, "WIN32CASE", UCOL_TERTIARY);
  RegisterUnicodeCollation(DB, "WIN32NOCASE", UCOL_SECONDARY);
}

void RegisterSQLite3Functions(sqlite3* DB) {
  Register(DB, "MOD", &FnMod);
  Register(DB, "TIMELOG", &FnTimeLog);
  Register(DB, "SOUNDEX", &FnSoundEx<sndxEnglish>);
  Register(DB, "SOUNDEXFR", &FnSoundEx<sndxFrench>);
  Register(DB, "SOUNDEXES", &FnSoundEx<sndxSpanish>);
  Register(DB, "RANK", &FnRank);
  // Registered directly because an aggregate needs a step and a final function where Register
  // passes a scalar one.
  sqlite3_create_function_v2(DB, "CONCAT", -1, SQLITE_UTF8, nullptr, nullptr, &FnConcatStep,
                             &FnConcatFinal, nullptr);
  // These eight names share one function and differ only in the descriptor passed as user data.
  Register(DB, "INTEGERDYNARRAYCONTAINS", &FnDynArrayContains, Data(kIntegerContains));
  Register(DB, "BYTEDYNARRAYCONTAINS", &FnDynArrayContains, Data(kByteContains));
  Register(DB, "WORDDYNARRAYCONTAINS", &FnDynArrayContains, Data(kWordContains));
  Register(DB, "CARDINALDYNARRAYCONTAINS", &FnDynArrayContains, Data(kCardinalContains));
  Register(DB, "INT64DYNARRAYCONTAINS", &FnDynArrayContains, Data(kInt64Contains));
  Register(DB, "CURRENCYDYNARRAYCONTAINS", &FnDynArrayContains, Data(kCurrencyContains));
  Register(DB, "RAWUTF8DYNARRAYCONTAINSCASE", &FnDynArrayContains, Data(kUTF8CaseContains));
  Register(DB, "RAWUTF8DYNARRAYCONTAINSNOCASE", &FnDynArrayContains, Data(kUTF8NoCaseContains));
  Register(DB, "JSONGET", &FnJsonGet);
  Register(DB, "JSONHAS", &FnJsonHas);
  Register(DB, "JSONSET", &FnJsonSet);
}

// Registers a search for an array type chosen by the caller, where the second SQL argument is the
// binary form of one element. DynArrayType is kept by pointer and must outlive the registration.
void RegisterSQLite3DynArrayContains(sqlite3* DB, std::string_view Name,
                                     const TTypeInfo* DynArrayType) {
  // Owned by SQLite from the call below on: it runs the deleter when the function is replaced, the
  // connection closes or the registration fails, so it must not be deleted here.
  auto* how = new TDynArrayContains{DynArrayType, false, TDynArrayContains::fromElementBlob};
  // The view need not end with a null, which the C interface requires, hence the copy.
  RawUTF8 name(Name);
  sqlite3_create_function_v2(DB, name.c_str(), -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, how,
                             &FnDynArrayContains, nullptr, nullptr,
                             [](void* p) { delete static_cast<TDynArrayContains*>(p); });
}

}  // namespace kav
