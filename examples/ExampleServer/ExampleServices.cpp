/*
 * Registers the calculator and two method-based services on a server; each handler builds its JSON
 * by hand in a writer of its own, so concurrent calls share nothing here.
 */
#include "ExampleServices.h"

#include "core/KavClock.h"
#include "core/KavDateTime.h"
#include "core/KavTextWriter.h"
#include "orm/TabrixRestContext.h"
#include "orm/TabrixRestInputs.h"

namespace kav::example {

// 2147483647 + 1 gives -2147483648.
int32_t TExampleCalculator::Add(int32_t n1, int32_t n2) {
  // 32-bit wrap-around, as the contract's integers do (no signed overflow).
  return int32_t(uint32_t(n1) + uint32_t(n2));
}

void RegisterExampleServices(TSQLRestServer& server) {
  server.ServiceRegister(&TExampleCalculator::StaticClassInfo(), {TypeInfo<ICalculator>()},
                         sicShared);
  server.ServiceMethodRegister("Hello", [](TSQLRestServerURIContext& Ctxt) {
    std::unique_ptr<TTextWriter> W = TTextWriter::CreateOwnedStream();
    W->AddShort(R"({"message":"Hello from Tabrix","time":")");
    W->AddDateTime(NowUTC());
    W->AddShort("\"}");
    Ctxt.Returns(W->Text());
  });
  server.ServiceMethodRegister("Echo", [](TSQLRestServerURIContext& Ctxt) {
    Ctxt.FillInput();
    std::unique_ptr<TTextWriter> W = TTextWriter::CreateOwnedStream();
    W->AddShort(R"({"method":")");
    // Text from the caller goes through AddJSONEscape, so a quote in it cannot end the JSON string
    // early; AddShort writes only the fixed pieces.
    W->AddJSONEscape(Ctxt.Call->Method);
    W->AddShort(R"(","parameters":{)");
    const std::vector<RawUTF8>& pairs = Ctxt.InputPairs();
    // Names sit at even indexes, each followed by its value: a, 1, b, 2 gives "a":"1","b":"2".
    // Values stay quoted even when numeric, and no pairs leave {}.
    for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
      if (i) W->Add(',');
      W->Add('"');
      W->AddJSONEscape(pairs[i]);
      W->AddShort("\":\"");
      W->AddJSONEscape(pairs[i + 1]);
      W->Add('"');
    }
    W->AddShort(R"(},"body":")");
    W->AddJSONEscape(Ctxt.Call->InBody);
    W->AddShort("\"}");
    Ctxt.Returns(W->Text());
  });
}

}  // namespace kav::example
