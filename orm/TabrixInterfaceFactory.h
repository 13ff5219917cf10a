// Interface contracts: what the framework knows of an interface whose methods
// are published as remote operations.
//
// TInterfaceFactory turns an interface descriptor (KAV_INTERFACE, KavRtti.h)
// into the ordered list of its methods (TServiceMethod), each with its
// arguments (TServiceMethodArgument): the value kind and direction of every
// argument, its JSON form, the names under which methods are found, and the
// contract text by which both ends check that they speak the same interface.
//
// There is one factory per interface for the whole process, created by the
// first Get and kept in a registry until the process ends. The registry is
// guarded by one lock (every look-up takes it); a published factory is
// immutable (DocVariantOptions apart) and may be read by any thread.
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/KavDocVariant.h"
#include "core/KavException.h"
#include "core/KavInterface.h"
#include "core/KavRtti.h"
#include "core/KavTypes.h"
#include "core/KavVariant.h"

namespace kav {

class TTextWriter;

// Value kinds of method arguments, in this order.
KAV_ENUM(TServiceMethodValueType, uint8_t, smvNone, smvSelf, smvBoolean, smvEnum, smvSet,
         smvInteger, smvCardinal, smvInt64, smvDouble, smvDateTime, smvCurrency, smvRawUTF8,
         smvString, smvRawByteString, smvWideString, smvRecord, smvVariant, smvObject, smvRawJSON,
         smvDynArray, smvInterface);
using TServiceMethodValueTypes = TSet<TServiceMethodValueType>;

// Storage classes: kinds whose values use the same kind of slot.
KAV_ENUM(TServiceMethodValueVar, uint8_t, smvvNone, smvvSelf, smvv64, smvvRawUTF8, smvvString,
         smvvWideString, smvvRecord, smvvObject, smvvDynArray, smvvInterface);
inline constexpr int SERVICE_VALUE_VAR_COUNT = smvvInterface + 1;

// Directions: inputs are smdConst and smdVar, outputs smdVar, smdOut, smdResult.
KAV_ENUM(TServiceMethodValueDirection, uint8_t, smdConst, smdVar, smdOut, smdResult);

// The most arguments of a method, the implicit Self and the result included.
inline constexpr int MAX_METHOD_ARGS = 32;

// Reserved service method indexes that precede the real methods.
inline constexpr int SERVICE_PSEUDO_METHOD_COUNT = 3;
inline constexpr std::string_view SERVICE_PSEUDO_METHOD[SERVICE_PSEUDO_METHOD_COUNT] = {
    "_free_", "_contract_", "_signature_"};

// A set of method indexes (bit i: method i), as rights and options use it.
using TInterfaceFactoryMethodBits = std::bitset<256>;

// A record that a method may return to take over the HTTP answer.
struct TServiceCustomAnswer {
  RawUTF8 Header;
  RawByteString Content;
  uint32_t Status = 0;  // 0 means 200
  friend bool operator==(const TServiceCustomAnswer&, const TServiceCustomAnswer&) = default;
};
KAV_RECORD(TServiceCustomAnswer, Header, Content, Status);

// A collection published through interfaces: its item class is fixed by the
// descendant (whose default constructor gives it to TCollection).
class TInterfacedCollection : public TCollection {
  KAV_CLASS(TInterfacedCollection, TCollection, "TabrixInterfaceFactory")
 public:
  using TCollection::TCollection;
};

// Turns a callback argument (its JSON value) into an interface: set by the
// transport that can call back; without one, such arguments cannot be read.
using TServiceCallbackHook =
    std::function<void(std::string_view json, const TTypeInfo& intf, void* slot)>;

class TInterfaceFactory;

// One argument of a method.
struct TServiceMethodArgument {
  RawUTF8 ParamName;    // "Self", "Result" or the parameter name
  RawUTF8 ArgTypeName;  // the declared type name
  const TTypeInfo* ArgTypeInfo = nullptr;
  TServiceMethodValueType ValueType = smvNone;
  TServiceMethodValueDirection ValueDirection = smdConst;
  TServiceMethodValueVar ValueVar = smvvNone;
  uint8_t SizeInStorage = 0;  // ordinal kinds: bytes of the value
  int16_t IndexVar = 0;       // position among the arguments of the same storage class
  bool ValueIsString = false;
  bool ValueIsObjArray = false;
  // Where the value lives in a call frame (TServiceMethod::FrameSize bytes).
  uint32_t FrameOffset = 0;

  bool IsInput() const { return ValueDirection == smdConst || ValueDirection == smdVar; }
  bool IsOutput() const { return ValueDirection != smdConst; }

  // {"argument":"n1","direction":"in","type":"integer"},
  void SerializeToContract(TTextWriter& W) const;
  // The JSON value at value (the storage of the argument's type) and ",".
  void AddJSON(TTextWriter& W, const void* value) const;
  // As AddJSON, but the JSON of structured and text kinds written as the
  // content of a JSON string.
  void AddJSONEscaped(TTextWriter& W, const void* value) const;
  // A value given as text (a URL parameter) and ",": quoted and escaped for a
  // string kind; for the other kinds the text must be exactly one JSON value
  // of the kind's category (a number or literal for scalar kinds, one
  // balanced value for structured ones), else false and nothing is written.
  bool AddValueJSON(TTextWriter& W, std::string_view text) const;
  // The default value of the kind and ",".
  void AddDefaultJSON(TTextWriter& W) const;
  // The value as text (booleans, ordinals, floats, currency plainly; RawJSON
  // as it is; the others as AddJSON writes them).
  RawUTF8 AsJson(const void* value) const;
  // The value as a variant: string kinds as UTF-8 text, structured kinds as
  // documents parsed from their JSON with Options.
  Variant AsVariant(const void* value, TDocVariantOptions Options) const;
  // Adds the value under ParamName to an object document (or appends it to
  // an array document).
  void AddAsVariant(TDocVariantData& Dest, const void* value) const;
  // Normalises a document value to the readable form of the kind: ordinals
  // become names, sets arrays of names, records, arrays and objects are read
  // into the type and written back.
  void FixValue(Variant& Value) const;
  void FixValueAndAddToObject(const Variant& Value, TDocVariantData& Dest) const;

  // Reads the JSON value Text (one value, zero-terminated, modified in place)
  // into value. False when it does not fit the kind (see the decoder).
  bool ReadJSON(char* Text, void* value, TDocVariantOptions VariantOptions,
                const TServiceCallbackHook* Callback) const;

  // The owning factory's document options (set by the factory).
  const TInterfaceFactory* Factory = nullptr;
};

// Kinds of document built by ArgsValuesAsDocVariant.
enum TServiceMethodParamsDocVariant : uint8_t { pdvArray, pdvObject, pdvObjectFixed };

// One method of an interface.
struct TServiceMethod {
  RawUTF8 URI;                     // the name as declared
  RawUTF8 InterfaceDotMethodName;  // "Calculator.Add"
  RawUTF8 DefaultResult;           // "[0]"
  int HierarchyLevel = 0;
  bool IsInherited = false;
  std::vector<TServiceMethodArgument> Args;  // Self first, then parameters, then Result
  int ArgsResultIndex = -1;
  int ArgsInFirst = -1, ArgsInLast = -2;
  int ArgsOutFirst = -1, ArgsOutLast = -2;
  int ArgsNotResultLast = -2;
  int ArgsOutNotResultLast = -2;
  int ArgsInputValuesCount = 0;
  int ArgsOutputValuesCount = 0;
  bool ArgsResultIsServiceCustomAnswer = false;
  int ArgsManagedFirst = -1, ArgsManagedLast = -2;
  TServiceMethodValueTypes ArgsUsed;
  uint8_t ArgsUsedCount[SERVICE_VALUE_VAR_COUNT] = {};
  // The descriptor of the declared method: its thunk and declaring interface.
  const TMethodInfo* Info = nullptr;
  // Bytes and alignment of a frame holding every argument value but Self.
  uint32_t FrameSize = 0;
  uint32_t FrameAlign = 1;

  // Index of the input (or output) argument of that name, -1 when none.
  int ArgIndex(std::string_view ArgName, bool Input) const;
  // Moves ArgIndex to the next input (or output) argument; false at the end.
  bool ArgNext(int& ArgIndex, bool Input) const;
  // A JSON array of input (or output) values as an object named after them
  // (each value's text copied as it is); "" when the array is malformed.
  RawUTF8 ArgsArrayToObject(std::string_view JSONArray, bool Input) const;
  std::vector<RawUTF8> ArgsNames(bool Input) const;
  // Values[i] is the value of argument i (Values[0], Self, unused).
  void ArgsStackAsDocVariant(void* const* Values, TDocVariantData& Dest, bool Input) const;
  void ArgsValuesAsDocVariant(TServiceMethodParamsDocVariant Kind, TDocVariantData& Dest,
                              void* const* Values, bool Input,
                              TDocVariantOptions Options = JSON_OPTIONS_FAST) const;
  void ArgsAsDocVariantObject(const TDocVariantData& ArgsArray, TDocVariantData& ArgsObject,
                              bool Input) const;
  void ArgsAsDocVariantFix(TDocVariantData& ArgsObject, bool Input) const;

  // Runs the method on Self, the exact pointer of interface Interface (the
  // one the factory describes); Frame[i] is the storage of argument i + 1.
  void Invoke(void* Self, const TInterfaceInfo& Interface, void* const* Frame) const;
};

class TInterfaceFactory : public TObject {
  KAV_CLASS(TInterfaceFactory, TObject, "TabrixInterfaceFactory")
 public:
  ~TInterfaceFactory() override;
  TInterfaceFactory(const TInterfaceFactory&) = delete;
  TInterfaceFactory& operator=(const TInterfaceFactory&) = delete;

  // --- registry
  // The factory of an interface, created and registered on first use;
  // EInterfaceFactoryException "%.Get(nil)" for no descriptor or one that is
  // not an interface. A refused interface is never registered.
  static TInterfaceFactory* Get(const TTypeInfo* aInterface);
  template <class I>
  static TInterfaceFactory* Get() {
    return Get(TypeInfo<I>());
  }
  // The registered factory of that GUID, or of that interface name (any
  // case); null when none.
  static TInterfaceFactory* Get(const TGUID& aGUID);
  static TInterfaceFactory* Get(std::string_view aInterfaceName);
  static void RegisterInterfaces(std::initializer_list<const TTypeInfo*> aInterfaces);
  // The descriptor of a registered interface; EServiceException otherwise.
  static const TTypeInfo* GUID2TypeInfo(const TGUID& aGUID);
  static std::vector<const TTypeInfo*> GUID2TypeInfo(std::span<const TGUID> aGUIDs);
  // A snapshot of every registered factory, in registration order.
  static std::vector<TInterfaceFactory*> GetUsedInterfaces();
  // Appends the factory of each registered GUID (unknown ones skipped).
  static void AddToObjArray(std::vector<TInterfaceFactory*>& aList, std::span<const TGUID> aGUIDs);

  // Builds a factory without registering it (what Get does under its lock);
  // raises EInterfaceFactoryException when the interface is refused.
  static std::unique_ptr<TInterfaceFactory> Create(const TTypeInfo* aInterface);

  // --- per factory
  // 0-based method index of a name (any case; "Foo" also finds "_Foo"), -1.
  int FindMethodIndex(std::string_view aMethodName) const;
  // "Calculator.Add" (any case) against every InterfaceDotMethodName; with
  // aAlsoSearchExactMethodName, falls back to FindMethodIndex.
  int FindFullMethodIndex(std::string_view aFullMethodName,
                          bool aAlsoSearchExactMethodName = false) const;
  // As FindMethodIndex, raising EInterfaceFactoryException when not found.
  int CheckMethodIndex(std::string_view aMethodName) const;
  // Raises "TInterfaceFactory(nil).CheckMethodIndex" on a missing factory.
  static int CheckMethodIndex(const TInterfaceFactory* aFactory, std::string_view aMethodName);
  // The bits of the named methods; all bits for an empty list with
  // aSetAllIfNone. A method index above 255 cannot be represented: raises.
  TInterfaceFactoryMethodBits CheckMethodIndexes(std::span<const std::string_view> aMethodNames,
                                                 bool aSetAllIfNone) const;
  TInterfaceFactoryMethodBits CheckMethodIndexes(
      std::initializer_list<std::string_view> aMethodNames, bool aSetAllIfNone) const {
    return CheckMethodIndexes(std::span(aMethodNames.begin(), aMethodNames.size()), aSetAllIfNone);
  }
  // Service method index (pseudo-methods first) to its name, "" when none.
  std::string_view GetMethodName(int aMethodIndex) const;
  RawUTF8 GetFullMethodName(int aMethodIndex) const;

  const TTypeInfo* InterfaceTypeInfo() const { return fInterfaceTypeInfo; }
  const TInterfaceInfo& InterfaceInfo() const { return *fInterfaceInfo; }
  const TGUID& InterfaceIID() const { return fInterfaceInfo->IID; }
  const RawUTF8& InterfaceName() const { return fInterfaceName; }
  const std::vector<TServiceMethod>& Methods() const { return fMethods; }
  int MethodsCount() const { return int(fMethods.size()); }
  const RawUTF8& Contract() const { return fContract; }
  int MethodIndexCurrentFrameCallback() const { return fMethodIndexCurrentFrameCallback; }
  int MethodIndexCallbackReleased() const { return fMethodIndexCallbackReleased; }
  TDocVariantOptions DocVariantOptions() const { return fDocVariantOptions; }
  // The one writable property: set it before the factory is used by calls.
  void SetDocVariantOptions(TDocVariantOptions aOptions) { fDocVariantOptions = aOptions; }

 protected:
  TInterfaceFactory() = default;
  // Appends the methods of the descriptor, ancestors first.
  virtual void AddMethodsFromTypeInfo(const TInterfaceInfo& aInterface) = 0;
  // Appends one method (a refusal raises the step's message).
  void AddMethod(const TInterfaceInfo& aInterface, const TMethodInfo& aMethod);
  void Initialize(const TTypeInfo* aInterface);

  const TTypeInfo* fInterfaceTypeInfo = nullptr;
  const TInterfaceInfo* fInterfaceInfo = nullptr;
  RawUTF8 fInterfaceName;
  std::vector<TServiceMethod> fMethods;
  // Case-folded hash of method names (index + 1, 0 free), used above 9 methods.
  std::vector<int> fMethodHash;
  RawUTF8 fContract;
  TDocVariantOptions fDocVariantOptions = JSON_OPTIONS_FAST;
  int fMethodIndexCurrentFrameCallback = -1;
  int fMethodIndexCallbackReleased = -1;
  int fAddMethodsLevel = 0;

 private:
  void FinishMethods();
  int HashFind(std::string_view aName) const;
};

// The factory built from the descriptor layer: every factory of the registry.
class TInterfaceFactoryRTTI : public TInterfaceFactory {
  KAV_CLASS(TInterfaceFactoryRTTI, TInterfaceFactory, "TabrixInterfaceFactory")
 public:
  TInterfaceFactoryRTTI() = default;

 protected:
  void AddMethodsFromTypeInfo(const TInterfaceInfo& aInterface) override;
};

// The kind of a type as an argument (smvNone when refused), and the hint a
// refusal appends to the type name.
TServiceMethodValueType ServiceValueTypeOf(const TTypeInfo& aType);
std::string_view ServiceValueTypeHint(const TTypeInfo& aType);
TServiceMethodValueVar ServiceValueVarOf(TServiceMethodValueType aKind);
// "integer", "utf8"... ("" where the contract uses the declared type name).
std::string_view ServiceValueTypeContractWord(TServiceMethodValueType aKind);
std::string_view ServiceValueDirectionContractWord(TServiceMethodValueDirection aDirection);

}  // namespace kav
