/*
 * Accepts Negotiate logins through GSSAPI where the build has it and a Kerberos default realm is
 * configured. The provider hands out one context per handshake; Accept is called with each client
 * token until it reports done or failed, and only then is the account name available. The same
 * security context afterwards seals data in Encrypt. Without GSSAPI or a realm the factory returns
 * null, which callers must be ready for.
 */
#include "orm/TabrixGssapi.h"

#include "orm/TabrixAuthNegotiate.h"

#if TABRIX_HAVE_GSSAPI
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>
#include <krb5/krb5.h>
#endif

namespace kav {

// Turns "ann@REALM" into "REALM\ann". The search runs from the right, so an earlier @ stays in the
// user part; a name without any is returned unchanged.
RawUTF8 GssapiAccountName(std::string_view Principal) {
  const size_t at = Principal.rfind('@');
  if (at == std::string_view::npos) return RawUTF8(Principal);
  return RawUTF8(Principal.substr(at + 1)) + "\\" + RawUTF8(Principal.substr(0, at));
}

#if TABRIX_HAVE_GSSAPI

namespace {

// The texts of a GSSAPI status, major then minor.
RawUTF8 StatusText(OM_uint32 Major, OM_uint32 Minor) {
  RawUTF8 text;
  auto add = [&](OM_uint32 code, int type) {
    OM_uint32 context = 0, minor = 0;
    // GSSAPI hands out one message per call and sets context to non-zero while more remain, so the
    // loop runs until it is zero again.
    do {
      gss_buffer_desc buf = GSS_C_EMPTY_BUFFER;
      if (GSS_ERROR(gss_display_status(&minor, code, type, GSS_C_NO_OID, &context, &buf))) break;
      if (!text.empty()) text += "; ";
      text.append(static_cast<const char*>(buf.value), buf.length);
      gss_release_buffer(&minor, &buf);
    } while (context != 0);
  };
  add(Major, GSS_C_GSS_CODE);
  if (Minor) add(Minor, GSS_C_MECH_CODE);
  return text;
}

class TGssapiContext : public INegotiateContext {
 public:
  ~TGssapiContext() override {
    OM_uint32 minor = 0;
    if (fContext != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &fContext, GSS_C_NO_BUFFER);
  }

  TStep Accept(std::string_view InToken, RawByteString& OutToken, RawUTF8& Error) override {
    OM_uint32 minor = 0;
    gss_buffer_desc in{InToken.size(), const_cast<char*>(InToken.data())};
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    gss_name_t source = GSS_C_NO_NAME;
    // The first call creates fContext and later ones continue it, so one object must serve exactly
    // one handshake. Without an explicit credential, the default acceptor credential is used.
    const OM_uint32 major = gss_accept_sec_context(&minor, &fContext, GSS_C_NO_CREDENTIAL, &in,
                                                   GSS_C_NO_CHANNEL_BINDINGS, &source, nullptr,
                                                   &out, nullptr, nullptr, nullptr);
    // Copied before the status is examined, because a failed step may also produce a token for the
    // client.
    OutToken.assign(static_cast<const char*>(out.value), out.length);
    OM_uint32 ignored = 0;
    gss_release_buffer(&ignored, &out);
    // Frees the client name on every return below. It holds a reference, as gss_release_name also
    // resets the handle.
    struct NameRelease {
      gss_name_t& Name;
      ~NameRelease() {
        OM_uint32 m = 0;
        if (Name != GSS_C_NO_NAME) gss_release_name(&m, &Name);
      }
    } release{source};
    if (GSS_ERROR(major)) {
      Error = StatusText(major, minor);
      return nsFailed;
    }
    // This is an informational bit, not an error, so it passes the GSS_ERROR test above. The name
    // is read only once the handshake is complete.
    if (major & GSS_S_CONTINUE_NEEDED) return nsContinue;
    gss_buffer_desc name = GSS_C_EMPTY_BUFFER;
    if (GSS_ERROR(gss_display_name(&minor, source, &name, nullptr))) {
      Error = "no account name";
      return nsFailed;
    }
    fAccount = GssapiAccountName({static_cast<const char*>(name.value), name.length});
    gss_release_buffer(&ignored, &name);
    return nsDone;
  }

  RawUTF8 AccountName() const override { return fAccount; }

  bool Encrypt(std::string_view Plain, RawByteString& Sealed) override {
    if (fContext == GSS_C_NO_CONTEXT) return false;
    OM_uint32 minor = 0;
    int confidential = 0;
    gss_buffer_desc in{Plain.size(), const_cast<char*>(Plain.data())};
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    const OM_uint32 major =
        gss_wrap(&minor, fContext, 1, GSS_C_QOP_DEFAULT, &in, &confidential, &out);
    // gss_wrap can succeed with integrity protection alone; confidential tells whether the data
    // was really encrypted. If not, the call fails and Sealed is left unchanged.
    const bool ok = !GSS_ERROR(major) && confidential;
    if (ok) Sealed.assign(static_cast<const char*>(out.value), out.length);
    gss_release_buffer(&minor, &out);
    return ok;
  }

 private:
  gss_ctx_id_t fContext = GSS_C_NO_CONTEXT;
  RawUTF8 fAccount;
};

class TGssapiProvider : public INegotiateProvider {
 public:
  std::unique_ptr<INegotiateContext> NewContext() override {
    return std::make_unique<TGssapiContext>();
  }
};

// A default realm is what "configured" means: without one no ticket can name
// this host's service.
bool RealmConfigured() {
  krb5_context k = nullptr;
  if (krb5_init_context(&k) != 0) return false;
  char* realm = nullptr;
  const bool ok = krb5_get_default_realm(k, &realm) == 0 && realm && *realm;
  // The realm string must be freed while its krb5 context still exists, so this comes before
  // krb5_free_context.
  if (realm) krb5_free_default_realm(k, realm);
  krb5_free_context(k);
  return ok;
}

}  // namespace

std::unique_ptr<INegotiateProvider> NewGssapiNegotiateProvider() {
  if (!RealmConfigured()) return nullptr;
  return std::make_unique<TGssapiProvider>();
}

#else

// Keeps the function linkable in builds without GSSAPI, with the same null result as an
// unconfigured realm.
std::unique_ptr<INegotiateProvider> NewGssapiNegotiateProvider() { return nullptr; }

#endif

}  // namespace kav
