// Document variants: parsing and typing, writing, look-ups, changes, copies,
// late-bound access and the variant machinery (writer, binary form, reader).
#include "core/KavDocVariant.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/KavCase.h"
#include "core/KavJSONObjectReader.h"
#include "core/KavJSONReader.h"
#include "core/KavVariantBinary.h"
#include "core/KavVariantText.h"

namespace kav {
namespace {

// A failed parse is reported as a test failure without stopping the test, and the document is
// returned as the parse left it.
TDocVariantData Parse(std::string_view json, TDocVariantOptions options = {}) {
  TDocVariantData doc;
  EXPECT_TRUE(doc.InitJSON(json, options)) << json;
  return doc;
}

// Reports a value that has no integer form. A value beyond 32 bits would be cut down without
// notice, so use it for small numbers.
int32_t Int(const Variant& v) {
  int64_t i = 0;
  EXPECT_TRUE(v.ToInt64(i));
  return int32_t(i);
}

// --- parsing and value typing -------------------------------------------------

TEST(DocVariantJSON, ParsesObjectWithTypedValues) {
  TDocVariantData doc = Parse(R"({"a":1,"b":[true,null,"x",1.5,12345678901,0.123456]})");
  ASSERT_EQ(doc.Kind(), dvObject);
  ASSERT_EQ(doc.Count(), 2);
  EXPECT_EQ(doc.Names()[0], "a");
  EXPECT_EQ(doc.Value(0).VType(), varInteger);
  const TDocVariantData& b = DocVariantData(doc.Value(1));
  ASSERT_EQ(b.Kind(), dvArray);
  ASSERT_EQ(b.Count(), 6);
  // The types follow the value: 1.5 fits the four decimals of a currency, 12345678901 exceeds 32
  // bits, and 0.123456 has too many decimals for a currency and becomes a double.
  const uint16_t expected[] = {varBoolean, varNull, varString, varCurrency, varInt64, varDouble};
  for (int i = 0; i < 6; i++) EXPECT_EQ(b.Value(i).VType(), expected[i]) << i;
  // A currency is an integer scaled by 10000, so 1.5 is held as 15000.
  EXPECT_EQ(b.Value(3).Data().VCurrency, 15000);
  EXPECT_EQ(b.Value(4).Data().VInt64, 12345678901);
  EXPECT_EQ(*b.Value(2).AsUTF8(), "x");
  EXPECT_EQ(doc.ToJSON(), R"({"a":1,"b":[true,null,"x",1.5,12345678901,0.123456]})");
}

TEST(DocVariantJSON, NumberTypingNeverLosesValues) {
  // The rows sit on both sides of each limit: 2147483647 is the last 32-bit integer, and
  // 922337203685477.5807 is the largest 64-bit integer divided by 10000, so one more unit in the
  // last place makes it a double. An exponent gives a double even for a whole number, as with 1e3.
  // The written form is listed apart because doubles are written with at most 15 significant
  // digits.
  struct Case {
    const char* json;
    uint16_t type;
    const char* written;
  } cases[] = {
      {"2147483647", varInteger, "2147483647"},
      {"-2147483648", varInteger, "-2147483648"},
      {"2147483648", varInt64, "2147483648"},
      // 19 digits with a sign: still an exact integer.
      {"-1234567890123456789", varInt64, "-1234567890123456789"},
      {"9223372036854775807", varInt64, "9223372036854775807"},
      {"-9223372036854775808", varInt64, "-9223372036854775808"},
      // Beyond 64 bits: a double, never a wrapped integer.
      {"9223372036854775808", varDouble, "9.22337203685478E18"},
      {"12345678901234567890", varDouble, "1.23456789012346E19"},
      {"-0.5", varCurrency, "-0.5"},
      {"922337203685477.5807", varCurrency, "922337203685477.5807"},
      // Out of the currency range: a double.
      {"1000000000000000.5", varDouble, "1E15"},
      {"922337203685477.5808", varDouble, "922337203685478"},
      {"1.23456", varDouble, "1.23456"},
      {"1e3", varDouble, "1000"},
      // Beyond the range of a double: the digits are kept as text.
      {"1e999", varString, "\"1e999\""},
      {"0", varInteger, "0"},
      {"-0", varInteger, "0"},
  };
  for (const Case& c : cases) {
    // The number is wrapped in an array so that it goes through the typing of document items
    // rather than being read as a document.
    TDocVariantData doc = Parse(std::string("[") + c.json + "]");
    ASSERT_EQ(doc.Count(), 1) << c.json;
    EXPECT_EQ(doc.Value(0).VType(), c.type) << c.json;
    EXPECT_EQ(doc.ToJSON(), std::string("[") + c.written + "]") << c.json;
  }
  // Quoted numbers stay text; the plain value reader follows the same rules.
  EXPECT_EQ(Parse(R"(["12"])").Value(0).VType(), varString);
  // The item typer works on a text outside any document. A leading zero makes "0123" a text here,
  // while the document parser refuses an unquoted 01 outright.
  Variant v;
  TypeJSONItem(v, "-1234567890123456789", false);
  EXPECT_EQ(v.VType(), varInt64);
  TypeJSONItem(v, "0123", false);
  EXPECT_EQ(v.VType(), varString);
}

TEST(DocVariantJSON, NullAndEndOfDocument) {
  TDocVariantData doc = Parse("null");
  // A parsed null is an object without entries and is written as {}. That differs from an
  // undefined document, which is written as null.
  EXPECT_EQ(doc.Kind(), dvObject);
  EXPECT_EQ(doc.ToJSON(), "{}");
  EXPECT_EQ(Parse("NULL").Kind(), dvObject);

  // Parsing in place needs a writable buffer, hence the RawUTF8 rather than a literal. The input
  // also shows that spaces, single quotes and unquoted names are accepted.
  RawUTF8 text = R"(  {"a" : [1, 2 ] , 'b': "q", c:{}} , next)";
  char eoo = 0;
  // Reports through eoo the character that ended the document and returns the position after it
  // and the following space, so a caller can go on with the next value.
  char* after = doc.InitJSONInPlace(text.data(), {}, &eoo);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(eoo, ',');
  EXPECT_STREQ(after, "next");
  EXPECT_EQ(doc.ToJSON(), R"({"a":[1,2],"b":"q","c":{}})");
}

TEST(DocVariantJSON, InvalidInputFailsWithoutRaising) {
  // Covers empty text, missing or extra separators, names without values, malformed numbers and
  // literals, mismatched brackets, and input that ends inside a value or a name.
  const char* bad[] = {"",      "x",         "[1,]",     "[1 2]", "{\"a\"}", "{\"a\":}",
                       "{:2}",  "[\"abc]",   "[1,[2,3]", "[01]",  "[-]",     "{\"a\":1",
                       "[tru]", "{\"a\":1]", "{\"a\":",  "{a:"};
  for (const char* json : bad) {
    TDocVariantData doc;
    EXPECT_FALSE(doc.InitJSON(json)) << json;
  }
  // The variant-level constructor has no status to return, so a failed parse shows as a null
  // variant.
  EXPECT_TRUE(TDocVariant::NewJSON("[1").IsNull());
}

TEST(DocVariantJSON, NestingDepthIsBounded) {
  // Builds depth opening brackets, one number and as many closing ones, so depth 2 gives [[1]].
  auto nested = [](int depth) {
    return std::string(size_t(depth), '[') + "1" + std::string(size_t(depth), ']');
  };
  TDocVariantData doc;
  EXPECT_TRUE(doc.InitJSON(nested(JSONMaxNestingDepth)));
  EXPECT_FALSE(doc.InitJSON(nested(JSONMaxNestingDepth + 1)));
  EXPECT_FALSE(doc.InitJSON(nested(100000)));  // no stack exhaustion either
  // Repeats the check with objects, whose nesting must count against the same bound as that of
  // arrays.
  std::string objects;
  for (int i = 0; i < 100000; i++) objects += "{\"a\":";
  objects += "1" + std::string(100000, '}');
  EXPECT_FALSE(doc.InitJSON(objects));
}

TEST(DocVariantJSON, ParseWithinStringOption) {
  const char* json = R"({"a":"{\"b\":[1,2]}","c":"[not json","d":"plain"})";
  TDocVariantData plain = Parse(json);
  EXPECT_EQ(plain.Value(0).VType(), varString);
  // A text becomes a document when it parses as one. "[not json" begins like an array but fails,
  // so it keeps its type and content, and the parse as a whole still succeeds.
  TDocVariantData within = Parse(json, {dvoJSONObjectParseWithinString});
  EXPECT_EQ(within.ToJSON(), R"({"a":{"b":[1,2]},"c":"[not json","d":"plain"})");
}

TEST(DocVariantJSON, EscapesRoundTrip) {
  const char* json = R"({"t\"ab":"a\\b\n\u00e9\t\"q\"","u":"\u0001"})";
  TDocVariantData doc = Parse(json);
  EXPECT_EQ(doc.Names()[0], "t\"ab");
  EXPECT_EQ(*doc.Value(0).AsUTF8(), "a\\b\n\xC3\xA9\t\"q\"");
  // Compares the second output with the first and not with the source, since the writer may escape
  // a character differently from the input and still mean the same text.
  TDocVariantData again = Parse(doc.ToJSON());
  EXPECT_EQ(again.ToJSON(), doc.ToJSON());
}

// --- writing -----------------------------------------------------------------------

TEST(DocVariantWrite, ExtendedFormFollowsOptionsAndWriter) {
  const char* json = R"({"a":1,"b c":[{"d":2}],"_e1":"x"})";
  // In the extended form a name loses its quotes if it reads as an identifier. "b c" holds a space
  // and keeps them, and the option reaches the nested object too.
  EXPECT_EQ(Parse(json, {dvoSerializeAsExtendedJson}).ToJSON(), R"({a:1,"b c":[{d:2}],_e1:"x"})");
  // A writer forcing a form wins over the document's option.
  TDocVariantData ext = Parse(json, {dvoSerializeAsExtendedJson});
  auto w = TTextWriter::CreateOwnedStream();
  w->SetCustomOptions(twoForceJSONStandard);
  w->AddVariant(ext.AsVariant());
  EXPECT_EQ(w->Text(), json);
  TDocVariantData std = Parse(json);
  auto x = TTextWriter::CreateOwnedStream();
  x->SetCustomOptions(twoForceJSONExtended);
  x->AddVariant(std.AsVariant());
  // Adding the same variant twice shows that the forced form lasts for the writer's life and that
  // AddVariant puts no separator between the values.
  x->AddVariant(std.AsVariant());
  EXPECT_EQ(x->Text(), R"({a:1,"b c":[{d:2}],_e1:"x"}{a:1,"b c":[{d:2}],_e1:"x"})");
  // The option lasts for its document only.
  auto y = TTextWriter::CreateOwnedStream();
  // The first document switches the writer to its own extended form while it is written. If the
  // writer did not restore its options, the second document would come out with unquoted names.
  TTextWriterOptions before = y->CustomOptions();
  y->AddVariant(ext.AsVariant());
  y->AddVariant(std.AsVariant());
  EXPECT_EQ(y->CustomOptions(), before);
  EXPECT_EQ(y->Text(), std::string(R"({a:1,"b c":[{d:2}],_e1:"x"})") + json);
}

TEST(DocVariantWrite, UndefinedIsNullAndLayoutFormats) {
  TDocVariantData doc;
  EXPECT_EQ(doc.ToJSON(), "null");
  // Init without a kind leaves the document undefined, so it is still written as null. The kind is
  // settled by the first addition.
  doc.Init();
  EXPECT_EQ(doc.ToJSON(), "null");
  EXPECT_EQ(VariantToJSON(doc.AsVariant()), "null");
  doc.AddValue("a", Variant(1));
  // The two arguments are a prefix and a suffix put around the JSON, so the expected text has one
  // outer pair of parentheses.
  EXPECT_EQ(doc.ToJSON("(", ")"), R"(({"a":1}))");
  doc.AddValue("inf", Variant(std::numeric_limits<double>::infinity()));
  EXPECT_EQ(doc.ToJSON(), R"({"a":1,"inf":null})");  // JSON has no infinities
  doc.Delete("inf");
  // Checks that the readable layout breaks lines, without fixing its exact indentation.
  EXPECT_NE(doc.ToJSON({}, {}, jsonHumanReadable).find('\n'), std::string::npos);
  Variant text("x");
  auto w = TTextWriter::CreateOwnedStream();
  // Calls the handler directly with a text variant, which is not its type. Reaching the failure
  // line means that no exception was raised, and the 256 in the message is the type code of a
  // text.
  try {
    TDocVariant::Handler().ToJSON(text.Data(), *w);
    ADD_FAILURE();
  } catch (const EKavException& e) {
    EXPECT_STREQ(e.what(), "Unexpected variant type 256");
  }
}

// --- reading -------------------------------------------------------------------------

TEST(DocVariantRead, NamesFollowTheCaseOption) {
  // Names match whatever the case of their letters unless dvoNameCaseSensitive is set. "@" (0x40)
  // and "`" (0x60) differ by the same bit as "A" and "a", so a fold that masks this bit without
  // checking for a letter would wrongly match them.
  TDocVariantData doc = Parse(R"({"a":1,"b":[1,2]})");
  EXPECT_EQ(doc.GetValueIndex("A"), 0);
  EXPECT_EQ(Parse(R"({"a":1})", {dvoNameCaseSensitive}).GetValueIndex("A"), -1);
  // Only letters fold: "@" is not "`".
  EXPECT_EQ(Parse(R"({"@":1})").GetValueIndex("`"), -1);
  EXPECT_EQ(DocVariantData(doc.GetValueOrRaiseException("B")).Count(), 2);
}

TEST(DocVariantRead, ErrorsAndTheirOptionEscapes) {
  // Each case gets an object with one entry and an array with two, both parsed with the options
  // under test, and uses whichever it needs. The option for unknown properties covers names, on
  // arrays too, and the one for ranges covers indexes.
  struct Case {
    TDocVariantOptions options;
    std::function<void(const TDocVariantData&, const TDocVariantData&)> read;
    const char* message;  // nullptr: no exception
  } cases[] = {
      {{}, [](auto& o, auto&) { o.GetValueOrRaiseException("z"); }, "Unexpected \"z\" property"},
      {{dvoReturnNullForUnknownProperty},
       [](auto& o, auto&) { EXPECT_TRUE(o.GetValueOrRaiseException("z").IsNull()); },
       nullptr},
      {{},
       [](auto&, auto& a) { a.GetValueOrRaiseException("z"); },
       "Impossible to find \"z\" property in an array"},
      {{},
       [](auto&, auto& a) { a.GetValueOrRaiseException("5"); },
       "Out of range [5] property in an array"},
      {{dvoReturnNullForOutOfRangeIndex},
       [](auto&, auto& a) { EXPECT_TRUE(a.GetValueOrRaiseException("5").IsNull()); },
       nullptr},
      {{},
       [](auto&, auto& a) {
         Variant v;
         a.RetrieveValueOrRaiseException(7, v, false);
       },
       "Out of range Values[7] (count=2)"},
      {{},
       [](auto& o, auto&) { o.RetrieveNameOrRaiseException(3); },
       "Out of range Names[3] (count=1)"},
      {{dvoReturnNullForOutOfRangeIndex},
       [](auto& o, auto&) { EXPECT_EQ(o.RetrieveNameOrRaiseException(3), ""); },
       nullptr},
      {{dvoReturnNullForUnknownProperty},
       [](auto&, auto& a) { EXPECT_TRUE(a.GetValueOrRaiseException("z").IsNull()); },
       nullptr},
      {{dvoReturnNullForOutOfRangeIndex},
       [](auto&, auto& a) {
         // Starts as 1 so that the null check proves the out-of-range read overwrote the target
         // rather than leaving it alone.
         Variant v(1);
         a.RetrieveValueOrRaiseException(7, v, false);
         EXPECT_TRUE(v.IsNull());
       },
       nullptr},
      // Writing past the end always raises.
      {{dvoReturnNullForOutOfRangeIndex},
       [](auto&, auto& a) { const_cast<TDocVariantData&>(a).SetValueOrRaiseException(2, 0); },
       "Out of range Values[2] (count=2)"},
      // The late-bound getter reads as RetrieveValueOrRaiseException does.
      {{},
       [](auto& o, auto&) {
         Variant v;
         TDocVariant::Handler().GetProperty(v.Data(), o.Data(), "zz", false);
       },
       "Unexpected \"zz\" property"},
      {{dvoReturnNullForUnknownProperty},
       [](auto& o, auto&) {
         Variant v;
         EXPECT_TRUE(TDocVariant::Handler().GetProperty(v.Data(), o.Data(), "zz", false));
         EXPECT_TRUE(v.IsNull());
       },
       nullptr},
  };
  for (const Case& c : cases) {
    // Parsed anew for each case, because the options belong to the document and one case attempts
    // a write.
    TDocVariantData object = Parse(R"({"a":1})", c.options);
    TDocVariantData array = Parse("[10,20]", c.options);
    // On an array a name made of digits is taken as an index, so "1" gives the second item
    // whatever the options.
    EXPECT_EQ(Int(array.GetValueOrRaiseException("1")), 20);
    // Without an expected message the read must return normally, and the expectations inside the
    // lambda do the checking.
    if (!c.message) {
      c.read(object, array);
      continue;
    }
    try {
      c.read(object, array);
      ADD_FAILURE() << c.message;
    } catch (const EDocVariant& e) {
      EXPECT_STREQ(e.what(), c.message);
      EXPECT_EQ(e.ClassName(), "EDocVariant");
    }
  }
}

TEST(DocVariantRead, ConvertedMembersAndDefaults) {
  TDocVariantData doc = Parse(R"({"i":5,"big":5000000000,"d":2.5,"s":"x","b":true,"o":{"k":1}})");
  int32_t i = 0;
  int64_t l = 0;
  double d = 0;
  bool b = false;
  RawUTF8 s;
  const TDocVariantData* o = nullptr;
  EXPECT_TRUE(doc.GetAsInteger("i", i));
  EXPECT_EQ(i, 5);
  // 5000000000 is above 2147483647, so the getter returns false instead of giving a truncated
  // number.
  EXPECT_FALSE(doc.GetAsInteger("big", i));  // does not fit 32 bits
  EXPECT_TRUE(doc.GetAsInt64("big", l));
  EXPECT_EQ(l, 5000000000);
  // 2.5 is refused rather than rounded, since it has no exact integer form.
  EXPECT_FALSE(doc.GetAsInt64("d", l));
  // Doubles beyond 64 bits are refused before any cast (1e400 is infinite).
  TDocVariantData huge = Parse(R"({"a":1E27,"b":1e400,"c":-1e400,"e":9.2e18,"f":4e9})");
  // 1E27 is a double far beyond 64 bits. Numbers such as 1e400 exceed even a double, and by the
  // typing rules above they are kept as text. Neither kind may yield an integer.
  for (const char* name : {"a", "b", "c"}) {
    EXPECT_FALSE(huge.GetAsInt64(name, l)) << name;
    EXPECT_FALSE(huge.GetAsInteger(name, i)) << name;
  }
  // 9.2e18 is still below the 64-bit limit of about 9.223e18, so a whole double of this size
  // converts.
  EXPECT_TRUE(huge.GetAsInt64("e", l));
  EXPECT_EQ(l, int64_t(9.2e18));
  EXPECT_FALSE(huge.GetAsInteger("f", i));
  EXPECT_TRUE(doc.GetAsDouble("d", d));
  EXPECT_EQ(d, 2.5);
  EXPECT_TRUE(doc.GetAsBoolean("b", b));
  EXPECT_TRUE(b);
  // Asking for a nested document as text gives its JSON.
  EXPECT_TRUE(doc.GetAsRawUTF8("o", s));
  EXPECT_EQ(s, R"({"k":1})");
  EXPECT_TRUE(doc.GetAsDocVariant("o", o));
  EXPECT_EQ(o->Count(), 1);
  EXPECT_FALSE(doc.GetAsDocVariant("s", o));
  EXPECT_FALSE(doc.GetAsInteger("missing", i));
  // The three getters differ in what stands for a missing name: the caller's value, null or empty.
  // None of them raises, unlike GetValueOrRaiseException.
  EXPECT_EQ(Int(doc.GetValueOrDefault("missing", Variant(9))), 9);
  EXPECT_TRUE(doc.GetValueOrNull("missing").IsNull());
  EXPECT_TRUE(doc.GetValueOrEmpty("missing").IsEmpty());
  // Arrays give the default.
  EXPECT_EQ(Int(Parse("[1]").GetValueOrDefault("0", Variant(9))), 9);
}

TEST(DocVariantRead, PathLookup) {
  // Path steps follow the document's name rule, so "a.b.c" finds the member named "B".
  TDocVariantData doc = Parse(R"({"a":{"B":{"c":[1,2],"e":{}}},"b":[1,2]})");
  EXPECT_EQ(doc.GetValueByPath("a.b.c").BaseType(), varDocVariant);
  EXPECT_EQ(DocVariantData(doc.GetValueByPath("a.b.c")).Count(), 2);
  EXPECT_TRUE(doc.GetValueByPath("a.b.e").IsNull());  // a document with no entry
  EXPECT_TRUE(doc.GetValueByPath("a.x.c").IsEmpty());
  EXPECT_TRUE(doc.GetValueByPath("b.1").IsEmpty());  // arrays are not looked into by name
  EXPECT_TRUE(doc.GetValueByPath("a.b.c.d").IsEmpty());
  const Variant* p = doc.GetPVariantByPath("a.B.c");
  ASSERT_NE(p, nullptr);
  // The pointer leads to the stored value itself and not to a copy. Following index 0 from "a" to
  // "B" to "c" gives the same address.
  EXPECT_EQ(p, &DocVariantData(DocVariantData(doc.Value(0)).Value(0)).Value(0));
  // The pointer form reports a failed path as nullptr, where GetValueByPath returns an empty
  // variant.
  EXPECT_EQ(doc.GetPVariantByPath("b.1"), nullptr);
}

// --- changing ---------------------------------------------------------------------------

TEST(DocVariantChange, KindComesFromFirstAddition) {
  TDocVariantData doc;
  // The addition returns the index of the new item and turns the undefined document into an array,
  // after which named values are refused.
  EXPECT_EQ(doc.AddItem(Variant(5)), 0);
  EXPECT_EQ(doc.ToJSON(), "[5]");
  // The inner try checks the message and throws again, so that EXPECT_THROW can check the
  // exception type as well.
  EXPECT_THROW(
      {
        try {
          doc.AddValue("n", Variant(1));
        } catch (const EDocVariant& e) {
          EXPECT_STREQ(e.what(), "Unexpected \"n\" property name in an array");
          throw;
        }
      },
      EDocVariant);
  try {
    // Refused for the same reason as AddValue, but with a message of its own that names the
    // method.
    doc.AddOrUpdateValue("n", Variant(1));
    ADD_FAILURE();
  } catch (const EDocVariant& e) {
    EXPECT_STREQ(e.what(), "AddOrUpdateValue(\"n\") on an array");
  }
  TDocVariantData object;
  object.AddValue("a", Variant(1));
  try {
    object.AddItem(Variant(1));
    ADD_FAILURE();
  } catch (const EDocVariant& e) {
    EXPECT_STREQ(e.what(), "Unexpected array item added to an object");
  }
}

TEST(DocVariantChange, CapacityGrowsByAnEighthPlus32) {
  TDocVariantData doc;
  doc.Init();
  for (int i = 0; i < 16; i++) doc.AddValue("n" + std::to_string(i), Variant(i));
  // The first allocation holds 16 entries. A full block grows to its capacity plus an eighth plus
  // 32: 16 + 2 + 32 = 50 at the 17th entry.
  EXPECT_EQ(doc.Capacity(), 16u);
  doc.AddValue("n16", Variant(16));
  EXPECT_EQ(doc.Capacity(), 50u);
  for (int i = 17; i < 51; i++) doc.AddValue("n" + std::to_string(i), Variant(i));
  // The 51st entry grows the block again. 50 / 8 is 6 in integer division, so the new capacity is
  // 88.
  EXPECT_EQ(doc.Capacity(), 50u + 6 + 32);
  EXPECT_EQ(Int(doc.GetValueOrRaiseException("n50")), 50);
}

TEST(DocVariantChange, DuplicatesUpdatesDeletesAndSorting) {
  TDocVariantData doc;
  doc.InitObject({{"b", 2}, {"a", "x"}, {"c", 3.5}}, {dvoCheckForDuplicatedNames});
  try {
    // "B" collides with "b" because the duplicate check compares names by the same rule as the
    // look-ups, which ignores case here.
    doc.AddValue("B", Variant(1));
    ADD_FAILURE();
  } catch (const EDocVariant& e) {
    EXPECT_STREQ(e.what(), "Duplicated \"B\" name");
  }
  bool added = true;
  // Returns the index of the entry, here 1 for the existing "a", and reports through added whether
  // it is a new one.
  EXPECT_EQ(doc.AddOrUpdateValue("a", Variant(7), &added), 1);
  EXPECT_FALSE(added);
  // The last argument asks to add missing names and leave existing ones alone, so "a" stays 7 and
  // does not become 8.
  doc.AddOrUpdateValue("a", Variant(8), &added, true);  // only missing: kept
  doc.AddOrUpdateValue("d", Variant(true), &added);
  EXPECT_TRUE(added);
  EXPECT_EQ(doc.ToJSON(), R"({"b":2,"a":7,"c":3.5,"d":true})");
  doc.SortByName();
  EXPECT_EQ(doc.ToJSON(), R"({"a":7,"b":2,"c":3.5,"d":true})");
  EXPECT_TRUE(doc.Delete("b"));
  // Deleting at an index past the end returns false and changes nothing.
  EXPECT_FALSE(doc.Delete(9));
  EXPECT_EQ(doc.ToJSON(), R"({"a":7,"c":3.5,"d":true})");
  doc.Reverse();
  EXPECT_EQ(doc.ToJSON(), R"({"d":true,"c":3.5,"a":7})");

  TDocVariantData array = Parse(R"([3,"b",1.5,"a",2])");
  // Without a comparer, numbers are ordered by value whatever their type code and come before
  // texts, so the currency 1.5 precedes the integer 2.
  array.SortByValue(nullptr);
  EXPECT_EQ(array.ToJSON(), R"([1.5,2,3,"a","b"])");
  // The array has five items, so index 5 is one past the last. Setting a value replaces an item
  // and does not append.
  EXPECT_THROW(array.SetValueOrRaiseException(5, Variant(1)), EDocVariant);
  array.SetValueOrRaiseException(0, Variant(KavUnicode(u"\u00e9")));  // UTF-16 stored as UTF-8
  EXPECT_EQ(array.Value(0).VType(), varString);

  TDocVariantData other = Parse(R"({"a":1,"z":2})");
  // With true, names already there keep their values: "a" stays 7 and "z" is appended at the end.
  doc.AddOrUpdateObject(other.AsVariant(), true);
  EXPECT_EQ(doc.ToJSON(), R"({"d":true,"c":3.5,"a":7,"z":2})");
  doc.AddOrUpdateNameValuesToObject({{"a", 0}, {"y", "q"}});
  // The source is the target here, so the merge must cope with reading entries while it updates
  // them. Each name already exists, so nothing may be added.
  doc.AddOrUpdateObject(doc.AsVariant());  // merging a document into itself
  EXPECT_EQ(doc.ToJSON(), R"({"d":true,"c":3.5,"a":0,"z":2,"y":"q"})");
}

TEST(DocVariantChange, AddingAValueOfItselfIsSafe) {
  TDocVariantData doc;
  // The fast form shares blocks between copies, which is what makes adding a document to itself
  // delicate below.
  doc.InitFast(dvArray);
  doc.AddItem(Variant("first"));
  // The argument refers to an item inside the array's own storage. The value has to be secured
  // before growth replaces that storage, or the reference would dangle in the middle of the call.
  for (int i = 0; i < 40; i++) doc.AddItem(doc.Value(0));  // the source moves on growth
  EXPECT_EQ(*doc.Value(40).AsUTF8(), "first");
  // Sharing the block here would make the document contain itself, and with counted references
  // such a cycle would not be freed. The nested copy holds the 41 items present before the
  // addition, and the count of 1 shows that no reference was left behind.
  doc.AddItem(doc.AsVariant());  // a document sharing its block is copied by value
  EXPECT_EQ(DocVariantData(doc.Value(41)).Count(), 41);
  EXPECT_EQ(doc.RefCount(), 1);
}

TEST(DocVariantChange, SortingForms) {
  // The default order puts null first, then numbers, then texts, and the flag reverses it. Names
  // sort without regard to case: descending gives C, b, a, where an order by character code would
  // put the capital last.
  struct Case {
    const char* json;
    std::function<void(TDocVariantData&)> sort;
    const char* sorted;
  } cases[] = {
      {R"([3,"b",null,1.5,"a",2])", [](auto& d) { d.SortByValue(nullptr); },
       R"([null,1.5,2,3,"a","b"])"},
      {R"([3,"b",null,1.5,"a",2])", [](auto& d) { d.SortByValue(nullptr, true); },
       R"(["b","a",3,2,1.5,null])"},
      {R"({"b":1,"C":2,"a":3})", [](auto& d) { d.SortByName(nullptr, true); },
       R"({"C":2,"b":1,"a":3})"},
      // By a member of each item: equal keys keep their order both ways;
      // items without the member (or not objects) sort as null.
      {R"([{"n":2,"i":0},{"n":1,"i":1},{"x":0},{"n":2,"i":3},5])",
       [](auto& d) { d.SortArrayByField("N"); },
       R"([{"x":0},5,{"n":1,"i":1},{"n":2,"i":0},{"n":2,"i":3}])"},
      {R"([{"n":2,"i":0},{"n":1,"i":1},{"n":2,"i":3}])",
       [](auto& d) { d.SortArrayByField("n", nullptr, true); },
       R"([{"n":2,"i":0},{"n":2,"i":3},{"n":1,"i":1}])"},
      {R"([{"s":"b"},{"s":"A"},{"s":"a"}])",
       [](auto& d) {
         // The comparer is given the members' values, not the items, and reads them as texts
         // without a check, so each item must hold a text. "A" and "a" compare equal and keep
         // their source order.
         d.SortArrayByField("s", [](const Variant& a, const Variant& b) {
           return CompareIgnoreCase(*a.AsUTF8(), *b.AsUTF8());
         });
       },
       R"([{"s":"A"},{"s":"a"},{"s":"b"}])"},
  };
  for (const Case& c : cases) {
    TDocVariantData doc = Parse(c.json);
    c.sort(doc);
    EXPECT_EQ(doc.ToJSON(), c.sorted) << c.json;
  }
}

TEST(DocVariantChange, SearchingAndReducing) {
  // The plain 7 and "x" are there on purpose: searches by property must step over items that are
  // not objects. 25.0 is not typed as an integer, so it also tests comparison across number types.
  TDocVariantData people =
      Parse(R"([{"name":"Ann","age":30},{"name":"bob","age":25.0},7,"x",{"name":"Bob","age":41}])");
  // The first match wins, which is why "BOB" without case gives index 1 and not 4. Searching a
  // missing member for null finds nothing, although SortArrayByField treats such a member as null.
  struct Search {
    const char* prop;
    Variant value;
    bool caseInsensitive;
    int32_t index;
  } searches[] = {
      {"name", "Bob", false, 4},
      {"name", "BOB", true, 1},
      {"NAME", "ann", true, 0},
      {"age", 25, false, 1},     // numbers compare by value whatever their code
      {"age", "30", false, -1},  // a text never equals a number
      {"name", "Eve", false, -1},
      {"missing", Variant::Null(), false, -1},
  };
  for (const Search& s : searches)
    EXPECT_EQ(people.SearchItemByProp(s.prop, s.value, s.caseInsensitive), s.index) << s.prop;
  const TDocVariantData* found = nullptr;
  ASSERT_TRUE(people.GetDocVariantByProp("age", Variant(41), false, found));
  EXPECT_EQ(found->ToJSON(), R"({"name":"Bob","age":41})");
  EXPECT_FALSE(people.GetDocVariantByProp("age", Variant(99), false, found));

  EXPECT_EQ(people.SearchItemByValue(Variant(7.0)), 2);
  EXPECT_EQ(people.SearchItemByValue(Variant("X"), true), 3);
  EXPECT_EQ(people.SearchItemByValue(Variant("X")), -1);
  // Documents are compared by content, so a newly parsed object matches the first item.
  EXPECT_EQ(people.SearchItemByValue(TDocVariant::NewJSON(R"({"name":"Ann","age":30})")), 0);
  // The last argument is the index to start from. The 7 sits at index 2, before the start, so it
  // is not found.
  EXPECT_EQ(people.SearchItemByValue(Variant(7), false, 3), -1);

  TDocVariantData reduced;
  // Items without the member leave no trace in the result, so the three names come from five
  // items.
  people.ReduceAsArray("name", reduced);
  EXPECT_EQ(reduced.ToJSON(), R"(["Ann","bob","Bob"])");
  // The limit of 0 means no limit, and the 1 passed in the second call stops after the first
  // match.
  people.ReduceFilter("name", Variant("bob"), reduced, 0, true);
  EXPECT_EQ(reduced.ToJSON(), R"([{"name":"bob","age":25},{"name":"Bob","age":41}])");
  people.ReduceFilter("name", Variant("bob"), reduced, 1, true);
  EXPECT_EQ(reduced.Count(), 1);
  // Written in capitals so that the flag decides: without case sensitivity each object gives its
  // age, and with it each object becomes empty. Items that are not objects are dropped either way.
  const std::string_view names[] = {"AGE"};
  people.Reduce(names, false, reduced);
  EXPECT_EQ(reduced.ToJSON(), R"([{"age":30},{"age":25},{"age":41}])");
  people.Reduce(names, true, reduced);
  EXPECT_EQ(reduced.ToJSON(), R"([{},{},{}])");

  // An object keeps its own order and duplicates; the result may be the
  // document itself, even shared by reference.
  TDocVariantData object = Parse(R"({"a":1,"b":{"c":2},"a":3,"d":4})", JSON_OPTIONS_FAST);
  // This copy shares the block with object. Reducing object into itself must therefore give it a
  // new block, or the copy would lose its entries as well.
  TDocVariantData shared = object;
  // The names come in the order d, a, but they act as a filter: the result follows the object's
  // own order and keeps both "a" entries.
  object.Reduce({"d", "a"}, true, object);
  EXPECT_EQ(object.ToJSON(), R"({"a":1,"a":3,"d":4})");
  EXPECT_EQ(shared.Count(), 4);
  EXPECT_EQ(object.Options(), JSON_OPTIONS_FAST);
}

TEST(DocVariantChange, CSVAndPairForms) {
  // An empty field stands for null, so an empty text needs quotes, as do texts such as "12" or
  // "null" that would be read back as another type. "0123" goes without them, because its leading
  // zero already makes it a text.
  struct Case {
    const char* json;
    const char* csv;
  } cases[] = {
      {R"([1,"x",2.5,true,null,-3])", "1,x,2.5,true,,-3"},
      // Texts that would read back as something else, or hold special
      // characters, are quoted.
      {R"(["12","","a,b","say \"hi\""," pad","null","0123"])",
       R"("12","","a,b","say ""hi"""," pad","null",0123)"},
      {R"([{"k":[1,2]}])", R"("{""k"":[1,2]}")"},
      {"[]", ""},
  };
  for (const Case& c : cases) {
    TDocVariantData doc = Parse(c.json);
    EXPECT_EQ(doc.ToCSV(), c.csv) << c.json;
    TDocVariantData back;
    ASSERT_TRUE(back.InitArrayFromCSV(c.csv)) << c.csv;
    // A nested document is written as a quoted JSON text and is not parsed again on reading, so
    // comparing the two JSON forms would fail.
    if (doc.Count() && TDocVariant::IsOfTypeDoc(doc.Value(0))) continue;  // read back as text
    EXPECT_EQ(back.ToJSON(), doc.Count() ? doc.ToJSON() : "[]") << c.csv;
  }
  TDocVariantData doc;
  // Spaces around unquoted fields are dropped and the digits become a number, while a quoted field
  // may contain the separator.
  ASSERT_TRUE(doc.InitArrayFromCSV(" 1 ; \"a;b\" ;;x y ", {}, ';'));
  EXPECT_EQ(doc.ToJSON(), R"([1,"a;b",null,"x y"])");
  // A quote that is not closed, or text that follows a closing quote, fails the read instead of
  // giving a partial field.
  for (const char* bad : {"\"open", "\"a\"b,c", "1,\"x"})
    EXPECT_FALSE(doc.InitArrayFromCSV(bad)) << bad;

  TDocVariantData pairs = Parse(R"({"a":1,"b c":"x=y","d":null,"e":"","f,g":"h"})");
  RawUTF8 text = pairs.ToTextPairs();
  // Quotes protect a name or value that contains one of the separators, hence "x=y" and "f,g". A
  // null is written as nothing after the equals sign, which keeps it apart from the quoted empty
  // text.
  EXPECT_EQ(text, R"(a=1,b c="x=y",d=,e="","f,g"=h)");
  TDocVariantData back;
  ASSERT_TRUE(back.InitFromTextPairs(text));
  EXPECT_EQ(back.ToJSON(), pairs.ToJSON());
  // The first character parts the name from its value and the second parts one pair from the next.
  ASSERT_TRUE(back.InitFromTextPairs("x:1;y:two", {}, ':', ';'));
  EXPECT_EQ(back.ToJSON(), R"({"x":1,"y":"two"})");
  // A part without the character that ends its name is an error, not a name with a null value.
  EXPECT_FALSE(back.InitFromTextPairs("a=1,b"));
  EXPECT_FALSE(back.InitFromTextPairs("a=1,A=2", {dvoCheckForDuplicatedNames}));
}

TEST(DocVariantChange, URLForm) {
  TDocVariantData doc = Parse(R"({"q":"a b&c","n":12,"flag":true,"none":null,"e":"","é":1.5})");
  RawUTF8 url = doc.ToUrlEncode("root/search");
  // A null is written as its name alone and an empty text as a name with an equals sign, so the
  // reader can tell them apart. Spaces become plus signs, and other special or non-ASCII bytes
  // become percent codes.
  EXPECT_EQ(url, "root/search?q=a+b%26c&n=12&flag=true&none&e=&%C3%A9=1.5");
  TDocVariantData back;
  // The reader skips everything up to the question mark, and the values are typed again, so 12
  // returns as a number.
  ASSERT_TRUE(back.InitFromUrlEncoded(url));
  EXPECT_EQ(back.ToJSON(), doc.ToJSON());
  // Without named entries there is nothing to send, so the root comes back without a question
  // mark.
  EXPECT_EQ(Parse("[1]").ToUrlEncode("r"), "r");
  EXPECT_EQ(Parse("{}").ToUrlEncode("r"), "r");
  // A text without a question mark is read as parameters from its start. Empty parts between or
  // after the ampersands are skipped, whereas a part with an empty name fails, as the next call
  // shows.
  ASSERT_TRUE(back.InitFromUrlEncoded("a=1&&b=%41&"));
  EXPECT_EQ(back.ToJSON(), R"({"a":1,"b":"A"})");
  EXPECT_FALSE(back.InitFromUrlEncoded("a=1&=2"));
  EXPECT_FALSE(back.InitFromUrlEncoded("a=1&A=2", {dvoCheckForDuplicatedNames}));
}

// --- copies --------------------------------------------------------------------------------

TEST(DocVariantCopy, ByReferenceCopiesShareOneBlock) {
  // Each step is done through one copy and must be seen through the other.
  TDocVariantData a;
  a.InitFast(dvObject);
  a.AddValue("x", Variant(1));
  // The fast options make this assignment share one block, so the reference count goes to 2 and no
  // entry is copied.
  TDocVariantData b = a;
  EXPECT_EQ(a.RefCount(), 2);
  a.AddValue("y", Variant(2));  // within capacity
  EXPECT_EQ(b.Count(), 2);
  // The number of entries has to live in the shared block. If each copy held its own, b would
  // still count one entry and write "z" into the slot of "y".
  b.AddValue("z", Variant(3));  // must not overwrite "y"
  EXPECT_EQ(a.ToJSON(), R"({"x":1,"y":2,"z":3})");
  EXPECT_EQ(b.ToJSON(), a.ToJSON());
  a.Delete(0);
  EXPECT_EQ(b.ToJSON(), R"({"y":2,"z":3})");
  // Growth may replace the storage, so a must reach the new storage as well: 2 entries plus 100
  // make 102.
  for (int i = 0; i < 100; i++) b.AddValue("n" + std::to_string(i), Variant(i));  // growth
  EXPECT_EQ(a.Count(), 102);
  b.Values()[0] = Variant("changed");
  EXPECT_EQ(*a.Value(0).AsUTF8(), "changed");
  // Reset and Clear leave the content to the other copy.
  b.Reset();
  EXPECT_EQ(b.Count(), 0);
  EXPECT_EQ(a.Count(), 102);
  EXPECT_EQ(a.RefCount(), 1);
  // Holds a reference of its own, so the block outlives the Clear on the next line.
  Variant c = a.AsVariant();
  a.Clear();
  EXPECT_EQ(DocVariantData(c).Count(), 102);
}

// A parsed document keeps its containers and texts together; every way a
// value leaves it (shared nested document, move, copy, change, growth) must
// stay valid after the document is gone. Texts over 15 bytes own heap
// buffers, so the sanitizers see any stray access.
TEST(DocVariantCopy, ParsedValuesOutliveTheirDocument) {
  // The length matters: a short text may sit inside the string object, and stray access to it
  // would then go unseen.
  const std::string longText = "a text long enough to own a heap buffer";
  std::string json = R"({"nested":{"t":")" + longText + R"(","k":[1,")" + longText +
                     R"("]},"s":")" + longText + R"(","u":"short"})";
  // Declared outside the inner scope so that these values outlive the document they are taken
  // from.
  Variant shared, moved, copied, movedShort, grownItem;
  {
    TDocVariantData doc;
    ASSERT_TRUE(doc.InitJSONInPlace(json.data(), JSON_OPTIONS_FAST));
    shared = doc.Value(0);  // by reference: the nested block is shared
    EXPECT_EQ(DocVariantData(shared).RefCount(), 2);
    moved = std::move(doc.Values()[1]);
    // The same short text is first copied and then moved. The copy has to come first, since the
    // move gives the source away.
    copied = doc.Value(2);
    movedShort = std::move(doc.Values()[2]);
    // Changing a parsed text, and growing a parsed array past its parsed size.
    TDocVariantData& nested = DocVariantData(doc.Values()[0]);
    // Changes the block that shared also refers to, so the new text must appear there after the
    // document is gone.
    nested.Values()[0] = Variant("replaced");
    TDocVariantData& items = DocVariantData(nested.Values()[1]);
    // The parsed array held two items, so 40 more force it to leave the storage set up by the
    // parser and carry its long text along.
    for (int i = 0; i < 40; i++) items.AddItem(Variant(i));
    grownItem = items.Value(1);
    EXPECT_EQ(*items.Value(1).AsUTF8(), longText);
  }
  // 24 characters reach just into the second item of "k", enough to see the replaced text and the
  // start of the array.
  EXPECT_EQ(VariantToJSON(shared).substr(0, 24), R"({"t":"replaced","k":[1,")");
  EXPECT_EQ(DocVariantData(DocVariantData(shared).Value(1)).Count(), 42);
  EXPECT_EQ(*moved.AsUTF8(), longText);
  EXPECT_EQ(*copied.AsUTF8(), "short");
  EXPECT_EQ(*movedShort.AsUTF8(), "short");
  EXPECT_EQ(*grownItem.AsUTF8(), longText);
  // Moves and copies own their texts: nothing points into a parsed document.
  for (const Variant* v : {&moved, &copied, &movedShort, &grownItem})
    EXPECT_EQ(v->Data().Reserved1, 0);

  // A failed parse releases what it had built (the leak checker sees it).
  std::string bad = R"({"a":[")" + longText + R"(",{"b":"x"}],"c":)";
  TDocVariantData failed;
  // The input ends where the value of "c" should begin. By then an array, a long text and a nested
  // object are already built and have to be released.
  EXPECT_FALSE(failed.InitJSONInPlace(bad.data(), JSON_OPTIONS_FAST));
}

TEST(DocVariantCopy, ByValueAndDeepCopies) {
  TDocVariantData a = Parse(R"({"n":{"k":[1]},"s":"t"})");
  // Without the fast options an assignment copies the whole document, so the original keeps a
  // reference count of 1 and the changes to b, nested ones too, do not reach it.
  TDocVariantData b = a;
  EXPECT_EQ(a.RefCount(), 1);
  b.AddValue("new", Variant(1));
  DocVariantData(b.Values()[0]).AddValue("k2", Variant(2));
  EXPECT_EQ(a.ToJSON(), R"({"n":{"k":[1]},"s":"t"})");

  // A by-value copy of a document whose nested values are shared keeps
  // sharing them; InitCopy copies every level.
  TDocVariantData fast = Parse(R"({"n":{"k":1}})", JSON_OPTIONS_FAST);
  // The outer document has by-value options, but the inner one keeps its own sharing options. Its
  // block is therefore still shared with fast, and later changes to fast show through.
  Variant shallow = TDocVariant::NewObject({{"inner", fast.AsVariant()}});
  // Copies each level into new blocks, so the entry added to fast on the next line is missing from
  // it.
  Variant deep = TDocVariant::NewUnique(shallow);
  fast.AddValue("more", Variant(2));
  EXPECT_EQ(VariantToJSON(shallow), R"({"inner":{"n":{"k":1},"more":2}})");
  EXPECT_EQ(VariantToJSON(deep), R"({"inner":{"n":{"k":1}}})");
  EXPECT_EQ(DocVariantData(deep).Options(), TDocVariantOptions());
  // Every level is a new block, and no reference into the source is kept.
  Variant outside("outside");
  TDocVariantData level3 = Parse(R"({"v":1})", JSON_OPTIONS_FAST);
  // The stored value refers to the variable above, which must stay alive as long as this entry is
  // read.
  level3.Values()[0] = Variant::ByRef(outside);
  Variant level1 = TDocVariant::NewArray(
      {TDocVariant::NewArray({level3.AsVariant()}, JSON_OPTIONS_FAST)}, JSON_OPTIONS_FAST);
  TDocVariantData copy;
  // Must resolve the reference to outside while copying. The source text and the third level are
  // both changed afterwards, and neither change may show in the copy.
  copy.InitCopy(level1, JSON_OPTIONS_FAST);
  outside = Variant("changed");
  level3.AddValue("w", Variant(2));
  EXPECT_EQ(copy.ToJSON(), R"([[{"v":"outside"}]])");
  const TDocVariantData& inner = DocVariantData(DocVariantData(copy.Value(0)).Value(0));
  EXPECT_EQ(inner.RefCount(), 1);
  // The type is a plain text and not a reference, which proves the value itself was stored.
  EXPECT_EQ(inner.Value(0).VType(), varString);
  // Copies through Variant follow the same rule.
  Variant v = fast.AsVariant();
  // The variant shares its block with fast, so the new entry is counted there too: "n", "more" and
  // "via" make 3.
  DocVariantData(v).AddValue("via", Variant(3));
  EXPECT_EQ(fast.Count(), 3);
}

// --- the variant machinery -----------------------------------------------------------------

class TOtherType : public TCustomVariantType {
 public:
  // The name is a parameter so that one class can stand for several types in the registry tests
  // below.
  explicit TOtherType(std::string name) : fName(std::move(name)) {}
  std::string_view Name() const override { return fName; }
  // Its values own no memory, so resetting the record is enough here and a plain assignment is
  // enough for a copy.
  void Clear(TVarData& v) const override { VarInit(v); }
  void Copy(TVarData& dst, const TVarData& src, bool) const override { dst = src; }

 private:
  std::string fName;
};

TEST(DocVariantType, FixedCodeRegistryAndBinaryRoundTrip) {
  EXPECT_EQ(TDocVariant::Handler().VarType(), varDocVariant);
  EXPECT_EQ(FindCustomVariantType("TDocVariant"), &TDocVariant::Handler());
  // Fixed codes: a taken code, a code outside the fixed range and a name
  // registered at another code are refused.
  EXPECT_THROW(RegisterCustomVariantTypeAt(std::make_unique<TOtherType>("Other1"), varDocVariant),
               EKavException);
  // varFirstCustom belongs to the codes given in registration order, so it may not be claimed as a
  // fixed one.
  EXPECT_THROW(RegisterCustomVariantTypeAt(std::make_unique<TOtherType>("Other1"), varFirstCustom),
               EKavException);
  uint16_t fixed =
      RegisterCustomVariantTypeAt(std::make_unique<TOtherType>("Other1"), varLastCustom);
  EXPECT_EQ(fixed, varLastCustom);
  // Registering the same name at the code it already holds is accepted and returns that code, so a
  // repeated registration does no harm.
  EXPECT_EQ(RegisterCustomVariantTypeAt(std::make_unique<TOtherType>("Other1"), varLastCustom),
            varLastCustom);
  EXPECT_THROW(
      RegisterCustomVariantTypeAt(std::make_unique<TOtherType>("Other1"), varLastCustom - 1),
      EKavException);
  // Codes given in registration order stay below the fixed ones.
  uint16_t ordered = RegisterCustomVariantType(std::make_unique<TOtherType>("Other2"));
  EXPECT_GE(ordered, varFirstCustom);
  EXPECT_LT(ordered, varFirstFixedCustom);

  Variant doc = TDocVariant::NewJSON(R"({"a":[1,"x",{"b":null}],"c":1.5})");
  std::string bin;
  ASSERT_TRUE(VariantSaveBinary(doc.Data(), bin));
  // The binary form begins with the type code in two bytes, low byte first.
  EXPECT_EQ(uint8_t(bin[0]) | uint8_t(bin[1]) << 8, varDocVariant);
  Variant back;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(bin.data());
  // Returns the position after the last byte read. Comparing it with the end shows that the whole
  // text was used.
  ASSERT_EQ(VariantLoadBinary(back.Data(), p, p + bin.size()), p + bin.size());
  EXPECT_EQ(VariantToJSON(back), R"({"a":[1,"x",{"b":null}],"c":1.5})");
  EXPECT_TRUE(back == doc);
  // A by-reference variant is saved as the document.
  Variant ref = Variant::ByRef(doc);
  std::string bin2;
  ASSERT_TRUE(VariantSaveBinary(ref.Data(), bin2));
  // The bytes must be identical, with no trace that the value was reached through a reference.
  EXPECT_EQ(bin2, bin);
  // Corrupted JSON in the binary form is refused.
  bin[4] = '!';
  // Overwriting a byte in place does not move the string's buffer, so p still points at its start.
  // The refusal shows as a null pointer.
  EXPECT_EQ(VariantLoadBinary(back.Data(), p, p + bin.size()), nullptr);
}

TEST(DocVariantType, CastsAndComparison) {
  Variant doc = TDocVariant::NewArray({Variant(1), Variant("two")});
  Variant text;
  ASSERT_TRUE(TDocVariant::Handler().CastTo(text.Data(), doc.Data(), varString));
  EXPECT_EQ(*text.AsUTF8(), R"([1,"two"])");
  Variant parsed;
  ASSERT_TRUE(TDocVariant::Handler().CastFrom(parsed.Data(), text.Data()));
  EXPECT_TRUE(parsed == doc);
  Variant notJSON("[1,");
  // A text that does not parse and a value that is not a text both make the cast return false
  // instead of raising.
  EXPECT_FALSE(TDocVariant::Handler().CastFrom(parsed.Data(), notJSON.Data()));
  EXPECT_FALSE(TDocVariant::Handler().CastFrom(parsed.Data(), Variant(1).Data()));
  int r = 0;
  Variant other = TDocVariant::NewJSON("[2]");
  // The return value tells whether the two could be compared, and the order itself comes back in
  // r.
  ASSERT_TRUE(TDocVariant::Handler().Compare(doc.Data(), other.Data(), false, r));
  EXPECT_LT(r, 0);
  EXPECT_FALSE(doc == other);
  EXPECT_EQ(VariantToText(doc), R"([1,"two"])");
}

TEST(DocVariantType, LateBoundAccess) {
  Variant v = TDocVariant::NewJSON(R"({"name":"n","list":[1,2]})");
  const TCustomVariantType& h = TDocVariant::Handler();
  Variant out;
  // Names with a leading underscore ask about the document itself, and like member names they
  // match without regard to case. "_Json" gives a text, so writing it as JSON escapes its quotes.
  struct Prop {
    const char* name;
    const char* json;
  } props[] = {{"_count", "2"},
               {"_KIND", "1"},
               {"_Json", R"("{\"name\":\"n\",\"list\":[1,2]}")"},
               {"NAME", "\"n\""}};
  for (const Prop& p : props) {
    ASSERT_TRUE(h.GetProperty(out.Data(), v.Data(), p.name, false)) << p.name;
    EXPECT_EQ(VariantToJSON(out), p.json) << p.name;
  }
  EXPECT_THROW(h.GetProperty(out.Data(), v.Data(), "missing", false), EDocVariant);
  // Set: replaced, else appended; "_" appends to an array.
  ASSERT_TRUE(h.SetProperty(v.Data(), "name", Variant("m").Data()));
  // A name that is not there yet is appended after the existing ones, which gives "added" the
  // index 2.
  ASSERT_TRUE(h.SetProperty(v.Data(), "added", Variant(3).Data()));
  Variant list;
  h.GetProperty(list.Data(), v.Data(), "list", false);
  // list is a copy of the member, because v was made without sharing options. The 9 added here
  // therefore does not show in v, whose "list" is still [1,2] below.
  ASSERT_TRUE(h.SetProperty(list.Data(), "_", Variant(9).Data()));
  EXPECT_EQ(h.Count(list.Data()), 3);
  // -1 tells a caller that the value cannot be looped over, which differs from an array with no
  // items.
  EXPECT_EQ(h.Count(v.Data()), -1);  // objects are not iterable
  ASSERT_TRUE(h.GetItem(out.Data(), list.Data(), 2, false));
  EXPECT_EQ(Int(out), 9);
  EXPECT_EQ(VariantToJSON(v), R"({"name":"m","list":[1,2],"added":3})");

  // Functions.
  auto call = [&](Variant& target, const char* name, std::initializer_list<Variant> args) {
    // These raw records borrow the arguments without owning them, so the args list must stay alive
    // until the call returns.
    std::vector<TVarData> raw;
    for (const Variant& a : args) raw.push_back(a.Data());
    Variant result;
    EXPECT_TRUE(h.CallFunction(result.Data(), target.Data(), name, raw.data(), raw.size())) << name;
    return VariantToJSON(result);
  };
  EXPECT_EQ(call(v, "exists", {Variant("ADDED")}), "true");
  EXPECT_EQ(call(v, "NameIndex", {Variant("list")}), "1");
  EXPECT_EQ(call(v, "Name", {Variant(2)}), "\"added\"");
  EXPECT_EQ(call(v, "Value", {Variant(0)}), "\"m\"");
  // Called as a function with a name, "_" reads that member, whereas setting it as a property
  // appends to an array.
  EXPECT_EQ(call(v, "_", {Variant("added")}), "3");
  // Returns the index of the new entry: name, list and added take 0 to 2, so this one is 3.
  EXPECT_EQ(call(v, "Add", {Variant("k"), Variant(true)}), "3");
  EXPECT_EQ(call(v, "Delete", {Variant("list")}), "true");
  // Delete takes a name or an index. Once "list" is gone, index 0 is "name", which leaves "added"
  // and "k".
  EXPECT_EQ(call(v, "Delete", {Variant(0)}), "true");
  EXPECT_EQ(VariantToJSON(v), R"({"added":3,"k":true})");
  Variant arr = TDocVariant::NewArray({});
  EXPECT_EQ(call(arr, "add", {Variant(5)}), "0");
  EXPECT_EQ(VariantToJSON(arr), "[5]");
  call(v, "Clear", {});
  EXPECT_EQ(DocVariantData(v).Kind(), dvUndefined);
  Variant ignored;
  // An unknown function name is reported by the return value, while an unknown property read
  // raises EDocVariant.
  EXPECT_FALSE(h.CallFunction(ignored.Data(), v.Data(), "Unknown", nullptr, 0));
}

TEST(DocVariantType, ConstructorsAndHelpers) {
  Variant empty;
  // Replaces a value that is not a document with a new one that has the fast options, so the
  // caller can add to it right away.
  TDocVariant::IsOfTypeOrNewFast(empty);
  EXPECT_EQ(DocVariantData(empty).Options(), JSON_OPTIONS_FAST);
  // Pins the numeric value of each option set: the fast one is the plain 4 plus 16, and the
  // extended one adds 128. Reordering the options would show here.
  EXPECT_EQ(JSON_OPTIONS_FAST.Bits(), 20u);
  EXPECT_EQ(JSON_OPTIONS_FAST_EXTENDED.Bits(), 148u);
  EXPECT_EQ(JSON_OPTIONS_PLAIN.Bits(), 4u);
  // The strict accessor raises for a value that is not a document, while the one ending in Safe
  // gives an empty document.
  EXPECT_THROW(DocVariantData(Variant(1)), EDocVariant);
  EXPECT_EQ(DocVariantDataSafe(Variant(1)).Count(), 0);
  // An array with exactly one item gives that item, and with two the default is returned.
  EXPECT_EQ(Int(TDocVariant::GetSingleOrDefault(TDocVariant::NewArray({Variant(4)}), Variant(0))),
            4);
  EXPECT_EQ(Int(TDocVariant::GetSingleOrDefault(TDocVariant::NewJSON("[1,2]"), Variant(0))), 0);
  Variant byRef = TDocVariant::NewObject({{"a", 1}});
  Variant ref = Variant::ByRef(byRef);
  EXPECT_EQ(DocVariantData(ref).Count(), 1);  // references are followed
  std::vector<Variant> values{Variant(1), Variant(KavUnicode(u"w"))};
  EXPECT_EQ(VariantToJSON(TDocVariant::NewArray(std::span<const Variant>(values))), R"([1,"w"])");
}

// A late-bound type of its own: Pair(n) in JSON, whose "inner" property is
// the document {"k":n}.
class TPairType : public TKavInvokeableVariantType {
 public:
  std::string_view Name() const override { return "TPairTest"; }
  void Clear(TVarData& v) const override { VarInit(v); }
  void Copy(TVarData& dst, const TVarData& src, bool) const override { dst = src; }
  // Returning false for other names leaves the response to the caller. A path look-up then gives
  // an empty value.
  bool IntGet(TVarData& dst, const TVarData& v, std::string_view name, bool) const override {
    if (name != "inner") return false;
    Variant doc = TDocVariant::NewObject({{"k", int32_t(v.VInt64)}});
    // Release hands the document over to dst. Without it the local variant would free the content
    // on leaving, and dst would refer to freed memory.
    dst = doc.Release();
    return true;
  }
  // Advances json past the closing parenthesis when it recognises the text. On failure it leaves
  // json and dst untouched, so the parser can still treat the input in another way.
  bool TryJSONToVariant(char*& json, TVarData& dst, char*) const override {
    if (std::string_view(json).substr(0, 5) != "Pair(") return false;
    char* p = json + 5;
    int64_t n = 0;
    while (*p >= '0' && *p <= '9') n = n * 10 + (*p++ - '0');
    if (*p != ')') return false;
    dst.VType = VarType();
    dst.VInt64 = n;
    json = p + 1;
    return true;
  }
  void ToJSON(const TVarData& v, TTextWriter& w) const override {
    w.AddShort("Pair(");
    w.Add(v.VInt64);
    w.Add(')');
  }
  // The static initialiser runs once, so the type is registered on first use and later calls
  // return the same object. The registry takes over the unique_ptr, so the pointer has to be
  // looked up again by its code.
  static const TPairType& Handler() {
    static const TPairType* h = [] {
      uint16_t code = RegisterCustomVariantType(std::make_unique<TPairType>());
      const auto* t = static_cast<const TPairType*>(FindCustomVariantType(code));
      RegisterJSONAwareVariantType(*t);
      return t;
    }();
    return *h;
  }
};

TEST(DocVariantType, OtherLateBoundTypesInParsingAndLookup) {
  // Must come before the parse: until the type is registered, Pair(42) is not a value the parser
  // knows.
  const TPairType& pair = TPairType::Handler();
  TDocVariantData doc = Parse(R"({"p":Pair(42),"list":[Pair(7), 1]})");
  EXPECT_EQ(doc.Value(0).BaseType(), pair.VarType());
  EXPECT_EQ(doc.ToJSON(), R"({"p":Pair(42),"list":[Pair(7),1]})");
  // The path crosses types: "p" comes from the document, "inner" from the getter of the pair,
  // which builds {"k":42}, and "k" from that new document.
  EXPECT_EQ(Int(doc.GetValueByPath("p.inner.k")), 42);  // through the other type's getter
  EXPECT_TRUE(doc.GetValueByPath("p.other").IsEmpty());
  // By-reference values are followed, to documents and to other types.
  Variant pairValue = doc.Value(0);
  Variant inner = TDocVariant::NewObject({{"x", "deep"}});
  TDocVariantData refs = Parse(R"({"p":0,"d":0})");
  // The referenced variants are locals of this test and must outlive refs, which holds no copy of
  // them.
  refs.Values()[0] = Variant::ByRef(pairValue);
  refs.Values()[1] = Variant::ByRef(inner);
  EXPECT_EQ(Int(refs.GetValueByPath("p.inner.k")), 42);
  EXPECT_EQ(*refs.GetValueByPath("d.x").AsUTF8(), "deep");
  Variant found;
  Variant refToPair = Variant::ByRef(pairValue);
  // Starts the look-up at a reference to a value of another type, so the document handler must
  // follow it before asking that type for "inner".
  ASSERT_TRUE(TDocVariant::Handler().Lookup(found.Data(), refToPair.Data(), "inner.k"));
  EXPECT_EQ(Int(found), 42);
  // Within strings, under the option only, and only when the type takes the
  // whole text.
  const char* quoted = R"x({"p":"Pair(5)","q":"Pair(5) x"})x";
  EXPECT_EQ(Parse(quoted).Value(0).VType(), varString);
  // "Pair(5) x" begins like a pair but has text left after it, so it stays a text even with the
  // option on.
  TDocVariantData within = Parse(quoted, {dvoJSONObjectParseWithinString});
  EXPECT_EQ(within.Value(0).BaseType(), pair.VarType());
  EXPECT_EQ(within.Value(1).VType(), varString);
  TDocVariantData strict;
  // With other types switched off, Pair( is plain invalid JSON and the whole parse fails.
  EXPECT_FALSE(strict.InitJSON(R"({"p":Pair(42)})", {dvoJSONParseDoNotTryCustomVariants}));
}

// --- the value reader and object properties ----------------------------------------------

TEST(DocVariantReader, VariantLevelReader) {
  Variant v;
  EXPECT_TRUE(VariantLoadJSON(v, "12345678901", nullptr));
  EXPECT_EQ(v.VType(), varInt64);
  // The options pointer decides whether nested content is allowed: with nullptr an object or array
  // is refused, even a well-formed one.
  EXPECT_FALSE(VariantLoadJSON(v, R"({"a":1})", nullptr));  // no options: scalars only
  EXPECT_TRUE(VariantLoadJSON(v, R"( {"a":1} )", &JSON_OPTIONS_FAST));
  EXPECT_EQ(VariantToJSON(v), R"({"a":1})");
  // This form expects a single value, so anything but spaces after it is an error.
  EXPECT_FALSE(VariantLoadJSON(v, "[1] 2", &JSON_OPTIONS_FAST));

  RawUTF8 text = R"([1,"x"],{"b":2})";
  bool valid = false;
  char eoo = 0;
  // This form is for a value inside a longer text. It returns the start of what follows and sets
  // eoo to the separator it passed, so the next call can begin at next.
  char* next = VariantLoadJSON(v, text.data(), &JSON_OPTIONS_PLAIN, valid, &eoo);
  ASSERT_TRUE(valid);
  EXPECT_EQ(eoo, ',');
  EXPECT_EQ(VariantToJSON(v), R"([1,"x"])");
  VariantLoadJSON(v, next, &JSON_OPTIONS_PLAIN, valid, &eoo);
  EXPECT_TRUE(valid);
  // A zero means that the text ended after the value rather than at a separator.
  EXPECT_EQ(eoo, 0);
  EXPECT_EQ(VariantToJSON(v), R"({"b":2})");
}

// A small object with a variant property followed by an integer one, which lets the reader test
// check both the document and what comes after it.
class TDocHolder : public TObject {
  KAV_CLASS(TDocHolder, TObject, "KavDocVariantTest")
 public:
  Variant Value;
  int32_t Other = 0;
  KAV_PUBLISH(Value, Other)
};

TEST(DocVariantReader, ObjectVariantProperties) {
  // The two options are separate: the first accepts an object or array written directly, the
  // second a text that contains one. With the first alone a quoted document stays a text, and with
  // neither the direct form fails the load.
  struct Case {
    const char* json;
    TJSONToObjectOptions options;
    bool valid;
    const char* value;  // the property as JSON
  } cases[] = {
      {R"({"Value":{"a":[1,2]},"Other":3})", {j2oHandleCustomVariants}, true, R"({"a":[1,2]})"},
      {R"({"Value":[1,"x"],"Other":3})", {j2oHandleCustomVariants}, true, R"([1,"x"])"},
      {R"({"Value":{"a":1},"Other":3})", {}, false, "null"},
      {R"({"Value":"{\"a\":1}","Other":3})",
       {j2oHandleCustomVariantsWithinString},
       true,
       R"({"a":1})"},
      {R"({"Value":"{\"a\":1}","Other":3})", {j2oHandleCustomVariants}, true, R"("{\"a\":1}")"},
      {R"({"Value":{"a":)", {j2oHandleCustomVariants}, false, "null"},
  };
  for (const Case& c : cases) {
    TDocHolder h;
    EXPECT_EQ(ObjectLoadJSON(h, c.json, c.options), c.valid) << c.json;
    // After a failed load the content of the object is not fixed by the test, so the remaining
    // checks are skipped.
    if (!c.valid) continue;
    EXPECT_EQ(VariantToJSON(h.Value), c.value) << c.json;
    // "Other" comes after the variant in the JSON, so a correct 3 shows that reading went on at
    // the right place after the nested value.
    EXPECT_EQ(h.Other, 3);
    if (h.Value.BaseType() == varDocVariant) {
      // Documents created by the object reader get the fast options, so copies of the property
      // share one block.
      EXPECT_EQ(DocVariantData(h.Value).Options(), JSON_OPTIONS_FAST);
    }
  }
}

}  // namespace
}  // namespace kav
