// TSQLVirtualTableModuleServerDB: the SQLite virtual-table module through
// which SQL run on a TSQLRestServerDB reaches the tables that a storage of
// their own serves (the server's virtual-table storages): joins, sub-queries,
// client SQL and SQL writes see their rows as those of any other table.
//
// A virtual table of this module names no arguments ("CREATE VIRTUAL TABLE
// T USING Storage"): its columns are the fields of the model's table, read
// again at each connection, its rowid the record ID. Reads ask the storage
// for its rows (by ID when SQL gives one) through its engine SELECT, writes
// go through its add, modify, delete and blob operations, so the storage's
// own checks, unique indexes and update events apply.
//
// Threads: calls come from SQLite while the server holds its database lock;
// the storage takes its own lock inside each call. Detach (done by the
// server before it goes) makes every later call fail with an error instead
// of reaching a freed server.
#pragma once

#include <memory>
#include <string_view>

#include "core/KavTypes.h"

struct sqlite3;

namespace kav {

class TSQLRestServerDB;

class TSQLVirtualTableModuleServerDB {
 public:
  // The module's name in SQL.
  static constexpr std::string_view ModuleName = "Storage";

  // Registers the module with the server's connection.
  explicit TSQLVirtualTableModuleServerDB(TSQLRestServerDB& aServer);
  ~TSQLVirtualTableModuleServerDB();
  TSQLVirtualTableModuleServerDB(const TSQLVirtualTableModuleServerDB&) = delete;
  TSQLVirtualTableModuleServerDB& operator=(const TSQLVirtualTableModuleServerDB&) = delete;

  // The server is going: the module is dropped from the connection and the
  // tables still connected answer "virtual table module detached".
  void Detach();

  // The statement creating the virtual table of a model table.
  static RawUTF8 CreateSQL(std::string_view TableName);

  struct TLink;

 private:
  std::shared_ptr<TLink> fLink;
};

}  // namespace kav
