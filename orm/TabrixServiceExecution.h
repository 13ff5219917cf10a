// Execution of an interface method from JSON: decoding the arguments into a
// call frame, running the method on implementation objects (in the calling
// thread, the main thread or the factory's own thread), the interceptors,
// and writing the outputs as JSON.
//
// One TServiceMethodExecute serves one call and belongs to its thread; the
// frame holding the argument values is allocated once, by the method's
// layout (inline for small frames, so that a scalar call allocates nothing).
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/KavDocVariant.h"
#include "orm/TabrixInterfaceFactory.h"
#include "orm/TabrixServiceFactory.h"

namespace kav {

class TTextWriter;

class TServiceMethodExecute {
 public:
  explicit TServiceMethodExecute(const TServiceMethod& aMethod);
  ~TServiceMethodExecute();
  TServiceMethodExecute(const TServiceMethodExecute&) = delete;
  TServiceMethodExecute& operator=(const TServiceMethodExecute&) = delete;

  // Decodes aParams (a JSON array or object of the inputs; empty for none),
  // runs the method on each object (which implement aInterface) with the
  // same inputs, and writes the outputs of the last run to aRes (members
  // named after the arguments with aResAsJSONObject). False, with nothing
  // written, when the arguments cannot be decoded. An exception raised by
  // the method reaches the caller once the interceptors have seen it.
  bool ExecuteJson(std::span<TObject* const> aInstances, const TInterfaceInfo& aInterface,
                   std::string_view aParams, TTextWriter* aRes, bool aResAsJSONObject = false);

  void AddInterceptor(TServiceMethodExecuteEvent aHook) {
    fInterceptors.push_back(std::move(aHook));
  }

  const TServiceMethod& Method() const { return fMethod; }
  // The storage of argument i (Values()[0], Self, is null).
  void* const* Values() const { return fValues; }
  template <class T>
  T& Value(int aArg) {
    return *static_cast<T*>(fValues[aArg]);
  }

  TServiceMethodOptions Options;
  TKavBackgroundThreadMethod* BackgroundExecutionThread = nullptr;
  TServiceCallbackHook OnCallback;
  TServiceMethodExecuteEventStep CurrentStep = smsUndefined;
  // The exception being handled during smsError.
  std::exception_ptr LastException;
  // Inputs and outputs as documents, filled under optInterceptInputOutput.
  TDocVariantData Input;
  TDocVariantData Output;
  RawUTF8 ServiceCustomAnswerHead;
  uint32_t ServiceCustomAnswerStatus = 0;

 private:
  void PrepareFrame();
  void ClearFrame();
  bool DecodeInputs(std::string_view aParams);
  void RunOn(TObject& aInstance, const TInterfaceInfo& aInterface);
  void Notify(TServiceMethodExecuteEventStep aStep);
  void WriteOutputs(TTextWriter& W, bool aAsObject);

  const TServiceMethod& fMethod;
  std::vector<TServiceMethodExecuteEvent> fInterceptors;
  void* fValues[MAX_METHOD_ARGS + 1] = {};
  alignas(16) unsigned char fInline[512];
  std::unique_ptr<unsigned char[]> fHeap;
  unsigned char* fFrame = nullptr;
  bool fFrameReady = false;
};

}  // namespace kav
