// How the units above the REST core plug into a server: table storages and
// the main engine answering the engine operations, owned seams, and the
// start step that checks the configuration and seals it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/KavCase.h"
#include "core/KavFormat.h"
#include "orm/TabrixRestServer.h"
#include "orm/TabrixRestText.h"

namespace kav {
namespace {

// Runs a REST server in process against small fakes and checks which object answers an engine
// call. The model supplies three tables by index; the fake storages and the overridden main
// engines tag their answers with a name, so the returned text alone shows the path a call took.
// Storages and services are handed over as unique_ptr while the server is still being configured.
// Start, or the first URI call, then checks and freezes the settings, after which the setters
// throw EORMException and the tests compare the message. Transactions, row locks and update events
// are driven directly on the server object, without a URI.
class TSeamsModel : public ISQLRestServerModel {
 public:
  explicit TSeamsModel(std::string root = "root") : fRoot(std::move(root)) {}
  std::string_view Root() const override { return fRoot; }
  // The comparison folds letter case, so "stored" gives 1 as "Stored" does. A name that matches no
  // table gives -1.
  int GetTableIndex(std::string_view name) const override {
    for (int i = 0; i < TablesCount(); ++i)
      if (SameIdentifier(name, TableName(i))) return i;
    return -1;
  }
  int TablesCount() const override { return 3; }
  // The array is indexed unchecked, so i must be 0 to 2. GetTableIndex keeps to that by looping up
  // to TablesCount().
  std::string_view TableName(int i) const override {
    static const char* names[] = {"Main", "Stored", "Virtual"};
    return names[i];
  }
  // The three tables share one class, as these tests tell tables apart by index and name. The
  // returned object is static, so the pointer outlives the model.
  const TClassInfo* TableClass(int) const override { return &TObject::StaticClassInfo(); }

 private:
  std::string fRoot;
};

// A storage that names itself in every answer.
class TNamedStorage : public TSQLRest {
 public:
  explicit TNamedStorage(std::string name) : Name(std::move(name)) {}
  // Puts name, table and ID into one string, so a single comparison covers both the routing and
  // the arguments: table 1 and ID 5 on the storage "stored" give "stored:1/5".
  RawUTF8 EngineFetch(int TableIndex, TID ID) override {
    return Name + ":" + std::to_string(TableIndex) + "/" + std::to_string(int64_t(ID));
  }
  // Logs the fixed word "one", whereas EngineDeleteMany logs the number of IDs. The Deleted list
  // therefore shows which of the two entry points the server chose, and in which order.
  bool EngineDelete(int, TID) override {
    Deleted.push_back("one");
    return true;
  }
  bool EngineDeleteMany(int, std::string_view, const std::vector<TID>& IDs) override {
    Deleted.push_back(std::to_string(IDs.size()));
    return true;
  }
  std::string Name;
  std::vector<std::string> Deleted;
};

// A server whose main engine answers fetches.
class TMainEngineServer : public TSQLRestServer {
 public:
  using TSQLRestServer::TSQLRestServer;

 protected:
  // Reached through the public EngineFetch when no storage takes the table. It uses the same
  // layout as TNamedStorage, so only the prefix differs.
  RawUTF8 MainEngineFetch(int TableIndex, TID ID) override {
    return "main:" + std::to_string(TableIndex) + "/" + std::to_string(int64_t(ID));
  }
};

TEST(TabrixRestSeams, EngineOperationsGoToTheTableStorageElseTheMainEngine) {
  TSeamsModel model;
  TMainEngineServer server(&model);
  auto stored = std::make_unique<TNamedStorage>("stored");
  // The raw pointer is taken before the move, since the unique_ptr is empty afterwards. It stays
  // usable while the server, which now owns the storage, is alive.
  TNamedStorage* storedPtr = stored.get();
  server.SetTableStorage(1, std::move(stored));
  server.SetTableStorage(2, std::make_unique<TNamedStorage>("virtual"), sVirtualTable);
  // The two kinds are looked up separately: table 1 was registered with the default kind and is
  // found as static, table 2 as virtual, and neither shows up under the other kind.
  EXPECT_EQ(server.GetStaticStorage(1), storedPtr);
  EXPECT_EQ(server.GetVirtualStorage(1), nullptr);
  EXPECT_EQ(server.GetStaticStorage(2), nullptr);
  // Table 0 has no storage and falls through to the main engine, while tables 1 and 2 are answered
  // by their storages.
  EXPECT_EQ(server.EngineFetch(0, 5), "main:0/5");
  EXPECT_EQ(server.EngineFetch(1, 5), "stored:1/5");
  EXPECT_EQ(server.EngineFetch(2, 5), "virtual:2/5");
  // Nothing handled by default.
  EXPECT_EQ(server.EngineAdd(0, "{}"), TID(0));
  // Filled beforehand so that the emptiness check proves something: a failed blob fetch has to
  // clear the output, not leave the old bytes there.
  RawByteString blob = "stale";
  EXPECT_FALSE(server.EngineFetchBlob(0, 1, "Data", blob));
  EXPECT_TRUE(blob.empty());
  // No ID deletes nothing; one ID is an ordinary delete.
  EXPECT_FALSE(server.EngineDeleteMany(1, "x=1", {}));
  EXPECT_TRUE(server.EngineDeleteMany(1, "x=1", {TID(4)}));
  EXPECT_TRUE(server.EngineDeleteMany(1, "x=1", {TID(4), TID(5)}));
  // The empty list left no entry, the single ID arrived as a plain delete ("one") and the pair as
  // one call with two IDs ("2").
  EXPECT_EQ(storedPtr->Deleted, (std::vector<std::string>{"one", "2"}));

  // Virtual tables are reached directly only while that setting is on.
  TSeamsModel model2;
  TMainEngineServer indirect(&model2);
  indirect.SetTableStorage(2, std::make_unique<TNamedStorage>("virtual"), sVirtualTable);
  // The storage stays registered; the setting alone sends the fetch of table 2 to the main engine.
  indirect.SetStaticVirtualTableDirect(false);
  EXPECT_EQ(indirect.EngineFetch(2, 1), "main:2/1");
}

TEST(TabrixRestSeams, TableStorageRegistrationIsChecked) {
  TSeamsModel model;
  TSQLRestServer server(&model);
  // Turns the outcome of a call into text, so that success and refusal can sit in one table. An
  // exception of another type is not caught here and fails the test.
  auto message = [](const std::function<void()>& action) -> std::string {
    try {
      action();
    } catch (const EORMException& e) {
      return e.what();
    }
    return "accepted";
  };
  // Makes a new storage for each attempt, because the unique_ptr is consumed by the call.
  auto storage = [] { return std::make_unique<TNamedStorage>("s"); };
  // The order of the cases matters: the accepted static storage for table 2 occupies it, and the
  // last case relies on that to be refused although it asks for the other kind. Indexes -1 and 3
  // lie just outside the valid range 0 to 2.
  struct TCase {
    int index;
    TSQLRestServerKind kind;
    const char* expected;
  } cases[] = {
      {-1, sStaticDataTable, "TSQLRestServer.SetTableStorage(-1): no such table or storage"},
      {2, sStaticDataTable, "accepted"},  // the last table
      {3, sStaticDataTable, "TSQLRestServer.SetTableStorage(3): no such table or storage"},
      {0, sMainEngine, "TSQLRestServer.SetTableStorage(0): no such table or storage"},
      {2, sVirtualTable, "TSQLRestServer.SetTableStorage(2): table Virtual has a storage already"},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(message([&] { server.SetTableStorage(c.index, storage(), c.kind); }), c.expected)
        << c.index;
  // A null storage is refused with the same message as a bad index, even though table 0 exists and
  // is free.
  EXPECT_EQ(message([&] { server.SetTableStorage(0, nullptr); }),
            "TSQLRestServer.SetTableStorage(0): no such table or storage");
}

// Counts its own destruction: the server owns what it is given.
class TCountedServices : public ISQLRestServiceContainer {
 public:
  // Keeps a reference to the caller's counter, which must therefore outlive the container.
  explicit TCountedServices(int& freed) : fFreed(freed) {}
  ~TCountedServices() override { ++fFreed; }
  // Finds nothing, like the lookups below, so a server with this container has no interface
  // service to run.
  bool FindInterfaceDotMethod(std::string_view, TServiceFactoryServer*&, int&,
                              int&) const override {
    return false;
  }
  TServiceFactoryServer* FindInterface(std::string_view) const override { return nullptr; }
  int FindMethod(TServiceFactoryServer*, std::string_view) const override { return -1; }
  bool MethodInputs(TServiceFactoryServer*, int,
                    std::vector<TSQLRestServiceArgument>&) const override {
    return false;
  }
  bool ByPassAuthentication(TServiceFactoryServer*) const override { return false; }
  bool NoLogOutput(TServiceFactoryServer*, int) const override { return false; }
  void ExecuteMethod(TSQLRestServerURIContext&) override {}

 private:
  int& fFreed;
};

// Accepts no session. It serves as an argument for AuthenticationRegister, which needs a real
// scheme object.
class TNoAuth : public TSQLRestServerAuthentication {
  KAV_CLASS(TNoAuth, TSQLRestServerAuthentication, "Tests")
 public:
  bool RetrieveSession(TSQLRestServerURIContext&) override { return false; }
};

TEST(TabrixRestSeams, StartSealsTheConfiguration) {
  TSeamsModel model;
  // Declared outside the inner block so that it can still be read after the server, and with it
  // the container, has been destroyed.
  int freed = 0;
  {
    TSQLRestServer server(&model);
    server.SetServices(std::make_unique<TCountedServices>(freed));
    server.SetTableStorage(1, std::make_unique<TNamedStorage>("s"));
    EXPECT_FALSE(server.Serving());
    server.Start();
    server.Start();  // again: nothing
    EXPECT_TRUE(server.Serving());
    EXPECT_TRUE(server.GetStaticStorage(1)->Serving());  // its storages serve with it
    // The common tail of the messages; the loop puts the class name and the setting's name in
    // front of it.
    const std::string refused = " refused: the server serves already (configure it before Start)";
    // Pairs the setting's name as it appears in the message with a call of its setter. The two
    // write setters report the general AcquireExecution names. Several arguments are null or
    // empty, so the refusal has to come before the argument itself is looked at.
    const std::pair<const char*, std::function<void()>> setters[] = {
        {"Options", [&] { server.SetOptions({rsoGetID_str}); }},
        {"RootRedirectGet", [&] { server.SetRootRedirectGet("x"); }},
        {"HandleAuthentication", [&] { server.SetHandleAuthentication(true); }},
        {"BypassORMAuthentication", [&] { server.SetBypassORMAuthentication({mGET}); }},
        {"StaticVirtualTableDirect", [&] { server.SetStaticVirtualTableDirect(false); }},
        {"StatLevels", [&] { server.SetStatLevels({}); }},
        {"OnBeforeURI", [&] { server.SetOnBeforeURI(nullptr); }},
        {"OnAfterURI", [&] { server.SetOnAfterURI(nullptr); }},
        {"OnErrorURI", [&] { server.SetOnErrorURI(nullptr); }},
        {"OnIdle", [&] { server.SetOnIdle(nullptr); }},
        {"OnAuthenticationFailed", [&] { server.SetOnAuthenticationFailed(nullptr); }},
        {"Services", [&] { server.SetServices(nullptr); }},
        {"LogSink", [&] { server.SetLogSink(nullptr); }},
        {"TableStorage", [&] { server.SetTableStorage(0, std::make_unique<TNamedStorage>("s")); }},
        {"AuthenticationRegister",
         [&] { server.AuthenticationRegister(std::make_unique<TNoAuth>()); }},
        {"ServiceMethodRegister", [&] { server.ServiceMethodRegister("M", nullptr); }},
        {"ServiceMethodByPassAuthentication",
         [&] { server.ServiceMethodByPassAuthentication(""); }},
        {"StatUsage", [&] { server.SetStatUsage(nullptr); }},
        {"ServicesRouting", [&] { server.SetRoutingClass(&TSQLRestRoutingREST::Class()); }},
        {"AcquireExecutionMode", [&] { server.SetAcquireWriteMode(amUnlocked); }},
        {"AcquireExecutionLockedTimeOut", [&] { server.SetAcquireWriteTimeOut(1); }},
    };
    for (const auto& [name, set] : setters) {
      try {
        set();
        // Records the failure without leaving the loop, so one setter that is wrongly accepted
        // does not hide the ones after it.
        ADD_FAILURE() << name << " accepted while serving";
      } catch (const EORMException& e) {
        EXPECT_EQ(e.what(), "TSQLRestServer." + std::string(name) + refused);
      }
    }
    // SetServices(nullptr) was among the refused calls. The container is still there and its
    // destructor has not run.
    EXPECT_NE(server.Services(), nullptr);  // nothing was replaced
    EXPECT_EQ(freed, 0);
  }
  EXPECT_EQ(freed, 1);
}

TEST(TabrixRestSeams, FirstCallStartsAndABadConfigurationIsRefused) {
  TSeamsModel model;
  TSQLRestServer server(&model);
  TSQLRestURIParams call;
  call.Init("root/Main/1", "GET", "", "");
  // The record holds a pointer to the rights, so they must live until URI has returned.
  call.RestAccessRights = &FULL_ACCESS_RIGHTS;
  // Start has not been called here; the first request performs it.
  server.URI(call);
  EXPECT_TRUE(server.Serving());
  // A redirect target that would break its header line, and roots that are
  // not one URI segment, never serve.
  struct TCase {
    const char* root;
    // A std::string built with an explicit length, because "a\0b" read as a C string would end at
    // the zero byte and leave just "a".
    std::string redirect;
    const char* expected;
  } cases[] = {
      {"root", std::string("a\r\nSet-Cookie: x", 17),
       "TSQLRestServer.Start: RootRedirectGet holds a line break or a zero byte"},
      {"root", std::string("a\0b", 3),
       "TSQLRestServer.Start: RootRedirectGet holds a line break or a zero byte"},
      {"", "", "TSQLRestServer.Start: the root \"\" is not one URI segment"},
      {"a/b", "", "TSQLRestServer.Start: the root \"a/b\" is not one URI segment"},
      {"a?b", "", "TSQLRestServer.Start: the root \"a?b\" is not one URI segment"},
  };
  for (const TCase& c : cases) {
    // The model is declared before the server that keeps a pointer to it, so it is destroyed after
    // the server.
    TSeamsModel bad(c.root);
    TSQLRestServer s(&bad);
    s.SetRootRedirectGet(c.redirect);
    try {
      s.Start();
      ADD_FAILURE() << c.root;
    } catch (const EORMException& e) {
      EXPECT_EQ(std::string(e.what()), c.expected);
    }
    EXPECT_FALSE(s.Serving());
    // Called anyway: a JSON error answer, never a crash.
    TSQLRestURIParams r;
    r.Init(std::string(c.root) + "/Main", "GET", "", "");
    // A request to a server that could not start gets status 500 with the same text Start threw.
    // The expected text is quoted for JSON because the root messages contain double quotes
    // themselves.
    s.URI(r);
    EXPECT_EQ(r.OutStatus, 500u);
    EXPECT_EQ(r.OutBody,
              "{\r\n\"errorCode\":500,\r\n\"errorText\":" + QuoteJSONText(c.expected) + "\r\n}");
  }
}

// A storage answering SELECTs with its name.
class TSelectStorage : public TSQLRest {
 public:
  // Returns the statement behind its tag, which shows that the SQL arrives unchanged.
  RawUTF8 EngineSelect(std::string_view SQL, bool, int64_t*) override {
    return "stored:" + RawUTF8(SQL);
  }
};

class TSelectServer : public TSQLRestServer {
 public:
  using TSQLRestServer::TSQLRestServer;

 protected:
  RawUTF8 MainEngineSelect(std::string_view SQL, bool, int64_t*) override {
    return "main:" + RawUTF8(SQL);
  }
};

TEST(TabrixRestSeams, SelectGoesToTheStorageOfItsFirstTable) {
  // The table name is expected in the spelling of the SQL text. The cases cover a "from" inside a
  // string literal, a column that merely begins with FROM, a tab as separator, and statements with
  // no table, which give an empty name.
  struct TCase {
    std::string_view sql, table;
  } cases[] = {
      {"SELECT ID FROM Stored WHERE x=1", "Stored"},
      {"select id from\tstored", "stored"},
      {"SELECT 'from Main' AS t FROM Stored", "Stored"},
      {"SELECT FromX FROM Main", "Main"},
      {"SELECT 1", ""},
      {"SELECT a FROM", ""},
  };
  for (const TCase& c : cases) {
    // a slice of a longer text: nothing past its end is read
    const std::string text = std::string(c.sql) + "Xtra";
    // The view ends before "Xtra". Reading on would turn "Stored" into "StoredXtra" and the
    // closing "FROM" into "FROMXtra", so an overrun changes the result.
    EXPECT_EQ(restdetail::SQLSelectFirstTableName(std::string_view(text).substr(0, c.sql.size())),
              c.table)
        << c.sql;
  }
  TSeamsModel model;
  TSelectServer server(&model);
  server.SetTableStorage(1, std::make_unique<TSelectStorage>());
  EXPECT_EQ(server.EngineSelect("SELECT ID FROM Stored", false), "stored:SELECT ID FROM Stored");
  EXPECT_EQ(server.EngineSelect("SELECT ID FROM Main", false), "main:SELECT ID FROM Main");
  // A statement without a table cannot be matched to a storage and goes to the main engine.
  EXPECT_EQ(server.EngineSelect("SELECT 1", false), "main:SELECT 1");
}

TEST(TabrixRestSeams, TransactionsLocksAndEvents) {
  TSeamsModel model;
  TSQLRestServer server(&model);
  std::vector<std::string> events;
  // Writes event number, ID and data into one string. The blob handler below shares the list but
  // adds the prefix "blob", so the final comparison also checks the order across both handlers.
  server.SetOnUpdateEvent([&](TSQLRestServer&, TSQLEvent e, const TClassInfo*, TID id,
                              std::string_view data) {
    events.push_back(std::to_string(int(e)) + "/" + std::to_string(int64_t(id)) + ":" +
                     std::string(data));
    return true;
  });
  server.SetOnBlobUpdateEvent([&](TSQLRestServer&, TSQLEvent e, const TClassInfo*, TID id,
                                  const TSQLFieldBits&) {
    events.push_back("blob" + std::to_string(int(e)) + "/" + std::to_string(int64_t(id)));
    return true;
  });
  // One transaction at a time, ended only by its owner.
  EXPECT_TRUE(server.TransactionBegin(1, 7));
  EXPECT_EQ(server.TransactionActiveSession(), 7u);
  EXPECT_EQ(server.TransactionTableIndex(), 1);
  EXPECT_FALSE(server.TransactionBegin(2, 8));
  // A second begin is refused even for the session that owns the open transaction: there is no
  // nesting.
  EXPECT_FALSE(server.TransactionBegin(1, 7));
  // Ending it from session 8 is ignored silently, so session 7 still owns the transaction
  // afterwards.
  server.Commit(8);
  EXPECT_EQ(server.TransactionActiveSession(), 7u);
  server.RollBack(7);
  EXPECT_EQ(server.TransactionActiveSession(), 0u);
  EXPECT_EQ(server.TransactionTableIndex(), -1);
  // TransactionActiveSession returns 0 for "none open", so a caller without a session has to be
  // stored under another number. Commit must then name session 1.
  EXPECT_TRUE(server.TransactionBegin(0, 0));  // no session: session 1
  server.Commit(1);
  EXPECT_EQ(server.TransactionActiveSession(), 0u);
  // Row locks.
  EXPECT_TRUE(server.Lock(1, 5));
  EXPECT_FALSE(server.Lock(1, 5));
  // A lock belongs to the pair of table and ID, so record 5 of table 2 is free while record 5 of
  // table 1 is locked.
  EXPECT_TRUE(server.Lock(2, 5));
  EXPECT_TRUE(server.IsLocked(1, 5));
  EXPECT_TRUE(server.UnLock(1, 5));
  EXPECT_FALSE(server.UnLock(1, 5));
  EXPECT_FALSE(server.IsLocked(1, 5));
  // Hooks: accepts by default; events only for real IDs.
  EXPECT_TRUE(server.RecordCanBeUpdated(0, 1, seDelete));
  EXPECT_TRUE(server.InternalUpdateEventNeeded(0));
  TSQLFieldBits blob;
  blob.Include(0);
  EXPECT_TRUE(server.InternalUpdateEvent(seAdd, 0, 3, "{\"a\":1}", nullptr));
  EXPECT_TRUE(server.InternalUpdateEvent(seUpdateBlob, 0, 3, {}, &blob));
  // ID 0 returns true but calls no handler, which is why the list below holds two entries for
  // three calls.
  EXPECT_TRUE(server.InternalUpdateEvent(seDelete, 0, 0, {}, nullptr));
  EXPECT_EQ(events, (std::vector<std::string>{"0/3:{\"a\":1}", "blob1/3"}));
  // Nothing to count without an engine; settings are sealed by Start.
  EXPECT_EQ(server.TableRowCount(0), 0);
  EXPECT_FALSE(server.TableHasRows(0));
  EXPECT_EQ(server.ClientSQLScope(FULL_ACCESS_RIGHTS), nullptr);
  server.Start();
  EXPECT_THROW(server.SetURIPagingParameters({}), EORMException);
  EXPECT_THROW(server.SetOnUpdateEvent(nullptr), EORMException);
}

}  // namespace
}  // namespace kav
