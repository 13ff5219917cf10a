/*
 * Builds and keeps one description for each registered interface: its methods, their arguments,
 * and what later calls need, such as frame offsets, default answers and the contract text. A
 * look-up by type finds or creates the entry in a process-wide list under one mutex; look-ups by
 * GUID or name just search it. Creation copies the type information, parents first, and then
 * derives kinds, layout, texts and name index, in steps that build on one another. An unusable
 * interface raises before its entry joins the list. Entries are not removed here, so the plain
 * pointers handed out last until the list is destroyed at exit.
 */
#include "orm/TabrixInterfaceFactory.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/KavCase.h"
#include "core/KavFormat.h"
#include "core/KavHash.h"
#include "core/KavTextWriter.h"
#include "orm/TabrixRestText.h"

namespace kav {

namespace {

// Does not return, so callers may use what they have just checked without a branch for the failed
// case.
[[noreturn]] void Refuse(std::string message) {
  throw EInterfaceFactoryException(std::move(message));
}

// Uses the same name comparison as the method look-up, so a name that would be found as a
// pseudo-method is also recognised here.
bool IsReservedMethodName(std::string_view name) {
  for (std::string_view p : SERVICE_PSEUDO_METHOD)
    if (SameIdentifier(p, name)) return true;
  return false;
}

// The class families whose objects the object serialiser writes as a whole.
enum class TClassFamily { None, Object, Refused, List, Collection };

// Walks from the class towards the root, and the first known name decides. A class below
// TObjectList is thus judged by that name even if TList comes further up. Names are compared as
// text, so renaming one of these classes changes the result without a build error.
TClassFamily ClassFamilyOf(const TClassInfo& cls) {
  for (const TClassInfo* c = &cls; c; c = c->Parent) {
    const std::string_view n = c->Name;
    // The question about TInterfacedCollection is asked of the class itself, not of the ancestor
    // the walk has reached.
    if (n == "TCollection")
      return cls.InheritsFrom(&TInterfacedCollection::StaticClassInfo()) ? TClassFamily::Object
                                                                         : TClassFamily::Collection;
    if (n == "EKavException" || n == "TPersistent" || n == "TSQLRecord" || n == "TSQLRecordMany" ||
        n == "TSQLTable" || n == "TKavMonitor")
      return TClassFamily::Refused;
    if (n == "TList") return TClassFamily::List;
    if (n == "Exception" || n == "TObjectList" || n == "TRawUTF8List" || n == "TStrings")
      return TClassFamily::Object;
  }
  return TClassFamily::None;
}

}  // namespace

// ---------------------------------------------------------------------------
// Kinds

TServiceMethodValueType ServiceValueTypeOf(const TTypeInfo& t) {
  // Maps type information to the kind that selects storage and JSON form. smvNone marks an
  // unsupported type, which FinishMethods turns into an exception with a hint.
  switch (t.Kind) {
    case TTypeKind::tkInteger:
      // Only the two long ordinal types pass; narrower integers give smvNone.
      if (t.OrdType == TOrdType::otSLong) return smvInteger;
      if (t.OrdType == TOrdType::otULong) return smvCardinal;
      return smvNone;
    case TTypeKind::tkInt64:
      return smvInt64;
    case TTypeKind::tkEnumeration:
      // Booleans arrive as enumerations, so they are separated first and get true and false in
      // JSON instead of an ordinal.
      return t.IsBoolean() ? smvBoolean : smvEnum;
    case TTypeKind::tkSet:
      return smvSet;
    case TTypeKind::tkFloat:
      // Dates and currencies share the float kind, so both tests must come before the general one
      // on FloatType.
      if (t.IsDateTime()) return smvDateTime;
      if (t.IsCurrency()) return smvCurrency;
      return t.FloatType == TFloatType::ftDouble ? smvDouble : smvNone;
    case TTypeKind::tkLString:
      // RawJSON is recognised by the address of its type information, ahead of the fallback that
      // would quote it as ordinary text.
      if (&t == TypeInfo<RawJSON>()) return smvRawJSON;
      // Binary blobs are raw bytes too: as text they would not survive JSON.
      if (t.CodePage == CP_RAWBYTESTRING) return smvRawByteString;
      return smvRawUTF8;
    case TTypeKind::tkUString:
      return smvString;
    case TTypeKind::tkWString:
      return smvWideString;
    case TTypeKind::tkVariant:
      return smvVariant;
    case TTypeKind::tkRecord:
      return smvRecord;
    case TTypeKind::tkDynArray:
      return smvDynArray;
    case TTypeKind::tkInterface:
      return smvInterface;
    case TTypeKind::tkClass: {
      const TClassInfo* cls = t.ClassType();
      if (!cls) return smvNone;
      // Published properties are enough to serialise a class; without them it must belong to a
      // family that is written as a whole.
      if (cls->HasPublishedProps()) return smvObject;
      return ClassFamilyOf(*cls) == TClassFamily::Object ? smvObject : smvNone;
    }
    default:
      return smvNone;
  }
}

// Gives the tail of the refusal message. The leading blank and dash matter, as FinishMethods
// appends the hint directly to the type name.
std::string_view ServiceValueTypeHint(const TTypeInfo& t) {
  switch (t.Kind) {
    case TTypeKind::tkInteger:
      return " - use integer/cardinal instead";
    case TTypeKind::tkFloat:
      return " - use double/currency instead";
    case TTypeKind::tkClass: {
      const TClassInfo* cls = t.ClassType();
      const TClassFamily family = cls ? ClassFamilyOf(*cls) : TClassFamily::None;
      if (family == TClassFamily::List) return " - use TObjectList instead";
      if (family == TClassFamily::Collection)
        return " - inherit from TInterfacedCollection or use "
               "TJSONSerializer.RegisterCollectionForJSON()";
      return " - use TJSONSerializer.RegisterCustomSerializer()";
    }
    default:
      return "";
  }
}

// Groups kinds by the storage they need. Several kinds share a class: RawUTF8, blobs and RawJSON
// all live in the same kind of string, which is why slots are counted by class and not by kind.
TServiceMethodValueVar ServiceValueVarOf(TServiceMethodValueType k) {
  switch (k) {
    case smvNone:
      return smvvNone;
    case smvSelf:
      return smvvSelf;
    case smvRawUTF8:
    case smvRawByteString:
    case smvRawJSON:
      return smvvRawUTF8;
    case smvString:
      return smvvString;
    case smvWideString:
      return smvvWideString;
    case smvRecord:
    case smvVariant:
      return smvvRecord;
    case smvObject:
      return smvvObject;
    case smvDynArray:
      return smvvDynArray;
    case smvInterface:
      return smvvInterface;
    // The rest are simple values of at most eight bytes, which share one 64-bit slot type.
    default:
      return smvv64;
  }
}

// These words end up in the contract text, so changing one changes the contract of the interfaces
// using it. The string kinds share one word, so swapping RawUTF8 for String keeps the contract. An
// empty answer tells the caller to write the type name instead.
std::string_view ServiceValueTypeContractWord(TServiceMethodValueType k) {
  switch (k) {
    case smvNone:
      return "??";
    case smvSelf:
      return "self";
    case smvBoolean:
      return "boolean";
    case smvInteger:
      return "integer";
    case smvCardinal:
      return "cardinal";
    case smvInt64:
      return "int64";
    case smvDouble:
      return "double";
    case smvDateTime:
      return "datetime";
    case smvCurrency:
      return "currency";
    case smvRawUTF8:
    case smvString:
    case smvRawByteString:
    case smvWideString:
      return "utf8";
    case smvVariant:
      return "variant";
    case smvRawJSON:
      return "json";
    default:
      return "";
  }
}

// Function results and out parameters both read "out"; the contract tells them apart by the name
// Result.
std::string_view ServiceValueDirectionContractWord(TServiceMethodValueDirection d) {
  switch (d) {
    case smdConst:
      return "in";
    case smdVar:
      return "both";
    default:
      return "out";
  }
}

// ---------------------------------------------------------------------------
// Registry

namespace {

struct TFactoryRegistry {
  std::mutex Lock;
  // Growing the vector moves the owning pointers and not the factories, so addresses given out
  // earlier stay valid.
  std::vector<std::unique_ptr<TInterfaceFactory>> List;
};

TFactoryRegistry& Registry() {
  // Created at first use, which the language makes thread-safe, so an interface can be registered
  // even from another static initialiser.
  static TFactoryRegistry registry;
  return registry;
}

}  // namespace

TInterfaceFactory::~TInterfaceFactory() = default;

// Finds the factory of an interface or builds it, so repeated calls give the same pointer. If
// building raises, the list is unchanged and a later call tries again.
TInterfaceFactory* TInterfaceFactory::Get(const TTypeInfo* aInterface) {
  if (!aInterface || aInterface->Kind != TTypeKind::tkInterface || !aInterface->InterfaceType())
    Refuse(FormatUTF8("%.Get(nil)", {StaticClassInfo().Name}));
  const TInterfaceInfo* info = aInterface->InterfaceType();
  TFactoryRegistry& r = Registry();
  // The mutex is not recursive: code reached from Create must not call back into a look-up that
  // takes this lock, or the thread would block on itself.
  std::lock_guard lock(r.Lock);
  for (const auto& f : r.List)
    if (f->fInterfaceInfo == info) return f.get();
  // Created under the lock: two threads asking at once get one factory.
  r.List.push_back(Create(aInterface));
  return r.List.back().get();
}

// Searches only: a GUID carries no type information to build from, so an interface not yet
// registered gives null.
TInterfaceFactory* TInterfaceFactory::Get(const TGUID& aGUID) {
  TFactoryRegistry& r = Registry();
  std::lock_guard lock(r.Lock);
  for (const auto& f : r.List)
    if (f->InterfaceIID() == aGUID) return f.get();
  return nullptr;
}

TInterfaceFactory* TInterfaceFactory::Get(std::string_view aInterfaceName) {
  // Under the lock too: another thread may be growing the list.
  TFactoryRegistry& r = Registry();
  std::lock_guard lock(r.Lock);
  // If two interfaces share a name, the one registered first is returned.
  for (const auto& f : r.List)
    if (SameIdentifier(f->fInterfaceName, aInterfaceName)) return f.get();
  return nullptr;
}

// The lock is taken anew for each type. An exception leaves the types before the failing one
// registered.
void TInterfaceFactory::RegisterInterfaces(std::initializer_list<const TTypeInfo*> aInterfaces) {
  for (const TTypeInfo* t : aInterfaces) Get(t);
}

// The raising counterpart of the GUID look-up, for callers that cannot go on without the type.
const TTypeInfo* TInterfaceFactory::GUID2TypeInfo(const TGUID& aGUID) {
  if (TInterfaceFactory* f = Get(aGUID)) return f->fInterfaceTypeInfo;
  const std::string_view cls = StaticClassInfo().Name;
  throw EServiceException(
      FormatUTF8("%.GUID2TypeInfo(%): Interface not registered - use %.RegisterInterfaces()",
                 {cls, GUIDToText(aGUID), cls}));
}

std::vector<const TTypeInfo*> TInterfaceFactory::GUID2TypeInfo(std::span<const TGUID> aGUIDs) {
  std::vector<const TTypeInfo*> result;
  result.reserve(aGUIDs.size());
  // One unknown GUID raises and discards the whole result, so a returned list matches the input
  // position by position.
  for (const TGUID& g : aGUIDs) result.push_back(GUID2TypeInfo(g));
  return result;
}

// Returns a copy made under the lock, so the caller can walk it freely; interfaces registered
// later do not appear in it.
std::vector<TInterfaceFactory*> TInterfaceFactory::GetUsedInterfaces() {
  TFactoryRegistry& r = Registry();
  std::lock_guard lock(r.Lock);
  std::vector<TInterfaceFactory*> result;
  result.reserve(r.List.size());
  for (const auto& f : r.List) result.push_back(f.get());
  return result;
}

// Appends in the order of aGUIDs. Unregistered GUIDs are skipped without notice, so the number
// added may be smaller, and a GUID given twice is added twice.
void TInterfaceFactory::AddToObjArray(std::vector<TInterfaceFactory*>& aList,
                                      std::span<const TGUID> aGUIDs) {
  TFactoryRegistry& r = Registry();
  std::lock_guard lock(r.Lock);
  for (const TGUID& g : aGUIDs)
    for (const auto& f : r.List)
      if (f->InterfaceIID() == g) {
        aList.push_back(f.get());
        break;
      }
}

std::unique_ptr<TInterfaceFactory> TInterfaceFactory::Create(const TTypeInfo* aInterface) {
  // Initialize is a separate step because it relies on the derived class to add the methods, which
  // a base constructor could not reach. The owning pointer frees the object if that step raises.
  std::unique_ptr<TInterfaceFactory> f = std::make_unique<TInterfaceFactoryRTTI>();
  f->Initialize(aInterface);
  return f;
}

// ---------------------------------------------------------------------------
// Building a factory

void TInterfaceFactory::Initialize(const TTypeInfo* aInterface) {
  const std::string_view cls = ClassName();
  if (!aInterface) Refuse(FormatUTF8("%.Create(nil)", {cls}));
  if (aInterface->Kind != TTypeKind::tkInterface || !aInterface->InterfaceType())
    Refuse(FormatUTF8("%.Create(%): % is not an interface",
                      {cls, aInterface->Name, aInterface->Name}));
  const TInterfaceInfo* info = aInterface->InterfaceType();
  // The GUID is the key of one of the look-ups, and interfaces without one could not be told apart
  // there.
  if (info->IID.IsNull()) Refuse(FormatUTF8("%.Create: % has no GUID", {cls, info->Name}));
  fInterfaceTypeInfo = aInterface;
  fInterfaceInfo = info;
  fInterfaceName = info->Name;
  fDocVariantOptions = JSON_OPTIONS_FAST;
  AddMethodsFromTypeInfo(*info);
  // Inherited methods count, so an interface that adds none of its own still passes if its parent
  // has some.
  if (fMethods.empty())
    Refuse(FormatUTF8("%.Create(%): interface has no RTTI", {cls, fInterfaceName}));
  // Must come last: it compares levels with the final one and stores facts about the complete
  // method list.
  FinishMethods();
}

// Recurses to the root first, so inherited methods keep the same leading numbers in a derived
// interface. For A, its child B and its child C, starting at level 0, the methods get levels 0, 1
// and 2, and the counter ends at 2.
void TInterfaceFactoryRTTI::AddMethodsFromTypeInfo(const TInterfaceInfo& aInterface) {
  if (aInterface.Parent) {
    AddMethodsFromTypeInfo(*aInterface.Parent);
    fAddMethodsLevel++;
  }
  for (const TMethodInfo& m : aInterface.Methods) AddMethod(aInterface, m);
}

namespace {
// A refusal of the method step, wrapped by AddMethod.
struct TMethodRefusal {
  // A type of its own, so the handler in AddMethod catches these and lets exceptions raised by
  // Refuse pass unchanged.
  RawUTF8 Message;
};
}  // namespace

// Copies one method into the list. The duplicate check covers inherited methods too, because
// look-up goes by name alone and could not choose between overloads. A refused method is not
// added.
void TInterfaceFactory::AddMethod(const TInterfaceInfo& aInterface, const TMethodInfo& aMethod) {
  try {
    for (const TServiceMethod& existing : fMethods)
      if (SameIdentifier(existing.URI, aMethod.Name))
        throw TMethodRefusal{FormatUTF8("%.% method: duplicated name for %",
                                        {aInterface.Name, aMethod.Name, ClassName()})};
    // The pseudo-methods come first in every service's numbering: a real
    // method of the same name could never be reached and would collide.
    if (IsReservedMethodName(aMethod.Name))
      throw TMethodRefusal{
          FormatUTF8("%.% method: reserved name", {aInterface.Name, aMethod.Name})};
    // Self takes one place and a result another: three parameters and a result make five
    // arguments.
    const size_t count = aMethod.Params.size() + 1 + (aMethod.Result ? 1 : 0);
    if (count > size_t(MAX_METHOD_ARGS))
      throw TMethodRefusal{
          FormatUTF8("method has too many parameters: %>%", {count, MAX_METHOD_ARGS})};
    TServiceMethod m;
    m.URI = aMethod.Name;
    m.HierarchyLevel = fAddMethodsLevel;
    // Points into the interface's type information without copying it, so that must outlive the
    // factory.
    m.Info = &aMethod;
    m.Args.resize(count);
    // Self gets no ArgTypeInfo, which is why the loops that read type information start at index
    // 1.
    m.Args[0].ParamName = "Self";
    m.Args[0].ArgTypeName = aInterface.Name;
    m.Args[0].ValueType = smvSelf;
    for (size_t i = 0; i < aMethod.Params.size(); i++) {
      const TParamInfo& p = aMethod.Params[i];
      TServiceMethodArgument& a = m.Args[i + 1];
      a.ParamName = p.Name;
      if (!p.Type)  // raised as it is, not wrapped
        Refuse(FormatUTF8("\"%: %\" parameter has no RTTI", {p.Name, "untyped"}));
      a.ArgTypeName = p.Type->Name;
      a.ArgTypeInfo = p.Type;
      a.ValueDirection = p.Mode == TParamMode::pmVar   ? smdVar
                         : p.Mode == TParamMode::pmOut ? smdOut
                                                       : smdConst;
      // Records and dynamic arrays are refused only when passed by value; const, var and out all
      // pass.
      if ((p.Type->Kind == TTypeKind::tkRecord || p.Type->Kind == TTypeKind::tkDynArray) &&
          p.Mode == TParamMode::pmValue)
        throw TMethodRefusal{FormatUTF8("%: % parameter should be declared as const, var or out",
                                        {p.Name, p.Type->Name})};
      if (p.Type->Kind == TTypeKind::tkInterface && p.Mode != TParamMode::pmConst)
        throw TMethodRefusal{
            FormatUTF8("%: % parameter should be declared as const", {p.Name, p.Type->Name})};
    }
    if (aMethod.Result) {
      TServiceMethodArgument& r = m.Args.back();
      r.ParamName = "Result";
      r.ArgTypeName = aMethod.Result->Name;
      r.ArgTypeInfo = aMethod.Result;
      // The result takes the last place in Args, after all declared parameters.
      r.ValueDirection = smdResult;
    }
    fMethods.push_back(std::move(m));
  } catch (const TMethodRefusal& e) {
    Refuse(FormatUTF8("%.AddMethodsFromTypeInfo(%.%) failed - %",
                      {ClassName(), aInterface.Name, aMethod.Name, e.Message}));
  }
}

void TInterfaceFactory::FinishMethods() {
  const std::string_view cls = ClassName();
  const TTypeInfo* customAnswer = TypeInfo<TServiceCustomAnswer>();
  for (size_t mi = 0; mi < fMethods.size(); mi++) {
    TServiceMethod& m = fMethods[mi];
    RawUTF8 full = fInterfaceName + "." + m.URI;
    if (!full.empty() && (full[0] == 'I' || full[0] == 'i')) full.erase(0, 1);
    m.InterfaceDotMethodName = std::move(full);
    // The counter now holds the level of the interface itself, so a different level means that a
    // parent declared the method.
    m.IsInherited = m.HierarchyLevel != fAddMethodsLevel;
    for (size_t ai = 1; ai < m.Args.size(); ai++) {
      TServiceMethodArgument& a = m.Args[ai];
      a.ValueType = ServiceValueTypeOf(*a.ArgTypeInfo);
      std::string_view hint;
      bool refused = a.ValueType == smvNone;
      if (refused) {
        hint = ServiceValueTypeHint(*a.ArgTypeInfo);
      } else if (a.ValueType == smvObject && a.ValueDirection == smdResult) {
        refused = true;
        hint = " - class not allowed as function result: use a var/out parameter";
      } else if (a.ValueType == smvInterface && a.ValueDirection != smdConst) {
        refused = true;
        hint = " - interface not allowed as output: use a const parameter";
      }
      if (refused)
        Refuse(FormatUTF8("%.Create: %.% \"%\" parameter has unexpected type %%",
                          {cls, fInterfaceName, m.URI, a.ParamName, a.ArgTypeName, hint}));
      // For (const A, var B, out C) with a result, A to Result are 1 to 4. Inputs span 1 to 2 with
      // count 2, outputs 2 to 4 with count 3, and both ArgsOutNotResultLast and ArgsNotResultLast
      // are 3. B counts on both sides.
      const int i = int(ai);
      if (a.ValueDirection == smdResult) {
        m.ArgsResultIndex = i;
      } else {
        m.ArgsNotResultLast = i;
        if (a.ValueDirection != smdOut) {
          m.ArgsInputValuesCount++;
          if (m.ArgsInFirst < 0) m.ArgsInFirst = i;
          m.ArgsInLast = i;
        }
        if (a.ValueDirection != smdConst) m.ArgsOutNotResultLast = i;
      }
      if (a.ValueDirection != smdConst) {
        m.ArgsOutputValuesCount++;
        if (m.ArgsOutFirst < 0) m.ArgsOutFirst = i;
        m.ArgsOutLast = i;
      }
      if (a.ValueType == smvRecord || a.ValueType == smvVariant || a.ValueType == smvObject ||
          a.ValueType == smvDynArray || a.ValueType == smvInterface) {
        // The two bounds enclose the managed arguments, but simple ones may lie between them, so a
        // loop over the range must still check the kind.
        if (m.ArgsManagedFirst < 0) m.ArgsManagedFirst = i;
        m.ArgsManagedLast = i;
      }
    }
    // Two notification methods are recognised by name and exact signature. Neither may return
    // anything, and without outputs each argument is an input, so an input count of 1 proves that
    // Args[1] exists.
    if (m.ArgsOutputValuesCount == 0) {
      if (m.ArgsInputValuesCount == 1 && m.Args[1].ValueType == smvBoolean &&
          SameIdentifier(m.URI, "CurrentFrame"))
        fMethodIndexCurrentFrameCallback = int(mi);
      else if (m.ArgsInputValuesCount == 2 && m.Args.size() == 3 &&
               m.Args[1].ValueType == smvInterface &&
               m.Args[1].ArgTypeInfo == TypeInfo<IInvokable>() &&
               m.Args[2].ValueType == smvRawUTF8 && SameIdentifier(m.URI, "CallbackReleased"))
        fMethodIndexCallbackReleased = int(mi);
    }
  }

  // Second pass: storage classes, slot positions, sizes and the frame layout.
  for (TServiceMethod& m : fMethods) {
    // Offsets start anew for each method, as each call has its own frame.
    uint32_t offset = 0;
    for (size_t ai = 0; ai < m.Args.size(); ai++) {
      TServiceMethodArgument& a = m.Args[ai];
      // A plain back pointer; it holds because the factory sits on the heap and does not move.
      a.Factory = this;
      a.ValueVar = ServiceValueVarOf(a.ValueType);
      // The slot is the position among arguments of the same storage class. For a RawUTF8, a
      // RawJSON and an integer the slots are 0, 1 and 0, and the counters end as the number of
      // slots needed per class.
      a.IndexVar = int16_t(m.ArgsUsedCount[a.ValueVar]++);
      m.ArgsUsed.Include(a.ValueType);
      a.ValueIsString = a.ValueType == smvRawUTF8 || a.ValueType == smvString ||
                        a.ValueType == smvRawByteString || a.ValueType == smvWideString;
      a.ValueIsObjArray = a.ValueType == smvDynArray && a.ArgTypeInfo->IsObjArray;
      switch (a.ValueType) {
        case smvBoolean:
          a.SizeInStorage = 1;
          break;
        case smvEnum:
          a.SizeInStorage = uint8_t(a.ArgTypeInfo->Size);
          break;
        case smvSet: {
          const int32_t highest = a.ArgTypeInfo->Enum ? a.ArgTypeInfo->Enum->MaxValue() : 0;
          // The highest element, not the count, sets the size: 7 fits one byte, 8 needs two, 16
          // needs four, and 32 is refused. Without an element type the highest is taken as 0,
          // which gives one byte.
          if (highest >= 32)
            Refuse(FormatUTF8("%.Create: % set too big in %.% method % parameter",
                              {cls, a.ArgTypeName, fInterfaceName, m.URI, a.ParamName}));
          a.SizeInStorage = highest < 8 ? 1 : highest < 16 ? 2 : 4;
          break;
        }
        case smvInteger:
        case smvCardinal:
          a.SizeInStorage = 4;
          break;
        case smvInt64:
        case smvDouble:
        case smvDateTime:
        case smvCurrency:
          a.SizeInStorage = 8;
          break;
        default:
          break;
      }
      // Self has no place in the frame, since Invoke hands it to the thunk separately.
      if (ai > 0) {
        const uint32_t align = std::max<uint32_t>(a.ArgTypeInfo->Align, 1);
        // Rounds up to the next multiple of the alignment: offset 1 with alignment 8 gives (1 + 7)
        // / 8 * 8 = 8, and an offset of 8 stays 8.
        offset = (offset + align - 1) / align * align;
        a.FrameOffset = offset;
        offset += a.ArgTypeInfo->Size;
        m.FrameAlign = std::max(m.FrameAlign, align);
      }
    }
    // This is the end of the last argument, not rounded up to FrameAlign; frames placed back to
    // back would need that rounding.
    m.FrameSize = offset;
    if (m.ArgsResultIndex >= 0 && m.Args[size_t(m.ArgsResultIndex)].ArgTypeInfo == customAnswer)
      m.ArgsResultIsServiceCustomAnswer = true;
  }

  // Default results and the contract text.
  auto w = TTextWriter::CreateOwnedStream(4096);
  // One writer serves all methods and is emptied at each start. An out integer followed by a text
  // result gives [0,""].
  for (TServiceMethod& m : fMethods) {
    w->CancelAll();
    w->Add('[');
    for (int i = m.ArgsOutFirst; i <= m.ArgsOutLast; i++)
      if (m.Args[size_t(i)].IsOutput()) m.Args[size_t(i)].AddDefaultJSON(*w);
    w->CancelLastComma();
    w->Add(']');
    m.DefaultResult = w->Text();
  }
  w->CancelAll();
  w->Add('[');
  // The text depends on the order of methods and arguments as well as on their names, directions
  // and types, so reordering methods already changes the contract. Self is included as the first
  // argument.
  for (const TServiceMethod& m : fMethods) {
    w->AddShort("{\"method\":\"");
    w->AddJSONEscape(m.URI);
    w->AddShort("\",\"arguments\":[");
    for (const TServiceMethodArgument& a : m.Args) a.SerializeToContract(*w);
    w->CancelLastComma();
    w->AddShort("]},");
  }
  w->CancelLastComma();
  w->Add(']');
  fContract = w->Text();

  // The name index, used once a linear scan costs more than a probe.
  if (fMethods.size() > 9) {
    // The size is a power of two and at least twice the method count: 10 methods need 20, so 32
    // slots. A table at most half full keeps an empty slot available, which is what ends the
    // probing loops.
    size_t size = 16;
    while (size < fMethods.size() * 2) size *= 2;
    // Zero marks an empty slot, so method numbers are stored plus one.
    fMethodHash.assign(size, 0);
    for (size_t i = 0; i < fMethods.size(); i++) {
      // The mask replaces a division and is valid because the size is a power of two. A taken slot
      // moves the entry to the next one, wrapping at the end.
      size_t slot = restdetail::HashIdentifier(fMethods[i].URI) & (size - 1);
      while (fMethodHash[slot]) slot = (slot + 1) & (size - 1);
      fMethodHash[slot] = int(i + 1);
    }
  }
}

// ---------------------------------------------------------------------------
// Method look-up

int TInterfaceFactory::HashFind(std::string_view aName) const {
  // Returns the position in fMethods or -1. The table and the scan must agree, so HashIdentifier
  // has to give equal hashes for names that SameIdentifier treats as equal.
  if (!fMethodHash.empty()) {
    const size_t mask = fMethodHash.size() - 1;
    for (size_t slot = restdetail::HashIdentifier(aName) & mask; fMethodHash[slot];
         slot = (slot + 1) & mask) {
      // Undoes the plus one of the stored number. The name is compared as well, because different
      // names can meet in one probe run.
      const int i = fMethodHash[slot] - 1;
      if (SameIdentifier(fMethods[size_t(i)].URI, aName)) return i;
    }
    return -1;
  }
  for (size_t i = 0; i < fMethods.size(); i++)
    if (SameIdentifier(fMethods[i].URI, aName)) return int(i);
  return -1;
}

// The answer counts real methods from 0, without the pseudo-methods. A name not found is tried
// once more with a leading underscore, so Add also reaches a method called _Add.
int TInterfaceFactory::FindMethodIndex(std::string_view aMethodName) const {
  if (aMethodName.empty()) return -1;
  int i = HashFind(aMethodName);
  if (i < 0 && aMethodName[0] != '_') {
    char buffer[256];
    // Leaves room for the underscore: names up to 255 characters fit, and longer ones get no
    // second try.
    if (aMethodName.size() < sizeof buffer) {
      buffer[0] = '_';
      memcpy(buffer + 1, aMethodName.data(), aMethodName.size());
      i = HashFind(std::string_view(buffer, aMethodName.size() + 1));
    }
  }
  return i;
}

// Expects the form without the leading I, as in Calculator.Add. The fallback treats the whole text
// as a bare method name.
int TInterfaceFactory::FindFullMethodIndex(std::string_view aFullMethodName,
                                           bool aAlsoSearchExactMethodName) const {
  for (size_t i = 0; i < fMethods.size(); i++)
    if (SameIdentifier(fMethods[i].InterfaceDotMethodName, aFullMethodName)) return int(i);
  return aAlsoSearchExactMethodName ? FindMethodIndex(aFullMethodName) : -1;
}

// For callers to whom an unknown method is an error: it raises where FindMethodIndex would give
// -1.
int TInterfaceFactory::CheckMethodIndex(std::string_view aMethodName) const {
  const int i = FindMethodIndex(aMethodName);
  if (i < 0)
    Refuse(FormatUTF8("%.CheckMethodIndex: %.% not found",
                      {ClassName(), fInterfaceName, aMethodName}));
  return i;
}

int TInterfaceFactory::CheckMethodIndex(const TInterfaceFactory* aFactory,
                                        std::string_view aMethodName) {
  // Checked here because the member function could not be called on a null factory to report it.
  if (!aFactory) Refuse("TInterfaceFactory(nil).CheckMethodIndex");
  return aFactory->CheckMethodIndex(aMethodName);
}

TInterfaceFactoryMethodBits TInterfaceFactory::CheckMethodIndexes(
    std::span<const std::string_view> aMethodNames, bool aSetAllIfNone) const {
  TInterfaceFactoryMethodBits bits;
  // An empty list can mean every method or none, and the flag decides. set() turns on all bits,
  // including those beyond the last method.
  if (aMethodNames.empty() && aSetAllIfNone) return bits.set();
  for (std::string_view name : aMethodNames) {
    // An unknown name raises, so a misspelt method cannot drop out of the set unnoticed.
    const int i = CheckMethodIndex(name);
    // A right or option that cannot be stored must not be silently ignored.
    if (i > 255)
      Refuse(FormatUTF8("%.CheckMethodIndexes: %.% index % is above 255",
                        {ClassName(), fInterfaceName, name, i}));
    // Bits are numbered like fMethods, without the offset for pseudo-methods that GetMethodName
    // expects.
    bits.set(size_t(i));
  }
  return bits;
}

// Here the numbering starts with the pseudo-methods, so a position from FindMethodIndex must have
// SERVICE_PSEUDO_METHOD_COUNT added first. An index outside the range gives an empty view; for
// real methods the view points into the factory's own text.
std::string_view TInterfaceFactory::GetMethodName(int aMethodIndex) const {
  if (aMethodIndex < 0 || aMethodIndex >= MethodsCount() + SERVICE_PSEUDO_METHOD_COUNT) return {};
  if (aMethodIndex < SERVICE_PSEUDO_METHOD_COUNT) return SERVICE_PSEUDO_METHOD[aMethodIndex];
  return fMethods[size_t(aMethodIndex - SERVICE_PSEUDO_METHOD_COUNT)].URI;
}

RawUTF8 TInterfaceFactory::GetFullMethodName(int aMethodIndex) const {
  const std::string_view name = GetMethodName(aMethodIndex);
  if (name.empty()) return fInterfaceName;
  RawUTF8 result = fInterfaceName;
  result += '.';
  result += name;
  return result;
}

}  // namespace kav
