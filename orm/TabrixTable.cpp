/*
 * Keeps a query result as one flat array of text pointers: the column names form row 0, data rows
 * start at 1, and a null pointer stands for a null value. The JSON variant parses a private copy
 * of its text in place, and the array points into that copy, so sorting, deleting a row or hiding
 * the ID column moves pointers and no text. Column types, the name index and the table named in
 * the SQL are worked out on first use and cached, so whatever changes the columns must drop or
 * adjust those caches. Getters convert a cell's text on demand, guided by the column type. A
 * refresh parses the new text, then hides the ID column and sorts again as before.
 */
#include "orm/TabrixTable.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "core/KavCase.h"
#include "core/KavCodePage.h"
#include "core/KavCrc.h"
#include "core/KavDateTime.h"
#include "core/KavDocVariant.h"
#include "core/KavFormat.h"
#include "core/KavHash.h"
#include "core/KavJSONReader.h"
#include "core/KavNumbers.h"
#include "core/KavTextWriter.h"
#include "core/KavUnicode.h"
#include "orm/TabrixPropInfoRTTI.h"
#include "orm/TabrixRecord.h"
#include "orm/TabrixRecordProperties.h"

namespace kav {

namespace {

// Both spellings stand for the row's key. SetResults uses this to locate the ID column, and
// GuessFieldType to settle a column's type without looking at a cell.
bool IsIDName(std::string_view name) {
  return SameIdentifier(name, "ID") || SameIdentifier(name, "RowID");
}

// Integer text (optional sign, digits only).
bool IsIntegerText(const char* s) {
  if (*s == '-' || *s == '+') s++;
  // At least one digit must follow the optional sign, so an empty text and a lone "-" are both
  // refused. The size of the number is not checked.
  if (!*s) return false;
  for (; *s; s++)
    if (*s < '0' || *s > '9') return false;
  return true;
}

}  // namespace

// --- TSQLTable ------------------------------------------------------------------

TSQLTable::TSQLTable(std::vector<const TClassInfo*> aQueryTables, std::string_view aSQL)
    : fQueryTables(std::move(aQueryTables)), fQuerySQL(aSQL) {}

TSQLTable::~TSQLTable() = default;

// Expects (aRowCount + 1) * aFieldCount pointers, names first. The array is taken over, but the
// text it points to stays with the caller and must live as long as the table.
void TSQLTable::SetResults(std::vector<char*>&& aResults, int aRowCount, uint32_t aFieldCount) {
  fResults = std::move(aResults);
  fRowCount = aRowCount;
  fFieldCount = aFieldCount;
  // This keeps flags already present and adds false ones. The JSON parsers start from an emptied
  // table and assign their own flags after this call.
  fFieldParsedAsString.resize(aFieldCount, false);
  fFieldIndexID = -1;
  // The first matching column wins; a second ID column, as a join may return, stays an ordinary
  // column.
  for (uint32_t f = 0; f < fFieldCount; f++)
    if (fResults[f] && IsIDName(fResults[f])) {
      fFieldIndexID = int(f);
      break;
    }
  // What was derived from the former columns is dropped here. That includes types given through
  // SetFieldType, which have to be set again after new results arrive.
  fFieldTypesKnown = false;
  fFieldType.clear();
  fFieldNameOrder.clear();
  fIDColumn.clear();
  fStepRow = 0;
}

// Leaves a valid table without rows or columns. The query classes, the SQL text and the sort
// parameters are kept, as they do not depend on the parsed content.
void TSQLTable::ResetResults() {
  fResults.clear();
  fRowCount = 0;
  fFieldCount = 0;
  fFieldParsedAsString.clear();
  fFieldIndexID = -1;
  fFieldTypesKnown = false;
  fFieldType.clear();
  fFieldNameOrder.clear();
  fIDColumn.clear();
  fStepRow = 0;
}

// --- columns ------------------------------------------------------------------------

void TSQLTable::InitFieldNames() const {
  // The size of the index doubles as its "built" flag. Code that changes the columns must
  // therefore clear it, as the count alone would not reveal renamed ones.
  if (fFieldNameOrder.size() == fFieldCount) return;
  fFieldNameOrder.resize(fFieldCount);
  std::iota(fFieldNameOrder.begin(), fFieldNameOrder.end(), 0);
  // FieldIndex searches with this same comparison. If the two differed, its binary search could
  // miss names that are present.
  std::sort(fFieldNameOrder.begin(), fFieldNameOrder.end(), [this](int a, int b) {
    return CompareIgnoreCase(fResults[size_t(a)], fResults[size_t(b)]) < 0;
  });
}

// Returns -1 for an empty or unknown name. With duplicate names the short scan gives the leftmost
// column, while the binary search gives whichever one it meets first.
int TSQLTable::FieldIndex(std::string_view aFieldName) const {
  if (aFieldName.empty() || !fFieldCount) return -1;
  // For up to four columns a plain scan needs no index, so none is built.
  if (fFieldCount <= 4) {
    for (uint32_t f = 0; f < fFieldCount; f++)
      if (fResults[f] && SameIdentifier(fResults[f], aFieldName)) return int(f);
    return -1;
  }
  InitFieldNames();
  // The range is half-open: hi is never read, and a missing name ends with lo equal to hi. With 5
  // columns the first probe is entry 2 of the sorted order, which is then mapped back to a column
  // number.
  size_t lo = 0, hi = fFieldNameOrder.size();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    int f = fFieldNameOrder[mid];
    int c = CompareIgnoreCase(std::string_view(fResults[size_t(f)] ? fResults[size_t(f)] : ""),
                              aFieldName);
    if (c == 0) return f;
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return -1;
}

// For callers that treat a missing column as an error: the exception carries the name that was
// asked for, where FieldIndex would hand back -1.
int TSQLTable::FieldIndexExisting(std::string_view aFieldName) const {
  int f = FieldIndex(aFieldName);
  if (f < 0)
    throw CreateUTF8<ESQLTableException>("%.FieldIndexExisting(\"%\")", {ClassName(), aFieldName});
  return f;
}

// One entry per name in the order given, -1 for an unknown one, so callers can pair the two lists
// by position.
std::vector<int> TSQLTable::FieldIndex(const std::vector<std::string_view>& aFieldNames) const {
  std::vector<int> result;
  for (std::string_view n : aFieldNames) result.push_back(FieldIndex(n));
  return result;
}

std::vector<RawUTF8> TSQLTable::FieldNames() const {
  std::vector<RawUTF8> names;
  for (uint32_t f = 0; f < fFieldCount; f++) names.emplace_back(fResults[f] ? fResults[f] : "");
  return names;
}

bool TSQLTable::FieldParsedAsString(int Field) const {
  return Field >= 0 && uint32_t(Field) < fFieldCount && fFieldParsedAsString[size_t(Field)];
}

// Finds which query class the statement reads from by its text. The cached value is -2 before the
// first look-up and -1 when that look-up found nothing.
int TSQLTable::QueryTableIndexFromSQL() const {
  if (fQueryTableIndexFromSQL != -2) return fQueryTableIndexFromSQL;
  // Stored before the search, so that the early return below is remembered too and the SQL is not
  // scanned again for each column.
  fQueryTableIndexFromSQL = -1;
  RawUTF8 upper = UpperCase(fQuerySQL);
  size_t from = upper.find(" FROM ");
  if (from == RawUTF8::npos) return -1;
  // Skips the six characters of " FROM ". In "SELECT ID FROM People WHERE ID=1" the name then runs
  // from "P" to the next character that is no letter, digit or underscore, giving "People". In a
  // list such as "FROM A,B" it stops at the comma, so A is taken.
  size_t start = from + 6;
  while (start < fQuerySQL.size() && fQuerySQL[start] == ' ') start++;
  size_t stop = start;
  while (stop < fQuerySQL.size() &&
         (std::isalnum(uint8_t(fQuerySQL[stop])) || fQuerySQL[stop] == '_'))
    stop++;
  std::string_view name(fQuerySQL.data() + start, stop - start);
  for (size_t i = 0; i < fQueryTables.size(); i++)
    if (SameIdentifier(GetDisplayNameFromClass(fQueryTables[i]->Name), name)) {
      fQueryTableIndexFromSQL = int(i);
      break;
    }
  return fQueryTableIndexFromSQL;
}

// Tries the evidence from strongest to weakest: an ID name, then the property declared by a query
// class, then the cells themselves. The last way leaves ContentDB, TableIndex and the type
// information at their defaults.
void TSQLTable::GuessFieldType(int Field, TSQLTableFieldType& t) const {
  const char* name = fResults[size_t(Field)] ? fResults[size_t(Field)] : "";
  if (IsIDName(name)) {
    t.ContentType = sftInteger;
    t.ContentDB = ftInt64;
    return;
  }
  if (!fQueryTables.empty()) {
    std::string_view fieldName = name;
    int tableIndex = QueryTableIndexFromSQL();
    // With a single query class there is no choice to make, so it is used even when the SQL does
    // not name it.
    if (tableIndex < 0 && fQueryTables.size() == 1) tableIndex = 0;
    size_t dot = fieldName.find('.');
    if (tableIndex < 0 && dot != std::string_view::npos) {
      std::string_view table = fieldName.substr(0, dot);
      for (size_t i = 0; i < fQueryTables.size(); i++)
        if (SameIdentifier(GetDisplayNameFromClass(fQueryTables[i]->Name), table))
          tableIndex = int(i);
    }
    // The class properties are looked up by bare name, so a prefix as in "People.Name" is cut off,
    // whether or not it helped to find the table.
    if (dot != std::string_view::npos) fieldName = fieldName.substr(dot + 1);
    // Tested again without the prefix: "People.ID" fails the first test but is an ID all the same,
    // and here its table can be recorded as well.
    if (IsIDName(fieldName)) {
      t.ContentType = sftInteger;
      t.ContentDB = ftInt64;
      t.TableIndex = tableIndex;
      return;
    }
    // Copies the declared type of the property when class i has one of that name. It returns false
    // and leaves t as it was when there is none, so the next class can be tried.
    auto tryTable = [&](int i) {
      const TSQLRecordProperties& props = TSQLRecord::RecordPropsOf(*fQueryTables[size_t(i)]);
      const TSQLPropInfo* f = props.Fields().ByName(fieldName);
      if (!f) return false;
      t.ContentType = f->SQLFieldTypeStored();
      t.ContentSize = f->FieldWidth();
      t.ContentDB = f->SQLDBFieldType();
      t.TableIndex = i;
      if (auto* rtti = f->As<TSQLPropInfoRTTI>()) t.ContentTypeInfo = rtti->PropType();
      return true;
    };
    if (tableIndex >= 0 && tryTable(tableIndex)) return;
    // The likely table did not have the field or was not known: the first class in query order
    // that declares the name decides.
    for (size_t i = 0; i < fQueryTables.size(); i++)
      if (tryTable(int(i))) return;
  }
  // guessed from the content
  int first = 0;
  // Nulls tell nothing about a type, so the guess starts at the first row that holds a value.
  for (int r = 1; r <= fRowCount; r++)
    if (Cell(r, Field)) {
      first = r;
      break;
    }
  // No row has a value, as in an empty table or an all-null column.
  if (!first) {
    t.ContentType = sftUnknown;
    return;
  }
  const char* v = Cell(first, Field);
  if (fFieldParsedAsString[size_t(Field)]) {
    t.ContentType = sftUTF8Text;
    size_t len = strlen(v);
    TDateTime d = ParseIso8601DateTime(v, len);
    if (d.Value != 0) {
      int year = len >= 4 ? (v[0] - '0') * 1000 + (v[1] - '0') * 100 + (v[2] - '0') * 10 +
                                (v[3] - '0')
                          : 0;
      // A parsable date alone is not proof, so length and year are checked too. "2024-01-31" has
      // 10 characters and year 2024, which makes it a date. "10:20:30" has 8, but its first four
      // characters compute to 1000 + 0 + 100 + 2 = 1102, as ":" counts as 10, so it stays text.
      // Above 14 characters the length is enough.
      if (((len == 8 || len == 10) && year >= 1800 && year <= 2099) || len > 14)
        t.ContentType = sftDateTime;
    }
    return;
  }
  auto kindOf = [](const char* s) {
    bool isInteger = false;
    if (!IsJSONNumber(s, &isInteger)) return sftUTF8Text;
    if (isInteger) return sftInteger;
    // a fixed-point number: up to 4 decimals, no exponent
    const char* dot = strchr(s, '.');
    // "12.3456" has four decimals and is exact as currency; "12.34567" and "1.5e3" are treated as
    // floating point.
    if (dot && !strpbrk(s, "eE") && strlen(dot + 1) <= 4) return sftCurrency;
    return sftFloat;
  };
  TSQLFieldType k = kindOf(v);
  // One integer does not prove an integer column: after "12" a later row may hold "12.5". Currency
  // covers both, so it is the cautious answer unless all rows may be scanned.
  if (k == sftInteger) {
    k = sftCurrency;
    if (FieldTypeAllRows) {
      // Stays integer if every value from the first one on is an integer. Otherwise the first
      // value of another kind decides and the scan ends: 1, 2, 3.5 gives currency.
      k = sftInteger;
      for (int r = first; r <= fRowCount; r++) {
        const char* c = Cell(r, Field);
        if (!c) continue;
        TSQLFieldType kc = kindOf(c);
        if (kc != sftInteger) {
          k = kc;
          break;
        }
      }
    }
  }
  t.ContentType = k;
}

// Runs once per set of results. The declared column types replace guessing altogether; without
// them each column is guessed on its own.
void TSQLTable::InitFieldTypes() const {
  if (fFieldTypesKnown) return;
  fFieldType.assign(fFieldCount, TSQLTableFieldType{});
  if (!fQueryColumnTypes.empty()) {
    // Checked here because the types may be supplied after the text was parsed. The known flag is
    // still false when this throws, so each later request for a type throws as well.
    if (fQueryColumnTypes.size() != fFieldCount)
      throw CreateUTF8<ESQLTableException>(
          "%.CreateWithColumnTypes() called with % column types, whereas the result has % "
          "columns",
          {ClassName(), fQueryColumnTypes.size(), fFieldCount});
    for (uint32_t f = 0; f < fFieldCount; f++) {
      fFieldType[f].ContentType = fQueryColumnTypes[f];
      fFieldType[f].ContentDB = SQLFieldTypeToDBType(fQueryColumnTypes[f]);
    }
  } else {
    for (uint32_t f = 0; f < fFieldCount; f++) GuessFieldType(int(f), fFieldType[f]);
  }
  // Nullable columns are handled as variants from here on, so GetVariant and the comparisons need
  // no case of their own for them.
  for (auto& t : fFieldType)
    if (t.ContentType == sftNullable) t.ContentType = sftVariant;
  fFieldTypesKnown = true;
}

TSQLFieldType TSQLTable::FieldType(int Field) const {
  if (Field < 0 || uint32_t(Field) >= fFieldCount) return sftUnknown;
  InitFieldTypes();
  return fFieldType[size_t(Field)].ContentType;
}

// For a bad index this returns a shared default entry, which makes chained reads possible without
// a test. A reference to a real column points into the type array and does not outlive a change of
// the columns.
const TSQLTableFieldType& TSQLTable::FieldTypeInfo(int Field) const {
  static const TSQLTableFieldType none;
  if (Field < 0 || uint32_t(Field) >= fFieldCount) return none;
  InitFieldTypes();
  return fFieldType[size_t(Field)];
}

void TSQLTable::SetFieldType(int Field, TSQLFieldType aFieldType, int TableIndex,
                             int32_t FieldSize, const TTypeInfo* aFieldTypeInfo) {
  if (Field < 0 || uint32_t(Field) >= fFieldCount) return;
  // The types must be filled in before one is replaced. Otherwise the first later request would
  // run the initialisation and overwrite the value set here.
  InitFieldTypes();
  TSQLTableFieldType& t = fFieldType[size_t(Field)];
  t.ContentType = aFieldType;
  t.TableIndex = TableIndex;
  t.ContentSize = FieldSize;
  t.ContentTypeInfo = aFieldTypeInfo;
  t.ContentDB = SQLFieldTypeToDBType(aFieldType);
}

// Gives null when the column came from no known class, for instance when its type was guessed from
// the cells.
const TClassInfo* TSQLTable::FieldTable(int Field) const {
  int i = FieldTypeInfo(Field).TableIndex;
  return i >= 0 && size_t(i) < fQueryTables.size() ? fQueryTables[size_t(i)] : nullptr;
}

// Lengths are counted in code points, not bytes. Null cells add nothing but still count as rows:
// lengths 4, null and 5 give 9 / 3 = 3.
int TSQLTable::FieldLengthMean(int Field) const {
  if (Field < 0 || uint32_t(Field) >= fFieldCount || fRowCount == 0) return 0;
  size_t sum = 0;
  for (int r = 1; r <= fRowCount; r++)
    if (const char* c = Cell(r, Field)) sum += Utf8CodePointCount(c);
  return int(sum / size_t(fRowCount));
}

int TSQLTable::FieldLengthMax(int Field) const {
  if (Field < 0 || uint32_t(Field) >= fFieldCount) return 0;
  size_t m = 0;
  for (int r = 1; r <= fRowCount; r++)
    if (const char* c = Cell(r, Field)) m = std::max(m, Utf8CodePointCount(c));
  return int(m);
}

// --- cells ----------------------------------------------------------------------------

const char* TSQLTable::Get(int Row, int Field) const {
  // Row 0 is accepted and gives the column name. A null result means either a null cell or a
  // position outside the table; callers that must tell them apart have to check the range
  // themselves.
  if (Row < 0 || Row > fRowCount || Field < 0 || uint32_t(Field) >= fFieldCount) return nullptr;
  return Cell(Row, Field);
}

// A null cell and an empty text both come back as an empty string; use Get to tell them apart.
RawUTF8 TSQLTable::GetU(int Row, int Field) const {
  const char* c = Get(Row, Field);
  return c ? RawUTF8(c) : RawUTF8();
}

WinAnsiString TSQLTable::GetA(int Row, int Field) const { return Utf8ToWinAnsi(GetU(Row, Field)); }

KavUnicode TSQLTable::GetS(int Row, int Field) const { return Utf8ToKavUnicode(GetU(Row, Field)); }

// Keeps the low 32 bits of the value: 4294967297 gives 1. IDs should be read with GetAsInt64 or
// GetID.
int32_t TSQLTable::GetAsInteger(int Row, int Field) const { return int32_t(GetAsInt64(Row, Field)); }

int64_t TSQLTable::GetAsInt64(int Row, int Field) const {
  const char* c = Get(Row, Field);
  if (!c) return 0;
  // JSON booleans are kept as their literal text, which is no number, so "true" needs its own test
  // to count as 1.
  if (strcmp(c, "true") == 0) return 1;
  return TextToInt64(c);
}

double TSQLTable::GetAsFloat(int Row, int Field) const {
  const char* c = Get(Row, Field);
  return c ? TextToDouble(c) : 0;
}

Currency TSQLTable::GetAsCurrency(int Row, int Field) const {
  const char* c = Get(Row, Field);
  return Currency::FromRaw(c ? TextToCurrency64(c) : 0);
}

TDateTime TSQLTable::GetAsDateTime(int Row, int Field) const {
  const char* c = Get(Row, Field);
  if (!c) return TDateTime(0);
  TSQLFieldType k = FieldType(Field);
  // These three kinds hold an encoded integer instead of ISO-8601 text, and the column type is
  // what tells them apart here.
  if (k == sftTimeLog || k == sftModTime || k == sftCreateTime)
    return TimeLogToDateTime(TTimeLog(TextToInt64(c)));
  return ParseIso8601DateTime(c, strlen(c));
}

TDateTime TSQLTable::GetDateTime(int Row, int Field) const { return GetAsDateTime(Row, Field); }

TTimeLog TSQLTable::GetTimeLog(int Row, int Field) const {
  const char* c = Get(Row, Field);
  if (!c) return TTimeLog(0);
  // Decides by the text and not by the column type: digits with an optional sign are an encoded
  // value, everything else is parsed as ISO-8601.
  if (IsIntegerText(c)) return TTimeLog(TextToInt64(c));
  return ParseIso8601TimeLog(c, strlen(c));
}

RawByteString TSQLTable::GetBlob(int Row, int Field) const {
  const char* c = Get(Row, Field);
  RawByteString result;
  if (c) TextToBinary(c, result);
  return result;
}

// Converts by column type, so that all cells of a column normally give the same kind of variant. A
// null cell or a position outside the table gives a null variant, whatever the type.
void TSQLTable::GetVariant(int Row, int Field, Variant& Value) const {
  Value.Clear();
  const char* c = Get(Row, Field);
  if (!c) {
    Value = Variant::Null();
    return;
  }
  switch (FieldType(Field)) {
    case sftUTF8Text:
    case sftAnsiText:
      Value = Variant(c);
      break;
    case sftBoolean:
      // "0", "false" and an empty text are false, and any other text is true.
      Value = Variant(!(strcmp(c, "0") == 0 || strcmp(c, "false") == 0 || !*c));
      break;
    case sftFloat:
      Value = Variant(TextToDouble(c));
      break;
    case sftCurrency:
      Value = Variant(Currency::FromRaw(TextToCurrency64(c)));
      break;
    case sftDateTime:
      Value = Variant(ParseIso8601DateTime(c, strlen(c)));
      break;
    case sftBlob:
    case sftBlobCustom: {
      // The cell holds the text form of the blob, so it is decoded to its bytes first.
      RawByteString bytes = GetBlob(Row, Field);
      Value = Variant(std::string_view(bytes));
      break;
    }
    case sftVariant:
    case sftObject:
    case sftUTF8Custom:
    case sftBlobDynArray:
      // A leading brace or bracket marks an object or array, which becomes a document. For a
      // simple value, the flag passed on tells whether the column held JSON strings, so that a
      // quoted "12" can be told from a bare 12.
      if (*c == '{' || *c == '[')
        Value = TDocVariant::NewJSON(c, JSON_OPTIONS_FAST);
      else
        TypeJSONItem(Value, c, FieldParsedAsString(Field));
      break;
    case sftUnknown:
      TypeJSONItem(Value, c, FieldParsedAsString(Field));
      break;
    default:
      // The remaining kinds, such as enumerations, sets, record references and encoded times, are
      // stored as integers and returned as such.
      Value = Variant(TextToInt64(c));
  }
}

Variant TSQLTable::GetValue(int Row, int Field) const {
  Variant v;
  GetVariant(Row, Field, v);
  return v;
}

RawUTF8 TSQLTable::GetCaption(int Row, int Field) const { return ExpandAsString(Row, Field); }

// Gives the text meant for display: names for enumerations and sets, readable dates, and a split
// form for record references. Kinds without a special form, and enumerations lacking type
// information, return the cell's own text.
RawUTF8 TSQLTable::ExpandAsString(int Row, int Field) const {
  const char* c = Get(Row, Field);
  if (!c) return {};
  // The header row holds column names, which must not be converted as if they were values of the
  // column.
  if (Row == 0) return c;
  const TSQLTableFieldType& t = FieldTypeInfo(Field);
  switch (t.ContentType) {
    case sftEnumerate:
      if (t.ContentTypeInfo && t.ContentTypeInfo->Enum)
        return RawUTF8(t.ContentTypeInfo->Enum->NameOf(TextToInt64(c)));
      break;
    case sftSet:
      if (t.ContentTypeInfo && t.ContentTypeInfo->Enum) {
        uint64_t bits = uint64_t(TextToInt64(c));
        RawUTF8 result;
        const auto& names = t.ContentTypeInfo->Enum->Names;
        // Bit i stands for name i: a value of 5, binary 101, lists the first and third names
        // joined by a comma. The limit of 64 keeps the shift within the width of the integer. No
        // bit set gives an empty text.
        for (size_t i = 0; i < names.size() && i < 64; i++)
          if ((bits >> i) & 1) {
            if (!result.empty()) result += ',';
            result += names[i];
          }
        return result;
      }
      break;
    case sftBoolean:
      return GetAsInt64(Row, Field) ? "true" : "false";
    case sftDateTime:
      return DateTimeToIsoText(GetAsDateTime(Row, Field));
    case sftTimeLog:
    case sftModTime:
    case sftCreateTime:
      return TTimeLogBits{TTimeLog(TextToInt64(c))}.Text(true, ' ');
    case sftRecord: {  // ID x 64 + table index
      int64_t v = TextToInt64(c);
      if (v == 0) return {};
      // For 645 the low six bits are 5 and 645 >> 6 is 10, so the text is "5 10": table index
      // first, then the ID.
      return FormatUTF8("% %", {int(v & 63), v >> 6});
    }
    default:
      break;
  }
  return c;
}

// --- rows and IDs ----------------------------------------------------------------------

void TSQLTable::IDColumnHide() {
  // Does nothing without an ID column, when it is already hidden, or when it is the sole column,
  // since hiding that one would leave rows with no cells.
  if (fFieldIndexID < 0 || !fIDColumn.empty() || fFieldCount < 2) return;
  uint32_t id = uint32_t(fFieldIndexID);
  fIDColumnName = fResults[id] ? fResults[id] : "ID";
  fIDColumn.resize(size_t(fRowCount));
  for (int r = 1; r <= fRowCount; r++) {
    const char* c = Cell(r, int(id));
    // Row r is stored at r - 1, because the header has no ID. A null ID is kept as 0.
    fIDColumn[size_t(r - 1)] = c ? TextToInt64(c) : 0;
  }
  std::vector<char*> results;
  // Built apart and swapped in at the end: Cell works out positions from the old column count, so
  // that count must not change while the cells are copied.
  results.reserve(size_t(fRowCount + 1) * (fFieldCount - 1));
  for (int r = 0; r <= fRowCount; r++)
    for (uint32_t f = 0; f < fFieldCount; f++)
      if (f != id) results.push_back(Cell(r, int(f)));
  std::vector<TSQLTableFieldType> types;
  // Types and string flags are kept by column number, so the same entry has to leave each list or
  // the columns after the ID would read their neighbour's data.
  if (fFieldTypesKnown)
    for (uint32_t f = 0; f < fFieldCount; f++)
      if (f != id) types.push_back(fFieldType[f]);
  std::vector<bool> parsed;
  for (uint32_t f = 0; f < fFieldCount; f++)
    if (f != id) parsed.push_back(fFieldParsedAsString[f]);
  std::vector<TID> hidden = std::move(fIDColumn);
  fResults = std::move(results);
  fFieldCount--;
  fFieldParsedAsString = std::move(parsed);
  // From here on GetID takes its values from the hidden list instead of a column.
  fFieldIndexID = -1;
  fIDColumn = std::move(hidden);
  // The index holds the former column numbers and is rebuilt at the next look-up by name.
  fFieldNameOrder.clear();
  if (fFieldTypesKnown) fFieldType = std::move(types);
}

TID TSQLTable::IDColumnHiddenValue(int Row) const {
  return Row >= 1 && size_t(Row) <= fIDColumn.size() ? fIDColumn[size_t(Row - 1)] : TID(0);
}

TID TSQLTable::GetID(int Row) const {
  // The hidden list goes first, as after IDColumnHide there is no ID column left to read.
  if (!fIDColumn.empty()) return IDColumnHiddenValue(Row);
  if (fFieldIndexID < 0) return 0;
  return GetAsInt64(Row, fFieldIndexID);
}

// Bit 0 stands for row 1. A bit list shorter than the table leaves the remaining rows unselected.
void TSQLTable::IDArrayFromBits(const std::vector<bool>& Bits, std::vector<TID>& IDs) const {
  IDs.clear();
  for (int r = 1; r <= fRowCount && size_t(r - 1) < Bits.size(); r++)
    if (Bits[size_t(r - 1)]) IDs.push_back(GetID(r));
}

// The reverse of IDArrayFromBits. IDs that are not in the table are ignored, and each ID costs a
// scan of the rows, which adds up for long lists.
void TSQLTable::IDArrayToBits(std::vector<bool>& Bits, const std::vector<TID>& IDs) const {
  Bits.assign(size_t(fRowCount), false);
  for (TID id : IDs) {
    int r = RowFromID(id);
    if (r > 0) Bits[size_t(r - 1)] = true;
  }
}

// Returns 0 when the ID is absent; that can serve as "none" because row 0 is the header. The ID is
// compared row by row, so this works whether or not the column is hidden.
int TSQLTable::RowFromID(TID aID) const {
  for (int r = 1; r <= fRowCount; r++)
    if (GetID(r) == aID) return r;
  return 0;
}

bool TSQLTable::DeleteRow(int Row) {
  if (Row < 1 || Row > fRowCount) return false;
  // The header takes the first fFieldCount entries, so data row r starts at r * fFieldCount: with
  // 3 columns, row 2 covers entries 6 to 8.
  auto first = fResults.begin() + ptrdiff_t(size_t(Row) * fFieldCount);
  fResults.erase(first, first + ptrdiff_t(fFieldCount));
  // The hidden IDs run parallel to the rows and have to lose the same one, or every row after it
  // would report a wrong ID.
  if (!fIDColumn.empty()) fIDColumn.erase(fIDColumn.begin() + (Row - 1));
  fRowCount--;
  // Keeps the cursor inside the table. When the last remaining row goes it becomes 0, the state
  // before any Step.
  if (fStepRow > fRowCount) fStepRow = fRowCount;
  return true;
}

int TSQLTable::SearchValue(std::string_view Value, int StartRow, int Field,
                           bool CaseSensitive) const {
  if (Field < 0 || uint32_t(Field) >= fFieldCount) return 0;
  // StartRow itself is searched, so pass the row after a hit to find the next one. The header is
  // skipped even for a start of 0.
  for (int r = std::max(StartRow, 1); r <= fRowCount; r++) {
    const char* c = Cell(r, Field);
    // Nulls do not match anything, not even an empty Value.
    if (!c) continue;
    if (CaseSensitive ? Value == c : Utf8CompareIgnoreCase(Value, c) == 0) return r;
  }
  return 0;
}

int TSQLTable::SearchFieldEquals(std::string_view Value, int FieldIndex, int StartRow,
                                 bool CaseSensitive) const {
  return SearchValue(Value, StartRow, FieldIndex, CaseSensitive);
}

// --- cursor ------------------------------------------------------------------------------

bool TSQLTable::Step(bool SeekFirst, Variant* RowVariant) {
  // Done before the cursor moves, and also when the call then returns false.
  if (RowVariant) SetRowVariant(*RowVariant, *this);
  if (SeekFirst) fStepRow = 0;
  // At the end the cursor stays on the last row, so the field readers keep working there. On an
  // empty table it stays 0.
  if (fStepRow >= fRowCount) return false;
  fStepRow++;
  return true;
}

// Reads from the row reached by Step. A null return is a null value; a bad index or a missing Step
// is reported by exception instead.
const char* TSQLTable::FieldBuffer(int FieldIndex) const {
  if (FieldIndex < 0 || uint32_t(FieldIndex) >= fFieldCount)
    throw CreateUTF8<ESQLTableException>("%.FieldBuffer(%): invalid index",
                                         {ClassName(), FieldIndex});
  if (fStepRow == 0)
    throw CreateUTF8<ESQLTableException>("%.FieldBuffer(%): no previous Step",
                                         {ClassName(), FieldIndex});
  return Cell(fStepRow, FieldIndex);
}

// The name is looked up at each call, so a loop over many rows does better to find the index once
// and pass that.
const char* TSQLTable::FieldBuffer(std::string_view FieldName) const {
  int f = FieldIndex(FieldName);
  if (f < 0)
    throw CreateUTF8<ESQLTableException>("%.FieldBuffer(%): unknown field",
                                         {ClassName(), FieldName});
  return FieldBuffer(f);
}

// A null value reads as 0, but a wrong index or a missing Step still throws in FieldBuffer.
int64_t TSQLTable::FieldAsInteger(int FieldIndex) const {
  const char* c = FieldBuffer(FieldIndex);
  return c ? TextToInt64(c) : 0;
}
int64_t TSQLTable::FieldAsInteger(std::string_view FieldName) const {
  const char* c = FieldBuffer(FieldName);
  return c ? TextToInt64(c) : 0;
}
double TSQLTable::FieldAsFloat(int FieldIndex) const {
  const char* c = FieldBuffer(FieldIndex);
  return c ? TextToDouble(c) : 0;
}
double TSQLTable::FieldAsFloat(std::string_view FieldName) const {
  const char* c = FieldBuffer(FieldName);
  return c ? TextToDouble(c) : 0;
}

Variant TSQLTable::Field(int FieldIndex) const {
  if (FieldIndex < 0 || uint32_t(FieldIndex) >= fFieldCount)
    throw CreateUTF8<ESQLTableException>("%.Field(%): invalid index", {ClassName(), FieldIndex});
  if (fStepRow == 0)
    throw CreateUTF8<ESQLTableException>("%.Field(%): no previous Step",
                                         {ClassName(), FieldIndex});
  // Goes through the column type, whereas FieldBuffer hands out the bare text.
  return GetValue(fStepRow, FieldIndex);
}

Variant TSQLTable::Field(std::string_view FieldName) const {
  int f = FieldIndex(FieldName);
  if (f < 0)
    throw CreateUTF8<ESQLTableException>("%.Field(%): unknown field", {ClassName(), FieldName});
  return Field(f);
}

// --- sorting -------------------------------------------------------------------------------

int TSQLTable::CompareCells(TSQLFieldType Kind, const char* a, const char* b) const {
  // The same pointer means the same text, and it also covers two nulls. After this line at most
  // one side is null, and that side sorts first.
  if (a == b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  auto three = [](auto x, auto y) { return (x > y) - (x < y); };
  switch (Kind) {
    case sftEnumerate:
    case sftSet:
      return three(uint32_t(TextToInt64(a)), uint32_t(TextToInt64(b)));
    case sftRecord: {
      int64_t x = TextToInt64(a), y = TextToInt64(b);
      // The low six bits are the table index, so references are grouped by table before ID. 129
      // (table 1, ID 2) sorts before 66 (table 2, ID 1), although its number is larger. Within one
      // table the whole values differ by ID alone, so comparing them is enough.
      int c = three(x & 63, y & 63);
      return c ? c : three(x, y);
    }
    case sftBoolean: {
      auto truth = [](const char* s) { return !(!*s || strcmp(s, "0") == 0 || strcmp(s, "false") == 0); };
      return three(truth(a), truth(b));
    }
    case sftFloat: {
      int ea = 0, eb = 0;
      double x = TextToDoubleChecked(a, ea), y = TextToDoubleChecked(b, eb);
      if (!ea && !eb) return three(x, y);
      return Utf8CompareIgnoreCase(a, b);
    }
    case sftDateTime: {
      TTimeLog x = ParseIso8601TimeLog(a, strlen(a)), y = ParseIso8601TimeLog(b, strlen(b));
      if (x.Value && y.Value) return three(x.Value, y.Value);
      return Utf8CompareIgnoreCase(a, b);
    }
    case sftCurrency:
      return three(TextToCurrency64(a), TextToCurrency64(b));
    default:
      // Compared as numbers, since as text "10" would sort before "9".
      if (IsIntegerLikeFieldType(Kind)) return three(TextToInt64(a), TextToInt64(b));
      return Utf8CompareIgnoreCase(a, b);
  }
}

// Rebuilds the pointer array from the new order in one pass; the header was copied first and stays
// row 0. With order 3, 1, 2 a current row of 1 becomes 2, as old row 1 is now in second place.
void TSQLTable::ApplySort(std::vector<int>& order, int* PCurrentRow) {
  // order holds the rows 1..n in their new order: move the row pointers
  std::vector<char*> results(fResults.begin(), fResults.begin() + ptrdiff_t(fFieldCount));
  results.reserve(fResults.size());
  std::vector<TID> ids;
  int newCurrent = 0;
  for (size_t i = 0; i < order.size(); i++) {
    int r = order[i];
    for (uint32_t f = 0; f < fFieldCount; f++) results.push_back(Cell(r, int(f)));
    // The hidden IDs are moved by the same order, so that row and ID stay together.
    if (!fIDColumn.empty()) ids.push_back(fIDColumn[size_t(r - 1)]);
    if (PCurrentRow && *PCurrentRow == r) newCurrent = int(i) + 1;
  }
  fResults = std::move(results);
  if (!fIDColumn.empty()) fIDColumn = std::move(ids);
  // A current row that is not among the data rows, such as 0, comes back as 0.
  if (PCurrentRow) *PCurrentRow = newCurrent;
}

// Sorts by one column and remembers how, so that UpdateFrom can sort fresh content in the same
// way. An invalid column or an empty table leaves everything as it was, the remembered sort
// included.
void TSQLTable::SortFields(int Field, bool Asc, int* PCurrentRow, TSQLFieldType aFieldType,
                           TSQLTableCompare CustomCompare) {
  if (Field < 0 || uint32_t(Field) >= fFieldCount || fRowCount < 1) return;
  TSQLFieldType kind = aFieldType == sftUnknown ? FieldType(Field) : aFieldType;
  std::vector<int> order(static_cast<size_t>(fRowCount));
  std::iota(order.begin(), order.end(), 1);
  // Row numbers are sorted, not rows, and the cells are read through them, so fResults must not
  // change until ApplySort runs. Being stable, the sort keeps equal rows in their former order.
  std::stable_sort(order.begin(), order.end(), [&](int x, int y) {
    const char* a = Cell(x, Field);
    const char* b = Cell(y, Field);
    int c = CustomCompare ? CustomCompare(a, b) : CompareCells(kind, a, b);
    // Descending order turns the test round instead of reversing the result, so equal rows keep
    // their order in this direction too.
    return Asc ? c < 0 : c > 0;
  });
  ApplySort(order, PCurrentRow);
  fSortParams.Fields = {Field};
  fSortParams.Asc = {Asc};
  // The type as requested is stored, not the one resolved above: an unknown type is then worked
  // out again from the new content after a refresh.
  fSortParams.FieldType = aFieldType;
  // Moved last, because the comparison during the sort still uses the function.
  fSortParams.Custom = std::move(CustomCompare);
}

// Sorts by several columns, the first being the most significant. One invalid column number
// cancels the whole sort.
void TSQLTable::SortFields(const std::vector<int>& Fields, const std::vector<bool>& Asc,
                           int* PCurrentRow) {
  if (Fields.empty() || fRowCount < 1) return;
  for (int f : Fields)
    if (f < 0 || uint32_t(f) >= fFieldCount) return;
  std::vector<TSQLFieldType> kinds;
  // Resolved once beforehand, as the comparison runs many times for each row.
  for (int f : Fields) kinds.push_back(FieldType(f));
  std::vector<int> order(static_cast<size_t>(fRowCount));
  std::iota(order.begin(), order.end(), 1);
  std::stable_sort(order.begin(), order.end(), [&](int x, int y) {
    for (size_t i = 0; i < Fields.size(); i++) {
      int c = CompareCells(kinds[i], Cell(x, Fields[i]), Cell(y, Fields[i]));
      // The first column that differs decides, each with its own direction. Columns beyond the end
      // of Asc are ascending.
      if (c) return (i < Asc.size() ? Asc[i] : true) ? c < 0 : c > 0;
    }
    return false;
  });
  ApplySort(order, PCurrentRow);
  fSortParams.Fields = Fields;
  fSortParams.Asc = Asc;
  fSortParams.FieldType = sftUnknown;
  // Clears a comparison left by an earlier single-column sort, which must not be applied at the
  // next refresh.
  fSortParams.Custom = nullptr;
}

// --- output ---------------------------------------------------------------------------------

bool TSQLTable::CellNeedsQuotes(int Field, const char* Text) const {
  // A text column stays text, even when a value looks like a number, and a
  // numeric column is written bare only when its text really is a number.
  if (FieldParsedAsString(Field)) return true;
  // With neither query classes nor declared types the column would have to be guessed from its
  // cells; unless that has already been done, the text of each cell decides by itself.
  TSQLDBFieldType db = fFieldTypesKnown || !fQueryTables.empty() || !fQueryColumnTypes.empty()
                           ? FieldTypeInfo(Field).ContentDB
                           : ftUnknown;
  if (IsTextDBFieldType(db) || db == ftBlob) return true;
  return NeedsJSONQuotes(Text);
}

// Writes rows RowFirst to RowLast, both included. Expand gives an array of objects; otherwise the
// names and values follow each other in one flat array, the form ParseNotExpanded reads.
void TSQLTable::GetJSONValues(TTextWriter& W, bool Expand, int RowFirst, int RowLast) const {
  if (RowFirst < 1) RowFirst = 1;
  // Zero or a row beyond the end means up to the last row.
  if (RowLast <= 0 || RowLast > fRowCount) RowLast = fRowCount;
  // Also taken when there are columns but no rows in the range; the column names are then not
  // written. Both texts parse back as an empty table.
  if (fFieldCount == 0 || RowFirst > RowLast) {
    if (Expand) {
      W.Add('[', ']');
    } else {
      W.AddString("{\"fieldCount\":0,\"values\":[],\"rowCount\":0}");
    }
    W.Add('\n');
    return;
  }
  int rows = RowLast - RowFirst + 1;
  auto writeCell = [&](int r, int f) {
    RawUTF8 exported;
    // What the callback supplies is written as it stands, so it has to be valid JSON, with its own
    // quotes if it is a string.
    if (OnExportValue && OnExportValue(r, f, exported)) {
      W.AddString(exported);
      return;
    }
    const char* c = Cell(r, f);
    if (!c) {
      W.AddShort("null");
    } else if (CellNeedsQuotes(f, c)) {
      W.Add('"');
      W.AddJSONEscape(c, 0);
      W.Add('"');
    } else {
      W.AddNoJSONEscape(c, strlen(c));
    }
  };
  if (Expand) {
    // The names are quoted and escaped once, as each row repeats them.
    std::vector<RawUTF8> prefixes;
    for (uint32_t f = 0; f < fFieldCount; f++) {
      RawUTF8 name = Cell(0, int(f)) ? Cell(0, int(f)) : "";
      prefixes.push_back(QuoteJSONText(name) + ":");
    }
    W.Add('[');
    for (int r = RowFirst; r <= RowLast; r++) {
      W.Add('{');
      for (uint32_t f = 0; f < fFieldCount; f++) {
        W.AddString(prefixes[f]);
        writeCell(r, int(f));
        W.Add(',');
      }
      // Each cell adds a comma after itself, so the last one is taken back before the object
      // closes.
      W.CancelLastComma();
      W.Add('}', ',');
    }
    W.CancelLastComma();
    W.Add(']');
  } else {
    W.AddShort("{\"fieldCount\":");
    W.Add(int64_t(fFieldCount));
    // The count covers the rows written here, not the whole table. Placed ahead of the values, it
    // spares the reader from having to look for it or count.
    W.AddShort(",\"rowCount\":");
    W.Add(int64_t(rows));
    W.AddShort(",\"values\":[");
    for (uint32_t f = 0; f < fFieldCount; f++) {
      W.Add('"');
      W.AddJSONEscape(Cell(0, int(f)) ? Cell(0, int(f)) : "", 0);
      W.Add('"', ',');
    }
    for (int r = RowFirst; r <= RowLast; r++)
      for (uint32_t f = 0; f < fFieldCount; f++) {
        writeCell(r, int(f));
        W.Add(',');
      }
    W.CancelLastComma();
    W.Add(']', '}');
  }
  W.Add('\n');
}

RawUTF8 TSQLTable::GetJSONValues(bool Expand, int RowFirst, int RowLast) const {
  auto W = TTextWriter::CreateOwnedStream(65536);
  GetJSONValues(*W, Expand, RowFirst, RowLast);
  return W->Text();
}

// The header line is written whatever the range is. A null cell gives an empty field, just as an
// empty text does.
RawUTF8 TSQLTable::GetCSVValues(bool Tab, char CommaSep, bool AddBOM, int RowFirst,
                                int RowLast) const {
  char sep = Tab ? '\t' : CommaSep;
  if (RowFirst < 0) RowFirst = 0;
  if (RowLast <= 0 || RowLast > fRowCount) RowLast = fRowCount;
  auto W = TTextWriter::CreateOwnedStream(65536);
  if (AddBOM) W->AddShort("\xEF\xBB\xBF");
  auto cell = [&](const char* c) {
    if (!c) return;
    std::string_view s(c);
    // A field that contains the separator, a quote or a line break is enclosed in quotes, and its
    // quotes are doubled: a"b becomes "a""b".
    if (s.find_first_of(std::string_view(&sep, 1)) != std::string_view::npos ||
        s.find_first_of("\"\r\n") != std::string_view::npos) {
      W->Add('"');
      for (char ch : s) {
        if (ch == '"') W->Add('"');
        W->Add(ch);
      }
      W->Add('"');
    } else {
      W->AddString(s);
    }
  };
  for (int r = 0; r <= RowLast; r++) {
    // Row 0 passes this test even when RowFirst is higher, which is what keeps the column names in
    // the output.
    if (r > 0 && r < RowFirst) continue;
    for (uint32_t f = 0; f < fFieldCount; f++) {
      if (f) W->Add(sep);
      cell(Cell(r, int(f)));
    }
    W->Add('\r', '\n');
  }
  return W->Text();
}

RawUTF8 TSQLTable::GetHtmlTable(std::string_view Header) const {
  auto W = TTextWriter::CreateOwnedStream(65536);
  W->AddShort("<html>");
  W->AddString(Header);
  W->AddShort("<body>\n<table>\n");
  for (int r = 0; r <= fRowCount; r++) {
    W->AddShort("<tr>");
    for (uint32_t f = 0; f < fFieldCount; f++) {
      W->AddShort(r == 0 ? "<th>" : "<td>");
      // Null cells still get their tags, which keeps the columns aligned.
      if (const char* c = Cell(r, int(f))) W->AddHtmlEscape(c);
      W->AddShort(r == 0 ? "</th>" : "</td>");
    }
    W->AddShort("</tr>\n");
  }
  W->AddShort("</table>\n</body></html>");
  return W->Text();
}

// Writes the schema first, then the rows. Attributes are called f0, f1 and so on, and the schema
// ties each of them to the real name, so column names need not be valid XML attribute names.
RawUTF8 TSQLTable::GetMSRowSetValues() const {
  auto W = TTextWriter::CreateOwnedStream(65536);
  W->AddShort(
      "<xml xmlns:s=\"uuid:BDC6E3F0-6DA3-11d1-A2A3-00AA00C14882\" "
      "xmlns:dt=\"uuid:C2F41010-65B3-11d1-A29F-00AA00C14882\" "
      "xmlns:rs=\"urn:schemas-microsoft-com:rowset\" xmlns:z=\"#RowsetSchema\">\n"
      "<s:Schema id=\"RowsetSchema\"><s:ElementType name=\"row\" content=\"eltOnly\">\n");
  for (uint32_t f = 0; f < fFieldCount; f++) {
    W->AddShort("<s:AttributeType name=\"f");
    W->Add(int64_t(f));
    W->AddShort("\" rs:name=\"");
    if (const char* c = Cell(0, int(f))) W->AddXmlEscape(c);
    W->AddShort("\"/>\n");
  }
  W->AddShort("</s:ElementType></s:Schema>\n<rs:data>\n");
  for (int r = 1; r <= fRowCount; r++) {
    W->AddShort("<z:row ");
    for (uint32_t f = 0; f < fFieldCount; f++) {
      const char* c = Cell(r, int(f));
      // A null is expressed by leaving the attribute out; an empty text is written as an empty
      // attribute, so the two remain distinct.
      if (!c) continue;
      W->Add('f');
      W->Add(int64_t(f));
      W->AddShort("=\"");
      W->AddXmlEscape(c);
      W->AddShort("\" ");
    }
    W->AddShort("/>\n");
  }
  W->AddShort("</rs:data>\n</xml>");
  return W->Text();
}

RawUTF8 TSQLTable::GetODSDocument() const {
  auto W = TTextWriter::CreateOwnedStream(65536);
  W->AddShort(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
      "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
      "office:version=\"1.2\" office:mimetype=\"application/vnd.oasis.opendocument.spreadsheet\">"
      "<office:body><office:spreadsheet><table:table table:name=\"Sheet1\">\n");
  for (int r = 0; r <= fRowCount; r++) {
    W->AddShort("<table:table-row>");
    for (uint32_t f = 0; f < fFieldCount; f++) {
      const char* c = Cell(r, int(f));
      // A cell is numeric when its column is not text and its own text is a valid number. The
      // header is excluded, as a column name could look like a number too.
      bool number = r > 0 && c && !CellNeedsQuotes(int(f), c) && IsJSONNumber(c);
      if (number) {
        W->AddShort("<table:table-cell office:value-type=\"float\" office:value=\"");
        W->AddString(c);
        W->AddShort("\"><text:p>");
      } else {
        W->AddShort("<table:table-cell office:value-type=\"string\"><text:p>");
      }
      if (c) W->AddXmlEscape(c);
      W->AddShort("</text:p></table:table-cell>");
    }
    W->AddShort("</table:table-row>\n");
  }
  W->AddShort("</table:table></office:spreadsheet></office:body></office:document>");
  return W->Text();
}

// Goes through the JSON text, so quoting and the export callback apply here as well.
Variant TSQLTable::ToDocVariant(bool Expand) const {
  return TDocVariant::NewJSON(GetJSONValues(Expand), JSON_OPTIONS_FAST);
}

std::vector<std::unique_ptr<TSQLRecord>> TSQLTable::ToObjectList(
    const TClassInfo* aRecordClass) const {
  std::vector<std::unique_ptr<TSQLRecord>> list;
  // Without a class given, the first query class is used. With neither there is nothing to create,
  // and the list is empty.
  const TClassInfo* cls = aRecordClass ? aRecordClass
                          : fQueryTables.empty() ? nullptr
                                                 : fQueryTables[0];
  if (!cls) return list;
  auto& self = const_cast<TSQLTable&>(*this);
  for (int r = 1; r <= fRowCount; r++) {
    std::unique_ptr<TSQLRecord> rec = TSQLRecord::CreateInstanceOf(*cls);
    rec->FillFrom(self, r);
    list.push_back(std::move(rec));
  }
  return list;
}

// --- TSQLTableJSON --------------------------------------------------------------------------

TSQLTableJSON::TSQLTableJSON(std::string_view aSQL, std::string_view aJSON)
    : TSQLTable({}, aSQL) {
  ParseAndConvert(aJSON);
}

TSQLTableJSON::TSQLTableJSON(std::vector<const TClassInfo*> aQueryTables, std::string_view aSQL,
                             std::string_view aJSON)
    : TSQLTable(std::move(aQueryTables), aSQL) {
  ParseAndConvert(aJSON);
}

std::unique_ptr<TSQLTableJSON> TSQLTableJSON::CreateFromTables(
    std::vector<const TClassInfo*> aQueryTables, std::string_view aSQL, std::string_view aJSON) {
  return std::make_unique<TSQLTableJSON>(std::move(aQueryTables), aSQL, aJSON);
}

std::unique_ptr<TSQLTableJSON> TSQLTableJSON::CreateWithColumnTypes(
    std::vector<TSQLFieldType> aColumnTypes, std::string_view aSQL, std::string_view aJSON) {
  // Parsing does not look at column types, so they can be supplied afterwards. A wrong number of
  // types is reported when a type is first asked for.
  auto t = std::make_unique<TSQLTableJSON>(aSQL, aJSON);
  t->fQueryColumnTypes = std::move(aColumnTypes);
  t->fFieldTypesKnown = false;
  return t;
}

// Copies the text, as parsing works inside the buffer and the cells will point into it. On failure
// the table is empty and fParsedOK is false.
bool TSQLTableJSON::ParseAndConvert(std::string_view aJSON) {
  fPrivateCopy.assign(aJSON.data(), aJSON.size());
  // Taken from the caller's text, since the private copy no longer matches it once parsed.
  // UpdateFrom compares against these.
  fPrivateCopyHash = Crc32c(0, aJSON);
  fPrivateCopyHash2 = Fnv1a32(2166136261u, aJSON.data(), aJSON.size());
  fPrivateCopyLength = aJSON.size();
  // The old pointers refer to the former content of the buffer, so they are dropped before
  // anything else runs.
  ResetResults();
  char* P = fPrivateCopy.data();
  char* End = P + fPrivateCopy.size();
  while (P < End && uint8_t(*P) <= ' ') P++;
  // This exact beginning selects the flat form. Anything else, including an object with a space
  // after the brace, goes to the parser of object arrays.
  constexpr std::string_view header = "{\"fieldCount\":";
  bool ok = size_t(End - P) >= header.size() && memcmp(P, header.data(), header.size()) == 0
                ? ParseNotExpanded(P + header.size(), End)
                : ParseExpanded(P, End);
  if (!ok) ResetResults();
  fParsedOK = ok;
  return ok;
}

namespace {

// Reads unsigned digits, bounded: false on none or beyond the limit.
bool ReadCount(char*& P, char* End, uint64_t limit, uint64_t& value) {
  value = 0;
  if (P >= End || *P < '0' || *P > '9') return false;
  while (P < End && *P >= '0' && *P <= '9') {
    value = value * 10 + uint64_t(*P - '0');
    // Tested after each digit, so the value stays near the limit and a long run of digits cannot
    // overflow it.
    if (value > limit) return false;
    P++;
  }
  return true;
}

// Moves P past the text on a match only, so optional parts can be tried in turn.
bool Expect(char*& P, char* End, std::string_view text) {
  if (size_t(End - P) < text.size() || memcmp(P, text.data(), text.size()) != 0) return false;
  P += text.size();
  return true;
}

}  // namespace

// Reads the flat form: in {"fieldCount":2,"rowCount":1,"values":["ID","Name",1,"a"]} the first two
// values are names and the next two are row 1. Returns false at the first deviation, and nothing
// is stored until the whole text has been accepted.
bool TSQLTableJSON::ParseNotExpanded(char* P, char* End) {
  // Every value takes at least one byte and one separator: the counts of a
  // genuine text cannot exceed its length, so larger ones are refused before
  // anything is allocated.
  const uint64_t textLen = uint64_t(End - P);
  uint64_t fieldCount = 0, rowCount = 0;
  if (!ReadCount(P, End, textLen, fieldCount)) return false;
  bool rowCountKnown = false;
  if (Expect(P, End, ",\"rowCount\":")) {
    if (!ReadCount(P, End, textLen, rowCount)) return false;
    rowCountKnown = true;
  }
  // Without a values array the text is accepted only as a table with no columns.
  if (!Expect(P, End, ",\"values\":[")) return fieldCount == 0;
  if (fieldCount == 0) return true;
  if (!rowCountKnown) {
    // ,"rowCount":N within the last 24 characters
    size_t tail = std::min<size_t>(24, size_t(End - P));
    std::string_view last(End - tail, tail);
    size_t pos = last.rfind(",\"rowCount\":");
    if (pos != std::string_view::npos) {
      // Twelve is the length of ,"rowCount": so q now stands on the first digit.
      char* q = End - tail + pos + 12;
      if (!ReadCount(q, End, textLen, rowCount)) return false;
      rowCountKnown = true;
    } else {
      // count the values up to the closing "]"
      uint64_t values = 0;
      // Last resort: a separate pointer walks over the values without changing them, so that the
      // real parsing can still start at P.
      const char* q = P;
      while (q < End) {
        while (q < End && uint8_t(*q) <= ' ') q++;
        if (q < End && *q == ']') break;
        const char* next = SkipJSONValue(q);
        if (!next || next >= End) return false;
        values++;
        q = next;
        if (*q == ',') q++;
        else if (*q == ']') break;
        else return false;
      }
      // The names alone need fieldCount values. This also keeps the subtraction below from going
      // under zero.
      if (values < fieldCount) return false;
      // One row's worth of values is the names: six values in two columns make 6 / 2 - 1 = 2 rows.
      rowCount = values / fieldCount - 1;
    }
  }
  uint64_t cells = (rowCount + 1) * fieldCount;  // both bounded by the length: no overflow
  // N values take at least N bytes and N - 1 commas, so four cells need 7 bytes, and 4 * 2 is
  // still within 7 + 1. Row numbers are plain ints, hence the second limit.
  if (cells * 2 > textLen + 1 || rowCount > uint64_t(INT32_MAX)) return false;
  std::vector<char*> results(size_t(cells), nullptr);
  std::vector<bool> parsedAsString(size_t(fieldCount), false);
  for (uint64_t i = 0; i < cells; i++) {
    if (!P || P >= End) return false;  // the text ended early
    TJSONValue v;
    if (!ParseJSONValue(P, v, true)) return false;
    // The names are always strings and say nothing about the column. One quoted value in any data
    // row marks the whole column as text.
    if (v.Kind == TJSONValueKind::jvkString && i >= fieldCount)
      parsedAsString[size_t(i % fieldCount)] = true;
    if (v.Kind != TJSONValueKind::jvkNull) {
      if (!v.Text) return false;
      results[size_t(i)] = v.Text;
    } else if (i < fieldCount) {
      return false;  // a column name cannot be null
    }
    // Each value but the last must be followed by a comma, otherwise the array held fewer values
    // than announced.
    if (i + 1 < cells && v.EndOfObject != ',') return false;
    P = v.Next;
  }
  SetResults(std::move(results), int(rowCount), uint32_t(fieldCount));
  // Assigned after SetResults, which sized the flags as all false.
  fFieldParsedAsString = std::move(parsedAsString);
  return true;
}

// Reads an array of objects. The first object sets the columns, and every later one must have the
// same names in the same order. Text before the first bracket is skipped.
bool TSQLTableJSON::ParseExpanded(char* P, char* End) {
  while (P < End && *P != '[') P++;
  if (P >= End) return false;
  P++;
  while (P < End && uint8_t(*P) <= ' ') P++;
  if (P < End && *P == ']') return true;  // [] : an empty table
  std::vector<char*> results;
  std::vector<bool> parsedAsString;
  uint32_t fieldCount = 0;
  int rows = 0;
  std::vector<RawUTF8> names;
  while (true) {
    while (P < End && uint8_t(*P) <= ' ') P++;
    // Also reached after a comma between objects, so a trailing comma before the closing bracket
    // is refused.
    if (P >= End || *P != '{') return false;
    P++;
    size_t fieldsInRow = 0;
    bool first = rows == 0;
    while (true) {
      while (P < End && uint8_t(*P) <= ' ') P++;
      if (first && fieldsInRow == 0 && P < End && *P == '}') return false;  // no column
      size_t nameLen = 0;
      char* name = ReadJSONName(P, &nameLen);
      if (!name || !P) return false;
      if (first) {
        names.emplace_back(name, nameLen);
        // While the first object is read, names and values alternate in this array; it is sorted
        // out when the object ends.
        results.push_back(name);
        parsedAsString.push_back(false);
      } else if (fieldsInRow >= fieldCount || !SameIdentifier(std::string_view(name, nameLen),
                                                              names[fieldsInRow])) {
        // a value would land in another column
        return false;
      }
      TJSONValue v;
      if (!ParseJSONValue(P, v, true)) return false;
      if (first) {
        // the value of the first row comes after the names: kept aside below
      }
      // The index is in range: the first object adds a flag with each name, and later ones were
      // checked against fieldCount above.
      if (v.Kind == TJSONValueKind::jvkString) parsedAsString[fieldsInRow] = true;
      results.push_back(v.Kind == TJSONValueKind::jvkNull ? nullptr : v.Text);
      fieldsInRow++;
      P = v.Next;
      if (v.EndOfObject == '}') break;
      if (v.EndOfObject != ',' || !P) return false;
    }
    if (first) {
      fieldCount = uint32_t(fieldsInRow);
      // results holds name,value pairs for the first object: reorder into
      // the row of names, then the row of values
      std::vector<char*> header, values;
      // ID, 1, Name, "a" becomes ID, Name followed by 1, "a", which is the header row and then row
      // 1.
      for (size_t i = 0; i + 1 < results.size(); i += 2) {
        header.push_back(results[i]);
        values.push_back(results[i + 1]);
      }
      results = std::move(header);
      results.insert(results.end(), values.begin(), values.end());
      parsedAsString.resize(fieldCount);
    } else if (fieldsInRow != fieldCount) {
      return false;  // value count mismatch
    }
    rows++;
    // the object ended with "}": a "," then the next object, or "]"
    if (!P) return false;
    while (P < End && uint8_t(*P) <= ' ') P++;
    if (P < End && *P == ',') {
      P++;
      continue;
    }
    if (P < End && *P == ']') break;
    return false;
  }
  // Makes sure that the array is a full grid, as Cell computes positions from the column count
  // without checking them.
  if (results.size() != size_t(rows + 1) * fieldCount) return false;
  SetResults(std::move(results), rows, fieldCount);
  fFieldParsedAsString = std::move(parsedAsString);
  return true;
}

// Returns true when the text is valid, and sets Refreshed when it also differs from the present
// content. Cell pointers obtained earlier are no longer valid after a refresh.
bool TSQLTableJSON::UpdateFrom(std::string_view aJSON, bool& Refreshed, int* PCurrentRow) {
  Refreshed = false;
  // The private copy was parsed in place, so the text is recognised by its
  // length and two independent hashes (a lone CRC-32C collides too easily to
  // leave stale data behind).
  if (fParsedOK && aJSON.size() == fPrivateCopyLength && Crc32c(0, aJSON) == fPrivateCopyHash &&
      Fnv1a32(2166136261u, aJSON.data(), aJSON.size()) == fPrivateCopyHash2)
    return true;
  TID currentID = 0;
  // The current row is remembered by its ID, because the same record may be at another row number
  // in the new content.
  if (PCurrentRow && *PCurrentRow > 0) currentID = GetID(*PCurrentRow);
  bool hidden = IDColumnHidden();
  TSortParams sort = fSortParams;
  // On failure the table is left empty. As fParsedOK is then false, the same text would be parsed
  // again at the next call and not taken as unchanged.
  if (!ParseAndConvert(aJSON)) return false;
  Refreshed = true;
  if (hidden) IDColumnHide();
  if (!sort.Fields.empty()) {
    if (sort.Fields.size() == 1)
      SortFields(sort.Fields[0], sort.Asc[0], nullptr, sort.FieldType, sort.Custom);
    else
      SortFields(sort.Fields, sort.Asc, nullptr);
  }
  // Looked up after the sort, when row numbers are final. A record that is gone gives 0; without a
  // known ID the caller's row number is left alone.
  if (PCurrentRow && currentID) *PCurrentRow = RowFromID(currentID);
  return true;
}

}  // namespace kav
