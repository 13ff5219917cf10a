// Shared fixtures of the service tests: a model, services with state, an
// authentication that sets session fields directly, and a call helper.
#pragma once

#include <atomic>
#include <string>

#include "apps/CalcServer/CalcInterface.h"
#include "core/KavCase.h"
#include "orm/Tabrix.h"

namespace kav::servicetest {

// A model with one table. GetTableIndex gives 0 for "People" and -1 for other names, while
// TableName and TableClass ignore their index, so callers must stay below TablesCount.
class TModel final : public ISQLRestServerModel {
 public:
  std::string_view Root() const override { return "root"; }
  int GetTableIndex(std::string_view name) const override {
    return SameIdentifier(name, "People") ? 0 : -1;
  }
  int TablesCount() const override { return 1; }
  std::string_view TableName(int) const override { return "People"; }
  const TClassInfo* TableClass(int) const override { return &TObject::StaticClassInfo(); }
};

class TCalculator : public TInterfacedObject, public ICalculator {
  KAV_CLASS(TCalculator, TInterfacedObject, "ServiceTest")
 public:
  static void Publish(TClassPublisher<TCalculator>& p) { p.Implements<ICalculator>(); }
  // The sum is made in unsigned arithmetic because signed overflow is undefined in C++: 2147483647
  // + 1 wraps to -2147483648.
  int32_t Add(int32_t n1, int32_t n2) override { return int32_t(uint32_t(n1) + uint32_t(n2)); }
};

// A counter per instance, and the number of live instances.
struct ICounter : IInvokable {
  virtual int32_t Next() = 0;
  virtual void Fail(const RawUTF8& message) = 0;
  // Covers three ways of passing: value goes in and comes back changed, text only comes back,
  // suffix only goes in.
  virtual void Twice(int32_t& value, Out<RawUTF8> text, const RawUTF8& suffix) = 0;
};
// The quoted names follow the declared order of each method's parameters; Next has none, so it
// gets no names.
KAV_INTERFACE(ICounter, IInvokable, "{5B1C4A62-33E5-4C0B-9D67-1E7B9F2A0C11}", "ServiceTest",
              KAV_METHOD(Next), KAV_METHOD(Fail, "message"),
              KAV_METHOD(Twice, "value", "text", "suffix"));

// Answers that take over the HTTP answer.
struct IPages : IInvokable {
  virtual TServiceCustomAnswer Page(const RawUTF8& body) = 0;
};
KAV_INTERFACE(IPages, IInvokable, "{5B1C4A62-33E5-4C0B-9D67-1E7B9F2A0C13}", "ServiceTest",
              KAV_METHOD(Page, "body"));

// Declared inline so that all sources including this header share one count; the constructor and
// destructor of TCounter keep it.
inline std::atomic<int> gLiveCounters{0};

class TCounter : public TInterfacedObject, public ICounter, public IPages {
  KAV_CLASS(TCounter, TInterfacedObject, "ServiceTest")
 public:
  static void Publish(TClassPublisher<TCounter>& p) {
    p.Implements<ICounter>().Implements<IPages>();
  }
  TCounter() { gLiveCounters++; }
  ~TCounter() override { gLiveCounters--; }
  int32_t Next() override { return ++fCount; }
  void Fail(const RawUTF8& message) override { throw EBusinessLayerException(message); }
  void Twice(int32_t& value, Out<RawUTF8> text, const RawUTF8& suffix) override {
    // The doubling comes first, so the text shows the new value: 21 with suffix "x" leaves 42 and
    // "v42x".
    value *= 2;
    text = "v" + std::to_string(value) + suffix;
  }
  // An empty body returns the answer as constructed; other bodies are echoed as plain text with
  // status 201.
  TServiceCustomAnswer Page(const RawUTF8& body) override {
    TServiceCustomAnswer a;
    if (!body.empty()) {
      a.Header = "Content-Type: text/plain";
      a.Content = body;
      a.Status = 201;
    }
    return a;
  }

 private:
  std::atomic<int32_t> fCount{0};
};

// Sessions given by "session_signature=<session>-<user>-<group>".
class TFieldsAuth : public TSQLRestServerAuthentication {
  KAV_CLASS(TFieldsAuth, TSQLRestServerAuthentication, "ServiceTest")
 public:
  // Reads the three numbers straight from the URL, without looking up a session:
  // "session_signature=7-3-1" gives session 7, user 3, group 1. Position 0 means that the URL has
  // no signature.
  bool RetrieveSession(TSQLRestServerURIContext& Ctxt) override {
    if (Ctxt.In.URISessionSignaturePos == 0) return false;
    std::string sig(std::string_view(Ctxt.Call->Url).substr(Ctxt.In.URISessionSignaturePos));
    // If no '=' is found, npos + 1 wraps to 0 and the text is kept whole.
    sig = sig.substr(sig.find('=') + 1);
    unsigned session = 0, group = 0;
    long long user = 0;
    if (sscanf(sig.c_str(), "%u-%lld-%u", &session, &user, &group) != 3) return false;
    TSQLAccessRights rights;
    rights.AllowRemoteExecute.Include(reService);
    Ctxt.SetFoundSession(nullptr, session, user, int(group), "u", "127.0.0.1", rights);
    return true;
  }
};

struct TAnswer {
  uint32_t Status;
  RawUTF8 Body;
  RawUTF8 Head;
};

// Rights that allow services but are not the full rights (which skip the
// authentication).
inline const TSQLAccessRights& ServiceRights() {
  // A function-local static is built once and keeps its address, so Call can store a pointer to
  // it.
  static const TSQLAccessRights rights = [] {
    TSQLAccessRights r = FULL_ACCESS_RIGHTS;
    return r;
  }();
  return rights;
}

inline TAnswer Call(TSQLRestServer& server, std::string_view verb, std::string_view url,
                    std::string_view body = {}, std::string_view head = {}) {
  TSQLRestURIParams call;
  // Init takes the headers before the body, the reverse of this helper's own parameters.
  call.Init(url, verb, head, body);
  call.RestAccessRights = &ServiceRights();
  server.URI(call);
  return {call.OutStatus, call.OutBody, call.OutHead};
}

}  // namespace kav::servicetest
