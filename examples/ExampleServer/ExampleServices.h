// The example REST server: a model with the root "root" and one table of
// notes (served as root/ExampleNote by a full-memory server), two
// method-based services, "Hello" (a small JSON object) and "Echo" (the call's
// verb, parameters and body sent back as JSON), and the calculator contract
// of the console server (apps/CalcServer/CalcInterface.h) as a shared
// interface service: "Calculator.Add" and "Calculator/Add".
#pragma once

#include <memory>

#include "apps/CalcServer/CalcInterface.h"
#include "orm/Tabrix.h"
#include "orm/TabrixRestServer.h"

namespace kav::example {

// One note: the table "ExampleNote" (GET/POST/PUT/DELETE root/ExampleNote[/ID]).
class TSQLExampleNote : public TSQLRecord {
  KAV_CLASS(TSQLExampleNote, TSQLRecord, "ExampleServices")
 public:
  RawUTF8 Title;
  RawUTF8 Body;
  bool Done = false;
  TModTime Modified;
  static void Publish(TClassPublisher<TSQLExampleNote>& p) {
    p.Field("Title", &Self::Title).Width(100).Unique();
    p.Field("Body", &Self::Body);
    p.Field("Done", &Self::Done);
    p.Field("Modified", &Self::Modified);
  }
};

// The example model: the notes table under the root.
class TExampleModel final : public TSQLModel {
 public:
  explicit TExampleModel(std::string_view root = "root")
      : TSQLModel({&TSQLExampleNote::StaticClassInfo()}, root) {}
};

// The calculator: one object serves every call, from any thread (it has no state).
class TExampleCalculator : public TInterfacedObject, public ICalculator {
  KAV_CLASS(TExampleCalculator, TInterfacedObject, "ExampleServices")
 public:
  static void Publish(TClassPublisher<TExampleCalculator>& p) { p.Implements<ICalculator>(); }
  int32_t Add(int32_t n1, int32_t n2) override;
};

// Registers "Hello", "Echo" and the Calculator service on server.
void RegisterExampleServices(TSQLRestServer& server);

}  // namespace kav::example
