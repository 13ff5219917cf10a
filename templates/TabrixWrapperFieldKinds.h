// What the wrapper context reads of the model: the wrapper types of the
// model's field kinds (the kinds themselves come from the record classes'
// TSQLRecordProperties), record classes, and the server's authentication
// scheme. Internal to the wrapper units.
#pragma once

#include <string_view>

#include "core/KavRttiInfo.h"
#include "core/KavTypes.h"
#include "orm/TabrixFieldKinds.h"
#include "templates/TabrixWrapperContext.h"

namespace kav {

class ISQLRestServerModel;
class TSQLRestServer;

// The preset wrapper type of a field kind (the model's TSQLFieldType, as
// TSQLRecordProperties or SQLFieldTypeOfType give it); wUnknown when the
// descriptor decides.
TWrapperType WrapperTypeOfFieldKind(TSQLFieldType kind);
// The field kinds of the cross-platform clients: "typeKind" and its name.
int CrossPlatformKind(TSQLFieldType kind, std::string_view& name);

// A record class (the class itself or a descendant of TSQLRecord).
bool IsSQLRecordClass(const TClassInfo& cls);
// True when a table class of the model is cls or inherits from it (the
// model's GetTableIndexInheritsFrom).
bool IsClassOfModel(const ISQLRestServerModel& model, const TClassInfo* cls);
// The class name of the server's first scheme whose class is exactly the
// default or the name-only scheme; empty when there is none.
RawUTF8 AuthenticationClassName(const TSQLRestServer& server);

}  // namespace kav
