// The stand-in provider's own interface, beside the provider entry points:
// what a test (or a tool) uses to play the clients of the kernel queue.
//
// The stand-in keeps the provider's state in the process that loads it:
// reservations, server sessions, URL groups with their properties and
// prefixes, request queues. A request is injected with a full URL and goes
// to the queue whose registered prefix matches best ("+" host, then an exact
// host, then "*"; then the longest path); its answer is captured whole,
// file chunks read back from their descriptor. All functions may be called
// from any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/KavHttpApi.h"

namespace kav {

struct THttpApiStandInAuth {
  THttpApiAuthStatus Status = hasSuccess;
  THttpApiAuthScheme Scheme = hasBasic;
  std::string Domain;
  std::string Account;
};

struct THttpApiStandInRequest {
  std::string Url;  // "http://localhost:888/root/x?y"
  std::string Verb = "GET";
  // Headers as sent; known names fill their slots, the others stay unknown.
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  std::string RemoteIP = "127.0.0.1";  // IPv4 or IPv6 text; empty: unknown
  bool Secure = false;
  std::vector<THttpApiStandInAuth> Auth;
  // Reading the body fails with this code once BodyErrorAfter bytes were read.
  uint32_t BodyError = 0;
  uint64_t BodyErrorAfter = 0;
  // The connection goes away right after a "more data" answer.
  bool DropAfterMoreData = false;
  // The first answer sent for this request fails with this code.
  uint32_t SendError = 0;
};

struct THttpApiStandInAnswer {
  bool Answered = false;
  bool Dropped = false;     // the connection went away unanswered
  uint32_t Deliveries = 0;  // how often the request record was received
  uint32_t MoreData = 0;    // how often a receive answered "more data"
  uint16_t Status = 0;
  std::string Reason;
  THttpApiVersion Version{0, 0};
  // Known headers by their name ("Content-Type"), then the custom ones.
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  uint32_t Flags = 0;
  bool FromFile = false;
  uint64_t FileOffset = 0;
  uint64_t FileLength = 0;
  // The log record sent with the answer.
  bool Logged = false;
  std::string LogUriStem, LogMethod, LogHost, LogUserAgent, LogReferrer, LogClientIp, LogUserName,
      LogServerName, LogServiceName;
  uint16_t LogStatus = 0;
  uint32_t LogVerb = 0;

  // The value of a header of the answer ("" when absent), name in any case.
  std::string Header(std::string_view name) const {
    for (auto& [n, v] : Headers)
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(),
                     [](char a, char b) { return (a | 0x20) == (b | 0x20); }))
        return v;
    return {};
  }
};

// Settings recorded on a URL group.
struct THttpApiStandInGroup {
  bool Exists = false;
  std::vector<std::string> Urls;
  THttpApiHandle BoundQueue = nullptr;
  uint32_t MaxBandwidth = 0;
  uint32_t MaxConnections = 0;
  THttpApiTimeoutLimitInfo Timeouts{};
  uint32_t AuthSchemes = 0;
  bool MutualAuth = false;
  std::string BasicRealm, DigestDomain, DigestRealm;
  bool LoggingSet = false;
  uint32_t LogFormat = 0, LogFields = 0, LogRollover = 0, LogRolloverSize = 0, LogFlags = 0;
  std::string LogFolder, LogSoftware;
};

}  // namespace kav

// The stand-in's own entry points, looked up by name like the provider's.
extern "C" {
// 0 when no registered prefix takes the URL.
using TStandInInject = uint64_t (*)(const kav::THttpApiStandInRequest* request);
// Waits up to timeoutMS for the answer (or the drop); false on time-out.
using TStandInWaitAnswer = bool (*)(uint64_t id, uint32_t timeoutMS,
                                    kav::THttpApiStandInAnswer* answer);
// Whether the calling account may reserve prefixes (false by default).
using TStandInSetAdministrator = void (*)(bool administrator);
// The security descriptor of a reservation; false when none.
using TStandInReservation = bool (*)(const char* prefix, std::string* descriptor);
using TStandInGroupState = void (*)(uint64_t group, kav::THttpApiStandInGroup* state);
// Server and configuration modes initialised and not yet terminated.
using TStandInInitialized = int (*)(uint32_t flags);
// Request queues created and not yet closed.
using TStandInOpenQueues = int (*)();
// The queue a named queue was created as (null when none).
using TStandInQueueByName = kav::THttpApiHandle (*)(const char* name);
}
