// The built-in services of every server, called through URI: "Stat" (JSON,
// human-readable JSON, XML, client services), "TimeStamp", "CacheFlush", and
// the administration commands; the registry of client services.
#include <gtest/gtest.h>

#include <thread>

#include "core/KavCase.h"
#include "core/KavDateTime.h"
#include "core/KavDocVariant.h"
#include "orm/TabrixRestServer.h"

namespace kav {
namespace {

using namespace std::chrono_literals;

// Calls the built-in services of a server through URI and checks the text they return, from
// statistics and time stamps to cache flushes and administration commands. A model of two tables
// and a cache that logs its calls stand in for the real parts. Requests go through one helper that
// fills a call record, hands it to the server and returns it with the answer. Most JSON answers
// are parsed before members are looked up, while exact layouts are compared as text. The registry
// of client services is filled directly and then read back both through its own methods and
// through "Stat".
class TTwoTables : public ISQLRestServerModel {
 public:
  std::string_view Root() const override { return "root"; }
  int GetTableIndex(std::string_view name) const override {
    for (int i = 0; i < 2; ++i)
      if (SameIdentifier(name, TableName(i))) return i;
    return -1;
  }
  int TablesCount() const override { return 2; }
  std::string_view TableName(int i) const override { return i == 0 ? "SampleRecord" : "People"; }
  const TClassInfo* TableClass(int i) const override {
    return i == 0 ? &TObject::StaticClassInfo() : &TPersistent::StaticClassInfo();
  }
};

// Appends each flushing call to Log as text ending in a semicolon, so a test can compare the kind
// of flush, its arguments and the number of calls at once.
class TRecordingCache : public ISQLRestRecordCache {
 public:
  // The number is arbitrary: the test checks that the size is reported, not its value.
  uint64_t CachedMemory() const override { return 1234; }
  void Flush() override { Log += "all;"; }
  void FlushTable(int t) override { Log += "table" + std::to_string(t) + ";"; }
  void CacheID(int t, TID id) override {
    Log += "id" + std::to_string(t) + ":" + std::to_string(int64_t(id)) + ";";
  }
  std::string Log;
};

// Leaves the access rights of the record as they start. Full rights would let a request through
// without a session, and the 403 expected in TimeStampAndInfo depends on that not happening.
TSQLRestURIParams Call(TSQLRestServer& server, std::string_view method, std::string_view url,
                       std::string_view head = {}, std::string_view body = {}) {
  TSQLRestURIParams call;
  call.Init(url, method, head, body);
  server.URI(call);
  return call;
}

// Uses EXPECT because a function that returns a value cannot use ASSERT. After a parsing failure
// the caller still gets a document, and the JSON text is in the failure message.
TDocVariantData Parsed(const RawUTF8& json) {
  TDocVariantData doc;
  EXPECT_TRUE(doc.InitJSON(json)) << json;
  return doc;
}

class TabrixRestServerStat : public ::testing::Test {
 protected:
  // A member of the fixture, so it is destroyed after the servers local to a test, which keep a
  // pointer to it.
  TTwoTables model;
};

TEST_F(TabrixRestServerStat, StatIsValidJSONWithWhatWasAskedFor) {
  TSQLRestServer server(&model);
  TSQLRestURIParams fresh = Call(server, "GET", "root/Stat");
  EXPECT_EQ(fresh.OutStatus, 200u);
  TDocVariantData doc = Parsed(fresh.OutBody);
  ASSERT_TRUE(doc.IsObject());
  // The position is part of the check: StartDate has to be the first member.
  EXPECT_EQ(doc.Names()[0], "StartDate");
  // An index of -1 means that the member is absent. A plain "Stat" lists no tables, and without a
  // record cache it gives no cache size.
  EXPECT_EQ(doc.GetValueIndex("tables"), -1);
  EXPECT_EQ(doc.GetValueIndex("cachedMemoryBytes"), -1);
  EXPECT_GE(doc.GetValueIndex("TaskCount"), 0);

  // A server with a record cache (set before it serves) adds its size.
  TSQLRestServer cached(&model);
  cached.SetRecordCache(std::make_unique<TRecordingCache>());
  EXPECT_GE(Parsed(Call(cached, "GET", "root/Stat").OutBody).GetValueIndex("cachedMemoryBytes"), 0);
  // One read and one write on People give that table both kinds of statistics, while SampleRecord
  // stays untouched and has to appear with an empty list. The body "{}" accounts for the 2 bytes
  // expected under "write".
  Call(server, "GET", "root/People/1");
  Call(server, "POST", "root/People", "", "{}");
  TSQLRestURIParams all = Call(server, "GET", "root/Stat?withall");
  TDocVariantData full = Parsed(all.OutBody);
  for (const char* member : {"tables", "methods", "interfaces"})
    EXPECT_GE(full.GetValueIndex(member), 0) << member << all.OutBody;
  EXPECT_NE(all.OutBody.find("\"tables\":[{\"SampleRecord\":[]},{\"People\":[{\"read\":{"),
            std::string::npos)
      << all.OutBody;
  EXPECT_NE(all.OutBody.find("\"write\":{\"Size\":{\"Bytes\":2,"), std::string::npos);
  // The earlier "Stat" call is listed among the methods.
  EXPECT_NE(all.OutBody.find("\"methods\":[{\"Stat\":{\"Input\":"), std::string::npos);
  // Asks for one section at a time, including the sessions, to show that the JSON is still
  // complete when the other sections are left out.
  for (const char* one : {"withtables", "withmethods", "withinterfaces", "withsessions"}) {
    TDocVariantData d = Parsed(Call(server, "GET", std::string("root/Stat?") + one).OutBody);
    EXPECT_TRUE(d.IsObject()) << one;
  }

  TSQLRestURIParams human = Call(server, "GET", "root/Stat/JSON");
  // A line break tells the human-readable form from the compact one. It can be requested by the
  // path or by the format parameter.
  EXPECT_NE(human.OutBody.find("\n"), std::string::npos);
  Parsed(human.OutBody);
  EXPECT_NE(Call(server, "GET", "root/Stat?format=1").OutBody.find("\n"), std::string::npos);
  // The same sections can be had without a request, as text or as a document.
  TDocVariantData stats = Parsed(server.FullStatsAsJson());
  for (const char* member : {"tables", "methods", "interfaces"})
    EXPECT_GE(stats.GetValueIndex(member), 0) << member;
  EXPECT_TRUE(DocVariantDataSafe(server.FullStatsAsDocVariant()).IsObject());
}

TEST_F(TabrixRestServerStat, StatAsXMLHasASafeRootName) {
  TSQLRestServer server(&model);
  TSQLRestURIParams xml = Call(server, "GET", "root/Stat/xml");
  EXPECT_EQ(xml.OutHead, "Content-Type: text/xml; charset=UTF-8");
  EXPECT_EQ(
      xml.OutBody.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Stats><StartDate>", 0), 0u)
      << xml.OutBody;
  // The closing tag is 8 characters long, so this compares the very end of the answer.
  EXPECT_EQ(xml.OutBody.substr(xml.OutBody.size() - 8), "</Stats>");
  // The second argument is the address of the calling client and has to equal the published
  // Address. ASSERT is used because the next answer needs this entry.
  ASSERT_TRUE(server.AssociatedServices().RegisterFromClientJSON(
      "{\"PublicURI\":{\"Address\":\"10.0.0.5\",\"Port\":\"888\",\"Root\":\"root\"},"
      "\"Names\":[\"Calculator\"]}",
      "10.0.0.5"));
  // The name searched for becomes the root element, and each entry of the list becomes an element
  // named by its index, here 0.
  EXPECT_EQ(Call(server, "GET", "root/Stat/xml?findservice=Calculator").OutBody,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Calculator><0><Address>10.0.0.5"
            "</Address><Port>888</Port><Root>root</Root></0></Calculator>");
  // A name that is no plain XML name never becomes markup.
  for (const char* name : {"a%3E%3Cscript%3E", "xmlFoo", "1abc", "a%20b"}) {
    // The names arrive percent-encoded: "a%3E%3Cscript%3E" decodes to "a><script>". Like the name
    // starting with "xml", the one starting with a digit and the one holding a space, it falls
    // back to the root name Stats.
    TSQLRestURIParams r = Call(server, "GET", std::string("root/Stat/xml?findservice=") + name);
    EXPECT_EQ(r.OutBody, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Stats></Stats>") << name;
  }
}

TEST_F(TabrixRestServerStat, ClientServicesRegistry) {
  TSQLRestServer server(&model);
  EXPECT_EQ(Call(server, "GET", "root/Stat?findservice=*").OutBody, "[]");
  // A reference to the server's own list, so what is registered here shows up in the answers of
  // "Stat".
  TServicesPublishedInterfacesList& list = server.AssociatedServices();
  // Builds a list with one entry. The names are inserted as they are, so the caller supplies their
  // quotes, and an empty text gives an empty list of names.
  auto entry = [](const char* ip, const char* port, const char* names) {
    return std::string("[{\"PublicURI\":{\"Address\":\"") + ip + "\",\"Port\":\"" + port +
           "\",\"Root\":\"root\"},\"Names\":[" + names + "]}]";
  };
  // Only a client may publish its own address.
  EXPECT_FALSE(list.RegisterFromClientJSON(entry("10.0.0.1", "80", "\"A\""), "10.0.0.66"));
  // An unknown client address is refused too: it cannot match the published one.
  EXPECT_FALSE(list.RegisterFromClientJSON(entry("10.0.0.1", "80", "\"A\""), ""));
  EXPECT_FALSE(list.RegisterFromClientJSON("{\"PublicURI\":3}", "10.0.0.1"));
  // The three refused registrations left nothing behind.
  EXPECT_EQ(list.Count(), 0);
  EXPECT_TRUE(list.RegisterFromClientJSON(entry("10.0.0.1", "80", "\"A\",\"B\""), "10.0.0.1"));
  EXPECT_TRUE(list.RegisterFromClientJSON(entry("10.0.0.2", "81", "\"A\""), "10.0.0.2"));
  EXPECT_EQ(list.FindServiceAll("A"),
            (std::vector<RawUTF8>{"10.0.0.2:81/root", "10.0.0.1:80/root"}));  // newest first
  EXPECT_EQ(list.FindServiceAll("a"), std::vector<RawUTF8>{});                // names keep case
  // Unlike service names, the root is compared without regard to case. The result 0 is the
  // position of the entry registered first.
  EXPECT_EQ(list.FindURI({"10.0.0.1", "80", "ROOT"}), 0);
  // The same address, port and root replaces the entry; no names removes it.
  EXPECT_TRUE(list.RegisterFromClientJSON(entry("10.0.0.1", "80", "\"C\""), "10.0.0.1"));
  // The new names replace the old ones, they are not merged: B is gone and C is there.
  EXPECT_EQ(list.FindServiceAll("B"), std::vector<RawUTF8>{});
  EXPECT_EQ(list.FindServiceAll("C"), std::vector<RawUTF8>{"10.0.0.1:80/root"});
  // Removing an entry counts as success, so the call returns true and one entry is left.
  EXPECT_TRUE(list.RegisterFromClientJSON(entry("10.0.0.1", "80", ""), "10.0.0.1"));
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(Call(server, "GET", "root/Stat?findservice=*").OutBody,
            "[{\"PublicURI\":{\"Address\":\"10.0.0.2\",\"Port\":\"81\",\"Root\":\"root\"},"
            "\"Names\":[\"A\"]}]");
  EXPECT_EQ(Call(server, "GET", "root/Stat?findservice=Nothing").OutBody, "[]");
  // Entries of a list with a time-out expire.
  TServicesPublishedInterfacesList shortLived(300);  // wide enough for a loaded machine
  // Registration from the server side takes no client address, so there is nothing to compare the
  // entry with.
  shortLived.RegisterFromServerJSON(entry("10.0.0.3", "82", "\"A\""));
  EXPECT_EQ(shortLived.FindServiceAll("A").size(), 1u);
  // Longer than the 300 ms the entry lives. The next search has to leave it out by itself, as
  // nothing else is called in between.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(shortLived.FindServiceAll("A").size(), 0u);
}

TEST_F(TabrixRestServerStat, TimeStampAndInfo) {
  // The second argument switches authentication on.
  TSQLRestServer server(&model, true);  // both answer without a session
  TSQLRestURIParams stamp = Call(server, "GET", "root/TimeStamp");
  EXPECT_EQ(stamp.OutStatus, 200u);
  EXPECT_EQ(stamp.OutHead, "Content-Type: text/plain; charset=UTF-8");
  ASSERT_FALSE(stamp.OutBody.empty());
  EXPECT_EQ(stamp.OutBody.find_first_not_of("0123456789"), std::string::npos);
  // The digits are a packed TTimeLog value, not a count of seconds, so the year is read through
  // TTimeLogBits. The bound is a lower limit that keeps holding as time passes.
  TTimeLogBits bits{TTimeLog(std::stoll(stamp.OutBody))};
  EXPECT_GE(bits.Year(), 2024);
  TSQLRestURIParams info = Call(server, "GET", "root/TimeStamp/Info");
  EXPECT_EQ(info.OutStatus, 200u);
  TDocVariantData doc = Parsed(info.OutBody);
  const std::vector<std::string> names(doc.Names().begin(), doc.Names().end());
  // The list fixes the order as well as the names. The checks below rely on it when they read
  // value 0 as "exe" and value 10 as "memfree".
  EXPECT_EQ(names, (std::vector<std::string>{"exe", "version", "started", "clients", "methods",
                                             "interfaces", "total", "time", "host", "memused",
                                             "memfree"}));
  // This is the name of the test program itself, so building it under another name makes the check
  // fail.
  EXPECT_EQ(*doc.Value(0).AsUTF8(), "test_orm_TabrixRestServerStatTest");
  EXPECT_NE(info.OutBody.find("\n"), std::string::npos);  // human-readable
  EXPECT_NE(doc.Value(10).AsUTF8()->find(" / "), std::string::npos);
  // Stat needs a session when authentication is on.
  EXPECT_EQ(Call(server, "GET", "root/Stat").OutStatus, 403u);
}

TEST_F(TabrixRestServerStat, CacheFlushDrivesTheRecordCache) {
  TSQLRestServer server(&model);
  {
    TSQLRestServer uncached(&model);
    EXPECT_EQ(Call(uncached, "GET", "root/CacheFlush").OutStatus, 200u);  // nothing to do
  }
  auto owned = std::make_unique<TRecordingCache>();
  // The reference is taken while the test still owns the cache. After the move the server owns it,
  // and the reference is good as long as the server lives.
  TRecordingCache& cache = *owned;
  server.SetRecordCache(std::move(owned));
  // The flush is as wide as the URL: no table clears everything, a table clears that table, and a
  // real ID clears one record. ID 0 names no record, so it clears the whole table.
  struct {
    const char* Url;
    const char* Log;
  } cases[] = {{"root/CacheFlush", "all;"},
               {"root/People/CacheFlush", "table1;"},
               {"root/People/0/CacheFlush", "table1;"},
               {"root/SampleRecord/5/CacheFlush", "id0:5;"}};
  for (const auto& c : cases) {
    // Emptied before each request so that the comparison sees the calls of that request alone.
    cache.Log.clear();
    TSQLRestURIParams r = Call(server, "GET", c.Url);
    EXPECT_EQ(r.OutStatus, 200u) << c.Url;
    EXPECT_EQ(r.OutBody, "") << c.Url;
    EXPECT_EQ(cache.Log, c.Log) << c.Url;
  }
  cache.Log.clear();
  // Flushing is tied to GET: a PUT on the same URL leaves the cache alone.
  Call(server, "PUT", "root/CacheFlush");
  EXPECT_EQ(cache.Log, "");
}

TEST_F(TabrixRestServerStat, AdministrationCommands) {
  TSQLRestServer server(&model);
  // Answers with the verb it was called by, which shows what "#get" and "#post" turned into.
  server.ServiceMethodRegister("Hello", [](TSQLRestServerURIContext& c) {
    c.Returns("{\"hello\":\"" + RawUTF8(c.Method == mPOST ? "post" : "get") + "\"}");
  });
  // The content parameter is read as well as written: "#help" takes the JSON string found there
  // and appends the command list inside its quotes.
  RawUTF8 content = "\"base\"";
  server.AdministrationExecute("", "#help", content);
  EXPECT_EQ(content,
            "\"base|#interfaces|#wrapper|#info|#stats|#stats(method)|#stats(interface.method)|"
            "#services|#sessions|#get url|#post url|#time|#model|#rest\"");
  content.clear();
  // The command is recognised in either letter case, and the URL is given without the root.
  server.AdministrationExecute("", "#GET Hello", content);
  EXPECT_EQ(content, "{\"hello\":\"get\"}");
  server.AdministrationExecute("", "#post Hello", content);
  EXPECT_EQ(content, "{\"hello\":\"post\"}");
  // The two calls above created statistics for Hello, so there is something to return.
  server.AdministrationExecute("", "#stats(Hello)", content);
  EXPECT_EQ(content.rfind("{\"Input\":", 0), 0u) << content;
  content = "unchanged";
  // A name that matches nothing leaves the caller's content as it was.
  server.AdministrationExecute("", "#stats(Nothing.There)", content);
  EXPECT_EQ(content, "unchanged");
  content = "{\"own\":1}";
  // An object already in the content is kept, and the information follows its members. With empty
  // content, as below, "exe" comes first.
  server.AdministrationExecute("", "#info", content);
  TDocVariantData info = Parsed(content);
  EXPECT_EQ(info.Names()[0], "own");
  EXPECT_EQ(info.Names()[1], "exe");
  content.clear();
  server.AdministrationExecute("", "#info", content);
  EXPECT_EQ(Parsed(content).Names()[0], "exe");
  server.AdministrationExecute("", "#stats", content);
  EXPECT_GE(Parsed(content).GetValueIndex("tables"), 0);
  server.AdministrationExecute("", "#time", content);
  EXPECT_EQ(content.find_first_not_of("0123456789"), std::string::npos);
  // No service container was set, so the list is empty.
  server.AdministrationExecute("", "#interfaces", content);
  EXPECT_EQ(content, "[]");
}

}  // namespace
}  // namespace kav
