// Fuzzes the reader of the sessions state file with arbitrary content given
// a valid end marker (as the file's owner could write it), so that every
// length and count of the session records is reached.
#include <cstdint>
#include <string>

#include "core/KavException.h"
#include "orm/TabrixRestServer.h"
#include "orm/TabrixSession.h"

namespace {

class TNoTables : public kav::ISQLRestServerModel {
 public:
  std::string_view Root() const override { return "root"; }
  int GetTableIndex(std::string_view) const override { return -1; }
  int TablesCount() const override { return 0; }
  std::string_view TableName(int) const override { return {}; }
  const kav::TClassInfo* TableClass(int) const override { return nullptr; }
};

// Every user and group exists, so that parsed sessions are also restored.
class TAnyUser : public kav::ISQLRestAuthUsers {
 public:
  bool RetrieveUser(kav::TID ID, kav::TAuthUserData& User) override {
    User.ID = ID;
    return true;
  }
  bool RetrieveUserByLogonName(std::string_view, kav::TAuthUserData&) override { return false; }
  bool RetrieveGroup(kav::TID ID, kav::TAuthGroupData& Group) override {
    Group.ID = ID;
    Group.SessionTimeout = 1;
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TNoTables model;
  kav::TSQLRestServer server(&model);
  TAnyUser users;
  server.Sessions().SetAuthUsers(&users);
  std::string content(reinterpret_cast<const char*>(data), size);
  const uint32_t marker = kav::TSQLRestServerSessions::StateContentMarker(content);
  content.append(reinterpret_cast<const char*>(&marker), 4);
  uint32_t state = 0;
  try {
    server.Sessions().LoadFromContent(content, state);
  } catch (const kav::EKavException&) {
  }
  server.Sessions().Clear();
  return 0;
}
