// The stand-in kernel-mode HTTP provider: every entry point of KavHttpApi.h
// over request queues held in this process, plus the interface of
// KavHttpApiStandIn.h through which tests play the clients.
//
// Built as shared libraries: the whole provider, a version 1.0 one that
// exports only the first 11 entry points (KAV_STANDIN_V1), and one without
// the request receive (KAV_STANDIN_NO_RECEIVE). One lock guards all state;
// receivers wait on their queue's condition, which closing the queue wakes.
#include "net/standin/KavHttpApiStandIn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

// Extern "C" keeps the plain entry point names, so a caller can look them up by name in the loaded
// library. A function marked hidden instead is still compiled but is absent from the library's
// dynamic symbols, so that lookup fails just as it would with a provider that lacks the function.
#define KAV_EXPORT extern "C" __attribute__((visibility("default")))
#ifdef KAV_STANDIN_V1
#define KAV_EXPORT_V2 extern "C" __attribute__((visibility("hidden")))
#else
#define KAV_EXPORT_V2 KAV_EXPORT
#endif
#ifdef KAV_STANDIN_NO_RECEIVE
#define KAV_EXPORT_RECEIVE extern "C" __attribute__((visibility("hidden")))
#else
#define KAV_EXPORT_RECEIVE KAV_EXPORT
#endif

using namespace kav;

namespace {

// Without the fill-buffer flag a body read returns at most this much.
constexpr uint32_t PARTIAL_READ = 4096;

// One injected request, from StandInInject until StandInWaitAnswer collects its answer. It sits in
// its queue's Waiting list, moves to Active when a receive delivers it whole (by way of Reserved
// when the buffer was too small), and leaves both maps when it is answered or found dropped.
// State().Requests shares ownership, so the answer outlives the queue's interest in the request.
struct TPending {
  uint64_t Id = 0;
  uint64_t ConnectionId = 0;
  THttpApiStandInRequest Request;
  // Offset of the next body byte to hand out. Each HttpReceiveRequestEntityBody call continues
  // from here, so a body can be read only once.
  uint64_t BodyPos = 0;
  // Error for the next HttpSendHttpResponse to return. It is cleared when used, so a second
  // attempt at the same request can succeed unless the error was a lost connection.
  uint32_t SendError = 0;
  // The client has gone. Setting this does not wake the waiting test: the next receive by id or
  // the next send notices it, reports the lost connection and calls Finish.
  bool Dropped = false;
  // Set by Finish alone. It is the condition StandInWaitAnswer sleeps on.
  bool Done = false;
  THttpApiStandInAnswer Answer;
};
using TPendingPtr = std::shared_ptr<TPending>;

// A request queue. The map in TState owns it, and a receiver blocked in HttpReceiveHttpRequest
// holds a second reference, so the condition variable it sleeps on survives HttpCloseHandle.
struct TQueue {
  // Empty for queues made by HttpCreateHttpHandle or created without a name; such queues may
  // coexist in any number.
  std::string Name;
  bool Closed = false;
  uint32_t QueueLength = 1000;
  std::deque<TPendingPtr> Waiting;
  std::map<uint64_t, TPendingPtr> Reserved;  // after "more data"
  std::map<uint64_t, TPendingPtr> Active;    // received, not yet answered
  std::vector<std::string> Urls;             // version 1.0 prefixes
  // Waited on with State().Lock, as the queue has no mutex of its own.
  std::condition_variable Ready;
};
using TQueuePtr = std::shared_ptr<TQueue>;

// A URL group with the session that owns it, so that HttpCloseServerSession can find the groups to
// remove. State is the part copied out to tests by StandInGroupState.
struct TGroup {
  uint64_t Session = 0;
  THttpApiStandInGroup State;
};

// Everything the provider knows, guarded by Lock. The exported functions take the lock; the
// helpers in this namespace expect it to be held already and must not take it, since std::mutex is
// not recursive.
struct TState {
  std::mutex Lock;
  // One condition shared by the waiters of all requests, which is why Finish wakes them all and
  // each then checks its own request.
  std::condition_variable Answered;
  bool Administrator = false;
  int ServerInits = 0;
  int ConfigInits = 0;
  // Numbers requests, connections, sessions and groups from one counter. It starts at 1 because 0
  // has a meaning of its own: "next waiting request" for the receive, and failure for
  // StandInInject.
  uint64_t NextId = 1;
  std::map<std::string, std::string> Reservations;  // prefix -> descriptor
  std::map<uint64_t, uint32_t> Sessions;            // id -> bandwidth
  std::map<uint64_t, TGroup> Groups;
  // The handle given to callers is the address of the TQueue. It is used as a key and looked up,
  // not dereferenced, so an unknown handle gives an error code instead of a bad access.
  std::map<THttpApiHandle, TQueuePtr> Queues;
  // An entry stays here after its answer until StandInWaitAnswer removes it.
  std::map<uint64_t, TPendingPtr> Requests;  // every injected request by id
};

TState& State() {
  static TState* state = new TState;  // outlives every thread of the process
  return *state;
}

// Returns a shared reference, so a caller can go on using the queue after the lock was released
// during a wait.
TQueuePtr FindQueue(THttpApiHandle handle) {
  auto it = State().Queues.find(handle);
  return it == State().Queues.end() ? nullptr : it->second;
}

// "http://host:port/path/" -> its parts; false when malformed.
struct TUrl {
  std::string Scheme, Host, Port, Path;
};
bool SplitUrl(std::string_view url, TUrl& out) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  out.Scheme = std::string(url.substr(0, scheme));
  for (char& c : out.Scheme) c = char(tolower(uint8_t(c)));
  if (out.Scheme != "http" && out.Scheme != "https") return false;
  std::string_view rest = url.substr(scheme + 3);
  size_t slash = rest.find('/');
  // Without a slash the position is npos, and substr then takes the whole rest as the authority.
  std::string_view authority = rest.substr(0, slash);
  out.Path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    out.Host = std::string(authority);
    out.Port = out.Scheme == "https" ? "443" : "80";
  } else {
    out.Host = std::string(authority.substr(0, colon));
    out.Port = std::string(authority.substr(colon + 1));
  }
  return !out.Host.empty() && !out.Port.empty();
}

// A prefix must end with a slash, so that it matches whole path segments in MatchScore.
bool ValidPrefix(const char* prefix) {
  TUrl u;
  return prefix && SplitUrl(prefix, u) && u.Path.back() == '/';
}

// Looks through version 1.0 queues and URL groups alike, because a prefix may be held once in the
// whole provider. Case is ignored, and groups not bound to a queue count too.
bool Registered(const std::string& prefix) {
  TState& s = State();
  for (auto& [h, q] : s.Queues)
    for (auto& u : q->Urls)
      if (strcasecmp(u.c_str(), prefix.c_str()) == 0) return true;
  for (auto& [id, g] : s.Groups)
    for (auto& u : g.State.Urls)
      if (strcasecmp(u.c_str(), prefix.c_str()) == 0) return true;
  return false;
}

// The shared gate of HttpAddUrl and HttpAddUrlToUrlGroup. The order of the checks decides which
// error wins: a malformed prefix, then a taken one, then missing rights. A reservation must match
// the prefix text exactly, unlike the duplicate check, which ignores case.
uint32_t MayRegister(const char* prefix) {
  if (!ValidPrefix(prefix)) return HTTPAPI_ERROR_INVALID_PARAMETER;
  if (Registered(prefix)) return HTTPAPI_ERROR_ALREADY_EXISTS;
  // Without a reservation only an administrator may listen on a prefix.
  if (!State().Administrator && !State().Reservations.count(prefix))
    return HTTPAPI_ERROR_ACCESS_DENIED;
  return HTTPAPI_NO_ERROR;
}

// How well a prefix takes a URL: 0 when it does not.
size_t MatchScore(const std::string& prefix, const TUrl& url) {
  // Scheme and port must be equal. The host then sets the weight: "+" beats an exact host name,
  // which beats "*".
  TUrl p;
  if (!SplitUrl(prefix, p) || p.Scheme != url.Scheme || p.Port != url.Port) return 0;
  size_t host;
  if (p.Host == "+")
    host = 3;
  else if (strcasecmp(p.Host.c_str(), url.Host.c_str()) == 0)
    host = 2;
  else if (p.Host == "*")
    host = 1;
  else
    return 0;
  // The query is cut off and a slash added before comparing, so "/root" and "/root?x=1" both match
  // the prefix path "/root/" while "/rootless" does not.
  std::string path = url.Path.substr(0, url.Path.find('?'));
  if (path.back() != '/') path += '/';
  if (path.size() < p.Path.size() || strncasecmp(path.c_str(), p.Path.c_str(), p.Path.size()) != 0)
    return 0;
  return host * 1000000 + p.Path.size();
}

// Picks the queue whose prefix scores highest. The comparison is strict, so on a tie the first one
// found stays, and the queues' own prefixes are tried before those of the groups. Returns null
// when nothing matches.
TQueuePtr Route(const TUrl& url) {
  TState& s = State();
  size_t best = 0;
  TQueuePtr found;
  for (auto& [h, q] : s.Queues)
    for (auto& u : q->Urls)
      if (size_t score = MatchScore(u, url); score > best) best = score, found = q;
  for (auto& [id, g] : s.Groups)
    for (auto& u : g.State.Urls)
      if (size_t score = MatchScore(u, url); score > best) {
        // A group without a bound queue must not raise best, or it would hide a lower-scoring
        // prefix that can actually receive the request.
        TQueuePtr q = FindQueue(g.State.BoundQueue);
        if (q) best = score, found = q;
      }
  return found;
}

// The name table starts at hvOPTIONS, hence the offset. The comparison is case-sensitive, so "get"
// is an unknown verb, and Layout then passes its text along.
THttpApiVerb VerbOf(const std::string& verb) {
  for (uint32_t v = hvOPTIONS; v < hvMaximum; v++)
    if (verb == HttpApiVerbName[v - hvOPTIONS]) return THttpApiVerb(v);
  return hvUnknown;
}

int KnownRequestSlot(const std::string& name) {
  for (int i = 0; i < HTTP_REQUEST_KNOWN_HEADER_COUNT; i++)
    if (strcasecmp(name.c_str(), HttpApiRequestHeaderName[i]) == 0) return i;
  return -1;
}

// Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16. It keeps the arrays behind the
// record aligned for their pointers.
size_t Align8(size_t n) { return (n + 7) & ~size_t(7); }

// The bytes the request record and its texts take.
size_t LayoutSize(const TPending& p) {
  const THttpApiStandInRequest& r = p.Request;
  // An upper bound on what Layout writes: it counts the verb even when it is known, the whole URL
  // though only its path is copied, and the names of known headers, which are not copied. Any text
  // newly written by Layout must be counted here too, or the copy could run past the caller's
  // buffer.
  size_t unknown = 0, texts = r.Verb.size() + p.Request.Url.size();
  for (auto& [n, v] : r.Headers) {
    if (KnownRequestSlot(n) < 0) unknown++;
    texts += n.size() + v.size();
  }
  for (auto& a : r.Auth) texts += a.Domain.size() + a.Account.size();
  return Align8(sizeof(THttpApiRequest)) + Align8(unknown * sizeof(THttpApiUnknownHeader)) +
         Align8(r.Auth.size() * sizeof(THttpApiRequestAuthInfo)) + texts;
}

// Fills one flat buffer: the record, the unknown header array, the authentication array, then the
// texts. The caller must have checked the buffer against LayoutSize. The pointers in the record
// lead into this same buffer, so they last only as long as it does.
void Layout(const TPending& p, THttpApiRequest* record) {
  const THttpApiStandInRequest& r = p.Request;
  char* base = reinterpret_cast<char*>(record);
  size_t unknown = 0;
  for (auto& [n, v] : r.Headers)
    if (KnownRequestSlot(n) < 0) unknown++;
  auto* unknownArray = reinterpret_cast<THttpApiUnknownHeader*>(base + Align8(sizeof *record));
  auto* authArray = reinterpret_cast<THttpApiRequestAuthInfo*>(
      reinterpret_cast<char*>(unknownArray) + Align8(unknown * sizeof(THttpApiUnknownHeader)));
  char* text =
      reinterpret_cast<char*>(authArray) + Align8(r.Auth.size() * sizeof(THttpApiRequestAuthInfo));
  // Appends the bytes without a terminator and returns where they start; readers must use the
  // length stored beside each pointer.
  auto put = [&](const std::string& s) {
    const char* at = text;
    std::memcpy(text, s.data(), s.size());
    text += s.size();
    return at;
  };
  // Only the record is cleared, not the arrays behind it. The zeros matter below:
  // UnknownHeaderCount is incremented from here, and absent known headers keep a null pointer.
  std::memset(record, 0, sizeof *record);
  record->ConnectionId = p.ConnectionId;
  record->RequestId = p.Id;
  record->Version = {1, 1};
  record->Verb = VerbOf(r.Verb);
  if (record->Verb == hvUnknown) {
    record->UnknownVerbLength = uint16_t(r.Verb.size());
    record->pUnknownVerb = put(r.Verb);
  }
  TUrl url;
  SplitUrl(r.Url, url);
  // The raw URL is the path with its query; scheme, host and port are left out.
  std::string raw = url.Path;
  record->RawUrlLength = uint16_t(raw.size());
  record->pRawUrl = put(raw);
  if (!r.RemoteIP.empty()) {
    // Both pointers view the same storage. The family is set only after its parse succeeds, so
    // text that is neither IPv4 nor IPv6 leaves the family at zero, as does an empty address.
    auto* v4 = reinterpret_cast<sockaddr_in*>(&record->RemoteAddress);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&record->RemoteAddress);
    if (inet_pton(AF_INET, r.RemoteIP.c_str(), &v4->sin_addr) == 1)
      v4->sin_family = AF_INET;
    else if (inet_pton(AF_INET6, r.RemoteIP.c_str(), &v6->sin6_addr) == 1)
      v6->sin6_family = AF_INET6;
  }
  record->pUnknownHeaders = unknown ? unknownArray : nullptr;
  for (auto& [n, v] : r.Headers) {
    int slot = KnownRequestSlot(n);
    if (slot >= 0) {
      // A known header has one slot, so when a request repeats it the last value is the one seen.
      // Repeated unknown headers each keep an entry.
      record->KnownHeaders[slot].RawValueLength = uint16_t(v.size());
      record->KnownHeaders[slot].pRawValue = put(v);
    } else {
      // The count doubles as the index of the next free entry. The array was sized by the same
      // KnownRequestSlot test above, so the two must stay in step.
      THttpApiUnknownHeader& h = unknownArray[record->UnknownHeaderCount++];
      h.NameLength = uint16_t(n.size());
      h.pName = put(n);
      h.RawValueLength = uint16_t(v.size());
      h.pRawValue = put(v);
    }
  }
  record->Secure = r.Secure;
  // The body is not copied into the record; the flag tells the server to fetch it with
  // HttpReceiveRequestEntityBody.
  if (!r.Body.empty()) record->Flags |= HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS;
  record->AuthInfoCount = uint16_t(r.Auth.size());
  record->pAuthInfo = r.Auth.empty() ? nullptr : authArray;
  for (size_t i = 0; i < r.Auth.size(); i++) {
    authArray[i].AuthStatus = r.Auth[i].Status;
    authArray[i].AuthType = r.Auth[i].Scheme;
    authArray[i].DomainLength = uint16_t(r.Auth[i].Domain.size());
    authArray[i].pDomain = put(r.Auth[i].Domain);
    authArray[i].AccountLength = uint16_t(r.Auth[i].Account.size());
    authArray[i].pAccount = put(r.Auth[i].Account);
  }
}

std::string Text(const char* p, size_t n) { return p ? std::string(p, n) : std::string(); }

// Ends a request, answered or dropped, and releases the test waiting for it. Callers take the
// request out of the queue's maps themselves.
void Finish(TPending& p) {
  p.Done = true;
  State().Answered.notify_all();
}

// The canonical name of a known answer header ("CONTENT-TYPE:" -> "Content-Type").
std::string AnswerHeaderName(int slot) {
  std::string name = HttpApiResponseHeaderName[slot];
  // Drops the colon that ends the table entry.
  name.pop_back();
  bool upper = true;
  for (char& c : name) {
    c = upper ? char(toupper(uint8_t(c))) : char(tolower(uint8_t(c)));
    // The next letter is upper case only after a hyphen, so an entry "ETAG:" would come out as
    // "Etag".
    upper = c == '-';
  }
  return name;
}

// Copies the response into the answer before the send returns, because the texts, chunks and log
// fields belong to the caller, who may release them afterwards.
void Capture(TPending& p, uint32_t flags, const THttpApiResponse* resp,
             const THttpApiLogFieldsData* log) {
  THttpApiStandInAnswer& a = p.Answer;
  a.Answered = true;
  a.Status = resp->StatusCode;
  a.Reason = Text(resp->pReason, resp->ReasonLength);
  a.Version = resp->Version;
  a.Flags = flags;
  // Known headers come first in slot order, then the unknown ones, so the list does not show the
  // order in which the server set them.
  for (int i = 0; i < HTTP_RESPONSE_KNOWN_HEADER_COUNT; i++)
    if (resp->KnownHeaders[i].pRawValue)
      a.Headers.emplace_back(AnswerHeaderName(i), Text(resp->KnownHeaders[i].pRawValue,
                                                       resp->KnownHeaders[i].RawValueLength));
  for (uint16_t i = 0; i < resp->UnknownHeaderCount; i++) {
    const THttpApiUnknownHeader& h = resp->pUnknownHeaders[i];
    a.Headers.emplace_back(Text(h.pName, h.NameLength), Text(h.pRawValue, h.RawValueLength));
  }
  // Chunks are joined in order into one body. Whatever is not a memory chunk is handled as a file,
  // and with several file chunks the recorded offset and length are those of the last.
  for (uint16_t i = 0; i < resp->EntityChunkCount; i++) {
    const THttpApiDataChunk& c = resp->pEntityChunks[i];
    if (c.DataChunkType == hdcFromMemory) {
      a.Body.append(static_cast<const char*>(c.pBuffer), c.BufferLength);
      continue;
    }
    // The kernel would send the file itself; the stand-in reads it back.
    a.FromFile = true;
    a.FileOffset = c.StartingOffset;
    a.FileLength = c.Length;
    uint64_t offset = c.StartingOffset;
    uint64_t left = c.Length;
    char buffer[65536];
    while (left > 0) {
      size_t want = left < sizeof buffer ? size_t(left) : sizeof buffer;
      ssize_t n = pread(c.FileHandle, buffer, want, off_t(offset));
      // Stops at the end of the file or on a read error, leaving a body shorter than FileLength.
      // For a range that runs to the end of the file this is the normal way out, since left is not
      // counted down then.
      if (n <= 0) break;
      a.Body.append(buffer, size_t(n));
      offset += uint64_t(n);
      if (left != HTTP_BYTE_RANGE_TO_EOF) left -= uint64_t(n);
    }
  }
  if (log) {
    a.Logged = true;
    a.LogUriStem = Text(log->UriStem, log->UriStemLength);
    a.LogMethod = Text(log->Method, log->MethodLength);
    a.LogHost = Text(log->Host, log->HostLength);
    a.LogUserAgent = Text(log->UserAgent, log->UserAgentLength);
    a.LogReferrer = Text(log->Referrer, log->ReferrerLength);
    a.LogClientIp = Text(log->ClientIp, log->ClientIpLength);
    a.LogUserName = Text(log->UserName, log->UserNameLength);
    a.LogServerName = Text(log->ServerName, log->ServerNameLength);
    a.LogServiceName = Text(log->ServiceName, log->ServiceNameLength);
    a.LogStatus = log->ProtocolStatus;
    a.LogVerb = log->MethodNum;
  }
}

// The pointer leads into the map, so it is valid only while the lock is held and the group exists.
TGroup* FindGroup(uint64_t id) {
  auto it = State().Groups.find(id);
  return it == State().Groups.end() ? nullptr : &it->second;
}

// Lets optional C strings be stored and compared without a null check at each call.
const char* Str(const char* s) { return s ? s : ""; }

}  // namespace

// ------------------------------------------------- functions 0 to 10

KAV_EXPORT uint32_t HttpInitialize(THttpApiVersion Version, uint32_t Flags, void*) {
  std::lock_guard lock(State().Lock);
#ifdef KAV_STANDIN_V1
  // A version 1.0 provider refuses any other major version, so a caller asking for 2.0 has to fall
  // back.
  if (Version.Major != 1) return HTTPAPI_ERROR_INVALID_PARAMETER;
#endif
  // Unknown bits are refused, and so is a call that asks for nothing.
  if (Flags & ~(HTTP_INITIALIZE_SERVER | HTTP_INITIALIZE_CONFIG) || Flags == 0)
    return HTTPAPI_ERROR_INVALID_PARAMETER;
  // Calls are counted, not just noted, so nested initialisations need as many HttpTerminate calls.
  // The server count must be positive to create a version 1.0 queue or a session, and the
  // configuration count to change reservations.
  if (Flags & HTTP_INITIALIZE_SERVER) State().ServerInits++;
  if (Flags & HTTP_INITIALIZE_CONFIG) State().ConfigInits++;
  return HTTPAPI_NO_ERROR;
}

KAV_EXPORT uint32_t HttpTerminate(uint32_t Flags, void*) {
  std::lock_guard lock(State().Lock);
  if (Flags & HTTP_INITIALIZE_SERVER) State().ServerInits--;
  if (Flags & HTTP_INITIALIZE_CONFIG) State().ConfigInits--;
  return HTTPAPI_NO_ERROR;
}

KAV_EXPORT uint32_t HttpCreateHttpHandle(THttpApiHandle* ReqQueueHandle, uint32_t) {
  std::lock_guard lock(State().Lock);
  if (!ReqQueueHandle || State().ServerInits <= 0) return HTTPAPI_ERROR_INVALID_PARAMETER;
  auto q = std::make_shared<TQueue>();
  *ReqQueueHandle = q.get();
  // The map holds the owning reference; the caller has only the address.
  State().Queues[q.get()] = q;
  return HTTPAPI_NO_ERROR;
}

KAV_EXPORT uint32_t HttpAddUrl(THttpApiHandle ReqQueueHandle, const char* UrlPrefix, void*) {
  std::lock_guard lock(State().Lock);
  TQueuePtr q = FindQueue(ReqQueueHandle);
  if (!q) return HTTPAPI_ERROR_INVALID_HANDLE;
  // Relies on HTTPAPI_NO_ERROR being zero: any other code is returned and nothing is added.
  if (uint32_t code = MayRegister(UrlPrefix)) return code;
  q->Urls.emplace_back(UrlPrefix);
  return HTTPAPI_NO_ERROR;
}

KAV_EXPORT uint32_t HttpRemoveUrl(THttpApiHandle ReqQueueHandle, const char* UrlPrefix) {
  std::lock_guard lock(State().Lock);
  TQueuePtr q = FindQueue(ReqQueueHandle);
  if (!q) return HTTPAPI_ERROR_INVALID_HANDLE;
  // Needs the exact text that was added, case included. A null prefix becomes an empty string,
  // which is never stored, and gives "not found".
  auto it = std::find(q->Urls.begin(), q->Urls.end(), Str(UrlPrefix));
  if (it == q->Urls.end()) return HTTPAPI_ERROR_NOT_FOUND;
  q->Urls.erase(it);
  return HTTPAPI_NO_ERROR;
}

KAV_EXPORT_RECEIVE uint32_t HttpReceiveHttpRequest(THttpApiHandle ReqQueueHandle,
                                                   uint64_t RequestId, uint32_t,
                                                   THttpApiRequest* RequestBuffer,
                                                   uint32_t RequestBufferLength,
                                                   uint32_t* BytesReceived, void*) {
  TState& s = State();
  std::unique_lock lock(s.Lock);
  TQueuePtr q = FindQueue(ReqQueueHandle);
  if (!q) return HTTPAPI_ERROR_INVALID_HANDLE;
  if (!RequestBuffer || RequestBufferLength < sizeof(THttpApiRequest))
    return HTTPAPI_ERROR_INVALID_PARAMETER;
  TPendingPtr p;
  // A non-zero id takes up a request that an earlier call reported as too large; any other id is
  // refused. This path does not wait.
  if (RequestId != 0) {
    auto it = q->Reserved.find(RequestId);
    if (it == q->Reserved.end()) return HTTPAPI_ERROR_INVALID_PARAMETER;
    p = it->second;
    if (p->Dropped) {
      q->Reserved.erase(it);
      Finish(*p);
      return HTTPAPI_ERROR_CONNECTION_INVALID;
    }
  } else {
    // The wait releases the lock, letting tests inject and other threads answer meanwhile. The
    // predicate covers both wake-ups, and a close wins over requests still waiting.
    q->Ready.wait(lock, [&] { return q->Closed || !q->Waiting.empty(); });
    if (q->Closed) return HTTPAPI_ERROR_OPERATION_ABORTED;
    p = q->Waiting.front();
    q->Waiting.pop_front();
  }
  size_t needed = LayoutSize(*p);
  // Reported on success and on "more data" alike, so the caller knows how large a buffer the
  // second call needs.
  if (BytesReceived) *BytesReceived = uint32_t(needed);
  if (needed > RequestBufferLength) {
    // Only the id is meaningful in a record that did not fit; the caller passes it back with a
    // larger buffer. The request already left Waiting, so without the Reserved entry it would be
    // lost.
    std::memset(RequestBuffer, 0, sizeof *RequestBuffer);
    RequestBuffer->RequestId = p->Id;
    q->Reserved[p->Id] = p;
    p->Answer.MoreData++;
    // Plays a client that leaves between the two receives: the retry by id then gets a lost
    // connection.
    if (p->Request.DropAfterMoreData) p->Dropped = true;
    return HTTPAPI_ERROR_MORE_DATA;
  }
  // Does nothing for a request that fitted at the first attempt.
  q->Reserved.erase(p->Id);
  Layout(*p, RequestBuffer);
  p->Answer.Deliveries++;
  q->Active[p->Id] = p;
  return HTTPAPI_NO_ERROR;
}

KAV_EXPORT uint32_t HttpSendHttpResponse(THttpApiHandle ReqQueueHandle, uint64_t RequestId,
                                         uint32_t Flags, THttpApiResponse* Response, void*,
                                         uint32_t* BytesSent, void*, uint32_t, void*,
                                         THttpApiLogFieldsData* LogData) {
  std::lock_guard lock(State().Lock);
  TQueuePtr q = FindQueue(ReqQueueHandle);
  if (!q) return HTTPAPI_ERROR_INVALID_HANDLE;
  if (!Response) return HTTPAPI_ERROR_INVALID_PARAMETER;
  TPendingPtr p;
  // A request can be answered from either map. Once answered it is in neither, so a second answer
  // gets "invalid parameter".
  if (auto it = q->Active.find(RequestId); it != q->Active.end()) {
    p = it->second;
  } else if (auto r = q->Reserved.find(RequestId); r != q->Reserved.end()) {
    p = r->second;  // answered without being received whole
  } else {
    return HTTPAPI_ERROR_INVALID_PARAMETER;
  }
  // Answered stays false here, which is how StandInWaitAnswer tells a dropped request from an
  // answered one.
  if (p->Dropped) {
    q->Active.erase(RequestId);
    q->Reserved.erase(RequestId);
    Finish(*p);
    return HTTPAPI_ERROR_CONNECTION_INVALID;
  }
  if (p->SendError) {
    uint32_t code = p->SendError;
    p->SendError = 0;
    // A lost connection is final, so the request ends. After any other injected error it stays in
    // its map and the server may answer again.
    if (code == HTTPAPI_ERROR_CONNECTION_INVALID) {
      p->Dropped = true;
      q->Active.erase(RequestId);
      q->Reserved.erase(RequestId);
      Finish(*p);
    }
    return code;
  }
  Capture(*p, Flags, Response, LogData);
  // Counts body bytes only, not the status line or the headers.
  if (BytesSent) *BytesSent = uint32_t(p->Answer.Body.size());
  q->Active.erase(RequestId);
  q->Reserved.erase(RequestId);
  Finish(*p);
  return HTTPAPI_NO_ERROR;
}

KAV_EXPORT uint32_t HttpReceiveRequestEntityBody(THttpApiHandle ReqQueueHandle, uint64_t RequestId,
                                                 uint32_t Flags, void* Buffer,
                                                 uint32_t BufferLength, uint32_t* BytesReceived,
                                                 void*) {
  std::lock_guard lock(State().Lock);
  // Cleared first so that each error return reports zero bytes.
  if (BytesReceived) *BytesReceived = 0;
  TQueuePtr q = FindQueue(ReqQueueHandle);
  if (!q) return HTTPAPI_ERROR_INVALID_HANDLE;
  // The body is readable only once the request was received whole; one still in Reserved is
  // refused.
  auto it = q->Active.find(RequestId);
  if (it == q->Active.end() || !Buffer) return HTTPAPI_ERROR_INVALID_PARAMETER;
  TPending& p = *it->second;
  if (p.Dropped) return HTTPAPI_ERROR_CONNECTION_INVALID;
  const std::string& body = p.Request.Body;
  uint64_t limit = body.size();
  // The injected error is tested before the end of the body, so it also shows when it falls
  // exactly there. With a body of 10000 bytes, an error after 5000, a large buffer and no fill
  // flag, the reads give 4096 bytes, then 904, then the error.
  if (p.Request.BodyError) {
    if (p.BodyPos >= p.Request.BodyErrorAfter) return p.Request.BodyError;
    limit = std::min<uint64_t>(limit, p.Request.BodyErrorAfter);
  }
  // The end is reported by a call of its own, after the one that returned the last bytes.
  if (p.BodyPos >= body.size()) return HTTPAPI_ERROR_HANDLE_EOF;
  uint64_t n = std::min<uint64_t>(BufferLength, limit - p.BodyPos);
  if (!(Flags & HTTP_RECEIVE_REQUEST_ENTITY_BODY_FLAG_FILL_BUFFER))
    n = std::min<uint64_t>(n, PARTIAL_READ);
  std::memcpy(Buffer, body.data() + p.BodyPos, size_t(n));
  p.BodyPos += n;
  if (BytesReceived) *BytesReceived = uint32_t(n);
  return HTTPAPI_NO_ERROR;
}

KAV_EXPORT uint32_t HttpSetServiceConfiguration(THttpApiHandle, THttpApiServiceConfigID ConfigId,
                                                const void* ConfigInformation, uint32_t Length,
                                                void*) {
  std::lock_guard lock(State().Lock);
  auto* acl = static_cast<const THttpApiServiceConfigUrlAcl*>(ConfigInformation);
  if (ConfigId != hscUrlAclInfo || !acl || Length < sizeof *acl || !ValidPrefix(acl->pUrlPrefix) ||
      !acl->pStringSecurityDescriptor || State().ConfigInits <= 0)
    return HTTPAPI_ERROR_INVALID_PARAMETER;
  if (!State().Administrator) return HTTPAPI_ERROR_ACCESS_DENIED;
  // emplace keeps an existing entry, so changing a descriptor means deleting the reservation
  // first.
  auto [it, added] = State().Reservations.emplace(acl->pUrlPrefix, acl->pStringSecurityDescriptor);
  return added ? HTTPAPI_NO_ERROR : HTTPAPI_ERROR_ALREADY_EXISTS;
}

KAV_EXPORT uint32_t HttpDeleteServiceConfiguration(THttpApiHandle, THttpApiServiceConfigID ConfigId,
                                                   const void* ConfigInformation, uint32_t Length,
                                                   void*) {
  std::lock_guard lock(State().Lock);
  auto* acl = static_cast<const THttpApiServiceConfigUrlAcl*>(ConfigInformation);
  if (ConfigId != hscUrlAclInfo || !acl || Length < sizeof *acl || !acl->pUrlPrefix ||
      State().ConfigInits <= 0)
    return HTTPAPI_ERROR_INVALID_PARAMETER;
  if (!State().Administrator) return HTTPAPI_ERROR_ACCESS_DENIED;
  return State().Reservations.erase(acl->pUrlPrefix) ? HTTPAPI_NO_ERROR : HTTPAPI_ERROR_NOT_FOUND;
}

KAV_EXPORT uint32_t HttpFlushResponseCache(THttpApiHandle ReqQueueHandle, const char*, uint32_t,
                                           void*) {
  std::lock_guard lock(State().Lock);
  return FindQueue(ReqQueueHandle) ? HTTPAPI_NO_ERROR : HTTPAPI_ERROR_INVALID_HANDLE;
}

KAV_EXPORT uint32_t HttpCloseHandle(THttpApiHandle Handle) {
  std::lock_guard lock(State().Lock);
  TQueuePtr q = FindQueue(Handle);
  if (!q) return HTTPAPI_ERROR_INVALID_HANDLE;
  // Closed is set before the wake-up because the woken receivers test it; they then return
  // "operation aborted".
  q->Closed = true;
  q->Ready.notify_all();
  // Handles are addresses, and a later queue may be given the same one. A binding left behind
  // could then route the group's requests to that queue.
  for (auto& [id, g] : State().Groups)
    if (g.State.BoundQueue == Handle) g.State.BoundQueue = nullptr;
  State().Queues.erase(Handle);
  return HTTPAPI_NO_ERROR;
}

// Returns the number of bytes copied, cut to the buffer and without a terminator, or 0 for another
// language or a code without text. The messages end with a line break that the caller has to trim.
// No lock is needed, as no shared state is read.
KAV_EXPORT uint32_t HttpFormatMessage(uint32_t Code, uint32_t Language, char* Buffer,
                                      uint32_t BufferLength) {
  if (Language != HTTPAPI_MESSAGE_LANGUAGE) return 0;
  const char* text = nullptr;
  switch (Code) {
    case HTTPAPI_ERROR_HANDLE_EOF:
      text = "Reached the end of the file.\r\n";
      break;
    case HTTPAPI_ERROR_INVALID_PARAMETER:
      text = "The parameter is incorrect. \r\n";
      break;
    case HTTPAPI_ERROR_CONNECTION_INVALID:
      text = "An operation was attempted on a nonexistent network connection.\r\n";
      break;
    default:
      return 0;
  }
  uint32_t n = uint32_t(std::min<size_t>(strlen(text), BufferLength));
  std::memcpy(Buffer, text, n);
  return n;
}

// ------------------------------------------------ functions 11 to 24

KAV_EXPORT_V2 uint32_t HttpCancelHttpRequest(THttpApiHandle ReqQueueHandle, uint64_t RequestId,
                                             void*) {
  std::lock_guard lock(State().Lock);
  TQueuePtr q = FindQueue(ReqQueueHandle);
  if (!q) return HTTPAPI_ERROR_INVALID_HANDLE;
  // Searches all injected requests, so one still waiting can be cancelled as well as one being
  // served. The handle only has to name an open queue.
  auto it = State().Requests.find(RequestId);
  if (it == State().Requests.end()) return HTTPAPI_ERROR_INVALID_PARAMETER;
  it->second->Dropped = true;
  return HTTPAPI_NO_ERROR;
}

KAV_EXPORT_V2 uint32_t HttpCreateServerSession(THttpApiVersion Version, uint64_t* ServerSessionId,
                                               uint32_t) {
  std::lock_guard lock(State().Lock);
  if (Version.Major != 2 || !ServerSessionId || State().ServerInits <= 0)
    return HTTPAPI_ERROR_INVALID_PARAMETER;
  // Session IDs have their high bits set, as the provider's own do.
  *ServerSessionId = 0xFF00000020000000ull + State().NextId++;
  // The bandwidth reads as 0 until it is set.
  State().Sessions[*ServerSessionId] = 0;
  return HTTPAPI_NO_ERROR;
}

KAV_EXPORT_V2 uint32_t HttpCloseServerSession(uint64_t ServerSessionId) {
  std::lock_guard lock(State().Lock);
  if (!State().Sessions.erase(ServerSessionId)) return HTTPAPI_ERROR_INVALID_PARAMETER;
  // Closing a session removes its groups and with them their prefixes, which become free to
  // register again. The queues they were bound to stay open.
  for (auto it = State().Groups.begin(); it != State().Groups.end();)
    it = it->second.Session == ServerSessionId ? State().Groups.erase(it) : std::next(it);
  return HTTPAPI_NO_ERROR;
}

KAV_EXPORT_V2 uint32_t HttpCreateRequestQueue(THttpApiVersion Version, const char* Name, void*,
                                              uint32_t, THttpApiHandle* ReqQueueHandle) {
  std::lock_guard lock(State().Lock);
  if (Version.Major != 2 || !ReqQueueHandle) return HTTPAPI_ERROR_INVALID_PARAMETER;
  // Only named queues must be unique.
  if (Name && *Name)
    for (auto& [h, q] : State().Queues)
      if (q->Name == Name) return HTTPAPI_ERROR_ALREADY_EXISTS;
  auto q = std::make_shared<TQueue>();
  q->Name = Str(Name);
  *ReqQueueHandle = q.get();
  State().Queues[q.get()] = q;
  return HTTPAPI_NO_ERROR;
}

KAV_EXPORT_V2 uint32_t HttpSetServerSessionProperty(uint64_t ServerSessionId,
                                                    THttpApiProperty Property, const void* Info,
                                                    uint32_t Length) {
  std::lock_guard lock(State().Lock);
  auto it = State().Sessions.find(ServerSessionId);
  if (it == State().Sessions.end() || Property != hpQos || !Info ||
      Length < sizeof(THttpApiQosSetting))
    return HTTPAPI_ERROR_INVALID_PARAMETER;
  auto* qos = static_cast<const THttpApiQosSetting*>(Info);
  if (qos->QosType != hqBandwidth) return HTTPAPI_ERROR_INVALID_PARAMETER;
  it->second = qos->Limit;
  return HTTPAPI_NO_ERROR;
}

KAV_EXPORT_V2 uint32_t HttpQueryServerSessionProperty(uint64_t ServerSessionId,
                                                      THttpApiProperty Property, void* Info,
                                                      uint32_t Length, uint32_t* ReturnLength) {
  std::lock_guard lock(State().Lock);
  auto it = State().Sessions.find(ServerSessionId);
  if (it == State().Sessions.end() || Property != hpQos || !Info ||
      Length < sizeof(THttpApiQosSetting))
    return HTTPAPI_ERROR_INVALID_PARAMETER;
  // QosType is left as the caller set it; a session stores only a bandwidth.
  auto* qos = static_cast<THttpApiQosSetting*>(Info);
  qos->Limit = it->second;
  if (ReturnLength) *ReturnLength = sizeof *qos;
  return HTTPAPI_NO_ERROR;
}

KAV_EXPORT_V2 uint32_t HttpCreateUrlGroup(uint64_t ServerSessionId, uint64_t* UrlGroupId,
                                          uint32_t) {
  std::lock_guard lock(State().Lock);
  if (!State().Sessions.count(ServerSessionId) || !UrlGroupId)
    return HTTPAPI_ERROR_INVALID_PARAMETER;
  *UrlGroupId = 0xFE00000040000000ull + State().NextId++;
  // Creates the entry. Exists tells it from the blank state that StandInGroupState gives for an
  // unknown group.
  TGroup& g = State().Groups[*UrlGroupId];
  g.Session = ServerSessionId;
  g.State.Exists = true;
  return HTTPAPI_NO_ERROR;
}

KAV_EXPORT_V2 uint32_t HttpCloseUrlGroup(uint64_t UrlGroupId) {
  std::lock_guard lock(State().Lock);
  return State().Groups.erase(UrlGroupId) ? HTTPAPI_NO_ERROR : HTTPAPI_ERROR_INVALID_PARAMETER;
}

KAV_EXPORT_V2 uint32_t HttpAddUrlToUrlGroup(uint64_t UrlGroupId, const char* FullyQualifiedUrl,
                                            uint64_t, uint32_t) {
  std::lock_guard lock(State().Lock);
  TGroup* g = FindGroup(UrlGroupId);
  if (!g) return HTTPAPI_ERROR_INVALID_PARAMETER;
  if (uint32_t code = MayRegister(FullyQualifiedUrl)) return code;
  // The group need not be bound yet; Route passes over its prefixes until it is.
  g->State.Urls.emplace_back(FullyQualifiedUrl);
  return HTTPAPI_NO_ERROR;
}

KAV_EXPORT_V2 uint32_t HttpRemoveUrlFromUrlGroup(uint64_t UrlGroupId, const char* FullyQualifiedUrl,
                                                 uint32_t Flags) {
  std::lock_guard lock(State().Lock);
  TGroup* g = FindGroup(UrlGroupId);
  if (!g) return HTTPAPI_ERROR_INVALID_PARAMETER;
  // With this flag the URL is not looked at and may be null.
  if (Flags & HTTP_URL_FLAG_REMOVE_ALL) {
    g->State.Urls.clear();
    return HTTPAPI_NO_ERROR;
  }
  auto it = std::find(g->State.Urls.begin(), g->State.Urls.end(), Str(FullyQualifiedUrl));
  if (it == g->State.Urls.end()) return HTTPAPI_ERROR_NOT_FOUND;
  g->State.Urls.erase(it);
  return HTTPAPI_NO_ERROR;
}

KAV_EXPORT_V2 uint32_t HttpSetUrlGroupProperty(uint64_t UrlGroupId, THttpApiProperty Property,
                                               const void* Info, uint32_t Length) {
  std::lock_guard lock(State().Lock);
  TGroup* g = FindGroup(UrlGroupId);
  // Info is refused here when null, so the cases below check only its size before reading it.
  if (!g || !Info) return HTTPAPI_ERROR_INVALID_PARAMETER;
  THttpApiStandInGroup& st = g->State;
  switch (Property) {
    case hpBinding: {
      if (Length < sizeof(THttpApiBindingInfo)) return HTTPAPI_ERROR_INVALID_PARAMETER;
      auto* b = static_cast<const THttpApiBindingInfo*>(Info);
      // The queue must be open at this moment. With Present unset the handle is ignored and the
      // group is unbound.
      if (b->Present && !FindQueue(b->RequestQueueHandle)) return HTTPAPI_ERROR_INVALID_HANDLE;
      st.BoundQueue = b->Present ? b->RequestQueueHandle : nullptr;
      return HTTPAPI_NO_ERROR;
    }
    case hpQos: {
      if (Length < sizeof(THttpApiQosSetting)) return HTTPAPI_ERROR_INVALID_PARAMETER;
      // Any type other than bandwidth sets the connection limit.
      auto* qos = static_cast<const THttpApiQosSetting*>(Info);
      (qos->QosType == hqBandwidth ? st.MaxBandwidth : st.MaxConnections) = qos->Limit;
      return HTTPAPI_NO_ERROR;
    }
    case hpTimeouts:
      if (Length < sizeof(THttpApiTimeoutLimitInfo)) return HTTPAPI_ERROR_INVALID_PARAMETER;
      st.Timeouts = *static_cast<const THttpApiTimeoutLimitInfo*>(Info);
      return HTTPAPI_NO_ERROR;
    case hpAuthentication: {
      if (Length < sizeof(THttpApiServerAuthenticationInfo)) return HTTPAPI_ERROR_INVALID_PARAMETER;
      auto* a = static_cast<const THttpApiServerAuthenticationInfo*>(Info);
      st.AuthSchemes = a->AuthSchemes;
      st.MutualAuth = a->ReceiveMutualAuth != 0;
      st.BasicRealm = Str(a->BasicRealm);
      st.DigestDomain = Str(a->DigestDomainName);
      st.DigestRealm = Str(a->DigestRealm);
      return HTTPAPI_NO_ERROR;
    }
    case hpLogging: {
      if (Length < sizeof(THttpApiLoggingInfo)) return HTTPAPI_ERROR_INVALID_PARAMETER;
      auto* l = static_cast<const THttpApiLoggingInfo*>(Info);
      // A folder is required even when Present is unset.
      if (!l->DirectoryName || !*l->DirectoryName) return HTTPAPI_ERROR_INVALID_PARAMETER;
      st.LoggingSet = l->Present != 0;
      st.LogFlags = l->LoggingFlags;
      st.LogSoftware = Str(l->SoftwareName);
      st.LogFolder = l->DirectoryName;
      st.LogFormat = l->Format;
      st.LogFields = l->Fields;
      st.LogRollover = l->RolloverType;
      st.LogRolloverSize = l->RolloverSize;
      return HTTPAPI_NO_ERROR;
    }
    default:
      return HTTPAPI_ERROR_INVALID_PARAMETER;
  }
}

KAV_EXPORT_V2 uint32_t HttpQueryUrlGroupProperty(uint64_t UrlGroupId, THttpApiProperty Property,
                                                 void* Info, uint32_t Length,
                                                 uint32_t* ReturnLength) {
  std::lock_guard lock(State().Lock);
  TGroup* g = FindGroup(UrlGroupId);
  if (!g || !Info || Property != hpQos || Length < sizeof(THttpApiQosSetting))
    return HTTPAPI_ERROR_INVALID_PARAMETER;
  // QosType is an input here: the caller sets it to choose which of the two limits comes back.
  auto* qos = static_cast<THttpApiQosSetting*>(Info);
  qos->Limit = qos->QosType == hqBandwidth ? g->State.MaxBandwidth : g->State.MaxConnections;
  if (ReturnLength) *ReturnLength = sizeof *qos;
  return HTTPAPI_NO_ERROR;
}

KAV_EXPORT_V2 uint32_t HttpSetRequestQueueProperty(THttpApiHandle ReqQueueHandle,
                                                   THttpApiProperty Property, const void* Info,
                                                   uint32_t Length, uint32_t, void*) {
  std::lock_guard lock(State().Lock);
  TQueuePtr q = FindQueue(ReqQueueHandle);
  if (!q) return HTTPAPI_ERROR_INVALID_HANDLE;
  if (Property != hpQueueLength || !Info || Length < sizeof(uint32_t))
    return HTTPAPI_ERROR_INVALID_PARAMETER;
  uint32_t value = *static_cast<const uint32_t*>(Info);
  // Accepts 1 to 65535 and leaves the stored length alone otherwise.
  if (value == 0 || value > 65535) return HTTPAPI_ERROR_INVALID_PARAMETER;
  q->QueueLength = value;
  return HTTPAPI_NO_ERROR;
}

KAV_EXPORT_V2 uint32_t HttpQueryRequestQueueProperty(THttpApiHandle ReqQueueHandle,
                                                     THttpApiProperty Property, void* Info,
                                                     uint32_t Length, uint32_t,
                                                     uint32_t* ReturnLength, void*) {
  std::lock_guard lock(State().Lock);
  TQueuePtr q = FindQueue(ReqQueueHandle);
  if (!q) return HTTPAPI_ERROR_INVALID_HANDLE;
  if (Property != hpQueueLength || !Info || Length < sizeof(uint32_t))
    return HTTPAPI_ERROR_INVALID_PARAMETER;
  *static_cast<uint32_t*>(Info) = q->QueueLength;
  if (ReturnLength) *ReturnLength = sizeof(uint32_t);
  return HTTPAPI_NO_ERROR;
}

// ------------------------------------------------------ the test side

KAV_EXPORT uint64_t StandInInject(const THttpApiStandInRequest* request) {
  TState& s = State();
  std::lock_guard lock(s.Lock);
  TUrl url;
  if (!request || !SplitUrl(request->Url, url)) return 0;
  // Routing happens at injection: a URL that no bound prefix takes gives 0, and later changes to
  // prefixes do not move a request already queued.
  TQueuePtr q = Route(url);
  if (!q || q->Closed) return 0;
  auto p = std::make_shared<TPending>();
  p->Id = s.NextId++;
  p->ConnectionId = s.NextId++;
  p->Request = *request;
  p->SendError = request->SendError;
  s.Requests[p->Id] = p;
  q->Waiting.push_back(p);
  // One request needs one receiver, so waking one is enough; closing the queue wakes them all.
  q->Ready.notify_one();
  return p->Id;
}

KAV_EXPORT bool StandInWaitAnswer(uint64_t id, uint32_t timeoutMS, THttpApiStandInAnswer* answer) {
  TState& s = State();
  std::unique_lock lock(s.Lock);
  auto it = s.Requests.find(id);
  if (it == s.Requests.end()) return false;
  // Keeps the request alive through the wait, during which the lock is released and the map may
  // change.
  TPendingPtr p = it->second;
  // On a timeout the request stays registered, so the test may call again with the same id. After
  // a successful wait the id is forgotten.
  if (!s.Answered.wait_for(lock, std::chrono::milliseconds(timeoutMS), [&] { return p->Done; }))
    return false;
  *answer = p->Answer;
  // A request cancelled after its answer was captured still counts as answered.
  answer->Dropped = p->Dropped && !p->Answer.Answered;
  s.Requests.erase(id);
  return true;
}

KAV_EXPORT void StandInSetAdministrator(bool administrator) {
  std::lock_guard lock(State().Lock);
  // Applies to later calls only; prefixes and reservations already made stay.
  State().Administrator = administrator;
}

KAV_EXPORT bool StandInReservation(const char* prefix, std::string* descriptor) {
  std::lock_guard lock(State().Lock);
  auto it = State().Reservations.find(Str(prefix));
  if (it == State().Reservations.end()) return false;
  if (descriptor) *descriptor = it->second;
  return true;
}

KAV_EXPORT void StandInGroupState(uint64_t group, THttpApiStandInGroup* state) {
  std::lock_guard lock(State().Lock);
  TGroup* g = FindGroup(group);
  *state = g ? g->State : THttpApiStandInGroup{};
}

KAV_EXPORT int StandInInitialized(uint32_t flags) {
  std::lock_guard lock(State().Lock);
  // Any value other than exactly the configuration flag gives the server count.
  return flags == HTTP_INITIALIZE_CONFIG ? State().ConfigInits : State().ServerInits;
}

KAV_EXPORT int StandInOpenQueues() {
  std::lock_guard lock(State().Lock);
  return int(State().Queues.size());
}

KAV_EXPORT THttpApiHandle StandInQueueByName(const char* name) {
  std::lock_guard lock(State().Lock);
  // A null or empty name matches the first unnamed queue in handle order.
  for (auto& [h, q] : State().Queues)
    if (q->Name == Str(name)) return h;
  return nullptr;
}
