// TSQLRestServerFullMemory: a REST server whose every table is an in-memory
// storage (TSQLRestStorageInMemory), the whole set persisted to one file as
// JSON or as KavLZ binary dumps.
//
// The file is replaced whole (a new file, synced, renamed over the old one):
// a write that fails leaves the old file and the tables marked modified, and
// the "Flush" service then answers an error. A file that exists but does not
// load makes the constructor raise EORMException: the server refuses to
// start rather than serve, and later save, empty tables over data it could
// not read.
//
// Threads: as any REST server once started; UpdateToFile takes each
// storage's lock in turn while dumping it.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "orm/TabrixModel.h"
#include "orm/TabrixRestServer.h"
#include "storage/TabrixStorageInMemory.h"

namespace kav {

class TSQLRestServerFullMemory : public TSQLRestServer {
  KAV_CLASS(TSQLRestServerFullMemory, TSQLRestServer, "Tabrix")
 public:
  // One in-memory storage per table of aModel (which must outlive the
  // server), no file.
  explicit TSQLRestServerFullMemory(TSQLModel* aModel, bool aHandleUserAuthentication = false);
  // The same, then the tables loaded from aFileName (when it exists) and
  // CreateMissingTables. Raises EORMException when the file does not load.
  TSQLRestServerFullMemory(TSQLModel* aModel, std::string_view aFileName, bool aBinaryFile = false,
                           bool aHandleUserAuthentication = false);
  // Writes the file (UpdateToFile) before the server goes.
  ~TSQLRestServerFullMemory() override;

  // A server with authentication on a model it owns: aTables plus the group
  // and user tables, the default groups, and one user aUserName (in the
  // "User" group) whose stored password hash is aHashedPassword.
  static std::unique_ptr<TSQLRestServerFullMemory> CreateWithOwnedAuthenticatedModel(
      const std::vector<const TClassInfo*>& aTables, std::string_view aUserName,
      std::string_view aHashedPassword, std::string_view aRoot = "root");

  // Drops every row, then loads the file when it exists; raises EORMException
  // when it exists and does not load.
  virtual void LoadFromFile();
  // Loads the tables from the full-memory file format; false when the
  // content does not load (tables read before the failure keep their rows).
  virtual bool LoadFromStream(TStream& aStream);
  bool LoadFromText(std::string_view aContent);
  // Writes the file when a storage is modified and a file name is set.
  // False (the file untouched, the storages still modified) when writing failed.
  virtual bool UpdateToFile();
  // Frees every storage's rows.
  virtual void DropDatabase();
  // Writes the full-memory file content.
  void SaveToStream(TStream& aStream);

  // The base server's work, storages for tables added to the model since,
  // then each empty table's InitializeTable.
  void CreateMissingTables(uint32_t UserVersion = 0,
                           TSQLInitializeTableOptions Options = {}) override;

  // The storage of a table class, null when the model does not hold it.
  TSQLRestStorageInMemory* Storage(const TClassInfo& aTable) const;
  TSQLRestStorageInMemory* StorageOf(int TableIndex) const;
  const RawUTF8& FileName() const { return fFileName; }
  bool BinaryFile() const { return fBinaryFile; }
  const TSQLModel& ORMModel() const { return *fORMModel; }

  // The "Flush" method service: PUT writes the file (UpdateToFile) and
  // answers 200, or 500 with the reason when writing failed.
  void Flush(TSQLRestServerURIContext& Ctxt);

  // Engine operations go straight to the table's storage; EngineAdd also
  // increments InternalState; EngineExec always fails.
  TID EngineAdd(int TableIndex, std::string_view SentData) override;
  bool EngineExec(std::string_view SQL) override;

 protected:
  RawUTF8 MainEngineSelect(std::string_view SQL, bool ForceAJAX, int64_t* RowCount) override;

 private:
  void CreateStorages();
  bool AnyModified() const;

  TSQLModel* fORMModel;
  std::unique_ptr<TSQLModel> fOwnedModel;
  RawUTF8 fFileName;
  bool fBinaryFile = false;
  int fStaticDataCount = 0;
  std::vector<TSQLRestStorageInMemory*> fStorage;  // by table index, owned by the base server
  std::mutex fFileLock;      // one load or save of the file at a time
  bool fLoadFailed = false;  // the file did not load: it is never written over
};

}  // namespace kav
