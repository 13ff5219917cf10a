// A model with a root and no table, for tests that publish services only.
#pragma once

#include <string>
#include <string_view>

#include "orm/TabrixRestServer.h"

namespace kav::testkit {

class TRootOnlyModel final : public ISQLRestServerModel {
 public:
  explicit TRootOnlyModel(std::string root) : fRoot(std::move(root)) {}
  std::string_view Root() const override { return fRoot; }
  int GetTableIndex(std::string_view) const override { return -1; }
  int TablesCount() const override { return 0; }
  std::string_view TableName(int) const override { return {}; }
  const TClassInfo* TableClass(int) const override { return nullptr; }

 private:
  std::string fRoot;
};

}  // namespace kav::testkit
