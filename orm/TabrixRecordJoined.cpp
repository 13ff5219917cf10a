// Joined records: a record filled together with one instance per ID field
// (TIDOf<R>) by a single SELECT with one LEFT JOIN per field.
#include <cstring>

#include "core/KavCase.h"
#include "core/KavException.h"
#include "core/KavFormat.h"
#include "core/KavNumbers.h"
#include "orm/TabrixModel.h"
#include "orm/TabrixPropInfoRTTI.h"
#include "orm/TabrixRecord.h"
#include "orm/TabrixRecordProperties.h"
#include "orm/TabrixRestServer.h"
#include "orm/TabrixTable.h"

namespace kav {

namespace {

// Both spellings name the record's own key, which is not an entry of the property list.
// BuildJoinedMap therefore maps it with a null property instead of looking it up by name.
bool IsIDAlias(std::string_view name) {
  return SameIdentifier(name, "ID") || SameIdentifier(name, "RowID");
}

// The index of the joined field named aName, -1 when none.
int JoinedFieldIndex(const TSQLRecordProperties& aProps, std::string_view aName) {
  // The result indexes JoinedFields and JoinedInstances alike, but JoinedFieldsTable needs it plus
  // one, since its entry 0 is the main class.
  for (size_t j = 0; j < aProps.JoinedFields.size(); j++)
    if (SameIdentifier(aProps.JoinedFields[j]->Name(), aName)) return int(j);
  return -1;
}

// The columns of a joined SELECT ("Field", "JoinedField.Field") mapped to
// the record and its joined instances. A joined field's own column is left
// out: the field receives its joined instance's ID.
std::vector<TSQLRecordFillMap> BuildJoinedMap(TSQLRecord& aRecord, TSQLTable& aTable,
                                              const TSQLRecordFill& aFill,
                                              TSQLFieldBits& aFields) {
  const TSQLRecordProperties& props = aRecord.RecordProps();
  std::vector<TSQLRecordFillMap> map;
  aFields = {};
  for (int c = 0; c < aTable.FieldCount(); c++) {
    // Row 0 of a result table holds the column names; the data rows start at 1.
    const char* text = aTable.Get(0, c);
    if (!text) continue;
    std::string_view name = text;
    size_t dot = name.find('.');
    // For "Author.Name" the dot is at 6: "Author" selects the joined instance and "Name" is looked
    // up in that instance's own class, so both tables may have a field of the same name.
    if (dot != std::string_view::npos) {
      int j = JoinedFieldIndex(props, name.substr(0, dot));
      // The negative index must be tested first, before it is used as an unsigned subscript. The
      // instance is null when no class is known for the field, and its columns are then skipped.
      if (j < 0 || !aFill.JoinedInstances[size_t(j)]) continue;
      TSQLRecord* joined = aFill.JoinedInstances[size_t(j)].get();
      std::string_view field = name.substr(dot + 1);
      if (IsIDAlias(field)) {
        map.push_back({joined, nullptr, c});
        continue;
      }
      if (TSQLPropInfo* f = joined->RecordProps().Fields().ByName(field))
        map.push_back({joined, f, c});
      continue;
    }
    if (IsIDAlias(name)) {
      map.push_back({&aRecord, nullptr, c});
      continue;
    }
    int i = props.Fields().IndexByName(name);
    if (i < 0) continue;
    // The bit is set before the joined field test, so a joined field's own column still counts as
    // selected although it gets no map entry.
    aFields.Include(i);
    if (JoinedFieldIndex(props, name) >= 0) continue;
    map.push_back({&aRecord, props.Fields().Items(i), c});
  }
  return map;
}

}  // namespace

// Reads the instances of this record's fill and writes their IDs to aTarget, so this record must
// have a joined fill: fFill is used without a test. The setters come from this record's class, and
// aTarget has to share its layout. A missing instance gives 0.
void TSQLRecord::SetJoinedIDs(TSQLRecord& aTarget) const {
  const TSQLRecordProperties& props = RecordProps();
  for (size_t j = 0; j < props.JoinedFields.size(); j++) {
    const TSQLRecord* joined = fFill->JoinedInstances[j].get();
    if (auto* f = props.JoinedFields[j]->As<TSQLPropInfoRTTIInt32>())
      f->SetOrd(&aTarget, joined ? int64_t(joined->ID()) : 0);
  }
}

// Finds the instance by comparing addresses, so the pointer must be to a field inside this very
// object; the same field of a copy gives null. The fill keeps ownership of the returned instance.
TSQLRecord* TSQLRecord::JoinedInstanceAt(const void* aFieldAddress) const {
  if (!fFill || !fFill->Joined) return nullptr;
  const TSQLRecordProperties& props = RecordProps();
  for (size_t j = 0; j < props.JoinedFields.size(); j++)
    if (props.JoinedFields[j]->GetFieldAddr(const_cast<TSQLRecord*>(this)) == aFieldAddress)
      return fFill->JoinedInstances[j].get();
  return nullptr;
}

// Null has three causes here: no joined fill, a name that is no joined field, or a joined field
// without an instance.
TSQLRecord* TSQLRecord::JoinedInstance(std::string_view aFieldName) const {
  if (!fFill || !fFill->Joined) return nullptr;
  int j = JoinedFieldIndex(RecordProps(), aFieldName);
  return j < 0 ? nullptr : fFill->JoinedInstances[size_t(j)].get();
}

std::unique_ptr<TSQLRecord> TSQLRecord::CreateAndFillPrepareJoined(const TClassInfo& aClass,
                                                                   TSQLRestServer& aServer,
                                                                   std::string_view aWhereClause) {
  // The joined SQL text is read from TSQLModel, so a model of another type leaves table at -1 and
  // ends in the same exception as a class that was not registered.
  const auto* model = dynamic_cast<const TSQLModel*>(&aServer.Model());
  const int table = model ? model->GetTableIndex(aClass) : -1;
  if (table < 0)
    throw CreateUTF8<EORMException>("%.CreateAndFillPrepareJoined: % is not in the model",
                                    {"TSQLRecord", aClass.Name});
  const TSQLModelRecordProperties& mp = *model->TableProps(table);
  const TSQLRecordProperties& props = mp.Props;
  if (props.JoinedFields.empty())
    throw CreateUTF8<EORMException>("%.CreateAndFillPrepareJoined: % has no ID field to join",
                                    {"TSQLRecord", aClass.Name});
  // The text is copied before it is extended, since the model's own one is reused by later calls.
  // aWhereClause comes without the WHERE keyword, and its columns need the table name where two
  // joined tables share them.
  RawUTF8 sql = mp.SQL.SelectAllJoined;
  if (!aWhereClause.empty()) {
    sql += " WHERE ";
    sql += aWhereClause;
  }
  std::vector<const TClassInfo*> tables{&aClass};
  // Starts at 1 because entry 0 is aClass itself, which already heads the list.
  for (size_t j = 1; j < props.JoinedFieldsTable.size(); j++)
    if (props.JoinedFieldsTable[j]) tables.push_back(props.JoinedFieldsTable[j]);
  std::unique_ptr<TSQLTableJSON> rows = aServer.ExecuteList(tables, sql);
  if (!rows) return nullptr;
  std::unique_ptr<TSQLRecord> rec = CreateInstanceOf(aClass);
  auto fill = std::make_unique<TSQLRecordFill>();
  for (size_t j = 0; j < props.JoinedFields.size(); j++) {
    // JoinedFields[0] pairs with JoinedFieldsTable[1]. A null is still pushed for an unknown
    // class, so that the instances keep the same positions as the fields.
    const TClassInfo* cls = props.JoinedFieldsTable[j + 1];
    fill->JoinedInstances.push_back(cls ? CreateInstanceOf(*cls) : nullptr);
  }
  // The map holds plain pointers to the instances and is built from *rows, so the instances must
  // exist by now and the move into OwnedTable must come after. Moving the unique_ptr does not move
  // the table, so Table stays valid.
  fill->Table = rows.get();
  fill->TableMap = BuildJoinedMap(*rec, *rows, *fill, fill->TableMapFields);
  fill->OwnedTable = std::move(rows);
  fill->Joined = true;
  rec->fFill = std::move(fill);
  return rec;
}

std::unique_ptr<TSQLRecord> TSQLRecord::CreateJoined(const TClassInfo& aClass,
                                                     TSQLRestServer& aServer, TID aID) {
  if (int64_t(aID) <= 0) return nullptr;
  // RowID is qualified because the joined tables have one too. ID 12 gives the table name followed
  // by ".RowID=12".
  const RawUTF8 where =
      TSQLRecord::RecordPropsOf(aClass).SQLTableName() + ".RowID=" + Int64ToText(int64_t(aID));
  std::unique_ptr<TSQLRecord> rec = CreateAndFillPrepareJoined(aClass, aServer, where);
  // A null record means the query gave no table, while a false FillOne means no row has this ID.
  // Both end as null, and the unfilled record is freed here.
  if (!rec || !rec->FillOne()) return nullptr;
  rec->FillClose();
  return rec;
}

}  // namespace kav
