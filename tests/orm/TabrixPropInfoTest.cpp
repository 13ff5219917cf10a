// Field descriptors: kind inference, and each descriptor class's text, JSON,
// SQL, binary, comparison and hash forms, driven by one table of cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/KavException.h"
#include "core/KavFileBuffer.h"
#include "core/KavStream.h"
#include "core/KavTextWriter.h"
#include "orm/TabrixPropInfoRTTI.h"
#include "orm/TabrixRecord.h"
#include "orm/TabrixRecordProperties.h"

namespace kav_test {

KAV_ENUM(TTestColor, uint8_t, tcRed, tcGreen, tcBlue);

struct TTestPoint {
  int32_t X = 0;
  int32_t Y = 0;
};
KAV_RECORD(TTestPoint, X, Y);

}  // namespace kav_test

namespace kav {
namespace {

using kav_test::TTestColor;
using kav_test::TTestPoint;

class TSQLTestTarget : public TSQLRecord {
  KAV_CLASS(TSQLTestTarget, TSQLRecord, "Test")
 public:
  RawUTF8 Name;
  KAV_PUBLISH(Name)
};

class TSQLAllKinds : public TSQLRecord {
  KAV_CLASS(TSQLAllKinds, TSQLRecord, "Test")
 public:
  int32_t Int = 0;
  uint32_t UInt = 0;
  TTestColor Color = kav_test::tcRed;
  bool Flag = false;
  TSet<TTestColor> Colors;
  char16_t Letter = 0;
  int64_t Big = 0;
  TTimeLog Stamp;
  TModTime Modified;
  TCreateTime Created;
  Currency Price;
  double Ratio = 0;
  TDateTime Moment;
  RawUTF8 Text;
  WinAnsiString Ansi;
  RawUnicode Utf16;
  TSQLRawBlob Blob;
  WideString Wide;
  KavUnicode Unicode;
  std::vector<int32_t> Numbers;
  Variant Any;
  TNullableInteger MaybeInt;
  TNullableUTF8Text MaybeText;
  TIDOf<TSQLTestTarget> Target;
  TRecordReference Ref;
  TRecordVersion Version;
  TSessionUserID Owner;
  TTestPoint Point;
  static void Publish(TClassPublisher<TSQLAllKinds>& p) {
    p.Field("Int", &Self::Int).Field("UInt", &Self::UInt).Field("Color", &Self::Color);
    p.Field("Flag", &Self::Flag).Field("Colors", &Self::Colors).Field("Letter", &Self::Letter);
    p.Field("Big", &Self::Big).Field("Stamp", &Self::Stamp).Field("Modified", &Self::Modified);
    p.Field("Created", &Self::Created).Field("Price", &Self::Price).Field("Ratio", &Self::Ratio);
    p.Field("Moment", &Self::Moment).Field("Text", &Self::Text).Width(10).Unique();
    p.Field("Ansi", &Self::Ansi).Field("Utf16", &Self::Utf16).Field("Blob", &Self::Blob);
    p.Field("Wide", &Self::Wide).Field("Unicode", &Self::Unicode);
    p.Field("Numbers", &Self::Numbers).Field("Any", &Self::Any);
    p.Field("MaybeInt", &Self::MaybeInt).Field("MaybeText", &Self::MaybeText);
    p.Field("Target", &Self::Target).Field("Ref", &Self::Ref).Field("Version", &Self::Version);
    p.Field("Owner", &Self::Owner).Field("Point", &Self::Point);
  }
};

const TSQLPropInfo& FieldOf(std::string_view name) {
  const TSQLPropInfo* f = TSQLRecord::RecordPropsOf<TSQLAllKinds>().Fields().ByName(name);
  EXPECT_NE(f, nullptr) << name;
  return *f;
}

TEST(TabrixPropInfo, KindAndDescriptorOfEachDeclaredType) {
  struct Case {
    const char* field;
    TSQLFieldType kind;
    std::string_view descriptor;
    TSQLDBFieldType stored;
  } cases[] = {
      {"Int", sftInteger, "TSQLPropInfoRTTIInt32", ftInt64},
      {"UInt", sftInteger, "TSQLPropInfoRTTIInt32", ftInt64},
      {"Color", sftEnumerate, "TSQLPropInfoRTTIEnum", ftInt64},
      {"Flag", sftBoolean, "TSQLPropInfoRTTIEnum", ftInt64},
      {"Colors", sftSet, "TSQLPropInfoRTTISet", ftInt64},
      {"Letter", sftUTF8Text, "TSQLPropInfoRTTIChar", ftUTF8},
      {"Big", sftInteger, "TSQLPropInfoRTTIInt64", ftInt64},
      {"Stamp", sftTimeLog, "TSQLPropInfoRTTITimeLog", ftInt64},
      {"Modified", sftModTime, "TSQLPropInfoRTTITimeLog", ftInt64},
      {"Created", sftCreateTime, "TSQLPropInfoRTTITimeLog", ftInt64},
      {"Price", sftCurrency, "TSQLPropInfoRTTICurrency", ftCurrency},
      {"Ratio", sftFloat, "TSQLPropInfoRTTIDouble", ftDouble},
      {"Moment", sftDateTime, "TSQLPropInfoRTTIDateTime", ftDate},
      {"Text", sftUTF8Text, "TSQLPropInfoRTTIRawUTF8", ftUTF8},
      {"Ansi", sftAnsiText, "TSQLPropInfoRTTIAnsi", ftUTF8},
      {"Utf16", sftUTF8Text, "TSQLPropInfoRTTIRawUnicode", ftUTF8},
      {"Blob", sftBlob, "TSQLPropInfoRTTIRawBlob", ftBlob},
      {"Wide", sftUTF8Text, "TSQLPropInfoRTTIWide", ftUTF8},
      {"Unicode", sftUTF8Text, "TSQLPropInfoRTTIUnicode", ftUTF8},
      {"Numbers", sftBlobDynArray, "TSQLPropInfoRTTIDynArray", ftBlob},
      {"Any", sftVariant, "TSQLPropInfoRTTIVariant", ftUTF8},
      {"MaybeInt", sftNullable, "TSQLPropInfoRTTIVariant", ftInt64},
      {"MaybeText", sftNullable, "TSQLPropInfoRTTIVariant", ftUTF8},
      {"Target", sftID, "TSQLPropInfoRTTIID", ftInt64},
      {"Ref", sftRecord, "TSQLPropInfoRTTIRecordReference", ftInt64},
      {"Version", sftRecordVersion, "TSQLPropInfoRTTIRecordVersion", ftInt64},
      {"Owner", sftSessionUserID, "TSQLPropInfoRTTIInt64", ftInt64},
      {"Point", sftUTF8Custom, "TSQLPropInfoCustomJSON", ftUTF8},
  };
  for (const Case& c : cases) {
    const TSQLPropInfo& f = FieldOf(c.field);
    EXPECT_EQ(f.SQLFieldType(), c.kind) << c.field;
    EXPECT_EQ(f.ClassName(), c.descriptor) << c.field;
    EXPECT_EQ(f.SQLDBFieldType(), c.stored) << c.field;
  }
  EXPECT_EQ(FieldOf("MaybeInt").SQLFieldTypeStored(), sftInteger);
  EXPECT_EQ(FieldOf("Text").FieldWidth(), 10);
  EXPECT_TRUE(FieldOf("Text").IsUnique());
  EXPECT_EQ(FieldOf("Target").GetSQLFieldRTTITypeName(), "TSQLTestTarget");
  EXPECT_EQ(FieldOf("Int").GetSQLFieldRTTITypeName(), "Integer");
  EXPECT_EQ(GetSQLFieldTypeName(sftSessionUserID), "sftSessionUserID");
  EXPECT_EQ(SQLFieldTypeColumnText(sftDateTime), " TEXT COLLATE ISO8601, ");
}

// The binary form of one field, read back into a fresh record.
RawByteString BinaryOf(const TSQLPropInfo& f, const TSQLRecord& r) {
  TRawByteStringStream s;
  {
    TFileBufferWriter W(s);
    f.GetBinary(&r, W);
    W.Flush();
  }
  return s.DataString();
}

RawUTF8 JSONOf(const TSQLPropInfo& f, const TSQLRecord& r,
               TJSONSerializerSQLRecordOptions o = {}) {
  auto W = TTextWriter::CreateOwnedStream();
  f.GetJSONValues(&r, *W, o);
  return W->Text();
}

TEST(TabrixPropInfo, ConversionsOfEachKind) {
  struct Case {
    const char* field;
    const char* input;
    bool wasString;
    const char* text;  // GetValue(ToSQL false)
    bool quoted;
    const char* sql;  // GetValue(ToSQL true)
    const char* json;
  } cases[] = {
      {"Int", " -12", false, "-12", false, "-12", "-12"},
      {"Int", "abc", false, "0", false, "0", "0"},
      {"UInt", "4000000000", false, "4000000000", false, "4000000000", "4000000000"},
      {"Color", "tcBlue", true, "2", false, "2", "2"},
      {"Color", "green", true, "1", false, "1", "1"},  // without its lower-case prefix
      {"Color", "7", false, "0", false, "0", "0"},     // above the highest value
      {"Flag", "yes", true, "true", false, "1", "true"},
      {"Flag", "TRUE", true, "true", false, "1", "true"},
      {"Flag", "1", false, "true", false, "1", "true"},
      {"Flag", "no", true, "false", false, "0", "false"},
      {"Flag", "", true, "false", false, "0", "false"},
      {"Colors", "5", false, "5", false, "5", "5"},
      {"Letter", "\xC3\xA9t\xC3\xA9", true, "\xC3\xA9", true, "\xC3\xA9", "\"\xC3\xA9\""},
      {"Letter", "\xF0\x9F\x98\x80", true, "?", true, "?", "\"?\""},  // beyond U+FFFF
      {"Big", "-9223372036854775808", false, "-9223372036854775808", false,
       "-9223372036854775808", "-9223372036854775808"},
      {"Price", "12.3456", false, "12.3456", false, "12.3456", "12.3456"},
      {"Price", "1.50", false, "1.50", false, "1.50", "1.5"},
      {"Ratio", "abc", false, "0", false, "0", "0"},
      {"Ratio", "1.5", false, "1.5", false, "1.5", "1.5"},
      {"Moment", "2016-05-01", true, "2016-05-01", true, "2016-05-01", "\"2016-05-01\""},
      {"Moment", "2016-05-01T10:20:30", true, "2016-05-01T10:20:30", true, "2016-05-01T10:20:30",
       "\"2016-05-01T10:20:30\""},
      {"Moment", "", true, "", true, "", "\"\""},
      {"Text", "a\"b\\c", true, "a\"b\\c", true, "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"Ansi", "\xC3\xA9t\xC3\xA9", true, "\xC3\xA9t\xC3\xA9", true, "\xC3\xA9t\xC3\xA9",
       "\"\xC3\xA9t\xC3\xA9\""},
      {"Utf16", "\xC3\xA9", true, "\xC3\xA9", true, "\xC3\xA9", "\"\xC3\xA9\""},
      {"Wide", "\xE2\x82\xAC", true, "\xE2\x82\xAC", true, "\xE2\x82\xAC", "\"\xE2\x82\xAC\""},
      {"Unicode", "x", true, "x", true, "x", "\"x\""},
      {"Blob", "X'010203'", true, "\xEF\xBF\xB0" "AQID", true, "X'010203'",
       "\"\xEF\xBF\xB0" "AQID\""},
      {"Blob", "", true, "null", false, "null", "null"},
      {"Any", "{\"a\":1}", true, "{\"a\":1}", true, "{\"a\":1}", "{\"a\":1}"},
      {"Any", "12", false, "12", false, "12", "12"},
      {"Any", "", false, "null", false, "null", "null"},
      // a nullable number never holds a text: nothing unquoted can be injected
      {"MaybeInt", "1 OR 1=1", true, "null", false, "null", "null"},
      {"MaybeInt", "0],\"x\":[", true, "null", false, "null", "null"},
      {"MaybeInt", "42", false, "42", false, "42", "42"},
      {"MaybeText", "42", true, "42", true, "42", "\"42\""},
      {"Target", "5000000000", false, "5000000000", false, "5000000000", "5000000000"},
      {"Numbers", "[1,2,3]", true, nullptr, true, nullptr, nullptr},
      {"Point", "{\"X\":1,\"Y\":2}", true, "{\"X\":1,\"Y\":2}", false, "{\"X\":1,\"Y\":2}",
       "{\"X\":1,\"Y\":2}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " <- " + c.input);
    const TSQLPropInfo& f = FieldOf(c.field);
    TSQLAllKinds r;
    f.SetValue(&r, std::string_view(c.input), c.wasString);
    bool quoted = !c.quoted;
    if (c.text) {
      EXPECT_EQ(f.GetValue(&r, false, &quoted), c.text);
      EXPECT_EQ(quoted, c.quoted);
    }
    if (c.sql) EXPECT_EQ(f.GetValue(&r, true), c.sql);
    if (c.json) EXPECT_EQ(JSONOf(f, r), c.json);
    // binary round trip gives the same value, and an equal hash
    RawByteString bin = BinaryOf(f, r);
    TSQLAllKinds back;
    auto* p = reinterpret_cast<const uint8_t*>(bin.data());
    EXPECT_EQ(f.SetBinary(&back, p, p + bin.size()), p + bin.size());
    EXPECT_EQ(f.CompareValue(&r, &back, false), 0);
    EXPECT_EQ(f.GetHash(&r, false), f.GetHash(&back, false));
    // a truncated binary form is refused, never read past its end
    if (!bin.empty()) EXPECT_EQ(f.SetBinary(&back, p, p + bin.size() - 1), nullptr);
    // text copy into another instance
    TSQLAllKinds copy;
    f.CopyValue(&r, &copy);
    EXPECT_EQ(f.CompareValue(&r, &copy, false), 0);
  }
}

TEST(TabrixPropInfo, BinaryContentAsText) {
  struct Case {
    const char* text;
    std::string_view bytes;
  } cases[] = {
      {"x'0A'", "\x0A"},
      {"\xEF\xBF\xB0" "Cg==", "\x0A"},
      {"X'ZZ'", "X'ZZ'"},  // not hexadecimal: the text itself
      {"\xEF\xBF\xB0" "!!", "\xEF\xBF\xB0!!"},
      {"", ""},
      {"plain", "plain"},
  };
  for (const Case& c : cases) {
    RawByteString bytes;
    TextToBinary(c.text, bytes);
    EXPECT_EQ(std::string_view(bytes), c.bytes) << c.text;
  }
  RawUTF8 text;
  bool wasString = true;
  BinaryToText("", true, text, &wasString);
  EXPECT_EQ(text, "null");
  EXPECT_FALSE(wasString);
  BinaryToText("\x01\x02\x03", true, text, &wasString);
  EXPECT_EQ(text, "X'010203'");
  EXPECT_TRUE(wasString);
}

TEST(TabrixPropInfo, NormalizeValue) {
  struct Case {
    const char* field;
    const char* input;
    const char* normalized;
  } cases[] = {
      {"Ratio", "abc", ""},          {"Ratio", "1.50", "1.5"},  {"Int", "12x", ""},
      {"Int", " 7", "7"},            {"Color", "tcGreen", "1"}, {"Color", "9", ""},
      {"Big", "-5", "-5"},           {"Price", "3.10", "3.10"}, {"Moment", "20160501", "2016-05-01"},
      {"Flag", "yes", "1"},
  };
  for (const Case& c : cases) {
    RawUTF8 v = c.input;
    FieldOf(c.field).NormalizeValue(v);
    EXPECT_EQ(v, c.normalized) << c.field << " " << c.input;
  }
}

TEST(TabrixPropInfo, ComparisonsNeverOverflow) {
  TSQLAllKinds a, b;
  a.UInt = 0;
  b.UInt = 4000000000u;
  EXPECT_LT(FieldOf("UInt").CompareValue(&a, &b, false), 0);
  a.Int = -2000000000;
  b.Int = 2000000000;
  EXPECT_LT(FieldOf("Int").CompareValue(&a, &b, false), 0);
  EXPECT_GT(FieldOf("Int").CompareValue(&b, &a, false), 0);
  a.Price = Currency::FromRaw(INT64_MIN + 1);
  b.Price = Currency::FromRaw(INT64_MAX);
  EXPECT_LT(FieldOf("Price").CompareValue(&a, &b, false), 0);
  a.Big = INT64_MIN;
  b.Big = 1;
  EXPECT_LT(FieldOf("Big").CompareValue(&a, &b, false), 0);
  a.Ratio = 1.0;
  b.Ratio = 1.0 + 1e-14;
  EXPECT_EQ(FieldOf("Ratio").CompareValue(&a, &b, false), 0);
  EXPECT_EQ(FieldOf("Ratio").GetHash(&a, false), FieldOf("Ratio").GetHash(&b, false));
}

TEST(TabrixPropInfo, CaseInsensitiveEqualValuesHashEqual) {
  struct Case {
    const char* a;
    const char* b;
  } cases[] = {{"abc", "ABC"}, {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},  // été / ÉTÉ
               {"\xD0\xB4\xD0\xB0", "\xD0\x94\xD0\x90"}};                  // да / ДА
  for (const Case& c : cases) {
    TSQLAllKinds a, b;
    a.Text = c.a;
    b.Text = c.b;
    const TSQLPropInfo& f = FieldOf("Text");
    EXPECT_EQ(f.CompareValue(&a, &b, true), 0) << c.a;
    EXPECT_EQ(f.GetHash(&a, true), f.GetHash(&b, true)) << c.a;
    EXPECT_NE(f.CompareValue(&a, &b, false), 0) << c.a;
    a.Any = Variant(c.a);
    b.Any = Variant(c.b);
    EXPECT_EQ(FieldOf("Any").GetHash(&a, true), FieldOf("Any").GetHash(&b, true)) << c.a;
  }
  // integers and floats that compare equal hash equal in a variant
  TSQLAllKinds i, d;
  i.Any = Variant(int64_t(3));
  d.Any = Variant(3.0);
  EXPECT_EQ(FieldOf("Any").CompareValue(&i, &d, false), 0);
  EXPECT_EQ(FieldOf("Any").GetHash(&i, false), FieldOf("Any").GetHash(&d, false));
}

TEST(TabrixPropInfo, ReferencesKeepAll64Bits) {
  TSQLAllKinds r, back;
  r.Target = TID(int64_t(1) << 40);
  const TSQLPropInfo& f = FieldOf("Target");
  EXPECT_EQ(f.GetValue(&r, false), "1099511627776");
  RawByteString bin = BinaryOf(f, r);
  auto* p = reinterpret_cast<const uint8_t*>(bin.data());
  f.SetBinary(&back, p, p + bin.size());
  EXPECT_EQ(back.Target.Value.Value, int64_t(1) << 40);
}

TEST(TabrixPropInfo, SQLValues) {
  TSQLAllKinds r;
  r.Price = Currency::FromRaw(15000);
  r.Ratio = 2.5;
  r.Blob = "\x01\x02";
  r.Text = "x";
  TSQLVar v;
  RawByteString temp;
  FieldOf("Price").GetFieldSQLVar(&r, v, temp);
  EXPECT_EQ(v.VType, ftCurrency);
  EXPECT_EQ(v.VCurrency, 15000);
  FieldOf("Blob").GetFieldSQLVar(&r, v, temp);
  EXPECT_EQ(v.VType, ftBlob);
  EXPECT_EQ(v.VBlobLen, 2u);
  FieldOf("Text").GetFieldSQLVar(&r, v, temp);
  EXPECT_EQ(v.VType, ftUTF8);
  EXPECT_STREQ(v.VText, "x");
  // cross-type rules: a double takes a currency amount, a currency a double
  TSQLVar in;
  in.VType = ftCurrency;
  in.VCurrency = 25000;
  EXPECT_TRUE(FieldOf("Ratio").SetFieldSQLVar(&r, in));
  EXPECT_DOUBLE_EQ(r.Ratio, 2.5);
  in.VType = ftDouble;
  in.VDouble = 1.23456;
  EXPECT_TRUE(FieldOf("Price").SetFieldSQLVar(&r, in));
  EXPECT_EQ(r.Price.Raw, 12346);
  in.VType = ftNull;
  EXPECT_TRUE(FieldOf("MaybeInt").SetFieldSQLVar(&r, in));
  EXPECT_TRUE(r.MaybeInt.IsNull());
}

// A SQL double or integer that does not fit the property is refused, the
// value kept: the conversion would be undefined (or wrap).
TEST(TabrixPropInfo, SQLValuesAtTheEdgeOfTheirRange) {
  const double two63 = 9223372036854775808.0;  // 2^63
  const double below = std::nextafter(two63, 0.0);
  struct Case {
    const char* field;
    TSQLDBFieldType type;
    double d;
    int64_t i;
    bool accepted;
    int64_t stored;  // what the field holds afterwards
  } cases[] = {
      {"Big", ftDouble, -two63, 0, true, INT64_MIN},
      {"Big", ftDouble, std::nextafter(-two63, -1e300), 0, false, 7},
      {"Big", ftDouble, below, 0, true, int64_t(below)},
      {"Big", ftDouble, two63, 0, false, 7},
      {"Big", ftDouble, 1e300, 0, false, 7},
      {"Big", ftDouble, -2.9, 0, true, -2},
      {"Big", ftDouble, std::nan(""), 0, false, 7},
      {"Int", ftDouble, -two63, 0, true, 0},  // the low 32 bits of -2^63
      {"Int", ftDouble, two63, 0, false, 7},
      {"Int", ftDouble, std::numeric_limits<double>::infinity(), 0, false, 7},
      {"Price", ftInt64, 0, INT64_MAX / 10000, true, INT64_MAX / 10000 * 10000},
      {"Price", ftInt64, 0, INT64_MAX / 10000 + 1, false, 7},
      {"Price", ftInt64, 0, INT64_MIN / 10000, true, INT64_MIN / 10000 * 10000},
      {"Price", ftInt64, 0, INT64_MIN / 10000 - 1, false, 7},
      // The largest amounts a double gives below 2^63 / 10000, and the next.
      {"Price", ftDouble, 922337203685477.5, 0, true, 9223372036854774784},
      {"Price", ftDouble, 922337203685477.6, 0, false, 7},
  };
  for (const Case& c : cases) {
    TSQLAllKinds r;
    r.Big = 7;
    r.Int = 7;
    r.Price = Currency::FromRaw(7);
    TSQLVar in;
    in.VType = c.type;
    if (c.type == ftDouble)
      in.VDouble = c.d;
    else
      in.VInt64 = c.i;
    EXPECT_EQ(FieldOf(c.field).SetFieldSQLVar(&r, in), c.accepted) << c.field << " " << c.d;
    int64_t stored = std::string_view(c.field) == "Big"   ? r.Big
                     : std::string_view(c.field) == "Int" ? r.Int
                                                          : r.Price.Raw;
    EXPECT_EQ(stored, c.stored) << c.field << " " << c.d << " " << c.i;
  }
}

TEST(TabrixPropInfo, DynamicArrayForms) {
  TSQLAllKinds r;
  const TSQLPropInfo& f = FieldOf("Numbers");
  f.SetValue(&r, std::string_view("[1,2,3]"), true);
  ASSERT_EQ(r.Numbers.size(), 3u);
  RawUTF8 text = f.GetValue(&r, false);
  EXPECT_TRUE(text.starts_with("\xEF\xBF\xB0"));
  TSQLAllKinds back;
  f.SetValue(&back, std::string_view(text), true);  // marker + Base64 of the binary form
  EXPECT_EQ(back.Numbers, r.Numbers);
  EXPECT_EQ(JSONOf(f, r, {jwoAsJsonNotAsString}), "[1,2,3]");
  f.SetValue(&back, nullptr, 0, false);
  EXPECT_TRUE(back.Numbers.empty());
}

class TSQLWithID : public TSQLRecord {
  KAV_CLASS(TSQLWithID, TSQLRecord, "Test")
 public:
  int32_t RowID = 0;
  KAV_PUBLISH(RowID)
};

class TSQLDuplicated : public TSQLRecord {
  KAV_CLASS(TSQLDuplicated, TSQLRecord, "Test")
 public:
  int32_t A = 0, B = 0;
  static void Publish(TClassPublisher<TSQLDuplicated>& p) {
    p.Field("Name", &Self::A).Field("NAME", &Self::B);
  }
};

TEST(TabrixPropInfo, ListErrorsAndLookups) {
  EXPECT_THROW(TSQLPropInfoList(TSQLWithID::StaticClassInfo(),
                                {pilRaiseEORMExceptionIfNotHandled}),
               EModelException);
  EXPECT_THROW(TSQLPropInfoList(TSQLDuplicated::StaticClassInfo(), {}), EModelException);
  const TSQLPropInfoList& list = TSQLRecord::RecordPropsOf<TSQLAllKinds>().Fields();
  EXPECT_EQ(list.IndexByName("text"), 13);  // binary search over more than 4 names
  EXPECT_EQ(list.IndexByName("nope"), -1);
  EXPECT_EQ(list.IndexByName(""), -1);
  EXPECT_EQ(list.IndexByNameOrExcept("RowID"), -1);
  EXPECT_THROW(list.IndexByNameOrExcept("nope"), EORMException);
  EXPECT_THROW(list.Items(list.Count()), EORMException);
  EXPECT_EQ(list.Items(0)->GetNameDisplay(), "Int");
  EXPECT_EQ(FieldOf("MaybeText").GetNameDisplay(), "Maybe Text");
}

}  // namespace
}  // namespace kav
