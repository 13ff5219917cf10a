// The built-in record classes of users and groups, as plain records: the
// sessions layer gives them their behaviour (password hashing, rights).
//
// The group class's InitializeTable fills a new group table, and an empty
// user table, with the default rows.
//
// TSQLAuthUser.PasswordHashHexa is a server-only field: it is stored, but
// never written to a remote client nor selectable from a request.
#pragma once

#include "orm/TabrixRecord.h"

namespace kav {

class TSQLAuthGroup : public TSQLRecord {
  KAV_CLASS(TSQLAuthGroup, TSQLRecord, "Tabrix")
 public:
  RawUTF8 Ident;
  int32_t SessionTimeout = 0;
  RawUTF8 AccessRights;
  static void Publish(TClassPublisher<TSQLAuthGroup>& p) {
    p.Field("Ident", &Self::Ident).Width(50).Unique();
    p.Field("SessionTimeout", &Self::SessionTimeout);
    p.Field("AccessRights", &Self::AccessRights).Width(1600);
  }
  // After the default index requests, a new group table of a server that
  // authenticates gets the default groups ("Admin", "Supervisor", "User",
  // "Guest"), unless itoNoAutoCreateGroups; then an empty user table gets the
  // default users, unless itoNoAutoCreateUsers or the initial password hash
  // setting is missing (InitialPasswordHash: without it no user is created
  // and the log and the console say how to set it).
  void InitializeTable(ISQLRestRecordAccess& Server, std::string_view FieldName,
                       TSQLInitializeTableOptions Options) override;
};

class TSQLAuthUser : public TSQLRecord {
  KAV_CLASS(TSQLAuthUser, TSQLRecord, "Tabrix")
 public:
  RawUTF8 LogonName;
  RawUTF8 DisplayName;
  RawUTF8 PasswordHashHexa;
  TIDOf<TSQLAuthGroup> GroupRights;
  TSQLRawBlob Data;
  static void Publish(TClassPublisher<TSQLAuthUser>& p) {
    p.Field("LogonName", &Self::LogonName).Width(20).Unique();
    p.Field("DisplayName", &Self::DisplayName).Width(50);
    p.Field("PasswordHashHexa", &Self::PasswordHashHexa).Width(64);
    p.Field("GroupRights", &Self::GroupRights);
    p.Field("Data", &Self::Data);
  }
  // Marks PasswordHashHexa as a server-only field.
  void AfterPropertiesCreated(TSQLRecordProperties& Props) override;
};

}  // namespace kav
