// What the wrapper context reads of the model: field kinds of declared types
// and the tables they map to, record classes, and the server's
// authentication scheme. Internal to the wrapper units.
#pragma once

#include <string_view>

#include "core/KavRttiInfo.h"
#include "core/KavTypes.h"
#include "templates/TabrixWrapperContext.h"

namespace kav {

class ISQLRestServerModel;
class TSQLRestServer;

// Field kinds, in the order of the model's TSQLFieldType.
enum TWrapperFieldKind : uint8_t {
  wfkUnknown,
  wfkAnsiText,
  wfkUTF8Text,
  wfkEnumerate,
  wfkSet,
  wfkInteger,
  wfkID,
  wfkRecord,
  wfkBoolean,
  wfkFloat,
  wfkDateTime,
  wfkTimeLog,
  wfkCurrency,
  wfkObject,
  wfkVariant,
  wfkNullable,
  wfkBlob,
  wfkBlobDynArray,
  wfkBlobCustom,
  wfkUTF8Custom,
  wfkMany,
  wfkModTime,
  wfkCreateTime,
  wfkTID,
  wfkRecordVersion,
  wfkSessionUserID
};
inline constexpr int WrapperFieldKindCount = wfkSessionUserID + 1;

// The field kind the model gives a property of that declared type.
TWrapperFieldKind FieldKindOfType(const TTypeInfo& type);
// "sftUTF8Text"...
std::string_view FieldKindName(TWrapperFieldKind kind);
// The preset wrapper type of a field kind; wUnknown when the descriptor decides.
TWrapperType WrapperTypeOfFieldKind(TWrapperFieldKind kind);
// The field kinds of the cross-platform clients: "typeKind" and its name.
int CrossPlatformKind(TWrapperFieldKind kind, std::string_view& name);

// A record class (the class itself or a descendant of TSQLRecord).
bool IsSQLRecordClass(const TClassInfo& cls);
// True when a table class of the model is cls or inherits from it.
bool IsClassOfModel(const ISQLRestServerModel& model, const TClassInfo* cls);
// The class name of the server's first scheme whose class is exactly the
// default or the name-only scheme; empty when there is none.
RawUTF8 AuthenticationClassName(const TSQLRestServer& server);

}  // namespace kav
