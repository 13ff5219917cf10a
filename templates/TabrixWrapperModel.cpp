// The ORM part of the wrapper context: one description per table of the
// server's model, one per field, from the record classes' descriptors.
#include "core/KavCase.h"
#include "orm/TabrixRestSeams.h"
#include "orm/TabrixRestServer.h"
#include "templates/TabrixWrapperContext.h"
#include "templates/TabrixWrapperFieldKinds.h"

namespace kav {

void TWrapperContext::BuildORM() {
  const ISQLRestServerModel& model = fServer->Model();
  const int tables = model.TablesCount();
  for (int t = 0; t < tables; t++) {
    const TClassInfo* cls = model.TableClass(t);
    if (!cls) continue;
    TDocVariantData fields;
    fields.InitFast(dvArray);
    bool hasRecords = false;
    // The published fields in declaration order, ancestors first, the ID
    // (held by the record base class) not among them.
    std::vector<const TPropInfo*> props;
    for (const TPropInfo* p : cls->AllProps)
      if (!SameIdentifier(p->Name, "ID")) props.push_back(p);
    for (size_t j = 0; j < props.size(); j++) {
      const TPropInfo& p = *props[j];
      if (!p.Type)
        throw EWrapperContext(
            FormatUTF8("Unexpected type % for %.%", {"TPropInfo", cls->Name, p.Name}));
      TWrapperFieldKind kind = FieldKindOfType(*p.Type);
      Variant described;
      if (p.Type->Kind == TTypeKind::tkRecord) {
        // A record-typed field.
        fHasAnyRecord = true;
        hasRecords = true;
        described = DescribeType(wRecord, p.Type->Name, p.Type);
      } else {
        described = DescribeType(WrapperTypeOfFieldKind(kind), p.Type->Name, p.Type);
      }
      TDocVariantData& f = DocVariantData(described);
      f.AddValue("index", Variant(int32_t(j + 1)));
      f.AddValue("name", Variant(p.Name));
      f.AddValue("sql", Variant(int32_t(kind)));
      f.AddValue("sqlName", Variant(FieldKindName(kind)));
      std::string_view kindName;
      int crossKind = CrossPlatformKind(kind, kindName);
      f.AddValue("typeKind", Variant(int32_t(crossKind)));
      f.AddValue("typeKindName", Variant(kindName));
      // A property declared "not stored" is a unique field (bit 0: aIsUnique).
      const bool unique = !p.Stored;
      f.AddValue("attr", Variant(int32_t(unique ? 1 : 0)));
      if (unique) f.AddValue("unique", Variant(true));
      if (p.Index > 0) f.AddValue("width", Variant(int32_t(p.Index)));
      f.AddValue("comma", j + 1 < props.size() ? Variant(",") : Variant::Null());
      fields.AddItem(std::move(described));
    }
    TDocVariantData table;
    table.InitFast(dvObject);
    table.AddValue("tableName", Variant(model.TableName(t)));
    table.AddValue("className", Variant(cls->Name));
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
