// The per-request context of a REST server, and the default routing class.
//
// TSQLRestServer::URI creates one TSQLRestServerURIContext per request (from
// the server's ServicesRouting class), decodes the verb and the URI into it,
// picks the command and runs it; the context is freed when URI returns. A
// context belongs to the request's thread and is never shared: code run by the
// call finds it through CurrentServiceContext().Request. Method-based services
// receive it as their only argument and answer through it.
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/KavFormat.h"
#include "core/KavObject.h"
#include "core/KavTypes.h"
#include "orm/TabrixRestURIParams.h"

namespace kav {

class TSQLRest;
class TTextWriter;
struct TClassInfo;
class TSQLRestServer;
class TSQLRestServerURIContext;
class ISQLRestLogSink;
class IKavWorkerThread;
class TAuthSession;                // a session of the sessions unit
class TServiceFactoryServer;       // an interface-based service of the service container
struct TServiceFactoryExecution;   // execution settings of one interface method
struct TSQLModelRecordProperties;  // model-level properties of one table

// What a request will run.
enum TSQLRestServerURIContextCommand : uint8_t {
  execNone,
  execSOAByMethod,
  execSOAByInterface,
  execORMGet,
  execORMWrite
};
inline constexpr int TSQLRestServerURIContextCommandCount = execORMWrite + 1;
// "execORMGet"... as named in messages.
std::string_view CommandName(TSQLRestServerURIContextCommand c);
// "", "SOA-Method ", "SOA-Interface ", "ORM-Get ", "ORM-Write " for the call log line.
std::string_view CommandLogText(TSQLRestServerURIContextCommand c);

// Which kind of client sent the request.
enum TSQLRestServerURIContextClientKind : uint8_t { ckUnknown, ckFramework, ckAJAX };

// Which engine serves the table of a request.
enum TSQLRestServerKind : uint8_t { sMainEngine, sStaticDataTable, sVirtualTable };

// Why an authentication failed.
enum TNotifyAuthenticationFailedReason : uint8_t {
  afInvalidSignature,
  afRemoteServiceExecutionNotAllowed,
  afUnknownUser,
  afInvalidPassword,
  afSessionAlreadyStartedForThisUser,
  afSessionCreationAborted
};
std::string_view AuthenticationFailedReasonName(TNotifyAuthenticationFailedReason r);

// The per-thread record that code run by a call reads to learn about it.
struct TServiceRunningContext {
  TServiceFactoryServer* Factory = nullptr;         // service whose method runs (service container)
  TSQLRestServerURIContext* Request = nullptr;      // request being served on this thread
  const IKavWorkerThread* RunningThread = nullptr;  // set by BeginCurrentThread
};
// The calling thread's record.
TServiceRunningContext& CurrentServiceContext();

// A class reference to a routing class: its name and how to create one.
struct TSQLRestServerURIContextClass {
  const char* Name;
  std::unique_ptr<TSQLRestServerURIContext> (*Create)(TSQLRestServer& Server,
                                                      TSQLRestURIParams& Call);
};

// The context of one request.
class TSQLRestServerURIContext : public TObject {
  KAV_CLASS(TSQLRestServerURIContext, TObject, "Tabrix")
 public:
  // Stores the server and the call, decodes the verb and records itself as
  // the current request of the calling thread. Both must outlive the context.
  TSQLRestServerURIContext(TSQLRestServer& aServer, TSQLRestURIParams& aCall);
  ~TSQLRestServerURIContext() override;
  TSQLRestServerURIContext(const TSQLRestServerURIContext&) = delete;
  TSQLRestServerURIContext& operator=(const TSQLRestServerURIContext&) = delete;

  // The class reference of this very class (abstract for routing: it cannot
  // be a server's ServicesRouting).
  static const TSQLRestServerURIContextClass& Class();
  // A context is made for every call: each thread keeps the memory of its
  // last one for the next (a nested call, or a context of another size,
  // takes the heap).
  static void* operator new(size_t size);
  static void operator delete(void* memory, size_t size) noexcept;
  // Interface-call answer framing; used when writing interface results.
  virtual void ServiceResultOpen(TTextWriter& WR);
  virtual void ServiceResultEnd(TTextWriter& WR, int64_t ID);

  virtual void SetTableFromIndex(int Index);
  virtual void SetTableFromName(std::string_view TableName);
  // Runs the decoded interface call (filled by the interface execution unit
  // through the server's service seam).
  virtual void ExecuteInterfaceMethod();
  // False when the root does not match.
  virtual bool DecodeURI();
  virtual void DecodeMethodService();
  virtual void DecodeInterfaceService() = 0;
  // True when the call may proceed (sets Session).
  virtual bool CheckAuthentication();
  // Logs, sets 403 and calls the server's OnAuthenticationFailed.
  virtual void AuthenticationFailed(TNotifyAuthenticationFailedReason Reason);
  virtual void ExecuteMethodService();
  virtual void ExecuteSOAByInterface() = 0;
  // ORM reads and writes; without an ORM layer, as for an unknown table.
  virtual void ExecuteORMGet();
  virtual void ExecuteORMWrite();
  // Success status (200, 201, 204, 304, 307) is set as is; any other becomes
  // an error answer with that status.
  virtual void Success(uint32_t Status = 200);
  // The error answer {"errorCode":...,"errorText":...} (or "error" when the
  // message is a JSON object); a success status stores the message as body.
  virtual void Error(std::string_view ErrorMessage = {}, uint32_t Status = 400);
  // Error with a message formatted by "%" placeholders.
  void Error(std::string_view Format, TVarRecs Args, uint32_t Status = 400);
  // Error with an exception written as JSON under "error"; no exception
  // behaves as the formatted form.
  void Error(const std::exception* E, std::string_view Format, TVarRecs Args, uint32_t Status);
  // 301 (permanent) or 307 with "Location: " + NewLocation as the only header.
  void Redirect(std::string_view NewLocation, bool PermanentChange = false);

  // Runs Command under its execution mode.
  void Execute();
  // ckFramework or ckAJAX, computed once.
  TSQLRestServerURIContextClientKind ClientKind();
  // True when the call carries the process-wide full rights.
  bool IsRemoteAdministrationExecute() const {
    return Call->RestAccessRights == &FULL_ACCESS_RIGHTS;
  }
  // Called by an authentication scheme that recognised the call's session:
  // copies the rights, points the call at them and fills the session fields.
  void SetFoundSession(TAuthSession* aSession, uint32_t aSessionID, TID aUser, int aGroup,
                       std::string_view aUserName, std::string_view aRemoteIP,
                       const TSQLAccessRights& aRights);
  TAuthSession* AuthSession() const { return fAuthSession; }
  int ServiceListInterfaceMethodIndex() const { return fServiceListInterfaceMethodIndex; }
  const std::vector<RawUTF8>& InputPairs() const { return fInput; }
  const RawUTF8& OutSetCookie() const { return fOutSetCookie; }

  // Builds a client call: uri + "." + method [+ "/" + clientDrivenID], body "[" + params + "]".
  static void ClientSideInvoke(RawUTF8& uri, std::string_view method, std::string_view params,
                               std::string_view clientDrivenID, RawUTF8& sent);

  // Public state of the request, read and written by commands and services,
  // in named groups: what the URL says (In), the table it names (Table), the
  // interface call (Service), the caller's session (Session), the shape of
  // the answer beyond Call's Out fields (Answer) and the clock (Timing).
  TSQLRestServer* Server;
  TSQLRestURIParams* Call;
  TSQLURIMethod Method = mNone;
  TSQLRestServerURIContextCommand Command = execNone;
  int MethodIndex = -1;  // in the method-based registry, -1 when none
  ISQLRestLogSink* Log = nullptr;

  // What DecodeURI read from Call->Url (and a form-encoded POST body).
  struct TInput {
    RawUTF8 URI;                           // path after the root, without parameters (and ID/blob)
    std::string_view URIWithoutSignature;  // Call->Url before the session signature
    RawUTF8 URIBlobFieldName;              // blob field or table-bound method name
    int URISessionSignaturePos = 0;        // 1-based in Call->Url, 0 when none
    const char* Parameters =
        nullptr;            // after "?" in Call->Url, or a form POST body; null when none
    int ParametersPos = 0;  // 1-based position of "?", 0 when none
  } In;

  // The table the URL names and the engine that serves it (SetTableFromName).
  struct TTable {
    const TClassInfo* Class = nullptr;  // the record class (Table), from the model
    int Index = -1;                     // TableIndex: in the model, -1 when none
    const TSQLModelRecordProperties* RecordProps = nullptr;  // TableRecordProps
    TSQLRest* Engine = nullptr;  // TableEngine: the server itself or a table storage
    TID ID = 0;                  // TableID: -1 when not a number, 0 when absent
    TSQLRest* Static = nullptr;  // the table storage, when not the main engine
    TSQLRestServerKind StaticKind = sMainEngine;
  } Table;

  // The interface-based service call (DecodeInterfaceService, ExecuteSOAByInterface).
  struct TService {
    TServiceFactoryServer* Factory = nullptr;  // Service: the matched service
    int MethodIndex = -1;         // ServiceMethodIndex: the three pseudo-methods count first
    std::string_view Parameters;  // ServiceParameters: JSON array of the call's arguments
    uint64_t InstanceID = 0;      // ServiceInstanceID: from the URI, 0 when none
    const TServiceFactoryExecution* Execution = nullptr;  // ServiceExecution
  } Service;

  // The caller's session (CheckAuthentication, SetFoundSession).
  struct TSession {
    uint32_t ID = 0;   // Session: 0 none, 1 no authentication, else the session ID
    int Group = 0;     // SessionGroup
    TID User = 0;      // SessionUser
    RawUTF8 UserName;  // SessionUserName
    RawUTF8 RemoteIP;  // SessionRemoteIP
  } Session;

  // How the answer is written, beyond Call's OutStatus, OutHead and OutBody.
  struct TAnswer {
    RawUTF8 CustomErrorMsg;  // body text of an error status left without a body
    bool ForceServiceResultAsJSONObject = false;
    bool ForceServiceResultAsJSONObjectWithoutResult = false;
    bool ForceServiceResultAsXMLObject = false;
    RawUTF8 ForceServiceResultAsXMLObjectNameSpace;
  } Answer;

  // The call's clock (monotonic micro-seconds), set by URI.
  struct TTiming {
    uint64_t StartMicroSec = 0;        // when URI started the call
    uint64_t MicroSecondsElapsed = 0;  // duration of the call, once it is answered
  } Timing;

  // Call inputs and answers
  // (declared here, defined in orm/TabrixRestInputs.cpp; the helper types
  // TMultiPart and TJSONAnswerValue come from orm/TabrixRestInputs.h)

  // Decodes Parameters into InputPairs once (at most MaxInputPairs pairs, else
  // EParsingException); with LogInputIdent, logs the pairs at debug level.
  void FillInput(std::string_view LogInputIdent = {});
  // Parameter lookups: the first pair whose name matches (SameIdentifier).
  // The plain forms raise EParsingException when the parameter is missing.
  RawUTF8 GetInputUTF8(std::string_view ParamName);
  RawUTF8 GetInputUTF8OrVoid(std::string_view ParamName);
  RawUTF8 InputUTF8OrDefault(std::string_view ParamName, std::string_view DefaultValue);
  // False, with a 400 error answer, when missing.
  bool InputUTF8OrError(std::string_view ParamName, RawUTF8& Value,
                        std::string_view ErrorMessageForMissingParameter = {});
  int64_t GetInputInt(std::string_view ParamName);
  int64_t GetInputIntOrVoid(std::string_view ParamName);
  uint32_t GetInputHexaOrVoid(std::string_view ParamName);
  double GetInputDouble(std::string_view ParamName);
  double GetInputDoubleOrVoid(std::string_view ParamName);
  KavUnicode GetInputString(std::string_view ParamName);
  KavUnicode GetInputStringOrVoid(std::string_view ParamName);
  bool GetInputExists(std::string_view ParamName);
  // The parts of a POST multipart/form-data body; false when there are none.
  bool InputAsMultiPart(std::vector<struct TMultiPart>& MultiPart);
  // A parameter as a variant: null, a boolean, a number (integer when it has
  // no fraction nor exponent) or UTF-8 text. GetInput raises when missing,
  // GetInputOrVoid gives an empty variant, InputOrError answers 400.
  class Variant GetInput(std::string_view ParamName);
  class Variant GetInputOrVoid(std::string_view ParamName);
  bool InputOrError(std::string_view ParamName, class Variant& Value,
                    std::string_view ErrorMessageForMissingParameter = {});
  // An enumeration parameter given by ordinal or by name (also without the
  // lower-case prefix of the names). The ordinal is stored unchecked, in the
  // enumeration's storage size: read it back through bounds-checked lookups
  // (TEnumInfo::NameOf). False when the parameter is missing or unknown
  // (DefaultEnumOrd is then stored), or when EnumType is not an enumeration
  // (ValueEnum untouched).
  bool InputEnum(std::string_view ParamName, const TTypeInfo* EnumType, void* ValueEnum,
                 int DefaultEnumOrd = 0);
  template <class E>
  bool InputEnum(std::string_view ParamName, E& ValueEnum, int DefaultEnumOrd = 0) {
    return InputEnum(ParamName, TypeInfo<E>(), &ValueEnum, DefaultEnumOrd);
  }
  // Every parameter as one object document (values converted as GetInput,
  // "[...]" and "{...}" as nested documents); else, for a multipart POST,
  // one member per part (text, or {"data":Base64,"filename","contenttype"});
  // else an empty variant.
  class Variant InputAsTDocVariant();

  // A request header value, trimmed ("remoteip" falls back to the session's
  // remote address).
  RawUTF8 GetInHeader(std::string_view HeaderName);
  // A request cookie value (parsed once, last lookup cached).
  RawUTF8 GetInCookie(std::string_view CookieName);
  void SetInCookie(std::string_view CookieName, std::string_view CookieValue);
  // The cookie of the answer: "name=value", given "; Path=/root" unless it
  // names a path; EBusinessLayerException without "name=".
  void SetOutSetCookie(std::string_view aOutSetCookie);
  // The User-Agent header, empty when absent (read once).
  RawUTF8 UserAgent();
  // URIBlobFieldName as a relative file name, empty when it could leave a
  // folder (absolute, "..", backslash or zero byte).
  RawUTF8 ResourceFileName() const;

  // The base answer: a success status (or HandleErrorAsRegularResult) stores
  // the body, CustomHeader or the JSON content type, and with
  // Handle304NotModified an entity tag (or a 304 when the client has it);
  // any other status is an Error with Result as message.
  void Returns(RawUTF8 Result, uint32_t Status = 200, std::string_view CustomHeader = {},
               bool Handle304NotModified = false, bool HandleErrorAsRegularResult = false);
  // {"name":value,...} from names and values given one after the other.
  void Returns(std::initializer_list<struct TJSONAnswerValue> NameValuePairs, uint32_t Status = 200,
               bool Handle304NotModified = false, bool HandleErrorAsRegularResult = false);
  // An object as JSON through the installed object serialiser (without the
  // properties left at their default); none gives null.
  void Returns(const TObject* Value, uint32_t Status = 200, bool Handle304NotModified = false);
  // A variant as JSON (text escaped), optionally in the human-readable layout.
  void ReturnsJson(const class Variant& Value, uint32_t Status = 200,
                   bool Handle304NotModified = false, bool MakeHumanReadable = false);
  // {"result":...} holding no value (null), one value or an array of them.
  void Results(std::initializer_list<struct TJSONAnswerValue> Values, uint32_t Status = 200,
               bool Handle304NotModified = false);
  // Binary content with its detected MIME type.
  void ReturnBlob(RawByteString Blob, uint32_t Status = 200, bool Handle304NotModified = true,
                  std::string_view FileName = {});
  // A static-file answer (the transport sends the file); 404 or
  // Error404Redirect when it is not a regular file.
  void ReturnFile(std::string_view FileName, bool Handle304NotModified = false,
                  std::string_view ContentType = {}, std::string_view AttachmentFileName = {},
                  std::string_view Error404Redirect = {});
  // The file of FolderName named by URIBlobFieldName (DefaultFileName when
  // empty); never a file outside the folder.
  void ReturnFileFromFolder(std::string_view FolderName, bool Handle304NotModified = true,
                            std::string_view DefaultFileName = "index.html",
                            std::string_view Error404Redirect = {});
  // Serves a settings object: URIBlobFieldName is a dotted path ("a/b" for
  // a.b) to one setting. With a "value" parameter that setting is changed
  // (400 "Invalid input [%] - expected %" when it does not fit); the answer
  // is the object, or the setting at the path, as human-readable JSON.
  void ConfigurationRestMethod(TObject& SettingsStorage);

 protected:
  friend class TSQLRestServer;
  // Request parameters (name, value...) and body type, filled on first need.
  std::vector<RawUTF8> fInput;
  RawUTF8 fInputPostContentType;
  // Request cookie cache.
  bool fInputCookiesRetrieved = false;
  std::vector<RawUTF8> fInputCookies;
  RawUTF8 fInputCookieLastName;
  RawUTF8 fInputCookieLastValue;
  // Cookie to set in the answer.
  RawUTF8 fOutSetCookie;
  RawUTF8 fUserAgent;
  TAuthSession* fAuthSession = nullptr;
  int fServiceListInterfaceMethodIndex = -1;
  TSQLRestServerURIContextClientKind fClientKind = ckUnknown;
  TServiceRunningContext* fThreadServer;
  TSQLRestServerURIContext* fPreviousRequest;  // restored on destruction (nested calls)
  TSQLAccessRights fSessionAccessRights;
};

// The default routing: root/Table[/ID[/Blob]], root/Method,
// root/Interface.Method[/ID] and root/Interface/Method[/ID].
class TSQLRestRoutingREST : public TSQLRestServerURIContext {
  KAV_CLASS(TSQLRestRoutingREST, TSQLRestServerURIContext, "Tabrix")
 public:
  using TSQLRestServerURIContext::TSQLRestServerURIContext;
  static const TSQLRestServerURIContextClass& Class();
  void DecodeInterfaceService() override;
  void ExecuteSOAByInterface() override;
};

}  // namespace kav
