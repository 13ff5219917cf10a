// Single sign-on: the Negotiate exchange (SPNEGO/Kerberos tokens, in one or
// more rounds) through a security provider, then signed URIs as with the
// default scheme. On Linux the provider is GSSAPI (TabrixGssapi.h), offered
// only when the library was found at build time and a Kerberos realm is
// configured on the host.
//
// Pending exchanges are kept per connection, at most MaxPendingContexts and
// for PendingContextSeconds. The scheme is called under the server's session
// lock, like the others.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "orm/TabrixAuthSchemes.h"

namespace kav {

// One security context of the accepting side.
class INegotiateContext {
 public:
  virtual ~INegotiateContext() = default;
  enum TStep : uint8_t { nsFailed, nsContinue, nsDone };
  // One round: the client's token in, the answer token out. Error receives
  // the provider's text on failure.
  virtual TStep Accept(std::string_view InToken, RawByteString& OutToken, RawUTF8& Error) = 0;
  // The authenticated account as "REALM\user" (once done).
  virtual RawUTF8 AccountName() const = 0;
  // Plain encrypted for the client (once done); false on failure.
  virtual bool Encrypt(std::string_view Plain, RawByteString& Sealed) = 0;
};

class INegotiateProvider {
 public:
  virtual ~INegotiateProvider() = default;
  virtual std::unique_ptr<INegotiateContext> NewContext() = 0;
};

class TSQLRestServerAuthenticationSSPI : public TSQLRestServerAuthenticationSignedURI {
  KAV_CLASS(TSQLRestServerAuthenticationSSPI, TSQLRestServerAuthenticationSignedURI,
            "TabrixAuthSchemes")
 public:
  // With a provider of the caller's (tests, other mechanisms).
  explicit TSQLRestServerAuthenticationSSPI(std::unique_ptr<INegotiateProvider> aProvider,
                                            TSQLRestServer* aServer = nullptr);
  ~TSQLRestServerAuthenticationSSPI() override;
  // The scheme over the host's GSSAPI, or null when it is not offered (no
  // GSSAPI in this build, or no Kerberos realm configured): registering
  // nothing then keeps the scheme out of the server.
  static std::unique_ptr<TSQLRestServerAuthenticationSSPI> CreateIfAvailable(
      TSQLRestServer* aServer = nullptr);

  // Needs the inputs "UserName" and "Data" (after the logout step); the token
  // is "Data" (Base64) or, when empty, the "Authorization: Negotiate" header
  // (browser mode).
  bool Auth(TSQLRestServerURIContext& Ctxt) override;

  static constexpr size_t MaxPendingContexts = 64;
  static constexpr uint64_t PendingContextSeconds = 30;
  size_t PendingContexts() const { return fPending.size(); }

 private:
  struct TPending {
    std::unique_ptr<INegotiateContext> Context;
    uint64_t Created;
  };
  void DropOldContexts(uint64_t Now);

  std::unique_ptr<INegotiateProvider> fProvider;
  std::unordered_map<int64_t, TPending> fPending;  // by connection ID
};

}  // namespace kav
