// The service container and its factories: registration and its refusals,
// names and contracts, every instance lifetime, expiry, "_free_", rights,
// options, and client-driven instances used from many threads.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "TabrixServiceTestSupport.h"
#include "core/KavJSONReader.h"

namespace kav::servicetest {
namespace {

// Registers services under different instance lifetimes and checks which object answers a call,
// when it is released, and what registration, rights and options refuse. Most requests go through
// Next, which puts an instance id and a session signature into the URL. The count in "result"
// tells whether an object was reused, "id" names the instance, and the global gLiveCounters tells
// how many TCounter objects exist. Tests that need several lifetimes of one interface build
// further servers, but these share that global count.
class TabrixServiceFactory : public ::testing::Test {
 protected:
  TModel model;
  TSQLRestServer server{&model};
  TServiceContainerServer& services{server.ServiceContainer()};
  void SetUp() override {
    server.AuthenticationRegister(std::make_unique<TFieldsAuth>());
    // The count is global to the process, so it must start from zero for the exact numbers
    // expected below.
    gLiveCounters = 0;
  }
  TServiceFactoryServer* Register(TServiceInstanceImplementation life) {
    TServiceFactoryServer* f = services.AddImplementation(
        &TCounter::StaticClassInfo(), {TypeInfo<ICounter>()}, "", nullptr, life);
    // An authentication scheme is registered, so calls without a session need this to reach the
    // service. Calls that carry a session are still identified by it.
    f->ByPassAuthentication = true;
    return f;
  }
  // Calls Counter.Next in a session "<session>-<user>-<group>" (none: "").
  TAnswer Next(std::string_view session, std::string_view id = {},
               std::string_view method = "Next") {
    // The id goes before the query: Next("7-1-1", "5", "_free_") asks for
    // root/Counter._free_/5?session_signature=7-1-1.
    RawUTF8 url = "root/Counter." + RawUTF8(method);
    if (!id.empty()) url += "/" + RawUTF8(id);
    if (!session.empty()) url += "?session_signature=" + RawUTF8(session);
    return Call(server, "POST", url);
  }
  // The id stays text, so it can be put unchanged into the next URL and into expected bodies.
  static RawUTF8 IdOf(const TAnswer& a) { return FindJSONValue(a.Body, "id"); }
};

TEST_F(TabrixServiceFactory, RegistrationNamesAndContract) {
  TServiceFactoryServer* f = services.AddImplementation(
      &TCalculator::StaticClassInfo(), {TypeInfo<ICalculator>()}, "", nullptr, sicShared);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->InterfaceURI(), "Calculator");
  EXPECT_EQ(f->InterfaceMangledURI().size(), 22u);
  EXPECT_EQ(f->Contract().substr(0, 54),
            "{\"contract\":\"Calculator\",\"implementation\":\"shared\",\"me");
  // Until it is set explicitly, the expected contract is the factory's own hash.
  EXPECT_EQ(f->ContractExpected(), f->ContractHash());
  f->SetContractExpected("ABC");  // quoted, so answers stay JSON
  EXPECT_EQ(f->ContractExpected(), "\"ABC\"");
  EXPECT_EQ(f->TimeoutSec(), 0u);
  // A shared instance does not expire: its timeout reads 0 and cannot be set.
  EXPECT_THROW(f->SetTimeoutSec(10), EServiceException);
  // Lookup by name ignores case here, and lookup by interface type gives the same factory.
  EXPECT_EQ(services.GetService("calculator"), f);
  EXPECT_EQ(services.Info(TypeInfo<ICalculator>()), f);
  EXPECT_EQ(services.SetInterfaceNames(), std::vector<RawUTF8>{"Calculator"});
  EXPECT_EQ(services.AsJson(), "[" + f->Contract() + "]");
  // The list also holds the pseudo-methods: _free_, _contract_ and _signature_ together with Add
  // make four entries.
  EXPECT_EQ(services.MethodList().size(), 4u);
  EXPECT_EQ(services.MethodList()[1].InterfaceDotMethodName, "Calculator._contract_");
  // In process, the shared object answers.
  IPtr<ICalculator> calc;
  ASSERT_TRUE(f->Get(calc));
  EXPECT_EQ(calc->Add(2, 3), 5);

  // Each lambda has to throw. ADD_FAILURE is reached only if it does not, and lets the remaining
  // cases run.
  struct Case {
    std::function<void()> run;
    const char* message;
  } cases[] = {
      {[&] {
         services.AddImplementation(&TCalculator::StaticClassInfo(), {TypeInfo<ICalculator>()}, "",
                                    nullptr, sicShared);
       },
       "TServiceContainerServer: ICalculator GUID already registered"},
      {[&] {
         services.AddImplementation(&TCalculator::StaticClassInfo(), {TypeInfo<ICounter>()}, "",
                                    nullptr, sicShared);
       },
       "TServiceContainerServer.AddImplementation: ICounter not found in TCalculator"},
      {[&] {
         services.AddImplementation(&TCounter::StaticClassInfo(), {TypeInfo<int32_t>()}, "",
                                    nullptr, sicShared);
       },
       "TServiceContainerServer: Integer is not an interface"},
      {[&] {
         services.AddImplementation(&TCounter::StaticClassInfo(), {nullptr}, "", nullptr,
                                    sicShared);
       },
       "TServiceContainerServer: aInterfaces[0]=nil"},
      {[&] {
         // No class is given, so the class name in the message comes from the object passed in.
         services.AddImplementation(nullptr, {TypeInfo<ICounter>()}, "",
                                    IPtr<IInterface>(new TCounter), sicSingle);
       },
       "TServiceContainerServer.AddImplementation: invalid TCounter class"},
  };
  for (const Case& c : cases) {
    try {
      c.run();
      ADD_FAILURE() << c.message;
    } catch (const EServiceException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // None of the refused registrations left an entry behind.
  EXPECT_EQ(services.Count(), 1);
  // An empty interface list is not an error: nothing is registered and the result is null.
  EXPECT_EQ(services.AddImplementation(&TCounter::StaticClassInfo(), {}, "", nullptr, sicShared),
            nullptr);
}

// A name a table of the model already uses.
struct IPeople : IInvokable {
  // The public name drops the leading I, so IPeople becomes People and meets the table of that
  // name.
  virtual int32_t Count() = 0;
};
KAV_INTERFACE(IPeople, IInvokable, "{5B1C4A62-33E5-4C0B-9D67-1E7B9F2A0C14}", "ServiceTest",
              KAV_METHOD(Count));
class TPeople : public TInterfacedObject, public IPeople {
  KAV_CLASS(TPeople, TInterfacedObject, "ServiceTest")
 public:
  // Registration looks for the interface among those published here; without this line it would be
  // refused as not found in the class.
  static void Publish(TClassPublisher<TPeople>& p) { p.Implements<IPeople>(); }
  int32_t Count() override { return 0; }
};

TEST_F(TabrixServiceFactory, NamesTakenByTablesOrMethods) {
  try {
    server.ServiceRegister(&TPeople::StaticClassInfo(), {TypeInfo<IPeople>()});
    FAIL();
  } catch (const EServiceException& e) {
    EXPECT_STREQ(e.what(),
                 "TServiceFactoryServer.Create: \"People\" interface name is already "
                 "used by a SQL table name");
  }
  // The method name must be taken before the service is registered, as the check is made at
  // registration. The name Counter then clashes with the one derived from ICounter.
  server.ServiceMethodRegister("Counter", [](TSQLRestServerURIContext&) {});
  try {
    server.ServiceRegister(&TCounter::StaticClassInfo(),
                           {TypeInfo<ICounter>(), TypeInfo<IPages>()});
    FAIL();
  } catch (const EServiceException& e) {
    EXPECT_STREQ(e.what(),
                 "TServiceFactoryServer.Create: ICounter already exposed as "
                 "TSQLRestServer published method");
  }
  // By GUID, once the interface is registered.
  TInterfaceFactory::RegisterInterfaces({TypeInfo<IPages>()});
  // IPages was second in the list refused above and can still be registered, so that failure did
  // not leave it half registered.
  TServiceFactoryServer* pages = server.ServiceDefine(
      &TCounter::StaticClassInfo(), {TInterfaceFactory::Get<IPages>()->InterfaceIID()});
  ASSERT_NE(pages, nullptr);
  EXPECT_EQ(pages->InterfaceURI(), "Pages");
  // A GUID that no registered interface has cannot be resolved, so this throws.
  EXPECT_THROW(server.ServiceDefine(&TCounter::StaticClassInfo(),
                                    {KavGUID("{00000000-0000-0000-0000-0000000000AA}")}),
               EServiceException);
  // A null class gives a null result here, not an exception. The cast selects the overload that
  // takes a class.
  EXPECT_EQ(server.ServiceRegister(static_cast<const TClassInfo*>(nullptr), {TypeInfo<IPages>()}),
            nullptr);
  // Once the server serves, its lists are read without a lock: no more registrations.
  server.Start();
  EXPECT_THROW(server.ServiceRegister(&TCalculator::StaticClassInfo(), {TypeInfo<ICalculator>()}),
               EORMException);
}

TEST_F(TabrixServiceFactory, SharedSingleAndMangledNames) {
  TServiceFactoryServer* f = Register(sicShared);
  EXPECT_EQ(gLiveCounters, 1);  // created at registration
  EXPECT_EQ(Next("").Body, "{\"result\":[1]}");
  EXPECT_EQ(Next("").Body, "{\"result\":[2]}");  // no "id" for a shared instance
  // Mangled names replace the plain ones instead of being added to them.
  services.SetExpectMangledURI(true);
  const RawUTF8 mangled = f->InterfaceMangledURI();
  EXPECT_EQ(Call(server, "POST", "root/" + mangled + ".Next").Body, "{\"result\":[3]}");
  EXPECT_NE(Next("").Status, 200u);  // the plain name is gone, and names compare exactly
  services.SetExpectMangledURI(false);
  // The refused call did not reach the object: after 3 by the mangled name the counter goes
  // straight to 4.
  EXPECT_EQ(Next("").Body, "{\"result\":[4]}");

  // A second server is needed because the first container already holds ICounter and would refuse
  // it again.
  TModel other;
  TSQLRestServer second(&other);
  TServiceContainerServer& singles = second.ServiceContainer();
  singles.AddImplementation(&TCounter::StaticClassInfo(), {TypeInfo<ICounter>()}, "", nullptr,
                            sicSingle);
  // Every call gets a new object, so the count never gets past 1. The one object left alive
  // afterwards is the shared one of the first server.
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(Call(second, "POST", "root/Counter.Next").Body, "{\"result\":[1]}");
  EXPECT_EQ(gLiveCounters, 1);  // each single object was released after its call
}

TEST_F(TabrixServiceFactory, ClientDrivenInstances) {
  TServiceFactoryServer* f = Register(sicClientDriven);
  // Client-driven instances expire after 1800 seconds unless told otherwise.
  EXPECT_EQ(f->TimeoutSec(), 1800u);
  // A call without an id creates an instance and returns its id, which later calls must send to
  // reach the same counter.
  TAnswer first = Next("");
  const RawUTF8 id = IdOf(first);
  ASSERT_FALSE(id.empty()) << first.Body;
  EXPECT_EQ(first.Body, "{\"result\":[1],\"id\":" + id + "}");
  // Again no id is sent, so this creates a second instance. It is left idle until the expiry check
  // below.
  const RawUTF8 second = IdOf(Next(""));
  EXPECT_NE(id, second);
  EXPECT_NE(id, "1");  // not a counter another client could guess
  EXPECT_EQ(Next("", id).Body, "{\"result\":[2],\"id\":" + id + "}");
  // The id is also accepted when a slash, not a dot, separates interface and method.
  EXPECT_EQ(Call(server, "POST", "root/Counter/Next/" + id).Body,
            "{\"result\":[3],\"id\":" + id + "}");
  // Bound to the session that created it: another session cannot use or free it.
  TAnswer stranger = Next("7-1-1", id);
  EXPECT_EQ(stranger.Status, 400u);
  EXPECT_NE(
      stranger.Body.find("(sicClientDriven) instance not found or deprecated for Counter.Next"),
      RawUTF8::npos);
  EXPECT_EQ(Next("7-1-1", id, "_free_").Status, 400u);
  // The stranger's attempts neither released the instance nor created a new one.
  EXPECT_EQ(f->InstanceCount(), 2u);
  TAnswer freed = Next("", id, "_free_");
  EXPECT_EQ(freed.Status, 200u);
  EXPECT_EQ(freed.Body, "");
  EXPECT_EQ(Next("", id).Status, 400u);  // freed ids are not recreated
  EXPECT_EQ(Next("", "99").Status, 400u);
  // This is 2 to the power 32, which would become 0 if cut to 32 bits. An id too large must be
  // refused, not shortened to another one.
  EXPECT_EQ(Next("", "4294967296").Status, 400u);
  EXPECT_EQ(gLiveCounters, 1);

  // Expiry by a later call of the same factory.
  f->SetTimeoutSec(1);
  // The wait is a little longer than the one second timeout, so the idle instance is due when the
  // next call comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(Next("", second).Status, 400u);
  EXPECT_EQ(gLiveCounters, 0);
  f->SetTimeoutSec(0);  // kept until "_free_"
  const RawUTF8 kept = IdOf(Next(""));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(Next("", kept).Status, 200u);
}

TEST_F(TabrixServiceFactory, PerSessionUserGroupAndThread) {
  TServiceFactoryServer* perSession = Register(sicPerSession);
  // ByPassAuthentication does not help here: without a session there is nothing to bind the
  // instance to, so the call ends with 401.
  TAnswer anonymous = Next("");
  EXPECT_EQ(anonymous.Status, 401u);
  EXPECT_NE(anonymous.Body.find("(sicPerSession) mode expects an authenticated session"),
            RawUTF8::npos);
  // In this mode the session number itself serves as the id, and the client does not have to send
  // it.
  EXPECT_EQ(Next("10-1-1").Body, "{\"result\":[1],\"id\":10}");
  EXPECT_EQ(Next("10-1-1").Body, "{\"result\":[2],\"id\":10}");
  EXPECT_EQ(Next("11-1-1").Body, "{\"result\":[1],\"id\":11}");
  EXPECT_EQ(gLiveCounters, 2);
  // Closing a session reaches the container through the REST server's seam.
  static_cast<ISQLRestServiceContainer&>(services).SessionClosed(10);
  EXPECT_EQ(gLiveCounters, 1);
  // The session number is used again after closing, but it gets a new object that starts from 1.
  EXPECT_EQ(Next("10-1-1").Body, "{\"result\":[1],\"id\":10}");
  EXPECT_EQ(perSession->InstanceCount(), 2u);

  // In each row, c agrees with a in the field that must not matter. For sicPerUser, a and b share
  // user 5 while c shares only group 1; for sicPerGroup, a and b share group 3 while c shares only
  // user 5. Mixing up the two fields would fail.
  struct Case {
    TServiceInstanceImplementation life;
    const char* a;
    const char* b;  // a call sharing the instance of a
    const char* c;  // a call with its own instance
  } cases[] = {{sicPerUser, "20-5-1", "21-5-2", "22-6-1"},
               {sicPerGroup, "30-5-3", "31-6-3", "32-5-4"}};
  for (const Case& c : cases) {
    // Each lifetime needs its own server, as one container accepts an interface only once.
    TModel m;
    TSQLRestServer s(&m);
    s.AuthenticationRegister(std::make_unique<TFieldsAuth>());
    TServiceContainerServer& container = s.ServiceContainer();
    container.AddImplementation(&TCounter::StaticClassInfo(), {TypeInfo<ICounter>()}, "", nullptr,
                                c.life);
    auto next = [&](const char* session) {
      // Only "result" is compared, since the point is whether the count goes on or starts again.
      // The last argument keeps the value as raw JSON, brackets included.
      return FindJSONValue(
          Call(s, "POST", RawUTF8("root/Counter.Next?session_signature=") + session).Body, "result",
          true);
    };
    EXPECT_EQ(next(c.a), "[1]");
    EXPECT_EQ(next(c.b), "[2]");
    EXPECT_EQ(next(c.c), "[1]");
  }

  TModel m;
  TSQLRestServer s(&m);
  TServiceContainerServer& container = s.ServiceContainer();
  TServiceFactoryServer* perThread = container.AddImplementation(
      &TCounter::StaticClassInfo(), {TypeInfo<ICounter>()}, "", nullptr, sicPerThread);
  // Both options are refused for this lifetime, whose objects belong to the calling thread and are
  // released when that thread ends.
  EXPECT_THROW(perThread->SetOptions({}, {optExecLockedPerInterface}), EServiceException);
  EXPECT_THROW(perThread->SetOptions({}, {optFreeInMainThread}), EServiceException);
  // Objects of the per-session part are still alive, so the checks below compare against this
  // starting value.
  const int before = gLiveCounters;
  EXPECT_EQ(FindJSONValue(Call(s, "POST", "root/Counter.Next").Body, "result", true), "[1]");
  EXPECT_EQ(FindJSONValue(Call(s, "POST", "root/Counter.Next").Body, "result", true), "[2]");
  std::thread other([&] {
    EXPECT_EQ(FindJSONValue(Call(s, "POST", "root/Counter.Next").Body, "result", true), "[1]");
    // One object belongs to the test's thread and one to this thread. EndThread has to be called
    // on this thread, because it releases the objects of the thread that calls it; the other
    // object stays.
    EXPECT_EQ(gLiveCounters, before + 2);
    container.EndThread();  // what the transport's thread-end announcement does
  });
  other.join();
  EXPECT_EQ(gLiveCounters, before + 1);
}

TEST_F(TabrixServiceFactory, GroupRights) {
  TServiceFactoryServer* f = Register(sicShared);
  f->DenyByID({"Next"}, {3});
  // Group ids start at 1 and bits at 0, so group 3 is bit 2. Execution(0) is Next, and the method
  // after it stays unaffected.
  EXPECT_TRUE(f->Execution(0).Denied.test(2));
  EXPECT_FALSE(f->Execution(1).Denied.test(2));
  struct Case {
    const char* session;
    uint32_t status;
  } cases[] = {
      {"40-1-3", 405}, {"41-1-2", 200},   {"", 200},  // without a session rights are not checked
      {"42-1-0", 405}, {"43-1-300", 405},             // groups the bits cannot name are denied
  };
  for (const Case& c : cases) {
    TAnswer a = Next(c.session);
    EXPECT_EQ(a.Status, c.status) << c.session;
    if (c.status == 405) EXPECT_NE(a.Body.find("Unauthorized method"), RawUTF8::npos);
  }
  f->AllowAll();
  EXPECT_EQ(Next("40-1-3").Status, 200u);
  EXPECT_EQ(Next("43-1-300").Status, 200u);  // nothing denied: nothing to deny
  // 256 is the highest group that fits and uses the last bit, 255. The two ids just outside the
  // range, 257 and 0, are refused with an exception.
  f->DenyAllByID({256});
  EXPECT_TRUE(f->Execution(2).Denied.test(255));
  EXPECT_THROW(f->DenyAllByID({257}), EServiceException);
  EXPECT_THROW(f->DenyAllByID({0}), EServiceException);
  // An unknown method name is reported by the interface factory, hence the different exception
  // type.
  EXPECT_THROW(f->DenyByID({"Nope"}, {1}), EInterfaceFactoryException);
  EXPECT_THROW(f->DenyAllByName({"Admin"}), EServiceException);  // no group table
  // The resolver sets the id only when it returns true. Its comparison ignores case, so "admin"
  // below resolves to group 1, while an unresolved name makes the whole call throw instead of
  // being skipped.
  services.GroupResolver = [](std::string_view name, int64_t& id) {
    if (!SameIdentifier(name, "Admin")) return false;
    id = 1;
    return true;
  };
  f->DenyByName({"Next"}, {"admin"});
  EXPECT_EQ(Next("44-1-1").Status, 405u);
  EXPECT_THROW(f->DenyByName({"Next"}, {"Admni"}), EServiceException);  // misspelt
  f->Allow({"Next"});
  EXPECT_EQ(Next("44-1-1").Status, 200u);
}

TEST_F(TabrixServiceFactory, OptionsValidation) {
  TServiceFactoryServer* f = Register(sicShared);
  try {
    f->SetOptions({"Next"}, {optFreeInPerInterfaceThread});
    FAIL();
  } catch (const EServiceException& e) {
    EXPECT_STREQ(e.what(),
                 "TServiceFactoryServer.SetOptions(ICounter,optFreeInPerInterfaceThread) "
                 "without optExecInPerInterfaceThread");
  }
  EXPECT_TRUE(f->Execution(0).Options.Contains(optFreeInPerInterfaceThread));  // stored first
  f->SetOptions({"Next"}, {optExecInPerInterfaceThread, optFreeInPerInterfaceThread});
  // AnyOptions gathers the options of all methods, so it shows what was set for Next alone.
  EXPECT_TRUE(f->AnyOptions().Contains(optExecInPerInterfaceThread));
  // Conflicts are checked across the interface: Next already runs in the interface's thread, so
  // Fail cannot ask for the main thread.
  EXPECT_THROW(f->SetOptions({"Fail"}, {optExecInMainThread}), EServiceException);
  EXPECT_THROW(f->SetOptions({}, {optExecLockedPerInterface, optExecInMainThread}),
               EServiceException);
  // The method name is checked even when there are no options to set.
  EXPECT_THROW(f->SetOptions({"Nope"}, {}), EInterfaceFactoryException);
}

TEST_F(TabrixServiceFactory, ClientDrivenFromManyThreads) {
  TServiceFactoryServer* f = Register(sicClientDriven);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&] {
      // Each thread creates and keeps its own instance, so its counter must advance without gaps
      // whatever the other threads do.
      const RawUTF8 id = IdOf(Next(""));
      // The creating call already returned 1, so the loop starts at 2 and the counter ends at 200.
      for (int i = 2; i <= 200; i++)
        if (Next("", id).Body != "{\"result\":[" + std::to_string(i) + "],\"id\":" + id + "}")
          wrong++;
      if (Next("", id, "_free_").Status != 200) wrong++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // Each thread released its own instance, so neither the factory's list nor the live count may
  // keep one.
  EXPECT_EQ(f->InstanceCount(), 0u);
  EXPECT_EQ(gLiveCounters, 0);
}

// Expiry never frees an instance while one of its calls runs.
struct ISlow : IInvokable {
  virtual int32_t Wait(int32_t ms) = 0;
};
KAV_INTERFACE(ISlow, IInvokable, "{5B1C4A62-33E5-4C0B-9D67-1E7B9F2A0C12}", "ServiceTest",
              KAV_METHOD(Wait, "ms"));
class TSlow : public TInterfacedObject, public ISlow {
  KAV_CLASS(TSlow, TInterfacedObject, "ServiceTest")
 public:
  static void Publish(TClassPublisher<TSlow>& p) { p.Implements<ISlow>(); }
  // The sleep keeps a call open for a chosen time, so that a release can arrive in the middle of
  // it.
  int32_t Wait(int32_t ms) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return fAlive;  // read after the sleep: a freed object would not say 7
  }
  ~TSlow() override { fAlive = 0; }

 private:
  int32_t fAlive = 7;
};

TEST_F(TabrixServiceFactory, AnInstanceInUseOutlivesItsRelease) {
  TServiceFactoryServer* f = services.AddImplementation(
      &TSlow::StaticClassInfo(), {TypeInfo<ISlow>()}, "", nullptr, sicClientDriven);
  f->ByPassAuthentication = true;
  // A wait of 0 ms serves only to create the instance and obtain its id.
  const RawUTF8 id = FindJSONValue(Call(server, "POST", "root/Slow.Wait", "[0]").Body, "id");
  TAnswer slow;
  // The answer is written by this thread and read only after join, so it needs no lock.
  std::thread t([&] { slow = Call(server, "POST", "root/Slow.Wait/" + id, "[300]"); });
  // The 50 ms let the slow call get into its 300 ms sleep, so the release arrives while the object
  // is in use.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Call(server, "POST", "root/Slow._free_/" + id).Status, 200u);
  t.join();
  // The running call still finds its object alive and answers as usual, although the release was
  // already accepted.
  EXPECT_EQ(slow.Body, "{\"result\":[7],\"id\":" + id + "}");
  // Once the call has ended, the released instance is no longer counted.
  EXPECT_EQ(f->InstanceCount(), 0u);
}

}  // namespace
}  // namespace kav::servicetest
