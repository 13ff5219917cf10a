/*
 * Serves a model's tables from memory and keeps them in one file. CreateStorages makes one storage
 * per table; fStorage holds plain pointers by table index while the base server owns the objects,
 * and adds, selects, loads and saves reach the rows through it. LoadFromFile ends in LoadFromText,
 * and UpdateToFile writes through SaveToStream in the same format, chosen by fBinaryFile.
 * fFileLock serialises both, and fLoadFailed, set by a failed load, bars later saves. With a file
 * name, the constructor loads before CreateMissingTables, so initial rows go only into tables the
 * file left empty.
 */
#include "storage/TabrixFullMemoryServer.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "compress/KavLZStream.h"
#include "core/KavAtomicFile.h"
#include "core/KavCase.h"
#include "core/KavClock.h"
#include "core/KavDateTime.h"
#include "core/KavFormat.h"
#include "core/KavJSONReader.h"
#include "core/KavSelectStatement.h"
#include "core/KavTextWriter.h"
#include "log/KavLog.h"
#include "orm/TabrixAuthUser.h"
#include "orm/TabrixMonitorText.h"
#include "orm/TabrixRecordAuth.h"
#include "orm/TabrixRecordProperties.h"
#include "orm/TabrixRestContext.h"
#include "orm/TabrixTable.h"

namespace kav {
namespace {

TKavLog* Log() { return TSQLLog::Add(); }

// Texts of the binary file: a 32-bit little-endian length, then the bytes.
void WriteFileText(TStream& S, std::string_view Text) {
  // Shifting fixes the byte order whatever the machine: a text of 26 bytes gets the length 1A 00
  // 00 00.
  uint8_t len[4] = {uint8_t(Text.size()), uint8_t(Text.size() >> 8), uint8_t(Text.size() >> 16),
                    uint8_t(Text.size() >> 24)};
  S.WriteBuffer(len, 4);
  if (!Text.empty()) S.WriteBuffer(Text.data(), Text.size());
}

// A text read back longer than 255 bytes, or empty, counts as empty.
bool ReadFileText(std::string_view Data, size_t& Pos, RawUTF8& Text) {
  Text.clear();
  // Pos must not be past the end: the unsigned subtraction would wrap and the test would let the
  // read through.
  if (Data.size() - Pos < 4) return false;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(Data.data() + Pos);
  uint32_t len = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  Pos += 4;
  if (len == 0 || len > 255) return true;
  if (Data.size() - Pos < len) return false;
  Text.assign(Data.substr(Pos, len));
  Pos += len;
  return true;
}

const char* SkipBlanks(const char* P, const char* End) {
  while (P < End && (*P == ' ' || *P == '\t' || *P == '\r' || *P == '\n')) P++;
  return P;
}

// The record access InitializeTable works with.
class TFullMemoryRecordAccess : public ISQLRestRecordAccess {
 public:
  explicit TFullMemoryRecordAccess(TSQLRestServerFullMemory& aServer) : fServer(aServer) {}
  TTimeLog GetServerTimestamp() const override { return fServer.ServerTimeStamp(); }
  std::unique_ptr<TSQLTable> MultiFieldValues(const TClassInfo& aTable, std::string_view aFieldsCSV,
                                              std::string_view aWhereClause) override {
    TSQLRestStorageInMemory* storage = fServer.Storage(aTable);
    if (!storage) return nullptr;
    RawUTF8 sql = fServer.ORMModel().SQLFromSelectWhere(
        {&aTable}, aFieldsCSV.empty() ? std::string_view("*") : aFieldsCSV, aWhereClause);
    RawUTF8 json = storage->EngineSelect(sql, true);
    if (json.empty()) return nullptr;
    return std::make_unique<TSQLTableJSON>(std::vector<const TClassInfo*>{&aTable}, sql, json);
  }
  bool CreateSQLIndex(const TClassInfo&, const std::vector<RawUTF8>&, bool) override {
    return true;  // unique fields have their hash indexes; other searches scan
  }
  TID AddRecord(TSQLRecord& aValue) override {
    const int table = fServer.ORMModel().GetTableIndex(aValue.ClassInfo());
    if (table < 0) return TID(0);
    // The ID goes into the JSON only when it is already positive. The ID the engine returns is
    // then set on the record, unless it is 0 or less.
    const TID id =
        fServer.EngineAdd(table, aValue.GetJSONValues(true, int64_t(aValue.ID()) > 0, soInsert));
    if (int64_t(id) > 0) aValue.SetID(id);
    return id;
  }
  bool HandlesAuthentication() const override { return fServer.HandleAuthentication(); }
  int TableIndexOf(const TClassInfo& aTable) const override {
    return fServer.ORMModel().GetTableIndexInheritsFrom(aTable);
  }

 private:
  TSQLRestServerFullMemory& fServer;
};

}  // namespace

TSQLRestServerFullMemory::TSQLRestServerFullMemory(TSQLModel* aModel,
                                                   bool aHandleUserAuthentication)
    : TSQLRestServer(aModel, aHandleUserAuthentication), fORMModel(aModel) {
  SetGrowableModel(aModel);
  CreateStorages();
  ServiceMethodRegister("Flush", [this](TSQLRestServerURIContext& c) { Flush(c); });
  // Users and groups are read through the engine operations of this server
  // (attached by Start when it authenticates).
}

// The delegated constructor has finished when LoadFromFile runs, so an exception from it makes C++
// run the destructor, and with it UpdateToFile. fLoadFailed, set before the throw, is what keeps
// that last save off the file. The name and the format must be set before the load, which reads
// both.
TSQLRestServerFullMemory::TSQLRestServerFullMemory(TSQLModel* aModel, std::string_view aFileName,
                                                   bool aBinaryFile,
                                                   bool aHandleUserAuthentication)
    : TSQLRestServerFullMemory(aModel, aHandleUserAuthentication) {
  fFileName.assign(aFileName);
  fBinaryFile = aBinaryFile;
  LoadFromFile();
  CreateMissingTables(0, {});
}

TSQLRestServerFullMemory::~TSQLRestServerFullMemory() {
  // No call may run while the file is written for the last time.
  Shutdown();
  // Inside a destructor this call reaches this class's UpdateToFile, not an override in a derived
  // class. A failed write is only logged, as the result is not used here.
  UpdateToFile();
}

std::unique_ptr<TSQLRestServerFullMemory>
TSQLRestServerFullMemory::CreateWithOwnedAuthenticatedModel(
    const std::vector<const TClassInfo*>& aTables, std::string_view aUserName,
    std::string_view aHashedPassword, std::string_view aRoot) {
  std::vector<const TClassInfo*> tables = aTables;
  auto model = std::make_unique<TSQLModel>(tables, aRoot);
  const int groups = model->AddTableInherited(TSQLAuthGroup::StaticClassInfo());
  const int users = model->AddTableInherited(TSQLAuthUser::StaticClassInfo());
  // The server takes the plain pointer first; moving the unique_ptr afterwards leaves the model at
  // the same address, so fORMModel stays valid.
  auto server = std::make_unique<TSQLRestServerFullMemory>(model.get(), true);
  server->fOwnedModel = std::move(model);
  std::vector<TAuthGroupData> defaultGroups;
  std::vector<TAuthUserData> defaultUsers;
  RawUTF8 warning;
  // Only the default groups are inserted below: defaultUsers is filled by the call but left aside,
  // the one user being aUserName.
  DefaultAuthRows(groups, users, defaultGroups, defaultUsers, warning);
  TSQLRestStorageInMemory& g = *server->fStorage[size_t(groups)];
  TID userGroup(0);
  for (const TAuthGroupData& d : defaultGroups) {
    auto rec = TSQLRecord::CreateInstanceOf(g.StoredClass());
    auto* group = static_cast<TSQLAuthGroup*>(rec.get());
    group->Ident = d.Ident;
    group->SessionTimeout = d.SessionTimeout;
    group->AccessRights = AccessRightsText(d.AccessRights);
    TID id = g.AddOne(std::move(rec), false, {});
    // Links the user to its group below; stays 0 when no default group is named User.
    if (SameIdentifier(d.Ident, "User")) userGroup = id;
  }
  TSQLRestStorageInMemory& u = *server->fStorage[size_t(users)];
  auto rec = TSQLRecord::CreateInstanceOf(u.StoredClass());
  auto* user = static_cast<TSQLAuthUser*>(rec.get());
  user->LogonName.assign(aUserName);
  user->DisplayName.assign(aUserName);
  user->PasswordHashHexa.assign(aHashedPassword);
  user->GroupRights = userGroup;
  u.AddOne(std::move(rec), false, {});
  return server;
}

// Can run again after the model has grown: resize keeps the pointers already there, and only null
// slots get a storage. With 3 tables served and 2 added, indexes 0 to 2 are passed over, 3 and 4
// are created.
void TSQLRestServerFullMemory::CreateStorages() {
  fStorage.resize(size_t(fORMModel->TablesCount()), nullptr);
  for (int i = 0; i < fORMModel->TablesCount(); i++) {
    if (fStorage[size_t(i)]) continue;
    auto storage = std::make_unique<TSQLRestStorageInMemory>(fORMModel->Tables(i), this);
    storage->SetStorageLockShouldIncreaseOwnerInternalState(true);
    fStorage[size_t(i)] = storage.get();
    SetTableStorage(i, std::move(storage), sStaticDataTable);
    fStaticDataCount++;
  }
}

void TSQLRestServerFullMemory::CreateMissingTables(uint32_t UserVersion,
                                                   TSQLInitializeTableOptions Options) {
  TSQLRestServer::CreateMissingTables(UserVersion, Options);
  // Tables added to the model need their storage before the loop below calls Count on it.
  CreateStorages();
  TFullMemoryRecordAccess access(*this);
  for (TSQLRestStorageInMemory* s : fStorage)
    if (s->Count() == 0) {
      std::unique_ptr<TSQLRecord> prototype = TSQLRecord::CreateInstanceOf(s->StoredClass());
      prototype->InitializeTable(access, {}, Options);
    }
}

TSQLRestStorageInMemory* TSQLRestServerFullMemory::Storage(const TClassInfo& aTable) const {
  return StorageOf(fORMModel->GetTableIndex(aTable));
}

// Gives null for a negative index, which is how the model reports an unknown table, and for an
// index past the last storage.
TSQLRestStorageInMemory* TSQLRestServerFullMemory::StorageOf(int TableIndex) const {
  return TableIndex >= 0 && size_t(TableIndex) < fStorage.size() ? fStorage[size_t(TableIndex)]
                                                                 : nullptr;
}

bool TSQLRestServerFullMemory::AnyModified() const {
  for (TSQLRestStorageInMemory* s : fStorage)
    if (s->Modified()) return true;
  return false;
}

void TSQLRestServerFullMemory::DropDatabase() {
  for (TSQLRestStorageInMemory* s : fStorage) s->DropValues();
}

// --- the file -----------------------------------------------------------------------------

void TSQLRestServerFullMemory::LoadFromFile() {
  if (fFileName.empty()) return;
  std::lock_guard<std::mutex> lock(fFileLock);
  struct stat st;
  if (stat(fFileName.c_str(), &st) != 0) {
    if (errno == ENOENT) return;  // no file yet: empty tables
    fLoadFailed = true;
    throw EORMException(FormatUTF8("%.LoadFromFile(%): %", {ClassName(), fFileName,
                                                             strerror(errno)}));
  }
  bool loaded = false;
  try {
    TMemoryStream m;
    m.LoadFromFile(fFileName);
    // Rows are dropped only once the file has been read: if reading raises, the tables still hold
    // what they had.
    DropDatabase();
    loaded = LoadFromStream(m);
  } catch (const EKavException& e) {
    Log()->Log(sllError, "%.LoadFromFile(%): %", ClassName(), fFileName, e.Message());
  }
  if (!loaded) {
    // The file is kept, and never overwritten by this server: it may hold
    // data that a repaired file, or another version, reads back.
    fLoadFailed = true;
    throw EORMException(FormatUTF8(
        "%.LoadFromFile: % does not load as % content: the file is kept as it is; repair it "
        "or move it aside to start with empty tables",
        {ClassName(), fFileName, fBinaryFile ? "binary" : "JSON"}));
  }
  // The tables now match the file, so UpdateToFile has nothing to write until a later change sets
  // a flag.
  for (TSQLRestStorageInMemory* s : fStorage) s->SetModified(false);
}

bool TSQLRestServerFullMemory::LoadFromStream(TStream& aStream) {
  TMemoryStream m;
  // A memory stream is parsed in place from its current position, which does not move; other
  // streams are first copied whole into m.
  if (auto* mem = dynamic_cast<TMemoryStream*>(&aStream)) {
    return LoadFromText(std::string_view(static_cast<const char*>(mem->Memory()) +
                                             size_t(mem->Position()),
                                         size_t(mem->Size() - mem->Position())));
  }
  m.LoadFromStream(aStream);
  return LoadFromText(std::string_view(static_cast<const char*>(m.Memory()), size_t(m.Size())));
}

bool TSQLRestServerFullMemory::LoadFromText(std::string_view aContent) {
  if (fBinaryFile) {
    size_t pos = 0;
    RawUTF8 name;
    // The header is the class name plus 00, so content in another format fails here before any
    // table is loaded.
    if (!ReadFileText(aContent, pos, name) || name != RawUTF8(ClassName()) + "00") return false;
    while (pos < aContent.size()) {
      if (!ReadFileText(aContent, pos, name)) return false;
      RawByteString dump;
      // pos moves past the dump before the table is looked up, so an unknown table can be skipped
      // and the loop resumes at the next name. No table count is stored: the loop ends at the end
      // of the content.
      if (!KavLZStreamRead(aContent.data(), aContent.size(), pos, KAVLZ_MAGIC_MEMSTORAGE, dump))
        return false;
      TSQLRestStorageInMemory* s = StorageOf(fORMModel->GetTableIndex(name));
      if (!s) {
        // A table this model no longer holds: its rows cannot be served,
        // but the tables after it still load.
        Log()->Log(sllWarning, "%.LoadFromStream: unknown table % skipped", ClassName(), name);
        continue;
      }
      TStorageLockScope storageLock(*s, true);
      if (!s->LoadFromBinaryContent(dump)) return false;
    }
    return true;
  }
  const char* p = aContent.data();
  const char* end = p + aContent.size();
  p = SkipBlanks(p, end);
  if (p == end || *p != '[') return false;
  p = SkipBlanks(p + 1, end);
  if (p < end && *p == ']') return SkipBlanks(p + 1, end) == end;
  while (p < end) {
    if (*p != '{') return false;
    p = SkipBlanks(p + 1, end);
    const char* nameEnd = TTextWriter::SkipJSONValue(p, end);
    // A length of at least 2 makes the opening and closing quotes two distinct characters. For
    // "Ab", nameEnd - p is 4 and the name takes the 2 characters between, without unescaping.
    if (p == end || *p != '"' || nameEnd - p < 2 || nameEnd[-1] != '"') return false;
    RawUTF8 name(p + 1, size_t(nameEnd - p - 2));
    p = SkipBlanks(nameEnd, end);
    if (p == end || *p != ':') return false;
    p = SkipBlanks(p + 1, end);
    const char* valueEnd = TTextWriter::SkipJSONValue(p, end);
    if (valueEnd == p) return false;
    std::string_view value(p, size_t(valueEnd - p));
    if (TSQLRestStorageInMemory* s = StorageOf(fORMModel->GetTableIndex(name))) {
      if (!s->LoadFromJSON(value)) return false;
    } else {
      Log()->Log(sllWarning, "%.LoadFromStream: unknown table % skipped", ClassName(), name);
    }
    p = SkipBlanks(valueEnd, end);
    if (p == end || *p != '}') return false;
    p = SkipBlanks(p + 1, end);
    if (p < end && *p == ',') {
      // Another object must follow the comma: a closing bracket here fails the brace test above,
      // and content that stops here leaves the loop and returns false.
      p = SkipBlanks(p + 1, end);
      continue;
    }
    if (p < end && *p == ']') return SkipBlanks(p + 1, end) == end;
    return false;
  }
  return false;
}

// Must stay in step with LoadFromText. Tables A and B give [{"A":...},{"B":...}] in JSON. This
// method takes no storage lock itself; UpdateToFile holds them around the call.
void TSQLRestServerFullMemory::SaveToStream(TStream& aStream) {
  if (fBinaryFile) {
    WriteFileText(aStream, RawUTF8(ClassName()) + "00");
    for (TSQLRestStorageInMemory* s : fStorage) {
      WriteFileText(aStream, s->StoredClassRecordProps().SQLTableName());
      s->SaveToBinary(aStream);
    }
    return;
  }
  aStream.WriteText("[");
  for (size_t i = 0; i < fStorage.size(); i++) {
    if (i) aStream.WriteText(",");
    aStream.WriteText("{\"");
    aStream.WriteText(fStorage[i]->StoredClassRecordProps().SQLTableName());
    aStream.WriteText("\":");
    fStorage[i]->SaveToJSON(aStream, true);
    aStream.WriteText("}");
  }
  aStream.WriteText("]");
}

bool TSQLRestServerFullMemory::UpdateToFile() {
  if (fFileName.empty()) return true;
  // One writer at a time: two saves racing to rename could leave the older
  // content in place after the newer one was acknowledged.
  std::lock_guard<std::mutex> lock(fFileLock);
  // Tested before AnyModified, so a server whose load failed reports false even with nothing to
  // write, and Flush then answers 500.
  if (fLoadFailed) {
    Log()->Log(sllError, "%.UpdateToFile: % did not load and is kept as it is", ClassName(),
               fFileName);
    return false;
  }
  if (!AnyModified()) return true;
  const int64_t start = GetTickCountUs();
  // Each storage is dumped under its own lock and its flag cleared there; a
  // failed write sets the flags back, so the next save writes again.
  std::vector<TSQLRestStorageInMemory*> dumped;
  try {
    TAtomicFileWriter out(fFileName);
    {
      // The locks pile up here and are released together after SaveToStream, so the file shows all
      // tables at one moment.
      std::vector<std::unique_ptr<TStorageLockScope>> locks;
      for (TSQLRestStorageInMemory* s : fStorage) {
        locks.push_back(std::make_unique<TStorageLockScope>(*s, false));
        // Only storages that were modified are remembered, so a failure does not flag the others.
        // The flag is cleared under the lock: a change made once the locks are gone sets it again
        // and goes into the next save.
        if (s->Modified()) dumped.push_back(s);
        s->SetModified(false);
      }
      SaveToStream(out);
    }
    // Runs after the locks are released, so the tables are usable again while the file is put in
    // place.
    out.Commit();
  } catch (const std::exception& e) {
    for (TSQLRestStorageInMemory* s : dumped) s->SetModified(true);
    Log()->Log(sllError, "%.UpdateToFile(%) failed: %", ClassName(), fFileName, e.what());
    return false;
  }
  Log()->Log(sllDB, "UpdateToFile done in %", MicroSecText(uint64_t(GetTickCountUs() - start)));
  return true;
}

void TSQLRestServerFullMemory::Flush(TSQLRestServerURIContext& Ctxt) {
  if (Ctxt.Method != mPUT) return;
  // Also true when nothing was modified or no file name is set, so a 200 does not prove that a
  // file was written.
  if (UpdateToFile())
    Ctxt.Success(200);
  else
    Ctxt.Error("Flush: the file could not be written", 500);
}

// --- engine operations --------------------------------------------------------------------

TID TSQLRestServerFullMemory::EngineAdd(int TableIndex, std::string_view SentData) {
  TSQLRestStorageInMemory* s = StorageOf(TableIndex);
  if (!s) return TID(0);
  // Counted before the storage runs, so a row it refuses still raises InternalState, while an
  // unknown table does not.
  InternalState.fetch_add(1, std::memory_order_relaxed);
  return s->EngineAdd(TableIndex, SentData);
}

bool TSQLRestServerFullMemory::EngineExec(std::string_view SQL) {
  (void)SQL;
  return false;
}

RawUTF8 TSQLRestServerFullMemory::MainEngineSelect(std::string_view SQL, bool ForceAJAX,
                                                   int64_t* RowCount) {
  // A SELECT reaching the server itself goes to the storage of the table it
  // names, which answers it or not.
  TSelectStatement stmt;
  // Only TableName is used from this parse, and the callback answers 0 whatever it is asked; the
  // storage receives the SQL text itself.
  if (!stmt.Parse(SQL, [](std::string_view) { return 0; })) {
    if (RowCount) *RowCount = 0;
    return {};
  }
  TSQLRestStorageInMemory* s = StorageOf(fORMModel->GetTableIndex(stmt.TableName));
  if (!s) {
    if (RowCount) *RowCount = 0;
    return {};
  }
  return s->EngineSelect(SQL, ForceAJAX, RowCount);
}

}  // namespace kav
