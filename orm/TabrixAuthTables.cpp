/*
 * Reads the accounts and groups that sessions need out of the server's own tables and copies them
 * into plain structures. ForServer locates both tables in the model, and each lookup then asks the
 * server for JSON, fills a temporary record of the table's class and copies its fields. The two
 * user lookups meet in UserFromJSON, which also fetches the blob, while groups take a shorter path
 * of their own. The adapter keeps references to the server and model, so both must outlive it.
 */
#include "orm/TabrixAuthTables.h"

#include "core/KavTextWriter.h"
#include "orm/TabrixModel.h"
#include "orm/TabrixRecordAuth.h"
#include "orm/TabrixRecordProperties.h"
#include "orm/TabrixRestServer.h"
#include "orm/TabrixTable.h"

namespace kav {

// The indexes are used unchecked and must name a TSQLAuthUser and a TSQLAuthGroup table, or
// descendants: the static casts made after each fill depend on it. ForServer obtains them by an
// inheritance search.
TSQLRestServerAuthUsers::TSQLRestServerAuthUsers(TSQLRestServer& aServer, const TSQLModel& aModel,
                                                 int aUserTable, int aGroupTable)
    : fServer(aServer),
      fModel(aModel),
      fUserTable(aUserTable),
      fGroupTable(aGroupTable),
      fUserClass(&aModel.Tables(aUserTable)),
      fGroupClass(&aModel.Tables(aGroupTable)) {}

std::unique_ptr<TSQLRestServerAuthUsers> TSQLRestServerAuthUsers::ForServer(
    TSQLRestServer& aServer) {
  const auto* model = dynamic_cast<const TSQLModel*>(&aServer.Model());
  if (!model) return nullptr;
  const int users = model->GetTableIndexInheritsFrom(TSQLAuthUser::StaticClassInfo());
  const int groups = model->GetTableIndexInheritsFrom(TSQLAuthGroup::StaticClassInfo());
  if (users < 0 || groups < 0) return nullptr;
  return std::make_unique<TSQLRestServerAuthUsers>(aServer, *model, users, groups);
}

bool TSQLRestServerAuthUsers::UserFromJSON(std::string_view JSON, bool Expanded,
                                           std::string_view SQL, TAuthUserData& User) {
  // An empty text stands for a row that was not found.
  if (JSON.empty()) return false;
  std::unique_ptr<TSQLRecord> record = TSQLRecord::CreateInstanceOf(*fUserClass);
  if (Expanded) {
    if (!record->FillFrom(JSON)) return false;
  } else {
    auto table = TSQLTableJSON::CreateFromTables({fUserClass}, SQL, JSON);
    if (!table || table->RowCount() < 1) return false;
    // Row 1 is the first data row, which the RowCount test has just shown to exist.
    record->FillFrom(*table, 1);
  }
  const auto& user = static_cast<const TSQLAuthUser&>(*record);
  if (int64_t(user.ID()) <= 0) return false;
  // Up to here User is untouched, so a failed lookup leaves the caller's value as it was. The
  // reset then clears leftovers from an earlier user.
  User = TAuthUserData();
  User.ID = user.ID();
  User.LogonName = user.LogonName;
  User.DisplayName = user.DisplayName;
  User.PasswordHashHexa = user.PasswordHashHexa;
  User.GroupRights = TID(user.GroupRights);
  // The Data blob is no simple field: it is read on its own.
  RawByteString data;
  // A failed blob read does not fail the lookup: Data just stays empty.
  if (fServer.EngineFetchBlob(fUserTable, user.ID(), "Data", data)) User.Data = std::move(data);
  return true;
}

bool TSQLRestServerAuthUsers::RetrieveUser(TID ID, TAuthUserData& User) {
  if (int64_t(ID) <= 0) return false;
  return UserFromJSON(fServer.EngineFetch(fUserTable, ID), true, {}, User);
}

bool TSQLRestServerAuthUsers::RetrieveUserByLogonName(std::string_view Name, TAuthUserData& User) {
  if (Name.empty()) return false;
  // The cast matters where char is signed: UTF-8 bytes from 0x80 up would compare as negative and
  // be refused.
  for (char c : Name)
    if (uint8_t(c) < ' ') return false;
  // The name is outside input: it goes into the statement as one quoted SQL
  // literal, its quotes doubled.
  auto W = TTextWriter::CreateOwnedStream(64 + Name.size());
  W->AddShort("LogonName=");
  W->AddQuotedStr(Name, '\'');
  const RawUTF8 sql = fModel.SQLFromSelectWhere({fUserClass}, "*", W->Text() + " LIMIT 1");
  // Expanded rows ("[{...}]") read as objects, whatever the server's mode.
  std::string_view json;
  const RawUTF8 rows = fServer.EngineSelect(sql, true);
  json = rows;
  while (!json.empty() && uint8_t(json.back()) <= ' ') json.remove_suffix(1);
  // An empty result "[]" has two characters and stops here; the shortest array holding an object,
  // "[{}]", has four.
  if (json.size() < 4 || json.front() != '[') return false;
  if (json[1] == '{') {
    const size_t end = json.find_last_of('}');
    if (end == std::string_view::npos) return false;
    // Starting at 1, a length of end stops exactly on the last brace: in [{"a":1}] it is at index
    // 7, and the seven characters from index 1 are {"a":1}.
    return UserFromJSON(json.substr(1, end), true, {}, User);
  }
  return UserFromJSON(rows, false, sql, User);
}

bool TSQLRestServerAuthUsers::RetrieveGroup(TID ID, TAuthGroupData& Group) {
  if (int64_t(ID) <= 0) return false;
  const RawUTF8 json = fServer.EngineFetch(fGroupTable, ID);
  if (json.empty()) return false;
  std::unique_ptr<TSQLRecord> record = TSQLRecord::CreateInstanceOf(*fGroupClass);
  if (!record->FillFrom(json)) return false;
  const auto& group = static_cast<const TSQLAuthGroup&>(*record);
  if (int64_t(group.ID()) <= 0) return false;
  Group = TAuthGroupData();
  Group.ID = group.ID();
  Group.Ident = group.Ident;
  Group.SessionTimeout = group.SessionTimeout;
  Group.AccessRights = AccessRightsFromText(group.AccessRights);
  return true;
}

}  // namespace kav
