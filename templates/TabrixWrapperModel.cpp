// The ORM part of the wrapper context: one description per table of the
// server's model, one per field descriptor of its TSQLRecordProperties
// (the field kinds, unique fields and widths the model itself uses).
#include "core/KavFormat.h"
#include "orm/TabrixPropInfoRTTI.h"
#include "orm/TabrixRecord.h"
#include "orm/TabrixRecordProperties.h"
#include "orm/TabrixRestSeams.h"
#include "orm/TabrixRestServer.h"
#include "templates/TabrixWrapperContext.h"
#include "templates/TabrixWrapperFieldKinds.h"

namespace kav {

// Each field starts as the document DescribeType returns and is then extended with the model's
// facts about it. Finished tables are appended to fORM one by one, so an exception on a later
// table leaves the earlier ones there.
void TWrapperContext::BuildORM() {
  const ISQLRestServerModel& model = fServer->Model();
  const int tables = model.TablesCount();
  for (int t = 0; t < tables; t++) {
    const TClassInfo* cls = model.TableClass(t);
    // A table without a class gets no entry, but t still advances, so TableName(t) below keeps
    // matching the model's index.
    if (!cls) continue;
    // The class's field descriptors, in declaration order, ancestors first
    // (the ID is none of them).
    const TSQLRecordProperties& props = TSQLRecord::RecordPropsOf(*cls);
    const TSQLPropInfoList& list = props.Fields();
    TDocVariantData fields;
    fields.InitFast(dvArray);
    // This flag covers one table only; fHasAnyRecord is set beside it for the whole context and is
    // not cleared here.
    bool hasRecords = false;
    for (int j = 0; j < list.Count(); j++) {
      const TSQLPropInfo& p = *list.Items(j);
      const TSQLFieldType kind = p.SQLFieldType();
      Variant described;
      // A record-typed descriptor is described as wRecord whatever its field kind says. Without
      // type information the field's own name stands in for the type name.
      if (const auto* typed = p.As<TSQLPropInfoRecordTyped>()) {
        fHasAnyRecord = true;
        hasRecords = true;
        const TTypeInfo* type = typed->TypeInfo();
        described = DescribeType(wRecord, type ? std::string_view(type->Name) : p.Name(), type);
      } else if (const auto* rtti = p.As<TSQLPropInfoRTTI>()) {
        const TTypeInfo* type = rtti->PropType();
        // A record can also arrive through a plain RTTI descriptor. The declared type then
        // overrules the field kind, so both routes set the same two flags.
        if (type && type->Kind == TTypeKind::tkRecord) {
          fHasAnyRecord = true;
          hasRecords = true;
          described = DescribeType(wRecord, type->Name, type);
        } else {
          described = DescribeType(WrapperTypeOfFieldKind(kind),
                                   type ? std::string_view(type->Name) : std::string_view(), type);
        }
      } else {
        // Any other descriptor class has no known source of type information, so the build stops
        // rather than emit a field without a type.
        throw EWrapperContext(
            FormatUTF8("Unexpected type % for %.%", {p.ClassName(), cls->Name, p.Name()}));
      }
      // f refers to the document inside described, so each value must be added before described is
      // moved into the list.
      TDocVariantData& f = DocVariantData(described);
      // The published index starts at 1, so the field at j = 0 gets 1. The unique bits below are
      // looked up with the zero-based j.
      f.AddValue("index", Variant(int32_t(j + 1)));
      f.AddValue("name", Variant(p.Name()));
      f.AddValue("sql", Variant(int32_t(kind)));
      f.AddValue("sqlName", Variant(GetSQLFieldTypeName(kind)));
      std::string_view kindName;
      int crossKind = CrossPlatformKind(kind, kindName);
      f.AddValue("typeKind", Variant(int32_t(crossKind)));
      f.AddValue("typeKindName", Variant(kindName));
      const bool unique = props.IsUniqueFieldsBits.Contains(j);
      f.AddValue("attr", Variant(int32_t(unique ? 1 : 0)));  // bit 0: aIsUnique
      if (unique) f.AddValue("unique", Variant(true));
      if (p.FieldWidth() > 0) f.AddValue("width", Variant(int32_t(p.FieldWidth())));
      // With three fields the values are ",", "," and null, so a template can print it after each
      // field without a trailing separator.
      f.AddValue("comma", j + 1 < list.Count() ? Variant(",") : Variant::Null());
      fields.AddItem(std::move(described));
    }
    TDocVariantData table;
    table.InitFast(dvObject);
    table.AddValue("tableName", Variant(model.TableName(t)));
    table.AddValue("className", Variant(cls->Name));
    // A root class has no parent to name; null keeps the key present.
    table.AddValue("classParent", cls->Parent ? Variant(cls->Parent->Name) : Variant::Null());
    table.AddValue("fields", std::move(fields.AsVariant()));
    const bool own = cls->Name == "TSQLAuthGroup" || cls->Name == "TSQLAuthUser";
    table.AddValue("isInTabrixPas", own ? Variant(true) : Variant::Null());
    table.AddValue("unitName", Variant(cls->UnitName));
    table.AddValue("comma", t + 1 < tables ? Variant(",") : Variant::Null());
    if (hasRecords) table.AddValue("hasRecords", Variant(true));
    fORM.AddItem(std::move(table.AsVariant()));
  }
}

}  // namespace kav
