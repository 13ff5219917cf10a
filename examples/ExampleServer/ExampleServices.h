// The example REST server: a model with the root "root" and no tables, two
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

// A model that only names the root.
class TExampleModel final : public ISQLRestServerModel {
 public:
  explicit TExampleModel(std::string root = "root") : fRoot(std::move(root)) {}
  std::string_view Root() const override { return fRoot; }
  int GetTableIndex(std::string_view) const override { return -1; }
  int TablesCount() const override { return 0; }
  std::string_view TableName(int) const override { return {}; }
  const TClassInfo* TableClass(int) const override { return nullptr; }

 private:
  std::string fRoot;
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
