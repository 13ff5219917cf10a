// Users, groups and their rights as sessions see them: the fields of the
// "AuthUser" and "AuthGroup" tables, the text form of access rights, the
// password hashes and the default groups and users.
//
// Sessions find users and groups through ISQLRestAuthUsers, which the ORM
// layer of a server implements over its user and group tables (retrieve by
// ID, or by logon name). All functions here are pure; implementations of
// ISQLRestAuthUsers are called under the server's session lock.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/KavTypes.h"
#include "orm/TabrixRestURIParams.h"

namespace kav {

// One row of the group table.
struct TAuthGroupData {
  TID ID = 0;
  RawUTF8 Ident;
  int32_t SessionTimeout = 0;  // minutes of idleness
  TSQLAccessRights AccessRights;
};

// One row of the user table. PasswordHashHexa is a password equivalent: it
// never leaves the server, is never logged and never sent over REST.
struct TAuthUserData {
  TID ID = 0;
  RawUTF8 LogonName;
  RawUTF8 DisplayName;
  RawUTF8 PasswordHashHexa;
  TID GroupRights = 0;  // the group's ID
  RawByteString Data;
};

// The user and group tables of a server.
class ISQLRestAuthUsers {
 public:
  virtual ~ISQLRestAuthUsers() = default;
  virtual bool RetrieveUser(TID ID, TAuthUserData& User) = 0;
  // The user whose LogonName equals Name (as the table compares it).
  virtual bool RetrieveUserByLogonName(std::string_view Name, TAuthUserData& User) = 0;
  virtual bool RetrieveGroup(TID ID, TAuthGroupData& Group) = 0;
};

// "%,%,%,%,%": the remote-execution byte, then the GET, POST, PUT and DELETE
// table sets, each as 1-based table numbers (runs of three or more as
// "first-last,") closed by "0".
RawUTF8 AccessRightsText(const TSQLAccessRights& Rights);
// Reads that form; a number outside 1..256 ends a list. Missing parts stay empty.
TSQLAccessRights AccessRightsFromText(std::string_view Text);

// The rights of the default groups "Admin", "Supervisor", "User" and
// "Guest" (empty rights for any other name), for a model whose group and
// user tables have the given indexes.
TSQLAccessRights DefaultGroupRights(std::string_view Ident, int GroupTableIndex,
                                    int UserTableIndex);
// Their session time-outs in minutes (10 for "Admin", else 60).
int32_t DefaultGroupSessionTimeout(std::string_view Ident);
// The names of the default groups, in creation order, and of the default
// users (each in the group of the same name).
const std::vector<RawUTF8>& DefaultGroupNames();
const std::vector<RawUTF8>& DefaultUserNames();

// The rows of the default groups, and of the default users when the initial
// password hash is set (InitialPasswordHash): what a new group table and an
// empty user table are filled with. IDs are 1, 2... in order; each user is in
// the group of the same name. Without the setting Users stays empty and
// Warning tells how to set it.
void DefaultAuthRows(int GroupTableIndex, int UserTableIndex, std::vector<TAuthGroupData>& Groups,
                     std::vector<TAuthUserData>& Users, RawUTF8& Warning);

// The stored hash of a password: with a salt, PBKDF2-HMAC-SHA256 (Rounds,
// one block); without, SHA-256 of "vurk" followed by the password. Both as
// 64 lower-case hex digits.
RawUTF8 ComputeHashedPassword(std::string_view Plain, std::string_view Salt = {},
                              uint32_t Rounds = 20000);
// True for exactly 64 lower-case hex digits: the only hash that may log in.
bool IsValidPasswordHash(std::string_view Hash);

// The name of the environment variable that holds the initial password hash
// of the default users.
inline constexpr std::string_view InitialPasswordHashVariable = "TABRIX_INITIAL_PASSWORD_HASH";
// Its value when it is a valid hash; empty (and the default users are then
// not created) when unset or malformed.
RawUTF8 InitialPasswordHash();
// What a program says when the setting is missing.
RawUTF8 InitialPasswordHashHelp();

// The tabrix-passwd command: prints the hash of the password read from In
// (one line, its end of line dropped). Returns the process exit code.
int TabrixPasswdMain(int argc, char** argv);

}  // namespace kav
