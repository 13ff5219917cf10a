// The SQLite-backed REST server: construction from a definition or with a
// model of its own, the functions the model's tables need, and the blobs of
// whole records.
#include <sqlite3.h>

#include "core/KavFormat.h"
#include "orm/TabrixModel.h"
#include "orm/TabrixPropInfo.h"
#include "storage/TabrixSQLite3RTree.h"
#include "storage/TabrixSQLite3VirtualTable.h"
#include "storage/TabrixSQLite3Server.h"

namespace kav {

// Builds servers from a connection definition or around a model they own, prepares the connection
// for special tables, and moves the blob fields of whole records. The engine set-up runs during
// construction; a storage attached later registers the virtual table module itself if that was not
// needed before. Both blob methods find the table by the record's class, then go either field by
// field to a static storage or through one cached SQL statement under the database lock.
TSQLRestServerDB::TSQLRestServerDB(const ISQLRestServerModel* aModel,
                                   const TKavConnectionDefinition& Definition,
                                   bool aHandleUserAuthentication)
    : TSQLRestServerDB(aModel, Definition.ServerName, aHandleUserAuthentication,
                       Definition.Password) {}

std::unique_ptr<TSQLRestServerDB> TSQLRestServerDB::CreateWithOwnModel(
    const std::vector<const TClassInfo*>& Tables, const RawUTF8& aDBFileName,
    bool aHandleUserAuthentication, std::string_view aRoot, const RawUTF8& aPassword) {
  auto model = std::make_unique<TSQLModel>(Tables, aRoot);
  auto server = std::make_unique<TSQLRestServerDB>(model.get(), aDBFileName,
                                                   aHandleUserAuthentication, aPassword);
  // Handed over only once the server exists: if its constructor throws, the local pointer still
  // frees the model.
  server->fOwnModel = std::move(model);
  return server;
}

std::unique_ptr<TSQLRestServerDB> TSQLRestServerDB::CreateWithOwnModel(
    const std::vector<const TClassInfo*>& Tables, bool aHandleUserAuthentication) {
  auto model = std::make_unique<TSQLModel>(Tables, "root");
  auto server = std::make_unique<TSQLRestServerDB>(model.get(), aHandleUserAuthentication);
  server->fOwnModel = std::move(model);
  return server;
}

void TSQLRestServerDB::DefinitionTo(TKavConnectionDefinition& Definition) const {
  Definition.Kind = ClassName();
  Definition.ServerName = fDB->FileName();
  Definition.Password = fDB->Password();
}

void TSQLRestServerDB::InitializeEngine() {
  for (int i = 0; i < Model().TablesCount(); i++) {
    const TSQLModelRecordProperties* props = Model().TableProps(i);
    // One module serves all virtual tables of the server, so a second table of these kinds adds no
    // further entry.
    if (props && (props->Kind == rCustomAutoID || props->Kind == rCustomForcedID) &&
        fRegisteredVirtualTableModules.empty())
      fRegisteredVirtualTableModules.push_back(
          std::make_unique<TSQLVirtualTableModuleServerDB>(*this));
    if (!props || props->Kind != rRTree) continue;
    // The coordinates are the class's fields: a minimum and a maximum per
    // dimension.
    const int dims = props->Props.Fields().Count() / 2;
    // Four coordinate fields, for example, make two dimensions, and the function then expects
    // blobs of 32 bytes.
    RegisterRTreeFunction(fDB->DB(), RTreeSQLFunctionName(Model().TableName(i)), dims);
  }
}

void TSQLRestServerDB::VirtualTableRegister(int TableIndex, std::unique_ptr<TSQLRest> Storage,
                                            bool ForcedID) {
  CheckNotServing("VirtualTableRegister");
  // A table's kind can be changed only through TSQLModel, so another implementation of the model
  // leaves props null and ends in the exception below.
  const auto* model = dynamic_cast<const TSQLModel*>(&Model());
  TSQLModelRecordProperties* props = model ? model->TableProps(TableIndex) : nullptr;
  if (!props || !Storage)
    throw EORMException(FormatUTF8("%.VirtualTableRegister(%)", {ClassName(), TableIndex}));
  if (props->Kind != rSQLite3 && props->Kind != rCustomAutoID && props->Kind != rCustomForcedID)
    throw EORMException(FormatUTF8("%.VirtualTableRegister: % is a full-text or R-Tree table",
                                   {ClassName(), Model().TableName(TableIndex)}));
  if (GetStaticStorage(TableIndex) || GetVirtualStorage(TableIndex))
    throw EORMException(FormatUTF8("%.VirtualTableRegister: % already has a storage",
                                   {ClassName(), Model().TableName(TableIndex)}));
  // The checks are all done by now: from here on the server holds the storage, and the model's
  // kind is changed to match it.
  SetTableStorage(TableIndex, std::move(Storage), sVirtualTable);
  if (ForcedID)
    props->SetKind(rCustomForcedID);
  else if (props->Kind == rSQLite3)
    props->SetKind(rCustomAutoID);
  if (fRegisteredVirtualTableModules.empty())
    fRegisteredVirtualTableModules.push_back(
        std::make_unique<TSQLVirtualTableModuleServerDB>(*this));
  // Columns cached for the table before this call may not be those of the new storage.
  InvalidateTables();
}

// Compares class descriptors by address, so a record of a derived class does not match its
// parent's table and gives -1.
int TSQLRestServerDB::RecordTableIndex(const TSQLRecord& Value) const {
  for (int i = 0; i < Model().TablesCount(); i++)
    if (Model().TableClass(i) == &Value.ClassInfo()) return i;
  return -1;
}

bool TSQLRestServerDB::RetrieveBlobFields(TSQLRecord& Value) {
  const int t = RecordTableIndex(Value);
  if (t < 0) return false;
  const TSQLRecordProperties& props = Value.RecordProps();
  if (TSQLRest* storage = GetStaticStorage(t)) {
    if (Value.ID().Value <= 0 || props.BlobFields.empty()) return false;
    for (const TSQLPropInfo* f : props.BlobFields) {
      RawByteString bytes;
      // Stops at the first failure, with the fields before it already changed in Value.
      if (!storage->EngineFetchBlob(t, Value.ID(), f->Name(), bytes)) return false;
      TSQLVar v;
      // An empty result is set as a null here, whereas the SQL path below tells null and empty
      // apart by the column type.
      v.VType = bytes.empty() ? ftNull : ftBlob;
      v.VBlob = bytes.data();
      v.VBlobLen = uint32_t(bytes.size());
      f->SetFieldSQLVar(&Value, v);
    }
    return true;
  }
  if (Value.ID().Value <= 0 || props.BlobFields.empty()) return false;
  RawUTF8 sql = "SELECT " + props.SQLTableRetrieveBlobFields + " FROM " +
                RawUTF8(Model().TableName(t)) + " WHERE ROWID=?;";
  TSQLDatabaseLock lock(*fDB, sql);
  try {
    TSQLRequest& r = Cached(sql);
    r.Bind(1, Value.ID().Value);
    const bool found = r.Step() == SQLITE_ROW;
    if (found)
      for (size_t i = 0; i < props.BlobFields.size(); i++) {
        // Has to live until SetFieldSQLVar returns, since v only points into it.
        const RawByteString bytes = r.FieldBlob(int(i));
        TSQLVar v;
        v.VType = r.FieldType(int(i)) == SQLITE_NULL ? ftNull : ftBlob;
        v.VBlob = bytes.data();
        v.VBlobLen = uint32_t(bytes.size());
        props.BlobFields[i]->SetFieldSQLVar(&Value, v);
      }
    ReleaseStatement(nullptr, found ? "blob fields" : "no row");
    return found;
  } catch (const std::exception& e) {
    // A statement that is still current was not released before the exception, and the next user
    // of the cache must not find it half read.
    if (fStatement) ReleaseStatement(&e);
    return false;
  }
}

bool TSQLRestServerDB::UpdateBlobFields(const TSQLRecord& Value) {
  const int t = RecordTableIndex(Value);
  if (t < 0)
    throw EModelException(
        FormatUTF8("%.UpdateBlobFields: % is not part of the model", {ClassName(), Value.ClassName()}));
  const TSQLRecordProperties& props = Value.RecordProps();
  if (TSQLRest* storage = GetStaticStorage(t)) {
    if (Value.ID().Value <= 0) return false;
    for (const TSQLPropInfo* f : props.BlobFields) {
      TSQLVar v;
      RawByteString temp;
      f->GetFieldSQLVar(&Value, v, temp);
      if (!storage->EngineStoreBlob(t, Value.ID(), f->Name(), temp)) return false;
    }
    return true;
  }
  if (Value.ID().Value <= 0) return false;
  // Nothing to write counts as success, where RetrieveBlobFields answers false for the same class.
  if (props.BlobFields.empty()) return true;
  // Declared outside the try block, because the release in the catch handler still logs this text
  // through a view.
  RawUTF8 sql = "UPDATE " + RawUTF8(Model().TableName(t)) + " SET " +
                props.SQLTableUpdateBlobFields + " WHERE ROWID=?;";
  TSQLDatabaseLock lock(*fDB, sql);
  try {
    TSQLRequest& r = Cached(sql);
    int param = 1;
    for (const TSQLPropInfo* f : props.BlobFields) {
      TSQLVar v;
      RawByteString temp;
      f->GetFieldSQLVar(&Value, v, temp);
      // A blob without content is written as NULL.
      if (v.VType == ftBlob && v.VBlobLen > 0)
        r.BindBlob(param, std::string_view(static_cast<const char*>(v.VBlob), v.VBlobLen));
      else
        r.BindNull(param);
      param++;
    }
    // param is now one past the last blob, which is the place of the ROWID: 3 when there are two
    // blobs.
    r.Bind(param, Value.ID().Value);
    TWritten written;
    // StepWrite has released the statement whatever its result, so returning here leaves nothing
    // pending. Zero changes means that no row has this ID.
    if (!StepWrite(r, sql, &written) || written.Changes != 1) return false;
  } catch (const std::exception& e) {
    if (fStatement) ReleaseStatement(&e);
    return false;
  }
  return true;
}

}  // namespace kav
