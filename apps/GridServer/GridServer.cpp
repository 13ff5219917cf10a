#include "GridServer.h"

#include "SampleRecord.h"
#include "apps/Common/ProgramConsole.h"
#include "apps/Common/ProgramFiles.h"
#include "log/KavLog.h"
#include "net/TabrixHttpServer.h"
#include "orm/TabrixModel.h"
#include "orm/TabrixRestContext.h"
#include "storage/TabrixSQLite3.h"

namespace kav {

namespace {

// The browser grid page: the files of the "grid" folder beside the program.
void ServeGridPage(TSQLRestServerURIContext& Ctxt) {
  Ctxt.ReturnFileFromFolder(ProgramFolder() + "grid", true, "index.html");
}

}  // namespace

void GridServerLogOff() {
  TKavLogFamily& log = TSQLLog::Family();
  log.SetLevel({});
  log.SetEchoToConsole({});
}

TGridServer::TGridServer(const TProgramOptions& Options, const RawUTF8& DatabaseFile)
    : fScheme(Options.Scheme()) {
  fModel = std::make_unique<TSQLModel>(
      std::vector<const TClassInfo*>{&TSQLSampleRecord::StaticClassInfo()}, "root");
  fDB = std::make_unique<TSQLRestServerDB>(fModel.get(), DatabaseFile, false);
  TSQLRestServerURIPagingParameters paging = fDB->URIPagingParameters();
  paging.StartIndex = "START=";
  paging.Results = "LIMIT=";
  paging.SendTotalRowsCountFmt = ",\"total\":%";
  fDB->SetURIPagingParameters(paging);
  fDB->ServiceMethodRegister("grid", ServeGridPage, true);
  fDB->CreateMissingTables(0);
  fServer = std::make_unique<TSQLHttpServer>(ListenText(Options),
                                             std::vector<TSQLRestServer*>{fDB.get()}, "+",
                                             useHttpApiRegisteringURI, 32, Options.Security(),
                                             "", "", Options.Https);
  fServer->SetAccessControlAllowOrigin("*");
}

TGridServer::~TGridServer() {
  // Serving stops first, then the database closes, then the model goes.
  fServer.reset();
  fDB.reset();
  fModel.reset();
}

RawUTF8 TGridServer::BoundPort() const { return fServer->BoundPort(); }

std::string TGridServer::GridAddress() const {
  return std::string(fScheme) + "://localhost:" + BoundPort() + "/root/grid";
}

bool TGridServer::ShowLogs() {
  if (fLogsShown) return false;
  fLogsShown = true;
  ConsoleLightGrey();
  // Level and echo are atomics of the family: request threads see the change
  // at their next line.
  TKavLogFamily& log = TSQLLog::Family();
  log.SetLevel(LOG_VERBOSE);
  log.SetEchoToConsole(LOG_VERBOSE);
  return true;
}

}  // namespace kav
