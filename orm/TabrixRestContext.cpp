/*
 * Turns one REST request into a decoded command, runs it and writes status and body back into the
 * call. DecodeURI comes first, as the method and interface decoders read the URI parts and table
 * index it leaves; CheckAuthentication then relies on what those decoders found. Execute picks the
 * handler for Command and runs it under that command's acquire mode: directly, under a lock, in
 * the main thread or in a background thread. A thread-local record names the context being served,
 * and is set and restored around nested calls and thread changes. TSQLRestRoutingREST adds the
 * interface-based services, with arguments taken from the body or the URL.
 */
#include "orm/TabrixRestContext.h"

#include <charconv>
#include <chrono>
#include <new>
#include <thread>
#include <utility>

#include "core/KavCase.h"
#include "core/KavEncoding.h"
#include "core/KavException.h"
#include "core/KavFormat.h"
#include "core/KavJSONSerializer.h"
#include "core/KavMainThread.h"
#include "core/KavTextWriter.h"
#include "orm/TabrixRestServer.h"
#include "orm/TabrixRestText.h"

namespace kav {

namespace {

thread_local TServiceRunningContext tlsServiceContext;

// Both tables are indexed by the command's enum value, so their order must follow the enum's.
constexpr std::string_view CommandNames[TSQLRestServerURIContextCommandCount] = {
    "execNone", "execSOAByMethod", "execSOAByInterface", "execORMGet", "execORMWrite"};
constexpr std::string_view CommandLogTexts[TSQLRestServerURIContextCommandCount] = {
    "", "SOA-Method ", "SOA-Interface ", "ORM-Get ", "ORM-Write "};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads "digits" as a value of at most Max; false when there is no digit or
// the number does not fit (so that a huge number never wraps into a valid ID).
bool ReadDecimal(std::string_view s, uint64_t Max, uint64_t& Value) {
  size_t i = 0;
  uint64_t v = 0;
  while (i < s.size() && IsDigit(s[i])) {
    unsigned d = unsigned(s[i] - '0');
    // Tests before multiplying, so v never exceeds Max. With Max 4294967295 and v 429496729, a
    // digit 5 passes as (Max - 5) / 10 is 429496729, while a digit 6 gives 429496728 and is
    // refused.
    if (v > (Max - d) / 10) return false;
    v = v * 10 + d;
    ++i;
  }
  Value = v;
  return i > 0;
}

// Leading bytes 1..32 skipped, an optional sign, then digits; 0 without digit.
uint64_t ReadInstanceID(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && uint8_t(s[i]) >= 1 && uint8_t(s[i]) <= 32) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  uint64_t v = 0;
  // A number above 64 bits gives 0 too, just like text without a digit.
  if (!ReadDecimal(s.substr(i), UINT64_MAX, v)) return 0;
  // The negative value wraps in unsigned arithmetic: "-1" becomes 18446744073709551615.
  return negative ? uint64_t(0) - v : v;
}

// Compares byte by byte through the upper-case table, so the root matches in any letter case; the
// lengths must be equal.
bool SameRootText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (UpperWinAnsiTable[uint8_t(a[i])] != UpperWinAnsiTable[uint8_t(b[i])]) return false;
  return true;
}

std::unique_ptr<TSQLRestServerURIContext> CreateRoutingREST(TSQLRestServer& Server,
                                                            TSQLRestURIParams& Call) {
  return std::make_unique<TSQLRestRoutingREST>(Server, Call);
}

// The base class has no factory, since only a concrete routing class can be created for a request.
const TSQLRestServerURIContextClass BaseContextClass{"TSQLRestServerURIContext", nullptr};
const TSQLRestServerURIContextClass RoutingRESTClass{"TSQLRestRoutingREST", &CreateRoutingREST};

}  // namespace

std::string_view CommandName(TSQLRestServerURIContextCommand c) {
  return c < TSQLRestServerURIContextCommandCount ? CommandNames[c] : std::string_view();
}

std::string_view CommandLogText(TSQLRestServerURIContextCommand c) {
  return c < TSQLRestServerURIContextCommandCount ? CommandLogTexts[c] : std::string_view();
}

// The switch has no default case; a value outside the enum falls through to the empty name.
std::string_view AuthenticationFailedReasonName(TNotifyAuthenticationFailedReason r) {
  switch (r) {
    case afInvalidSignature:
      return "afInvalidSignature";
    case afRemoteServiceExecutionNotAllowed:
      return "afRemoteServiceExecutionNotAllowed";
    case afUnknownUser:
      return "afUnknownUser";
    case afInvalidPassword:
      return "afInvalidPassword";
    case afSessionAlreadyStartedForThisUser:
      return "afSessionAlreadyStartedForThisUser";
    case afSessionCreationAborted:
      return "afSessionCreationAborted";
  }
  return {};
}

TServiceRunningContext& CurrentServiceContext() { return tlsServiceContext; }

// ---------------------------------------------------------------------------
// TSQLRestServerURIContext

TSQLRestServerURIContext::TSQLRestServerURIContext(TSQLRestServer& aServer,
                                                   TSQLRestURIParams& aCall)
    : Server(&aServer), Call(&aCall) {
  Method = ToMethod(aCall.Method);
  fThreadServer = &tlsServiceContext;
  // Contexts can nest on one thread, for instance when a handler starts another request. Each one
  // remembers the context it replaced, which makes a chain that the destructors unwind.
  fPreviousRequest = fThreadServer->Request;
  fThreadServer->Request = this;
}

TSQLRestServerURIContext::~TSQLRestServerURIContext() {
  // Restores the outer request only when this context is still the current one, so contexts
  // destroyed out of order do not overwrite a newer entry.
  if (fThreadServer->Request == this) fThreadServer->Request = fPreviousRequest;
}

namespace {

// The memory of the last context freed on this thread, kept for the next.
struct TContextMemoryCache {
  void* Memory = nullptr;
  size_t Size = 0;
  ~TContextMemoryCache() { ::operator delete(Memory); }
};
thread_local TContextMemoryCache tlsContextMemory;

}  // namespace

void* TSQLRestServerURIContext::operator new(size_t size) {
  TContextMemoryCache& cache = tlsContextMemory;
  // Reuse needs the exact size, since derived contexts can be larger. Taking the block empties the
  // slot, so a second context alive at the same time gets its own memory from the heap.
  if (cache.Memory && cache.Size == size) return std::exchange(cache.Memory, nullptr);
  return ::operator new(size);
}

void TSQLRestServerURIContext::operator delete(void* memory, size_t size) noexcept {
  TContextMemoryCache& cache = tlsContextMemory;
  // The slot keeps one block per thread; when it is taken, the memory goes back to the heap. The
  // block lands in the cache of the thread that frees it.
  if (!cache.Memory) {
    cache.Memory = memory;
    cache.Size = size;
    return;
  }
  ::operator delete(memory);
}

const TSQLRestServerURIContextClass& TSQLRestServerURIContext::Class() { return BaseContextClass; }
const TSQLRestServerURIContextClass& TSQLRestRoutingREST::Class() { return RoutingRESTClass; }

// Writes the opening of a service answer: {, {"result":{ or {"result":[ depending on the two
// flags. ServiceResultEnd must follow with the same flags, or the brackets will not match.
void TSQLRestServerURIContext::ServiceResultOpen(TTextWriter& WR) {
  if (Answer.ForceServiceResultAsJSONObjectWithoutResult)
    WR.Add('{');
  else
    WR.AddShort(Answer.ForceServiceResultAsJSONObject ? "{\"result\":{" : "{\"result\":[");
}

void TSQLRestServerURIContext::ServiceResultEnd(TTextWriter& WR, int64_t ID) {
  // The closing character depends on ForceServiceResultAsJSONObject alone, so the variant without
  // result, which opens with {, needs that flag set as well.
  const char close = Answer.ForceServiceResultAsJSONObject ? '}' : ']';
  // The ID goes in the outer object beside "result": an array answer with ID 5 ends in ],"id":5},
  // and without ID in ]}. Without the outer object there is no place for it, hence the exception.
  if (ID != 0) {
    if (Answer.ForceServiceResultAsJSONObjectWithoutResult)
      throw EServiceException(
          FormatUTF8("%.ServiceResultEnd(ID=%) with ForceServiceResultAsJSONObjectWithoutResult",
                     {ClassName(), ID}));
    WR.Add(close);
    WR.AddShort(",\"id\":");
    WR.Add(ID);
  } else {
    WR.Add(close);
  }
  if (!Answer.ForceServiceResultAsJSONObjectWithoutResult) WR.Add('}');
}

void TSQLRestServerURIContext::SetTableFromIndex(int Index) {
  Table.Index = Index;
  // For an unknown table only the index is stored; Class and RecordProps keep their values, so
  // callers test Index first.
  if (Index >= 0) {
    Table.Class = Server->Model().TableClass(Index);
    Table.RecordProps = Server->Model().TableProps(Index);
  }
}

// Resolves the table and the engine that serves it. The server itself is the default; a static
// storage replaces it, and a virtual table's storage is tried only when there is no static one and
// direct access is enabled.
void TSQLRestServerURIContext::SetTableFromName(std::string_view TableName) {
  Table.Engine = Server;
  SetTableFromIndex(Server->Model().GetTableIndex(TableName));
  if (Table.Index < 0) return;
  Table.StaticKind = sMainEngine;
  if (TSQLRest* s = Server->GetStaticStorage(Table.Index)) {
    Table.Static = s;
    Table.StaticKind = sStaticDataTable;
  } else if (Server->StaticVirtualTableDirect()) {
    if (TSQLRest* v = Server->GetVirtualStorage(Table.Index)) {
      Table.Static = v;
      Table.StaticKind = sVirtualTable;
    }
  }
  if (Table.Static) Table.Engine = Table.Static;
}

void TSQLRestServerURIContext::ExecuteInterfaceMethod() {
  ISQLRestServiceContainer* services = Server->Services();
  if (!services || !Service.Factory)
    throw EServiceException(FormatUTF8("%.ExecuteInterfaceMethod invalid call", {ClassName()}));
  services->ExecuteMethod(*this);
}

bool TSQLRestServerURIContext::DecodeURI() {
  const RawUTF8& url = Call->Url;
  const std::string_view root = Server->Model().Root();
  // The leading slash is optional: i is 1 when it is there, and later offsets are counted from i.
  const size_t i = (!url.empty() && url[0] == '/') ? 1 : 0;
  const size_t L = root.size();
  if (url.size() < i + L) return false;
  // The root must end at the end of the URL, at a slash or at a question mark. With root "root",
  // "root/Customer" is accepted and "rooted/Customer" is not.
  if (url.size() > i + L && url[i + L] != '/' && url[i + L] != '?') return false;
  if (!SameRootText(std::string_view(url).substr(i, L), root)) return false;

  const size_t question = url.find('?');
  // ParametersPos is the offset after the question mark, so 0 can stand for no URL parameters.
  // In.Parameters points into Call->Url, which must stay unchanged while it is used.
  if (question != RawUTF8::npos) {
    In.ParametersPos = int(question + 1);
    In.Parameters = url.c_str() + question + 1;
  }
  if (Method == mPOST) {
    fInputPostContentType = Call->InBodyType(false);
    // Form fields in the body serve as parameters only when the URL has none. ParametersPos stays
    // 0 then, so the signature search below, which works on offsets in the URL, is skipped.
    if (!In.ParametersPos &&
        StartsWithUpper(fInputPostContentType, "APPLICATION/X-WWW-FORM-URLENCODED"))
      In.Parameters = Call->InBody.c_str();
  }

  const size_t uriStart = i + L + 1;
  const size_t uriEnd = question == RawUTF8::npos ? url.size() : question;
  // For "root?a=1" the start, 5, lies past the end, 4, and In.URI stays empty.
  if (uriStart < uriEnd) In.URI.assign(url, uriStart, uriEnd - uriStart);

  // Splits what follows the root. "Customer/12/Photo" gives table Customer, ID 12 and blob field
  // "Photo"; "Customer/Photo/12" gives the same through the second slash test below.
  const size_t slash = In.URI.find('/');
  if (slash != RawUTF8::npos) {
    SetTableFromName(std::string_view(In.URI).substr(0, slash));
    std::string_view rest = std::string_view(In.URI).substr(slash + 1);
    if (Table.Index >= 0 && !rest.empty() && IsDigit(rest[0])) {
      const size_t next = rest.find('/');
      uint64_t id;
      // A number too large for an ID is no ID at all.
      Table.ID = ReadDecimal(rest.substr(0, next), INT64_MAX, id) ? TID(int64_t(id)) : TID(-1);
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    } else {
      Table.ID = -1;
    }
    In.URIBlobFieldName.assign(rest);
    // Only a known table has its second part cut. For any other name the rest is kept whole, as in
    // "Calculator/Add/5" where "Add/5" remains for DecodeInterfaceService to split.
    const size_t blobSlash = In.URIBlobFieldName.find('/');
    if (Table.Index >= 0 && blobSlash != RawUTF8::npos) {
      // Table/BlobField/ID: the ID after the blob field name.
      std::string_view idText = std::string_view(In.URIBlobFieldName).substr(blobSlash + 1);
      size_t k = 0;
      while (k < idText.size() && uint8_t(idText[k]) >= 1 && uint8_t(idText[k]) <= 32) ++k;
      idText.remove_prefix(k);
      uint64_t id;
      if (idText.empty() || !IsDigit(idText[0]))
        Table.ID = 4294967295;
      else if (ReadDecimal(idText, UINT32_MAX, id))
        Table.ID = int64_t(id);
      else
        Table.ID = -1;  // 2^32 or more: never truncated into another record's ID
      // Cut only now, because idText is a view into this same string.
      In.URIBlobFieldName.resize(blobSlash);
    }
    // In.URI is shortened to the part before the slash last, since rest was a view into it.
    In.URI.resize(slash);
  } else {
    SetTableFromName(In.URI);
  }

  // Finds where the session signature starts, either as the first parameter or after an ampersand;
  // 0 means there is none.
  if (In.ParametersPos) {
    std::string_view params = std::string_view(url).substr(In.ParametersPos);
    if (StartsWithUpper(params, "SESSION_SIGNATURE=")) {
      In.URISessionSignaturePos = In.ParametersPos;
    } else {
      const size_t p = url.find("&session_signature=", size_t(In.ParametersPos));
      In.URISessionSignaturePos = p == RawUTF8::npos ? 0 : int(p + 1);
    }
  }
  // The character before the signature is its separator, ? or &, and is dropped too:
  // "root/Customer?a=1&session_signature=X" leaves "root/Customer?a=1". The result is a view into
  // Call->Url.
  In.URIWithoutSignature = In.URISessionSignaturePos
                               ? std::string_view(url).substr(0, In.URISessionSignaturePos - 1)
                               : std::string_view(url);
  return true;
}

// A method is looked up by the first URI part when that names no table, as in "root/Method", and
// otherwise by the part after the table or its ID, as in "root/Customer/12/Method". A plain table
// request gets -1, which CheckAuthentication reads as no method.
void TSQLRestServerURIContext::DecodeMethodService() {
  if (Table.Index < 0)
    MethodIndex = Server->PublishedMethodIndex(In.URI);
  else if (!In.URIBlobFieldName.empty())
    MethodIndex = Server->PublishedMethodIndex(In.URIBlobFieldName);
  else
    MethodIndex = -1;
}

// Tells whether the request may go on. Session.ID ends as 1 when no authentication applies, as the
// found session's ID, or as 0 when the request passes by a bypass only.
bool TSQLRestServerURIContext::CheckAuthentication() {
  if (!Server->HandleAuthentication() || IsRemoteAdministrationExecute()) {
    Session.ID = 1;
    return true;
  }
  Session.ID = 0;
  {
    // The lock covers just the session lookup and is released before the services are asked about
    // a bypass.
    std::lock_guard lock(Server->SessionLock());
    if (Server->RetrieveSession(*this)) return true;
  }
  // Without a session, the most specific target decides: the interface service, then the published
  // method, then the HTTP method on a table. A URI that matched none of them is refused.
  if (Service.Factory)
    return Server->Services() && Server->Services()->ByPassAuthentication(Service.Factory);
  if (MethodIndex >= 0) return Server->PublishedMethod(MethodIndex).ByPassAuthentication;
  if (Table.Index < 0) return false;
  return Server->BypassORMAuthentication().Contains(Method);
}

// Copies the user's data and rights into the context, so they can still be read here if the
// session ends during the call.
void TSQLRestServerURIContext::SetFoundSession(TAuthSession* aSession, uint32_t aSessionID,
                                               TID aUser, int aGroup, std::string_view aUserName,
                                               std::string_view aRemoteIP,
                                               const TSQLAccessRights& aRights) {
  fAuthSession = aSession;
  Session.ID = aSessionID;
  Session.User = aUser;
  Session.Group = aGroup;
  Session.UserName.assign(aUserName);
  Session.RemoteIP.assign(aRemoteIP);
  fSessionAccessRights = aRights;
  // The call now points at this context's own copy of the rights, so the pointer is good only as
  // long as the context lives.
  Call->RestAccessRights = &fSessionAccessRights;
  if (Server->LogEnabled(rllUserAuth))
    Server->LogLine(rllUserAuth, FormatUTF8("%/% %", {Session.UserName, std::to_string(aSessionID),
                                                      Session.RemoteIP}));
}

void TSQLRestServerURIContext::AuthenticationFailed(TNotifyAuthenticationFailedReason Reason) {
  if (Server->LogEnabled(rllUserAuth))
    Server->LogLine(rllUserAuth,
                    FormatUTF8("AuthenticationFailed(%) for % (session=%)",
                               {AuthenticationFailedReasonName(Reason),
                                RedactSecretsInURL(Call->Url), std::to_string(Session.ID)}));
  // The status is set before the callback runs, so the callback sees a call already marked 403.
  Call->OutStatus = 403;
  if (Server->OnAuthenticationFailed())
    Server->OnAuthenticationFailed()(*Server, Reason, nullptr, this);
}

void TSQLRestServerURIContext::ExecuteMethodService() {
  // The entry is published as const, but its Stats pointer is filled in below on first use.
  TSQLRestServerMethod& entry =
      const_cast<TSQLRestServerMethod&>(Server->PublishedMethod(MethodIndex));
  TKavMonitorInputOutput* stats = nullptr;
  uint64_t start = 0;
  if (Server->StatLevels().Contains(mlMethods)) {
    // The call's own start stands for the method's: one clock read less.
    start = Timing.StartMicroSec ? Timing.StartMicroSec : restdetail::MonotonicMicroSec();
    stats = entry.Stats.load(std::memory_order_acquire);
    if (!stats) {
      auto created = std::make_unique<TKavMonitorInputOutput>(entry.Name);
      // Several threads may create the statistics at once, and one exchange wins. A loser finds
      // the winner's pointer in stats, and its own object is freed with created.
      if (entry.Stats.compare_exchange_strong(stats, created.get(), std::memory_order_acq_rel))
        stats = created.release();
    }
    // Must be paired with the TaskEnd in StatsEnd below.
    stats->TaskBegin();
  }
  if (Server->LogEnabled(rllServiceCall))
    Server->LogLine(rllServiceCall,
                    FormatUTF8("% %", {entry.Name, In.Parameters ? RedactSecretsInURL(In.Parameters)
                                                                 : RawUTF8()}));
  // The statistics are completed even when the callback raises.
  struct StatsEnd {
    TSQLRestServerURIContext& Ctxt;
    TKavMonitorInputOutput* Stats;
    uint64_t Start;
    ~StatsEnd() {
      // Stats is null when method statistics are off. The per-session figures are then skipped as
      // well, while the server's count of service methods still goes up.
      if (Stats) {
        const TSQLRestURIParams& c = *Ctxt.Call;
        Stats->AddSize(c.Url.size() + c.Method.size() + c.InHead.size() + c.InBody.size() + 12,
                       c.OutHead.size() + c.OutBody.size() + 16);
        // Read in the destructor, after the callback, so the status and output sizes are the final
        // ones.
        if (!StatusCodeIsSuccess(c.OutStatus)) Stats->ProcessErrorNumber(c.OutStatus);
        const uint64_t end = restdetail::MonotonicMicroSec();
        Stats->TaskEnd(end - Start, end);
        if (ISQLRestStatUsage* usage = Ctxt.Server->StatUsage()) usage->Modified(*Stats);
        // Per-session statistics: the session is looked up again, since the
        // call may have closed it (a logout).
        if (Ctxt.Server->StatLevels().Contains(mlSessions) && Ctxt.Session.ID > 1)
          Ctxt.Server->NotifySessionMethod(Ctxt.Session.ID, Ctxt.MethodIndex, end - Start,
                                           c.Url.size() + c.InHead.size() + c.InBody.size(),
                                           c.OutHead.size() + c.OutBody.size());
      }
      Ctxt.Server->Stats().NotifyServiceMethod();
    }
  } end{*this, stats, start};
  entry.CallBack(*this);
}

// A failure status is passed on to Error with an empty message, which then uses the standard
// reason text of that status.
void TSQLRestServerURIContext::Success(uint32_t Status) {
  if (StatusCodeIsSuccess(Status))
    Call->OutStatus = Status;
  else
    Error(std::string_view(), Status);
}

void TSQLRestServerURIContext::Error(std::string_view ErrorMessage, uint32_t Status) {
  Call->OutStatus = Status;
  // With a success status the text becomes the body as it is, without the JSON error object.
  if (StatusCodeIsSuccess(Status)) {
    Call->OutBody.assign(ErrorMessage);
    return;
  }
  const std::string_view msg = ErrorMessage.empty() ? StatusCodeToReason(Status) : ErrorMessage;
  // The answer is built in a separate writer and OutBody replaced at the end, so ErrorMessage may
  // itself be a view into the old body.
  std::unique_ptr<TTextWriter> w = TTextWriter::CreateOwnedStream();
  w->AddShort("{\r\n\"errorCode\":");
  w->AddU(Status);
  // A message enclosed in braces is taken as a JSON object and embedded unescaped under "error",
  // so the caller must pass valid JSON. Other text is escaped: "Not found" with 404 gives
  // errorCode 404 and errorText "Not found".
  if (msg.size() >= 2 && msg.front() == '{' && msg.back() == '}') {
    w->AddShort(",\r\n\"error\":\r\n");
    w->AddString(msg);
    w->AddShort("\r\n}");
  } else {
    w->AddShort(",\r\n\"errorText\":\"");
    w->AddJSONEscape(msg);
    w->AddShort("\"\r\n}");
  }
  RawUTF8& body = Call->OutBody;
  body = w->Text();
  if (Server->LogEnabled(rllDebug))
    Server->LogLine(rllDebug, FormatUTF8("%.Error: %", {ClassName(), body}));
}

void TSQLRestServerURIContext::Error(std::string_view Format, TVarRecs Args, uint32_t Status) {
  Error(nullptr, Format, Args, Status);
}

void TSQLRestServerURIContext::Error(const std::exception* E, std::string_view Format,
                                     TVarRecs Args, uint32_t Status) {
  // Without arguments the format is used literally, so a % in a ready-made message is not read as
  // a placeholder.
  const RawUTF8 text = Args.size() == 0 ? RawUTF8(Format) : FormatUTF8(Format, Args);
  if (!E) {
    Error(text, Status);
    return;
  }
  // The exception as JSON: class name and message. Its address goes to the
  // log only: in an answer it would help an attacker defeat address
  // randomisation.
  const std::string className = ExceptionClassName(*E);
  RawUTF8 json;
  // Only exceptions that are also TObject can be serialized with their properties; others give an
  // object with the class name as key and what() as value.
  if (const auto* own = dynamic_cast<const TObject*>(E)) {
    const TTextWriterWriteObjectOptions options =
        woHumanReadable | woDontStoreDefault | woStoreClassName;
    std::unique_ptr<TJSONSerializer> w = TJSONSerializer::CreateOwnedStream();
    w->WriteObject(own, options);
    json = w->Text();
    if (Server->LogEnabled(rllDebug)) {
      // Serialized a second time, only when debug logging is on, because the log text includes the
      // pointer and the answer does not.
      std::unique_ptr<TJSONSerializer> full = TJSONSerializer::CreateOwnedStream();
      full->WriteObject(own, options | woStorePointer);
      Server->LogLine(rllDebug, FormatUTF8("%.Error(%)", {ClassName(), full->Text()}));
    }
  } else {
    json = "{" + restdetail::JSONQuoted(className) + ":" + restdetail::JSONQuoted(E->what()) + "}";
  }
  // Both forms begin and end with a brace, so the Error overload called below embeds them as a
  // JSON object under "error" and does not escape them as text.
  RawUTF8 message;
  if (text.empty())
    message = "{" + restdetail::JSONQuoted(className) + ":" + json + "}";
  else
    message = "{\"msg\":" + restdetail::JSONQuoted(text) + "," + restdetail::JSONQuoted(className) +
              ":" + json + "}";
  Error(message, Status);
}

void TSQLRestServerURIContext::Redirect(std::string_view NewLocation, bool PermanentChange) {
  Call->OutStatus = PermanentChange ? 301 : 307;
  // Replaces the output headers, so further headers must be added after this call.
  Call->OutHead = "Location: ";
  Call->OutHead += NewLocation;
}

TSQLRestServerURIContextClientKind TSQLRestServerURIContext::ClientKind() {
  // Worked out on the first call and then kept. A request without headers counts as ckAJAX, but
  // one that has headers and no user agent counts as ckFramework.
  if (fClientKind == ckUnknown) {
    if (Call->InHead.empty()) {
      fClientKind = ckAJAX;
    } else {
      std::string_view agent = FindHeaderValue(Call->InHead, "USER-AGENT: ");
      fClientKind =
          agent.empty() || agent.find("Tabrix") != std::string_view::npos ? ckFramework : ckAJAX;
    }
  }
  return fClientKind;
}

// Extends the URI and wraps the parameters as a JSON array. From "root/Calc", method "Add",
// parameters "1,2" and ID "7" come "root/Calc.Add/7" and "[1,2]", the dotted form that
// DecodeInterfaceService tries first.
void TSQLRestServerURIContext::ClientSideInvoke(RawUTF8& uri, std::string_view method,
                                                std::string_view params,
                                                std::string_view clientDrivenID, RawUTF8& sent) {
  uri += '.';
  uri += method;
  if (!clientDrivenID.empty()) {
    uri += '/';
    uri += clientDrivenID;
  }
  sent = "[";
  sent += params;
  sent += ']';
}

// ---------------------------------------------------------------------------
// Execution of the selected command under its acquire mode

namespace {

// Runs a command on another thread than the request's: the request context
// and the call mark travel with it, so code run there sees its call.
void RunTravelling(TSQLRestServerURIContext& Ctxt, void (TSQLRestServerURIContext::*Run)()) {
  TServiceRunningContext& ctx = CurrentServiceContext();
  TSQLRestServerURIContext* previous = ctx.Request;
  ctx.Request = &Ctxt;
  // Puts the thread's earlier request back even when the command throws; otherwise the thread
  // would keep a pointer to a finished context.
  struct Restore {
    TServiceRunningContext& C;
    TSQLRestServerURIContext* P;
    ~Restore() { C.Request = P; }
  } restore{ctx, previous};
  TSQLRestServer::TThreadCallMark mark(Ctxt.Server);
  (Ctxt.*Run)();
}

}  // namespace

// Runs in three steps: choose the handler, let a write wait for its turn, then run the handler as
// the acquire mode asks. On a time-out the handler is not run and the call gets 408.
void TSQLRestServerURIContext::Execute() {
  void (TSQLRestServerURIContext::*run)();
  switch (Command) {
    case execSOAByMethod:
      run = &TSQLRestServerURIContext::ExecuteMethodService;
      break;
    case execSOAByInterface:
      run = &TSQLRestServerURIContext::ExecuteSOAByInterface;
      break;
    case execORMGet:
      run = &TSQLRestServerURIContext::ExecuteORMGet;
      break;
    case execORMWrite:
      run = &TSQLRestServerURIContext::ExecuteORMWrite;
      break;
    default:
      throw EORMException(
          FormatUTF8("Unexpected Command=% in %.Execute", {CommandName(Command), ClassName()}));
  }
  // Kept as a pointer because a write may be moved to the read command's execution below.
  TSQLRestAcquireExecution* exec = &Server->AcquireExecution(Command);
  using Clock = std::chrono::steady_clock;
  auto timeOut = [&](TSQLRestAcquireExecution& e) {
    if (Server->LogEnabled(rllServer))
      Server->LogLine(rllServer, FormatUTF8("TimeOut %.Execute(%) after % ms",
                                            {ClassName(), CommandName(Command),
                                             std::to_string(e.LockedTimeOut)}));
    Call->OutStatus = 408;
  };

  if (Command == execORMWrite) {
    // Writes wait for the write lock and for any transaction of another
    // session to end.
    const auto start = Clock::now();
    for (;;) {
      // Tried without blocking, since a free lock is not enough: the active transaction must also
      // belong to nobody or to this session. The pair is polled about every millisecond.
      if (exec->Lock.try_lock()) {
        const uint32_t owner = Server->TransactionActiveSession();
        if (owner == 0 || owner == Session.ID) {
          // In this mode the command runs under the lock just taken. It must return here, because
          // the switch below would try to take the same lock again.
          if (exec->Mode == amLocked) {
            std::lock_guard held(exec->Lock, std::adopt_lock);
            (this->*run)();
            return;
          }
          // The other modes do not hold this lock while running, so it is given back before the
          // switch.
          exec->Lock.unlock();
          break;
        }
        // Another session's transaction is open. The lock is released so that session can get in
        // and finish it.
        exec->Lock.unlock();
      }
      // Checked after a failed attempt, so at least one attempt is made however short the
      // time-out. A LockedTimeOut of 0 waits without limit.
      if (exec->LockedTimeOut != 0 &&
          Clock::now() - start >= std::chrono::milliseconds(exec->LockedTimeOut)) {
        timeOut(*exec);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // When reads and writes both use the shared mode, the write is sent to the read command's
  // thread, so one thread executes both in turn.
  if (exec->Mode == amBackgroundORMSharedThread && Command == execORMWrite &&
      Server->AcquireExecutionMode(execORMGet) == amBackgroundORMSharedThread)
    exec = &Server->AcquireExecution(execORMGet);

  switch (exec->Mode) {
    case amUnlocked:
      (this->*run)();
      break;
    case amLocked:
      // Writes in this mode have already returned above, so this serves the other commands. A
      // time-out of 0 blocks until the lock is free.
      if (exec->LockedTimeOut == 0) {
        std::lock_guard held(exec->Lock);
        (this->*run)();
      } else if (exec->Lock.try_lock_for(std::chrono::milliseconds(exec->LockedTimeOut))) {
        std::lock_guard held(exec->Lock, std::adopt_lock);
        (this->*run)();
      } else {
        timeOut(*exec);
      }
      break;
    case amMainThread: {
      TSQLRestServerURIContext* self = this;
      RunInMainThread([self, run] { RunTravelling(*self, run); });
      break;
    }
    case amBackgroundThread:
    case amBackgroundORMSharedThread: {
      // A write moved to the shared thread finds exec pointing at the read execution, and the
      // thread is named after that command.
      const TSQLRestServerURIContextCommand threadCommand =
          exec == &Server->AcquireExecution(execORMGet) ? execORMGet : Command;
      TSQLRestServer* server = Server;
      const std::string threadName = FormatUTF8(
          "% \"%\" %", {ClassName(), server->Model().Root(), CommandName(threadCommand)});
      // The thread is created on demand by the given factory, with the server's begin and end
      // hooks run around its life.
      TKavBackgroundThreadMethod* thread = exec->EnsureThread([&] {
        return std::make_unique<TKavBackgroundThreadMethod>(
            threadName, [server](TKavBackgroundThreadMethod& t) { server->BeginCurrentThread(&t); },
            [server](TKavBackgroundThreadMethod& t) { server->EndCurrentThread(&t); });
      });
      if (!thread)
        throw EORMException(FormatUTF8("%.Execute(%): background thread already released",
                                       {ClassName(), CommandName(Command)}));
      TSQLRestServerURIContext* self = this;
      // The lambda uses this context through a plain pointer, so the request's thread has to wait
      // here until the command is done.
      thread->RunAndWait([self, run] { RunTravelling(*self, run); });
      break;
    }
  }
}

// ---------------------------------------------------------------------------
// TSQLRestRoutingREST

void TSQLRestRoutingREST::DecodeInterfaceService() {
  ISQLRestServiceContainer* services = Server->Services();
  // A name that matched a table is never taken as an interface, so DecodeURI must have run before.
  if (!services || In.URI.empty() || Table.Index >= 0) return;
  TServiceFactoryServer* service = nullptr;
  int methodIndex = -1, listIndex = -1;
  // The dotted form, "Calculator.Add/5", is tried first; the whole blob part is then the instance
  // ID. If it is not found, "Calculator/Add/5" is split below into interface, method and ID.
  if (services->FindInterfaceDotMethod(In.URI, service, methodIndex, listIndex)) {
    Service.Factory = service;
    Service.MethodIndex = methodIndex;
    fServiceListInterfaceMethodIndex = listIndex;
    Service.InstanceID = ReadInstanceID(In.URIBlobFieldName);
    return;
  }
  if (In.URIBlobFieldName.empty()) return;
  service = services->FindInterface(In.URI);
  if (!service) return;
  std::string_view blob = In.URIBlobFieldName;
  const size_t slash = blob.find('/');
  // Without a slash the position is npos, and substr gives the whole text as the method name.
  std::string_view method = blob.substr(0, slash);
  std::string_view rest =
      slash == std::string_view::npos ? std::string_view() : blob.substr(slash + 1);
  const int index = services->FindMethod(service, method);
  if (index >= 0) {
    Service.Factory = service;
    Service.MethodIndex = index + 3;
    fServiceListInterfaceMethodIndex = -1;
    Service.InstanceID = ReadInstanceID(rest);
  } else {
    // The interface exists but the method does not; with no factory, CheckAuthentication and the
    // execution do not see a service call.
    Service.Factory = nullptr;
  }
}

// Collects the arguments as a JSON array and runs the method. A body is used as it stands and wins
// over the URL; URL parameters are either an array already or name=value pairs to be put in the
// method's argument order.
void TSQLRestRoutingREST::ExecuteSOAByInterface() {
  ISQLRestServiceContainer* services = Server->Services();
  if (!services || !Service.Factory)
    throw EServiceException(FormatUTF8("%.ExecuteSOAByInterface invalid call", {ClassName()}));
  // Service.Parameters is only a view, so this string has to live until the method has returned.
  RawUTF8 built;  // the arguments given in the URL, as a JSON array
  if (!Call->InBody.empty()) {
    Service.Parameters = Call->InBody;
  } else if (In.Parameters) {
    const char* p = In.Parameters;
    while (*p == '+') ++p;
    std::string_view text(p);
    // The array may come raw or with its bracket escaped as %5B; both are decoded the same way.
    if (text.starts_with('[') || StartsWithUpper(text, "%5B")) {
      built = UrlDecodeText(text);
      Service.Parameters = built;
    } else {
      // Fills fInput with names and values in turn, which is why the search below moves by two.
      FillInput();
      std::vector<TSQLRestServiceArgument> inputs;
      if (!fInput.empty() && services->MethodInputs(Service.Factory, Service.MethodIndex, inputs)) {
        built = "[";
        // For inputs a and b, "b=2&a=1" also gives [1,2]: a is found at index 2 and current stays
        // 0, then b is found at 0 and current moves to 2. Pairs before current are already used,
        // so the search can start there.
        size_t current = 0;  // pairs are usually given in argument order
        for (const TSQLRestServiceArgument& arg : inputs) {
          size_t found = fInput.size();
          for (size_t k = current; k + 1 < fInput.size(); k += 2)
            if (SameIdentifier(fInput[k], arg.Name)) {
              found = k;
              break;
            }
          if (found < fInput.size()) {
            const RawUTF8& value = fInput[found + 1];
            // Text is quoted and escaped here because a URL gives it bare: Bob becomes "Bob".
            if (arg.TextLike) {
              built += restdetail::JSONQuoted(value);
            } else {
              // A value written as is must be one JSON value: "1,2" would
              // otherwise smuggle an extra argument into the array.
              if (!restdetail::IsSingleJSONValue(value)) {
                // The call ends here with 406 and the method is not run.
                Error(FormatUTF8("Invalid value for parameter %", {arg.Name}), 406);
                return;
              }
              built += value;
            }
            if (found == current) current += 2;
          } else {
            // An argument missing from the URL takes its default, so the array keeps one value per
            // input and the positions stay right.
            built += arg.DefaultJSON;
          }
          built += ',';
        }
        // Removes the last comma; with no inputs only the bracket is there and the result is [].
        if (built.size() > 1) built.pop_back();
        built += ']';
        Service.Parameters = built;
      }
    }
  }
  // Empties the view on the way out, also after an exception. It is declared after built, so it
  // runs before that string is freed.
  struct Clear {
    std::string_view& P;
    ~Clear() { P = {}; }
  } clear{Service.Parameters};
  ExecuteInterfaceMethod();
}

}  // namespace kav
