#include "orm/TabrixRecordAuth.h"

#include <cstdio>
#include <memory>

#include "log/KavLog.h"
#include "orm/TabrixAuthUser.h"
#include "orm/TabrixRecordProperties.h"
#include "orm/TabrixTable.h"

namespace kav {

void TSQLAuthUser::AfterPropertiesCreated(TSQLRecordProperties& Props) {
  // The hash is as good as the password: the signing key of a session derives
  // from it, so it never leaves the server.
  Props.ServerOnlyFieldsBits.Include(Props.Fields().IndexByName("PasswordHashHexa"));
}

void TSQLAuthGroup::InitializeTable(ISQLRestRecordAccess& Server, std::string_view FieldName,
                                    TSQLInitializeTableOptions Options) {
  TSQLRecord::InitializeTable(Server, FieldName, Options);
  if (!FieldName.empty() || !Server.HandlesAuthentication() ||
      Options.Contains(itoNoAutoCreateGroups))
    return;
  const int groupTable = Server.TableIndexOf(TSQLAuthGroup::StaticClassInfo());
  const int userTable = Server.TableIndexOf(TSQLAuthUser::StaticClassInfo());
  if (groupTable < 0) return;
  std::vector<TAuthGroupData> groups;
  std::vector<TAuthUserData> users;
  RawUTF8 warning;
  DefaultAuthRows(groupTable, userTable, groups, users, warning);
  // The rows are added as instances of the classes the model holds, which
  // may descend from the built-in ones.
  std::vector<TID> groupIDs;
  for (const TAuthGroupData& g : groups) {
    std::unique_ptr<TSQLRecord> row = TSQLRecord::CreateInstanceOf(ClassInfo());
    auto& group = static_cast<TSQLAuthGroup&>(*row);
    group.Ident = g.Ident;
    group.SessionTimeout = g.SessionTimeout;
    group.AccessRights = AccessRightsText(g.AccessRights);
    groupIDs.push_back(Server.AddRecord(group));
  }
  if (userTable < 0 || Options.Contains(itoNoAutoCreateUsers)) return;
  const TClassInfo* userClass = nullptr;
  if (auto rows = Server.MultiFieldValues(TSQLAuthUser::StaticClassInfo(), "ID", "LIMIT 1")) {
    if (rows->RowCount() > 0) return;  // the user table is not empty
    userClass = &TSQLAuthUser::StaticClassInfo();
  }
  if (!userClass) return;
  if (!warning.empty()) {
    // No built-in password: without the setting no account is created.
    TSQLLog::Add()->Log(sllWarning, "%", warning);
    std::fprintf(stderr, "%s\n", warning.c_str());
    return;
  }
  for (const TAuthUserData& u : users) {
    const size_t g = size_t(int64_t(u.GroupRights)) - 1;
    if (g >= groupIDs.size() || int64_t(groupIDs[g]) <= 0) continue;
    TSQLAuthUser user;
    user.LogonName = u.LogonName;
    user.DisplayName = u.DisplayName;
    user.PasswordHashHexa = u.PasswordHashHexa;
    user.GroupRights = groupIDs[g];
    Server.AddRecord(user);
  }
}

}  // namespace kav
