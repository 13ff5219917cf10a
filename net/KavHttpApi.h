// The binding to a kernel-mode HTTP service provider: our own declarations
// of the records, flags, error codes and the 25 entry points that the
// kernel-mode server (THttpApiServer) calls through a library loaded at run
// time.
//
// A provider is a shared library exporting these functions with C linkage.
// Texts (URL prefixes, queue names, header values) are UTF-8, given as a
// pointer and a length or as NUL-terminated strings where said so. Handles
// are opaque pointers owned by the provider; files are POSIX descriptors.
// Every entry point returns 0 on success or one of the error codes below.
// These codes are part of the provider contract (not errno values): they are
// never turned into text by the C library.
//
// The records are plain data: a provider fills a request record and the
// texts it points to inside the caller's buffer; the caller fills answer
// records and keeps what they point to alive for the call.
#pragma once

#include <sys/socket.h>

#include <cstdint>

namespace kav {

// ------------------------------------------------------------ error codes

constexpr uint32_t HTTPAPI_NO_ERROR = 0;
constexpr uint32_t HTTPAPI_ERROR_ACCESS_DENIED = 5;
constexpr uint32_t HTTPAPI_ERROR_INVALID_HANDLE = 6;
constexpr uint32_t HTTPAPI_ERROR_HANDLE_EOF = 38;
constexpr uint32_t HTTPAPI_ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t HTTPAPI_ERROR_ALREADY_EXISTS = 183;
constexpr uint32_t HTTPAPI_ERROR_MORE_DATA = 234;
constexpr uint32_t HTTPAPI_ERROR_OPERATION_ABORTED = 995;
constexpr uint32_t HTTPAPI_ERROR_NOT_FOUND = 1168;
constexpr uint32_t HTTPAPI_ERROR_OLD_WIN_VERSION = 1150;
constexpr uint32_t HTTPAPI_ERROR_CONNECTION_INVALID = 1229;

// ---------------------------------------------------------------- flags

constexpr uint32_t HTTP_INITIALIZE_SERVER = 1;
constexpr uint32_t HTTP_INITIALIZE_CONFIG = 2;
// Receiving a body: wait until the buffer is full or the body ends.
constexpr uint32_t HTTP_RECEIVE_REQUEST_ENTITY_BODY_FLAG_FILL_BUFFER = 1;
// Sending an answer: the file chunk's range is the client's byte range.
constexpr uint32_t HTTP_SEND_RESPONSE_FLAG_PROCESS_RANGES = 0x20;
// Request record flags.
constexpr uint32_t HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS = 1;
// Removing URLs from a URL group: every URL at once.
constexpr uint32_t HTTP_URL_FLAG_REMOVE_ALL = 1;
// A file chunk's length meaning "to the end of the file".
constexpr uint64_t HTTP_BYTE_RANGE_TO_EOF = ~uint64_t(0);
// The language of error messages asked of a provider (US English).
constexpr uint32_t HTTPAPI_MESSAGE_LANGUAGE = 1033;

using THttpApiHandle = void*;

struct THttpApiVersion {
  uint16_t Major;
  uint16_t Minor;
};

// ------------------------------------------------------------- requests

// The verbs a provider recognises; the rest come as hvUnknown with the raw verb.
enum THttpApiVerb : uint32_t {
  hvUnparsed,
  hvUnknown,
  hvInvalid,
  hvOPTIONS,
  hvGET,
  hvHEAD,
  hvPOST,
  hvPUT,
  hvDELETE,
  hvTRACE,
  hvCONNECT,
  hvTRACK,
  hvMOVE,
  hvCOPY,
  hvPROPFIND,
  hvPROPPATCH,
  hvMKCOL,
  hvLOCK,
  hvUNLOCK,
  hvSEARCH,
  hvMaximum
};

// Known request headers, in the provider's slot order (see HttpApiRequestHeaderName).
constexpr int HTTP_REQUEST_KNOWN_HEADER_COUNT = 41;
constexpr int HTTP_REQUEST_HEADER_CONTENT_LENGTH = 11;
constexpr int HTTP_REQUEST_HEADER_CONTENT_TYPE = 12;
constexpr int HTTP_REQUEST_HEADER_CONTENT_ENCODING = 13;
constexpr int HTTP_REQUEST_HEADER_ACCEPT_ENCODING = 22;
constexpr int HTTP_REQUEST_HEADER_HOST = 28;
constexpr int HTTP_REQUEST_HEADER_REFERER = 36;
constexpr int HTTP_REQUEST_HEADER_RANGE = 37;
constexpr int HTTP_REQUEST_HEADER_USER_AGENT = 40;

// Known answer headers, in slot order (see HttpApiResponseHeaderName).
constexpr int HTTP_RESPONSE_KNOWN_HEADER_COUNT = 29;
constexpr int HTTP_RESPONSE_HEADER_CONTENT_TYPE = 12;
constexpr int HTTP_RESPONSE_HEADER_CONTENT_ENCODING = 13;
constexpr int HTTP_RESPONSE_HEADER_SERVER = 26;

struct THttpApiKnownHeader {
  uint16_t RawValueLength;
  const char* pRawValue;
};

struct THttpApiUnknownHeader {
  uint16_t NameLength;
  uint16_t RawValueLength;
  const char* pName;
  const char* pRawValue;
};

// Kernel authentication of a request.
enum THttpApiAuthStatus : uint32_t { hasSuccess, hasNotAuthenticated, hasFailure };
enum THttpApiAuthScheme : uint32_t { hasBasic = 1, hasDigest, hasNtlm, hasNegotiate, hasKerberos };

// One authentication item of a request. A successful one names the account
// (there are no access tokens on this platform): domain and account name.
struct THttpApiRequestAuthInfo {
  THttpApiAuthStatus AuthStatus;
  THttpApiAuthScheme AuthType;
  uint16_t DomainLength;
  uint16_t AccountLength;
  const char* pDomain;
  const char* pAccount;
};

struct THttpApiRequest {
  uint32_t Flags;
  uint64_t ConnectionId;
  uint64_t RequestId;
  uint64_t UrlContext;
  THttpApiVersion Version;
  THttpApiVerb Verb;
  uint16_t UnknownVerbLength;
  uint16_t RawUrlLength;  // path and query as sent
  const char* pUnknownVerb;
  const char* pRawUrl;
  sockaddr_storage RemoteAddress;  // ss_family 0 when unknown
  uint16_t UnknownHeaderCount;
  THttpApiUnknownHeader* pUnknownHeaders;
  THttpApiKnownHeader KnownHeaders[HTTP_REQUEST_KNOWN_HEADER_COUNT];
  uint8_t Secure;  // came over TLS
  uint16_t AuthInfoCount;
  THttpApiRequestAuthInfo* pAuthInfo;
};

// -------------------------------------------------------------- answers

enum THttpApiDataChunkType : uint32_t { hdcFromMemory, hdcFromFileHandle };

struct THttpApiDataChunk {
  THttpApiDataChunkType DataChunkType;
  // hdcFromMemory
  const void* pBuffer;
  uint32_t BufferLength;
  // hdcFromFileHandle: StartingOffset, Length (HTTP_BYTE_RANGE_TO_EOF: to the end)
  uint64_t StartingOffset;
  uint64_t Length;
  int FileHandle;
};

struct THttpApiResponse {
  uint32_t Flags;
  THttpApiVersion Version;
  uint16_t StatusCode;
  uint16_t ReasonLength;
  const char* pReason;
  uint16_t UnknownHeaderCount;
  THttpApiUnknownHeader* pUnknownHeaders;
  THttpApiKnownHeader KnownHeaders[HTTP_RESPONSE_KNOWN_HEADER_COUNT];
  uint16_t EntityChunkCount;
  THttpApiDataChunk* pEntityChunks;
};

// The per-answer record of the kernel log (texts as length and pointer).
struct THttpApiLogFieldsData {
  uint16_t UserNameLength, UriStemLength, ClientIpLength, ServerNameLength, ServiceNameLength,
      MethodLength, HostLength, UserAgentLength, ReferrerLength;
  const char* UserName;
  const char* UriStem;
  const char* ClientIp;
  const char* ServerName;
  const char* ServiceName;
  const char* Method;
  const char* Host;
  const char* UserAgent;
  const char* Referrer;
  uint16_t ProtocolStatus;
  THttpApiVerb MethodNum;
};

// ------------------------------------------------------------ properties

// Properties of server sessions, URL groups and request queues.
enum THttpApiProperty : uint32_t {
  hpAuthentication,  // THttpApiServerAuthenticationInfo (URL group)
  hpLogging,         // THttpApiLoggingInfo (URL group)
  hpQos,             // THttpApiQosSetting (session or URL group)
  hpTimeouts,        // THttpApiTimeoutLimitInfo (URL group)
  hpQueueLength,     // uint32_t (request queue)
  hpBinding,         // THttpApiBindingInfo (URL group)
};

enum THttpApiQosType : uint32_t { hqBandwidth, hqConnection };

struct THttpApiQosSetting {
  uint32_t Present;
  THttpApiQosType QosType;
  uint32_t Limit;  // 0: no limit
};

struct THttpApiBindingInfo {
  uint32_t Present;
  THttpApiHandle RequestQueueHandle;
};

struct THttpApiTimeoutLimitInfo {
  uint32_t Present;
  uint16_t EntityBody;
  uint16_t DrainEntityBody;
  uint16_t RequestQueue;
  uint16_t IdleConnection;
  uint16_t HeaderWait;
  uint32_t MinSendRate;
};

// Scheme bits of THttpApiServerAuthenticationInfo::AuthSchemes.
constexpr uint32_t HTTP_AUTH_ENABLE_BASIC = 1;
constexpr uint32_t HTTP_AUTH_ENABLE_DIGEST = 2;
constexpr uint32_t HTTP_AUTH_ENABLE_NTLM = 4;
constexpr uint32_t HTTP_AUTH_ENABLE_NEGOTIATE = 8;
constexpr uint32_t HTTP_AUTH_ENABLE_KERBEROS = 16;

struct THttpApiServerAuthenticationInfo {
  uint32_t Present;
  uint32_t AuthSchemes;
  uint8_t ReceiveMutualAuth;
  const char* DigestDomainName;  // NUL-terminated
  const char* DigestRealm;
  const char* BasicRealm;
};

struct THttpApiLoggingInfo {
  uint32_t Present;
  uint32_t LoggingFlags;
  const char* SoftwareName;   // NUL-terminated
  const char* DirectoryName;  // NUL-terminated
  uint32_t Format;            // THttpApiLoggingType
  uint32_t Fields;            // THttpApiLogFields bits
  uint32_t RolloverType;      // THttpApiLoggingRollOver
  uint32_t RolloverSize;      // bytes, for hlrSize only
};

// Service configuration: URL reservations.
enum THttpApiServiceConfigID : uint32_t { hscUrlAclInfo = 2 };

// A reservation: a URL prefix and who may serve it, as a security
// descriptor text "D:(A;;GA;;;<trustee>)".
struct THttpApiServiceConfigUrlAcl {
  const char* pUrlPrefix;                 // NUL-terminated
  const char* pStringSecurityDescriptor;  // NUL-terminated; may be null when deleting
};

// ----------------------------------------------------------- entry points

extern "C" {
using THttpInitialize = uint32_t (*)(THttpApiVersion Version, uint32_t Flags, void* Reserved);
using THttpTerminate = uint32_t (*)(uint32_t Flags, void* Reserved);
using THttpCreateHttpHandle = uint32_t (*)(THttpApiHandle* ReqQueueHandle, uint32_t Reserved);
using THttpAddUrl = uint32_t (*)(THttpApiHandle ReqQueueHandle, const char* UrlPrefix,
                                 void* Reserved);
using THttpRemoveUrl = uint32_t (*)(THttpApiHandle ReqQueueHandle, const char* UrlPrefix);
using THttpReceiveHttpRequest = uint32_t (*)(THttpApiHandle ReqQueueHandle, uint64_t RequestId,
                                             uint32_t Flags, THttpApiRequest* RequestBuffer,
                                             uint32_t RequestBufferLength, uint32_t* BytesReceived,
                                             void* Overlapped);
using THttpSendHttpResponse = uint32_t (*)(THttpApiHandle ReqQueueHandle, uint64_t RequestId,
                                           uint32_t Flags, THttpApiResponse* Response,
                                           void* CachePolicy, uint32_t* BytesSent, void* Reserved1,
                                           uint32_t Reserved2, void* Overlapped,
                                           THttpApiLogFieldsData* LogData);
using THttpReceiveRequestEntityBody = uint32_t (*)(THttpApiHandle ReqQueueHandle,
                                                   uint64_t RequestId, uint32_t Flags, void* Buffer,
                                                   uint32_t BufferLength, uint32_t* BytesReceived,
                                                   void* Overlapped);
using THttpSetServiceConfiguration = uint32_t (*)(THttpApiHandle ServiceHandle,
                                                  THttpApiServiceConfigID ConfigId,
                                                  const void* ConfigInformation,
                                                  uint32_t ConfigInformationLength,
                                                  void* Overlapped);
using THttpDeleteServiceConfiguration = THttpSetServiceConfiguration;
using THttpFlushResponseCache = uint32_t (*)(THttpApiHandle ReqQueueHandle, const char* UrlPrefix,
                                             uint32_t Flags, void* Overlapped);
using THttpCancelHttpRequest = uint32_t (*)(THttpApiHandle ReqQueueHandle, uint64_t RequestId,
                                            void* Overlapped);
using THttpCreateServerSession = uint32_t (*)(THttpApiVersion Version, uint64_t* ServerSessionId,
                                              uint32_t Reserved);
using THttpCloseServerSession = uint32_t (*)(uint64_t ServerSessionId);
using THttpCreateRequestQueue = uint32_t (*)(THttpApiVersion Version, const char* Name,
                                             void* SecurityAttributes, uint32_t Flags,
                                             THttpApiHandle* ReqQueueHandle);
using THttpSetServerSessionProperty = uint32_t (*)(uint64_t ServerSessionId,
                                                   THttpApiProperty Property,
                                                   const void* PropertyInformation,
                                                   uint32_t PropertyInformationLength);
using THttpQueryServerSessionProperty = uint32_t (*)(uint64_t ServerSessionId,
                                                     THttpApiProperty Property,
                                                     void* PropertyInformation,
                                                     uint32_t PropertyInformationLength,
                                                     uint32_t* ReturnLength);
using THttpCreateUrlGroup = uint32_t (*)(uint64_t ServerSessionId, uint64_t* UrlGroupId,
                                         uint32_t Reserved);
using THttpCloseUrlGroup = uint32_t (*)(uint64_t UrlGroupId);
using THttpAddUrlToUrlGroup = uint32_t (*)(uint64_t UrlGroupId, const char* FullyQualifiedUrl,
                                           uint64_t UrlContext, uint32_t Reserved);
using THttpRemoveUrlFromUrlGroup = uint32_t (*)(uint64_t UrlGroupId, const char* FullyQualifiedUrl,
                                                uint32_t Flags);
using THttpSetUrlGroupProperty = uint32_t (*)(uint64_t UrlGroupId, THttpApiProperty Property,
                                              const void* PropertyInformation,
                                              uint32_t PropertyInformationLength);
using THttpQueryUrlGroupProperty = uint32_t (*)(uint64_t UrlGroupId, THttpApiProperty Property,
                                                void* PropertyInformation,
                                                uint32_t PropertyInformationLength,
                                                uint32_t* ReturnLength);
using THttpSetRequestQueueProperty = uint32_t (*)(THttpApiHandle ReqQueueHandle,
                                                  THttpApiProperty Property,
                                                  const void* PropertyInformation,
                                                  uint32_t PropertyInformationLength,
                                                  uint32_t Reserved, void* Reserved2);
using THttpQueryRequestQueueProperty = uint32_t (*)(
    THttpApiHandle ReqQueueHandle, THttpApiProperty Property, void* PropertyInformation,
    uint32_t PropertyInformationLength, uint32_t Reserved, uint32_t* ReturnLength, void* Reserved2);
// Closes a request queue handle; every receive pending on it fails. The
// platform's own handle close has no counterpart here, so the provider
// exports it ("HttpCloseHandle"), required like functions 0 to 10.
using THttpCloseHandle = uint32_t (*)(THttpApiHandle Handle);
// Optional ("HttpFormatMessage"): the provider's message for an error code in
// a language, written to Buffer (not NUL-terminated); returns its length, 0
// when the provider has none.
using THttpFormatMessage = uint32_t (*)(uint32_t Code, uint32_t Language, char* Buffer,
                                        uint32_t BufferLength);
}

// The entry points in lookup order; reports name the function by it.
enum THttpAPIs : uint8_t {
  hInitialize,
  hTerminate,
  hCreateHttpHandle,
  hAddUrl,
  hRemoveUrl,
  hReceiveHttpRequest,
  hSendHttpResponse,
  hReceiveRequestEntityBody,
  hSetServiceConfiguration,
  hDeleteServiceConfiguration,
  hFlushResponseCache,
  hCancelHttpRequest,
  hCreateServerSession,
  hCloseServerSession,
  hCreateRequestQueue,
  hSetServerSessionProperty,
  hQueryServerSessionProperty,
  hCreateUrlGroup,
  hCloseUrlGroup,
  hAddUrlToUrlGroup,
  hRemoveUrlFromUrlGroup,
  hSetUrlGroupProperty,
  hQueryUrlGroupProperty,
  hSetRequestQueueProperty,
  hQueryRequestQueueProperty,
};
constexpr int HTTP_API_COUNT = 25;
// Functions 0 to this one are required; the rest need version 2.0.
constexpr int HTTP_API_LAST_REQUIRED = hFlushResponseCache;

// The names below are shared by the server and by providers, which link
// nothing of the framework: they are defined here.

// "HttpInitialize"... for each THttpAPIs value.
inline constexpr const char* HttpApiNames[HTTP_API_COUNT] = {
    "HttpInitialize",
    "HttpTerminate",
    "HttpCreateHttpHandle",
    "HttpAddUrl",
    "HttpRemoveUrl",
    "HttpReceiveHttpRequest",
    "HttpSendHttpResponse",
    "HttpReceiveRequestEntityBody",
    "HttpSetServiceConfiguration",
    "HttpDeleteServiceConfiguration",
    "HttpFlushResponseCache",
    "HttpCancelHttpRequest",
    "HttpCreateServerSession",
    "HttpCloseServerSession",
    "HttpCreateRequestQueue",
    "HttpSetServerSessionProperty",
    "HttpQueryServerSessionProperty",
    "HttpCreateUrlGroup",
    "HttpCloseUrlGroup",
    "HttpAddUrlToUrlGroup",
    "HttpRemoveUrlFromUrlGroup",
    "HttpSetUrlGroupProperty",
    "HttpQueryUrlGroupProperty",
    "HttpSetRequestQueueProperty",
    "HttpQueryRequestQueueProperty",
};
inline constexpr const char* HTTP_API_CLOSE_HANDLE_NAME = "HttpCloseHandle";
inline constexpr const char* HTTP_API_FORMAT_MESSAGE_NAME = "HttpFormatMessage";

// The known request headers, in slot order.
inline constexpr const char* HttpApiRequestHeaderName[HTTP_REQUEST_KNOWN_HEADER_COUNT] = {
    "Cache-Control",
    "Connection",
    "Date",
    "Keep-Alive",
    "Pragma",
    "Trailer",
    "Transfer-Encoding",
    "Upgrade",
    "Via",
    "Warning",
    "Allow",
    "Content-Length",
    "Content-Type",
    "Content-Encoding",
    "Content-Language",
    "Content-Location",
    "Content-MD5",
    "Content-Range",
    "Expires",
    "Last-Modified",
    "Accept",
    "Accept-Charset",
    "Accept-Encoding",
    "Accept-Language",
    "Authorization",
    "Cookie",
    "Expect",
    "From",
    "Host",
    "If-Match",
    "If-Modified-Since",
    "If-None-Match",
    "If-Range",
    "If-Unmodified-Since",
    "Max-Forwards",
    "Proxy-Authorization",
    "Referer",
    "Range",
    "TE",
    "Translate",
    "User-Agent"};

// The known answer headers, in slot order, as a line starts with them.
inline constexpr const char* HttpApiResponseHeaderName[HTTP_RESPONSE_KNOWN_HEADER_COUNT] = {
    "CACHE-CONTROL:",
    "CONNECTION:",
    "DATE:",
    "KEEP-ALIVE:",
    "PRAGMA:",
    "TRAILER:",
    "TRANSFER-ENCODING:",
    "UPGRADE:",
    "VIA:",
    "WARNING:",
    "ALLOW:",
    "CONTENT-LENGTH:",
    "CONTENT-TYPE:",
    "CONTENT-ENCODING:",
    "CONTENT-LANGUAGE:",
    "CONTENT-LOCATION:",
    "CONTENT-MD5:",
    "CONTENT-RANGE:",
    "EXPIRES:",
    "LAST-MODIFIED:",
    "ACCEPT-RANGES:",
    "AGE:",
    "ETAG:",
    "LOCATION:",
    "PROXY-AUTHENTICATE:",
    "RETRY-AFTER:",
    "SERVER:",
    "SET-COOKIE:",
    "VARY:"};

// The names of the verbs hvOPTIONS to hvSEARCH (index: verb - hvOPTIONS).
inline constexpr const char* HttpApiVerbName[hvMaximum - hvOPTIONS] = {
    "OPTIONS", "GET",  "HEAD",     "POST",      "PUT",   "DELETE", "TRACE",  "CONNECT", "TRACK",
    "MOVE",    "COPY", "PROPFIND", "PROPPATCH", "MKCOL", "LOCK",   "UNLOCK", "SEARCH"};

}  // namespace kav
