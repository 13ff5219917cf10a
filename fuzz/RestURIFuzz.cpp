// Requests given to a REST server in process: a random verb, URL, headers and
// body reach routing, authentication, the interface-argument builder and a
// method that runs every input reader of the request context. URI must answer
// every one (never raise), keep its running-request count balanced, and every
// JSON answer it writes must be one valid JSON value.
//
// Input layout: verb, URL, headers and body separated by zero bytes (a missing
// part is empty; the body takes the rest, zero bytes included).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/KavCase.h"
#include "core/KavVariant.h"
#include "orm/TabrixRestInputs.h"
#include "orm/TabrixRestServer.h"
#include "orm/TabrixRestText.h"

namespace {

using namespace kav;

KAV_ENUM(TFuzzColor, uint8_t, fcRed, fcGreen, fcBlue);

class TFuzzModel : public ISQLRestServerModel {
 public:
  std::string_view Root() const override { return "root"; }
  int GetTableIndex(std::string_view name) const override {
    return SameIdentifier(name, "People") ? 0 : -1;
  }
  int TablesCount() const override { return 1; }
  std::string_view TableName(int) const override { return "People"; }
  const TClassInfo* TableClass(int) const override { return &TObject::StaticClassInfo(); }
};

// One interface "Calc" with Add(n1, n2: integer) and Say(text); answers the
// arguments it was given, which must be one JSON array.
class TFuzzServices : public ISQLRestServiceContainer {
 public:
  TServiceFactoryServer* const Calc = reinterpret_cast<TServiceFactoryServer*>(0x1000);
  bool FindInterfaceDotMethod(std::string_view name, TServiceFactoryServer*& service, int& method,
                              int& list) const override {
    static const char* names[] = {"Calc._free_", "Calc._contract_", "Calc._signature_", "Calc.Add",
                                  "Calc.Say"};
    for (int i = 0; i < 5; ++i)
      if (SameIdentifier(name, names[i])) {
        service = Calc;
        method = list = i;
        return true;
      }
    return false;
  }
  TServiceFactoryServer* FindInterface(std::string_view name) const override {
    return SameIdentifier(name, "Calc") ? Calc : nullptr;
  }
  int FindMethod(TServiceFactoryServer*, std::string_view m) const override {
    return SameIdentifier(m, "Add") ? 0 : SameIdentifier(m, "Say") ? 1 : -1;
  }
  bool MethodInputs(TServiceFactoryServer*, int index,
                    std::vector<TSQLRestServiceArgument>& inputs) const override {
    if (index == 3)
      inputs = {{"n1", false, "0"}, {"n2", false, "0"}};
    else if (index == 4)
      inputs = {{"text", true, "\"\""}};
    else
      return false;
    return true;
  }
  bool ByPassAuthentication(TServiceFactoryServer*) const override { return false; }
  bool NoLogOutput(TServiceFactoryServer*, int) const override { return false; }
  void ExecuteMethod(TSQLRestServerURIContext& Ctxt) override {
    // Arguments built from URL name=value pairs are always one JSON value; a
    // body, or an array written in the URL, is the client's text as it came.
    std::string_view given = Ctxt.In.Parameters ? Ctxt.In.Parameters : "";
    while (!given.empty() && given.front() == '+') given.remove_prefix(1);
    const bool built =
        Ctxt.Call->InBody.empty() && !given.starts_with('[') && !StartsWithUpper(given, "%5B");
    if (built && !Ctxt.Service.Parameters.empty() &&
        !restdetail::IsSingleJSONValue(Ctxt.Service.Parameters))
      abort();
    Ctxt.Returns({"args", Ctxt.Service.Parameters});
  }
};

// Runs every input reader; a reader may refuse its input by raising.
void ReadEverything(TSQLRestServerURIContext& Ctxt) {
  auto guarded = [](auto&& read) {
    try {
      read();
    } catch (const EKavException&) {
    }
  };
  RawUTF8 text;
  int64_t number = 0;
  double real = 0;
  guarded([&] { Ctxt.FillInput("fuzz"); });
  guarded([&] { text = Ctxt.GetInputUTF8OrVoid("a"); });
  guarded([&] { number = Ctxt.GetInputIntOrVoid("n"); });
  guarded([&] { number += Ctxt.GetInputHexaOrVoid("h"); });
  guarded([&] { real = Ctxt.GetInputDoubleOrVoid("d"); });
  guarded([&] { (void)Ctxt.GetInputStringOrVoid("s"); });
  guarded([&] { (void)Ctxt.GetInputExists("e"); });
  guarded([&] { (void)Ctxt.GetInputOrVoid("v"); });
  guarded([&] { (void)Ctxt.InputAsTDocVariant(); });
  guarded([&] {
    TFuzzColor color = fcRed;
    Ctxt.InputEnum("color", color);
    (void)EnumValueName(color);
  });
  guarded([&] {
    std::vector<TMultiPart> parts;
    Ctxt.InputAsMultiPart(parts);
  });
  guarded([&] { (void)Ctxt.GetInHeader("content-type"); });
  guarded([&] { (void)Ctxt.GetInCookie("sid"); });
  guarded([&] { (void)Ctxt.UserAgent(); });
  guarded([&] { (void)Ctxt.ResourceFileName(); });
  (void)Ctxt.ClientKind();
  Ctxt.Returns({"a", text, "n", number, "d", real == real ? real : 0.0});
}

TSQLRestServer& Server() {
  static TFuzzModel model;
  static TSQLRestServer* server = [] {
    auto* s = new TSQLRestServer(&model);
    s->SetServices(std::make_unique<TFuzzServices>());
    s->ServiceMethodRegister("Readers", &ReadEverything);
    s->Start();
    return s;
  }();
  return *server;
}

std::string_view Part(std::string_view& input, bool last) {
  if (last) return std::exchange(input, {});
  const size_t zero = input.find('\0');
  std::string_view part = input.substr(0, zero);
  input = zero == std::string_view::npos ? std::string_view() : input.substr(zero + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view verb = Part(input, false), url = Part(input, false),
                         head = Part(input, false), body = Part(input, true);
  TSQLRestServer& server = Server();
  TSQLRestURIParams call;
  call.Init(RawUTF8(url), RawUTF8(verb), RawUTF8(head), RawUTF8(body));
  call.RestAccessRights = &FULL_ACCESS_RIGHTS;
  try {
    server.URI(call);
  } catch (...) {
    abort();  // URI answers every request
  }
  if (call.OutStatus < 100 || call.OutStatus > 599) abort();
  if (server.Stats().CurrentRequestCount() != 0) abort();
  // Every answer the core or the readers wrote is JSON (a redirect has none).
  if (!call.OutBody.empty() && !restdetail::IsSingleJSONValue(call.OutBody)) abort();
  return 0;
}
