/*
 * Turns a list of record classes into a model that finds tables by class, name or URI and holds
 * ready-made SQL for them. Adding a table appends to two parallel lists, classes and properties,
 * so one index serves both; it then resolves the references between tables and rebuilds the sorted
 * names used for lookup by name. The SQL fragments are built once per table, from its kind and
 * fields, and are read later when SELECT statements are put together. CREATE statements are
 * composed on request, and collations set on the model are kept so that tables added afterwards
 * get them too.
 */
#include "orm/TabrixModel.h"

#include <algorithm>
#include <numeric>

#include "core/KavCase.h"
#include "core/KavException.h"
#include "core/KavFormat.h"
#include "core/KavJSONObjectReader.h"
#include "orm/TabrixPropInfoRTTI.h"

namespace kav {

namespace {

bool ClassIs(const TClassInfo& c, const TClassInfo& ancestor) { return c.InheritsFrom(&ancestor); }

// The first match wins, so the order of the tests decides the kind of a class that descends from
// more than one of these bases. A class matching none is an ordinary SQLite3 table.
TSQLRecordVirtualKind KindOfClass(const TClassInfo& c) {
  if (ClassIs(c, TSQLRecordFTS4::StaticClassInfo())) return rFTS4;
  if (ClassIs(c, TSQLRecordFTS3::StaticClassInfo())) return rFTS3;
  if (ClassIs(c, TSQLRecordVirtualTableForcedID::StaticClassInfo())) return rCustomForcedID;
  if (ClassIs(c, TSQLRecordRTree::StaticClassInfo())) return rRTree;
  if (ClassIs(c, TSQLRecordVirtual::StaticClassInfo())) return rCustomAutoID;
  return rSQLite3;
}

// The comma goes in before the item and only when the list has content, so "A" then "B" gives
// "A,B" with nothing to trim at the end.
void AppendCSV(RawUTF8& list, std::string_view item) {
  if (!list.empty()) list += ',';
  list += item;
}

}  // namespace

// --- TSQLModelRecordProperties ----------------------------------------------------------

TSQLModelRecordProperties::TSQLModelRecordProperties(TSQLModel& aModel, const TClassInfo& aTable,
                                                     int aTableIndex)
    : Props(TSQLRecord::RecordPropsOf(aTable)), Model(&aModel), TableIndex(aTableIndex) {
  // The SQL texts depend on the kind, so setting it through SetKind is also what fills them for a
  // new table.
  SetKind(KindOfClass(aTable));
}

// Clears or overwrites each text before building it, so it can run again with another kind without
// leaving parts of the former one.
void TSQLModelRecordProperties::SetKind(TSQLRecordVirtualKind aKind) {
  Kind = aKind;
  const RawUTF8& table = Props.SQLTableName();
  const TSQLPropInfoList& fields = Props.Fields();
  // Builds four variants, with or without the ID and the table prefix. For an ordinary table T
  // with simple fields A and B, [0][0] is "A,B", [1][0] is "ID,A,B" and [1][1] is "T.ID,T.A,T.B".
  // Other kinds have RowID in place of ID.
  for (int withID = 0; withID < 2; withID++)
    for (int withTable = 0; withTable < 2; withTable++) {
      RawUTF8& text = SQL.TableSimpleFields[withID][withTable];
      text.clear();
      if (withID) {
        if (withTable) text = table + ".";
        text += Kind == rSQLite3 ? "ID" : "RowID";
      }
      for (TSQLPropInfo* f : Props.SimpleFields) {
        // Testing the text instead of the loop position covers both forms: after an ID the first
        // field needs a comma, without one it does not.
        if (!text.empty()) text += ',';
        if (withTable) text += table + ".";
        text += f->Name();
      }
    }
  SQL.SelectAllWithRowID = "SELECT " + SQL.TableSimpleFields[1][0] + " FROM " + table;
  SQL.SelectAllWithID = SQL.SelectAllWithRowID;
  // "SELECT RowID" is 12 characters long, and just that prefix is replaced. "SELECT RowID,A FROM
  // T" becomes "SELECT RowID AS ID,A FROM T", so the result column is called ID whatever the kind.
  if (Kind != rSQLite3 && SQL.SelectAllWithID.starts_with("SELECT RowID"))
    SQL.SelectAllWithID.replace(0, 12, "SELECT RowID AS ID");
  SQL.SelectAllJoined.clear();
  // Without joined fields SelectAllJoined stays empty. Otherwise the field name serves as alias of
  // the joined table, so two fields can point to the same table. With a field Owner to table P, T
  // gets "LEFT JOIN P AS Owner ON T.Owner=Owner.RowID" and columns such as `Owner.ID`. The left
  // join keeps rows of T whose reference matches nothing.
  if (!Props.JoinedFields.empty()) {
    RawUTF8 columns = table + ".RowID AS `ID`";
    for (TSQLPropInfo* f : Props.SimpleFields)
      columns += "," + table + "." + f->Name() + " AS `" + f->Name() + "`";
    RawUTF8 joins;
    for (size_t j = 0; j < Props.JoinedFields.size(); j++) {
      const TSQLPropInfo* jf = Props.JoinedFields[j];
      // The class list is shifted by one against JoinedFields: field j has its class at j + 1. A
      // null class leaves out both the columns and the join of that field.
      const TClassInfo* cls = Props.JoinedFieldsTable[j + 1];
      if (!cls) continue;
      const TSQLRecordProperties& jp = TSQLRecord::RecordPropsOf(*cls);
      const RawUTF8& alias = jf->Name();
      columns += "," + alias + ".RowID AS `" + alias + ".ID`";
      for (TSQLPropInfo* f : jp.SimpleFields)
        columns += "," + alias + "." + f->Name() + " AS `" + alias + "." + f->Name() + "`";
      joins += FormatUTF8(" LEFT JOIN % AS % ON %.%=%.RowID",
                          {jp.SQLTableName(), alias, table, jf->Name(), alias});
    }
    SQL.SelectAllJoined = "SELECT " + columns + " FROM " + table + joins;
  }
  SQL.UpdateSetSimple.clear();
  SQL.UpdateSetAll.clear();
  SQL.InsertSet.clear();
  for (int i = 0; i < fields.Count(); i++) {
    const TSQLPropInfo* f = fields.Items(i);
    if (Props.SimpleFieldsBits[soUpdate].Contains(i)) AppendCSV(SQL.UpdateSetSimple, f->Name() + "=?");
    // Skipped fields are missing from both UpdateSetAll and InsertSet, so these two name the same
    // columns in the same order. Neither holds the ID. UpdateSetSimple follows its own bit set and
    // is handled before this test.
    if (f->SQLFieldType() == sftUnknown || f->SQLFieldType() == sftMany) continue;
    AppendCSV(SQL.UpdateSetAll, f->Name() + "=?");
    AppendCSV(SQL.InsertSet, f->Name());
  }
}

// --- TSQLModel -------------------------------------------------------------------------------

TSQLModel::TSQLModel(const std::vector<const TClassInfo*>& Tables, std::string_view aRoot) {
  SetRoot(aRoot);
  if (Tables.size() > size_t(MAX_SQLTABLES))
    throw CreateUTF8<EModelException>("% for \"%\" has too many Tables: %>%",
                                      {"TSQLModel", fRoot, Tables.size(), MAX_SQLTABLES});
  // While this flag is set, AddTableProps puts off the pivot check, so a table may come before its
  // pivot table in the list. The loop after it then checks the complete model.
  fAddingInitialTables = true;
  for (const TClassInfo* t : Tables) {
    if (!t) throw CreateUTF8<EModelException>("%.Create: a table class is missing", {"TSQLModel"});
    AddTable(*t);
  }
  fAddingInitialTables = false;
  for (int i = 0; i < TablesCount(); i++) CheckPivotTables(i);
}

// Refuses a many field whose pivot class is not in the model. A field that gives no object class
// is passed over.
void TSQLModel::CheckPivotTables(int aIndex) const {
  for (const TSQLPropInfo* f : fTableProps[size_t(aIndex)]->Props.ManyFields)
    if (auto* many = f->As<TSQLPropInfoRTTIInstance>())
      if (many->ObjectClass() && GetTableIndex(*many->ObjectClass()) < 0)
        throw CreateUTF8<EModelException>("% must include %",
                                          {"TSQLModel", many->ObjectClass()->Name});
}

// Builds a new model from the class list, so table indexes equal those of the source, then applies
// the collations again. Table properties are created anew, not shared with the source.
std::unique_ptr<TSQLModel> TSQLModel::CreateFrom(const TSQLModel* CloneFrom) {
  if (!CloneFrom) throw CreateUTF8<EModelException>("%.Create(CloneFrom=nil)", {"TSQLModel"});
  auto model = std::make_unique<TSQLModel>(CloneFrom->fTables, CloneFrom->fRoot);
  for (int k = 0; k < SQLFieldTypeCount; k++)
    if (!CloneFrom->fCustomCollationForAll[k].empty())
      model->SetCustomCollationForAll(TSQLFieldType(k), CloneFrom->fCustomCollationForAll[k]);
  return model;
}

// Undoes the AddModel calls of AddTableProps. The class properties were given pointers into this
// model, which must be gone before the table properties are destroyed, and members are destroyed
// after this body has run.
TSQLModel::~TSQLModel() {
  for (const TClassInfo* t : fTables) TSQLRecord::RecordPropsOf(*t).RemoveModel(this);
}

// Removes one trailing slash: "root/" is kept as "root", while "root//" keeps one. Both forms of
// the root must change together, since URIMatch compares against each of them.
void TSQLModel::SetRoot(std::string_view aRoot) {
  if (!aRoot.empty() && aRoot.back() == '/') aRoot.remove_suffix(1);
  fRoot = aRoot;
  fRootUpper = UpperCase(fRoot);  // computed once, before any request thread reads it
}

// A class already present is no error: the result is false and aTableIndex receives its existing
// position. The class and size checks come before the first change, so a refusal there leaves the
// lists as they were.
bool TSQLModel::AddTable(const TClassInfo& aTable, int* aTableIndex) {
  if (!aTable.InheritsFrom(&TSQLRecord::StaticClassInfo()))
    throw CreateUTF8<EModelException>("%.AddTable(%): no TSQLRecord class", {"TSQLModel",
                                                                              aTable.Name});
  if (GetTableIndex(aTable) >= 0) {
    if (aTableIndex) *aTableIndex = GetTableIndex(aTable);
    return false;
  }
  if (fTables.size() >= size_t(MAX_SQLTABLES))
    throw CreateUTF8<EModelException>("% for \"%\" has too many Tables: %>%",
                                      {"TSQLModel", fRoot, fTables.size() + 1, MAX_SQLTABLES});
  fTables.push_back(&aTable);
  int index = int(fTables.size()) - 1;
  // Must come before SortNames, which reads the table names from fTableProps and expects one entry
  // per class in fTables.
  AddTableProps(index);
  SortNames();
  if (aTableIndex) *aTableIndex = index;
  return true;
}

// A descendant already in the model stands in for the class asked for; the class itself is added
// only if there is none.
int TSQLModel::AddTableInherited(const TClassInfo& aTable) {
  int i = GetTableIndexInheritsFrom(aTable);
  if (i >= 0) return i;
  AddTable(aTable, &i);
  return i;
}

// Expects the class to be the last entry of fTables, so that the properties pushed here land at
// the same index.
void TSQLModel::AddTableProps(int aIndex) {
  const TClassInfo& cls = *fTables[size_t(aIndex)];
  RegisterClassForJSON(cls);
  auto props = std::make_unique<TSQLModelRecordProperties>(*this, cls, aIndex);
  TSQLRecordProperties& rp = props->Props;
  // The pointer stays valid after the move into fTableProps, because moving a unique_ptr, or
  // growing the vector, does not move the object it owns.
  rp.AddModel(this, aIndex, props.get());
  // Gives a table added late the collations that were set on the model before it came.
  for (int k = 0; k < SQLFieldTypeCount; k++)
    if (!fCustomCollationForAll[k].empty())
      rp.SetCustomCollationForAll(TSQLFieldType(k), fCustomCollationForAll[k]);
  fTableProps.push_back(std::move(props));
  // references of the new table, and to it from the tables already there
  for (int i = 0; i < rp.Fields().Count(); i++) {
    const TSQLPropInfo* f = rp.Fields().Items(i);
    const TClassInfo* target = nullptr;
    bool cascade = false;
    switch (f->SQLFieldType()) {
      case sftID:
        if (auto* id = f->As<TSQLPropInfoRTTIInstance>()) target = id->ObjectClass();
        // a link whose source or destination row is deleted links nothing:
        // the pivot row goes with it
        cascade = f == rp.RecordManySourceProp || f == rp.RecordManyDestProp;
        break;
      // This kind of field can point to various tables, so the target stays null and the reference
      // is recorded without a fixed table.
      case sftRecord:
        if (auto* ref = f->As<TSQLPropInfoRTTIRecordReference>()) cascade = ref->CascadeDelete();
        break;
      case sftTID:
        if (auto* tid = f->As<TSQLPropInfoRTTITID>()) {
          target = tid->RecordClass();
          cascade = tid->CascadeDelete();
          // A TID bound to no class is not recorded as a reference: continue goes on to the next
          // field, whereas break would reach the push_back below.
          if (!target) continue;
        }
        break;
      case sftMany:
        // Once the initial list is loaded no later check follows, so the pivot table has to be in
        // the model before the table that uses it.
        if (!fAddingInitialTables) CheckPivotTables(aIndex);
        continue;
      default:
        continue;
    }
    // FieldTableIndex is -1 for a reference without a fixed table and -2 for one whose table is
    // not in the model. The latter is a first value, settled by the loop below.
    fRecordReferences.push_back({aIndex, f, target, target ? -2 : -1, cascade});
  }
  // Goes through the references of earlier tables as well. If table 0 refers to a class not yet
  // added, its entry holds -2; when that class arrives as table 1, the entry becomes 1.
  for (TSQLModelRecordReference& r : fRecordReferences)
    if (r.FieldTable) r.FieldTableIndex = GetTableIndex(*r.FieldTable) >= 0
                                              ? GetTableIndex(*r.FieldTable)
                                              : -2;
  // A record reference keeps the table index in 6 bits: only the first 64
  // tables can be referenced, so a larger model cannot hold such a field.
  if (fTables.size() > 64)
    for (const TSQLModelRecordReference& r : fRecordReferences)
      if (r.FieldType->SQLFieldType() == sftRecord)
        throw CreateUTF8<EModelException>(
            "% has % tables: %.% (a TRecordReference) can only refer to the first 64",
            {"TSQLModel", fTables.size(), fTables[size_t(r.TableIndex)]->Name,
             r.FieldType->Name()});
}

// Keeps two arrays in step: upper-case names in sorted order, and the table index for each. With
// People at 0 and Article at 1, they hold ARTICLE, PEOPLE and 1, 0. The tables themselves keep
// their order, since their indexes are used elsewhere.
void TSQLModel::SortNames() {
  fSortedTablesName.clear();
  fSortedTablesNameIndex.resize(fTables.size());
  std::iota(fSortedTablesNameIndex.begin(), fSortedTablesNameIndex.end(), 0);
  std::vector<RawUTF8> upper;
  for (const auto& p : fTableProps) upper.push_back(UpperCase(p->Props.SQLTableName()));
  // Sorts the indexes by the name they stand for; upper stays in table order, or the comparison
  // would read the wrong names.
  std::sort(fSortedTablesNameIndex.begin(), fSortedTablesNameIndex.end(),
            [&](int a, int b) { return upper[size_t(a)] < upper[size_t(b)]; });
  for (int i : fSortedTablesNameIndex) fSortedTablesName.push_back(upper[size_t(i)]);
}

// Compares class addresses, so a descendant or ancestor of a listed class is not found. The result
// is -1 if the class is absent.
int TSQLModel::GetTableIndex(const TClassInfo& aTable) const {
  for (size_t i = 0; i < fTables.size(); i++)
    if (fTables[i] == &aTable) return int(i);
  return -1;
}

// A binary search on the arrays of SortNames, independent of case because both sides are in upper
// case.
int TSQLModel::GetTableIndex(std::string_view aTableName) const {
  if (aTableName.empty()) return -1;
  RawUTF8 upper = UpperCase(aTableName);
  auto it = std::lower_bound(fSortedTablesName.begin(), fSortedTablesName.end(), upper);
  // lower_bound gives the first name not less than the one sought, which may be a different name,
  // so equality has to be tested too.
  if (it == fSortedTablesName.end() || *it != upper) return -1;
  return fSortedTablesNameIndex[size_t(it - fSortedTablesName.begin())];
}

// For callers that cannot go on without the table: a null or absent class raises EModelException
// instead of giving -1.
int TSQLModel::GetTableIndexExisting(const TClassInfo* aTable) const {
  if (!aTable) throw CreateUTF8<EModelException>("%.GetTableIndexExisting(nil)", {"TSQLModel"});
  int i = GetTableIndex(*aTable);
  if (i < 0)
    throw CreateUTF8<EModelException>("% must include %", {"TSQLModel", aTable->Name});
  return i;
}

// When several tables descend from the class, the one added first is returned.
int TSQLModel::GetTableIndexInheritsFrom(const TClassInfo& aTable) const {
  for (size_t i = 0; i < fTables.size(); i++)
    if (fTables[i]->InheritsFrom(&aTable)) return int(i);
  return -1;
}

// Since the lookup is by exact class, the result is the argument itself; what the call adds is the
// exception when the model lacks it.
const TClassInfo& TSQLModel::GetTableExactClass(const TClassInfo& aTable) const {
  return *fTables[size_t(GetTableIndexExisting(&aTable))];
}

const TClassInfo* TSQLModel::Table(std::string_view aTableName) const {
  int i = GetTableIndex(aTableName);
  return i < 0 ? nullptr : fTables[size_t(i)];
}

// A null class gives the root alone. With root "root" and table People the result is
// "root/People"; with an empty root it is just the table name.
RawUTF8 TSQLModel::getURI(const TClassInfo* aTable) const {
  if (!aTable) return fRoot;
  RawUTF8 name = TSQLRecord::RecordPropsOf(*aTable).SQLTableName();
  return fRoot.empty() ? name : fRoot + "/" + name;
}

// With root "root", "root/People" and "root?x" match exactly and "ROOT/People" matches with a case
// change. "rooted/People" does not match, as the character after the root must be "/" or "?".
TSQLRestModelMatch TSQLModel::URIMatch(std::string_view aURI) const {
  if (aURI.size() < fRoot.size() || !StartsWithUpper(aURI, fRootUpper)) return rmNoMatch;
  if (aURI.size() > fRoot.size()) {
    char c = aURI[fRoot.size()];
    if (c != '/' && c != '?') return rmNoMatch;
  }
  return aURI.substr(0, fRoot.size()) == fRoot ? rmMatchExact : rmMatchWithCaseChange;
}

// The caller owns the new record; an unknown table name gives null.
std::unique_ptr<TSQLRecord> TSQLModel::NewRecord(std::string_view aTableName) const {
  const TClassInfo* cls = Table(aTableName);
  return cls ? TSQLRecord::CreateInstanceOf(*cls) : nullptr;
}

// An index of -1, as GetTableIndex returns for an unknown table, gives an empty name. The sign is
// tested before the cast, which would turn a negative number into a huge one.
std::string_view TSQLModel::TableName(int Index) const {
  if (Index < 0 || size_t(Index) >= fTableProps.size()) return {};
  return fTableProps[size_t(Index)]->Props.SQLTableName();
}

const TClassInfo* TSQLModel::TableClass(int Index) const {
  if (Index < 0 || size_t(Index) >= fTables.size()) return nullptr;
  return fTables[size_t(Index)];
}

// GetSQLCreate, GetSQLAddField and SQLFromSelectWhereChecked rely on the null returned here to
// detect a bad table index.
TSQLModelRecordProperties* TSQLModel::TableProps(int Index) const {
  if (Index < 0 || size_t(Index) >= fTableProps.size()) return nullptr;
  return fTableProps[size_t(Index)].get();
}

// --- SQL texts -----------------------------------------------------------------------------

namespace {
// Tells whether the text opens with a clause of its own, in which case WHERE must not be put
// before it. The blank ending each keyword keeps a column such as LimitValue from being taken for
// LIMIT.
bool StartsWithClauseKeyword(std::string_view where) {
  static constexpr std::string_view keys[] = {"ORDER BY ", "GROUP BY ", "LIMIT ",
                                              "OFFSET ",   "LEFT ",     "RIGHT ",
                                              "INNER ",    "OUTER ",    "JOIN "};
  for (std::string_view k : keys)
    if (StartsWithUpper(where, k)) return true;
  return false;
}
// Control characters count as blanks. The unsigned cast matters for UTF-8: where char is signed,
// bytes from 0x80 up would be negative and be trimmed as well.
std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && uint8_t(s.front()) <= ' ') s.remove_prefix(1);
  return s;
}
}  // namespace

// Puts the field list and the condition into the text as given, without the validation of the
// checked form. No table gives an empty text.
RawUTF8 TSQLModel::SQLFromSelectWhere(const std::vector<const TClassInfo*>& Tables,
                                      std::string_view SelectFields,
                                      std::string_view Where) const {
  if (Tables.empty()) return {};
  RawUTF8 sql = "SELECT ";
  // With one table, "*" becomes its ID and simple fields, leaving out the other columns. With
  // several tables it stays "*", as the prepared list covers a single table without prefix.
  if (SelectFields == "*" && Tables.size() == 1)
    sql += TableProps(*Tables[0]).SQL.TableSimpleFields[1][0];
  else
    sql += SelectFields;
  sql += " FROM ";
  for (size_t i = 0; i < Tables.size(); i++) {
    if (i) sql += ',';
    sql += TSQLRecord::RecordPropsOf(*Tables[i]).SQLTableName();
  }
  if (!Where.empty()) {
    sql += StartsWithClauseKeyword(Where) ? " " : " WHERE ";
    sql += Where;
  }
  return sql;
}

// Validates the three client texts against the table before composing anything. On false, SQL is
// empty, so a text from an earlier call cannot be run by mistake. Blank fields mean "*", and a
// blank condition or sort is left out.
bool TSQLModel::SQLFromSelectWhereChecked(int TableIndex, std::string_view SelectFields,
                                          std::string_view Where, std::string_view Sort,
                                          RawUTF8& SQL) const {
  SQL.clear();
  const TSQLModelRecordProperties* mp = TableProps(TableIndex);
  if (!mp) return false;
  const TSQLRecordProperties& props = mp->Props;
  if (TrimLeft(SelectFields).empty()) SelectFields = "*";
  if (!props.IsValidSelectFields(SelectFields)) return false;
  if (!TrimLeft(Where).empty() && !props.IsValidWhereClause(Where)) return false;
  if (!TrimLeft(Sort).empty() && !props.IsValidSortClause(Sort)) return false;
  RawUTF8 select;
  if (TrimLeft(SelectFields) == "*") {
    // the columns the server shares, never its own fields
    select = mp->Kind == rSQLite3 ? "ID" : "RowID";
    for (TSQLPropInfo* f : props.SimpleFields)
      if (!props.ServerOnlyFieldsBits.Contains(f->PropertyIndex())) select += "," + f->Name();
  } else {
    select = SelectFields;
  }
  SQL = "SELECT " + select + " FROM " + props.SQLTableName();
  Where = TrimLeft(Where);
  if (!Where.empty()) {
    SQL += StartsWithClauseKeyword(Where) ? " " : " WHERE ";
    SQL += Where;
  }
  if (!TrimLeft(Sort).empty()) {
    SQL += " ORDER BY ";
    SQL += TrimLeft(Sort);
  }
  return true;
}

// Raises EModelException for an index outside the model, for field types or counts that the
// virtual table kind does not accept, and for kinds that need their own module.
RawUTF8 TSQLModel::GetSQLCreate(int aTableIndex) const {
  const TSQLModelRecordProperties* mp = TableProps(aTableIndex);
  if (!mp) throw CreateUTF8<EModelException>("%.GetSQLCreate(%)", {"TSQLModel", aTableIndex});
  const TSQLRecordProperties& props = mp->Props;
  const TSQLPropInfoList& fields = props.Fields();
  const RawUTF8& table = props.SQLTableName();
  const RawUTF8& className = props.Table().Name;
  RawUTF8 sql;
  switch (mp->Kind) {
    case rSQLite3: {
      sql = "CREATE TABLE " + table + "(ID INTEGER PRIMARY KEY AUTOINCREMENT, ";
      for (int i = 0; i < fields.Count(); i++) {
        RawUTF8 column = props.SQLFieldTypeToSQL(i);
        // An empty text means that the field has no column in the table.
        if (column.empty()) continue;
        // The column text ends with a comma and a blank, so the constraint goes in two characters
        // before the end: " TEXT, " becomes " TEXT UNIQUE, ".
        if (fields.Items(i)->IsUnique()) column.insert(column.size() - 2, " UNIQUE");
        sql += fields.Items(i)->Name() + column;
      }
      // Cuts the last comma and blank. With no columns at all it cuts those after AUTOINCREMENT,
      // so the statement still closes properly.
      sql.resize(sql.size() - 2);
      sql += ");";
      break;
    }
    case rFTS3:
    case rFTS4: {
      sql = "CREATE VIRTUAL TABLE " + table + " USING " + (mp->Kind == rFTS3 ? "fts3(" : "fts4(");
      // Names another table of the model as the source of the indexed text, so that FTS4 keeps no
      // copy of it. A negative index means that the table stores its own content.
      if (mp->Kind == rFTS4 && mp->FTSWithoutContentTableIndex >= 0)
        sql += "content=\"" + RawUTF8(TableName(mp->FTSWithoutContentTableIndex)) + "\",";
      for (int i = 0; i < fields.Count(); i++) {
        const TSQLPropInfo* f = fields.Items(i);
        if (f->SQLFieldType() != sftUTF8Text)
          throw CreateUTF8<EModelException>("%.%: FTS3/FTS4 field must be RawUTF8",
                                            {className, f->Name()});
        // The trailing comma may stay, because a tokenize option always follows: "fts3(Title,Body,
        // tokenize=simple)".
        sql += f->Name() + ",";
      }
      const TClassInfo& c = props.Table();
      if (ClassIs(c, TSQLRecordFTS3Porter::StaticClassInfo()) ||
          ClassIs(c, TSQLRecordFTS4Porter::StaticClassInfo()))
        sql += " tokenize=porter)";
      else if (ClassIs(c, TSQLRecordFTS3Unicode61::StaticClassInfo()) ||
               ClassIs(c, TSQLRecordFTS4Unicode61::StaticClassInfo()))
        sql += " tokenize=unicode61)";
      else
        sql += " tokenize=simple)";
      break;
    }
    case rRTree: {
      int n = fields.Count();
      // An R-tree takes a minimum and a maximum for each of 1 to 5 dimensions, hence an even count
      // from 2 to 10. Three fields or twelve are refused.
      if (n < 2 || n > 10 || (n & 1))
        throw CreateUTF8<EModelException>("% has % fields: RTREE expects 2,4,6..%",
                                          {className, n, 10});
      sql = "CREATE VIRTUAL TABLE " + table + " USING rtree(RowID,";
      for (int i = 0; i < n; i++) {
        const TSQLPropInfo* f = fields.Items(i);
        if (f->SQLFieldType() != sftFloat)
          throw CreateUTF8<EModelException>("%.%: RTREE field must be double",
                                            {className, f->Name()});
        sql += f->Name() + ",";
      }
      // Turns the comma after the last field into the closing parenthesis, as in
      // "rtree(RowID,MinX,MaxX)".
      sql.back() = ')';
      break;
    }
    default:
      throw CreateUTF8<EModelException>("%.GetSQLCreate: % needs a virtual table module",
                                        {"TSQLModel", className});
  }
  return sql;
}

// An empty text means there is nothing to run: the index is unknown or the table is virtual, and
// SQLite cannot add a column to a virtual table.
RawUTF8 TSQLModel::GetSQLAddField(int aTableIndex, int aFieldIndex) const {
  const TSQLModelRecordProperties* mp = TableProps(aTableIndex);
  if (!mp || mp->Kind != rSQLite3) return {};
  return mp->Props.SQLAddField(aFieldIndex);
}

// Stores the name for tables still to come and applies it to those present. A type out of range is
// ignored, which also guards the array index.
void TSQLModel::SetCustomCollationForAll(TSQLFieldType aFieldType,
                                         std::string_view aCollationName) {
  if (size_t(aFieldType) >= size_t(SQLFieldTypeCount)) return;
  fCustomCollationForAll[aFieldType] = aCollationName;
  for (const auto& p : fTableProps) p->Props.SetCustomCollationForAll(aFieldType, aCollationName);
}

// Reaches the tables present at the time of the call. Unlike a collation, the setting is not kept
// in the model, so call this after adding the tables.
void TSQLModel::SetMaxLengthValidatorForAllTextFields(size_t IndexIsMaxLength) {
  for (const auto& p : fTableProps) p->Props.SetMaxLengthValidatorForTextFields(IndexIsMaxLength);
}

void TSQLModel::SetMaxLengthFilterForAllTextFields(size_t IndexIsMaxLength) {
  for (const auto& p : fTableProps) p->Props.SetMaxLengthFilterForTextFields(IndexIsMaxLength);
}

void TSQLModel::SetVariantFieldsDocVariantOptions(TDocVariantOptions Options) {
  for (const auto& p : fTableProps) p->Props.SetVariantFieldsDocVariantOptions(Options);
}

}  // namespace kav
