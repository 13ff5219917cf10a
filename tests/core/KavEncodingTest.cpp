/*
 * Checks the text encodings: hexadecimal, Base64 with its URI and prefixed variants, and URL
 * escaping with the reading of query parameters. Known pairs of input and output fix the exact
 * format, and round trips over many inputs then show that decoding undoes encoding. Malformed
 * input is tested as closely as valid input, since the decoders differ in how they treat it: hex
 * and Base64 refuse it, while URL decoding copies a broken escape through unchanged.
 */
#include "core/KavEncoding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace kav {
namespace {

TEST(KavEncoding, Hex) {
  const std::string bytes("\x01\xAB\xFF\x00", 4);
  EXPECT_EQ(HexEncode(bytes), "01ABFF00");
  uint8_t out[4] = {};
  EXPECT_TRUE(HexDecode("01abFF00", out, 4));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), bytes);
  // With a null output the digits are only validated, not stored. The length argument counts
  // bytes, so 2 stands for four digits.
  EXPECT_TRUE(HexDecode("01ab", nullptr, 2));
  EXPECT_FALSE(HexDecode("01ag", nullptr, 2));
  EXPECT_FALSE(HexDecode("01", out, 2));  // too short: the zero byte is no digit
  RawByteString decoded;
  EXPECT_TRUE(HexDecode(std::string_view("cafe"), decoded));
  EXPECT_EQ(decoded, "\xCA\xFE");
  EXPECT_FALSE(HexDecode(std::string_view("caf"), decoded));
  const uint32_t v = 0x12345678;
  // On a little-endian machine v lies in memory as 78 56 34 12. The display form writes the bytes
  // from last to first, so the text reads like the number; HexEncode would give 78563412.
  EXPECT_EQ(HexDisplayEncode(&v, 4), "12345678");
  uint32_t back = 0;
  EXPECT_TRUE(HexDisplayDecode("12345678", &back, 4));
  EXPECT_EQ(back, v);
  EXPECT_EQ(PointerToHex(reinterpret_cast<void*>(uintptr_t(0xABCDEF))), "0000000000ABCDEF");
  EXPECT_EQ(Int64ToHex(0xFEDCBA9876543210ull), "FEDCBA9876543210");
}

TEST(KavEncoding, Base64KnownValues) {
  // The bytes FB FF split into the six-bit groups 62, 63 and 60, which are '+', '/' and '8'. This
  // pair therefore covers both characters that the URI form replaces by '-' and '_'; that form
  // also drops the padding.
  struct Case {
    const char* bytes;
    const char* base64;
  } cases[] = {
      {"", ""},        {"A", "QQ=="},          {"AB", "QUI="},
      {"ABC", "QUJD"}, {"foobar", "Zm9vYmFy"}, {"\xFB\xFF", "+/8="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(std::string_view(c.bytes)), c.base64);
    EXPECT_EQ(Base64Decode(std::string_view(c.base64)), c.bytes);
  }
  EXPECT_EQ(Base64UriEncode("\xFB\xFF"), "-_8");
  EXPECT_EQ(Base64MagicEncode("A"), "\xEF\xBF\xB0QQ==");
  RawByteString b;
  EXPECT_TRUE(Base64UriDecode("-_8", b));
  EXPECT_EQ(b, "\xFB\xFF");
}

TEST(KavEncoding, Base64DecodedLength) {
  // Each group of four characters gives three bytes, less one per padding sign: "QUJDQUI=" gives 6
  // - 1 = 5. A length that is not a multiple of four, such as the five characters of "QUJDQ",
  // gives 0.
  struct Case {
    const char* text;
    size_t length;
  } cases[] = {{"QQ==", 1}, {"QUI=", 2}, {"QUJD", 3}, {"QUJDQ", 0}, {"", 0}, {"QUJDQUI=", 5}};
  for (const Case& c : cases)
    EXPECT_EQ(Base64DecodedLength(c.text, std::strlen(c.text)), c.length) << c.text;
}

TEST(KavEncoding, Base64RejectsForeignCharactersAndMisplacedPadding) {
  // Each of these once decoded to a result of the announced length with its
  // tail never written; now they all fail with an empty result.
  for (const char* bad : {"QU#D", "Q===", "====", "Q=QQ", "QQ=Q", "QUJD QUJD", "QUJ", "QQ==QUJD",
                          "QUJDQU\nD", "QUJ\x80"}) {
    // The result starts with content so that the test notices a failing decoder that leaves the
    // old value behind.
    RawByteString out("stale");
    EXPECT_FALSE(Base64Decode(std::string_view(bad), out)) << bad;
    EXPECT_TRUE(out.empty()) << bad;
    EXPECT_FALSE(IsBase64Text(bad)) << bad;
  }
  for (const char* good : {"QQ==", "QUI=", "QUJD", "QUJDQQ=="}) EXPECT_TRUE(IsBase64Text(good));
  EXPECT_FALSE(IsBase64Text(""));
}

TEST(KavEncoding, Base64RoundTripsEveryLength) {
  // The fixed seed yields the same bytes on each run. Lengths 0 to 199 cover the three remainders
  // modulo 3, and so zero, one and two padding signs.
  std::mt19937 rng(1);
  for (size_t n = 0; n < 200; ++n) {
    std::string data(n, '\0');
    for (char& c : data) c = char(rng());
    const RawUTF8 text = Base64Encode(data);
    EXPECT_EQ(text.size(), Base64EncodedLength(n));
    EXPECT_EQ(Base64DecodedLength(text.data(), text.size()), n);
    RawByteString back;
    ASSERT_TRUE(Base64Decode(text, back)) << n;
    EXPECT_EQ(back, data);
    ASSERT_TRUE(Base64UriDecode(Base64UriEncode(data), back)) << n;
    EXPECT_EQ(back, data);
  }
}

TEST(KavEncoding, UrlEncodeAndDecode) {
  EXPECT_EQ(UrlEncodeText("a b/c~d-e.f_g\xC3\xA9"), "a+b%2Fc~d-e.f_g%C3%A9");
  // "%zz" is no valid escape and stays as it is, as do a lone "%" and a cut-off "%2" below. "%00"
  // does decode, to a real zero byte, so the result must be compared with its length.
  EXPECT_EQ(UrlDecodeText("a+b%2Fc%zz"), "a b/c%zz");
  EXPECT_EQ(UrlDecodeText("%4a%4A%"), "JJ%");
  EXPECT_EQ(UrlDecodeText("%2"), "%2");
  EXPECT_EQ(UrlDecodeText("a%00b"), std::string("a\0b", 3));
  const std::string all = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s += char(i);
    return s;
  }();
  EXPECT_EQ(UrlDecodeText(UrlEncodeText(all)), all);
}

TEST(KavEncoding, UrlParameterWalk) {
  const char* query = "na%20me=v+1&x%3Dy=2&last=%41";
  RawUTF8 name, value;
  const char* p = UrlNextNameValue(query, name, value);
  EXPECT_EQ(name, "na me");
  EXPECT_EQ(value, "v 1");
  // The escaped equals sign also ends the name: "x%3Dy=2" gives the name x and the value y=2, not
  // a name x=y.
  p = UrlNextNameValue(p, name, value);
  EXPECT_EQ(name, "x");
  EXPECT_EQ(value, "y=2");
  p = UrlNextNameValue(p, name, value);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(name, "last");
  EXPECT_EQ(value, "A");
  // After the last pair the walk returns a pointer that is not null, because that pair was read
  // successfully. Only the call after it returns null.
  EXPECT_EQ(UrlNextNameValue(p, name, value), nullptr);
  EXPECT_EQ(UrlNextName("novalue", name), nullptr);

  const char* next = nullptr;
  // The parameter name is given in upper case with its '=' and matches regardless of case in the
  // query. On success next points behind the '&', or becomes null after the last parameter.
  EXPECT_TRUE(UrlParamText("start=10&limit=20", "START=", value, next));
  EXPECT_EQ(value, "10");
  EXPECT_STREQ(next, "limit=20");
  int32_t n = 0;
  EXPECT_TRUE(UrlParamInt32(next, "LIMIT=", n, next));
  EXPECT_EQ(n, 20);
  EXPECT_EQ(next, nullptr);
  EXPECT_FALSE(UrlParamText("other=1", "START=", value, next));
  struct IntCase {
    const char* query;
    bool ok;
    int32_t value;
  } ints[] = {{"N=-5", true, -5},
              {"N=2147483647", true, 2147483647},
              {"N=99999999999", false, 0},
              {"N=12x", false, 0},
              {"N=", false, 0}};
  for (const IntCase& c : ints) {
    // The value is checked only on success, so the tests promise nothing about it after a failure.
    // 99999999999 fails because it exceeds the int32_t range.
    int32_t v = 0;
    EXPECT_EQ(UrlParamInt32(c.query, "N=", v, next), c.ok) << c.query;
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
}

}  // namespace
}  // namespace kav
