// The grid server's objects: the model with its one table, the SQLite REST
// server on the database beside the program, and the HTTP server that
// publishes it. They are created in that order and freed in the reverse
// order (HTTP server, REST server, model), whatever front-end shows them.
//
// Created, shown and freed on the main thread; requests run on the HTTP
// server's worker threads. ShowLogs may be called while requests log.
#pragma once

#include <memory>
#include <string>

#include "apps/Common/ProgramOptions.h"
#include "core/KavTypes.h"

namespace kav {

class TSQLModel;
class TSQLRestServerDB;
class TSQLHttpServer;

// The window's texts, shared by the window and the console front-end.
inline constexpr const char* GRID_CAPTION = "Tabrix ExtJS HTTP Server";
inline constexpr const char* GRID_STATUS = "HTTP Server is running...";

class TGridServer {
 public:
  // Creates Model, DB (the database file ProgramSibling(".db3"), no
  // authentication, "START="/"LIMIT=" paging with the total, missing tables
  // created) and Server (32 threads, any origin). An exception leaves
  // nothing behind: what was created is freed in reverse order.
  TGridServer(const TProgramOptions& Options, const RawUTF8& DatabaseFile);
  ~TGridServer();
  TGridServer(const TGridServer&) = delete;
  TGridServer& operator=(const TGridServer&) = delete;

  // The address of the grid page, for the console and the window.
  std::string GridAddress() const;
  RawUTF8 BoundPort() const;
  // Every log level to the log file and echoed to the console, from now on;
  // only the first call does something. True when it did.
  bool ShowLogs();
  bool LogsShown() const { return fLogsShown; }

 private:
  std::unique_ptr<TSQLModel> fModel;
  std::unique_ptr<TSQLRestServerDB> fDB;
  std::unique_ptr<TSQLHttpServer> fServer;
  const char* fScheme;
  bool fLogsShown = false;
};

// Logging stays off until ShowLogs: no level, no echo, no file.
void GridServerLogOff();

}  // namespace kav
