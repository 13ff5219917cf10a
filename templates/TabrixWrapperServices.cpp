// The services part of the wrapper context: one description per registered
// service, with its methods and their arguments.
#include "core/KavCase.h"
#include "orm/TabrixInterfaceFactory.h"
#include "orm/TabrixRestServer.h"
#include "orm/TabrixServiceFactory.h"
#include "templates/TabrixWrapperContext.h"

namespace kav {

namespace {

// Table C: the preset of an argument's value kind.
TWrapperType PresetOfValueType(TServiceMethodValueType t) {
  // The result is only a preset for DescribeType. Kinds without a case, such as integers, give
  // wUnknown, and the argument's type information settles them.
  switch (t) {
    case smvBoolean:
      return wBoolean;
    case smvEnum:
      return wEnum;
    case smvSet:
      return wSet;
    case smvDouble:
      return wDouble;
    case smvDateTime:
      return wDateTime;
    case smvCurrency:
      return wCurrency;
    case smvRawUTF8:
    case smvRawByteString:
    case smvWideString:
      return wRawUTF8;
    case smvString:
      return wString;
    case smvRecord:
      return wRecord;
    case smvVariant:
      return wVariant;
    case smvObject:
      return wObject;
    case smvRawJSON:
      return wRawJSON;
    case smvDynArray:
      return wArray;
    default:
      return wUnknown;  // decided from the descriptor
  }
}

// The expected contract without its enclosing quotes: the first character
// is the quote, the text runs to its next single occurrence, a doubled quote
// standing for one.
RawUTF8 Unquoted(std::string_view s) {
  // The quote character is whatever comes first, so both quote styles work. For example "a""b"
  // gives a"b: the doubled quote adds one quote and skips its twin, and the last one ends the
  // text. Without a closing quote the text runs to the end.
  RawUTF8 out;
  if (s.empty()) return out;
  char quote = s[0];
  for (size_t i = 1; i < s.size(); i++) {
    if (s[i] == quote) {
      if (i + 1 < s.size() && s[i + 1] == quote) {
        out += quote;
        i++;
        continue;
      }
      break;
    }
    out += s[i];
  }
  return out;
}

std::string_view TrimLowerPrefix(std::string_view s) {
  // Only a to z are skipped, so sicClientDriven becomes ClientDriven. A name made of lower-case
  // letters alone would become empty.
  size_t n = 0;
  while (n < s.size() && s[n] >= 'a' && s[n] <= 'z') n++;
  return s.substr(n);
}

constexpr std::string_view DirNames[4] = {"const", "var", "out", "result"};
// Differs from DirNames only at index 2, where "out" becomes "var", for languages without out
// parameters.
constexpr std::string_view DirNoOutNames[4] = {"const", "var", "var", "result"};

}  // namespace

// Builds one document per argument in declaration order. The separators are computed here from the
// method's "last" indexes, because a template that filters arguments cannot tell which of the
// remaining ones is last.
Variant TWrapperContext::DescribeArguments(const TServiceMethod& m) {
  TDocVariantData args;
  args.InitFast(dvArray);
  int outputIndex = 0;
  const int last = int(m.Args.size()) - 1;
  // Entry 0 of Args is not described, so i starts at 1. With an empty Args last is -1, and with
  // one entry it is 0; both skip the loop.
  for (int i = 1; i <= last; i++) {
    const TServiceMethodArgument& a = m.Args[size_t(i)];
    // No type name is passed, unlike for table fields; the description has to rest on the preset
    // and the argument's type information.
    Variant described = DescribeType(PresetOfValueType(a.ValueType), {}, a.ArgTypeInfo);
    TDocVariantData& d = DocVariantData(described);
    const int dir = int(a.ValueDirection);
    d.AddValue("argName", Variant(a.ParamName));
    d.AddValue("dir", Variant(int32_t(dir)));
    // The mask keeps the index inside the four-entry name tables.
    d.AddValue("dirName", Variant(DirNames[dir & 3]));
    d.AddValue("dirNoOut", Variant(DirNoOutNames[dir & 3]));
    // A var argument counts as both input and output, so it appears in both lists of a template;
    // const is input only, out and result are output only.
    const bool input = a.ValueDirection == smdConst || a.ValueDirection == smdVar;
    const bool output = a.ValueDirection != smdConst;
    if (input) d.AddValue("dirInput", Variant(true));
    if (output) d.AddValue("dirOutput", Variant(true));
    if (a.ValueDirection == smdResult) d.AddValue("dirResult", Variant(true));
    if (i < m.ArgsNotResultLast) d.AddValue("commaArg", Variant("; "));
    if (i == last) d.AddValue("isArgLast", Variant(true));
    // The comma depends on ArgsInLast, not on last: an input argument followed only by outputs
    // must not get one.
    if (input && i < m.ArgsInLast) d.AddValue("commaInSingle", Variant(","));
    if ((a.ValueDirection == smdVar || a.ValueDirection == smdOut) && i < m.ArgsOutNotResultLast)
      d.AddValue("commaOut", Variant("; "));
    if (output) {
      // The counter advances for outputs only. For const, var, out and result arguments in that
      // order, the last three get "0]", "1]" and "2]". The closing bracket is part of the value,
      // so the template supplies just the opening one.
      d.AddValue("indexOutResult", Variant(std::to_string(outputIndex++) + "]"));
      if (i < m.ArgsOutLast) d.AddValue("commaOutResult", Variant("; "));
    }
    args.AddItem(std::move(described));
  }
  if (!args.Count()) return TDocVariant::NewFast();  // an empty document: null, false
  return std::move(args.AsVariant());
}

// Used both for a server's services and for CreateFromUsedInterfaces, so it reads nothing from the
// server. The interface's unit is registered first, before the methods' types are described.
Variant TWrapperContext::DescribeMethods(const TInterfaceFactory& f) {
  RegisterUnit(f.InterfaceInfo().UnitName, nullptr);
  TDocVariantData methods;
  methods.InitFast(dvArray);
  for (size_t i = 0; i < f.Methods().size(); i++) {
    const TServiceMethod& m = f.Methods()[i];
    TDocVariantData d;
    d.InitFast(dvObject);
    d.AddValue("methodName", Variant(m.URI));
    // Numbering starts at 3: the first method listed gets 3, the second 4.
    d.AddValue("methodIndex", Variant(int32_t(i + 3)));
    d.AddValue("verb", Variant(m.ArgsResultIndex >= 0 ? "function" : "procedure"));
    d.AddValue("args", DescribeArguments(m));
    d.AddValue("argsOutputCount", Variant(int32_t(m.ArgsOutputValuesCount)));
    d.AddValue("methodDescription", fDescriptions.GetValueOrNull(m.InterfaceDotMethodName));
    if (m.ArgsInputValuesCount > 0) d.AddValue("hasInParams", Variant(true));
    if (m.ArgsOutputValuesCount > 0) {
      d.AddValue("hasOutParams", Variant(true));
      // Set only within the output case, so a method whose single output is its result has
      // hasOutParams without this key.
      if (m.ArgsOutNotResultLast >= 0) d.AddValue("hasOutNotResultParams", Variant(true));
    }
    if (m.ArgsResultIsServiceCustomAnswer) d.AddValue("resultIsServiceCustomAnswer", Variant(true));
    if (m.IsInherited) d.AddValue("isInherited", Variant(true));
    methods.AddItem(std::move(d.AsVariant()));
  }
  if (!methods.Count()) return TDocVariant::NewFast();
  return std::move(methods.AsVariant());
}

void TWrapperContext::BuildServices() {
  // The cast gives null both when the server has no services and when its container is of another
  // class. In either case, as for an empty container, fSOA is left as it was.
  auto* container = dynamic_cast<TServiceContainerServer*>(fServer->Services());
  if (!container || container->Count() == 0) return;
  const bool mangled = container->ExpectMangledURI();
  TDocVariantData services;
  services.InitFast(dvArray);
  for (int i = 0; i < container->Count(); i++) {
    const TServiceFactoryServer& s = *container->Index(i);
    const TInterfaceFactory& f = *s.InterfaceFactory();
    TDocVariantData d;
    d.InitFast(dvObject);
    // "uri" is the form this server expects from clients; both forms follow under their own keys
    // whichever is chosen.
    d.AddValue("uri", Variant(mangled ? s.InterfaceMangledURI() : s.InterfaceURI()));
    d.AddValue("interfaceURI", Variant(s.InterfaceURI()));
    d.AddValue("interfaceMangledURI", Variant(s.InterfaceMangledURI()));
    d.AddValue("interfaceName", Variant(f.InterfaceName()));
    d.AddValue("GUID", Variant(GUIDToText(f.InterfaceIID())));
    d.AddValue("contractExpected", Variant(Unquoted(s.ContractExpected())));
    d.AddValue("instanceCreation", Variant(int32_t(s.InstanceCreation())));
    d.AddValue("instanceCreationName",
               Variant(TrimLowerPrefix(TypeInfo<TServiceInstanceImplementation>()->Enum->NameOf(
                   s.InstanceCreation()))));
    d.AddValue("methods", DescribeMethods(f));
    d.AddValue("serviceDescription", fDescriptions.GetValueOrNull(f.InterfaceName()));
    if (s.InstanceCreation() == sicClientDriven) d.AddValue("isClientDriven", Variant(true));
    services.AddItem(std::move(d.AsVariant()));
  }
  TDocVariantData soa;
  soa.InitFast(dvObject);
  soa.AddValue("enabled", Variant(true));
  soa.AddValue("services", std::move(services.AsVariant()));
  soa.AddValue("expectMangledURI", Variant(mangled));
  // fSOA is assigned only after the whole list is built, so an exception on the way leaves it
  // untouched.
  fSOA = std::move(soa.AsVariant());
}

// Builds a context without a server, from the interface factories already in use. Each service has
// just its name and methods: keys such as "uri", "GUID" and "contractExpected" come from a
// registered service and are absent. With no interface in use, the context is returned without a
// services part.
TWrapperContext TWrapperContext::CreateFromUsedInterfaces() {
  TWrapperContext ctx;
  std::vector<TInterfaceFactory*> used = TInterfaceFactory::GetUsedInterfaces();
  if (used.empty()) return ctx;
  TDocVariantData services;
  services.InitFast(dvArray);
  for (TInterfaceFactory* f : used) {
    TDocVariantData d;
    d.InitFast(dvObject);
    d.AddValue("interfaceName", Variant(f->InterfaceName()));
    d.AddValue("methods", ctx.DescribeMethods(*f));
    services.AddItem(std::move(d.AsVariant()));
  }
  TDocVariantData soa;
  soa.InitFast(dvObject);
  soa.AddValue("enabled", Variant(true));
  soa.AddValue("services", std::move(services.AsVariant()));
  ctx.fSOA = std::move(soa.AsVariant());
  return ctx;
}

}  // namespace kav
