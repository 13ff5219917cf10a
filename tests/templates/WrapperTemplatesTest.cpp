// The client templates we ship, rendered as the wrapper endpoint renders them
// (standard helpers, escaping inverted): the TypeScript client must compile
// with tsc --strict, the OpenAPI description must validate, the C# client
// must render its tables and services.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "templates/KavMustache.h"
#include "templates/TabrixWrappers.h"
#include "tests/templates/NpmTools.h"
#include "tests/templates/WrapperTestModel.h"

namespace kav {
namespace {

// Renders templates to text, looks for key passages in it and hands the TypeScript and OpenAPI
// results to the real tools. Render takes its context from a JSON fixture or from a server built
// on the spot, Write stores the text in a folder made for the test, and Tools gives the npm folder
// whose programs are then run on the stored files. The C# text is checked by its content alone.
// Text checks come first, so they still report when the tools cannot be installed.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class WrapperTemplates : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tabrix-wrappers-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    fTemp = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(fTemp); }

  // The template rendered against the fixture context of a calculator server,
  // or against the context of a live server with tables and services.
  RawUTF8 Render(const std::string& templateName, const std::string& unit, bool live = false) {
    std::string tmpl =
        ReadFile(std::string(TABRIX_SOURCE_DIR) + "/templates/wrappers/" + templateName);
    // ReadFile returns an empty text for a file it cannot open, so this is where a wrong template
    // name shows. EXPECT is used because ASSERT cannot leave a function that returns a value.
    EXPECT_FALSE(tmpl.empty()) << templateName;
    Variant ctx;
    if (live) {
      std::unique_ptr<TSQLModel> model = wrappertest::SampleModel();
      TSQLRestServer server(model.get());
      wrappertest::AddSampleServices(server);
      ctx = ServerWrapperContext(server, "");
      // The root document of ServerWrapperContext has no protocol or host key, so both are added
      // by hand. They go into ctx itself, which outlives the model and the server of this block.
      DocVariantData(ctx).AddValue("protocol", Variant("http"));
      DocVariantData(ctx).AddValue("host", Variant("localhost:888"));
    } else {
      ctx = TDocVariant::NewJSON(ReadFile(std::string(TABRIX_SOURCE_DIR) +
                                          "/tests/templates/fixtures/CalcServerContext.json"),
                                 JSON_OPTIONS_FAST);
    }
    TDocVariantData& doc = DocVariantData(ctx);
    doc.AddValue("templateName", Variant(templateName));
    doc.AddValue("filename", Variant(unit));
    return TKavMustache::Parse(tmpl)->Render(ctx, nullptr, &TKavMustache::HelpersGetStandardList(),
                                             nullptr, true);
  }

  // Returns the full path for use on a command line. The temporary stream is closed before the
  // return, so a tool started next reads the complete file; a name used twice overwrites the first
  // text.
  std::string Write(const std::string& name, const RawUTF8& text) {
    std::string path = fTemp + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // An empty result has already been recorded as a failure, so callers just return.
  std::string Tools() {
    std::string error;
    std::string folder = test::NpmToolsFolder(error);
    EXPECT_FALSE(folder.empty()) << "npm tools could not be installed:\n" << error;
    return folder;
  }

  std::string fTemp;
};

TEST_F(WrapperTemplates, TypeScriptClientCompilesStrict) {
  RawUTF8 ts = Render("TypeScript.ts.mustache", "TabrixClient");
  // A single output becomes the plain result type, as in Add with Promise<number>; two outputs, as
  // in Divide, become an object with one member for each.
  for (const char* expected :
       {"readonly AuthUser = new Tabrix.TTable<TSQLAuthUser>(this, \"AuthUser\");",
        "async Add(n1: number, n2: number): Promise<number>",
        "async Divide(a: number, b: number): Promise<{ b: number; text: string; }>",
        "export type TCalcMode = number;",
        "export const TCalcModeNames: readonly string[] = [\"cmNormal\",\"cmScientific\"];",
        "/** Add. Adds two numbers */", "A \"calculator\" service", "  Point: TPoint3D;"})
    EXPECT_NE(ts.find(expected), RawUTF8::npos) << expected << "\n" << ts;
  // value is an in/out parameter and so appears on both sides, suffix only among the arguments and
  // text only in the result.
  RawUTF8 live = Render("TypeScript.ts.mustache", "TabrixClient", true);
  EXPECT_NE(live.find("async Twice(value: number, suffix: string): Promise<{ value: number; "
                      "text: string; }>"),
            RawUTF8::npos)
      << live;
  std::string tools = Tools();
  if (tools.empty()) return;
  std::string file = Write("TabrixClient.ts", ts);
  std::string liveFile = Write("LiveClient.ts", live);
  std::string out;
  // Both clients are compiled in one run. Giving --lib replaces the default libraries, so dom has
  // to be named to stay available.
  int rc = test::RunCommand("'" + tools + "/node_modules/.bin/tsc' --strict --noEmit --target " +
                                "es2020 --lib es2020,dom '" + file + "' '" + liveFile + "'",
                            out);
  EXPECT_EQ(rc, 0) << out << "\n" << ts << "\n" << live;
}

TEST_F(WrapperTemplates, OpenAPIDescriptionValidates) {
  RawUTF8 json = Render("OpenAPI-openapi.json.mustache", "openapi");
  TDocVariantData doc;
  ASSERT_TRUE(doc.InitJSON(json, JSON_OPTIONS_FAST)) << json;
  Variant pathsValue = doc.GetValueByPath("paths");
  const TDocVariantData& paths = DocVariantDataSafe(pathsValue);
  // Looked up as whole keys of the paths object: GetValueByPath takes dotted paths, and the name
  // Calculator.Add contains a dot itself.
  for (const char* path :
       {"/root/auth", "/root/AuthUser/{ID}", "/root/Sample", "/root/Calculator.Add"})
    EXPECT_TRUE(paths.GetVarData(path)) << path;
  EXPECT_FALSE(
      doc.GetValueByPath("components.schemas.TSQLSample.properties.Created").IsEmptyOrNull());
  std::string tools = Tools();
  if (tools.empty()) return;
  std::string file = Write("openapi.json", json);
  // The script lies in the temporary folder, where node would find no node_modules, so the
  // validator is required by its full path. The file to check is argv[2], the first argument after
  // the script.
  std::string script = Write(
      "validate.js", "const p = require('" + tools +
                         "/node_modules/@apidevtools/swagger-parser');\n"
                         "p.validate(process.argv[2]).then(() => console.log('valid'), (e) => {\n"
                         "  console.error(e.message); process.exit(1); });\n");
  std::string out;
  int rc = test::RunCommand("node '" + script + "' '" + file + "'", out);
  EXPECT_EQ(rc, 0) << out << "\n" << json;
  // An exit code of 0 is not enough: node also ends that way when a promise never settles, and
  // then nothing is printed.
  EXPECT_NE(out.find("valid"), std::string::npos) << out;
  RawUTF8 live = Render("OpenAPI-openapi.json.mustache", "openapi", true);
  std::string liveFile = Write("live.json", live);
  rc = test::RunCommand("node '" + script + "' '" + liveFile + "'", out);
  EXPECT_EQ(rc, 0) << out << "\n" << live;
}

TEST_F(WrapperTemplates, CSharpClientRendersTablesAndServices) {
  RawUTF8 cs = Render("CSharp.cs.mustache", "TabrixClient");
  // DivideAsync returns a class of its own because it has two outputs, read from r by their index,
  // while AddAsync returns its integer directly. Members of a set become bits at their ordinal:
  // cfHex, the third, is 1L << 2, which is 4.
  for (const char* expected :
       {"namespace TabrixClient", "public partial class TSQLSample",
        "public TID GroupRights { get; set; }",
        "public async Task<integer> AddAsync(integer n1, integer n2)",
        "public async Task<DivideResult> DivideAsync(double a, double b)",
        "return new DivideResult { b = r[0].Deserialize<double>()!, text = "
        "r[1].Deserialize<string>()!, };",
        "public enum TCalcMode { cmNormal, cmScientific }",
        "public enum TCalcFlags : long { cfRound = 1L << 0, cfSigned = 1L << 1, cfHex = 1L << 2 }",
        "Calculator = new CalculatorService(this);"})
    EXPECT_NE(cs.find(expected), RawUTF8::npos) << expected << "\n" << cs;
  // Braces balance: a section that failed to close would leave them unpaired.
  int depth = 0;
  // Braces count wherever they stand, in strings and comments too, so a template text with a lone
  // brace there would also fail.
  for (char c : cs) depth += c == '{' ? 1 : c == '}' ? -1 : 0;
  EXPECT_EQ(depth, 0);
}

}  // namespace
}  // namespace kav
