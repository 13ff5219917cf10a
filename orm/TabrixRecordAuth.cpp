#include "orm/TabrixRecordAuth.h"

#include "orm/TabrixRecordProperties.h"

namespace kav {

void TSQLAuthUser::AfterPropertiesCreated(TSQLRecordProperties& Props) {
  // The hash is as good as the password: the signing key of a session derives
  // from it, so it never leaves the server.
  Props.ServerOnlyFieldsBits.Include(Props.Fields().IndexByName("PasswordHashHexa"));
}

}  // namespace kav
