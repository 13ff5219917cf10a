// The users and groups of a server as sessions see them, read from the
// "AuthUser" and "AuthGroup" tables of its model through the server's
// engine operations: whichever engine serves those tables (the main engine
// or a table storage) answers.
//
// Called under the server's session lock by the authentication schemes; the
// engine operations lock what they need, so any number of servers' threads
// may use one adapter.
#pragma once

#include <memory>
#include <string_view>

#include "orm/TabrixAuthUser.h"

namespace kav {

class TSQLRestServer;
class TSQLModel;
struct TClassInfo;

class TSQLRestServerAuthUsers : public ISQLRestAuthUsers {
 public:
  // The tables of the model holding TSQLAuthUser and TSQLAuthGroup (or
  // classes inheriting from them).
  TSQLRestServerAuthUsers(TSQLRestServer& aServer, const TSQLModel& aModel, int aUserTable,
                          int aGroupTable);
  // The adapter for the server's model; null when the model is no TSQLModel
  // or lacks either table.
  static std::unique_ptr<TSQLRestServerAuthUsers> ForServer(TSQLRestServer& aServer);

  bool RetrieveUser(TID ID, TAuthUserData& User) override;
  // A name holding a control character (below space) matches nobody.
  bool RetrieveUserByLogonName(std::string_view Name, TAuthUserData& User) override;
  bool RetrieveGroup(TID ID, TAuthGroupData& Group) override;

  int UserTable() const { return fUserTable; }
  int GroupTable() const { return fGroupTable; }

 private:
  bool UserFromJSON(std::string_view JSON, bool Expanded, std::string_view SQL,
                    TAuthUserData& User);

  TSQLRestServer& fServer;
  const TSQLModel& fModel;
  int fUserTable;
  int fGroupTable;
  const TClassInfo* fUserClass;
  const TClassInfo* fGroupClass;
};

}  // namespace kav
