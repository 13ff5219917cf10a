// The call record of a REST request, its verbs, header lookup and access rights.
//
// TSQLRestURIParams carries one request into TSQLRestServer::URI and its answer
// back out; the caller owns it and it is used by one thread at a time.
// TSQLAccessRights tells which remote executions and which tables a call may
// touch. Everything here is plain data or pure functions: safe to share between
// threads when not written concurrently.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "core/KavTypes.h"

namespace kav {

// The decoded verb of a request.
enum TSQLURIMethod : uint8_t {
  mNone,
  mGET,
  mPOST,
  mPUT,
  mDELETE,
  mHEAD,
  mBEGIN,
  mEND,
  mABORT,
  mLOCK,
  mUNLOCK,
  mSTATE,
  mOPTIONS,
  mPROPFIND,
  mPROPPATCH,
  mTRACE,
  mCOPY,
  mMKCOL,
  mMOVE,
  mPURGE,
  mREPORT,
  mMKACTIVITY,
  mMKCALENDAR,
  mCHECKOUT,
  mMERGE,
  mNOTIFY,
  mPATCH,
  mSEARCH,
  mCONNECT
};
inline constexpr int TSQLURIMethodCount = mCONNECT + 1;

// A set of verbs.
struct TSQLURIMethods {
  uint32_t Bits = 0;
  constexpr TSQLURIMethods() = default;
  constexpr TSQLURIMethods(std::initializer_list<TSQLURIMethod> methods) {
    for (TSQLURIMethod m : methods) Include(m);
  }
  constexpr void Include(TSQLURIMethod m) { Bits |= 1u << m; }
  constexpr void Exclude(TSQLURIMethod m) { Bits &= ~(1u << m); }
  constexpr bool Contains(TSQLURIMethod m) const { return (Bits >> m) & 1u; }
  constexpr bool Empty() const { return Bits == 0; }
  friend constexpr bool operator==(TSQLURIMethods, TSQLURIMethods) = default;
};

// Verb text as sent on the wire ("GET"...); "" for mNone.
std::string_view MethodText(TSQLURIMethod m);
// Decodes a verb without regard to case; 11 bytes or more, or an unknown verb,
// give mNone.
TSQLURIMethod ToMethod(std::string_view verb);

// The remote executions a call may ask for.
enum TSQLAllowRemoteExecute : uint8_t {
  reSQL,
  reService,
  reUrlEncodedSQL,
  reUrlEncodedDelete,
  reOneSessionPerUser,
  reSQLSelectWithoutTable,
  reUserCanChangeOwnPassword
};

// A set of TSQLAllowRemoteExecute, one byte.
struct TSQLAllowRemoteExecuteSet {
  uint8_t Bits = 0;
  constexpr TSQLAllowRemoteExecuteSet() = default;
  constexpr TSQLAllowRemoteExecuteSet(std::initializer_list<TSQLAllowRemoteExecute> items) {
    for (TSQLAllowRemoteExecute r : items) Include(r);
  }
  constexpr void Include(TSQLAllowRemoteExecute r) { Bits |= uint8_t(1u << r); }
  constexpr void Exclude(TSQLAllowRemoteExecute r) { Bits &= uint8_t(~(1u << r)); }
  constexpr bool Contains(TSQLAllowRemoteExecute r) const { return (Bits >> r) & 1u; }
  friend constexpr bool operator==(TSQLAllowRemoteExecuteSet, TSQLAllowRemoteExecuteSet) = default;
};

// A set of table indexes of a model (at most 256 tables), 32 bytes.
struct TSQLTableSet {
  uint8_t Bytes[32] = {};
  constexpr void Include(int index) {
    if (index >= 0 && index < 256) Bytes[index >> 3] |= uint8_t(1u << (index & 7));
  }
  constexpr void Exclude(int index) {
    if (index >= 0 && index < 256) Bytes[index >> 3] &= uint8_t(~(1u << (index & 7)));
  }
  constexpr bool Contains(int index) const {
    return index >= 0 && index < 256 && ((Bytes[index >> 3] >> (index & 7)) & 1u);
  }
  constexpr void IncludeAll() {
    for (uint8_t& b : Bytes) b = 0xFF;
  }
  friend constexpr bool operator==(const TSQLTableSet&, const TSQLTableSet&) = default;
};

// The rights that apply to one call: remote executions, and per verb the
// tables that verb may touch. 129 bytes, copied by value.
struct TSQLAccessRights {
  TSQLAllowRemoteExecuteSet AllowRemoteExecute;
  TSQLTableSet GET;
  TSQLTableSet POST;
  TSQLTableSet PUT;
  TSQLTableSet DELETE;
  friend constexpr bool operator==(const TSQLAccessRights&, const TSQLAccessRights&) = default;
};
static_assert(sizeof(TSQLAccessRights) == 129, "TSQLAccessRights is a 129-byte record");

// The process-wide full-rights record. A call whose RestAccessRights points at
// this very object is a remote administration call.
extern const TSQLAccessRights FULL_ACCESS_RIGHTS;

// Flags of the transport connection.
enum TSQLRestURIParamsLowLevelFlag : uint8_t { llfSSL };
struct TSQLRestURIParamsLowLevelFlags {
  uint8_t Bits = 0;
  constexpr void Include(TSQLRestURIParamsLowLevelFlag f) { Bits |= uint8_t(1u << f); }
  constexpr bool Contains(TSQLRestURIParamsLowLevelFlag f) const { return (Bits >> f) & 1u; }
};

// The content type assumed for a body that names none.
inline constexpr std::string_view JSON_CONTENT_TYPE = "application/json; charset=UTF-8";

// The call record: the request in, the answer out.
struct TSQLRestURIParams {
  RawUTF8 Url;      // URI without host, e.g. "root/SampleRecord/12?select=*"
  RawUTF8 Method;   // verb as text
  RawUTF8 InHead;   // request headers, "Name: value" lines separated by CR LF
  RawUTF8 InBody;   // request body, binary safe
  RawUTF8 OutHead;  // answer headers, same layout as InHead
  RawUTF8 OutBody;  // answer body (or a file name for a static-file answer)
  uint32_t OutStatus = 0;
  uint32_t OutInternalState = 0;
  const TSQLAccessRights* RestAccessRights = nullptr;
  int64_t LowLevelConnectionID = 0;
  TSQLRestURIParamsLowLevelFlags LowLevelFlags;

  // Resets the answer status, state, rights and connection fields.
  void Init();
  // Init, then sets the four input texts.
  void Init(std::string_view aURI, std::string_view aMethod, std::string_view aInHead,
            std::string_view aInBody);
  // The request's Content-Type, or the JSON type when none is set and asked.
  std::string_view InBodyType(bool GuessJSONIfNoneSet = true) const;
  // The answer's Content-Type, or the JSON type when none is set and asked.
  std::string_view OutBodyType(bool GuessJSONIfNoneSet = true) const;
};

// Finds a header value: UpperName is the upper-case header name followed by
// ": " (e.g. "CONTENT-TYPE: "). Lines end at CR, LF or CR LF; the scan stops at
// a line that starts with "["; leading spaces of a line are skipped. Returns
// the rest of the first matching line, untrimmed; empty when not found.
std::string_view FindHeaderValue(std::string_view Headers, std::string_view UpperName);
// The same but the last matching line: for headers that a transport appends
// after the client's own (such as "REMOTEIP: "), the last one is trustworthy.
std::string_view FindLastHeaderValue(std::string_view Headers, std::string_view UpperName);

// True for the statuses the framework treats as success: 200, 201, 204, 304, 307.
constexpr bool StatusCodeIsSuccess(uint32_t status) {
  return status == 200 || status == 201 || status == 204 || status == 304 || status == 307;
}
// Reason phrase of an HTTP status ("Not Found"...), "Invalid Request" when unknown.
std::string_view StatusCodeToReason(uint32_t status);

}  // namespace kav
