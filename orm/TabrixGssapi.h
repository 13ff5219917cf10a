// The host's GSSAPI (MIT Kerberos) as the security provider of single
// sign-on: contexts accepted with the default acceptor credentials (the
// keytab named by KRB5_KTNAME, or the system's), account names mapped from
// "user@REALM" to "REALM\user", session keys sealed with confidentiality.
//
// Built only when the build found GSSAPI (TABRIX_HAVE_GSSAPI); a context
// belongs to one exchange and is used under the session lock.
#pragma once

#include <memory>
#include <string_view>

#include "core/KavTypes.h"

namespace kav {

class INegotiateProvider;

// The provider, or null when this build has no GSSAPI or the host has no
// Kerberos realm configured (the scheme is then not offered).
std::unique_ptr<INegotiateProvider> NewGssapiNegotiateProvider();
// "user@REALM" gives "REALM\user"; a name without "@" stays as it is.
RawUTF8 GssapiAccountName(std::string_view Principal);

}  // namespace kav
