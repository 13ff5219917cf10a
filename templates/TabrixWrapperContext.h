// TWrapperContext: the document a REST server's model and services give to
// the client-code templates (the wrapper endpoint renders them with it).
//
// For every type met (fields of the model's tables, arguments of the
// services' methods) the context decides a wrapper type and its name in five
// target languages, and collects the enumerations, sets, records and dynamic
// arrays met on the way, the units that declare them, and descriptions read
// from documentation comments of source units and from an optional
// "WrappersDescription.json" file beside the executable.
//
// A context is built for one request and thrown away: it is not shared
// between threads. Its documents use the fast options (values shared by
// reference), so the root document outlives the context object.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/KavDocVariant.h"
#include "core/KavException.h"
#include "core/KavRecordTextDefinition.h"
#include "core/KavRtti.h"
#include "core/KavTypes.h"

namespace kav {

class TSQLRestServer;
class TInterfaceFactory;
struct TServiceMethod;

KAV_EXCEPTION_CLASS(EWrapperContext, EKavException);

KAV_ENUM(TWrapperType, uint8_t, wUnknown, wBoolean, wEnum, wSet, wByte, wWord, wInteger, wCardinal,
         wInt64, wID, wReference, wTimeLog, wModTime, wCreateTime, wCurrency, wSingle, wDouble,
         wDateTime, wRawUTF8, wString, wRawJSON, wBlob, wGUID, wCustomAnswer, wRecord, wArray,
         wVariant, wObject, wSQLRecord, wInterface, wRecordVersion);
inline constexpr int WrapperTypeCount = wRecordVersion + 1;

// The target languages, in the order of the context's "type..." keys.
enum TWrapperLanguage : uint8_t { lngDelphi, lngPascal, lngCS, lngJava, lngTypeScript };
inline constexpr int WrapperLanguageCount = lngTypeScript + 1;

// The type name of a wrapper type in a language; empty when the type's own
// (source) name is to be used.
std::string_view WrapperTypeName(TWrapperType type, TWrapperLanguage language);
// "wInteger"...
std::string_view WrapperTypeValueName(TWrapperType type);
// Table B: the wrapper type of a simple kind; wUnknown for ptCustom.
TWrapperType WrapperTypeOfSimpleKind(TJSONCustomParserRTTIType kind);
// The simple kind of a declared type as the JSON layer sees it; ptCustom
// when it has none (records, static arrays, the 64-bit integer float kind).
TJSONCustomParserRTTIType SimpleKindOfType(const TTypeInfo& type);

// Descriptions of types, interfaces and interface methods, keyed by name.
// Reads one source unit: every "///" documentation comment before a type
// declaration or an interface method (see the algorithm in the .cpp) is
// stored in descriptions unless the name is there already. A missing file
// gives nothing.
void ExtractDescriptionsFromSource(std::string_view fileName, TDocVariantData& descriptions);
void ExtractDescriptionsFromText(std::string_view text, TDocVariantData& descriptions);

class TWrapperContext {
 public:
  // Builds the ORM part and the services part of aServer. aSourcePath holds
  // ";"-separated folders where source units are looked up for descriptions.
  TWrapperContext(TSQLRestServer& aServer, std::string_view aSourcePath);
  // Only a services part, from every interface of the process-wide registry.
  static TWrapperContext CreateFromUsedInterfaces();
  TWrapperContext(TWrapperContext&&) = default;

  // The root document; may be called more than once.
  Variant Context() const;

  // The type document of Algorithm "DescribeType": preset wUnknown means
  // "decide from the descriptor"; name empty means "the descriptor's name".
  Variant DescribeType(TWrapperType preset, std::string_view name, const TTypeInfo* type);
  // Appends the unit once (none for "" and "Tabrix"), sets target's
  // "unitName" when given, and reads the unit's descriptions.
  void RegisterUnit(std::string_view unitName, TDocVariantData* target);

  const TDocVariantData& Descriptions() const { return fDescriptions; }
  const std::vector<RawUTF8>& SourcePath() const { return fSourcePath; }

 private:
  TWrapperContext();
  void SetSourcePath(std::string_view aSourcePath);
  void RegisterType(TDocVariantData& registry, TWrapperType type, std::string_view name,
                    const TTypeInfo* info);
  Variant DescribeRecordNode(const TJSONCustomParserRTTI& node);
  Variant DescribeRecordFields(const TJSONCustomParserRTTI& node);
  Variant DescribeRecordFields(const std::vector<TJSONCustomParserRTTI>& nodes);
  void BuildORM();
  void BuildServices();
  Variant DescribeMethods(const TInterfaceFactory& factory);
  Variant DescribeArguments(const TServiceMethod& method);

  TSQLRestServer* fServer = nullptr;
  TDocVariantData fORM;
  TDocVariantData fRecords;
  TDocVariantData fEnumerates;
  TDocVariantData fSets;
  TDocVariantData fArrays;
  TDocVariantData fUnits;
  TDocVariantData fDescriptions;
  Variant fSOA;
  std::vector<RawUTF8> fSourcePath;
  bool fHasAnyRecord = false;
};

// The root document of aServer's context (the context object is freed).
Variant ServerWrapperContext(TSQLRestServer& aServer, std::string_view aSourcePath);

// The framework's version text, as in the product banner.
std::string_view TabrixVersionText();

}  // namespace kav
