// The example REST server: a model with the root "root" and no tables, and
// two method-based services, "Hello" (a small JSON object) and "Echo" (the
// call's verb, parameters and body sent back as JSON).
#pragma once

#include <memory>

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

// Registers "Hello" and "Echo" on server.
void RegisterExampleServices(TSQLRestServer& server);

}  // namespace kav::example
