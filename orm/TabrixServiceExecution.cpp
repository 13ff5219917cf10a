/*
 * Runs one service call, from its JSON parameters to its JSON or XML answer. ExecuteMethodJSON
 * resolves the method, checks the caller's group, finds the instance and hands the call to a
 * TServiceMethodExecute, which builds the argument values, decodes the inputs, invokes the method
 * and writes the outputs; ExecuteMethod then turns the JSON into XML when asked. The answer
 * travels in the context's Call fields. The thread's service context names the running factory and
 * must be put back afterwards, so this, the statistics and the call log are finished by
 * destructors that also run on early returns and exceptions.
 */
#include "orm/TabrixServiceExecution.h"

#include <cstring>

#include "core/KavFormat.h"
#include "core/KavJSONReader.h"
#include "core/KavJSONSerializer.h"
#include "core/KavMainThread.h"
#include "core/KavTextWriter.h"
#include "orm/TabrixRestContext.h"
#include "orm/TabrixRestServer.h"
#include "orm/TabrixRestText.h"
#include "orm/TabrixServiceLog.h"

namespace kav {

namespace {

// Needs zero-terminated text: the terminator fails the first test and stops the loop.
char* SkipBlanks(char* p) {
  while (*p > 0 && *p <= ' ') p++;
  return p;
}

// Runs Work with the calling thread's service context, also when Work runs
// on another thread.
template <class F>
void RunWithContext(const TServiceRunningContext& Context, F&& Work) {
  // This is the context of the thread that runs Work, which may differ from the one Context was
  // copied from. Its former values come back through the destructor, so they are also restored
  // when Work throws.
  TServiceRunningContext& here = CurrentServiceContext();
  const TServiceRunningContext saved = here;
  here.Factory = Context.Factory;
  here.Request = Context.Request;
  struct Restore {
    TServiceRunningContext& Here;
    TServiceRunningContext Saved;
    ~Restore() {
      Here.Factory = Saved.Factory;
      Here.Request = Saved.Request;
    }
  } restore{here, saved};
  Work();
}

}  // namespace

// Sets up addresses only: each value lives at its FrameOffset in the inline buffer, or on the heap
// when the frame is too large or too strictly aligned for it. Nothing is constructed before
// PrepareFrame. Slot 0 gets no address, as the arguments handled here start at 1.
TServiceMethodExecute::TServiceMethodExecute(const TServiceMethod& aMethod) : fMethod(aMethod) {
  if (aMethod.FrameSize <= sizeof fInline && aMethod.FrameAlign <= 16) {
    fFrame = fInline;
  } else {
    fHeap = std::make_unique<unsigned char[]>(aMethod.FrameSize + 16);
    fFrame = fHeap.get();
  }
  for (size_t i = 1; i < aMethod.Args.size(); i++)
    fValues[i] = fFrame + aMethod.Args[i].FrameOffset;
}

TServiceMethodExecute::~TServiceMethodExecute() { ClearFrame(); }

// Brings the arguments to their default state, which is what an input missing from a JSON object
// keeps. It clears the former values first, so one object can serve several executions.
void TServiceMethodExecute::PrepareFrame() {
  ClearFrame();
  for (size_t i = 1; i < fMethod.Args.size(); i++) {
    const TServiceMethodArgument& a = fMethod.Args[i];
    a.ArgTypeInfo->Ops.Construct(fValues[i]);
    // Every object argument gets a new instance, whatever its direction.
    if (a.ValueType == smvObject && a.ArgTypeInfo->ClassStorage == TClassStorage::csOwned)
      if (const TClassInfo* cls = a.ArgTypeInfo->ClassType())
        SetOwnedObject(*a.ArgTypeInfo, fValues[i], cls->CreateInstance());
  }
  // Tells ClearFrame that the slots hold constructed values which it may destroy.
  fFrameReady = true;
}

// May be called repeatedly: the flag drops first, so the second call, from the destructor after
// ExecuteJson has cleaned up, does nothing. A type without a Destroy function is skipped.
void TServiceMethodExecute::ClearFrame() {
  if (!fFrameReady) return;
  fFrameReady = false;
  for (size_t i = 1; i < fMethod.Args.size(); i++)
    if (fMethod.Args[i].ArgTypeInfo->Ops.Destroy)
      fMethod.Args[i].ArgTypeInfo->Ops.Destroy(fValues[i]);
}

// Fills the input arguments from a JSON array, by position, or a JSON object, by name. It returns
// false on malformed text or a value that cannot be read; arguments decoded before that point keep
// their new values until the frame is cleared. A method without inputs ignores the text
// altogether.
bool TServiceMethodExecute::DecodeInputs(std::string_view aParams) {
  const bool missingFails = Options.Contains(optErrorOnMissingParam);
  if (fMethod.ArgsInputValuesCount == 0) return true;
  if (aParams.empty()) return !missingFails;
  TDocVariantOptions variantOptions{dvoReturnNullForUnknownProperty};
  if (Options.Contains(optVariantCopiedByReference))
    variantOptions.Include(dvoValueCopiedByReference);
  // A private zero-terminated copy: values are unescaped in place, and the
  // caller's text (a slice of the request) is left as it was.
  std::string text(aParams);
  char* p = SkipBlanks(text.data());
  const TServiceCallbackHook* hook = &OnCallback;
  auto read = [&](int arg, char* value) {
    return fMethod.Args[size_t(arg)].ReadJSON(value, fValues[arg], variantOptions, hook);
  };
  if (*p == '[') {
    p++;
    // Set once a value was not followed by a comma. With "[1,2]" and two inputs, the second value
    // sets it and the loop ends; a third input would find it set and fail.
    bool ended = false;
    for (int a = 0; fMethod.ArgNext(a, true);) {
      p = SkipBlanks(p);
      if (ended || *p == ']' || *p == 0) return false;  // fewer values than inputs
      char* end = const_cast<char*>(SkipJSONValue(p));
      if (!end) return false;
      // The character after the value is saved before a zero overwrites it. The zero ends the
      // value for the reader, and the saved character tells whether another value follows.
      const char separator = *end;
      *end = 0;
      if (!read(a, p)) return false;
      if (separator == ',')
        p = end + 1;
      else
        ended = true;  // "]" or the end of the text: extra inputs fail
    }
    return true;  // values after the last input are ignored
  }
  if (*p != '{') return false;
  // Members may come in any order, so this first pass only notes where each known value starts;
  // the values are read afterwards in argument order. The pointers stay valid because the text is
  // not resized meanwhile.
  char* found[MAX_METHOD_ARGS + 1] = {};
  p++;
  for (;;) {
    p = SkipBlanks(p);
    char* name = ReadJSONName(p);  // an empty object "{}" has no name: it fails
    if (!name || !p) return false;
    p = SkipBlanks(p);
    char* end = const_cast<char*>(SkipJSONValue(p));
    if (!end) return false;
    const int a = fMethod.ArgIndex(name, true);
    // The first of two members with the same name wins, and a name that matches no input is
    // skipped without an error.
    if (a > 0 && !found[a]) found[a] = p;
    const char separator = *end;
    *end = 0;
    // Text after the closing brace is not looked at.
    if (separator == '}') break;
    if (separator != ',') return false;
    p = end + 1;
  }
  for (int a = 0; fMethod.ArgNext(a, true);) {
    if (!found[a]) {
      // With optErrorOnMissingParam one absent input fails the call, though inputs before it may
      // have been read already.
      if (missingFails) return false;
      continue;  // keeps its default value
    }
    if (!read(a, found[a])) return false;
  }
  return true;
}

// CurrentStep is set before the hooks run, so they can read it from the object too. A hook that
// throws keeps the remaining ones from being called.
void TServiceMethodExecute::Notify(TServiceMethodExecuteEventStep aStep) {
  CurrentStep = aStep;
  for (const TServiceMethodExecuteEvent& hook : fInterceptors) hook(*this, aStep);
}

// Invokes the method on one instance, with smsBefore and then smsAfter or smsError around it. The
// hooks for smsBefore and smsAfter run outside the try block, so an exception of their own goes to
// the caller without an smsError step.
void TServiceMethodExecute::RunOn(TObject& aInstance, const TInterfaceInfo& aInterface) {
  void* self = aInstance.ClassInfo().GetInterface(aInstance, aInterface);
  if (!self)
    throw EInterfaceFactoryException(
        FormatUTF8("% does not implement %", {aInstance.ClassName(), aInterface.Name}));
  const bool intercept = Options.Contains(optInterceptInputOutput) && !fInterceptors.empty();
  CurrentStep = smsBefore;
  if (!fInterceptors.empty()) {
    // The inputs are captured once per execution: ExecuteJson clears Input, and with several
    // instances the later ones find it filled.
    if (intercept && Input.Kind() == dvUndefined)
      fMethod.ArgsStackAsDocVariant(fValues, Input, true);
    Notify(smsBefore);
  }
  try {
    // Skips slot 0, which has no value; the instance is passed separately as self.
    void* const* frame = fValues + 1;
    const TServiceMethod& method = fMethod;
    auto invoke = [&] { method.Invoke(self, aInterface, frame); };
    // Copied on the calling thread, because the thread that runs the method has a context of its
    // own. The lambdas below refer to locals of this function, so the work must be finished before
    // it returns.
    const TServiceRunningContext context = CurrentServiceContext();
    if (Options.Contains(optExecInMainThread) && !IsMainThread()) {
      RunInMainThread([&] { RunWithContext(context, invoke); });
    } else if (Options.Contains(optExecInPerInterfaceThread)) {
      if (!BackgroundExecutionThread)
        throw EInterfaceFactoryException(
            "optExecInPerInterfaceThread with BackgroundExecutionThread=nil");
      BackgroundExecutionThread->RunAndWait([&] { RunWithContext(context, invoke); });
    } else {
      invoke();
    }
  } catch (...) {
    // Without hooks the exception passes on untouched. Otherwise LastException is set just while
    // the smsError hooks run, and the same exception is then thrown again: a hook can observe a
    // failure but not swallow it by returning.
    if (fInterceptors.empty()) throw;
    LastException = std::current_exception();
    Notify(smsError);
    LastException = nullptr;
    throw;
  }
  CurrentStep = smsAfter;
  if (!fInterceptors.empty()) {
    if (intercept && Output.Kind() == dvUndefined)
      fMethod.ArgsStackAsDocVariant(fValues, Output, false);
    Notify(smsAfter);
  }
}

// Appends the output values, with their names when aAsObject is set. A custom answer with a header
// replaces everything in W, including what the caller wrote before the execution; with an empty
// header it is written like any other result.
void TServiceMethodExecute::WriteOutputs(TTextWriter& W, bool aAsObject) {
  if (fMethod.ArgsResultIsServiceCustomAnswer) {
    const auto& answer =
        *static_cast<const TServiceCustomAnswer*>(fValues[fMethod.ArgsResultIndex]);
    if (!answer.Header.empty()) {
      // A non-empty head is the sign by which ExecuteMethodJSON recognises a custom answer. A
      // status left at 0 becomes 200.
      ServiceCustomAnswerHead = answer.Header;
      ServiceCustomAnswerStatus = answer.Status ? answer.Status : 200;
      W.CancelAll();
      W.AddString(answer.Content);
      return;
    }
  }
  for (int a = fMethod.ArgsOutFirst; a <= fMethod.ArgsOutLast; a++) {
    const TServiceMethodArgument& arg = fMethod.Args[size_t(a)];
    // The range from first to last output can also include plain inputs, which are passed over.
    if (!arg.IsOutput()) continue;
    if (aAsObject) W.AddPropName(arg.ParamName);
    arg.AddJSON(W, fValues[a]);
  }
  W.CancelLastComma();
}

// Returns false when the parameters cannot be decoded, before any instance has run; exceptions of
// the method or the hooks pass through. The frame is prepared once, so with several instances each
// starts from the argument values the one before it left. A null aRes runs the method without
// writing its outputs.
bool TServiceMethodExecute::ExecuteJson(std::span<TObject* const> aInstances,
                                        const TInterfaceInfo& aInterface, std::string_view aParams,
                                        TTextWriter* aRes, bool aResAsJSONObject) {
  PrepareFrame();
  struct Clear {
    TServiceMethodExecute& E;
    ~Clear() { E.ClearFrame(); }
  } clear{*this};
  CurrentStep = smsUndefined;
  // RunOn captures the arguments only into undefined variants, so the values of an earlier
  // execution must go first.
  if (Options.Contains(optInterceptInputOutput)) {
    Input.Clear();
    Output.Clear();
  }
  if (!DecodeInputs(aParams)) return false;
  for (TObject* instance : aInstances) RunOn(*instance, aInterface);
  if (aRes) WriteOutputs(*aRes, aResAsJSONObject);
  return true;
}

// ---------------------------------------------------------------------------
// A call on a factory

namespace {

// Decides which answers the monitor counts as errors; the redirections 304 and 307 are not among
// them.
bool IsSuccessStatus(uint32_t s) {
  return s == 200 || s == 201 || s == 204 || s == 304 || s == 307;
}

// Written by ExecuteMethodJSON and recognised by ExecuteMethod as the mark of an answer that may
// become XML, so both must use this same text.
constexpr std::string_view JSON_HEADER = "Content-Type: application/json; charset=UTF-8";

}  // namespace

// Answers the call, converting a JSON body to XML when that was requested. An empty body, or a
// header that does not start with JSON_HEADER, is passed on unchanged.
void TServiceFactoryServer::ExecuteMethod(TSQLRestServerURIContext& Ctxt) {
  ExecuteMethodJSON(Ctxt);
  TSQLRestURIParams& call = *Ctxt.Call;
  if (!Ctxt.Answer.ForceServiceResultAsXMLObject || call.OutBody.empty() ||
      !call.OutHead.starts_with(JSON_HEADER))
    return;
  const std::string_view nameSpace = Ctxt.Answer.ForceServiceResultAsXMLObjectNameSpace;
  std::unique_ptr<TTextWriter> w = TTextWriter::CreateOwnedStream(4096);
  w->AddShort("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n");
  w->AddString(nameSpace);
  if (!w->AddJSONToXML(call.OutBody)) return;  // not JSON after all: left as it is
  // Derives the closing tag from the opening one, which was written as it stands. For <Envelope
  // xmlns="u"> open is 0 and the next blank is at 9, so 9 - 0 - 1 = 8 characters, "Envelope", are
  // closed.
  const size_t open = nameSpace.find('<');
  if (open != std::string_view::npos) {
    const size_t end = nameSpace.find_first_of(" >", open + 1);
    w->AddShort("</");
    w->AddString(nameSpace.substr(
        open + 1, (end == std::string_view::npos ? nameSpace.size() : end) - open - 1));
    w->Add('>');
  }
  // Replaces just the content type, so header lines after it survive. Head and body change only
  // here, after the conversion succeeded, and therefore stay consistent when it fails.
  call.OutHead.replace(0, JSON_HEADER.size(), "Content-Type: text/xml; charset=UTF-8");
  w->SetText(call.OutBody);
}

// Does the call and leaves a JSON answer, a custom answer or an error in the context. Order
// matters: output options are settled before any text is written, the pseudo-methods and group
// rights come before an instance is looked up, and the statistics start once the method is certain
// to be attempted.
void TServiceFactoryServer::ExecuteMethodJSON(TSQLRestServerURIContext& Ctxt) {
  TSQLRestURIParams& call = *Ctxt.Call;
  const int serviceIndex = Ctxt.Service.MethodIndex;
  const int methodsCount = fInterface->MethodsCount();
  const bool realMethod = serviceIndex >= SERVICE_PSEUDO_METHOD_COUNT;
  // Real methods are numbered after the pseudo-methods, so an index equal to
  // SERVICE_PSEUDO_METHOD_COUNT is method 0. A pseudo-method has -1 and a null method, and an
  // index past the last method is also left null for the switch to refuse.
  const int methodIndex = realMethod ? serviceIndex - SERVICE_PSEUDO_METHOD_COUNT : -1;
  const TServiceMethod* method = realMethod && methodIndex < methodsCount
                                     ? &fInterface->Methods()[size_t(methodIndex)]
                                     : nullptr;

  if (fServer->LogEnabled(rllServiceCall)) {
    // The option replaces the parameters by a marker, so that private input does not reach the
    // log.
    if (method && fExecution[size_t(methodIndex)].Options.Contains(optNoLogInput))
      fServer->LogLine(rllServiceCall, method->InterfaceDotMethodName + "{optNoLogInput}");
    else
      fServer->LogLine(rllServiceCall, fInterface->GetFullMethodName(serviceIndex) +
                                           RawUTF8(Ctxt.Service.Parameters));
  }
  // A hook returning false ends the call here, with whatever answer it has put in the context. It
  // is not asked for pseudo-methods.
  if (method && OnMethodExecute && !OnMethodExecute(Ctxt, *method)) return;

  if (ResultAsXMLObjectIfAcceptOnlyXML) {
    const RawUTF8 accept = Ctxt.GetInHeader("Accept");
    if (accept == "application/xml" || accept == "text/xml")
      Ctxt.Answer.ForceServiceResultAsXMLObject = true;
  }
  if (ResultAsXMLObject) Ctxt.Answer.ForceServiceResultAsXMLObject = true;
  // XML needs a name for every value, so asking for it also forces the JSON object form from which
  // it is built.
  if (ResultAsJSONObject || ResultAsJSONObjectWithoutResult ||
      Ctxt.Answer.ForceServiceResultAsXMLObject)
    Ctxt.Answer.ForceServiceResultAsJSONObject = true;
  // The result wrapper is dropped just for the two modes whose instance ID stays 0; the other
  // modes have an ID to hand back with the result.
  if (Ctxt.Answer.ForceServiceResultAsJSONObject && ResultAsJSONObjectWithoutResult &&
      (fInstanceCreation == sicSingle || fInstanceCreation == sicShared))
    Ctxt.Answer.ForceServiceResultAsJSONObjectWithoutResult = true;
  // A namespace already chosen for this call takes precedence over the factory's own.
  if (Ctxt.Answer.ForceServiceResultAsXMLObjectNameSpace.empty())
    Ctxt.Answer.ForceServiceResultAsXMLObjectNameSpace = ResultAsXMLObjectNameSpace;
  fServer->Stats().NotifyServiceInterface();

  // Member names are quoted for browsers and other clients sending headers,
  // and left unquoted for the framework's own client.
  auto newWriter = [&] {
    std::unique_ptr<TTextWriter> w = TJSONSerializer::CreateOwnedStream(4096);
    const bool standard = !call.InHead.empty() && Ctxt.ClientKind() != ckFramework;
    w->SetCustomOptions(w->CustomOptions() |
                        (standard ? twoForceJSONStandard : twoForceJSONExtended));
    return w;
  };
  auto answer = [&](TTextWriter& w) {
    call.OutHead = JSON_HEADER;
    call.OutStatus = 200;
    w.SetText(call.OutBody);
  };
  auto fail = [&](std::string_view message, uint32_t status) {
    const std::string_view name = method ? std::string_view(method->InterfaceDotMethodName)
                                         : std::string_view(fInterface->InterfaceName());
    Ctxt.Error(
        FormatUTF8("(%) % for %", {InstanceImplementationName(fInstanceCreation), message, name}),
        status);
  };

  switch (serviceIndex) {
    case 1:    // _contract_
    case 2: {  // _signature_
      // A body is never fed to the server's list of published services: any
      // caller could poison what other clients discover.
      if (serviceIndex == 2 && !fContainer->PublishSignature) {
        Ctxt.Error("Not allowed to publish signature", 400);
        return;
      }
      std::unique_ptr<TTextWriter> w = newWriter();
      Ctxt.ServiceResultOpen(*w);
      if (Ctxt.Answer.ForceServiceResultAsJSONObject)
        w->AddPropName(serviceIndex == 1 ? "contract" : "signature");
      // fContractExpected is written as it stands and so has to be JSON text already, while
      // fContract is quoted and escaped here.
      if (serviceIndex == 1)
        w->AddString(fContractExpected);
      else {
        w->Add('"');
        w->AddJSONEscape(fContract);
        w->Add('"');
      }
      Ctxt.ServiceResultEnd(*w, 0);
      answer(*w);
      return;
    }
    case 0:  // _free_
      if (!IsPerInstanceLifetime(fInstanceCreation)) {
        Ctxt.Error(FormatUTF8("_free_ is not compatible with %",
                              {InstanceImplementationName(fInstanceCreation)}),
                   400);
        return;
      }
      // With no Execution the group check below is skipped. The release itself happens in
      // InternalInstanceRetrieve, which receives the method index -1.
      Ctxt.Service.Execution = nullptr;
      break;
    default:
      if (!method) {
        Ctxt.Error("Invalid ServiceMethodIndex", 400);
        return;
      }
      Ctxt.Service.Execution = &fExecution[size_t(methodIndex)];
      break;
  }

  // Group rights apply to authenticated sessions. A group the rights cannot
  // name (outside 1..256) is denied as soon as any group is denied.
  if (Ctxt.Session.ID > 1 && Ctxt.Service.Execution) {
    const auto& denied = Ctxt.Service.Execution->Denied;
    const int g = Ctxt.Session.Group;
    // Bit g - 1 stands for group g: group 3 tests bit 2, while groups 0 and 300 are refused as
    // soon as one bit is set.
    if (g >= 1 && g <= SERVICE_MAX_GROUP_ID ? denied.test(size_t(g - 1)) : denied.any()) {
      Ctxt.Error("Unauthorized method", 405);
      return;
    }
  }

  // --- execution on the factory
  const bool stats = fServer->StatLevels().Contains(mlInterfaces);
  const uint64_t start = stats ? restdetail::MonotonicMicroSec() : 0;
  // Stays null until the method is about to run. The guard below holds a reference to it, so a
  // call refused earlier restores the context but is not measured.
  TKavMonitorInputOutput* monitor = nullptr;
  IPtr<IInterface> instance;
  TServiceRunningContext& context = CurrentServiceContext();
  TServiceFactoryServer* previousFactory = context.Factory;
  // Finishes the call on every way out. It is declared before the execution and the log guard,
  // hence destroyed after them, when the answer's size and status are known. Restoring the
  // previous factory lets a service method call another service on the same thread and still find
  // its own context.
  struct End {
    TServiceFactoryServer& F;
    TSQLRestServerURIContext& Ctxt;
    TKavMonitorInputOutput*& Monitor;
    uint64_t Start;
    TServiceRunningContext& Context;
    TServiceFactoryServer* Previous;
    ~End() {
      Context.Factory = Previous;
      if (!Monitor) return;
      const TSQLRestURIParams& c = *Ctxt.Call;
      Monitor->AddSize(c.Url.size() + c.Method.size() + c.InHead.size() + c.InBody.size() + 12,
                       c.OutHead.size() + c.OutBody.size() + 16);
      if (!IsSuccessStatus(c.OutStatus)) Monitor->ProcessErrorNumber(c.OutStatus);
      const uint64_t end = restdetail::MonotonicMicroSec();
      // Each call has its own timer: concurrent calls of a method never
      // collide on the monitor.
      Monitor->TaskEnd(end - Start, end);
      if (ISQLRestStatUsage* usage = F.fServer->StatUsage()) usage->Modified(*Monitor);
      // Per-session statistics, one monitor per entry of the method list
      // (the two-segment route has no list index of its own).
      if (F.fServer->StatLevels().Contains(mlSessions) && Ctxt.Session.ID > 1) {
        const int list = Ctxt.ServiceListInterfaceMethodIndex() >= 0
                             ? Ctxt.ServiceListInterfaceMethodIndex()
                             : F.fContainer->MethodListIndex(&F, Ctxt.Service.MethodIndex);
        F.fServer->NotifySessionInterface(Ctxt.Session.ID, list, Monitor->Name(), end - Start,
                                          c.Url.size() + c.InHead.size() + c.InBody.size(),
                                          c.OutHead.size() + c.OutBody.size());
      }
    }
  } end{*this, Ctxt, monitor, start, context, previousFactory};

  uint32_t id = 0;
  switch (fInstanceCreation) {
    case sicSingle:
      // A new instance for this call, referenced by the local pointer.
      if (methodIndex >= 0) instance = CreateInstance();
      break;
    case sicShared:
      instance = fSharedInstance;
      break;
    default: {
      switch (fInstanceCreation) {
        case sicClientDriven:
          id = uint32_t(Ctxt.Service.InstanceID);
          // The ID was narrowed to 32 bits just above, so larger values must be refused:
          // 4294967297 would otherwise become 1 and reach another instance.
          if (Ctxt.Service.InstanceID > UINT32_MAX) {
            fail("instance not found or deprecated", 400);
            return;
          }
          break;
        case sicPerThread:
          // The thread that serves the request picks the instance, even when an option later moves
          // the execution to another thread.
          id = uint32_t(CurrentThreadID());
          break;
        default:
          if (Ctxt.Session.ID <= 1) {
            fail("mode expects an authenticated session", 401);
            return;
          }
          // The remaining modes take the session, the user or the group as key, so calls sharing
          // that key ask for the same instance.
          id = fInstanceCreation == sicPerSession ? Ctxt.Session.ID
               : fInstanceCreation == sicPerUser  ? uint32_t(int64_t(Ctxt.Session.User))
                                                  : uint32_t(Ctxt.Session.Group);
          break;
      }
      bool released = false;
      instance = InternalInstanceRetrieve(id, methodIndex, Ctxt.Session.ID,
                                          int64_t(Ctxt.Session.User), released);
      // The instance was released, which is the whole job: an empty 200 answer, with no method run
      // and no monitor started.
      if (released) {
        call.OutStatus = 200;
        call.OutBody.clear();
        return;
      }
      break;
    }
  }
  if (!instance) {
    fail("instance not found or deprecated", 400);
    return;
  }
  Ctxt.Service.InstanceID = id;
  // Reached when a _free_ call got an instance back without releasing it, as it has no method to
  // execute.
  if (!Ctxt.Service.Execution || !method) {
    fail("ServiceExecution=nil", 500);
    return;
  }
  if (stats) {
    // From here on the guard's TaskEnd matches this TaskBegin, including when the method throws.
    monitor = &Stat(methodIndex);
    monitor->TaskBegin();
  }
  const TServiceFactoryExecution& exec = *Ctxt.Service.Execution;
  TKavBackgroundThreadMethod* thread =
      exec.Options.Contains(optExecInPerInterfaceThread) ? BackgroundThread(true) : nullptr;

  std::unique_ptr<TTextWriter> w = newWriter();
  // Set as late as possible, just before service code can run; the End guard puts the former
  // factory back.
  context.Factory = this;
  Ctxt.ServiceResultOpen(*w);

  TServiceMethodExecute execute(*method);
  execute.Options = exec.Options;
  execute.BackgroundExecutionThread = thread;
  // Plain HTTP cannot call a client back.
  execute.OnCallback = [this](std::string_view, const TTypeInfo& intf, void*) {
    throw EServiceException(FormatUTF8("%: % does not implement callbacks for %",
                                       {ClassName(), fServer->ClassName(), intf.Name}));
  };
  for (const TServiceMethodExecuteEvent& hook : fInterceptors) execute.AddInterceptor(hook);
  // The call log: the row is written by an interceptor while the arguments
  // live, and appended when the call ends, whatever the way it ends.
  TServiceLogBatch* logBatch = LogBatch(methodIndex);
  std::unique_ptr<TServiceCallLogRow> logRow;
  if (logBatch) {
    logRow = std::make_unique<TServiceCallLogRow>(*method, exec.Options);
    // The hook keeps a plain pointer, while logRow owns the row and outlives the execution. Being
    // an interceptor, it also makes RunOn report smsError, so failed calls reach the row too.
    execute.AddInterceptor([row = logRow.get()](TServiceMethodExecute& e,
                                                TServiceMethodExecuteEventStep step) {
      row->OnStep(e, step);
    });
  }
  // Destroyed before the End guard. The elapsed time is logged as 0 when interface statistics are
  // off, since the start was not taken then.
  struct LogEnd {
    TServiceLogBatch* Batch;
    std::unique_ptr<TServiceCallLogRow>& Row;
    TSQLRestServerURIContext& Ctxt;
    uint64_t Start;
    ~LogEnd() {
      if (!Batch || !Row) return;
      try {
        const uint64_t micro = Start ? restdetail::MonotonicMicroSec() - Start : 0;
        RawUTF8 row = Row->Finish(Ctxt.Session.ID, int64_t(Ctxt.Session.User), micro);
        // Sent with no request of this thread in the context.
        TServiceRunningContext& context = CurrentServiceContext();
        const TServiceRunningContext saved = context;
        context.Factory = nullptr;
        context.Request = nullptr;
        Batch->Append(std::move(row));
        context = saved;
      } catch (...) {  // the log never fails the call
      }
    }
  } logEnd{logBatch, logRow, Ctxt, start};
  TObject* objects[1] = {instance->InterfaceObject()};
  bool ok;
  {
    // Locked only under optExecLockedPerInterface, and then held while decoding, running and
    // writing the outputs. The mutex is recursive, so the thread holding it can enter the factory
    // again.
    std::unique_lock<std::recursive_mutex> locked(fInstanceLock, std::defer_lock);
    if (exec.Options.Contains(optExecLockedPerInterface)) locked.lock();
    ok = execute.ExecuteJson(objects, fInterface->InterfaceInfo(), Ctxt.Service.Parameters, w.get(),
                             Ctxt.Answer.ForceServiceResultAsJSONObject);
  }
  // False means the parameters were not decoded. The partly written text in w is dropped, and the
  // error becomes the answer.
  if (!ok) {
    fail("execution failed (probably due to bad input parameters)", 406);
    return;
  }
  // WriteOutputs has already discarded the opening of the usual result, so the content goes out
  // without ServiceResultEnd and with the service's own header and status.
  if (!execute.ServiceCustomAnswerHead.empty()) {
    call.OutHead = execute.ServiceCustomAnswerHead;
    call.OutStatus = execute.ServiceCustomAnswerStatus;
    w->SetText(call.OutBody);
    return;
  }
  // Closes the result with the instance ID, which is 0 for the single and shared modes.
  Ctxt.ServiceResultEnd(*w, id);
  answer(*w);
}

}  // namespace kav
