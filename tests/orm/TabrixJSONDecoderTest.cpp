// JSON object decoder: the value shapes of each mode, the RowID rules, the
// statement texts, the field limits, and hostile names, numbers and bodies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/KavException.h"
#include "orm/TabrixJSONDecoder.h"
#include "orm/TabrixRecord.h"
#include "orm/TabrixRecordProperties.h"

namespace kav {
namespace {

class TSQLDecoded : public TSQLRecord {
  KAV_CLASS(TSQLDecoded, TSQLRecord, "Test")
 public:
  RawUTF8 Name, Question;
  bool Flag = false;
  KAV_PUBLISH(Name, Question, Flag)
};

TEST(TabrixJSONDecoder, ValuesOfEachMode) {
  struct Case {
    const char* json;
    TJSONObjectDecoderParams mode;
    TID rowID;
    bool replace;
    std::vector<RawUTF8> names;
    std::vector<RawUTF8> values;
    std::vector<TJSONObjectDecoderFieldType> types;
    const char* insert;  // EncodeAsSQL(false)
    int64_t decodedID;
  } cases[] = {
      {"{\"Name\":\"O'Neil\",\"Question\":null,\"Flag\":true}", pInlined, 0, false,
       {"Name", "Question", "Flag"}, {"'O''Neil'", "null", "1"},
       {ftaString, ftaNull, ftaBoolean},
       " (Name,Question,Flag) VALUES (:('O''Neil'):,:(null):,:(1):)", 0},
      {"{\"Name\":\"O'Neil\",\"Question\":null,\"Flag\":true}", pNonQuoted, 0, false,
       {"Name", "Question", "Flag"}, {"O'Neil", "null", "1"}, {ftaString, ftaNull, ftaBoolean},
       " (Name,Question,Flag) VALUES (O'Neil,null,1)", 0},
      {"{\"ID\":5,\"Name\":\"x\"}", pInlined, 9, false, {"RowID", "Name"}, {"9", "'x'"},
       {ftaNumber, ftaString}, " (RowID,Name) VALUES (:(9):,:('x'):)", 9},
      {"{\"id\":5,\"Name\":\"x\"}", pQuoted, 0, false, {"id", "Name"}, {"5", "'x'"},
       {ftaNumber, ftaString}, " (id,Name) VALUES (5,'x')", 5},
      {"{\"id\": -5,\"Name\":\"x\"}", pQuoted, 0, true, {"ID", "Name"}, {"-5", "'x'"},
       {ftaNumber, ftaString}, " (ID,Name) VALUES (-5,'x')", -5},
      {"{\"Name\":\"\xEF\xBF\xB0YWJj\"}", pNonQuoted, 0, false, {"Name"}, {"abc"}, {ftaBlob},
       " (Name) VALUES (abc)", 0},
      {"{\"Name\":\"\xEF\xBF\xB0YWJj\"}", pInlined, 0, false, {"Name"},
       {"'\xEF\xBF\xB0YWJj'"}, {ftaBlob}, " (Name) VALUES (:('\xEF\xBF\xB0YWJj'):)", 0},
      // quoted mode: blob bytes never enter SQL text as they are
      {"{\"Name\":\"\xEF\xBF\xB0" "AAE=\"}", pQuoted, 0, false, {"Name"}, {"X'0001'"},
       {ftaBlob}, " (Name) VALUES (X'0001')", 0},
      {"{\"Name\":\"\xEF\xBF\xB1" "2016-05-01\"}", pQuoted, 0, false, {"Name"},
       {"'2016-05-01'"}, {ftaDate}, " (Name) VALUES ('2016-05-01')", 0},
      {"{\"Name\":{\"a\":[1,2]} ,\"Flag\":false}", pQuoted, 0, false, {"Name", "Flag"},
       {"'{\"a\":[1,2]}'", "0"}, {ftaObject, ftaBoolean},
       " (Name,Flag) VALUES ('{\"a\":[1,2]}',0)", 0},
      {"{\"Name\":[1,\"x\"]}", pNonQuoted, 0, false, {"Name"}, {"[1,\"x\"]"}, {ftaArray},
       " (Name) VALUES ([1,\"x\"])", 0},
      {"{}", pInlined, 0, false, {}, {}, {}, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    TJSONObjectDecoder d;
    ASSERT_TRUE(d.Decode(c.json, nullptr, c.mode, c.rowID, c.replace));
    ASSERT_EQ(d.FieldCount, int(c.names.size()));
    for (size_t i = 0; i < c.names.size(); i++) {
      EXPECT_EQ(d.DecodedFieldNames[i], c.names[i]);
      EXPECT_EQ(d.FieldValues[i], c.values[i]);
      EXPECT_EQ(d.FieldTypeApproximation[i], c.types[i]);
    }
    EXPECT_EQ(d.EncodeAsSQL(false), c.insert);
    EXPECT_EQ(d.DecodedRowID.Value, c.decodedID);
  }
}

TEST(TabrixJSONDecoder, UpdateTextSkipsTheID) {
  TJSONObjectDecoder d;
  ASSERT_TRUE(d.Decode("{\"id\":5,\"Name\":\"x\",\"Question\":\"y\"}", nullptr, pInlined));
  EXPECT_EQ(d.EncodeAsSQL(true), "Name=:('x'):,Question=:('y'):");
  EXPECT_EQ(d.EncodeAsSQLPrepared("T", soUpdate, "RowID"),
            "update T set id=?,Name=?,Question=? where RowID=?");
}

TEST(TabrixJSONDecoder, PreparedStatements) {
  TJSONObjectDecoder d;
  ASSERT_TRUE(d.Decode("{\"A\":1,\"B\":2}", nullptr, pNonQuoted));
  EXPECT_EQ(d.EncodeAsSQLPrepared("T", soInsert, "", {boInsertOrIgnore}),
            "insert or ignore into T (A,B) values (?,?)");
  EXPECT_EQ(d.EncodeAsSQLPrepared("T", soInsert, "", {boInsertOrReplace}),
            "insert or replace into T (A,B) values (?,?)");
  EXPECT_THROW(d.EncodeAsSQLPrepared("T", soDelete, ""), EORMException);
  TJSONObjectDecoder none;
  ASSERT_TRUE(none.Decode("{}", nullptr, pNonQuoted));
  EXPECT_EQ(none.EncodeAsSQLPrepared("T", soInsert, ""), "insert into T default values");
  EXPECT_THROW(none.EncodeAsSQLPrepared("T", soUpdate, "ID"), EORMException);
}

TEST(TabrixJSONDecoder, ValuesFormAndLimits) {
  std::vector<RawUTF8> names{"A", "B"};
  TJSONObjectDecoder d;
  RawUTF8 values = "1,\"x\"]";
  char* P = values.data();
  ASSERT_TRUE(d.Decode(P, &names, pQuoted));
  EXPECT_EQ(d.FieldCount, 2);
  EXPECT_EQ(d.DecodedFieldNames, names.data());
  EXPECT_EQ(d.FieldValues[1], "'x'");
  EXPECT_TRUE(d.SameFieldNames({"a", "b"}));
  EXPECT_FALSE(d.SameFieldNames({"a"}));
  RawUTF8 again = "1]";
  P = again.data();
  EXPECT_THROW(d.Decode(P, &names, pQuoted, 3), EParsingException);
  // every field of a class and its ID: 65 members fit, 66 do not
  auto object = [](int n) {
    RawUTF8 json = "{\"ID\":1";
    for (int i = 1; i < n; i++) json += ",\"F" + std::to_string(i) + "\":" + std::to_string(i);
    return json + "}";
  };
  TJSONObjectDecoder big;
  EXPECT_TRUE(big.Decode(object(MAX_DECODER_FIELDS), nullptr, pInlined));
  EXPECT_EQ(big.FieldCount, MAX_DECODER_FIELDS);
  EXPECT_THROW(big.AddFieldValue("More", "1"), EParsingException);
  EXPECT_THROW(big.Decode(object(MAX_DECODER_FIELDS + 1), nullptr, pInlined), EParsingException);
  std::vector<RawUTF8> many(MAX_DECODER_FIELDS + 1, "F");
  RawUTF8 one = "1";
  P = one.data();
  EXPECT_THROW(big.Decode(P, &many, pQuoted), EParsingException);
}

TEST(TabrixJSONDecoder, HostileBodiesAreRefusedWhole) {
  const char* refused[] = {
      "{\"Name=(SELECT PasswordHashHexa FROM AuthUser LIMIT 1),Question\":\"x\"}",
      "{\"ID \":2}",
      "{\"Name\":1/**/OR/**/1=1}",
      "{\"Name\":\"a\",\"Question\" \"b\"}",
      "{\"Name\":\"a\",\"Name\":\"b\"}",
      "{\"Name\":\"a\",\"NAME\":\"b\"}",
      "{\"ID\":1,\"RowID\":2}",
      "{\"Name\":\"a\"",
      "{\"Name\":",
      "{\"Name\":\"unterminated}",
      "{\"Name\":tru}",
      "{\"Name\":\"a\" garbage}",
  };
  for (const char* json : refused) {
    TJSONObjectDecoder d;
    EXPECT_FALSE(d.Decode(json, nullptr, pInlined)) << json;
    EXPECT_EQ(d.FieldCount, 0) << json;
  }
  // A blob whose Base64 does not decode, in the modes that decode it.
  for (TJSONObjectDecoderParams mode : {pQuoted, pNonQuoted}) {
    TJSONObjectDecoder d;
    EXPECT_FALSE(d.Decode("{\"Name\":\"\xEF\xBF\xB0!!!\"}", nullptr, mode));
    EXPECT_TRUE(d.Decode("{\"Name\":\"\xEF\xBF\xB0\"}", nullptr, mode));
  }
}

TEST(TabrixJSONDecoder, NamesMappedOntoTheTableFields) {
  const TSQLRecordProperties& props = TSQLRecord::RecordPropsOf<TSQLDecoded>();
  TJSONObjectDecoder d;
  ASSERT_TRUE(d.Decode("{\"name\":\"x\",\"ID\":3,\"FLAG\":true}", nullptr, pInlined));
  EXPECT_TRUE(d.CheckFieldNames(props));
  EXPECT_EQ(d.EncodeAsSQL(false), " (Name,ID,Flag) VALUES (:('x'):,:(3):,:(1):)");
  // rowid aliases SQLite knows but the model does not are no field
  const char* unknown[] = {"{\"oid\":2}", "{\"_rowid_\":2}", "{\"Nope\":1}"};
  for (const char* json : unknown) {
    TJSONObjectDecoder u;
    ASSERT_TRUE(u.Decode(json, nullptr, pInlined)) << json;
    RawUTF8 name;
    EXPECT_FALSE(u.CheckFieldNames(props, &name)) << json;
    EXPECT_FALSE(name.empty());
  }
}

TEST(TabrixJSONDecoder, EncodeAsJSONKeepsEachValueType) {
  struct Case {
    TJSONObjectDecoderParams mode;
  } modes[] = {{pInlined}, {pQuoted}, {pNonQuoted}};
  for (const Case& m : modes) {
    TJSONObjectDecoder d;
    ASSERT_TRUE(d.Decode("{\"S\":\"x\\\",\\\"admin\\\":true,\\\"y\\\":\\\"\",\"N\":1.5,\"Q\":\"'\","
                         "\"B\":\"\xEF\xBF\xB0YWJj\",\"O\":{\"a\":1},\"Z\":null}",
                         nullptr, m.mode));
    EXPECT_EQ(d.EncodeAsJSON(),
              "{\"S\":\"x\\\",\\\"admin\\\":true,\\\"y\\\":\\\"\",\"N\":1.5,\"Q\":\"'\","
              "\"B\":\"\xEF\xBF\xB0YWJj\",\"O\":{\"a\":1},\"Z\":null}")
        << int(m.mode);
  }
  TJSONObjectDecoder v;
  v.AddFieldValue("Version", "12");
  v.SetFieldValue("version", "13");  // a client value is always replaced
  EXPECT_EQ(v.FieldCount, 1);
  EXPECT_EQ(v.EncodeAsJSON(), "{\"Version\":13}");
}

TEST(TabrixJSONDecoder, ReadLeadingID) {
  struct Case {
    std::string_view json;
    bool ok;
    int64_t id;
  } cases[] = {
      {"{\"Name\":\"x\",\"ID\":5}", false, 0}, {"{ \"rowid\": 12 }", true, 12},
      {"  {ID:-3}", true, -3},                 {"{\"ID\" :5}", false, 0},
      {"{\"IDX\":5}", false, 0},               {"{\"ID\":}", false, 0},
      {"{\"ID\":99999999999999999999}", false, 0},
      {std::string_view("{\"ID\":77", 6), false, 0},  // a slice that ends before the digits
      {std::string_view("{\"ID\":77", 7), true, 7},
  };
  for (const Case& c : cases) {
    TID id = 1;
    EXPECT_EQ(ReadLeadingID(c.json, id), c.ok) << c.json;
    EXPECT_EQ(id.Value, c.id) << c.json;
  }
}

}  // namespace
}  // namespace kav
