// Records and model: table names, field classification, SQL texts, model
// limits and look-ups, record JSON in both layouts, binary forms, computed
// fields and the built-in user and group tables.
#include <gtest/gtest.h>

#include <vector>

#include "core/KavException.h"
#include "core/KavFileBuffer.h"
#include "core/KavStream.h"
#include "core/KavTextWriter.h"
#include "orm/TabrixModel.h"
#include "orm/TabrixRecordAuth.h"
#include "orm/TabrixTable.h"

namespace kav {
namespace {

class TSQLSampleRecord : public TSQLRecord {
  KAV_CLASS(TSQLSampleRecord, TSQLRecord, "SampleData")
 public:
  TModTime TimeD;
  RawUTF8 Name;
  RawUTF8 Question;
  KAV_PUBLISH(TimeD, Name, Question)
};

class TSQLRecordPeople : public TSQLRecord {
  KAV_CLASS(TSQLRecordPeople, TSQLRecord, "Test")
 public:
  RawUTF8 FirstName;
  TCreateTime Born;
  TSessionUserID Owner;
  TSQLRawBlob Photo;
  TRecordVersion Version;
  static void Publish(TClassPublisher<TSQLRecordPeople>& p) {
    p.Field("FirstName", &Self::FirstName).Unique().Field("Born", &Self::Born);
    p.Field("Owner", &Self::Owner).Field("Photo", &Self::Photo).Field("Version", &Self::Version);
  }
};

class TMyRecord : public TSQLRecord {
  KAV_CLASS(TMyRecord, TSQLRecord, "Test")
};
class TSQLPeople : public TSQLRecord {
  KAV_CLASS(TSQLPeople, TSQLRecord, "Test")
};

class TSQLWithFrom : public TSQLRecord {
  KAV_CLASS(TSQLWithFrom, TSQLRecord, "Test")
 public:
  int32_t From = 0;
  KAV_PUBLISH(From)
};
class TSQLWithOrder : public TSQLRecord {
  KAV_CLASS(TSQLWithOrder, TSQLRecord, "Test")
 public:
  int32_t Order = 0;
  KAV_PUBLISH(Order)
};

// 64 and 65 fields: the limit and one past it.
template <int N>
class TSQLWide : public TSQLRecord {
 public:
  int32_t F[N] = {};
};
#define KAV_WIDE_CLASS(Name, N)                                        \
  class Name : public TSQLWide<N> {                                    \
    KAV_CLASS(Name, TSQLRecord, "Test")                                \
   public:                                                             \
    static void Publish(TClassPublisher<Name>& p) {                    \
      static std::vector<std::string> names;                           \
      for (int i = 0; i < N; i++) names.push_back("F" + std::to_string(i)); \
      for (int i = 0; i < N; i++)                                       \
        p.Property(names[size_t(i)].c_str(), &Name::Get, &Name::Set);  \
    }                                                                  \
    int32_t Get() const { return 0; }                                  \
    void Set(const int32_t&) {}                                        \
  }
KAV_WIDE_CLASS(TSQLWide64, 64);
KAV_WIDE_CLASS(TSQLWide65, 65);

TEST(TabrixModel, TableNames) {
  struct Case {
    const TClassInfo& cls;
    const char* table;
  } cases[] = {{TSQLSampleRecord::StaticClassInfo(), "SampleRecord"},
               {TSQLRecordPeople::StaticClassInfo(), "People"},
               {TSQLPeople::StaticClassInfo(), "People"},
               {TMyRecord::StaticClassInfo(), "MyRecord"},
               {TSQLAuthUser::StaticClassInfo(), "AuthUser"}};
  for (const Case& c : cases) EXPECT_EQ(TSQLRecord::RecordPropsOf(c.cls).SQLTableName(), c.table);
  EXPECT_EQ(GetDisplayNameFromClass("TSQLRecord"), "Record");  // not longer than 10
}

TEST(TabrixModel, ClassDefinitionErrors) {
  EXPECT_THROW(TSQLRecord::RecordPropsOf<TSQLWithFrom>(), EModelException);
  EXPECT_THROW(TSQLRecord::RecordPropsOf<TSQLWithOrder>(), EModelException);  // CREATE would fail
  EXPECT_EQ(TSQLRecord::RecordPropsOf<TSQLWide64>().Fields().Count(), 64);
  EXPECT_THROW(TSQLRecord::RecordPropsOf<TSQLWide65>(), EModelException);
  EXPECT_THROW(TSQLRecord::RecordPropsOf(TObject::StaticClassInfo()), EModelException);
}

TEST(TabrixModel, FieldClassification) {
  const TSQLRecordProperties& p = TSQLRecord::RecordPropsOf<TSQLRecordPeople>();
  EXPECT_EQ(p.SimpleFieldsCount[soSelect], 3);  // FirstName, Born, Owner
  EXPECT_EQ(p.SimpleFieldsCount[soUpdate], 2);  // a creation time is never updated
  EXPECT_EQ(p.BlobFields.size(), 1u);
  EXPECT_EQ(p.RecordVersionField->Name(), "Version");
  EXPECT_TRUE(p.IsUniqueFieldsBits.Contains(0));
  EXPECT_TRUE(p.ComputeBeforeAddFieldsBits.Contains(1));
  EXPECT_FALSE(p.ComputeBeforeUpdateFieldsBits.Contains(1));
  EXPECT_TRUE(p.ComputeBeforeUpdateFieldsBits.Contains(2));
  EXPECT_EQ(p.SQLTableSimpleFieldsNoRowID, "FirstName,Born,Owner");
  EXPECT_EQ(p.SQLTableRetrieveAllFields, "ID,FirstName,Born,Owner,Photo,Version");
  EXPECT_EQ(p.SQLTableUpdateBlobFields, "Photo=?");
  EXPECT_EQ(p.MainFieldName(), "FirstName");
  TSQLFieldBits bits;
  bool withID = false;
  EXPECT_TRUE(p.FieldBitsFromCSV("RowID,Born", bits, &withID));
  EXPECT_TRUE(withID);
  EXPECT_EQ(p.CSVFromFieldBits(bits), "Born");
  EXPECT_FALSE(p.FieldBitsFromCSV("Born,Nope", bits));
  EXPECT_TRUE(p.IsFieldNameOrFunction("max(Born)"));
  EXPECT_FALSE(p.IsFieldNameOrFunction("max(Nope)"));
}

TEST(TabrixModel, SQLTexts) {
  TSQLModel model({&TSQLSampleRecord::StaticClassInfo(), &TSQLRecordPeople::StaticClassInfo(),
                   &TSQLAuthGroup::StaticClassInfo(), &TSQLAuthUser::StaticClassInfo()},
                  "root/");
  EXPECT_EQ(model.Root(), "root");
  EXPECT_EQ(model.GetSQLCreate(0),
            "CREATE TABLE SampleRecord(ID INTEGER PRIMARY KEY AUTOINCREMENT, TimeD INTEGER, Name "
            "TEXT COLLATE SYSTEMNOCASE, Question TEXT COLLATE SYSTEMNOCASE);");
  EXPECT_EQ(model.GetSQLCreate(3),
            "CREATE TABLE AuthUser(ID INTEGER PRIMARY KEY AUTOINCREMENT, LogonName TEXT COLLATE "
            "SYSTEMNOCASE UNIQUE, DisplayName TEXT COLLATE SYSTEMNOCASE, PasswordHashHexa TEXT "
            "COLLATE SYSTEMNOCASE, GroupRights INTEGER, Data BLOB);");
  EXPECT_EQ(model.GetSQLAddField(1, 0),
            "ALTER TABLE People ADD COLUMN FirstName TEXT COLLATE SYSTEMNOCASE UNIQUE;");
  const TSQLModelRecordPropertiesSQL& sql = model.TableProps(0)->SQL;
  EXPECT_EQ(sql.TableSimpleFields[1][0], "ID,TimeD,Name,Question");
  EXPECT_EQ(sql.TableSimpleFields[1][1],
            "SampleRecord.ID,SampleRecord.TimeD,SampleRecord.Name,SampleRecord.Question");
  EXPECT_EQ(sql.SelectAllWithRowID, "SELECT ID,TimeD,Name,Question FROM SampleRecord");
  EXPECT_EQ(model.TableProps(1)->SQL.UpdateSetSimple, "FirstName=?,Owner=?");
  EXPECT_EQ(model.TableProps(1)->SQL.UpdateSetAll,
            "FirstName=?,Born=?,Owner=?,Photo=?,Version=?");
  EXPECT_EQ(model.TableProps(1)->SQL.InsertSet, "FirstName,Born,Owner,Photo,Version");
  EXPECT_NE(model.TableProps(3)->SQL.SelectAllJoined.find(
                " LEFT JOIN AuthGroup AS GroupRights ON AuthUser.GroupRights=GroupRights.RowID"),
            RawUTF8::npos);
  std::vector<const TClassInfo*> sample{&TSQLSampleRecord::StaticClassInfo()};
  EXPECT_EQ(model.SQLFromSelectWhere(sample, "*", "ORDER BY Name"),
            "SELECT ID,TimeD,Name,Question FROM SampleRecord ORDER BY Name");
  EXPECT_EQ(model.SQLFromSelectWhere(sample, "Name", "Name=?"),
            "SELECT Name FROM SampleRecord WHERE Name=?");
  ASSERT_EQ(model.RecordReferences().size(), 1u);
  EXPECT_EQ(model.RecordReferences()[0].FieldTableIndex, 2);  // AuthUser.GroupRights
}

TEST(TabrixModel, CheckedSelectFromRequestParameters) {
  TSQLModel model({&TSQLSampleRecord::StaticClassInfo(), &TSQLAuthUser::StaticClassInfo()});
  struct Case {
    int table;
    const char* select;
    const char* where;
    const char* sort;
    const char* sql;  // null: refused
  } cases[] = {
      {0, "", "", "", "SELECT ID,TimeD,Name,Question FROM SampleRecord"},
      {0, "Name,count(*)", "Name LIKE :('a%'): AND ID>10", "Name DESC",
       "SELECT Name,count(*) FROM SampleRecord WHERE Name LIKE :('a%'): AND ID>10 ORDER BY Name "
       "DESC"},
      {0, "max(ID)", "LIMIT 10", "", "SELECT max(ID) FROM SampleRecord LIMIT 10"},
      {0, "Name", "lower(Name)='it''s'", "", "SELECT Name FROM SampleRecord WHERE lower(Name)='it''s'"},
      {0, "(SELECT PasswordHashHexa FROM AuthUser LIMIT 1)", "", "", nullptr},
      {0, "Name", "ID IN (SELECT ID FROM AuthUser)", "", nullptr},
      {0, "Name", "1=1; DROP TABLE SampleRecord", "", nullptr},
      {0, "Name", "Name='x' -- comment", "", nullptr},
      {0, "Name", "AuthUser.LogonName='admin'", "", nullptr},
      {0, "Name", "Name='unterminated", "", nullptr},
      {0, "Name", "Name=\"x\"", "", nullptr},
      {0, "Name", "", "Name; DELETE FROM x", nullptr},
      {0, "Name", "", "(SELECT 1)", nullptr},
      {0, "Nope", "", "", nullptr},
      // the password hash of a user is never readable from a request
      {1, "PasswordHashHexa", "", "", nullptr},
      {1, "LogonName", "PasswordHashHexa LIKE 'a%'", "", nullptr},
      {1, "*", "", "", "SELECT ID,LogonName,DisplayName,GroupRights FROM AuthUser"},
  };
  for (const Case& c : cases) {
    RawUTF8 sql;
    bool ok = model.SQLFromSelectWhereChecked(c.table, c.select, c.where, c.sort, sql);
    EXPECT_EQ(ok, c.sql != nullptr) << c.select << " / " << c.where << " / " << c.sort;
    if (c.sql) EXPECT_EQ(sql, c.sql);
  }
}

TEST(TabrixModel, LimitsAndLookups) {
  std::vector<const TClassInfo*> many(256, &TSQLSampleRecord::StaticClassInfo());
  // the same class repeated is one table: 256 entries fit, 257 do not
  EXPECT_NO_THROW(TSQLModel m(many));
  many.push_back(&TSQLPeople::StaticClassInfo());
  EXPECT_THROW(TSQLModel m(many), EModelException);
  TSQLModel model({&TSQLSampleRecord::StaticClassInfo(), &TSQLRecordPeople::StaticClassInfo()});
  EXPECT_EQ(model.GetTableIndex("samplerecord"), 0);
  EXPECT_EQ(model.GetTableIndex("PEOPLE"), 1);
  EXPECT_EQ(model.GetTableIndex("Nope"), -1);
  EXPECT_EQ(model.GetTableIndex(TSQLRecordPeople::StaticClassInfo()), 1);
  EXPECT_THROW(model.GetTableIndexExisting(&TMyRecord::StaticClassInfo()), EModelException);
  EXPECT_EQ(model.URIMatch("ROOT/SampleRecord"), rmMatchWithCaseChange);
  EXPECT_EQ(model.URIMatch("root/SampleRecord"), rmMatchExact);
  EXPECT_EQ(model.URIMatch("root?x=1"), rmMatchExact);
  EXPECT_EQ(model.URIMatch("rootx"), rmNoMatch);
  EXPECT_EQ(model.URIMatch("roo"), rmNoMatch);
  EXPECT_EQ(model.getURI(&TSQLRecordPeople::StaticClassInfo()), "root/People");
  EXPECT_FALSE(model.AddTable(TSQLSampleRecord::StaticClassInfo()));
  EXPECT_TRUE(model.AddTable(TMyRecord::StaticClassInfo()));
  EXPECT_EQ(model.GetTableIndex("MyRecord"), 2);
  auto clone = TSQLModel::CreateFrom(&model);
  EXPECT_EQ(clone->TablesCount(), 3);
  EXPECT_THROW(TSQLModel::CreateFrom(nullptr), EModelException);
  std::unique_ptr<TSQLRecord> r = model.NewRecord("People");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ClassName(), "TSQLRecordPeople");
}

// 256 distinct classes: the model's limit, and record references beyond 64 tables.
template <int I>
class TSQLNumbered : public TSQLRecord {
 public:
  static const TClassInfo& Info() {
    static const TClassInfo* info = [] {
      auto* c = rtti::NewClassInfo("TSQLNumbered" + std::to_string(I), "Test",
                                   &TSQLRecord::StaticClassInfo());
      c->TypeGetter = &TypeInfo<TSQLRecord>;
      rtti::FinishClassInfo(c);
      return c;
    }();
    return *info;
  }
};
template <int... I>
std::vector<const TClassInfo*> Numbered(std::integer_sequence<int, I...>) {
  return {&TSQLNumbered<I>::Info()...};
}

class TSQLWithReference : public TSQLRecord {
  KAV_CLASS(TSQLWithReference, TSQLRecord, "Test")
 public:
  TRecordReference Ref;
  KAV_PUBLISH(Ref)
};

TEST(TabrixModel, TwoHundredFiftySixTables) {
  std::vector<const TClassInfo*> tables = Numbered(std::make_integer_sequence<int, 256>());
  EXPECT_NO_THROW(TSQLModel m(tables));
  tables.push_back(&TSQLPeople::StaticClassInfo());
  EXPECT_THROW(TSQLModel m(tables), EModelException);
  // a record reference holds 6 bits of table index: at most 64 tables
  std::vector<const TClassInfo*> small = Numbered(std::make_integer_sequence<int, 63>());
  small.push_back(&TSQLWithReference::StaticClassInfo());
  EXPECT_NO_THROW(TSQLModel m(small));
  small.push_back(&TSQLPeople::StaticClassInfo());
  EXPECT_THROW(TSQLModel m(small), EModelException);
}

TEST(TabrixModel, RecordJSON) {
  TSQLSampleRecord r;
  r.SetID(5);
  r.Name = "x";
  r.Question = "q\"";
  TSQLFieldBits bits = r.RecordProps().SimpleFieldsBits[soSelect];
  EXPECT_EQ(r.GetJSONValues(true, true, bits),
            "{\"RowID\":5,\"TimeD\":0,\"Name\":\"x\",\"Question\":\"q\\\"\"}");
  EXPECT_EQ(r.GetJSONValues(true, true, bits, {jwoID_str}),
            "{\"ID\":5,\"ID_str\":\"5\",\"TimeD\":0,\"Name\":\"x\",\"Question\":\"q\\\"\"}");
  TSQLFieldBits name;
  r.RecordProps().FieldBitsFromCSV("Name", name);
  EXPECT_EQ(r.GetJSONValues(false, true, name), "{\"fieldCount\":2,\"values\":[\"RowID\",\"Name\",5,\"x\"]}");
  EXPECT_EQ(r.GetJSONValues(true, false, TSQLFieldBits{}), "");
  struct Case {
    const char* json;
    bool ok;
  } cases[] = {
      {"{\"fieldCount\":2,\"values\":[\"ID\",\"Name\",5,\"x\"],\"rowCount\":1}", true},
      {"{\"ID\":5,\"Name\":\"x\"}", true},
      {"  {\"RowID\":5,\"unknown\":[1,{\"a\":2}],\"Name\":\"x\"}", true},
      {"{\"fieldCount\":2,\"values\":[\"ID\",\"Name\",5", false},
      {"{\"fieldCount\":0,\"values\":[]}", false},
      {"{\"ID\":5,\"Name\" \"x\"}", false},
  };
  for (const Case& c : cases) {
    TSQLSampleRecord f;
    TSQLFieldBits present;
    EXPECT_EQ(f.FillFrom(c.json, &present), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(f.ID().Value, 5) << c.json;
      EXPECT_EQ(f.Name, "x") << c.json;
      EXPECT_TRUE(present.Contains(1)) << c.json;
    }
  }
  // a full 64-field record and its ID fit the non-expanded layout
  RawUTF8 json = "{\"fieldCount\":65,\"values\":[\"ID\"";
  for (int i = 0; i < 64; i++) json += ",\"F" + std::to_string(i) + "\"";
  json += ",7";
  for (int i = 0; i < 64; i++) json += ",1";
  json += "]}";
  TSQLWide64 wide;
  EXPECT_TRUE(wide.FillFrom(json));
  EXPECT_EQ(wide.ID().Value, 7);
}

TEST(TabrixModel, BinaryFormAndHeader) {
  TSQLRecordPeople a;
  a.SetID(int64_t(1) << 33);
  a.FirstName = "Ann";
  a.Photo = "\x00\x01";
  RawByteString bin = a.GetBinary();
  TSQLRecordPeople b;
  EXPECT_TRUE(b.SetBinary(bin));
  EXPECT_TRUE(a.SameRecord(b));
  EXPECT_FALSE(b.SetBinary(std::string_view(bin).substr(0, bin.size() - 1)));
  TRawByteStringStream s;
  {
    TFileBufferWriter W(s);
    a.RecordProps().SaveBinaryHeader(W);
    W.Flush();
  }
  TFileBufferReader R;
  R.OpenFrom(s.DataString().data(), s.DataString().size());
  EXPECT_TRUE(a.RecordProps().CheckBinaryHeader(R));
  TFileBufferReader R2;
  R2.OpenFrom(s.DataString().data(), s.DataString().size());
  EXPECT_FALSE(TSQLRecord::RecordPropsOf<TSQLSampleRecord>().CheckBinaryHeader(R2));
  TFileBufferReader R3;
  R3.OpenFrom(s.DataString().data(), 3);
  EXPECT_FALSE(a.RecordProps().CheckBinaryHeader(R3));
}

class TFakeRest : public ISQLRestRecordAccess {
 public:
  TTimeLog GetServerTimestamp() const override { return TTimeLog(123456); }
  TID GetCurrentSessionUserID() const override { return 9; }
  std::unique_ptr<TSQLTable> MultiFieldValues(const TClassInfo&, std::string_view fields,
                                              std::string_view where) override {
    LastFields = fields;
    LastWhere = where;
    return std::make_unique<TSQLTableJSON>(
        "", "{\"fieldCount\":2,\"values\":[\"ID\",\"FirstName\",1,\"a\",2,\"b\"],\"rowCount\":2}");
  }
  bool CreateSQLIndex(const TClassInfo&, const std::vector<RawUTF8>& names, bool unique) override {
    Indexes.push_back(names[0] + (unique ? "!" : ""));
    return true;
  }
  RawUTF8 LastFields, LastWhere;
  std::vector<RawUTF8> Indexes;
};

TEST(TabrixModel, ComputedFieldsIndexesAndValidation) {
  TFakeRest rest;
  TSQLRecordPeople p;
  p.ComputeFieldsBeforeWrite(&rest, seUpdate);
  EXPECT_EQ(p.Born.Value, 0);  // creation time only on add
  EXPECT_EQ(p.Owner.Value, 9);
  p.ComputeFieldsBeforeWrite(&rest, seAdd);
  EXPECT_EQ(p.Born.Value, 123456);
  p.InitializeTable(rest, "", {});
  EXPECT_EQ(rest.Indexes, (std::vector<RawUTF8>{"ID!", "FirstName!", "Version"}));
  // unique text fields are trimmed, then checked against the other rows
  p.FirstName = "  a ";
  p.SetID(3);
  RawUTF8 error;
  EXPECT_FALSE(p.FilterAndValidate(&rest, error));
  EXPECT_EQ(p.FirstName, "a");
  EXPECT_EQ(rest.LastWhere, "FirstName=:('a'): LIMIT 2");  // the value travels inlined, quoted
  EXPECT_FALSE(error.empty());
}

TEST(TabrixModel, FillPrepareAndRows) {
  TSQLTableJSON t("", "[{\"ID\":1,\"Name\":\"a\"},{\"ID\":2,\"Name\":\"b\"},{\"ID\":3,"
                      "\"Name\":\"c\"}]");
  TSQLSampleRecord r;
  ASSERT_TRUE(r.FillPrepare(t));
  RawUTF8 names;
  while (r.FillOne()) names += r.Name;
  EXPECT_EQ(names, "abc");
  EXPECT_FALSE(r.FillOne());
  EXPECT_TRUE(r.FillRewind());
  EXPECT_TRUE(r.FillOne());
  EXPECT_EQ(r.ID().Value, 1);
  TSQLSampleRecord other;
  EXPECT_TRUE(r.FillRow(3, &other));
  EXPECT_EQ(other.Name, "c");
  EXPECT_FALSE(r.FillRow(4));
  EXPECT_FALSE(r.FillRow(0));
  // the upper-case table name prefix of joined columns
  TSQLTableJSON joined("", "[{\"SAMPLERECORD.Name\":\"x\",\"Other.Name\":\"y\"}]");
  ASSERT_TRUE(r.FillPrepare(joined, ctnMustExist));
  EXPECT_TRUE(r.FillOne());
  EXPECT_EQ(r.Name, "x");
  TFakeRest rest;
  TSQLRecordPeople p;
  ASSERT_TRUE(p.FillPrepare(rest, std::vector<TID>{1, 2}));
  EXPECT_EQ(rest.LastWhere, "ID in (1,2)");
  EXPECT_EQ(rest.LastFields, "ID,FirstName,Born,Owner");
  EXPECT_TRUE(p.FillOne());
  EXPECT_EQ(p.FirstName, "a");
}

TEST(TabrixModel, StepRowVariantFollowsTheCursor) {
  const std::string_view json = "[{\"ID\":1,\"Name\":\"a\"},{\"ID\":2,\"Name\":\"b\"}]xx";
  TSQLTableJSON t("", json.substr(0, json.size() - 2));  // a slice: no terminating zero
  Variant row;
  auto name = [&] {
    TVarData d{};
    const TCustomVariantType* type = FindCustomVariantType(row.VType());
    bool found = type && type->GetProperty(d, row.Data(), "name", false);
    Variant v = Variant::Adopt(d);
    return found && v.AsUTF8() ? *v.AsUTF8() : RawUTF8("<none>");
  };
  auto rowJSON = [&] {
    auto w = TTextWriter::CreateOwnedStream();
    w->AddVariant(row);
    return w->Text();
  };
  ASSERT_TRUE(t.Step(true, &row));
  EXPECT_EQ(name(), "a");
  EXPECT_EQ(rowJSON(), "{\"ID\":1,\"Name\":\"a\"}");
  Variant copy = row;  // a copy views the same cursor
  ASSERT_TRUE(t.Step());
  EXPECT_EQ(name(), "b");
  row = copy;
  EXPECT_EQ(name(), "b");
  EXPECT_FALSE(t.Step());  // past the last row the view keeps the last one
  EXPECT_EQ(name(), "b");
  ASSERT_TRUE(t.Step(true));
  EXPECT_EQ(name(), "a");
  TVarData d{};
  EXPECT_FALSE(FindCustomVariantType(row.VType())->GetProperty(d, row.Data(), "Nope", false));
  TSQLTableJSON empty("", "[]");
  EXPECT_FALSE(empty.Step(true, &row));
  EXPECT_EQ(name(), "<none>");  // no row yet
  EXPECT_EQ(rowJSON(), "null");
}

TEST(TabrixModel, SQLValueLists) {
  TSQLSampleRecord r;
  r.Name = "O'Neil";
  r.Question = "?";
  EXPECT_EQ(r.GetSQLSet(), "TimeD=0, Name='O''Neil', Question='?'");
  EXPECT_EQ(r.GetSQLValues(), " VALUES (0,'O''Neil','?')");
  EXPECT_THROW(r.SetSimpleFields({"1"}, 1), EORMException);
  r.SetSimpleFields({"5", "n", "q"}, 2);
  EXPECT_EQ(r.TimeD.Value, 5);
  EXPECT_EQ(r.ID().Value, 2);
  std::unique_ptr<TSQLRecord> copy = r.CreateCopy();
  EXPECT_TRUE(copy->SameRecord(r));
  EXPECT_EQ(r.GetFieldValue("Name"), "n");
  EXPECT_TRUE(r.SetFieldValue("RowID", "8"));
  EXPECT_EQ(r.ID().Value, 8);
  r.ClearProperties();
  EXPECT_EQ(r.Name, "");
  EXPECT_EQ(r.ID().Value, 0);
}

TEST(TabrixModel, AuthTables) {
  const TSQLRecordProperties& g = TSQLRecord::RecordPropsOf<TSQLAuthGroup>();
  EXPECT_EQ(g.Fields().Count(), 3);
  EXPECT_EQ(g.Fields().ByName("AccessRights")->FieldWidth(), 1600);
  const TSQLRecordProperties& u = TSQLRecord::RecordPropsOf<TSQLAuthUser>();
  EXPECT_EQ(u.Fields().ByName("GroupRights")->SQLFieldType(), sftID);
  EXPECT_EQ(u.Fields().ByName("Data")->SQLFieldType(), sftBlob);
  EXPECT_TRUE(u.ServerOnlyFieldsBits.Contains(u.Fields().IndexByName("PasswordHashHexa")));
}

}  // namespace
}  // namespace kav
