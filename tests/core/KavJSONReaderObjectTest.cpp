// Filling objects from JSON: every property kind, the options, nested
// objects and arrays, the class lookup of object arrays, and the bounds on
// hostile input.
#include "core/KavJSONObjectReader.h"

#include <gtest/gtest.h>

#include <string>

#include "core/KavJSONReader.h"
#include "core/KavJSONSerializer.h"
#include "core/KavRawUTF8List.h"
#include "core/KavVariant.h"

namespace kav::testing_json {

// The ordinals run from 0 to 2, so a numeric 2 in JSON reads as tcBlue while 3 is refused. As
// text, both the full name and the name without its lowercase prefix are accepted: "tcRed" and
// "Blue" are both used below.
KAV_ENUM(TTestColor, uint8_t, tcRed, tcGreen, tcBlue);
using TTestColors = TSet<TTestColor>;

struct TTestPoint {
  int32_t X = 0;
  int32_t Y = 0;
  RawUTF8 Label;
};
KAV_RECORD(TTestPoint, X, Y, Label);

class TTestChild : public TPersistent {
  KAV_CLASS(TTestChild, TPersistent, "KavJSONReaderObjectTest")
 public:
  RawUTF8 Name;
  int32_t Level = 0;
  KAV_PUBLISH(Name, Level)
};

// Publishes only Extra itself; Name and Level come from TTestChild's own list. That is why JSON
// such as {"ClassName":"TTestDerived","Name":"c2","Extra":2.5} fills both levels of the class.
class TTestDerived : public TTestChild {
  KAV_CLASS(TTestDerived, TTestChild, "KavJSONReaderObjectTest")
 public:
  double Extra = 0;
  KAV_PUBLISH(Extra)
};

// Registered for JSON but unrelated to TTestChild.
class TTestUnrelated : public TPersistent {
  KAV_CLASS(TTestUnrelated, TPersistent, "KavJSONReaderObjectTest")
 public:
  int32_t Secret = 0;
  KAV_PUBLISH(Secret)
};

// Holds the property kinds the reader is tested on: plain values, a record, vectors, an inline
// object, an owned pointer and a vector of owned pointers. A property added here is read from JSON
// only once Publish lists it too, since an unlisted name counts as unknown.
class TTestAll : public TPersistent {
  KAV_CLASS(TTestAll, TPersistent, "KavJSONReaderObjectTest")
 public:
  int32_t Int = 0;
  uint8_t Byte = 0;
  int64_t Big = 0;
  bool Flag = false;
  TTestColor Color = tcRed;
  TTestColors Colors;
  double Ratio = 0;
  Currency Amount;
  TDateTime When;
  RawUTF8 Text;
  KavUnicode Wide;
  RawByteString Bytes;
  RawJSON Json;
  Variant Any;
  TTestPoint Point;
  std::vector<int32_t> Numbers;
  std::vector<RawUTF8> Names;
  TTestChild Child;
  std::unique_ptr<TTestChild> Owned;
  std::vector<std::unique_ptr<TTestChild>> Children;
  // The initial value has to equal the Default(7) in Publish. With woDontStoreDefault such a
  // property is left out of the JSON, and a fresh object must then already hold the omitted value.
  int32_t Defaulted = 7;
  TTimeLog Log;
  int32_t Settable() const { return fSettable; }
  // Multiplies by ten so that a value stored through the setter differs from one written straight
  // to the field: reading 4 gives 40.
  void SetSettable(const int32_t& v) { fSettable = v * 10; }

  // Default applies to the field named just before it, here Defaulted. Settable is published
  // through its getter and setter, so the reader never touches fSettable directly.
  static void Publish(TClassPublisher<TTestAll>& p) {
    p.Field("Int", &TTestAll::Int).Field("Byte", &TTestAll::Byte).Field("Big", &TTestAll::Big);
    p.Field("Flag", &TTestAll::Flag).Field("Color", &TTestAll::Color);
    p.Field("Colors", &TTestAll::Colors).Field("Ratio", &TTestAll::Ratio);
    p.Field("Amount", &TTestAll::Amount).Field("When", &TTestAll::When);
    p.Field("Text", &TTestAll::Text).Field("Wide", &TTestAll::Wide);
    p.Field("Bytes", &TTestAll::Bytes).Field("Json", &TTestAll::Json);
    p.Field("Any", &TTestAll::Any).Field("Point", &TTestAll::Point);
    p.Field("Numbers", &TTestAll::Numbers).Field("Names", &TTestAll::Names);
    p.Field("Child", &TTestAll::Child).Field("Owned", &TTestAll::Owned);
    p.Field("Children", &TTestAll::Children);
    p.Field("Defaulted", &TTestAll::Defaulted).Default(7);
    p.Field("Log", &TTestAll::Log);
    p.Property("Settable", &TTestAll::Settable, &TTestAll::SetSettable);
  }

 private:
  int32_t fSettable = 0;
};

// Reads json into obj from a private copy.
bool Load(TObject& obj, const std::string& json, TJSONToObjectOptions options = {}) {
  return ObjectLoadJSON(obj, json, options);
}

TEST(KavJSONReaderObject, ReadsEveryPropertyKind) {
  // The class lookup for "ClassName" only finds registered classes, so this has to come before the
  // load or the second item of Children would be refused.
  RegisterClassForJSON({&TTestDerived::StaticClassInfo()});
  TTestAll o;
  std::string json = R"({"ClassName":"TTestAll","Int":-12,"Byte":255,"Big":9007199254740993,
    "Flag":true,"Color":"Blue","Colors":["tcRed","Blue"],"Ratio":-0.5e1,"Amount":12.3456,
    "When":"\uFFF12016-07-30T18:24:40","Text":"a\"b","Wide":"\u00e9t\u00e9",
    "Bytes":"\uFFF0AAEC","Json":{"raw":[1, 2]},"Any":1.5,
    "Point":{"X":1,"Y":2,"Label":"p"},"Numbers":[3,4,5],"Names":["x","y"],
    "Child":{"Name":"inline","Level":1},"Owned":{"Name":"owned","Level":2},
    "Children":[{"Name":"c1"},{"ClassName":"TTestDerived","Name":"c2","Extra":2.5}],
    "Settable":4})";
  ASSERT_TRUE(Load(o, json));
  EXPECT_EQ(o.Int, -12);
  EXPECT_EQ(o.Byte, 255);
  EXPECT_EQ(o.Big, 9007199254740993LL);
  EXPECT_TRUE(o.Flag);
  EXPECT_EQ(o.Color, tcBlue);
  EXPECT_EQ(o.Colors, (TTestColors{tcRed, tcBlue}));
  EXPECT_DOUBLE_EQ(o.Ratio, -5);
  // Currency keeps four decimals in a scaled integer: 12.3456 * 10000 = 123456.
  EXPECT_EQ(o.Amount.Raw, 123456);
  // 2016-07-30 is day 42581 in TDateTime's count from 1899-12-30, and 18:24:40 adds about 0.767.
  // The two bounds check the day and that some time of day was kept.
  EXPECT_GT(double(o.When), 42581.0);
  EXPECT_LT(double(o.When), 42582.0);
  EXPECT_EQ(o.Text, "a\"b");
  EXPECT_EQ(o.Wide, u"\u00e9t\u00e9");
  // The explicit length of 3 is needed because the first byte is zero; building the string from
  // the pointer alone would give an empty one.
  EXPECT_EQ(o.Bytes, std::string("\x00\x01\x02", 3));
  // Raw JSON is kept as written, including the space after the comma, instead of being parsed and
  // formatted again.
  EXPECT_EQ(o.Json, "{\"raw\":[1, 2]}");
  double any = 0;
  EXPECT_TRUE(o.Any.ToDouble(any));
  EXPECT_DOUBLE_EQ(any, 1.5);
  EXPECT_EQ(o.Point.X, 1);
  EXPECT_EQ(o.Point.Y, 2);
  EXPECT_EQ(o.Point.Label, "p");
  EXPECT_EQ(o.Numbers, (std::vector<int32_t>{3, 4, 5}));
  EXPECT_EQ(o.Names, (std::vector<RawUTF8>{"x", "y"}));
  EXPECT_EQ(o.Child.Name, "inline");
  ASSERT_NE(o.Owned, nullptr);
  EXPECT_EQ(o.Owned->Level, 2);
  ASSERT_EQ(o.Children.size(), 2u);
  // An item without a ClassName gets the class the vector is declared with.
  EXPECT_EQ(o.Children[0]->ClassName(), "TTestChild");
  // This is an ASSERT because the static_cast on the next line is only valid when the item really
  // is a TTestDerived.
  ASSERT_EQ(o.Children[1]->ClassName(), "TTestDerived");
  EXPECT_DOUBLE_EQ(static_cast<TTestDerived&>(*o.Children[1]).Extra, 2.5);
  EXPECT_EQ(o.Settable(), 40);  // through the setter
}

// Writes one filled object under several options and reads each text into a new object. The
// options change the form of the text, for example enums as names or ordinals, but the values read
// back have to stay the same.
TEST(KavJSONReaderObject, ReadsBackWhatTheSerializerWrites) {
  TTestAll o;
  // Every integer is non-zero: the writer's form of zero integers is its own test's business.
  o.Int = -5;
  o.Byte = 1;
  o.Big = 2;
  o.SetSettable(1);
  o.Flag = true;
  o.Color = tcBlue;
  o.Colors = {tcRed, tcBlue};
  // 1.25 here and the half day in When are exact in binary, so the plain equality checks below are
  // not disturbed by rounding.
  o.Ratio = 1.25;
  o.Amount = Currency::FromRaw(123456);
  o.When = TDateTime(42581.5);
  o.Log = TTimeLog(135000000000LL);
  o.Text = "a\"b\n";
  o.Wide.assign(1, u'\u00e9');  // assigning the literal trips a false -Wrestrict in GCC 12
  o.Any = Variant(int64_t(7));
  o.Point = {1, 2, "p"};
  o.Numbers = {3, 4};
  o.Names = {"x"};
  o.Child.Name = "inline";
  o.Child.Level = 1;
  o.Owned = std::make_unique<TTestChild>();
  o.Owned->Name = "owned";
  o.Owned->Level = 2;
  o.Children.push_back(std::make_unique<TTestChild>());
  o.Children[0]->Level = 9;
  const uint32_t options[] = {0,
                              woDontStoreDefault,
                              woEnumSetsAsText,
                              woDateTimeWithMagic,
                              woTimeLogAsText,
                              woHumanReadable,
                              woStoreClassName};
  for (uint32_t option : options) {
    SCOPED_TRACE(option);
    std::unique_ptr<TJSONSerializer> writer = TJSONSerializer::CreateOwnedStream();
    writer->WriteObject(&o, option);
    RawUTF8 json = writer->Text();
    // A new object for each option, so a property missing from the text shows up as its initial
    // value and not as a leftover from the previous pass.
    TTestAll back;
    ASSERT_TRUE(ObjectLoadJSON(back, json)) << json;
    EXPECT_EQ(back.Int, o.Int);
    EXPECT_EQ(back.Byte, o.Byte);
    EXPECT_EQ(back.Big, o.Big);
    EXPECT_EQ(back.Settable(), 100);  // written 10, set through the setter again
    EXPECT_EQ(back.Flag, o.Flag);
    EXPECT_EQ(back.Color, o.Color);
    EXPECT_EQ(back.Colors, o.Colors);
    EXPECT_EQ(back.Ratio, o.Ratio);
    EXPECT_EQ(back.Amount, o.Amount);
    EXPECT_EQ(double(back.When), double(o.When));
    EXPECT_EQ(back.Log, o.Log);
    EXPECT_EQ(back.Text, o.Text);
    EXPECT_EQ(back.Wide, o.Wide);
    EXPECT_EQ(back.Point.Label, "p");
    EXPECT_EQ(back.Numbers, o.Numbers);
    EXPECT_EQ(back.Names, o.Names);
    EXPECT_EQ(back.Child.Name, "inline");
    ASSERT_NE(back.Owned, nullptr);
    EXPECT_EQ(back.Owned->Name, "owned");
    ASSERT_EQ(back.Children.size(), 1u);
    EXPECT_EQ(back.Children[0]->Level, 9);
  }
}

// Without options the reader does not convert between JSON types, and one bad value makes the
// whole read invalid. The numeric limits are tried one step outside: 2147483648 is one above the
// int32_t maximum, 256 one above uint8_t, and 3 one above tcBlue.
TEST(KavJSONReaderObject, ValuesThatDoNotFitAreInvalid) {
  struct {
    const char* json;
    bool valid;
  } cases[] = {
      {R"({"Int":"12"})", false},        // integer given as a string
      {R"({"Int":2147483648})", false},  // out of range
      {R"({"Byte":256})", false},
      {R"({"Int":1.5})", false},
      {R"({"Text":12})", false},  // string given as a number
      {R"({"Ratio":"1"})", false},
      {R"({"When":12})", false},
      {R"({"Color":"Purple"})", false},
      {R"({"Color":3})", false},
      {R"({"Color":2})", true},
      {R"({"Colors":["Purple"]})", false},
      {R"({"Flag":"true"})", false},
      {R"({"Numbers":[1,"x"]})", false},
      {R"({"Point":{"X":1,"Z":2}})", false},
      {R"({"Unknown":1})", false},
      {R"({"Int":1,})", false},
      {R"({"Int":1)", false},
      {R"({"Int" 1})", false},
      {R"({"Child":[1]})", false},
      {R"({"Owned":{"ClassName":"TTestUnrelated","Secret":1}})", false},
      {R"({"ClassName":1})", false},
      {R"({})", true},
      {R"(null)", true},
      {R"([])", false},
      {R"()", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // A fresh target for each case, because a failed read leaves the properties set before the
    // error in place.
    TTestAll o;
    EXPECT_EQ(Load(o, c.json), c.valid);
  }
}

// Reading stops at the first error without undoing earlier assignments. j2oIgnoreUnknownProperty
// skips the unknown value as a whole, nested content included, and goes on with the next property,
// so Big is reached and becomes 3.
TEST(KavJSONReaderObject, OptionsRelaxTheRules) {
  TTestAll o;
  EXPECT_FALSE(Load(o, R"({"Int":1,"Unknown":{"deep":[1,{"x":2}]},"Big":3})"));
  EXPECT_EQ(o.Int, 1);  // what was read before the error stays set
  EXPECT_EQ(o.Big, 0);
  TTestAll p;
  EXPECT_TRUE(
      Load(p, R"({"Int":1,"Unknown":{"deep":[1,{"x":2}]},"Big":3})", {j2oIgnoreUnknownProperty}));
  EXPECT_EQ(p.Big, 3);
  TTestAll q;
  // Under these options a number is stored in a string property as its own text, "12.5". An
  // unknown enum name leaves Color at its starting tcRed, and in a set only the unknown name is
  // dropped, so tcGreen is kept.
  EXPECT_TRUE(Load(q, R"({"Text":12.5,"Color":"Purple","Colors":["Purple","tcGreen"]})",
                   {j2oIgnoreStringType, j2oIgnoreUnknownEnum}));
  EXPECT_EQ(q.Text, "12.5");
  EXPECT_EQ(q.Color, tcRed);
  EXPECT_EQ(q.Colors, (TTestColors{tcGreen}));
}

// The object first gets values other than its defaults, so a null that was merely skipped would be
// noticed. Int has no declared default and goes to 0, Defaulted goes to the 7 given in Publish,
// and the owned pointer is released.
TEST(KavJSONReaderObject, NullResetsToTheDeclaredDefault) {
  TTestAll o;
  o.Int = 5;
  o.Defaulted = 1;
  o.Text = "x";
  o.Numbers = {1};
  o.Owned = std::make_unique<TTestChild>();
  ASSERT_TRUE(Load(o, R"({"Int":null,"Defaulted":null,"Text":null,"Numbers":null,"Owned":null})"));
  EXPECT_EQ(o.Int, 0);
  EXPECT_EQ(o.Defaulted, 7);
  EXPECT_EQ(o.Text, "");
  EXPECT_TRUE(o.Numbers.empty());
  EXPECT_EQ(o.Owned, nullptr);
}

TEST(KavJSONReaderObject, NullFreesAnOwnedInstance) {
  std::string json = " null ,1";
  TObject* raw = new TTestChild();
  bool valid = false;
  // The pointer is passed by reference so that the reader can release the instance and clear it;
  // the test itself never deletes raw. The returned position is right after the word null, so the
  // space before the comma is still there.
  char* after = ReadObjectFromJSON(raw, json.data(), valid);
  EXPECT_TRUE(valid);
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(std::string(after), " ,1");

  std::unique_ptr<TObject> owned = std::make_unique<TTestChild>();
  std::string json2 = "null";
  ReadObjectFromJSON(owned, json2.data(), valid);
  EXPECT_TRUE(valid);
  EXPECT_EQ(owned, nullptr);

  TObject* none = nullptr;
  std::string json3 = R"({"Name":"x"})";
  // A null pointer gives the reader neither an instance to fill nor a class to create, so an
  // object text is refused and the returned position is the unchanged start.
  EXPECT_EQ(ReadObjectFromJSON(none, json3.data(), valid), json3.data());
  EXPECT_FALSE(valid);
}

// Leading blanks are skipped, but nothing after the closing brace is consumed. The caller still
// has to handle the " ," before the next value.
TEST(KavJSONReaderObject, ReturnsThePositionAfterTheObject) {
  TTestChild c;
  std::string json = R"(  {"Name":"a","Level":3} , {"next":1})";
  bool valid = false;
  char* after = ReadObjectFromJSON(c, json.data(), valid);
  ASSERT_TRUE(valid);
  EXPECT_EQ(std::string(after), R"( , {"next":1})");
  EXPECT_EQ(c.Level, 3);
}

TEST(KavJSONReaderObject, ObjectArraysOnlyCreateAllowedClasses) {
  RegisterClassForJSON(TTestDerived::StaticClassInfo());
  RegisterClassForJSON(TTestUnrelated::StaticClassInfo());
  std::vector<std::unique_ptr<TObject>> list;
  bool valid = false;
  std::string json = R"([{"Name":"a"},{"ClassName":"ttestderived","Name":"b","Extra":1}])";
  // The last argument does two jobs: it is the class for items without a ClassName, and the base
  // that a named class must belong to. The lookup ignores case, so "ttestderived" finds
  // TTestDerived.
  ReadObjectArrayFromJSON(list, json.data(), valid, &TTestChild::StaticClassInfo());
  ASSERT_TRUE(valid);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]->ClassName(), "TTestDerived");

  struct {
    const char* json;
    // With nullptr there is no class to fall back on, so each item has to name a registered class
    // itself. The empty list and null have no items and are valid either way.
    const TClassInfo* itemClass;
    bool valid;
  } cases[] = {
      // A registered class outside the list's item class is refused.
      {R"([{"ClassName":"TTestUnrelated","Secret":1}])", &TTestChild::StaticClassInfo(), false},
      // A class known to the process but not registered for JSON is not created.
      {R"([{"ClassName":"TTestAll"}])", nullptr, false},
      {R"([{"ClassName":"TTestUnrelated","Secret":1}])", nullptr, true},
      {R"([{"Name":"no class"}])", nullptr, false},
      {R"(null)", nullptr, true},
      {R"([])", nullptr, true},
      {R"({"Name":"a"})", &TTestChild::StaticClassInfo(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // The reader works inside the text it is given, and a string literal must not be written to,
    // hence the copy.
    std::string text = c.json;
    ReadObjectArrayFromJSON(list, text.data(), valid, c.itemClass);
    EXPECT_EQ(valid, c.valid);
  }
  // Registration lasts beyond a single test, so registering TTestAll anywhere in this program
  // would break this check and the TTestAll case above.
  EXPECT_EQ(FindClassForJSON("TTestAll"), nullptr);
  EXPECT_EQ(FindClassForJSON("TTESTDERIVED"), &TTestDerived::StaticClassInfo());
}

// A chain of owned nodes, giving nesting of any depth from a single property.
class TNode : public TPersistent {
  KAV_CLASS(TNode, TPersistent, "KavJSONReaderObjectTest")
 public:
  std::unique_ptr<TNode> Next;
  KAV_PUBLISH(Next)
};

TEST(KavJSONReaderObject, NestingIsBounded) {
  // Builds depth objects around a final null: nested(2) is {"Next":{"Next":null}}. The innermost
  // node therefore has an empty Next, and nested(100) leaves shallow.Next set.
  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; i++) s += "{\"Next\":";
    s += "null";
    for (int i = 0; i < depth; i++) s += "}";
    return s;
  };
  // The limit counts the objects: JSONMaxNestingDepth levels read, one more
  // does not.
  TNode atLimit, pastLimit;
  EXPECT_TRUE(ObjectLoadJSON(atLimit, nested(JSONMaxNestingDepth)));
  EXPECT_FALSE(ObjectLoadJSON(pastLimit, nested(JSONMaxNestingDepth + 1)));
  TNode shallow;
  EXPECT_TRUE(ObjectLoadJSON(shallow, nested(100)));
  EXPECT_NE(shallow.Next, nullptr);
  TNode deep;
  EXPECT_FALSE(ObjectLoadJSON(deep, nested(100000)));  // no stack exhaustion
  std::vector<int32_t> numbers;
  std::string arrays(100000, '[');
  // Starts as true, so the refusal has to be reported by the call itself.
  bool valid = true;
  ReadValueFromJSON(*TypeInfo<std::vector<int32_t>>(), &numbers, arrays.data(), valid);
  EXPECT_FALSE(valid);
}

// Lines starts out null, so reading the property has to create the list first.
class TTestWithLines : public TPersistent {
  KAV_CLASS(TTestWithLines, TPersistent, "KavJSONReaderObjectTest")
 public:
  std::unique_ptr<TRawUTF8List> Lines;
  KAV_PUBLISH(Lines)
};

// Reading replaces the old content, so "old" is gone and the last array gives a count of 2. A
// number among the strings is an error unless j2oIgnoreStringType lets its text through.
TEST(KavJSONReaderObject, TextListsReadArraysOfStrings) {
  TRawUTF8List list;
  list.Add("old");
  ASSERT_TRUE(ObjectLoadJSON(list, R"(["a","b\"c"])"));
  EXPECT_EQ(list.ListPtr(), (std::vector<RawUTF8>{"a", "b\"c"}));
  EXPECT_FALSE(ObjectLoadJSON(list, R"({"a":1})"));  // neither null nor an array: cleared
  EXPECT_EQ(list.Count(), 0);
  EXPECT_FALSE(ObjectLoadJSON(list, R"([1])"));
  EXPECT_TRUE(ObjectLoadJSON(list, R"([1,"x"])", {j2oIgnoreStringType}));
  EXPECT_EQ(list.Count(), 2);
  TTestWithLines holder;
  ASSERT_TRUE(ObjectLoadJSON(holder, R"({"Lines":["x","y"]})"));
  ASSERT_NE(holder.Lines, nullptr);
  EXPECT_EQ(holder.Lines->Count(), 2);
}

class TTestItem : public TCollectionItem {
  KAV_CLASS(TTestItem, TCollectionItem, "KavJSONReaderObjectTest")
 public:
  RawUTF8 Name;
  KAV_PUBLISH(Name)
};

// Unlike TTestWithLines, both lists exist before the read.
class TTestWithLists : public TPersistent {
  KAV_CLASS(TTestWithLists, TPersistent, "KavJSONReaderObjectTest")
 public:
  std::unique_ptr<TObjectList> Objects = std::make_unique<TObjectList>();
  std::unique_ptr<TStrings> Texts = std::make_unique<TStrings>();
  KAV_PUBLISH(Objects, Texts)
};

// TObjectList is told its item class by the caller, while TCollection knows it from its
// construction. The item added beforehand must be gone after the read, which leaves 2 items and
// not 3. An empty {} still creates a collection item.
TEST(KavJSONReaderObject, ListLikeInstancesReadArrays) {
  RegisterClassForJSON(TTestDerived::StaticClassInfo());
  TObjectList objects;
  objects.Add(std::make_unique<TTestChild>());
  bool valid = false;
  std::string json = R"([{"Name":"a"},{"ClassName":"TTestDerived","Name":"b","Extra":2}])";
  ReadObjectFromJSON(objects, json.data(), valid, &TTestChild::StaticClassInfo());
  ASSERT_TRUE(valid);
  ASSERT_EQ(objects.Count(), 2u);
  EXPECT_EQ(static_cast<TTestChild*>(objects[0])->Name, "a");
  EXPECT_EQ(objects[1]->ClassName(), "TTestDerived");

  TCollection items(TTestItem::StaticClassInfo());
  ASSERT_TRUE(ObjectLoadJSON(items, R"([{"Name":"x"},{"Name":"y"},{}])"));
  ASSERT_EQ(items.Count(), 3u);
  EXPECT_EQ(static_cast<TTestItem*>(items[1])->Name, "y");

  TStrings strings;
  ASSERT_TRUE(ObjectLoadJSON(strings, R"(["p","q"])"));
  EXPECT_EQ(strings.Strings, (std::vector<RawUTF8>{"p", "q"}));

  // Anything but an array (or null) leaves each list empty and invalid; a bad
  // item ends the read as invalid.
  for (const char* bad : {R"({"Name":"a"})", "12", "[1]", R"([{"Unknown":1}])"}) {
    SCOPED_TRACE(bad);
    std::string text = bad;
    // Adds an item again on each pass, so an empty list afterwards is the result of this read and
    // not of the one before.
    objects.Add(std::make_unique<TTestChild>());
    ReadObjectFromJSON(objects, text.data(), valid, &TTestChild::StaticClassInfo());
    EXPECT_FALSE(valid);
    EXPECT_FALSE(ObjectLoadJSON(items, bad));
    // The counts are checked only for text that is not an array. The texts starting with "[" fail
    // at an item, after the list reading has begun.
    if (bad[0] != '[') {
      EXPECT_EQ(objects.Count(), 0u);
      EXPECT_EQ(items.Count(), 0u);
    }
  }

  TTestWithLists holder;
  // Nothing here states an item class for Objects, so the item names its own, which relies on the
  // registration at the top of this test.
  ASSERT_TRUE(ObjectLoadJSON(
      holder, R"({"Objects":[{"ClassName":"TTestDerived","Extra":1}],"Texts":["t"]})"));
  ASSERT_EQ(holder.Objects->Count(), 1u);
  EXPECT_EQ(holder.Texts->Strings, (std::vector<RawUTF8>{"t"}));
}

// A custom reader reports success through valid and returns the position after its value. That
// position may be null with valid true, when the value ends the text. The cast requires
// registration only for TTestChild or its descendants.
char* UpperNameReader(TObject& instance, char* from, bool& valid, TJSONToObjectOptions) {
  char* next = nullptr;
  char* text = ReadJSONValue(from, next);
  valid = text != nullptr;
  if (valid) static_cast<TTestChild&>(instance).Name = RawUTF8("custom:") + text;
  return next;
}

TEST(KavJSONReaderObject, CustomReaderTakesOverItsClass) {
  RegisterCustomJSONReader(TTestDerived::StaticClassInfo(), &UpperNameReader);
  TTestDerived d;
  EXPECT_TRUE(ObjectLoadJSON(d, "\"abc\""));
  EXPECT_EQ(d.Name, "custom:abc");
  // Passing nullptr restores the normal reading. Without it, later tests in the same process would
  // still get the custom reader for TTestDerived.
  RegisterCustomJSONReader(TTestDerived::StaticClassInfo(), nullptr);
  EXPECT_TRUE(ObjectLoadJSON(d, R"({"Name":"plain"})"));
  EXPECT_EQ(d.Name, "plain");
}

}  // namespace kav::testing_json
