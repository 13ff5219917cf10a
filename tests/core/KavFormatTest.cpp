/*
 * Checks the conversion of mixed arguments to text and the functions built on it: '%' formatting,
 * '?' parameters for SQL and JSON, exception messages, quoting and URL parameters. Arguments
 * travel as TVarRec values, which record their kind, so the same list can be written plainly,
 * quoted or escaped depending on the target. Most tests are tables of input and expected text, and
 * the limits on arguments and pieces are tested on both sides of the boundary.
 */
#include "core/KavException.h"
#include "core/KavFormat.h"
#include "core/KavInterface.h"
#include "core/KavVariant.h"

#include <gtest/gtest.h>

#include <limits>

namespace kav {
namespace {

TEST(KavFormat, ArgumentTexts) {
  struct Case {
    TVarRec arg;
    const char* text;
    // Tells whether the argument counts as text, which matters to callers that quote strings but
    // not numbers. Pointers, objects and classes count as text; booleans and currency values do
    // not.
    bool wasString;
  };
  const std::string s = "std";
  const std::u16string w = u"w\u00E9";
  const EKavException object("x");
  const Variant five(int32_t(5));
  const Variant name("name");
  // The raw currency value is in units of 1/10000, so 125000 is 12.5 and is written with two
  // decimals as 12.50. Null text and null objects give an empty string rather than an error.
  const Case cases[] = {
      {int32_t(-12), "-12", false},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808", false},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615", false},
      {3u, "3", false},
      {true, "1", false},
      {false, "0", false},
      {0.1, "0.1", false},
      {0.0, "0", false},
      {1e15, "1E15", false},
      {Currency::FromRaw(125000), "12.50", false},
      {TID(42), "42", false},
      {'x', "x", true},
      {u'\u00E9', "\xC3\xA9", true},
      {"text", "text", true},
      {static_cast<const char*>(nullptr), "", true},
      {s, "std", true},
      {std::string_view("view"), "view", true},
      {w, "w\xC3\xA9", true},
      {reinterpret_cast<void*>(uintptr_t(0xABCDEF)), "0000000000ABCDEF", true},
      {&object, "EKavException", true},
      {static_cast<const TObject*>(nullptr), "", true},
      {EKavException::StaticClassInfo(), "EKavException", true},
      {five, "5", false},
      {name, "name", true},
  };
  for (const Case& c : cases) {
    RawUTF8 text;
    // The flag starts with the opposite of the expected value, so the check fails if ArgToText
    // does not set it.
    bool wasString = !c.wasString;
    ArgToText(c.arg, text, wasString);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(wasString, c.wasString) << c.text;
  }
}

class TSample : public TInterfacedObject, public IInvokable {
  KAV_CLASS(TSample, TInterfacedObject, "Tests")
};

TEST(KavFormat, InterfaceArgumentGivesTheImplementingClass) {
  // IPtr holds the object for the length of the test. The argument is passed as a plain IInterface
  // pointer, so the class name has to be found from the interface back to the object behind it.
  IPtr<IInvokable> sample(new TSample);
  EXPECT_EQ(ArgToText(static_cast<IInterface*>(sample.Get())), "TSample");
  EXPECT_EQ(ArgToText(static_cast<IInterface*>(nullptr)), "");
}

TEST(KavFormat, PercentMarkers) {
  // Each '%' takes the next argument. When too few are given, the open markers vanish, so "%/%"
  // with 1 becomes "1/"; surplus arguments are ignored. With no arguments at all the format is
  // returned unchanged, and "100% sure %" keeps both signs.
  struct Case {
    const char* format;
    std::initializer_list<TVarRec> args;
    const char* result;
  } cases[] = {
      {"%/%", {1}, "1/"},
      {"a%b%c", {1}, "a1bc"},
      {"a%b%c%d", {1, "x"}, "a1bxcd"},
      {"%.Create(%)", {"TFoo", 12}, "TFoo.Create(12)"},
      {"no marker", {1, 2}, "no marker"},
      {"%%", {1, 2, 3}, "12"},
      {"%", {"alone"}, "alone"},
      {"100% sure %", {}, "100% sure %"},
      {"", {1}, ""},
      {"%", {3.5}, "3.5"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatUTF8(c.format, c.args), c.result) << c.format;
}

TEST(KavFormat, ArgumentLimit) {
  std::vector<TVarRec> args(24, TVarRec(7));
  const std::string format(24, '%');
  EXPECT_EQ(FormatUTF8(format, args.data(), args.size()), std::string(24, '7'));
  // 24 arguments pass and the 25th raises, even though the format has only 24 markers: the count
  // is checked, not the use.
  args.push_back(8);
  try {
    FormatUTF8(format, args.data(), args.size());
    ADD_FAILURE() << "no exception";
  } catch (const EKavException& e) {
    EXPECT_STREQ(e.what(), "FormatUTF8: too many args (max=25)!");
  }
}

TEST(KavFormat, ExceptionsWithFormattedMessages) {
  try {
    throw CreateUTF8<EORMException>("%.Create(%)", {"TFoo", 1252});
  } catch (const EKavException& e) {
    // The exception is caught by its base class, yet ClassName still gives the class named in the
    // template argument.
    EXPECT_STREQ(e.what(), "TFoo.Create(1252)");
    EXPECT_EQ(e.ClassName(), "EORMException");
  }
}

TEST(KavFormat, SqlAndJsonParameters) {
  const Variant five(int32_t(5));
  const Variant null = Variant::Null();
  const Variant empty;
  const Variant text("it's");
  // The args fill the '%' markers and the params fill the '?' markers. The SQL text wraps each
  // parameter in ":(" and "):" with single quotes doubled, and the JSON text writes it as a plain
  // JSON value. An integer inside a Variant is quoted in SQL, unlike a direct integer, while null
  // and empty variants both become null.
  struct Case {
    const char* format;
    std::initializer_list<TVarRec> args;
    std::initializer_list<TVarRec> params;
    const char* sql;
    const char* json;
  } cases[] = {
      {"Name=? and ID>?",
       {},
       {"it's", 12},
       "Name=:('it''s'): and ID>:(12):",
       "Name=\"it's\" and ID>12"},
      {"?", {}, {"O'Neil"}, ":('O''Neil'):", "\"O'Neil\""},
      {"?", {}, {five}, ":('5'):", "5"},
      {"?", {}, {null}, ":(null):", "null"},
      {"?", {}, {empty}, ":(null):", "null"},
      {"?", {}, {text}, ":('it''s'):", "\"it's\""},
      {"?,?,?", {}, {true, 2.5, Currency::FromInt(3)}, ":(1):,:(2.5):,:(3):", "1,2.5,3"},
      {"?", {}, {"a\"b\\c\n"}, ":('a\"b\\c\n'):", "\"a\\\"b\\\\c\\n\""},
      {"%=?", {"ID"}, {7}, "ID=:(7):", "ID=7"},
      // A marker with nothing left is dropped and the rest copied as it stands.
      {"?-?-%-?", {}, {1}, ":(1):--%-?", "1--%-?"},
      {"%?%?", {"a"}, {1}, "a:(1):?", "a1?"},
      // No parameters: "?" is an ordinary character.
      {"a?%", {1}, {}, "a?1", "a?1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatUTF8(c.format, c.args, c.params, false), c.sql) << c.format;
    EXPECT_EQ(FormatUTF8(c.format, c.args, c.params, true), c.json) << c.format;
  }
}

TEST(KavFormat, SqlPieceLimit) {
  std::vector<TVarRec> params(128, TVarRec(1));
  std::string format;
  // Each round adds two pieces, the text "a" and one parameter, so 128 rounds reach exactly 256.
  // The trailing "b" is piece 257, which the SQL form refuses and the JSON form accepts.
  for (int i = 0; i < 128; ++i) format += "a?";  // 256 pieces
  EXPECT_NO_THROW(FormatUTF8(format, nullptr, 0, params.data(), params.size(), false));
  format += "b";  // 257
  try {
    FormatUTF8(format, nullptr, 0, params.data(), params.size(), false);
    ADD_FAILURE() << "no exception";
  } catch (const EKavException& e) {
    EXPECT_STREQ(e.what(), "Too many parameters for FormatUTF8(): 257>256");
  }
  EXPECT_NO_THROW(FormatUTF8(format, nullptr, 0, params.data(), params.size(), true));
}

TEST(KavFormat, Quoting) {
  EXPECT_EQ(QuoteText("a'b''c"), "'a''b''''c'");
  EXPECT_EQ(QuoteText("x", '"'), "\"x\"");
  EXPECT_EQ(QuoteText(""), "''");
  EXPECT_EQ(QuoteJSONText("plain \xC3\xA9"), "\"plain \xC3\xA9\"");
  EXPECT_EQ(QuoteJSONText(std::string("\x01\t\r\b\f\"\\\0", 8)),
            "\"\\u0001\\t\\r\\b\\f\\\"\\\\\\u0000\"");
}

TEST(KavFormat, UrlEncodeParams) {
  // Arguments are taken as pairs of name and value. A name with a space and an empty name are left
  // out together with their values, while a dot is accepted. A single name without a value gives
  // an empty result.
  EXPECT_EQ(UrlEncodeParams({"a", 1, "b", "x y&z", "bad name", 3, "", 4, "c.d", true}),
            "?a=1&b=x+y%26z&c.d=1");
  EXPECT_EQ(UrlEncodeParams({"only"}), "");
  // The hook is shared by the whole program, so it is removed again below to keep it from
  // affecting other tests. Without it an object is written as its class name.
  SetObjectToJSONHook([](const TObject*) { return RawUTF8("{\"k\":1}"); });
  const EKavException object("x");
  EXPECT_EQ(UrlEncodeParams({"o", &object}), "?o=%7B%22k%22%3A1%7D");
  SetObjectToJSONHook(nullptr);
  EXPECT_EQ(UrlEncodeParams({"o", &object}), "?o=EKavException");
}

}  // namespace
}  // namespace kav
