// Number text, formatting, CRC-32C and Base64 against the standard library,
// snprintf and OpenSSL on the same inputs.
#include <iconv.h>
#include <openssl/evp.h>

#include <charconv>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchRatio.h"
#include "core/KavCrc.h"
#include "core/KavEncoding.h"
#include "core/KavFormat.h"
#include "core/KavNumbers.h"
#include "core/KavUnicode.h"

namespace kav {
namespace {

// Values in one pass over the input. The loops report iterations times Count as items, so rates
// are per value and not per pass.
constexpr size_t Count = 1024;

// Integers of every digit count, both signs.
const std::vector<int64_t>& Integers() {
  static const std::vector<int64_t> values = [] {
    // A fixed seed gives every contender in a run, and every run, the same numbers.
    std::mt19937_64 rng(1);
    std::vector<int64_t> v(Count);
    for (size_t i = 0; i < Count; ++i) {
      // Cycles the width from 1 to 19. The raw value is below 10^18, and each division takes one
      // digit off: for i = 4, digits is 5 and fourteen divisions leave at most four digits.
      const int digits = int(i % 19) + 1;
      int64_t x = int64_t(rng() % 1000000000000000000ull);
      for (int d = 19; d > digits; --d) x /= 10;
      // Every third value is negated. The magnitude is below 10^18, so the negation cannot
      // overflow.
      v[i] = i % 3 == 0 ? -x : x;
    }
    return v;
  }();
  return values;
}

// Doubles as a JSON result holds them: prices, measures, ratios.
const std::vector<double>& Doubles() {
  static const std::vector<double> values = [] {
    std::mt19937_64 rng(2);
    std::uniform_real_distribution<double> d(-1e6, 1e6);
    std::vector<double> v(Count);
    for (size_t i = 0; i < Count; ++i) {
      // The four kinds alternate, so a converter that is quick on only one of them gains no more
      // than a quarter of the pass.
      switch (i % 4) {
        case 0:
          // The cast drops everything after the second decimal: 1234.5678 becomes 123456 and then
          // 1234.56.
          v[i] = double(int64_t(d(rng) * 100)) / 100;
          break;  // two decimals
        case 1:
          v[i] = d(rng);
          break;  // full precision
        case 2:
          // Scales to magnitudes of at most 0.001, which exercises leading zeros and exponents.
          v[i] = d(rng) * 1e-9;
          break;
        default:
          // Whole numbers held as doubles, whose text needs no fraction.
          v[i] = double(int64_t(d(rng)));
          break;
      }
    }
    return v;
  }();
  return values;
}

void BM_Int64Ours(benchmark::State& state) {
  // An int64 needs at most 20 characters with its sign, so 32 are plenty. The buffer lives outside
  // the loop and only the conversion is measured.
  char buf[32];
  for (auto _ : state)
    for (int64_t v : Integers()) bench::Keep(Int64ToChars(buf, v));
  state.SetItemsProcessed(int64_t(state.iterations() * Count));
}
BENCHMARK(BM_Int64Ours)->Name("int64_to_text/tabrix");

void BM_Int64ToChars(benchmark::State& state) {
  char buf[32];
  for (auto _ : state)
    for (int64_t v : Integers()) bench::Keep(std::to_chars(buf, buf + sizeof buf, v).ptr);
  state.SetItemsProcessed(int64_t(state.iterations() * Count));
}
BENCHMARK(BM_Int64ToChars)->Name("int64_to_text/to_chars");

// Unlike the buffer variant above, this includes building and destroying the returned string.
void BM_Int64TextOurs(benchmark::State& state) {
  for (auto _ : state)
    for (int64_t v : Integers()) bench::Keep(Int64ToText(v));
  state.SetItemsProcessed(int64_t(state.iterations() * Count));
}
BENCHMARK(BM_Int64TextOurs)->Name("int64_to_string/tabrix");

void BM_Int64TextStd(benchmark::State& state) {
  for (auto _ : state)
    for (int64_t v : Integers()) {
      // to_chars returns the end of the text and writes no terminator, so the string is built from
      // the pair of pointers.
      char buf[32];
      bench::Keep(std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr));
    }
  state.SetItemsProcessed(int64_t(state.iterations() * Count));
}
BENCHMARK(BM_Int64TextStd)->Name("int64_to_string/to_chars");

void BM_DoubleOurs(benchmark::State& state) {
  char buf[MaxDoubleChars];
  for (auto _ : state)
    for (double v : Doubles()) bench::Keep(DoubleToChars(buf, v, 15));
  state.SetItemsProcessed(int64_t(state.iterations() * Count));
}
BENCHMARK(BM_DoubleOurs)->Name("double_to_text/tabrix");

// Shortest round-trip form: what JSON writers built on to_chars emit.
void BM_DoubleToChars(benchmark::State& state) {
  char buf[64];
  for (auto _ : state)
    for (double v : Doubles()) bench::Keep(std::to_chars(buf, buf + sizeof buf, v).ptr);
  state.SetItemsProcessed(int64_t(state.iterations() * Count));
}
BENCHMARK(BM_DoubleToChars)->Name("double_to_text/to_chars");
// The constant exists only so that the call runs during static initialisation. The first argument
// has to equal the benchmark name registered above.
const bool notedShortest = bench::NoteRatio(
    "double_to_text/to_chars", "different work: ours 15 significant digits, peer shortest round-trip");

// Rounded to 15 significant digits, as DoubleToText does.
void BM_DoubleToChars15(benchmark::State& state) {
  // The fair peer for the 15-digit conversion, as both round to the same number of significant
  // digits.
  char buf[64];
  for (auto _ : state)
    for (double v : Doubles())
      bench::Keep(std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 15).ptr);
  state.SetItemsProcessed(int64_t(state.iterations() * Count));
}
BENCHMARK(BM_DoubleToChars15)->Name("double_to_text/to_chars_g15");

void BM_DoubleSnprintf(benchmark::State& state) {
  char buf[64];
  for (auto _ : state)
    for (double v : Doubles()) bench::Keep(std::snprintf(buf, sizeof buf, "%.15g", v));
  state.SetItemsProcessed(int64_t(state.iterations() * Count));
}
BENCHMARK(BM_DoubleSnprintf)->Name("double_to_text/snprintf_g15");

void BM_FormatOurs(benchmark::State& state) {
  const RawUTF8 name = "customer";
  // Grows with each iteration, so the text differs from call to call and cannot be computed once
  // and reused.
  int64_t i = 0;
  for (auto _ : state) {
    bench::Keep(FormatUTF8("% rows of % in % s", {i++, name, 0.25}));
  }
}
BENCHMARK(BM_FormatOurs)->Name("format_3_args/tabrix");

// snprintf into a stack buffer, then the string a caller needs.
void BM_FormatSnprintf(benchmark::State& state) {
  const std::string name = "customer";
  long long i = 0;
  for (auto _ : state) {
    char buf[128];
    // Returns the length without the terminator. Even a 20-character number gives only 47
    // characters here, so the text is never cut and n is its true length.
    const int n =
        std::snprintf(buf, sizeof buf, "%lld rows of %s in %.15g s", i++, name.c_str(), 0.25);
    bench::Keep(std::string(buf, size_t(n)));
  }
}
BENCHMARK(BM_FormatSnprintf)->Name("format_3_args/snprintf");

// Returns the first n bytes of one pseudo-random megabyte. The reference is to a static that the
// next call overwrites, so callers copy it or use it at once. Requests above 1 << 20 would yield
// only that many bytes; the largest one registered here equals it.
const std::string& Payload(size_t n) {
  static std::string data = [] {
    std::mt19937 rng(3);
    std::string s(1 << 20, '\0');
    for (char& c : s) c = char(rng());
    return s;
  }();
  static std::string cut;
  cut = data.substr(0, n);
  return cut;
}

void BM_CrcOurs(benchmark::State& state) {
  const std::string data = Payload(size_t(state.range(0)));
  for (auto _ : state) bench::Keep(Crc32c(0, data.data(), data.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
  // Records in the results which implementation this processor ran, since figures from the two are
  // not comparable.
  state.SetLabel(Crc32cHasHardware() ? "sse4.2" : "tables (no sse4.2)");
}
BENCHMARK(BM_CrcOurs)->Name("crc32c/tabrix")->Arg(64)->Arg(4096)->Arg(1 << 20);

// Calls the table version directly, so it can be measured even on a processor with the hardware
// instruction.
void BM_CrcTables(benchmark::State& state) {
  const std::string data = Payload(size_t(state.range(0)));
  for (auto _ : state) bench::Keep(Crc32cTables(0, data.data(), data.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CrcTables)->Name("crc32c/table")->Arg(64)->Arg(4096)->Arg(1 << 20);

void BM_Base64Ours(benchmark::State& state) {
  const std::string data = Payload(size_t(state.range(0)));
  // Sized before the loop, so the encoder writes into existing memory and no allocation is timed.
  std::string out(Base64EncodedLength(data.size()) + 1, '\0');
  for (auto _ : state) bench::Keep(Base64EncodeBuffer(out.data(), data.data(), data.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Ours)->Name("base64_encode/tabrix")->Arg(48)->Arg(4096)->Arg(1 << 20);

void BM_Base64OpenSSL(benchmark::State& state) {
  const std::string data = Payload(size_t(state.range(0)));
  // EVP_EncodeBlock writes a terminating zero after the text, which needs the extra byte: 48 input
  // bytes give 64 characters and one zero.
  std::string out(Base64EncodedLength(data.size()) + 1, '\0');
  for (auto _ : state)
    bench::Keep(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                int(data.size())));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64OpenSSL)->Name("base64_encode/openssl")->Arg(48)->Arg(4096)->Arg(1 << 20);

void BM_Base64DecodeOurs(benchmark::State& state) {
  const std::string text = Base64Encode(Payload(size_t(state.range(0))));
  // Decoding yields at most three bytes for four characters, so a buffer as long as the text is
  // always large enough.
  std::string out(text.size(), '\0');
  for (auto _ : state) bench::Keep(Base64DecodeBuffer(out.data(), text.data(), text.size()));
  // Rates count the decoded bytes, not the longer text, so they can be compared with the encoding
  // figures.
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64DecodeOurs)->Name("base64_decode/tabrix")->Arg(4096)->Arg(1 << 20);

void BM_Base64DecodeOpenSSL(benchmark::State& state) {
  // The input comes from the same encoder as in the other decoding benchmark, so both decode
  // identical text. EVP_DecodeBlock returns whole groups of three: 4096 bytes become 5464
  // characters, for which it returns 4098.
  const std::string text = Base64Encode(Payload(size_t(state.range(0))));
  std::string out(text.size(), '\0');
  for (auto _ : state)
    bench::Keep(EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                int(text.size())));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64DecodeOpenSSL)->Name("base64_decode/openssl")->Arg(4096)->Arg(1 << 20);

const std::vector<std::string>& DoubleTexts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> t;
    // Converted once, so all parsers below read the same strings and the conversion is never
    // timed.
    for (double v : Doubles()) t.push_back(DoubleToText(v));
    return t;
  }();
  return texts;
}

void BM_ParseDoubleOurs(benchmark::State& state) {
  for (auto _ : state)
    for (const std::string& t : DoubleTexts()) bench::Keep(TextToDouble(t.c_str()));
  state.SetItemsProcessed(int64_t(state.iterations() * Count));
}
BENCHMARK(BM_ParseDoubleOurs)->Name("text_to_double/tabrix");

void BM_ParseDoubleFromChars(benchmark::State& state) {
  for (auto _ : state)
    for (const std::string& t : DoubleTexts()) {
      double v;
      // Reads a bounded range and ignores the locale, whereas strtod further down stops at the
      // terminator and follows the C locale.
      std::from_chars(t.data(), t.data() + t.size(), v);
      bench::Keep(v);
    }
  state.SetItemsProcessed(int64_t(state.iterations() * Count));
}
BENCHMARK(BM_ParseDoubleFromChars)->Name("text_to_double/from_chars");

void BM_ParseDoubleStrtod(benchmark::State& state) {
  for (auto _ : state)
    for (const std::string& t : DoubleTexts()) bench::Keep(std::strtod(t.c_str(), nullptr));
  state.SetItemsProcessed(int64_t(state.iterations() * Count));
}
BENCHMARK(BM_ParseDoubleStrtod)->Name("text_to_double/strtod");

// Mostly ASCII with some accented letters, a euro sign and an emoji per line.
const std::string& Utf8Text() {
  static const std::string text = [] {
    std::string s;
    // Appends whole lines, so the text passes 64 KiB without splitting a character. The literal is
    // broken up because a hex escape takes in every hex digit that follows: without the break, the
    // "e" after \xA9 would become part of the escape.
    while (s.size() < 64 * 1024)
      s += "The caf\xC3\xA9 charges 3 \xE2\x82\xAC for a cr\xC3\xA8"
           "me br\xC3\xBB"
           "l\xC3\xA9"
           "e \xF0\x9F\x98\x80\n";
    return s;
  }();
  return text;
}

void BM_Utf8ToUtf16Ours(benchmark::State& state) {
  const std::string& text = Utf8Text();
  // UTF-16 never needs more units than UTF-8 has bytes: one byte gives one unit, and an emoji of
  // four bytes gives two. The size of the text is therefore a safe upper bound.
  std::u16string out(text.size() + 1, u'\0');
  for (auto _ : state) bench::Keep(Utf8ToUtf16(out.data(), out.size(), text.data(), text.size()));
  state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}
BENCHMARK(BM_Utf8ToUtf16Ours)->Name("utf8_to_utf16/tabrix");

void BM_Utf8ToUtf16Iconv(benchmark::State& state) {
  const std::string& text = Utf8Text();
  std::u16string out(text.size() + 1, u'\0');
  // Naming the byte order keeps iconv from writing a byte order mark ahead of the text.
  iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
  for (auto _ : state) {
    // iconv advances both pointers and lowers both counts, so all four are set again on every
    // pass; otherwise the second pass would have nothing left to convert. The cast only suits the
    // signature, as the input is not written to.
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    char* o = reinterpret_cast<char*>(out.data());
    // Counted in bytes, two for each UTF-16 unit.
    size_t outLeft = out.size() * 2;
    bench::Keep(iconv(cd, &in, &inLeft, &o, &outLeft));
  }
  iconv_close(cd);
  state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}
BENCHMARK(BM_Utf8ToUtf16Iconv)->Name("utf8_to_utf16/iconv");

}  // namespace
}  // namespace kav
