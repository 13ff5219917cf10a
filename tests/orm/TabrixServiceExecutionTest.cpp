// Interface calls through the REST server: argument sources, answer shapes,
// pseudo-methods, errors, custom answers, interceptors and options.
#include <gtest/gtest.h>

#include <thread>

#include "TabrixServiceTestSupport.h"

namespace kav::servicetest {
namespace {

// Sends requests through Call, each made of a verb, a URL, a body and sometimes a header, and
// compares the status, header and body of the answer. Every test gets its own model, server and
// pair of sicShared factories, so options and counter values do not leak from one test to the
// next. The tests change options on calc and counter between requests, and later requests show the
// effect. Within one test the order of steps therefore matters, as an option stays set until it is
// changed.
class TabrixServiceExecution : public ::testing::Test {
 protected:
  // Declaration order matters here: the server takes the model's address and services refers to a
  // part of the server. Members are destroyed in reverse order, so the model outlives the server.
  TModel model;
  TSQLRestServer server{&model};
  TServiceContainerServer& services{server.ServiceContainer()};
  TServiceFactoryServer* calc = nullptr;
  TServiceFactoryServer* counter = nullptr;
  void SetUp() override {
    calc = services.AddImplementation(&TCalculator::StaticClassInfo(), {TypeInfo<ICalculator>()},
                                      "", nullptr, sicShared);
    // One class serves both interfaces. The returned factory is the one of ICounter, the first in
    // the list, so options set on counter address its methods.
    counter = services.AddImplementation(&TCounter::StaticClassInfo(),
                                         {TypeInfo<ICounter>(), TypeInfo<IPages>()}, "", nullptr,
                                         sicShared);
  }
};

TEST_F(TabrixServiceExecution, CalculatorArgumentSources) {
  // An array must supply both values: [1] fails, while the third value of [1,2,3] is ignored. An
  // object or a URL may leave names out, which then count as 0, so {"n1":1} gives 1. An empty body
  // gives 0, but an empty object is refused. The sum wraps at 32 bits: 2147483647 + 1 answers
  // -2147483648.
  struct Case {
    const char* verb;
    const char* url;
    const char* body;
    uint32_t status;
    const char* answer;  // the body, or a part of the error text
  } cases[] = {
      {"POST", "root/Calculator.Add", "[1,2]", 200, "{\"result\":[3]}"},
      {"POST", "root/Calculator/Add", "[1,2]", 200, "{\"result\":[3]}"},
      {"POST", "root/calculator/add", "{\"n2\":2,\"n1\":1}", 200, "{\"result\":[3]}"},
      {"POST", "root/Calculator.Add", "{n1:1,'n2':2}", 200, "{\"result\":[3]}"},
      {"GET", "root/Calculator.Add?n1=1&n2=2", "", 200, "{\"result\":[3]}"},
      {"GET", "root/Calculator.Add?n2=2&N1=1", "", 200, "{\"result\":[3]}"},
      {"GET", "root/Calculator.Add?[1,2]", "", 200, "{\"result\":[3]}"},
      {"GET", "root/Calculator.Add?%5b1,2%5D", "", 200, "{\"result\":[3]}"},
      {"GET", "root/Calculator/Add?n1=1&n2=2", "", 200, "{\"result\":[3]}"},
      {"POST", "root/Calculator.Add", "[2147483647,1]", 200, "{\"result\":[-2147483648]}"},
      {"POST", "root/Calculator.Add", "[1,2,3]", 200, "{\"result\":[3]}"},
      {"POST", "root/Calculator.Add", "{\"n1\":1}", 200, "{\"result\":[1]}"},
      {"POST", "root/Calculator.Add", "", 200, "{\"result\":[0]}"},
      {"GET", "root/Calculator.Add?n1=5", "", 200, "{\"result\":[5]}"},
      {"POST", "root/Calculator.Add", "[1]", 406,
       "(sicShared) execution failed (probably due to bad input parameters) for Calculator.Add"},
      {"POST", "root/Calculator.Add", "{}", 406, "execution failed"},
      {"POST", "root/Calculator.Add", "x", 406, "execution failed"},
      {"POST", "root/Calculator.Add", "[\"1\",2]", 406, "execution failed"},
      {"POST", "root/Calculator.Add", "[1,{]", 406, "execution failed"},
      {"POST", "root/Calculator.Add", "{\"n1\":1,\"n2\"}", 406, "execution failed"},
      // A URL value is exactly one argument: "1,7" smuggles no extra value.
      {"GET", "root/Calculator.Add?n2=5&n1=1,7", "", 406, "n1"},
  };
  for (const Case& c : cases) {
    TAnswer a = Call(server, c.verb, c.url, c.body);
    EXPECT_EQ(a.Status, c.status) << c.url << " " << c.body;
    // Successful answers must match to the last character, while error rows give only a fragment
    // to look for in the body.
    if (c.status == 200) {
      EXPECT_EQ(a.Body, c.answer) << c.url << " " << c.body;
      EXPECT_EQ(a.Head, "Content-Type: application/json; charset=UTF-8");
    } else {
      EXPECT_NE(a.Body.find(c.answer), RawUTF8::npos) << c.url << " " << a.Body;
    }
  }
}

TEST_F(TabrixServiceExecution, PseudoMethodsAndAnswerShapes) {
  TAnswer contract = Call(server, "POST", "root/Calculator._contract_");
  EXPECT_EQ(contract.Status, 200u);
  // The hash goes into the expected array as it is, so it must already be a complete JSON value.
  EXPECT_EQ(contract.Body, "{\"result\":[" + calc->ContractHash() + "]}");
  EXPECT_EQ(calc->ContractHash().size(), 18u);
  // The pseudo-method ignores its input: a stray argument gives the same answer.
  EXPECT_EQ(Call(server, "POST", "root/Calculator._contract_", "[\"x\"]").Body, contract.Body);
  TAnswer signature = Call(server, "POST", "root/Calculator._signature_");
  EXPECT_EQ(signature.Status, 400u);
  EXPECT_NE(signature.Body.find("Not allowed to publish signature"), RawUTF8::npos);
  // The container's flag is read at call time, so the request refused just above now succeeds
  // without a new registration.
  services.PublishSignature = true;
  signature = Call(server, "POST", "root/Calculator._signature_");
  EXPECT_EQ(signature.Status, 200u);
  // The signature travels as a JSON string inside the JSON answer, so its own quotes arrive
  // escaped.
  EXPECT_NE(signature.Body.find("\\\"contract\\\":\\\"Calculator\\\""), RawUTF8::npos);
  TAnswer freeShared = Call(server, "POST", "root/Calculator._free_");
  EXPECT_EQ(freeShared.Status, 400u);
  EXPECT_NE(freeShared.Body.find("_free_ is not compatible with sicShared"), RawUTF8::npos);

  // Outputs are now named instead of listed by position, with the function's return value under
  // the name Result.
  calc->ResultAsJSONObject = true;
  // A User-Agent header makes the names quoted, as strict JSON needs. The next call sends none and
  // gets the bare name Result.
  EXPECT_EQ(Call(server, "POST", "root/Calculator.Add", "[1,2]", "User-Agent: Mozilla").Body,
            "{\"result\":{\"Result\":3}}");
  EXPECT_EQ(Call(server, "POST", "root/Calculator.Add", "[1,2]").Body, "{\"result\":{Result:3}}");
  EXPECT_EQ(Call(server, "POST", "root/Calculator._contract_", "", "User-Agent: curl").Body,
            "{\"result\":{\"contract\":" + calc->ContractHash() + "}}");
  calc->ResultAsXMLObjectIfAcceptOnlyXML = true;
  // This text is the opening tag of the root element, and the closing tag </Calc> in the answer
  // matches its name.
  calc->ResultAsXMLObjectNameSpace = "<Calc xmlns=\"urn:calc\">";
  TAnswer xml = Call(server, "POST", "root/Calculator.Add", "[1,2]", "Accept: text/xml");
  EXPECT_EQ(xml.Head, "Content-Type: text/xml; charset=UTF-8");
  EXPECT_EQ(xml.Body,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Calc xmlns=\"urn:calc\">"
            "<result><Result>3</Result></result></Calc>");
  EXPECT_EQ(Call(server, "POST", "root/Calculator.Add", "[1,2]", "Accept: text/xml, */*").Head,
            "Content-Type: application/json; charset=UTF-8");
  calc->ResultAsXMLObjectIfAcceptOnlyXML = false;
  // ResultAsJSONObject is still on from above, so this only drops the outer "result" level.
  calc->ResultAsJSONObjectWithoutResult = true;
  EXPECT_EQ(Call(server, "POST", "root/Calculator.Add", "[1,2]", "User-Agent: curl").Body,
            "{\"Result\":3}");
}

TEST_F(TabrixServiceExecution, OutputsErrorsAndCustomAnswers) {
  // The first argument is both input and output: 21 comes back as 42. The suffix is input only, so
  // it shows up just inside the text output.
  EXPECT_EQ(Call(server, "POST", "root/Counter.Twice", "[21,\"!\"]").Body,
            "{\"result\":[42,\"v42!\"]}");
  counter->ResultAsJSONObject = true;
  // The names come in the reverse of the positional order and are still matched, while the answer
  // keeps its own order.
  EXPECT_EQ(Call(server, "POST", "root/Counter.Twice", "{\"suffix\":\"?\",\"value\":2}",
                 "User-Agent: curl")
                .Body,
            "{\"result\":{\"value\":4,\"text\":\"v4?\"}}");
  counter->ResultAsJSONObject = false;
  // A filled header turns the returned record into the whole answer: its content is sent bare,
  // without the "result" wrapper.
  TAnswer page = Call(server, "POST", "root/Pages.Page", "[\"hello\"]");
  EXPECT_EQ(page.Status, 201u);
  EXPECT_EQ(page.Head, "Content-Type: text/plain");
  EXPECT_EQ(page.Body, "hello");
  // An empty header: the record is a normal result.
  EXPECT_EQ(Call(server, "POST", "root/Pages.Page", "[\"\"]").Body,
            "{\"result\":[{Header:\"\",Content:null,Status:0}]}");
  // An exception in the method becomes status 500, and its message reaches the caller in the body.
  TAnswer failed = Call(server, "POST", "root/Counter.Fail", "[\"boom\"]");
  EXPECT_EQ(failed.Status, 500u);
  EXPECT_NE(failed.Body.find("boom"), RawUTF8::npos);
  counter->SetOptions({"Next"}, {optErrorOnMissingParam});
  EXPECT_EQ(Call(server, "POST", "root/Counter.Next").Status, 200u);  // no input to miss
  // An empty method list applies the options to all methods. The missing n2, which counted as 0 by
  // default, is now an error.
  calc->SetOptions({}, {optErrorOnMissingParam});
  EXPECT_EQ(Call(server, "POST", "root/Calculator.Add", "{\"n1\":1}").Status, 406u);
  EXPECT_EQ(Call(server, "POST", "root/Calculator.Add").Status, 406u);
  EXPECT_EQ(Call(server, "POST", "root/Calculator.Add", "[1,2]").Status, 200u);
}

TEST_F(TabrixServiceExecution, InterceptorsSeeEveryStep) {
  std::vector<std::string> steps;
  counter->SetOptions({}, {optInterceptInputOutput});
  // The lambda keeps a reference to the local steps, so no Counter call may follow once this test
  // body has ended.
  counter->AddInterceptor([&](TServiceMethodExecute& e, TServiceMethodExecuteEventStep step) {
    std::string s = RawUTF8(TypeInfo<TServiceMethodExecuteEventStep>()->Enum->NameOf(step));
    if (step == smsBefore) s += e.Input.ToJSON();
    if (step == smsAfter) s += e.Output.ToJSON();
    if (step == smsError) {
      try {
        // An exception_ptr gives no direct access to its message, so it is rethrown and caught at
        // once.
        std::rethrow_exception(e.LastException);
      } catch (const std::exception& ex) {
        s += ex.what();
      }
    }
    steps.push_back(s);
  });
  Call(server, "POST", "root/Counter.Twice", "[3,\"x\"]");
  Call(server, "POST", "root/Counter.Fail", "[\"bad\"]");
  // A successful call reports before and after, a failing one before and error with no after step.
  // The value is 3 in the input and 6 in the output because it is passed both ways.
  EXPECT_EQ(steps, (std::vector<std::string>{"smsBefore{\"value\":3,\"suffix\":\"x\"}",
                                             "smsAfter{\"value\":6,\"text\":\"v6x\"}",
                                             "smsBefore{\"message\":\"bad\"}", "smsErrorbad"}));
}

TEST_F(TabrixServiceExecution, ThreadOptionsCarryTheContext) {
  // The method runs in the factory's thread, and sees the call there.
  counter->SetOptions({"Next"}, {optExecInPerInterfaceThread, optFreeInPerInterfaceThread});
  EXPECT_EQ(Call(server, "POST", "root/Counter.Next").Status, 200u);
  ASSERT_NE(counter->BackgroundThread(false), nullptr);
  // Different thread ids show that the method did not run on the caller's thread.
  EXPECT_NE(counter->BackgroundThread(false)->ThreadID(), CurrentThreadID());
  EXPECT_THROW(counter->SetOptions({"Next"}, {optExecLockedPerInterface, optExecInMainThread}),
               EServiceException);
  // Main-thread execution with nothing pumping fails instead of hanging.
  counter->SetOptions({"Next"}, {});
  // The empty set just above clears the earlier options first, since a refused combination may
  // still have been stored.
  counter->SetOptions({"Next"}, {optExecInMainThread});
  // The test's own thread waits in join and handles no queued work, so join returns only if the
  // call gives up by itself.
  std::thread other([&] {
    TAnswer a = Call(server, "POST", "root/Counter.Next");
    EXPECT_EQ(a.Status, 500u);
  });
  other.join();
}

TEST_F(TabrixServiceExecution, ConcurrentCallsOfOneSharedInstance) {
  std::vector<std::thread> threads;
  // The threads only count mismatches, and the total is checked once after all have been joined.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; i++) {
        const std::string body = "[" + std::to_string(t) + "," + std::to_string(i) + "]";
        TAnswer a = Call(server, "POST", "root/Calculator.Add", body);
        // The expected sum depends on both thread and round, such as 3 + 10 = 13, so answers mixed
        // up between calls would show.
        if (a.Status != 200 || a.Body != "{\"result\":[" + std::to_string(t + i) + "]}") wrong++;
        if (Call(server, "POST", "root/Counter.Next").Status != 200) wrong++;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // 8 threads times 300 rounds make 2400 calls, and this one is the next. A lost increment would
  // give a lower number.
  EXPECT_EQ(Call(server, "POST", "root/Counter.Next").Body, "{\"result\":[2401]}");
  // Statistics are kept by method, so the Counter calls do not add to these 2400. With all threads
  // joined, no call may still count as running.
  const TKavMonitorInputOutput* stat = calc->GetStat("Add");
  ASSERT_NE(stat, nullptr);
  EXPECT_EQ(stat->TaskCount(), 2400u);
  EXPECT_FALSE(stat->Processing());
}

}  // namespace
}  // namespace kav::servicetest
