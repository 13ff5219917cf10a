// TJSONSerializer: published properties of every kind and the writer options.
#include "core/KavJSONSerializer.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/KavException.h"
#include "core/KavRawUTF8List.h"
#include "core/KavVariant.h"

namespace kav::serializer_test {

// Ordinals are 0 to 2, and a set is written as a number with one bit for each member: red and blue
// give 1 + 4 = 5, all three give 7.
KAV_ENUM(TTestColor, uint8_t, tcRed, tcGreen, tcBlue);
using TTestColors = TSet<TTestColor>;

struct TTestPoint {
  int32_t X = 1;
  RawUTF8 Label = "p";
};
KAV_RECORD(TTestPoint, X, Label);

class TTestChild : public TPersistent {
  KAV_CLASS(TTestChild, TPersistent, "Test")
 public:
  int32_t Value = 0;
  KAV_PUBLISH(Value)
};

class TTestBase : public TPersistent {
  KAV_CLASS(TTestBase, TPersistent, "Test")
 public:
  int32_t Base = 1;
  KAV_PUBLISH(Base)
};

// The initial values are spelled out in the JSON expected below, so changing one means changing
// those texts too. Each property is picked to show its written form, such as the quote inside Name
// that has to be escaped.
class TTestObject : public TTestBase {
  KAV_CLASS(TTestObject, TTestBase, "Test")
 public:
  RawUTF8 Name = "a\"b";
  int32_t Count = 5;
  bool Flag = true;
  TTestColor Color = tcGreen;
  TTestColors Colors{tcRed, tcBlue};
  double Ratio = 0.5;
  Currency Price = Currency::FromRaw(125000);
  // Day 42429 is 2016-02-29, and .75 of a day is 18:00.
  TDateTime When = 42429.75;
  // The fields are packed as bits, with month and day counted from zero: 1 is February and 28 is
  // the 29th. Shifting by 12 makes room for minutes and seconds, and 10 * 4096 adds ten hours. The
  // sum is 135299375104, the number expected for Stamp.
  TTimeLog Stamp = TTimeLog((int64_t(2016 * 16384 + 1 * 1024 + 28 * 32) << 12) + 10 * 4096);
  KavUnicode Wide = u"\u00E9";
  TSQLRawBlob Blob = std::string("abc");
  // The largest 64-bit value; writing it as a signed number would give -1.
  uint64_t Big = 18446744073709551615ull;
  std::unique_ptr<TTestChild> Child;
  std::vector<int32_t> Ints{1, 2};
  TTestPoint Point;
  int32_t Hidden = 9;
  // Default(5) belongs to Count and Unique() to Hidden. The first lets woDontStoreDefault leave
  // Count out while it is 5; the second keeps Hidden out unless woStoreStoredFalse is given.
  static void Publish(TClassPublisher<TTestObject>& p) {
    p.Field("Name", &TTestObject::Name)
        .Field("Count", &TTestObject::Count)
        .Default(5)
        .Field("Flag", &TTestObject::Flag)
        .Field("Color", &TTestObject::Color)
        .Field("Colors", &TTestObject::Colors)
        .Field("Ratio", &TTestObject::Ratio)
        .Field("Price", &TTestObject::Price)
        .Field("When", &TTestObject::When)
        .Field("Stamp", &TTestObject::Stamp)
        .Field("Wide", &TTestObject::Wide)
        .Field("Blob", &TTestObject::Blob)
        .Field("Big", &TTestObject::Big)
        .Field("Child", &TTestObject::Child)
        .Field("Ints", &TTestObject::Ints)
        .Field("Point", &TTestObject::Point)
        .Field("Hidden", &TTestObject::Hidden)
        .Unique();
  }
};

// Stands for the ORM's record class, known to the serializer by name.
class TSQLRecord : public TObject {
  KAV_CLASS(TSQLRecord, TObject, "Test")
 public:
  TID ID = 0;
  RawUTF8 Title;
  // A record owned by another is written as its ID alone, not as a nested object.
  std::unique_ptr<TSQLRecord> Owner;
  KAV_PUBLISH(ID, Title, Owner)
};

// Publishes only User. The password comes from the base class and is written after it.
class TTestCredentials : public TKavPersistentWithPassword {
  KAV_CLASS(TTestCredentials, TKavPersistentWithPassword, "Test")
 public:
  RawUTF8 User = "joe";
  KAV_PUBLISH(User)
};

class TTestSmall : public TPersistent {
  KAV_CLASS(TTestSmall, TPersistent, "Test")
 public:
  TTestSmall() = default;
  TTestSmall(const TTestSmall&) = delete;  // owns its items
  TTestSmall& operator=(const TTestSmall&) = delete;
  TTestColor Color = tcBlue;
  TTestColors Colors = TTestColors::All();
  RawUTF8 Empty;
  KavUnicode EmptyWide;
  std::vector<std::unique_ptr<TTestChild>> Items;
  KAV_PUBLISH(Color, Colors, Empty, EmptyWide, Items)
};

// Creates a new writer on each call, so neither text nor custom options carry over from one case
// to the next.
RawUTF8 Json(const TObject* o, TTextWriterWriteObjectOptions options,
             TTextWriterOptions writerOptions = 0) {
  auto w = TJSONSerializer::CreateOwnedStream();
  w->SetCustomOptions(writerOptions);
  w->WriteObject(o, options);
  return w->Text();
}

TEST(JSONSerializer, EveryPropertyKind) {
  TTestObject o;
  // own class first, then its ancestors; the unique property and the
  // missing child object are left out
  EXPECT_EQ(Json(&o, 0),
            "{\"Name\":\"a\\\"b\",\"Count\":5,\"Flag\":true,\"Color\":1,\"Colors\":5,\"Ratio\":0.5,"
            "\"Price\":12.5,\"When\":\"2016-02-29T18:00:00\",\"Stamp\":135299375104,"
            "\"Wide\":\"\xC3\xA9\",\"Blob\":\"\",\"Big\":18446744073709551615,\"Ints\":[1,2],"
            "\"Point\":{\"X\":1,\"Label\":\"p\"},\"Base\":1}");
  o.Child = std::make_unique<TTestChild>();
  o.Child->Value = 3;
  struct {
    TTextWriterWriteObjectOptions options;
    const char* contains;
    // Text that must not appear; nullptr skips this check.
    const char* lacks;
  } cases[] = {
      {0, "\"Big\":18446744073709551615,\"Child\":{\"Value\":3},\"Ints\"", nullptr},
      {woDontStoreDefault, "\"Name\":\"a\\\"b\",\"Flag\"", "Count"},
      {woStoreClassName, "{\"ClassName\":\"TTestObject\",\"Name\"", nullptr},
      {woDontStoreInherited, "\"Label\":\"p\"}}", "Base"},
      {woStoreStoredFalse, "\"Label\":\"p\"},\"Hidden\":9,\"Base\":1}", nullptr},
      {woDateTimeWithMagic | woDateTimeWithZSuffix,
       "\"When\":\"\xEF\xBF\xB1"
       "2016-02-29T18:00:00Z\"",
       nullptr},
      {woTimeLogAsText, "\"Stamp\":\"2016-02-29T10:00:00\"", nullptr},
      {woSQLRawBlobAsBase64, "\"Blob\":\"\xEF\xBF\xB0YWJj\"", nullptr},
      {woEnumSetsAsText, "\"Color\":\"tcGreen\",\"Colors\":[\"tcRed\",\"tcBlue\"]", nullptr},
      {woStorePointer, "\"Address\":\"", nullptr},
  };
  for (auto& c : cases) {
    RawUTF8 json = Json(&o, c.options);
    EXPECT_NE(json.find(c.contains), std::string::npos) << json;
    if (c.lacks) {
      EXPECT_EQ(json.find(c.lacks), std::string::npos) << json;
    }
  }
  // Trimming drops the lowercase prefix, so tcGreen is written as Green.
  EXPECT_NE(Json(&o, woEnumSetsAsText, twoTrimLeftEnumSets)
                .find("\"Color\":\"Green\",\"Colors\":[\"Red\",\"Blue\"]"),
            std::string::npos);
  EXPECT_NE(Json(&o, 0, twoForceJSONExtended).find("{Name:\"a\\\"b\",Count:5"), std::string::npos);
  // With woFullExpand the object is wrapped in a property named after its class and 16 hex digits.
  // The digits are not fixed, hence the pattern.
  RawUTF8 expanded = Json(o.Child.get(), woFullExpand);
  EXPECT_TRUE(std::regex_match(
      expanded, std::regex("\\{\"TTestChild\\([0-9A-F]{16}\\)\":\\{\"Value\":3\\}\\}")))
      << expanded;
}

// Enums and sets appear as numbers by default, and as names under either of the two text options
// or in human-readable form. woDontStoreEmptyString drops the empty strings but still writes the
// empty Items array.
TEST(JSONSerializer, EnumsSetsEmptyValuesAndComments) {
  TTestSmall s;
  struct {
    TTextWriterWriteObjectOptions options;
    TTextWriterOptions writerOptions;
    const char* expected;
  } cases[] = {
      {0, 0, "{\"Color\":2,\"Colors\":7,\"Empty\":\"\",\"EmptyWide\":\"\",\"Items\":[]}"},
      {0, twoEnumSetsAsTextInRecord,
       "{\"Color\":\"tcBlue\",\"Colors\":[\"tcRed\",\"tcGreen\",\"tcBlue\"],\"Empty\":\"\","
       "\"EmptyWide\":\"\",\"Items\":[]}"},
      {woEnumSetsAsText | woHumanReadableFullSetsAsStar | woDontStoreEmptyString, 0,
       "{\"Color\":\"tcBlue\",\"Colors\":[\"*\"],\"Items\":[]}"},
      {woHumanReadable | woHumanReadableEnumSetAsComment | woDontStoreEmptyString, 0,
       "{\r\n\t\"Color\":\"tcBlue\", // tcRed, tcGreen, tcBlue\r\n\t\"Colors\":[\"tcRed\","
       "\"tcGreen\",\"tcBlue\"], // tcRed, tcGreen, tcBlue\r\n\t\"Items\":[] // array of "
       "{TTestChild}\r\n}"},
  };
  for (auto& c : cases) EXPECT_EQ(Json(&s, c.options, c.writerOptions), c.expected);
  s.Items.push_back(std::make_unique<TTestChild>());
  s.Items.push_back(std::make_unique<TTestChild>());
  s.Items[1]->Value = 4;
  // Each nesting level adds one tab: Items has one, its objects two and their properties three.
  EXPECT_EQ(Json(&s, woDontStoreEmptyString | woHumanReadable),
            "{\r\n\t\"Color\":\"tcBlue\",\r\n\t\"Colors\":[\"tcRed\",\"tcGreen\",\"tcBlue\"],"
            "\r\n\t\"Items\":[\r\n\t\t{\r\n\t\t\t\"Value\":0\r\n\t\t},\r\n\t\t{\r\n\t\t\t"
            "\"Value\":4\r\n\t\t}\r\n\t]\r\n}");
}

TEST(JSONSerializer, Records) {
  TSQLRecord r;
  r.ID = 7;
  r.Title = "t";
  // No address is written for a record, even with woStorePointer, and an empty Owner is left out.
  EXPECT_EQ(Json(&r, woStorePointer), "{\"ID\":7,\"Title\":\"t\"}");
  r.Owner = std::make_unique<TSQLRecord>();
  r.Owner->ID = 3;
  EXPECT_EQ(Json(&r, 0), "{\"ID\":7,\"Title\":\"t\",\"Owner\":3}");
  // ID_str is added only for the record being written; the owner remains a plain number.
  EXPECT_EQ(Json(&r, woIDAsIDstr), "{\"ID\":7,\"ID_str\":\"7\",\"Title\":\"t\",\"Owner\":3}");
  EXPECT_EQ(Json(&r, woHumanReadable),
            "{\r\n\t\"ID\": 7,\r\n\t\"Title\":\"t\",\r\n\t\"Owner\":3\r\n}");
}

// The stars are used unless woStorePasswordInClear is set, and woHideKavPersistentPassword wins
// when both are. An empty password is written as "", so the output does show whether one is set.
TEST(JSONSerializer, PasswordsAreHiddenUnlessAskedFor) {
  TTestCredentials c;
  c.SetPassword("secret");
  struct {
    TTextWriterWriteObjectOptions options;
    const char* expected;
  } cases[] = {
      {0, "{\"User\":\"joe\",\"Password\":\"***\"}"},
      {woHumanReadable, "{\r\n\t\"User\":\"joe\",\r\n\t\"Password\":\"***\"\r\n}"},
      {woStorePasswordInClear, "{\"User\":\"joe\",\"Password\":\"secret\"}"},
      {woStorePasswordInClear | woHideKavPersistentPassword,
       "{\"User\":\"joe\",\"Password\":\"***\"}"},
  };
  for (auto& k : cases) EXPECT_EQ(Json(&c, k.options), k.expected);
  c.SetPassword("");
  EXPECT_EQ(Json(&c, 0), "{\"User\":\"joe\",\"Password\":\"\"}");
}

TEST(JSONSerializer, ExceptionsListsCustomWritersAndHooks) {
  EKavException e("boom \"x\"");
  EXPECT_EQ(Json(&e, 0), "{\"Message\":\"boom \\\"x\\\"\"}");
  TRawUTF8List list;
  list.Add("a");
  list.Add("b");
  EXPECT_EQ(Json(&list, 0), "[\"a\",\"b\"]");
  EXPECT_EQ(Json(&list, woHumanReadable), "[\r\n\t\"a\",\r\n\t\"b\"\r\n]");
  EXPECT_EQ(Json(nullptr, 0), "null");

  TTestObject o;
  o.Child = std::make_unique<TTestChild>();
  o.Child->Value = 3;
  // The function registered for a class writes its complete value, braces included, and is also
  // used where the object is a property of another one.
  TJSONSerializer::RegisterCustomSerializer(
      TTestChild::StaticClassInfo(),
      [](TJSONSerializer& w, const TObject& value, TTextWriterWriteObjectOptions) {
        w.AddShort("{\"custom\":");
        w.Add(static_cast<const TTestChild&>(value).Value);
        w.Add('}');
      });
  EXPECT_NE(Json(&o, 0).find("\"Child\":{\"custom\":3}"), std::string::npos);
  // The registration is shared beyond this writer, so it is removed here; otherwise later writes
  // of a TTestChild would still give the custom form.
  TJSONSerializer::RegisterCustomSerializer(TTestChild::StaticClassInfo(), nullptr);
  EXPECT_NE(Json(&o, 0).find("\"Child\":{\"Value\":3}"), std::string::npos);

  auto w = TJSONSerializer::CreateOwnedStream();
  // Returning true tells the serializer that the hook wrote both the name and the value; false
  // leaves the property to the normal writing. Line breaks and indentation still come from the
  // serializer.
  w->SetOnWriteObjectProperty([](TJSONSerializer& sw, const TObject&, const TPropInfo& prop,
                                 TTextWriterWriteObjectOptions) {
    if (prop.Name != "Value") return false;
    sw.AddShort("\"v\":\"hooked\"");
    return true;
  });
  w->WriteObject(o.Child.get(), woHumanReadable);
  EXPECT_EQ(w->Text(), "{\r\n\t\"v\":\"hooked\"\r\n}");

  // the writer made for JSON is the object-aware one
  auto json = TTextWriter::CreateJSONWriter();
  json->WriteObject(o.Child.get());
  EXPECT_EQ(json->Text(), "{\"Value\":3}");
  // The inner writer is emptied by the next call to InternalJSONWriter, so its text has to be used
  // or copied before that.
  TTextWriter& inner = json->InternalJSONWriter();
  inner.WriteObject(o.Child.get());
  EXPECT_EQ(inner.Text(), "{\"Value\":3}");
  EXPECT_EQ(json->InternalJSONWriter().Text(), "");  // emptied on each call
}

}  // namespace kav::serializer_test
