// Field kinds and model facts read by the wrapper context.
#include "templates/TabrixWrapperFieldKinds.h"

#include <array>

#include "core/KavCase.h"
#include "orm/TabrixRestSeams.h"
#include "orm/TabrixRestServer.h"

namespace kav {

namespace {

constexpr std::array<std::string_view, WrapperFieldKindCount> KindNames = {
    "sftUnknown",      "sftAnsiText", "sftUTF8Text",     "sftEnumerate",  "sftSet",
    "sftInteger",      "sftID",       "sftRecord",       "sftBoolean",    "sftFloat",
    "sftDateTime",     "sftTimeLog",  "sftCurrency",     "sftObject",     "sftVariant",
    "sftNullable",     "sftBlob",     "sftBlobDynArray", "sftBlobCustom", "sftUTF8Custom",
    "sftMany",         "sftModTime",  "sftCreateTime",   "sftTID",        "sftRecordVersion",
    "sftSessionUserID"};

bool HasAncestor(const TClassInfo* cls, std::string_view name) {
  for (; cls; cls = cls->Parent)
    if (cls->Name == name) return true;
  return false;
}

}  // namespace

std::string_view FieldKindName(TWrapperFieldKind kind) {
  return size_t(kind) < KindNames.size() ? KindNames[kind] : std::string_view();
}

TWrapperFieldKind FieldKindOfType(const TTypeInfo& type) {
  const std::string& n = type.Name;
  switch (type.Kind) {
    case TTypeKind::tkLString:
      if (n == "RawByteString" || n == "TSQLRawBlob") return wfkBlob;
      if (n == "WinAnsiString" || n == "AnsiString") return wfkAnsiText;
      return wfkUTF8Text;
    case TTypeKind::tkWString:
    case TTypeKind::tkUString:
      return wfkUTF8Text;
    case TTypeKind::tkEnumeration:
      return type.IsBoolean() ? wfkBoolean : wfkEnumerate;
    case TTypeKind::tkSet:
      return wfkSet;
    case TTypeKind::tkInteger:
    case TTypeKind::tkChar:
    case TTypeKind::tkWChar:
      return wfkInteger;
    case TTypeKind::tkInt64:
      if (n == "TID") return wfkTID;
      if (n == "TTimeLog") return wfkTimeLog;
      if (n == "TModTime") return wfkModTime;
      if (n == "TCreateTime") return wfkCreateTime;
      if (n == "TRecordReference" || n == "TRecordReferenceToBeDeleted") return wfkRecord;
      if (n == "TRecordVersion") return wfkRecordVersion;
      if (n == "TSessionUserID") return wfkSessionUserID;
      return wfkInteger;
    case TTypeKind::tkFloat:
      if (type.FloatType == TFloatType::ftCurr) return wfkCurrency;
      if (type.IsDateTime()) return wfkDateTime;
      return wfkFloat;
    case TTypeKind::tkVariant:
      return wfkVariant;
    case TTypeKind::tkClass: {
      const TClassInfo* cls = type.ClassType();
      if (HasAncestor(cls, "TSQLRecordMany")) return wfkMany;
      if (cls && IsSQLRecordClass(*cls)) return wfkID;
      return wfkObject;
    }
    case TTypeKind::tkDynArray:
      return wfkBlobDynArray;
    case TTypeKind::tkRecord:
      return wfkUTF8Custom;
    default:
      return wfkUnknown;
  }
}

TWrapperType WrapperTypeOfFieldKind(TWrapperFieldKind kind) {
  switch (kind) {
    case wfkAnsiText:
      return wString;
    case wfkUTF8Text:
      return wRawUTF8;
    case wfkEnumerate:
      return wEnum;
    case wfkSet:
      return wSet;
    case wfkID:
      return wSQLRecord;
    case wfkRecord:
      return wReference;
    case wfkBoolean:
      return wBoolean;
    case wfkDateTime:
      return wDateTime;
    case wfkTimeLog:
      return wTimeLog;
    case wfkCurrency:
      return wCurrency;
    case wfkObject:
      return wObject;
    case wfkVariant:
    case wfkNullable:
      return wVariant;
    case wfkBlob:
    case wfkBlobDynArray:
      return wBlob;
    case wfkBlobCustom:
    case wfkUTF8Custom:
      return wRecord;
    case wfkModTime:
      return wModTime;
    case wfkCreateTime:
      return wCreateTime;
    case wfkTID:
    case wfkSessionUserID:
      return wID;
    case wfkRecordVersion:
      return wRecordVersion;
    default:
      return wUnknown;  // unknown, integer, float, many
  }
}

int CrossPlatformKind(TWrapperFieldKind kind, std::string_view& name) {
  switch (kind) {
    case wfkDateTime:
      name = "sftDateTime";
      return 1;
    case wfkTimeLog:
      name = "sftTimeLog";
      return 2;
    case wfkBlob:
      name = "sftBlob";
      return 3;
    case wfkModTime:
      name = "sftModTime";
      return 4;
    case wfkCreateTime:
      name = "sftCreateTime";
      return 5;
    case wfkUTF8Custom:
      name = "sftRecord";
      return 6;
    case wfkVariant:
    case wfkNullable:
      name = "sftVariant";
      return 7;
    default:
      name = "sftUnspecified";
      return 0;
  }
}

bool IsSQLRecordClass(const TClassInfo& cls) { return HasAncestor(&cls, "TSQLRecord"); }

bool IsClassOfModel(const ISQLRestServerModel& model, const TClassInfo* cls) {
  if (!cls) return false;
  for (int i = 0; i < model.TablesCount(); i++) {
    const TClassInfo* table = model.TableClass(i);
    if (table && table->InheritsFrom(cls)) return true;
  }
  return false;
}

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
