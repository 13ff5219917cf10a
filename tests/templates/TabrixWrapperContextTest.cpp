// The wrapper context: type descriptions and their registries, record text
// definitions, descriptions read from source units, the ORM part of a model
// and the root document.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "apps/CalcServer/CalcInterface.h"
#include "core/KavCase.h"
#include "core/KavRecordTextDefinition.h"
#include "orm/TabrixRecordProperties.h"
#include "orm/TabrixRestServer.h"
#include "orm/TabrixServiceFactory.h"
#include "templates/TabrixWrappers.h"
#include "tests/templates/WrapperTestModel.h"

namespace kav {

namespace {

using namespace wrappertest;

// Checks the document that client templates are rendered from, by comparing its JSON text or
// single members with fixed values. The fixture pairs a small model with a server on it; a test
// then either asks a TWrapperContext to describe types one by one, or calls ServerWrapperContext
// for the root document and walks down into its parts. Services and record text definitions have
// to be registered before that call to appear in the result. The tests of source descriptions feed
// short Pascal texts, directly or from a folder.
RawUTF8 JSON(const Variant& v) { return DocVariantDataSafe(v).ToJSON(); }

class WrapperContext : public ::testing::Test {
 protected:
  void SetUp() override {
    fModel = SampleModel();
    fServer = std::make_unique<TSQLRestServer>(fModel.get());
  }
  // Declared before the server so that it is destroyed after it: the server is built on a raw
  // pointer to this model.
  std::unique_ptr<TSQLModel> fModel;
  std::unique_ptr<TSQLRestServer> fServer;
};

TEST_F(WrapperContext, DescribesTypesInEveryLanguage) {
  TWrapperContext ctx(*fServer, "");
  // wUnknown leaves the kind to be worked out from the RTTI, while the preset wInteger needs no
  // RTTI and must give the same text as int32_t does. The whole JSON is compared, member order
  // included, so a flag such as isEnum has to be absent where it does not hold, not false.
  const struct {
    TWrapperType preset;
    const char* name;
    const TTypeInfo* type;
    const char* json;
  } cases[] = {
      {wUnknown, "", TypeInfo<int32_t>(),
       R"({"typeWrapper":"wInteger","typeSource":"Integer","typeDelphi":"Integer","typePascal":"Integer","typeCS":"integer","typeJava":"int","typeTS":"number"})"},
      {wUnknown, "", TypeInfo<TDateTime>(),
       R"({"typeWrapper":"wDateTime","typeSource":"TDateTime","typeDelphi":"TDateTime","typePascal":"TDateTime","typeCS":"double","typeJava":"double","typeTS":"Tabrix.TDateTime","isDateTime":true,"toVariant":"DateTimeToIso8601","fromVariant":"Iso8601ToDateTime"})"},
      {wUnknown, "", TypeInfo<TGUID>(),
       R"({"typeWrapper":"wGUID","typeSource":"TGUID","typeDelphi":"TGUID","typePascal":"TGUID","typeCS":"Guid","typeJava":"String","typeTS":"Tabrix.TGUID","toVariant":"GUIDToVariant","fromVariant":"VariantToGUID"})"},
      {wUnknown, "", TypeInfo<TSmallEnum>(),
       R"({"typeWrapper":"wEnum","typeSource":"TSmallEnum","typeDelphi":"TSmallEnum","typePascal":"TSmallEnum","typeCS":"TSmallEnum","typeJava":"TSmallEnum","typeTS":"TSmallEnum","isEnum":true,"toVariant":"ord","fromVariant":"Variant2TSmallEnum"})"},
      {wInteger, "", nullptr,
       R"({"typeWrapper":"wInteger","typeSource":"Integer","typeDelphi":"Integer","typePascal":"Integer","typeCS":"integer","typeJava":"int","typeTS":"number"})"},
      {wSQLRecord, "", TypeInfo<TSQLOwner>(),
       R"({"typeWrapper":"wSQLRecord","typeSource":"TSQLOwner","typeDelphi":"TSQLOwner","typePascal":"TID","typeCS":"TID","typeJava":"TID","typeTS":"TSQLOwner","unitName":"SampleModel","isSQLRecord":true})"},
      {wObject, "", nullptr,
       R"({"typeWrapper":"wObject","typeSource":"","typeDelphi":null,"typePascal":null,"typeCS":null,"typeJava":null,"typeTS":null,"isObject":true})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(JSON(ctx.DescribeType(c.preset, c.name, c.type)), c.json) << c.json;

  // a set's storage follows the largest ordinal of its enumeration
  auto toVariant = [&](const TTypeInfo* t) {
    return VariantToText(DocVariantData(ctx.DescribeType(wSet, "", t)).GetValueOrNull("toVariant"));
  };
  // The highest ordinal decides: 2 (seC) gives a byte, 9 (we9) needs a tenth bit and gives a word,
  // 39 (h39) gives an integer.
  EXPECT_EQ(toVariant(TypeInfo<TSmallSet>()), "byte");
  EXPECT_EQ(toVariant(TypeInfo<TWideSet>()), "word");
  EXPECT_EQ(toVariant(TypeInfo<THugeSet>()), "integer");

  // Three ways to fail: neither RTTI nor a preset, a record class that the server's model does not
  // hold, and an enumeration known by name alone.
  const struct {
    TWrapperType preset;
    const TTypeInfo* type;
    const char* name;
    const char* message;
  } errors[] = {
      {wUnknown, nullptr, "Foo", "No RTTI nor typ for \"Foo\""},
      {wSQLRecord, TypeInfo<TSQLStranger>(), "", "TSQLStranger should be part of the model"},
      {wEnum, nullptr, "TNoEnum", "wEnum.RegisterType(TNoEnum): no RTTI"},
  };
  for (const auto& e : errors) {
    try {
      ctx.DescribeType(e.preset, e.name, e.type);
      // Reached only when nothing was thrown; without it a call that wrongly succeeds would pass
      // unnoticed.
      ADD_FAILURE() << e.message;
    } catch (const EWrapperContext& x) {
      EXPECT_EQ(std::string(x.what()), e.message);
    }
  }
}

TEST_F(WrapperContext, RegistriesHoldEachTypeOnce) {
  TWrapperContext ctx(*fServer, "");
  // The model's two TSmallEnum fields registered it once; a name differing
  // only by case is the same type.
  ctx.DescribeType(wEnum, "TSMALLENUM", TypeInfo<TSmallEnum>());
  // Arrays may come without a name: the registry then finds one itself, which the loop below
  // checks as non-empty.
  ctx.DescribeType(wArray, "", TypeInfo<std::vector<int32_t>>());
  ctx.DescribeType(wArray, "", TypeInfo<std::vector<double>>());
  ctx.DescribeType(wArray, "", TypeInfo<std::vector<RawUTF8>>());
  TDocVariantData root = DocVariantData(ctx.Context());
  // The first registered spelling stays: TSMALLENUM neither adds an entry nor renames this one.
  EXPECT_EQ(JSON(root.GetValueOrNull("enumerates")),
            R"([{"name":"TSmallEnum","values":["seA","seB","seC"]}])");
  Variant arrays = root.GetValueOrNull("arrays");
  const TDocVariantData& a = DocVariantDataSafe(arrays);
  ASSERT_EQ(a.Count(), 3);
  // Rows follow the three wArray calls above. The second belongs to the vector of double, whose
  // item is expected as Int64.
  const struct {
    const char* wrapper;
    const char* source;
  } items[] = {{"wInteger", "Integer"}, {"wInt64", "Int64"}, {"wRawUTF8", "RawUTF8"}};
  for (int i = 0; i < 3; i++) {
    const TDocVariantData& item = DocVariantData(a.Value(i));
    EXPECT_EQ(VariantToText(item.GetValueOrNull("typeWrapper")), items[i].wrapper);
    EXPECT_EQ(VariantToText(item.GetValueOrNull("typeSource")), items[i].source);
    EXPECT_NE(VariantToText(item.GetValueOrNull("name")), "");
  }
  EXPECT_EQ(VariantToText(root.GetValueOrNull("withArrays")), "1");
}

TEST_F(WrapperContext, ORMPartAndRootDocument) {
  RegisterCustomJSONSerializerFromText<TPoint2D>("X: double; Label: RawUTF8");
  TDocVariantData root = DocVariantData(ServerWrapperContext(*fServer, ""));
  // The registration belongs to the type, not to this server, so it is replaced as soon as the
  // document exists. Doing so before the checks matters: a failing ASSERT further down leaves the
  // test at once and would skip it.
  RegisterCustomJSONSerializerFromText<TPoint2D>("");
  // Compares names and order together, so a key added, dropped or moved fails here; values such as
  // time change between runs.
  std::vector<RawUTF8> keys(root.Names().begin(), root.Names().end());
  const std::vector<RawUTF8> expectedKeys = {
      "time",        "year",        "TabrixVersion", "exeVersion",     "exeInfo",
      "orm",         "soa",         "root",          "ORMWithRecords", "records",
      "withRecords", "withHelpers", "enumerates",    "withEnumerates", "units"};
  EXPECT_EQ(keys, expectedKeys);
  EXPECT_EQ(JSON(root.GetValueOrNull("units")), R"(["SampleModel"])");
  EXPECT_EQ(VariantToText(root.GetValueOrNull("soa")), "null");
  // Both sides are cut to 350 characters, which covers the table's names and its Name field up to
  // attr. The field index starts at 1.
  EXPECT_EQ(
      JSON(root.GetValueByPath("orm")).substr(0, 350),
      std::string(
          R"([{"tableName":"Owner","className":"TSQLOwner","classParent":"TSQLRecord","fields":[{"typeWrapper":"wRawUTF8","typeSource":"RawUTF8","typeDelphi":"RawUTF8","typePascal":"String","typeCS":"string","typeJava":"String","typeTS":"string","index":1,"name":"Name","sql":2,"sqlName":"sftUTF8Text","typeKind":0,"typeKindName":"sftUnspecified","attr":1,"unique":true,"width":40,"comma":null}],)")
          .substr(0, 350));
  Variant sample = DocVariantData(root.GetValueOrNull("orm")).Value(1);
  const TDocVariantData& s = DocVariantData(sample);
  EXPECT_EQ(VariantToText(s.GetValueOrNull("comma")), "null");
  EXPECT_EQ(VariantToText(s.GetValueOrNull("hasRecords")), "1");
  EXPECT_EQ(VariantToText(s.GetValueOrNull("unitName")), "SampleModel");
  Variant fields = s.GetValueOrNull("fields");
  const TDocVariantData& f = DocVariantData(fields);
  ASSERT_EQ(f.Count(), 7);
  // One row for each field, in the order of TSQLSample::Publish. Mode and Other share one
  // enumeration, yet both are described in full. VariantToText turns a null comma into the word
  // null, which is what the last field compares with.
  const struct {
    const char* name;
    const char* wrapper;
    int typeKind;
    const char* comma;
  } expected[] = {{"Mode", "wEnum", 0, ","},         {"Other", "wEnum", 0, ","},
                  {"Created", "wDateTime", 1, ","},  {"Point", "wRecord", 6, ","},
                  {"Amount", "wCurrency", 0, ","},   {"Count", "wInteger", 0, ","},
                  {"Owner", "wSQLRecord", 0, "null"}};
  for (int i = 0; i < 7; i++) {
    const TDocVariantData& d = DocVariantData(f.Value(i));
    EXPECT_EQ(VariantToText(d.GetValueOrNull("name")), expected[i].name);
    EXPECT_EQ(VariantToText(d.GetValueOrNull("typeWrapper")), expected[i].wrapper);
    EXPECT_EQ(VariantToText(d.GetValueOrNull("typeKind")), std::to_string(expected[i].typeKind));
    EXPECT_EQ(VariantToText(d.GetValueOrNull("comma")), expected[i].comma);
    // the field kinds are the model's own
    const TSQLPropInfo* field = TSQLRecord::RecordPropsOf<TSQLSample>().Fields().Items(i);
    EXPECT_EQ(VariantToText(d.GetValueOrNull("sql")), std::to_string(int(field->SQLFieldType())));
    EXPECT_EQ(VariantToText(d.GetValueOrNull("sqlName")), field->GetSQLFieldTypeName());
  }
  EXPECT_EQ(
      JSON(root.GetValueOrNull("records")),
      R"([{"name":"TPoint2D","fields":[{"typeWrapper":"wDouble","typeSource":"Double","typeDelphi":"Double","typePascal":"Double","typeCS":"double","typeJava":"double","typeTS":"number","propName":"X","fullPropName":"X","isSimple":true},{"typeWrapper":"wRawUTF8","typeSource":"RawUTF8","typeDelphi":"RawUTF8","typePascal":"String","typeCS":"string","typeJava":"String","typeTS":"string","propName":"Label","fullPropName":"Label","isSimple":true}]}])");

  // no table: "orm" is null
  TSQLModel none(std::vector<const TClassInfo*>{});
  TSQLRestServer empty(&none);
  EXPECT_EQ(VariantToText(DocVariantData(ServerWrapperContext(empty, "")).GetValueOrNull("orm")),
            "null");
}

TEST_F(WrapperContext, ServicesPartOfTheCalculator) {
  AddSampleServices(*fServer);
  TDocVariantData root = DocVariantData(ServerWrapperContext(*fServer, ""));
  Variant soa = root.GetValueOrNull("soa");
  const TDocVariantData& s = DocVariantData(soa);
  EXPECT_EQ(VariantToText(s.GetValueOrNull("enabled")), "1");
  EXPECT_EQ(VariantToText(s.GetValueOrNull("expectMangledURI")), "0");
  Variant services = s.GetValueOrNull("services");
  ASSERT_EQ(DocVariantData(services).Count(), 2);
  Variant calc = DocVariantData(services).Value(0);
  TDocVariantData c;
  c.InitCopy(calc, JSON_OPTIONS_PLAIN);  // a deep copy: the context keeps its members
  // Dropped from the copy so that the literal below need not hold them; the GUID and the contract
  // are checked afterwards on the untouched original.
  c.Delete("GUID");
  c.Delete("contractExpected");
  c.Delete("interfaceMangledURI");
  // A separator is given to the argument before it: n1 has commaArg and commaInSingle because n2
  // follows, and n2 has neither. Result is the only output, so its index is 0 and argsOutputCount
  // is 1. Its indexOutResult includes the closing bracket.
  EXPECT_EQ(
      c.ToJSON(),
      R"({"uri":"Calculator","interfaceURI":"Calculator","interfaceName":"ICalculator","instanceCreation":1,"instanceCreationName":"Shared","methods":[{"methodName":"Add","methodIndex":3,"verb":"function","args":[)"
      R"({"typeWrapper":"wInteger","typeSource":"Integer","typeDelphi":"Integer","typePascal":"Integer","typeCS":"integer","typeJava":"int","typeTS":"number","argName":"n1","dir":0,"dirName":"const","dirNoOut":"const","dirInput":true,"commaArg":"; ","commaInSingle":","},)"
      R"({"typeWrapper":"wInteger","typeSource":"Integer","typeDelphi":"Integer","typePascal":"Integer","typeCS":"integer","typeJava":"int","typeTS":"number","argName":"n2","dir":0,"dirName":"const","dirNoOut":"const","dirInput":true},)"
      R"({"typeWrapper":"wInteger","typeSource":"Integer","typeDelphi":"Integer","typePascal":"Integer","typeCS":"integer","typeJava":"int","typeTS":"number","argName":"Result","dir":3,"dirName":"result","dirNoOut":"result","dirOutput":true,"dirResult":true,"isArgLast":true,"indexOutResult":"0]"}],)"
      R"("argsOutputCount":1,"methodDescription":null,"hasInParams":true,"hasOutParams":true}],"serviceDescription":null})");
  const TDocVariantData& calcDoc = DocVariantData(calc);
  EXPECT_EQ(VariantToText(calcDoc.GetValueOrNull("GUID")),
            "{9A60C8ED-CEB2-4E09-87D4-4A16F496E5FE}");
  // The value is left open and only its shape is checked: 16 characters and no JSON quote among
  // them.
  RawUTF8 contract = VariantToText(calcDoc.GetValueOrNull("contractExpected"));
  EXPECT_EQ(contract.size(), 16u) << contract;
  EXPECT_EQ(contract.find('"'), RawUTF8::npos);

  Variant twice = DocVariantData(services).Value(1);
  const TDocVariantData& t = DocVariantData(twice);
  EXPECT_EQ(VariantToText(t.GetValueOrNull("isClientDriven")), "1");
  Variant methods = t.GetValueOrNull("methods");
  Variant m0 = DocVariantData(methods).Value(0);
  const TDocVariantData& m = DocVariantData(m0);
  EXPECT_EQ(VariantToText(m.GetValueOrNull("verb")), "procedure");
  EXPECT_EQ(VariantToText(m.GetValueOrNull("hasOutNotResultParams")), "1");
  Variant args = m.GetValueOrNull("args");
  // Outputs are numbered among themselves: value is 0, text is 1, and suffix, a pure input, has no
  // index. commaOut is set on value because text is a later output. commaInSingle is set on value
  // because suffix is a later input; text lies between them but is not an input and has none. In
  // dirNoOut the pure output text reads var, just like the in/out value.
  const struct {
    const char* name;
    const char* dirNoOut;
    const char* indexOutResult;
    const char* commaOut;
    const char* commaInSingle;
  } expected[] = {{"value", "var", "0]", "; ", ","},
                  {"text", "var", "1]", "null", "null"},
                  {"suffix", "const", "null", "null", "null"}};
  for (int i = 0; i < 3; i++) {
    const TDocVariantData& a = DocVariantData(DocVariantData(args).Value(i));
    EXPECT_EQ(VariantToText(a.GetValueOrNull("argName")), expected[i].name);
    EXPECT_EQ(VariantToText(a.GetValueOrNull("dirNoOut")), expected[i].dirNoOut);
    EXPECT_EQ(VariantToText(a.GetValueOrNull("indexOutResult")), expected[i].indexOutResult);
    EXPECT_EQ(VariantToText(a.GetValueOrNull("commaOut")), expected[i].commaOut) << i;
    EXPECT_EQ(VariantToText(a.GetValueOrNull("commaInSingle")), expected[i].commaInSingle) << i;
  }
  Variant m1 = DocVariantData(methods).Value(1);
  // no parameter and no result: an empty document
  EXPECT_NE(DocVariantData(m1).ToJSON().find("\"args\":null"), RawUTF8::npos)
      << DocVariantData(m1).ToJSON();
  // The unit of the tables comes first, then those of the services. WrapperTest is listed once,
  // although ITwice and both implementation classes name it.
  EXPECT_EQ(JSON(root.GetValueOrNull("units")), R"(["SampleModel","CalcInterface","WrapperTest"])");
}

TEST(WrapperDescriptions, ReadFromDocumentationComments) {
  // In row order: description lines are joined with a space and capitalised, and a method is filed
  // under its interface without the leading I; //- becomes a bullet, //! and //$ a block between
  // dashes; text inside $ifdef is passed over; a bare /// ends the reading; so does
  // implementation; the first description of a name wins; a function met before an interface is
  // not filed. Two slashes describe nothing, so Reset has no entry.
  const struct {
    const char* source;
    const char* json;
  } cases[] = {
      {"/// calculator service\n///  adds numbers\nICalculator = interface\n"
       "  /// add two values\n  function Add(n1,n2: integer): integer;\n"
       "  // not a description\n  procedure Reset;\n",
       R"({"ICalculator":"Calculator service adds numbers","Calculator.Add":"Add two values"})"},
      {"/// a record\r\n//- first\r\n//! code\r\n//$ more\r\nTRec = record\r\n",
       "{\"TRec\":\"A record\\r\\n\\r\\n- [*] first\\r\\n\\r\\n----\\r\\n code\\r\\n "
       "more\\r\\n----\"}"},
      {"{$ifdef X}\n/// skipped\nTA = x\n{$endif}\n/// kept\nTB = y\n", R"({"TB":"Kept"})"},
      {"/// one\nTA = x\n///\n/// never read\nTB = y\n", R"({"TA":"One"})"},
      {"/// before\nTA = x\nimplementation\n/// after\nTB = y\n", R"({"TA":"Before"})"},
      {"/// first\nTA = x\n/// second\nTA = y\n", R"({"TA":"First"})"},
      {"/// no interface yet\nfunction Loose: integer;\n", "{}"},
  };
  for (const auto& c : cases) {
    // Each row needs a new document: an existing entry is kept, and TA occurs in several rows with
    // different texts.
    TDocVariantData d;
    d.InitFast(dvObject);
    ExtractDescriptionsFromText(c.source, d);
    EXPECT_EQ(d.ToJSON(), c.json) << c.source;
  }
  // a slice: nothing past its end is read
  const std::string text = "/// kept\nTA = x\n/// cut off\nTB = y\n";
  TDocVariantData d;
  d.InitFast(dvObject);
  // The first two lines take 9 and 7 characters with their line ends, so a slice of 20 stops after
  // the slashes and space of the third. The rest still lies behind it in memory, and a reader that
  // ignored the length would add TB.
  ExtractDescriptionsFromText(std::string_view(text).substr(0, 20), d);
  EXPECT_EQ(d.ToJSON(), R"({"TA":"Kept"})");
}

TEST_F(WrapperContext, SourceFoldersGiveDescriptionsOfTheUnitsMet) {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array, not a
  // pointer to a literal.
  char pattern[] = "/tmp/tabrix-sources-XXXXXX";
  ASSERT_TRUE(mkdtemp(pattern));
  std::string folder = pattern;
  // The file bears the name of the unit given in KAV_CLASS. The temporary stream closes at the end
  // of the statement, so the text is written out before the context looks for it.
  std::ofstream(folder + "/SampleModel.pas") << "/// the small enumeration\nTSmallEnum = (seA);\n";
  // Folders are separated by semicolons; the first one does not exist and must not prevent the
  // second from being read.
  TDocVariantData root = DocVariantData(ServerWrapperContext(*fServer, "/nonexistent;" + folder));
  std::filesystem::remove_all(folder);
  Variant enumerates = root.GetValueOrNull("enumerates");
  EXPECT_EQ(
      VariantToText(
          DocVariantData(DocVariantData(enumerates).Value(0)).GetValueOrNull("enumDescription")),
      "The small enumeration");
}

}  // namespace
}  // namespace kav
