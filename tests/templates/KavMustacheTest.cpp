// Mustache engine: tags, whitespace, the context stack, helpers, partials,
// parse errors, bounds and the shared template cache.
#include "templates/KavMustache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kav {
namespace {

// Passes the standard helpers and no translation callback, so tests with their own helper list or
// a translator call RenderJSON themselves.
RawUTF8 Render(std::string_view tmpl, std::string_view json, bool escapeInvert = false,
               const TKavMustachePartials* partials = nullptr) {
  return TKavMustache::Create(tmpl)->RenderJSON(
      json, partials, &TKavMustache::HelpersGetStandardList(), nullptr, escapeInvert);
}

// The constructor does the parsing, so errors show without a render. An exception of another type
// is not caught here and fails the calling test.
std::string ParseError(std::string_view tmpl) {
  try {
    TKavMustache t(tmpl);
  } catch (const EKavMustache& e) {
    return e.what();
  }
  return "(no error)";
}

struct Case {
  const char* tmpl;
  const char* json;
  const char* expected;
};

void Check(const Case* cases, size_t n, bool escapeInvert = false) {
  for (size_t i = 0; i < n; i++)
    EXPECT_EQ(Render(cases[i].tmpl, cases[i].json, escapeInvert), cases[i].expected)
        << cases[i].tmpl << " with " << cases[i].json;
}

TEST(KavMustache, VariablesEscapeAsTheirTagSays) {
  // The escaped form replaces angle brackets, ampersands and double quotes but leaves the
  // apostrophe. Null and missing names give no text, while objects and lists are written as JSON
  // and then escaped. Dotted paths match without regard to case. A name absent from the current
  // section is looked up in the one around it, so b inside {{#a}} comes from the root.
  const Case cases[] = {
      {"Hello {{name}}!", R"({"name":"<b>"})", "Hello &lt;b&gt;!"},
      {"Hello {{{name}}}!", R"({"name":"<b>"})", "Hello <b>!"},
      {"Hello {{&name}}!", R"({"name":"<b>"})", "Hello <b>!"},
      {"{{a}}", R"({"a":"\"&'x"})", "&quot;&amp;'x"},
      {"{{a}}|{{b}}|{{c}}|{{d}}|{{e}}|{{f}}",
       R"({"a":1,"b":true,"c":false,"d":null,"e":1.5,"f":[1,"x"]})",
       "1|true|false||1.5|[1,&quot;x&quot;]"},
      {"{{missing}}.", "{}", "."},
      {"{{ a }}{{a.b.c}}{{A.B.C}}", R"({"a":{"b":{"c":"deep"}}})",
       "{&quot;b&quot;:{&quot;c&quot;:&quot;deep&quot;}}deepdeep"},
      {"{{#a}}{{b}}{{/a}}", R"({"a":{"x":1},"b":"outer"})", "outer"},
  };
  Check(cases, std::size(cases));
  // the escaped text ends at a zero byte
  TDocVariantData zero;
  zero.InitFast(dvObject);
  // The explicit length keeps the zero byte in the value. The expected text has 5 bytes: x from
  // the escaped tag, the bar, then all three bytes from the raw one.
  zero.AddValue("a", Variant(std::string_view("x\0y", 3)));
  EXPECT_EQ(TKavMustache::Create("{{a}}|{{{a}}}")->Render(zero.AsVariant()),
            std::string("x|x\0y", 5));
  // with escapeInvert the two forms swap
  EXPECT_EQ(Render("{{name}} {{{name}}} {{&name}}", R"({"name":"<b>"})", true),
            "<b> &lt;b&gt; &lt;b&gt;");
}

TEST(KavMustache, SectionsListsAndPseudoKeys) {
  // -index counts from 1 and -index0 from 0, while -odd goes by the 1-based position: [1,2,3]
  // gives 0Fo, then 1, then 2o. The number 0 and the empty string open a section, but false, null
  // and an empty list do not, hence T!FZS.
  const Case cases[] = {
      {"{{#items}}{{-index}}:{{.}}{{^-last}},{{/-last}}{{/items}}", R"({"items":["a","b"]})",
       "1:a,2:b"},
      {"{{#items}}{{-index0}}{{#-first}}F{{/-first}}{{#-odd}}o{{/-odd}}{{/items}}",
       R"({"items":[1,2,3]})", "0Fo12o"},
      {"{{#o}}[{{x}}]{{/o}}", R"({"o":{"x":5}})", "[5]"},
      {"{{#e}}x{{/e}}{{^e}}empty{{/e}}", R"({"e":[]})", "empty"},
      {"{{#t}}T{{/t}}{{#f}}F{{/f}}{{^f}}!F{{/f}}{{#z}}Z{{/z}}{{#s}}S{{/s}}{{#n}}N{{/n}}",
       R"({"t":true,"f":false,"z":0,"s":"","n":null})", "T!FZS"},
      {"{{#rows}}{{#cells}}{{.}}{{^-last}}-{{/-last}}{{/cells}};{{/rows}}",
       R"({"rows":[{"cells":[1,2]},{"cells":[3]}]})", "1-2;3;"},
      {"{{#rows}}{{name}}/{{top}} {{/rows}}", R"({"top":"T","rows":[{"name":"a"},{"name":"b"}]})",
       "a/T b/T "},
      {"{{#s}}<{{.}}>{{/s}}", R"({"s":"a&b"})", "<a&amp;b>"},
      // a pseudo-key outside a list, and a section named like a helper call
      // that is none, leave the stack as they found it
      {"{{#o}}{{#-first}}x{{/-first}}{{/o}}{{name}}", R"({"name":"outer","o":{"name":"inner"}})",
       "outer"},
      {"{{#o}}{{#foo bar}}x{{/foo}}{{/o}}{{name}}", R"({"name":"outer","o":{"name":"inner"}})",
       "outer"},
      {"{{#o}}{{^-first}}y{{/-first}}{{/o}}{{name}}", R"({"name":"outer","o":{"name":"inner"}})",
       "youter"},
  };
  Check(cases, std::size(cases));
}

TEST(KavMustache, StandaloneLinesFollowTheSourceLine) {
  // A section or comment tag alone on its line takes the whitespace before it and the line break,
  // \n or \r\n, with it, so block tags leave no blank lines in the output.
  const Case cases[] = {
      {"  {{#a}}\nline\n  {{/a}}\n", R"({"a":true})", "line\n"},
      {"{{#orm}}\n{{#fields}}\n{{name}}\n{{/fields}}\n{{/orm}}\n",
       R"({"orm":[{"fields":[{"name":"x"},{"name":"y"}]}]})", "x\ny\n"},
      {"a\r\n\t{{! comment }}\r\nb", "{}", "a\r\nb"},
      {" {{#a}} {{/a}}\n", R"({"a":true})", "  \n"},  // two tags on one line: not standalone
      {"x {{#a}}\n{{/a}}", R"({"a":false})", "x "},   // text before the tag on its line
      {"{{>p}}\n", "{}", ""},
      {" {{>p}}\n", "{}", " \n"},                   // partials only at column 0
      {"{{=<% %>=}}\n<%a%>", R"({"a":1})", "\n1"},  // set-delimiter tags never
  };
  for (const Case& c : cases) {
    // the partial p renders nothing so that only whitespace is seen
    auto partials = TKavMustachePartials::CreateOwned({"p", ""});
    EXPECT_EQ(Render(c.tmpl, c.json, false, partials.get()), c.expected) << c.tmpl;
  }
  EXPECT_EQ(ParseError("{{#a}}\nend"), "Missing section end {{/a}}");
}

TEST(KavMustache, DelimitersCommentsTranslationAndOddEnds) {
  // After a set-delimiter tag the old braces are plain text until another such tag restores them.
  // An opener followed by at most one character at the end of the template is tolerated, so a{{x
  // gives ax, while a{{xy raises an error in ParseErrorsAreExact.
  const Case cases[] = {
      {"{{=<% %>=}}<%name%>{{name}}", R"({"name":"n"})", "n{{name}}"},
      {"{{=<% %>=}}<%={{ }}=%>{{name}}", R"({"name":"n"})", "n"},
      {"a{{! ignored }}b", "{}", "ab"},
      {"a{{x", "{}", "ax"},
      {"a{{", "{}", "a"},
      {"{{\"Hello}}", "{}", "Hello"},
  };
  Check(cases, std::size(cases));
  auto t = TKavMustache::Create("{{\"Hello}} {{\"World}}");
  EXPECT_EQ(t->RenderJSON("{}", nullptr, nullptr, [](RawUTF8& s) { s = "[" + s + "]"; }),
            "[Hello] [World]");
}

TEST(KavMustache, ParseErrorsAreExact) {
  // A plain section must be closed by its name in the same case, so {{/A}} does not close {{#a}}.
  // A helper opener such as {{#If a>1}} is closed by its first word without regard to case, but
  // the whole word has to match: {{/if}} does, {{/Ifx}} does not.
  const struct {
    const char* tmpl;
    const char* message;
  } cases[] = {
      {"{{=<%%>=}}", "mtSetDelimiter syntax is e.g. {{=<% %>=}}"},
      {"{{#a}}x{{/b}}", "Got {{/b}}, expected {{/a}}"},
      {"{{#a}}x", "Missing section end {{/a}}"},
      {"x{{/a}}", "Unexpected section end {{/a}}"},
      {"a{{xy", "Unfinished {{tag \"{{xy\""},
      {"{{ }}", "Void mtVariable identifier"},
      {"{{#}}", "Void mtSection identifier"},
      {"{{#If a>1}}x{{/if}}", "(no error)"},  // a helper opener is closed by its first word
      {"{{#If a>1}}x{{/Ifx}}", "Got {{/Ifx}}, expected {{/If a>1}}"},
      {"{{#a}}{{/A}}", "Got {{/A}}, expected {{/a}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseError(c.tmpl), c.message) << c.tmpl;
}

TEST(KavMustache, ParsesSlicesWithoutTerminatingZero) {
  // The buffer goes on with more closing braces and an unopened {{/x}}, so a parser reading past
  // the slice would not end with Hi n.
  const std::string buffer = "Hi {{name}}}} and more {{/x}}";
  // The first 11 bytes end right after "}}": nothing beyond is read.
  auto t = TKavMustache::Create(std::string_view(buffer).substr(0, 11));
  EXPECT_EQ(t->RenderJSON(R"({"name":"n"})"), "Hi n");
  // Ten bytes cut the tag between its closing braces; the second brace lies just past the view and
  // must not be used.
  EXPECT_EQ(ParseError(std::string_view(buffer).substr(0, 10)), "Unfinished {{tag \"{{name}\"");
  EXPECT_EQ(ParseError(std::string_view("{{#a}}{{/a}}", 11)), "Unfinished {{tag \"{{/a}\"");
}

TEST(KavMustache, PartialsInlineGivenAndTheirLookupOrder) {
  EXPECT_EQ(Render("{{<p}}[{{x}}]{{/p}}{{>p}}", R"({"x":1})"), "[1]");
  // Names and texts alternate in the list; a last name without a text is dropped.
  auto given =
      TKavMustachePartials::CreateOwned({"q", "<{{x}}{{>r}}>", "r", "r{{>p}}", "unpaired"});
  EXPECT_EQ(given->Find("unpaired"), nullptr);
  // q gives its opening bracket, then x as 2, then r, whose own {{>p}} finds no partial and
  // renders nothing. An unknown name is thus no error. With p defined inline in the next check,
  // the same path ends in rP.
  EXPECT_EQ(Render("{{>q}}{{>unknown}}", R"({"x":2})", false, given.get()), "<2r>");
  // inline partials of the top-level template are seen from given partials,
  // and a template's own inline partials come before them
  EXPECT_EQ(Render("{{<p}}P{{/p}}{{>q}}", R"({"x":3})", false, given.get()), "<3rP>");
  auto shadow = TKavMustachePartials::CreateOwned({"p", "given"});
  EXPECT_EQ(Render("{{<p}}own{{/p}}{{>p}}", "{}", false, shadow.get()), "own");
  // names are case-sensitive
  EXPECT_EQ(Render("{{>P}}", "{}", false, shadow.get()), "");

  Variant doc = TDocVariant::NewJSON(R"({"a":"A{{x}}","b":"B"})", JSON_OPTIONS_FAST);
  auto fromDoc = TKavMustachePartials::CreateOwned(doc);
  ASSERT_TRUE(fromDoc);
  EXPECT_EQ(Render("{{>a}}{{>b}}", R"({"x":4})", false, fromDoc.get()), "A4B");
  // An object without members, or a document that is no object, gives null, so callers have to
  // test the result.
  EXPECT_FALSE(TKavMustachePartials::CreateOwned(TDocVariant::NewJSON("{}", JSON_OPTIONS_FAST)));
  EXPECT_FALSE(TKavMustachePartials::CreateOwned(TDocVariant::NewJSON("[1]", JSON_OPTIONS_FAST)));
}

TEST(KavMustache, NestingIsBoundedAtParseAndRender) {
  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; i++) s += "{{#a}}";
    for (int i = 0; i < depth; i++) s += "{{/a}}";
    return s;
  };
  // The deepest nesting allowed is accepted; one level more is refused while parsing, before any
  // data is seen. The message expected below spells out 256, so it has to follow a change of the
  // bound.
  EXPECT_EQ(TKavMustache(nested(KavMustacheMaxSectionDepth)).SectionMaxCount(),
            KavMustacheMaxSectionDepth);
  EXPECT_EQ(ParseError(nested(KavMustacheMaxSectionDepth + 1)), "Sections nested deeper than 256");
  // a partial that includes itself
  auto self = TKavMustachePartials::CreateOwned({"me", "x{{>me}}"});
  // Partials are looked up while rendering, so parsing cannot see this loop; the depth bound is
  // what ends it.
  EXPECT_THROW(Render("{{>me}}", "{}", false, self.get()), EKavMustache);
  // a chain of partials at the limit renders, one more raises
  auto chain = [](int n) {
    auto p = std::make_unique<TKavMustachePartials>();
    // Each partial calls the next and the last holds the text: chain(3) gives p0 as {{>p1}}, p1 as
    // {{>p2}} and p2 as end. The nesting is n deep, counting p0.
    for (int i = 0; i < n; i++)
      p->Add("p" + std::to_string(i), i + 1 < n ? "{{>p" + std::to_string(i + 1) + "}}" : "end");
    return p;
  };
  auto atLimit = chain(KavMustacheMaxPartialDepth);
  EXPECT_EQ(Render("{{>p0}}", "{}", false, atLimit.get()), "end");
  auto past = chain(KavMustacheMaxPartialDepth + 1);
  EXPECT_THROW(Render("{{>p0}}", "{}", false, past.get()), EKavMustache);
}

TEST(KavMustache, HelperArgumentsAndStandardHelpers) {
  // Arguments are names from the data or constants, and types count: the number 1 does not equal
  // the string "1". A comma within quotes does not split the arguments. PowerOfTwo gives nothing
  // for 63, since 2 to the 63rd does not fit a signed 64-bit integer. z, which holds 0, gives 1,
  // but a literal 0 is not read as a constant and gives nothing. The .5 in 42522.5 is half a day,
  // so noon. An unknown helper renders nothing, as a tag or as a section.
  const Case cases[] = {
      {"{{#Equals a,1}}yes{{/Equals}}", R"({"a":1})", "yes"},
      {"{{#Equals a,1}}yes{{/Equals}}", R"({"a":"1"})", ""},
      {R"({{#Equals name,"Add"}}add{{/Equals}})", R"({"name":"Add"})", "add"},
      {R"({{#Equals name,"a,b"}}quoted comma{{/Equals}})", R"({"name":"a,b"})", "quoted comma"},
      {"{{#Equals a,b}}same{{/Equals}}", R"({"a":"x","b":"x"})", "same"},
      {"{{#If count>1}}many{{/If}}{{#If count<=1}}few{{/If}}", R"({"count":2})", "many"},
      {"{{#If a<>b}}ne{{/If}}{{#If a>=b}}ge{{/If}}{{#If a=b}}eq{{/If}}", R"({"a":2,"b":2})",
       "geeq"},
      {"{{#If a<b}}lt{{/If}}", R"({"a":"abc","b":"abd"})", "lt"},
      // "1>0" is one (invalid) JSON constant; a leading 0 is no constant, a 0
      // piece is
      {"{{If 1>0}}|{{If 0<n}}", R"({"n":1})", "|true"},
      {"{{EnumTrim e}}|{{EnumTrimRight e}}|{{EnumTrim EnumTrimRight e}}", R"({"e":"sicShared"})",
       "Shared|sic|"},
      {"{{#items}}{{EnumTrim .}} {{/items}}", R"({"items":["smdConst","smdVar"]})", "Const Var "},
      {"{{PowerOfTwo z}}|{{PowerOfTwo 10}}|{{PowerOfTwo n}}|{{PowerOfTwo m}}|{{PowerOfTwo x}}|"
       "{{PowerOfTwo -1}}|{{PowerOfTwo 0}}",
       R"({"z":0,"n":62,"m":63,"x":"a"})", "1|1024|4611686018427387904||||"},
      {"{{JSONQuote s}}|{{{JSONQuote s}}}|{{JSONQuoteURI s}}", R"({"s":"a\"b c"})",
       "&quot;a\\&quot;b c&quot;|\"a\\\"b c\"|%22a%5C%22b+c%22"},
      {"{{DateTimeToText d}}|{{DateTimeToText t}}|{{DateToText t}}|{{DateTimeToText x}}",
       R"({"d":"2016-06-01","t":"2016-06-01T09:30:05","x":"not a date"})",
       "2016-06-01|2016-06-01 09:30:05|2016-06-01|"},
      {"{{DateTimeToText n}}", R"({"n":42522.5})", "2016-06-01 12:00:00"},
      {"{{TimeLogToText t}}", R"({"t":135845802496})", "2024-05-06 07:08:00"},
      {"{{DateFmt d,\"dd/mm/yyyy hh:nn\"}}", R"({"d":"2016-06-01T09:30:05"})", "01/06/2016 09:30"},
      {"{{DateFmt d}}", R"({"d":"2016-06-01T09:30:05"})", ""},
      {"{{{ToJSON o}}}", R"({"o":{"a":[1]}})", "{\r\n\t\"a\": [\r\n\t\t1\r\n\t]\r\n}"},
      {"{{BlobToBase64 b}}|{{BlobToBase64 c}}", "{\"b\":\"\xEF\xBF\xB0QUJD\",\"c\":\"plain\"}",
       "QUJD|plain"},
      {"{{ExtractFileName a}}|{{ExtractFileName b}}|{{ExtractFileName c}}",
       R"({"a":"/x/y/file.pas","b":"c:\\dir\\unit.pas","c":"bare"})", "file.pas|unit.pas|bare"},
      {"{{{WikiToHtml w}}}", R"({"w":"*bold* <x>\n\n* item"})",
       "<p><strong>bold</strong> &lt;x&gt;</p><ul><li>item</li></ul>"},
      {"{{#Unknown a}}x{{/Unknown}}{{Unknown a}}", R"({"a":1})", ""},
  };
  Check(cases, std::size(cases));
  RawUTF8 guid = Render("{{NewGUID .}}", "{}");
  ASSERT_EQ(guid.size(), 38u) << guid;
  EXPECT_EQ(guid[0], '{');
  // A brace, 8 digits, a dash, 4 digits and a dash come first: 1 + 8 + 1 + 4 + 1 = 15 is the first
  // digit of the third group.
  EXPECT_EQ(guid[15], '4');  // version 4
  EXPECT_NE(guid, Render("{{NewGUID .}}", "{}"));
}

TEST(KavMustache, HelperListOperations) {
  TKavMustacheHelpers list;
  TKavMustache::HelperAdd(list, "Twice", [](const Variant& v) {
    int64_t i = 0;
    v.ToInt64(i);
    return Variant(i * 2);
  });
  // Names are matched without regard to case, so this replaces the function of Twice and the size
  // stays 1.
  TKavMustache::HelperAdd(list, "twice", [](const Variant&) { return Variant("replaced"); });
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(TKavMustache::HelperFind(list, "TWICE"), 0);
  EXPECT_EQ(TKavMustache::Create("{{twice 2}}")->RenderJSON("{}", nullptr, &list), "replaced");
  TKavMustache::HelperAdd(
      list, std::vector<RawUTF8>{"A", "B"},
      std::vector<TKavMustacheHelperEvent>{[](const Variant&) { return Variant(1); }});
  EXPECT_EQ(list.size(), 1u);  // lists of different length add nothing
  TKavMustache::HelperDelete(list, "TWICE");
  EXPECT_EQ(TKavMustache::HelperFind(list, "twice"), -1);

  TKavMustacheHelpers extended = TKavMustache::HelpersGetStandardList(
      {"Hello"}, {[](const Variant& v) { return Variant("hi " + VariantToText(v)); }});
  // The standard list is fetched again after the call: had the extension changed the shared list
  // instead of a copy, both sizes would be equal.
  EXPECT_EQ(extended.size(), TKavMustache::HelpersGetStandardList().size() + 1);
  EXPECT_EQ(extended[0].Name, "DateTimeToText");
  EXPECT_EQ(
      TKavMustache::Create("{{Hello name}}")->RenderJSON(R"({"name":"x"})", nullptr, &extended),
      "hi x");
}

TEST(KavMustache, RenderJSONFormsAndTryRenderJson) {
  auto t = TKavMustache::Create("[{{a}}]");
  // Text that is not JSON, or JSON that is no object, does not raise: the template renders as if
  // no value were known.
  EXPECT_EQ(t->RenderJSON("not json"), "[]");
  EXPECT_EQ(t->RenderJSON("12"), "[]");
  // The first list fills the % marks and the second the ? marks; a string given for ? needs no
  // quotes of its own.
  EXPECT_EQ(t->RenderJSON("{a:%,b:?}", {5}, {"x"}), "[5]");
  EXPECT_EQ(TKavMustache::Create("{{b}}")->RenderJSON("{a:%,b:?}", {5}, {"<x>"}), "&lt;x&gt;");
  // Starts with other text to show that the output is overwritten on success and emptied on
  // failure.
  RawUTF8 out = "stale";
  EXPECT_TRUE(TKavMustache::TryRenderJson("<{{a}}>", R"({"a":1})", out));
  EXPECT_EQ(out, "<1>");
  EXPECT_FALSE(TKavMustache::TryRenderJson("{{#a}}", R"({"a":1})", out));
  EXPECT_EQ(out, "");
  EXPECT_FALSE(TKavMustache::TryRenderJson("", R"({"a":1})", out));
}

TEST(KavMustacheCache, SharesParsesAndNeverFreesATemplateInUse) {
  // The cache is shared by the whole process; the address sets this text apart from those of other
  // tests.
  const std::string text = "cache {{a}} " + std::to_string(reinterpret_cast<uintptr_t>(&text));
  auto first = TKavMustache::Parse(text);
  EXPECT_EQ(TKavMustache::Parse(text).get(), first.get());
  EXPECT_TRUE(TKavMustache::UnParse(text));
  EXPECT_FALSE(TKavMustache::UnParse(text));
  // the holder keeps a usable template after the cache dropped it
  EXPECT_EQ(first->RenderJSON(R"({"a":1})").substr(0, 8), "cache 1 ");
  // first still holds the old template, so a new one cannot land at the same address and make this
  // check fail by chance.
  EXPECT_NE(TKavMustache::Parse(text).get(), first.get());
  // a text that fails to parse is not cached
  size_t count = TKavMustacheCache::Instance().Count();
  EXPECT_THROW(TKavMustache::Parse("{{#never"), EKavMustache);
  EXPECT_EQ(TKavMustacheCache::Instance().Count(), count);
}

TEST(KavMustacheCache, ConcurrentRenderWhileDroppedAndReparsed) {
  const std::string text = "{{#items}}{{.}}{{^-last}},{{/-last}}{{/items}} threads";
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  // Thread 0 keeps dropping the text while the other seven parse and render it, so a template can
  // leave the cache between Parse and RenderJSON. t is captured by value because the loop changes
  // it; the rest is shared by reference and outlives the threads, which are joined below.
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; i++) {
        if (t == 0) {
          TKavMustache::UnParse(text);
          continue;
        }
        auto tmpl = TKavMustache::Parse(text);
        if (tmpl->RenderJSON(R"({"items":[1,2,3]})") != "1,2,3 threads") failed = true;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_FALSE(failed);
}

TEST(KavMustacheCache, HoldsAtMostMaxEntries) {
  auto& cache = TKavMustacheCache::Instance();
  std::vector<std::string> texts;
  for (size_t i = 0; i <= TKavMustacheCache::MaxEntries; i++)
    texts.push_back("bound " + std::to_string(i) + " {{x}}");
  // Whatever earlier tests left in the cache is older than these entries and is pushed out, so the
  // order of use is known from here on.
  for (size_t i = 0; i < TKavMustacheCache::MaxEntries; i++) TKavMustache::Parse(texts[i]);
  EXPECT_EQ(cache.Count(), TKavMustacheCache::MaxEntries);
  size_t parses = cache.ParseCount();
  TKavMustache::Parse(texts[0]);  // a hit: now the most recently used
  EXPECT_EQ(cache.ParseCount(), parses);
  TKavMustache::Parse(texts.back());  // one past the bound drops the oldest
  EXPECT_EQ(cache.Count(), TKavMustacheCache::MaxEntries);
  // UnParse serves as the test of presence. texts[0] was used again and stayed; texts[1] had
  // become the least recently used entry and was dropped.
  EXPECT_TRUE(TKavMustache::UnParse(texts[0]));
  EXPECT_FALSE(TKavMustache::UnParse(texts[1]));
}

TEST(KavDateFormat, PatternLetters) {
  TDateTime dt = ParseIso8601DateTime("2016-06-01T09:05:07");
  // The value counts days, and a day has 24 * 60 * 60 * 1000 = 86400000 ms.
  dt.Value += 12.0 / 86400000.0;  // 12 ms
  // One letter gives the bare number and two the padded one: hour 9 is 9 for h and 09 for hh. m is
  // the month and n the minute. Quoted text is copied without its quotes, and brackets pass
  // through.
  const struct {
    const char* pattern;
    const char* expected;
  } cases[] = {
      {"yyyy-mm-dd hh:nn:ss.zzz", "2016-06-01 09:05:07.012"},
      {"yy/m/d h:n:s z", "16/6/1 9:5:7 12"},
      {"dddd d mmmm yyyy", "Wednesday 1 June 2016"},
      {"ddd, dd mmm YYYY", "Wed, 01 Jun 2016"},
      {"'at' hh\"h\"", "at 09h"},
      {"[hh]", "[09]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatDateTimePattern(dt, c.pattern), c.expected) << c.pattern;
}

TEST(KavWikiMarkup, ParagraphsListsAndInlineMarks) {
  // A single line break inside a paragraph becomes a br tag, and a blank line starts a new
  // paragraph. A web address ends at the space, with & escaped in both the link and its text. A *
  // without a partner stays as it is, and empty input gives no paragraph.
  const struct {
    const char* wiki;
    const char* html;
  } cases[] = {
      {"one\ntwo\n\nthree", "<p>one<br>two</p><p>three</p>"},
      {"* a\n* +b+\n`c<d`", "<ul><li>a</li><li><em>b</em> <code>c&lt;d</code></li></ul>"},
      {"see https://x.example/a?b=1&c in *text",
       "<p>see <a href=\"https://x.example/a?b=1&amp;c\">https://x.example/a?b=1&amp;c</a> in "
       "*text</p>"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(WikiToHtml(c.wiki), c.html) << c.wiki;
}

}  // namespace
}  // namespace kav
