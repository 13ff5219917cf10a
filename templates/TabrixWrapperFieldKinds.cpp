// Field kinds and model facts read by the wrapper context.
#include "templates/TabrixWrapperFieldKinds.h"

#include "orm/TabrixModel.h"
#include "orm/TabrixRecord.h"
#include "orm/TabrixRestSeams.h"
#include "orm/TabrixRestServer.h"

namespace kav {

// Several kinds share one result: sftNullable becomes wVariant like sftVariant, and
// sftSessionUserID becomes wID like sftTID. BuildORM hands the result to DescribeType as a preset.
// A kind added to the enum without a case here falls into the default and leaves the choice to the
// type descriptor.
TWrapperType WrapperTypeOfFieldKind(TSQLFieldType kind) {
  switch (kind) {
    case sftAnsiText:
      return wString;
    case sftUTF8Text:
      return wRawUTF8;
    case sftEnumerate:
      return wEnum;
    case sftSet:
      return wSet;
    case sftID:
      return wSQLRecord;
    case sftRecord:
      return wReference;
    case sftBoolean:
      return wBoolean;
    case sftDateTime:
      return wDateTime;
    case sftTimeLog:
      return wTimeLog;
    case sftCurrency:
      return wCurrency;
    case sftObject:
      return wObject;
    case sftVariant:
    case sftNullable:
      return wVariant;
    case sftBlob:
    case sftBlobDynArray:
      return wBlob;
    case sftBlobCustom:
    case sftUTF8Custom:
      return wRecord;
    case sftModTime:
      return wModTime;
    case sftCreateTime:
      return wCreateTime;
    case sftTID:
    case sftSessionUserID:
      return wID;
    case sftRecordVersion:
      return wRecordVersion;
    default:
      return wUnknown;  // unknown, integer, float, many
  }
}

// Each branch sets name, so a caller may pass an empty view, as BuildORM does. The views point at
// string literals and stay valid after the call.
int CrossPlatformKind(TSQLFieldType kind, std::string_view& name) {
  switch (kind) {
    case sftDateTime:
      name = "sftDateTime";
      return 1;
    case sftTimeLog:
      name = "sftTimeLog";
      return 2;
    case sftBlob:
      name = "sftBlob";
      return 3;
    case sftModTime:
      name = "sftModTime";
      return 4;
    case sftCreateTime:
      name = "sftCreateTime";
      return 5;
    case sftUTF8Custom:
      // This name differs from the kind's own: sftUTF8Custom is reported as "sftRecord", while the
      // kind sftRecord itself takes the default, 0 and "sftUnspecified".
      name = "sftRecord";
      return 6;
    case sftVariant:
    case sftNullable:
      name = "sftVariant";
      return 7;
    default:
      name = "sftUnspecified";
      return 0;
  }
}

bool IsSQLRecordClass(const TClassInfo& cls) {
  return cls.InheritsFrom(&TSQLRecord::StaticClassInfo());
}

bool IsClassOfModel(const ISQLRestServerModel& model, const TClassInfo* cls) {
  // No class belongs to no model; the check must come before *cls is used.
  if (!cls) return false;
  if (const auto* m = dynamic_cast<const TSQLModel*>(&model))
    return m->GetTableIndexInheritsFrom(*cls) >= 0;
  // another model seam: its table classes one by one
  for (int i = 0; i < model.TablesCount(); i++) {
    // A model may return no class for an index; that entry is skipped instead of ending the
    // search.
    const TClassInfo* table = model.TableClass(i);
    if (table && table->InheritsFrom(cls)) return true;
  }
  return false;
}

// Schemes are tried in index order and the first match wins, so a descendant registered earlier is
// passed over.
RawUTF8 AuthenticationClassName(const TSQLRestServer& server) {
  for (int i = 0; i < server.AuthenticationSchemesCount(); i++) {
    std::string_view name = server.AuthenticationScheme(i)->ClassName();
    // The exact classes, not their descendants.
    if (name == "TSQLRestServerAuthenticationDefault" || name == "TSQLRestServerAuthenticationNone")
      return RawUTF8(name);
  }
  return {};
}

}  // namespace kav
