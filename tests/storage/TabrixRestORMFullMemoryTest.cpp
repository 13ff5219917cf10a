// The ORM requests on the full-memory server answer as on any other engine.
#include <gtest/gtest.h>

#include "storage/TabrixFullMemoryServer.h"
#include "tests/orm/TabrixRestORMTestSupport.h"

namespace kav {
namespace {

using namespace ormtest;

TEST(TabrixRestORMFullMemory, RequestsEveryEngineAnswersAlike) {
  TSQLRestServerFullMemory server(&Model());
  server.SetURIPagingParameters(GridPaging());
  RunORMCases(server);
}

}  // namespace
}  // namespace kav
