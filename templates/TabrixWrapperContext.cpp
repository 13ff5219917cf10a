// The wrapper context: type descriptions, registries, units and the root
// document.
#include "templates/TabrixWrapperContext.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/KavCase.h"
#include "core/KavClock.h"
#include "core/KavDateTime.h"
#include "core/KavFormat.h"
#include "orm/TabrixPropInfo.h"
#include "orm/TabrixRestServer.h"
#include "templates/TabrixWrapperFieldKinds.h"

#ifndef TABRIX_VERSION
// Describes types as documents and gathers them, with units, texts and server facts, into one root
// document. DescribeType is the centre: it settles the kind of a type, writes its name for each
// language, and passes enumerations, sets, records and arrays on to RegisterType, which may call
// back into it for fields and elements. RegisterUnit notes the units met on the way and reads
// their sources for descriptions. Context comes last, since it only puts together what the
// registries hold by then.
#define TABRIX_VERSION "0.0"
#endif

namespace kav {

std::string_view TabrixVersionText() { return TABRIX_VERSION; }

namespace {

Variant Text(std::string_view s) { return Variant(s); }

TDocVariantData NewArray() {
  TDocVariantData d;
  d.InitFast(dvArray);
  return d;
}

TDocVariantData NewObject() {
  TDocVariantData d;
  d.InitFast(dvObject);
  return d;
}

std::string ExecutablePath() {
  char buf[4096];
  // readlink adds no terminating zero, so the string is built from the returned length; a failure
  // gives an empty path.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// The executable's version: the framework's build version as four numbers.
RawUTF8 ExeVersionText() {
  int parts[4] = {0, 0, 0, 0};
  std::sscanf(TABRIX_VERSION, "%d.%d.%d.%d", &parts[0], &parts[1], &parts[2], &parts[3]);
  return FormatUTF8("%.%.%.%", {parts[0], parts[1], parts[2], parts[3]});
}

// "name version (build date)", the build date being the executable's
// modification time (reproducible builds carry no date of their own).
RawUTF8 ExeInfoText() {
  std::string path = ExecutablePath();
  RawUTF8 date;
  struct stat st;
  // When the path or the file's status can't be had, date stays empty and the text ends in "()".
  if (!path.empty() && stat(path.c_str(), &st) == 0) {
    struct tm t;
    time_t secs = st.st_mtim.tv_sec;
    localtime_r(&secs, &t);
    char buf[80];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    date = buf;
  }
  return FormatUTF8("% % (%)",
                    {std::filesystem::path(path).filename().string(), ExeVersionText(), date});
}

// Descriptions given with the executable: "WrappersDescription.json" in its
// folder, a JSON object of name -> text. Missing or invalid gives nothing.
void LoadDescriptionsFile(TDocVariantData& descriptions) {
  std::string path = ExecutablePath();
  if (path.empty()) return;
  std::ifstream in(std::filesystem::path(path).parent_path() / "WrappersDescription.json",
                   std::ios::binary);
  if (!in) return;
  std::stringstream s;
  s << in.rdbuf();
  TDocVariantData parsed;
  // Valid JSON of another kind, such as an array, is dropped too, so descriptions stays an object
  // that can be searched by type name.
  if (parsed.InitJSON(s.str(), JSON_OPTIONS_FAST) && parsed.Kind() == dvObject)
    descriptions = std::move(parsed);
}

// The class of a class-typed property, or the record class a TIDOf<R>
// names.
const TClassInfo* ClassOf(const TTypeInfo* type) {
  // A null type gives nullptr, so callers need not check for a missing descriptor first.
  return type && (type->Kind == TTypeKind::tkClass || type->Kind == TTypeKind::tkInt64)
             ? type->ClassType()
             : nullptr;
}

}  // namespace

// --- creation ------------------------------------------------------------------------

TWrapperContext::TWrapperContext() {
  fORM = NewArray();
  fRecords = NewArray();
  fEnumerates = NewArray();
  fSets = NewArray();
  fArrays = NewArray();
  fUnits = NewArray();
  fDescriptions = NewObject();
  LoadDescriptionsFile(fDescriptions);
}

TWrapperContext::TWrapperContext(TSQLRestServer& aServer, std::string_view aSourcePath)
    : TWrapperContext() {
  fServer = &aServer;
  // The folders must be known before anything is built: RegisterUnit reads a unit's source only
  // when it first meets the unit, from the folders set at that moment.
  SetSourcePath(aSourcePath);
  BuildORM();
  BuildServices();
}

void TWrapperContext::SetSourcePath(std::string_view aSourcePath) {
  while (!aSourcePath.empty()) {
    size_t sep = aSourcePath.find(';');
    std::string folder(aSourcePath.substr(0, sep));
    // Cuts off the part just taken. "/a;;/b" gives "/a", an empty part that is skipped below, then
    // "/b"; the last part leaves an empty view, which ends the loop.
    aSourcePath = sep == std::string_view::npos ? std::string_view() : aSourcePath.substr(sep + 1);
    // The error code overload reports a missing or unreadable folder as false instead of raising,
    // so such a folder is just left out.
    std::error_code ec;
    if (folder.empty() || !std::filesystem::is_directory(folder, ec)) continue;
    // RegisterUnit joins folder and unit name directly, so each kept folder must end in a slash.
    if (folder.back() != '/') folder += '/';
    fSourcePath.push_back(folder);
  }
}

// --- types ---------------------------------------------------------------------------

Variant TWrapperContext::DescribeType(TWrapperType preset, std::string_view name,
                                      const TTypeInfo* type) {
  TWrapperType wrapper = preset;
  // A preset kind skips all detection and allows a null type; wUnknown asks for detection and so
  // needs the descriptor.
  if (wrapper == wUnknown) {
    if (!type) throw EWrapperContext(FormatUTF8("No RTTI nor typ for \"%\"", {name}));
    // The tests run in order and the first one to give a kind wins: field kind, interface, simple
    // kind. Only a type that none of them knows may become a plain record, and any other kind left
    // over raises.
    wrapper = WrapperTypeOfFieldKind(SQLFieldTypeOfType(*type));
    if (wrapper == wUnknown && type->Kind == TTypeKind::tkInterface) wrapper = wInterface;
    if (wrapper == wUnknown) wrapper = WrapperTypeOfSimpleKind(SimpleKindOfType(*type));
    if (wrapper == wUnknown) {
      if (type->Kind != TTypeKind::tkRecord)
        throw EWrapperContext(FormatUTF8("Not enough RTTI for \"%\"", {type->Name}));
      wrapper = wRecord;
    }
  }
  // The source name is the given name, else the type's own, else the Delphi name of the wrapper
  // kind, as for a preset without a descriptor.
  RawUTF8 source(name);
  if (source.empty())
    source = type ? RawUTF8(type->Name) : RawUTF8(WrapperTypeName(wrapper, lngDelphi));
  // Done once the name is settled and before the switch, so that these two records get their fixed
  // conversion functions and never enter the record registry.
  if (wrapper == wRecord) {
    if (SameIdentifier(source, "TGUID"))
      wrapper = wGUID;
    else if (SameIdentifier(source, "TServiceCustomAnswer"))
      wrapper = wCustomAnswer;
  }

  TDocVariantData doc = NewObject();
  doc.AddValue("typeWrapper", Text(WrapperTypeValueName(wrapper)));
  doc.AddValue("typeSource", Text(source));
  static constexpr const char* keys[WrapperLanguageCount] = {"typeDelphi", "typePascal", "typeCS",
                                                             "typeJava", "typeTS"};
  for (int l = 0; l < WrapperLanguageCount; l++) {
    std::string_view cell = WrapperTypeName(wrapper, TWrapperLanguage(l));
    // A kind without a name of its own in a language falls back to the source name; if that is
    // empty too, the key is still written, as null.
    if (cell.empty()) cell = source;
    doc.AddValue(keys[l], cell.empty() ? Variant::Null() : Text(cell));
  }
  // Adds the class's unit name to this description as well as listing the unit.
  if (const TClassInfo* cls = ClassOf(type)) RegisterUnit(cls->UnitName, &doc);

  // Only some kinds call this. DescribeRecordNode takes the presence of "toVariant" as the sign
  // that a field is not simple, so adding it to a kind also changes "isSimple" there.
  auto toFrom = [&](std::string_view to, std::string_view from) {
    doc.AddValue("toVariant", Text(to));
    doc.AddValue("fromVariant", Text(from));
  };
  switch (wrapper) {
    case wEnum:
      doc.AddValue("isEnum", Variant(true));
      toFrom("ord", "Variant2" + source);
      // There is no check for a null type here or for sets: RegisterType raises in that case
      // unless the name is already listed.
      RegisterType(fEnumerates, wrapper, source, type);
      break;
    case wSet: {
      doc.AddValue("isSet", Variant(true));
      const TEnumInfo* e = type ? type->Enum : nullptr;
      int32_t max = e ? e->MaxValue() : -1;
      // The highest member value picks the storage name: 7 still gives "byte", 8 to 15 "word", 16
      // and up "integer". Without enumeration data it is "integer".
      std::string_view storage = !e ? "integer" : max < 8 ? "byte" : max < 16 ? "word" : "integer";
      toFrom(storage, source);
      RegisterType(fSets, wrapper, source, type);
      break;
    }
    case wCurrency:
      doc.AddValue("isCurrency", Variant(true));
      break;
    case wDateTime:
      doc.AddValue("isDateTime", Variant(true));
      toFrom("DateTimeToIso8601", "Iso8601ToDateTime");
      break;
    case wRawJSON:
      doc.AddValue("isJson", Variant(true));
      break;
    case wBlob:
      doc.AddValue("isBlob", Variant(true));
      toFrom("BlobToVariant", "VariantToBlob");
      break;
    case wGUID:
      toFrom("GUIDToVariant", "VariantToGUID");
      break;
    case wCustomAnswer:
      toFrom("HttpBodyToVariant", "VariantToHttpBody");
      break;
    case wRecord:
      doc.AddValue("isRecord", Variant(true));
      // A nested record known only from a text definition has no descriptor, so it gets neither
      // conversion names nor an entry in the registry.
      if (type) {
        toFrom(source + "2Variant", "Variant2" + source);
        RegisterType(fRecords, wrapper, source, type);
      }
      break;
    case wArray:
      doc.AddValue("isArray", Variant(true));
      if (type) {
        toFrom(source + "2Variant", "Variant2" + source);
        RegisterType(fArrays, wrapper, source, type);
      }
      break;
    case wVariant:
      doc.AddValue("isVariant", Variant(true));
      break;
    case wObject:
      doc.AddValue("isObject", Variant(true));
      if (type) toFrom("ObjectToVariant", source + ".CreateFromVariant");
      break;
    case wSQLRecord:
      // Without a server this raises as well, because there is no model to find the class in.
      if (!fServer || !IsClassOfModel(fServer->Model(), ClassOf(type)))
        throw EWrapperContext(FormatUTF8("% should be part of the model", {source}));
      doc.AddValue("isSQLRecord", Variant(true));
      break;
    case wInterface:
      doc.AddValue("isInterface", Variant(true));
      break;
    case wRecordVersion:
      doc.AddValue("isRecordVersion", Variant(true));
      break;
    case wUnknown:
      throw EWrapperContext(FormatUTF8("Unexpected type % (%) for \"%\"",
                                       {WrapperTypeValueName(wrapper), int(wrapper), source}));
    default:
      break;
  }
  return std::move(doc.AsVariant());
}

void TWrapperContext::RegisterType(TDocVariantData& registry, TWrapperType type,
                                   std::string_view name, const TTypeInfo* info) {
  // The first registration of a name wins, and a repeat returns before the descriptor is looked
  // at, so a null info is accepted for a listed name.
  for (int32_t i = 0; i < registry.Count(); i++) {
    const TDocVariantData* item = FindDocVariantData(registry.Value(i));
    RawUTF8 existing;
    if (item && item->GetAsRawUTF8("name", existing) && SameIdentifier(existing, name)) return;
  }
  if (!info)
    throw EWrapperContext(
        FormatUTF8("%.RegisterType(%): no RTTI", {WrapperTypeValueName(type), name}));
  Variant item;
  // Enumerations and sets share this shape, a name and a list of member names; the list is empty
  // when there is no enumeration data.
  auto valuesOf = [&](const TEnumInfo* e) {
    TDocVariantData doc = NewObject();
    doc.AddValue("name", Text(name));
    TDocVariantData values = NewArray();
    if (e)
      for (const std::string& v : e->Names) values.AddItem(Text(v));
    doc.AddValue("values", std::move(values.AsVariant()));
    item = std::move(doc.AsVariant());
  };
  switch (type) {
    case wEnum:
    case wSet:
      valuesOf(info->Enum);
      break;
    case wRecord: {
      auto definition = FindRecordTextDefinition(info);
      // The caller's description of the type is still returned, with its conversion names; only
      // the registry entry is left out.
      if (!definition) return;  // only records with a registered text definition
      TDocVariantData doc = NewObject();
      doc.AddValue("name", Text(name));
      doc.AddValue("fields", DescribeRecordFields(*definition));
      item = std::move(doc.AsVariant());
      break;
    }
    case wArray: {
      const TTypeInfo* element = info->ElementType();
      Variant described;
      if (element && info->IsObjArray) {
        const TClassInfo* cls = ClassOf(element);
        bool isRecordClass = cls && IsSQLRecordClass(*cls);
        // An element class that is a record class goes through the wSQLRecord case, so it must
        // belong to the server's model or DescribeType raises.
        described = DescribeType(isRecordClass ? wSQLRecord : wObject, {}, element);
        DocVariantData(described).AddValue("isObjArray", Variant(true));
      } else if (element && (element->IsManaged || element->Size > 8)) {
        // Elements that need clean-up, and records of plain fields larger
        // than the size table, are described from their own descriptor.
        described = DescribeType(wUnknown, {}, element);
      } else {
        uint32_t size = element ? element->Size : 0;
        // Unmanaged elements of up to 8 bytes are described by size alone: 1 is a byte, 2 a word,
        // 4 an integer, 5 to 8 an Int64. The null type below means that only the kind's own names
        // are used.
        TWrapperType bySize = size == 1 ? wByte : size == 2 ? wWord : size <= 4 ? wInteger : wInt64;
        described = DescribeType(bySize, {}, nullptr);
      }
      // The item describes the element, so "typeSource" and the language names are the element's,
      // while "name" is the array's, which the duplicate check above compares.
      DocVariantData(described).AddOrUpdateValue("name", Text(name));
      item = std::move(described);
      break;
    }
    default:
      return;
  }
  // Added only after its content is described, so a record nested in another is listed before the
  // one that holds it.
  if (!item.IsEmpty() && DocVariantDataSafe(item).Count()) registry.AddItem(std::move(item));
}

// --- records' text definitions --------------------------------------------------------

Variant TWrapperContext::DescribeRecordNode(const TJSONCustomParserRTTI& node) {
  // A custom node with a descriptor is described from that descriptor. One without it would be
  // wUnknown with a null type, which DescribeType rejects, so it is preset to wRecord below.
  bool ownSerializer = node.PropertyType == ptCustom && node.Type;
  Variant doc =
      DescribeType(WrapperTypeOfSimpleKind(node.PropertyType) == wUnknown && !ownSerializer
                       ? wRecord
                       : WrapperTypeOfSimpleKind(node.PropertyType),
                   node.CustomTypeName, ownSerializer ? node.Type : nullptr);
  TDocVariantData& d = DocVariantData(doc);
  // The element node of a simple array has no name and gets none of these keys.
  if (!node.PropertyName.empty()) {
    d.AddValue("propName", Text(node.PropertyName));
    RawUTF8 full = node.FullPropertyName.empty() ? node.PropertyName : node.FullPropertyName;
    d.AddValue("fullPropName", Text(full));
    size_t dots = 0;
    for (char c : full) dots += c == '.';
    // Two blanks for each level of nesting: "a.b.c" has two dots and gives four blanks, while a
    // top-level field gets no key.
    if (dots) d.AddValue("nestedIdentation", Text(std::string(dots * 2, ' ')));
  }
  if (node.PropertyType == ptArray) {
    d.AddValue("isSimple", Variant::Null());
    // The first child tells the two array forms apart: a named child is a field, so the elements
    // are records; an unnamed one is itself the element. An array without children gets neither
    // key.
    if (!node.NestedProperty.empty() && !node.NestedProperty[0].PropertyName.empty()) {
      TDocVariantData nested = NewObject();
      // The inner document holds the same key as null, and Mustache looks names up from the
      // innermost context outwards, so a lookup inside the nested fields meets this one first.
      nested.AddValue("nestedRecordArray", Variant::Null());
      nested.AddValue("fields", DescribeRecordFields(node));
      d.AddValue("nestedRecordArray", std::move(nested.AsVariant()));
    } else if (!node.NestedProperty.empty()) {
      d.AddValue("nestedSimpleArray", DescribeRecordNode(node.NestedProperty[0]));
    }
  } else if (node.PropertyType == ptRecord) {
    d.AddValue("isSimple", Variant::Null());
    TDocVariantData nested = NewObject();
    nested.AddValue("nestedRecord", Variant::Null());
    nested.AddValue("fields", DescribeRecordFields(node));
    d.AddValue("nestedRecord", std::move(nested.AsVariant()));
  } else {
    // True only for fields that need no conversion. A date, for example, has "toVariant" and gets
    // null.
    d.AddValue("isSimple", d.GetVarData("toVariant") ? Variant::Null() : Variant(true));
  }
  return doc;
}

Variant TWrapperContext::DescribeRecordFields(const TJSONCustomParserRTTI& node) {
  if (node.PropertyType != ptArray && node.PropertyType != ptRecord) return Variant::Null();
  return DescribeRecordFields(node.NestedProperty);
}

Variant TWrapperContext::DescribeRecordFields(const std::vector<TJSONCustomParserRTTI>& nodes) {
  TDocVariantData list = NewArray();
  // Fields keep the order of their definition. Describing one may also register its type, so this
  // fills registries besides building the list.
  for (const TJSONCustomParserRTTI& n : nodes) list.AddItem(DescribeRecordNode(n));
  return std::move(list.AsVariant());
}

// --- units ---------------------------------------------------------------------------

void TWrapperContext::RegisterUnit(std::string_view unitName, TDocVariantData* target) {
  if (unitName.empty() || SameIdentifier(unitName, "Tabrix")) return;
  // Written before the check for a listed unit, because every description needs its unit name
  // while the unit's sources are read just once.
  if (target) target->AddOrUpdateValue("unitName", Text(unitName));
  if (fUnits.SearchItemByValue(Text(unitName)) >= 0) return;
  fUnits.AddItem(Text(unitName));
  for (const RawUTF8& folder : fSourcePath)
    ExtractDescriptionsFromSource(folder + RawUTF8(unitName) + ".pas", fDescriptions);
}

// --- the root document -----------------------------------------------------------------

Variant TWrapperContext::Context() const {
  TDocVariantData root = NewObject();
  // The clock is read once, so that "time" and "year" agree even at the turn of a year.
  TDateTime now = Now();
  TSystemTime fields;
  DecodeDateTime(now, fields);
  root.AddValue("time", Text(WriteIso8601DateTime(now, true, ' ')));
  root.AddValue("year", Variant(int32_t(fields.Year)));
  root.AddValue("TabrixVersion", Text(TabrixVersionText()));
  root.AddValue("exeVersion", Text(ExeVersionText()));
  root.AddValue("exeInfo", Text(ExeInfoText()));
  // The key is written even when there is nothing to list, as null.
  root.AddValue("orm", fORM.Count() ? fORM.AsVariant() : Variant::Null());
  root.AddValue("soa", fSOA);
  if (fServer) root.AddValue("root", Text(fServer->Model().Root()));
  if (fHasAnyRecord) root.AddValue("ORMWithRecords", Variant(true));
  const bool describe = fDescriptions.Count() > 0;
  auto addRegistry = [&](const TDocVariantData& registry, const char* descriptionKey,
                         const char* listKey, const char* withKey) {
    // An empty registry adds neither its list nor its flag, and does not ask for helpers.
    if (!registry.Count()) return;
    // The registry shares its items with the root (fast options): each item
    // receives its description key in place, once.
    TDocVariantData& items = const_cast<TDocVariantData&>(registry);
    if (describe && descriptionKey)
      for (Variant& item : items.Values()) {
        TDocVariantData& d = DocVariantData(item);
        RawUTF8 name;
        d.GetAsRawUTF8("name", name);
        // Updating instead of adding keeps a single description key per item when Context is
        // called again; a name without a description gets null.
        d.AddOrUpdateValue(descriptionKey, fDescriptions.GetValueOrNull(name));
      }
    root.AddValue(listKey, registry.AsVariant());
    root.AddValue(withKey, Variant(true));
    // Each registry that holds something sets this same key, so it has to be an update and not a
    // second add.
    root.AddOrUpdateValue("withHelpers", Variant(true));
  };
  addRegistry(fRecords, "recordDescription", "records", "withRecords");
  addRegistry(fEnumerates, "enumDescription", "enumerates", "withEnumerates");
  addRegistry(fSets, "setDescription", "sets", "withsets");
  addRegistry(fArrays, nullptr, "arrays", "withArrays");
  if (fUnits.Count()) root.AddValue("units", fUnits.AsVariant());
  if (fServer) {
    RawUTF8 auth = AuthenticationClassName(*fServer);
    if (!auth.empty()) root.AddValue("authClass", Text(auth));
  }
  return std::move(root.AsVariant());
}

Variant ServerWrapperContext(TSQLRestServer& aServer, std::string_view aSourcePath) {
  // The builder lives for this call only, and an EWrapperContext raised while it gathers types
  // reaches the caller.
  TWrapperContext context(aServer, aSourcePath);
  return context.Context();
}

}  // namespace kav
