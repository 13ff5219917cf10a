/*
 * Runs the accepting side of a Negotiate sign-in, one round per Auth call. Auth takes the client's
 * token from the Data input or the Authorization header and feeds it to the context that fPending
 * holds for the connection. While the provider wants more, the context stays there and the answer
 * token goes back; once done, it leaves the table, its account name is looked up as a user and a
 * session is opened. The session's private salt is then returned, plain in browser mode and
 * encrypted by the context otherwise.
 */
#include "orm/TabrixAuthNegotiate.h"

#include "core/KavCase.h"
#include "core/KavEncoding.h"
#include "core/KavFormat.h"
#include "orm/TabrixGssapi.h"
#include "orm/TabrixRestInputs.h"
#include "orm/TabrixRestServer.h"
#include "orm/TabrixRestSystemInfo.h"

namespace kav {

TSQLRestServerAuthenticationSSPI::TSQLRestServerAuthenticationSSPI(
    std::unique_ptr<INegotiateProvider> aProvider, TSQLRestServer* aServer)
    : TSQLRestServerAuthenticationSignedURI(aServer), fProvider(std::move(aProvider)) {
  if (!fProvider)
    throw ESecurityException(FormatUTF8("%.Create: no security provider", {ClassName()}));
}

TSQLRestServerAuthenticationSSPI::~TSQLRestServerAuthenticationSSPI() = default;

std::unique_ptr<TSQLRestServerAuthenticationSSPI>
TSQLRestServerAuthenticationSSPI::CreateIfAvailable(TSQLRestServer* aServer) {
  std::unique_ptr<INegotiateProvider> provider = NewGssapiNegotiateProvider();
  // Null is passed on to the caller here, because the constructor raises an exception when it gets
  // no provider.
  if (!provider) return nullptr;
  return std::make_unique<TSQLRestServerAuthenticationSSPI>(std::move(provider), aServer);
}

// Times are in milliseconds: a context created at 1000 is kept at 31000 and dropped at 31001.
// Later rounds do not renew Created, so a whole exchange has to fit in the 30 seconds.
void TSQLRestServerAuthenticationSSPI::DropOldContexts(uint64_t Now) {
  for (auto it = fPending.begin(); it != fPending.end();)
    if (Now - it->second.Created > PendingContextSeconds * 1000)
      it = fPending.erase(it);
    else
      ++it;
}

bool TSQLRestServerAuthenticationSSPI::Auth(TSQLRestServerURIContext& Ctxt) {
  if (HandleLogout(Ctxt)) return true;
  if (!Ctxt.GetInputExists("UserName") || !Ctxt.GetInputExists("Data")) return false;
  TSQLRestURIParams& call = *Ctxt.Call;
  RawByteString token;
  bool browser = false;
  const RawUTF8 data = Ctxt.GetInputUTF8OrVoid("Data");
  if (!data.empty()) {
    // Undecodable Base64 counts as no token and so leads to the bare 401 challenge below.
    if (!Base64Decode(data, token)) token.clear();
  } else {
    const RawUTF8 header = Ctxt.GetInHeader("Authorization");
    if (StartsWithUpper(header, "NEGOTIATE ")) {
      browser = true;
      std::string_view b64 = std::string_view(header).substr(10);
      while (!b64.empty() && b64.front() == ' ') b64.remove_prefix(1);
      if (!Base64Decode(b64, token)) token.clear();
    }
  }
  auto challenge = [&](std::string_view answerToken) {
    call.OutStatus = 401;
    call.OutHead = "WWW-Authenticate: Negotiate";
    if (!answerToken.empty()) call.OutHead += " " + Base64Encode(answerToken);
    call.OutBody = RawUTF8(StatusCodeToReason(401));
  };
  if (token.empty()) {
    challenge({});
    return false;
  }
  const uint64_t now = Sessions().Now();
  // Done before the lookup, so that an expired exchange on this connection is replaced by a new
  // context instead of being resumed.
  DropOldContexts(now);
  const int64_t connection = call.LowLevelConnectionID;
  auto it = fPending.find(connection);
  if (it == fPending.end()) {
    if (fPending.size() >= MaxPendingContexts) {
      // Bounded: a flood of unfinished exchanges cannot grow the table.
      fServer->LogLine(rllUserAuth,
                       FormatUTF8("Too many Windows Authenticated session in pending state: "
                                  "MAXSSPIAUTHCONTEXTS=%",
                                  {uint64_t(MaxPendingContexts)}));
      Ctxt.Error("Too many pending authentications", 503);
      return true;
    }
    it = fPending.emplace(connection, TPending{fProvider->NewContext(), now}).first;
  }
  RawByteString answer;
  RawUTF8 error;
  const INegotiateContext::TStep step = it->second.Context->Accept(token, answer, error);
  if (step == INegotiateContext::nsFailed) {
    // Dropping the failed context lets the next attempt on this connection start afresh.
    fPending.erase(it);
    if (fServer->LogEnabled(rllUserAuth))
      fServer->LogLine(rllUserAuth, FormatUTF8("%.Auth: %", {ClassName(), error}));
    Ctxt.AuthenticationFailed(afInvalidPassword);
    return true;
  }
  // The context stays in fPending for the next round, which must come over the same connection. A
  // browser goes on when it sees the 401 with a token; other clients read the token from "data",
  // the empty "result" telling them that there is no session yet.
  if (step == INegotiateContext::nsContinue) {
    if (browser)
      challenge(answer);
    else
      Ctxt.Returns({"result", "", "data", Base64Encode(answer)});
    return true;
  }
  // Done: the context leaves the table whatever happens next.
  std::unique_ptr<INegotiateContext> context = std::move(it->second.Context);
  fPending.erase(it);
  const RawUTF8 account = context->AccountName();
  if (fServer->LogEnabled(rllUserAuth))
    fServer->LogLine(rllUserAuth,
                     FormatUTF8("% Authentication success for %", {ClassName(), account}));
  TAuthUserData user;
  if (!FindAuthUser(Ctxt, account, user)) {
    Ctxt.AuthenticationFailed(afUnknownUser);
    return true;
  }
  // The user signed in without a password: the session key derives from the
  // random salt alone.
  user.PasswordHashHexa.clear();
  TAuthSession* session = OpenServerSession(Ctxt, user);
  // OpenServerSession has already answered the refusal.
  if (!session) return true;
  const RawUTF8 finalToken = Base64Encode(answer);
  if (browser) {
    Ctxt.Returns({"result", session->PrivateSalt(), "logonid", int64_t(session->User().ID),
                  "logonname", session->User().LogonName, "logondisplay",
                  session->User().DisplayName, "logongroup", int64_t(session->Group().ID), "server",
                  ExeProgramName(), "version", ExeVersionText()});
    call.OutHead += "\r\nWWW-Authenticate: Negotiate " + finalToken;
    return true;
  }
  RawByteString sealed;
  if (!context->Encrypt(session->PrivateSalt(), sealed)) {
    // Without the salt the client could never sign a request, so the session just opened is closed
    // again rather than left unusable.
    const int i = Sessions().IndexOf(session->IDCardinal());
    if (i >= 0) Sessions().Close(size_t(i), &Ctxt);
    Ctxt.Error("Unable to seal the session key", 500);
    return true;
  }
  Ctxt.Returns({"result", Base64Encode(sealed), "logonid", int64_t(session->User().ID), "logonname",
                session->User().LogonName, "logondisplay", session->User().DisplayName,
                "logongroup", int64_t(session->Group().ID), "server", ExeProgramName(), "version",
                ExeVersionText(), "data", finalToken});
  return true;
}

}  // namespace kav
