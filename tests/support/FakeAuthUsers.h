// Test double of a server's user and group tables: the default groups, and
// the default users "Admin", "Supervisor" and "User" (IDs 1 to 3, each in the
// group of the same name) with the password "secret".
#pragma once

#include <map>

#include "orm/TabrixAuthUser.h"

namespace kav::testkit {

class TFakeAuthUsers : public ISQLRestAuthUsers {
 public:
  TFakeAuthUsers(int GroupTableIndex = 0, int UserTableIndex = 1) {
    int id = 0;
    for (const RawUTF8& g : DefaultGroupNames()) {
      TAuthGroupData d;
      d.ID = TID(++id);
      d.Ident = g;
      d.SessionTimeout = DefaultGroupSessionTimeout(g);
      d.AccessRights = DefaultGroupRights(g, GroupTableIndex, UserTableIndex);
      Groups[id] = d;
    }
    id = 0;
    for (const RawUTF8& u : DefaultUserNames()) {
      TAuthUserData d;
      d.ID = TID(++id);
      d.LogonName = u;
      d.DisplayName = u;
      d.PasswordHashHexa = ComputeHashedPassword("secret");
      d.GroupRights = TID(id);
      Users[id] = d;
    }
  }
  bool RetrieveUser(TID ID, TAuthUserData& User) override {
    auto it = Users.find(int64_t(ID));
    if (it == Users.end()) return false;
    User = it->second;
    return true;
  }
  bool RetrieveUserByLogonName(std::string_view Name, TAuthUserData& User) override {
    for (auto& [id, u] : Users)
      if (u.LogonName == Name) {
        User = u;
        return true;
      }
    return false;
  }
  bool RetrieveGroup(TID ID, TAuthGroupData& Group) override {
    auto it = Groups.find(int64_t(ID));
    if (it == Groups.end()) return false;
    Group = it->second;
    return true;
  }
  std::map<int64_t, TAuthUserData> Users;
  std::map<int64_t, TAuthGroupData> Groups;
};

}  // namespace kav::testkit
