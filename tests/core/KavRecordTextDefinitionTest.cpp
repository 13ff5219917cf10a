/*
 * Checks that the JSON layout of a record can be given as a short Pascal-like text. The text is
 * first parsed into a tree of nodes, then registered for a C++ record, after which RecordSaveJSON
 * and RecordLoadJSON follow it. A registration stays in force for its type beyond the test that
 * made it, so the tests that register a layout also reset it before they end. The record structs
 * are the targets, and their field types decide which texts are accepted.
 */
#include "core/KavRecordTextDefinition.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/KavException.h"

namespace kav_test {

struct TABC {
  int32_t A = 0;
  int32_t B = 0;
  kav::RawUTF8 C;
};
KAV_RECORD(TABC, A, B, C);

struct TSymbol {
  kav::RawUTF8 Name;
  int32_t Start = 0;
  int32_t Stop = 0;
};
KAV_RECORD(TSymbol, Name, Start, Stop);

struct TUnit {
  TSymbol Symbol;
  kav::RawUTF8 FileName;
  std::vector<int32_t> Line;
  std::vector<int32_t> Addr;
  std::vector<TABC> Items;
};
KAV_RECORD(TUnit, Symbol, FileName, Line, Addr, Items);

// A is 64-bit and there is no B, so a text that fits TABC does not fit here. Only an Int64
// followed by a RawUTF8 matches.
struct TWrongShape {
  int64_t A = 0;
  kav::RawUTF8 C;
};
KAV_RECORD(TWrongShape, A, C);

struct TTagged {
  kav::TGUID Id;
  kav::RawUTF8 Label;
};
KAV_RECORD(TTagged, Id, Label);

}  // namespace kav_test

namespace kav {
namespace {

using namespace kav_test;

TEST(RecordTextDefinition, ParsesEveryDeclarationForm) {
  std::vector<TJSONCustomParserRTTI> nodes = ParseRecordTextDefinition(
      "A, B: integer; C RawUTF8 "
      "R: { X: double } R2: record Y: TDateTime end "
      "L: [ N: word ] L2: array of record M: byte end L3: array of RawUTF8 L4: TIntegerDynArray");
  // Names that share a type become separate nodes: A, B, C, R, R2, L, L2, L3 and L4 make nine. A
  // colon or a blank may precede the type, and fields need no semicolon between them.
  ASSERT_EQ(nodes.size(), 9u);
  EXPECT_EQ(nodes[1].PropertyName, "B");
  EXPECT_EQ(nodes[1].PropertyType, ptInteger);
  EXPECT_EQ(nodes[2].PropertyType, ptRawUTF8);
  EXPECT_EQ(nodes[3].PropertyType, ptRecord);
  // The full name carries the path from the root, while PropertyName holds the last part alone.
  EXPECT_EQ(nodes[3].NestedProperty[0].FullPropertyName, "R.X");
  EXPECT_EQ(nodes[4].NestedProperty[0].PropertyType, ptDateTime);
  EXPECT_EQ(nodes[5].PropertyType, ptArray);
  // An array node describes its element through NestedProperty. For a record element the nested
  // nodes are its fields, such as N or M; for a simple element, as in L3 and L4, the first nested
  // node carries the element type.
  EXPECT_EQ(nodes[5].NestedProperty[0].PropertyType, ptWord);
  EXPECT_EQ(nodes[6].NestedProperty[0].PropertyName, "M");
  EXPECT_EQ(nodes[7].NestedProperty[0].PropertyType, ptRawUTF8);
  EXPECT_EQ(nodes[8].NestedProperty[0].PropertyType, ptInteger);

  struct Case {
    const char* text;
    const char* message;
  };
  const Case errors[] = {
      {"A:", "TJSONRecordTextDefinition.Parse: missing field type"},
      {"A: array of",
       "TJSONRecordTextDefinition.Parse: expected syntax is \"array of record\" or \"array of "
       "SimpleType\""},
      {"A: TNothingDynArray", "TJSONRecordTextDefinition.Parse: unknown TNothingDynArray"},
  };
  // The whole message is compared. ADD_FAILURE is reached only when nothing was thrown.
  for (const Case& c : errors) {
    try {
      ParseRecordTextDefinition(c.text);
      ADD_FAILURE() << c.text;
    } catch (const EKavException& e) {
      EXPECT_STREQ(e.what(), c.message) << c.text;
    }
  }
}

TEST(RecordTextDefinition, DrivesTheJSONOfItsType) {
  RegisterCustomJSONSerializerFromText<TABC>("A, B: integer; C: RawUTF8");
  TABC abc{1, 2, "x"};
  EXPECT_EQ(RecordSaveJSON(abc), R"({"A":1,"B":2,"C":"x"})");
  // A second registration replaces the first. Names are tied to C++ fields by position, so first,
  // second and third stand for A, B and C.
  RegisterCustomJSONSerializerFromText<TABC>("first, second: integer; third: RawUTF8");
  EXPECT_EQ(RecordSaveJSON(abc), R"({"first":1,"second":2,"third":"x"})");
  TABC back;
  // Loading ignores the case and the order of names, and a missing "second" is no error.
  ASSERT_TRUE(RecordLoadJSON(back, RawUTF8(R"({"THIRD":"y","first":5})")));
  EXPECT_EQ(back.A, 5);
  EXPECT_EQ(back.C, "y");
  EXPECT_FALSE(RecordLoadJSON(back, RawUTF8(R"({"A":5})"))) << "the C++ names no longer apply";
  RegisterCustomJSONSerializerFromText<TABC>("");
  EXPECT_EQ(RecordSaveJSON(abc), R"({"A":1,"B":2,"C":"x"})");
}

TEST(RecordTextDefinition, GUIDFieldsAreWrittenAsTheirText) {
  RegisterCustomJSONSerializerFromText<TTagged>("id: TGUID; label: RawUTF8");
  TTagged tagged{KavGUID("{00112233-4455-6677-8899-AABBCCDDEEFF}"), "t"};
  RawUTF8 json = RecordSaveJSON(tagged);
  // The braces given to KavGUID do not appear in the JSON text.
  EXPECT_EQ(json, R"({"id":"00112233-4455-6677-8899-AABBCCDDEEFF","label":"t"})");
  TTagged back;
  ASSERT_TRUE(RecordLoadJSON(back, json));
  EXPECT_EQ(back.Id, tagged.Id);
  EXPECT_FALSE(RecordLoadJSON(back, RawUTF8(R"({"id":"not a guid"})")));
  RegisterCustomJSONSerializerFromText<TTagged>("");
  EXPECT_THROW(RegisterCustomJSONSerializerFromText<TTagged>("id: RawUTF8; label: RawUTF8"),
               EKavException)
      << "a GUID field is not a text";
}

TEST(RecordTextDefinition, NestedDefinitionsByName) {
  RegisterCustomJSONSerializerFromText<TSymbol>("Name:RawUTF8 Start,Stop:integer");
  // TUnit refers to TSymbol by name but spells out the layout of Items inline, which is why the
  // items are written with lowercase a, b and c.
  RegisterCustomJSONSerializerFromText<TUnit>(
      "Symbol:TSymbol FileName:RawUTF8 Line,Addr:TIntegerDynArray Items: [ a, b: integer; c: "
      "RawUTF8 ]");
  TUnit unit;
  unit.Symbol = {"Unit1", 10, 20};
  unit.FileName = "unit1.cpp";
  unit.Line = {1, 2};
  unit.Addr = {100, 200};
  unit.Items = {{7, 8, "z"}};
  RawUTF8 json = RecordSaveJSON(unit);
  EXPECT_EQ(json, R"({"Symbol":{"Name":"Unit1","Start":10,"Stop":20},"FileName":"unit1.cpp",)"
                  R"("Line":[1,2],"Addr":[100,200],"Items":[{"a":7,"b":8,"c":"z"}]})");
  TUnit back;
  ASSERT_TRUE(RecordLoadJSON(back, json));
  EXPECT_EQ(back.Symbol.Stop, 20);
  EXPECT_EQ(back.Addr, unit.Addr);
  ASSERT_EQ(back.Items.size(), 1u);
  EXPECT_EQ(back.Items[0].C, "z");
  RegisterCustomJSONSerializerFromText<TUnit>("");
  RegisterCustomJSONSerializerFromText<TSymbol>("");
}

TEST(RecordTextDefinition, MismatchesAreRefusedAtRegistration) {
  const char* mismatched[] = {
      "A: integer; C: RawUTF8",         // A is 64-bit
      "A: Int64",                       // a field missing
      "A: Int64; C: RawUTF8; D: byte",  // one too many
  };
  for (const char* text : mismatched) {
    try {
      RegisterCustomJSONSerializerFromText<TWrongShape>(text);
      ADD_FAILURE() << text;
    } catch (const EKavException& e) {
      // Searching backwards from position 0 can only match at the start, so this is a prefix test
      // that leaves the rest of the message free.
      EXPECT_EQ(std::string(e.what()).rfind(
                    "TJSONRecordTextDefinition.Create: TWrongShape text definition "
                    "is not accurate",
                    0),
                0u)
          << e.what();
    }
  }
  // Earlier refusals do not stop a matching text from being registered for the same type.
  EXPECT_NO_THROW(RegisterCustomJSONSerializerFromText<TWrongShape>("A: Int64; C: RawUTF8"));
  RegisterCustomJSONSerializerFromText<TWrongShape>("");
}

}  // namespace
}  // namespace kav
