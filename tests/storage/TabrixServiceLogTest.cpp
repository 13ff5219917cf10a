// The call log of interface services, written to a SQLite log server: the
// rows of successful, failing and undecodable calls, the exclusion list,
// strict JSON for values sent in an extended form, the batch thresholds and a
// refused row that loses only itself.
#include <gtest/gtest.h>

#include "TempFolder.h"
#include "storage/TabrixSQLite3.h"
#include "tests/orm/TabrixServiceTestSupport.h"

namespace kav {

// Hands back the JSON it is given, as it is.
struct IEcho : IInvokable {
  virtual RawJSON Echo(const RawJSON& value) = 0;
};
KAV_INTERFACE(IEcho, IInvokable, "{0D3C7B15-6A2E-4F81-B9C4-2E5A7D1F9C21}", "ServiceLogTest",
              KAV_METHOD(Echo, "value"));

class TEcho : public TInterfacedObject, public IEcho {
  KAV_CLASS(TEcho, TInterfacedObject, "ServiceLogTest")
 public:
  static void Publish(TClassPublisher<TEcho>& p) { p.Implements<IEcho>(); }
  RawJSON Echo(const RawJSON& value) override { return value; }
};

namespace {

using servicetest::Call;
using servicetest::TCalculator;
using servicetest::TCounter;

class ServiceLog : public testing::Test {
 protected:
  ServiceLog()
      : fLogModel({&TSQLRecordServiceLog::StaticClassInfo()}, "log"),
        fLog(&fLogModel, fDir.File("log.db3")) {
    fLog.CreateMissingTables();
    TServiceContainerServer& c = fServer.ServiceContainer();
    c.AddImplementation(&TCalculator::StaticClassInfo(), {TypeInfo<ICalculator>()}, "", nullptr,
                        sicShared);
    c.AddImplementation(&TCounter::StaticClassInfo(), {TypeInfo<servicetest::ICounter>()}, "",
                        nullptr, sicShared);
    c.AddImplementation(&TEcho::StaticClassInfo(), {TypeInfo<IEcho>()}, "", nullptr, sicShared);
  }
  ~ServiceLog() override { fServer.ServiceContainer().SetServiceLog(nullptr); }
  TServiceContainerServer& Services() { return fServer.ServiceContainer(); }
  // The rows written so far, "Method|Input|Output" each.
  std::vector<std::string> Rows() {
    Services().FlushServiceLog();
    std::vector<std::string> r;
    const RawUTF8 all = fLog.DB().ExecuteNoExceptionUTF8(
        "SELECT group_concat(Method || '|' || Input || '|' || Output, char(10)) FROM "
        "(SELECT * FROM ServiceLog ORDER BY ID)");
    for (size_t b = 0; b < all.size();) {
      const size_t e = std::min(all.find('\n', b), all.size());
      r.push_back(all.substr(b, e - b));
      b = e + 1;
    }
    return r;
  }

  TempFolder fDir;
  TSQLModel fLogModel;
  TSQLRestServerDB fLog;
  servicetest::TModel fModel;
  TSQLRestServer fServer{&fModel};
};

TEST_F(ServiceLog, RowsOfEachWayACallEnds) {
  Services().SetServiceLog(&fLog);
  EXPECT_EQ(Call(fServer, "POST", "root/Calculator.Add", "[1,2]").Status, 200u);
  EXPECT_EQ(Call(fServer, "POST", "root/Counter.Fail", "[\"boom\"]").Status, 500u);
  EXPECT_EQ(Call(fServer, "POST", "root/Calculator.Add", "[1]").Status, 406u);
  // Pseudo-methods are never logged.
  EXPECT_EQ(Call(fServer, "POST", "root/Calculator._contract_", "").Status, 200u);
  // A value the client sent in an extended form is stored as strict JSON.
  EXPECT_EQ(Call(fServer, "POST", "root/Echo.Echo", "[{a:1,'b':[2]}]").Status, 200u);
  const std::vector<std::string> rows = Rows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], "Calculator.Add|{\"n1\":1,\"n2\":2}|{\"Result\":3}");
  // Each factory has its own batch: rows come grouped by service.
  EXPECT_EQ(rows[1], "Calculator.Add|{}|{\"Failed\":\"Probably due to wrong input\"}");
  EXPECT_EQ(rows[2], "Counter.Fail|{\"message\":\"boom\"}|{\"EBusinessLayerException\":\"boom\"}");
  EXPECT_EQ(rows[3], "Echo.Echo|{\"value\":{\"a\":1,\"b\":[2]}}|{\"Result\":{\"a\":1,\"b\":[2]}}");
  // The other columns and the index of the table.
  EXPECT_EQ(fLog.DB().ExecuteNoExceptionInt64(
                "SELECT count(*) FROM ServiceLog WHERE Time>0 AND Session>=0 AND User=0"),
            4);
  EXPECT_GE(fLog.DB().ExecuteNoExceptionInt64(
                "SELECT count(*) FROM sqlite_master WHERE type='index' AND tbl_name='ServiceLog' "
                "AND sql LIKE '%MicroSec%'"),
            1);
}

TEST_F(ServiceLog, ExclusionsNoLogOptionsAndStopping) {
  // "Add" is excluded in every service, "Counter.Next" in its service only.
  Services().SetServiceLog(&fLog, nullptr, "Add, Counter.Next");
  Call(fServer, "POST", "root/Calculator.Add", "[1,2]");
  Call(fServer, "POST", "root/Counter.Next", "");
  Call(fServer, "POST", "root/Counter.Twice", "[2,\"!\"]");
  std::vector<std::string> rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], "Counter.Twice|{\"value\":2,\"suffix\":\"!\"}|{\"value\":4,\"text\":\"v4!\"}");
  // Secrets stay out of the row under the method's options.
  Services().GetService("Counter")->SetOptions({"Twice"}, {optNoLogInput, optNoLogOutput});
  Call(fServer, "POST", "root/Counter.Twice", "[2,\"!\"]");
  rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1], "Counter.Twice|{\"optNoLogInput\":true}|{\"optNoLogOutput\":true}");
  // No log server: nothing more is written.
  Services().SetServiceLog(nullptr);
  Call(fServer, "POST", "root/Counter.Twice", "[2,\"!\"]");
  EXPECT_EQ(Rows().size(), 2u);
}

TEST_F(ServiceLog, AServerWithoutLogTableIsRefused) {
  servicetest::TModel other;
  TSQLRestServer plain(&other);
  try {
    Services().SetServiceLog(&plain);
    FAIL() << "no log table";
  } catch (const EModelException& e) {
    EXPECT_NE(std::string(e.what()).find("SetServiceLog: Missing TSQLRecordServiceLog class in "
                                         "TSQLRestServer.Model"),
              std::string::npos)
        << e.what();
  }
}

TEST_F(ServiceLog, BatchThresholdAndRefusedRows) {
  TServiceLogBatch batch(fLog, 0);
  const RawUTF8 row = "{\"Method\":\"A.B\",\"Input\":{},\"Output\":{},\"MicroSec\":1}";
  for (size_t i = 0; i + 1 < TServiceLogBatch::SendRows; ++i) batch.Append(RawUTF8(row));
  EXPECT_EQ(batch.Pending(), TServiceLogBatch::SendRows - 1);
  EXPECT_EQ(fLog.DB().ExecuteNoExceptionInt64("SELECT count(*) FROM ServiceLog"), 0);
  batch.Append(RawUTF8(row));
  EXPECT_EQ(batch.Pending(), 0u);
  EXPECT_EQ(fLog.DB().ExecuteNoExceptionInt64("SELECT count(*) FROM ServiceLog"),
            int64_t(TServiceLogBatch::SendRows));
  // A row the log server refuses loses only itself.
  batch.Append(RawUTF8(row));
  batch.Append("{\"Method\":");
  batch.Append(RawUTF8(row));
  batch.Flush();
  EXPECT_EQ(batch.Refused(), 1u);
  EXPECT_EQ(fLog.DB().ExecuteNoExceptionInt64("SELECT count(*) FROM ServiceLog"),
            int64_t(TServiceLogBatch::SendRows) + 2);
}

}  // namespace
}  // namespace kav
