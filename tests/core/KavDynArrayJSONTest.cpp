/*
 * Checks how dynamic arrays and records are turned into JSON and read back. Type information
 * registered by the KAV_RECORD lines drives both directions, so a record nested in an array
 * follows the same path as one on its own. Array loading returns the position after the parsed
 * text, or nullptr on bad input, while record loading returns a result that tests as a boolean.
 * Serializers and options are registered per type and outlive the call that sets them, so tests
 * that change those of TABC must put the defaults back before they end.
 */
#include "core/KavDynArrayJSON.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/KavEncoding.h"
#include "core/KavException.h"
#include "core/KavInterface.h"
#include "core/KavJSONReader.h"
#include "core/KavTextWriter.h"
#include "core/KavVariant.h"

namespace kav_test {

struct TABC {
  int32_t A = 0;
  int32_t B = 0;
  kav::RawUTF8 C;
};
// The order of names here is the order of fields in the written JSON, which the exact-text
// comparisons depend on.
KAV_RECORD(TABC, A, B, C);

// Holds one field of each kind the serializer has to handle, including a nested array of records,
// so a single round trip covers them together.
struct TMixed {
  kav::RawUTF8 Text;
  double Ratio = 0;
  kav::Currency Price;
  kav::TDateTime When;
  kav::TTimeLog Stamp;
  kav::RawByteString Blob;
  kav::RawJSON Raw;
  kav::Variant Any;
  kav::KavUnicode Wide;
  bool Flag = false;
  std::vector<TABC> Rows;
  std::vector<int64_t> Ids;
};
KAV_RECORD(TMixed, Text, Ratio, Price, When, Stamp, Blob, Raw, Any, Wide, Flag, Rows, Ids);

using kav::IInvokable;

struct IProbe : IInvokable {
  virtual int32_t Ping() = 0;
};
KAV_INTERFACE(IProbe, IInvokable, "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}", "DynArrayJSONTest",
              KAV_METHOD(Ping));

struct TKeyed {
  kav::TGUID Key;
  int32_t Rank = 0;
};
KAV_RECORD(TKeyed, Key, Rank);

}  // namespace kav_test

namespace kav {
namespace {

using kav_test::TABC;
using kav_test::TMixed;

TEST(DynArrayJSON, ArraysAndRecordsWriteTheExpectedText) {
  std::vector<int32_t> numbers = {1, 2, 3}, none;
  EXPECT_EQ(DynArraySaveJSON(TDynArray::Of(numbers)), "[1,2,3]");
  EXPECT_EQ(DynArraySaveJSON(TDynArray::Of(none)), "[]");
  std::vector<RawUTF8> texts = {"a\"b", "\\", "\n"};
  EXPECT_EQ(DynArraySaveJSON(TDynArray::Of(texts)), R"(["a\"b","\\","\n"])");
  // 1.0 / 3 comes out with 15 significant digits, while 0.5 gets no padding zeros.
  std::vector<double> doubles = {0.5, 1.0 / 3};
  EXPECT_EQ(DynArraySaveJSON(TDynArray::Of(doubles)), "[0.5,0.333333333333333]");
  // The whole part counts days and the fraction is the time of day, so .5 is noon.
  std::vector<TDateTime> dates = {TDateTime(45000.5)};
  EXPECT_EQ(DynArraySaveJSON(TDynArray::Of(dates)), R"(["2023-03-15T12:00:00"])");
  TABC abc{1, 2, "x"};
  EXPECT_EQ(RecordSaveJSON(abc), R"({"A":1,"B":2,"C":"x"})");
}

TEST(DynArrayJSON, RecordsWithEveryKindRoundTrip) {
  TMixed m;
  m.Text = "t\xC3\xA9xt \"quoted\"";
  m.Ratio = 0.25;
  // The raw integer holds four decimal places: 123450 / 10000 is written as 12.345.
  m.Price = Currency::FromRaw(123450);
  m.When = TDateTime(45000.25);
  m.Stamp = TTimeLog(135769258002);
  // The explicit length of 4 is needed because the leading zero byte would otherwise end the
  // string at once.
  m.Blob = RawByteString(std::string("\0\1\2\xff", 4));
  m.Raw = R"({"nested":[1,2]})";
  m.Any = Variant(int64_t(42));
  m.Wide = u"w\u00e9";
  m.Flag = true;
  m.Rows = {{1, 2, "r1"}, {3, 4, "r2"}};
  // INT64_MAX has more digits than a double can hold, so a reader going through floating point
  // would fail the comparison.
  m.Ids = {INT64_MAX, -1};
  RawUTF8 json = RecordSaveJSON(m);
  EXPECT_NE(json.find(R"("Price":12.345)"), RawUTF8::npos) << json;
  EXPECT_NE(json.find(R"("Raw":{"nested":[1,2]})"), RawUTF8::npos) << json;
  EXPECT_NE(json.find(R"("Stamp":135769258002)"), RawUTF8::npos)
      << "packed dates are numbers in records";
  TMixed back;
  ASSERT_TRUE(RecordLoadJSON(back, json)) << json;
  EXPECT_EQ(back.Text, m.Text);
  EXPECT_EQ(back.Ratio, m.Ratio);
  EXPECT_EQ(back.Price, m.Price);
  // Dates pass through text, so equality is only approximate; 1e-8 of a day is a little under one
  // millisecond.
  EXPECT_NEAR(double(back.When), double(m.When), 1e-8);
  EXPECT_EQ(int64_t(back.Stamp), int64_t(m.Stamp));
  EXPECT_EQ(back.Blob, m.Blob);
  EXPECT_EQ(back.Raw, m.Raw);
  EXPECT_EQ(back.Any, m.Any);
  EXPECT_EQ(back.Wide, m.Wide);
  EXPECT_TRUE(back.Flag);
  ASSERT_EQ(back.Rows.size(), 2u);
  EXPECT_EQ(back.Rows[1].C, "r2");
  EXPECT_EQ(back.Ids, m.Ids);

  std::vector<TABC> rows;
  // The second row omits A and B, which is accepted: absent fields are no error.
  RawUTF8 text = R"( [ {"a":1,"B":2,"c":"one"} , {"C":"two"} ] )";
  // Dereferencing the temporary unique_ptr yields an lvalue that lives until the call has
  // finished.
  ASSERT_NE(DynArrayLoadJSON(*std::make_unique<TDynArray>(TDynArray::Of(rows)), text.data()),
            nullptr);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].A, 1) << "field names are matched without regard to case";
  EXPECT_EQ(rows[1].C, "two");
}

TEST(DynArrayJSON, GUIDsAreTheirUpperCaseTextWhereverTheyAppear) {
  constexpr TGUID key = KavGUID("{9a60c8ed-ceb2-4e09-87d4-4a16f496e5fe}");
  const char* text = "9A60C8ED-CEB2-4E09-87D4-4A16F496E5FE";
  kav_test::TKeyed keyed{key, 3};
  RawUTF8 json = RecordSaveJSON(keyed);
  EXPECT_EQ(json, R"({"Key":")" + std::string(text) + R"(","Rank":3})");
  kav_test::TKeyed back;
  ASSERT_TRUE(RecordLoadJSON(back, json));
  EXPECT_EQ(back.Key, key);
  std::vector<TGUID> keys = {key, TGUID{}};
  RawUTF8 list = DynArraySaveJSON(TDynArray::Of(keys));
  EXPECT_EQ(list, R"([")" + std::string(text) + R"(","00000000-0000-0000-0000-000000000000"])");
  std::vector<TGUID> loaded;
  TDynArray array = TDynArray::Of(loaded);
  ASSERT_NE(DynArrayLoadJSON(array, list.data()), nullptr);
  EXPECT_EQ(loaded, keys);
  // The binary form is the bare 16 bytes, with no length or type prefix.
  EXPECT_EQ(RecordSaveBinary(&key, *TypeInfo<TGUID>()).size(), 16u);
  // Braces and lower case are read too; anything else is refused.
  struct {
    const char* json;
    bool ok;
  } reads[] = {
      {R"({"Key":"{9a60c8ed-ceb2-4e09-87d4-4a16f496e5fe}"})", true},
      {R"({"Key":"9A60C8ED-CEB2-4E09-87D4-4A16F496E5F"})", false},
      {R"({"Key":"9A60C8ED-CEB2-4E09-87D4-4A16F496E5FEE"})", false},
      {R"({"Key":"9A60C8ED+CEB2-4E09-87D4-4A16F496E5FE"})", false},
      {R"({"Key":12})", false},
  };
  // The refused inputs have, in turn, a last group one digit short, one digit too long, a plus
  // sign in place of a hyphen, and a number instead of a string.
  for (const auto& r : reads) {
    kav_test::TKeyed target;
    RawUTF8 input = r.json;
    EXPECT_EQ(bool(RecordLoadJSON(target, input)), r.ok) << r.json;
    if (r.ok) {
      EXPECT_EQ(target.Key, key);
    }
  }
}

TEST(DynArrayJSON, TheBinaryFormStringReturnsThePositionAfterIt) {
  std::vector<int32_t> numbers = {1, 2, 3};
  RawByteString binary = TDynArray::Of(numbers).SaveTo();
  // An array can also arrive as one JSON string holding its binary form in Base64 behind a marker.
  RawUTF8 quoted = "\"" + Base64MagicEncode(binary) + "\"";
  struct {
    RawUTF8 input;
    // The position lies past the delimiter as well as the string. In the last case the leading
    // space, the space after the string and the bracket add 3 to the quoted size.
    size_t after;  // offset of the returned position
    char eoo;
  } cases[] = {
      {quoted, quoted.size(), 0},  // the whole input
      {quoted + ",x", quoted.size() + 1, ','},
      {" " + quoted + " ]", quoted.size() + 3, ']'},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::vector<int32_t> loaded;
    TDynArray array = TDynArray::Of(loaded);
    // Starting from a value no case expects proves that eoo is written even when the result is 0
    // for end of input.
    char eoo = 'z';
    char* next = DynArrayLoadJSON(array, c.input.data(), &eoo);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(size_t(next - c.input.data()), c.after);
    EXPECT_EQ(eoo, c.eoo);
    EXPECT_EQ(loaded, numbers);
  }
}

TEST(DynArrayJSON, ArraysOfInterfacesAreNeverReadFromJSON) {
  std::vector<IPtr<kav_test::IProbe>> probes;
  TDynArray array = TDynArray::Of(probes);
  // Even an empty list, null and text that is not JSON must throw, so the refusal depends on the
  // element type and not on what the input holds.
  for (const char* input : {"[]", "[null]", "[\"0000000000000000\"]", "null", "x"}) {
    SCOPED_TRACE(input);
    // The literal is copied because loading works on a writable character buffer.
    RawUTF8 text = input;
    EXPECT_THROW(DynArrayLoadJSON(array, text.data()), EKavException);
  }
}

TEST(DynArrayJSON, MalformedInputIsRefusedAndLeavesRecordsUnchanged) {
  const char* bad[] = {
      R"({"A":1,"Unknown":2})",  // unknown field without the ignore option
      R"({"A":"x"})",            // a number field given a word
      R"({"A":1,)",
      R"({"C":1})",  // text fields want strings
      R"([1,2])",
      "",
      R"({"A":99999999999})",
  };
  for (const char* input : bad) {
    // The values set beforehand reveal partial writes. In the first input A is valid and comes
    // before the unknown field, yet A must still be 7 afterwards.
    TABC target{7, 8, "keep"};
    RawUTF8 json = input;
    bool ok = RecordLoadJSON(target, json);
    EXPECT_FALSE(ok) << input;
    EXPECT_EQ(target.A, 7) << input;
    EXPECT_EQ(target.C, "keep") << input;
  }
  RegisterCustomJSONSerializerSetOptions(TypeInfo<TABC>(), soReadIgnoreUnknownFields);
  TABC target;
  EXPECT_TRUE(RecordLoadJSON(target, RawUTF8(R"({"A":5,"Unknown":{"deep":[1]}})")));
  EXPECT_EQ(target.A, 5);
  // The option belongs to the type, not to this target, so it is cleared for the other tests using
  // TABC. The checks above are EXPECTs, which let execution reach this line after a failure.
  RegisterCustomJSONSerializerSetOptions(TypeInfo<TABC>(), 0);

  // The brackets are never closed and go far deeper than the two levels of the target type.
  // Loading must give nullptr rather than recurse until the stack runs out.
  std::string deep(100000, '[');
  std::vector<std::vector<int32_t>> nested;
  TDynArray array = TDynArray::Of(nested);
  EXPECT_EQ(DynArrayLoadJSON(array, deep.data()), nullptr);
}

TEST(DynArrayJSON, CustomSerializersTakeOverWhereverTheTypeAppears) {
  RegisterCustomJSONSerializer(
      TypeInfo<TABC>(),
      [](char* P, void* data, bool& valid, char& eoo) {
        char* next = P;
        bool wasString;
        char* v = ReadJSONValue(P, next, &wasString, &eoo);
        // A null result or an unquoted value such as 12 is rejected, and the record is then left
        // untouched.
        valid = v && wasString;
        if (valid) static_cast<TABC*>(data)->C = v;
        return next;
      },
      [](TTextWriter& W, const void* data) {
        W.Add('"');
        // C alone is written, so A and B do not survive this form. The quotes are added separately
        // because the escaping call emits just the content.
        W.AddJSONEscape(static_cast<const TABC*>(data)->C);
        W.Add('"');
      });
  std::vector<TABC> rows = {{1, 1, "x"}, {2, 2, "y"}};
  RawUTF8 json = DynArraySaveJSON(TDynArray::Of(rows));
  EXPECT_EQ(json, R"(["x","y"])");
  std::vector<TABC> back;
  TDynArray array = TDynArray::Of(back);
  ASSERT_NE(DynArrayLoadJSON(array, json.data()), nullptr);
  EXPECT_EQ(back[1].C, "y");
  // Passing null for both callbacks brings back the field-by-field form, as the next check
  // confirms.
  RegisterCustomJSONSerializer(TypeInfo<TABC>(), nullptr, nullptr);
  EXPECT_EQ(RecordSaveJSON(rows[0]), R"({"A":1,"B":1,"C":"x"})");
}

}  // namespace
}  // namespace kav
