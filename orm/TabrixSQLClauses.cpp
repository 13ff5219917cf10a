/*
 * Accepts or refuses the select list, where clause and sort list of a request by matching them
 * against fixed word lists and the columns of one table. Select and sort lists are cut into items
 * at top-level commas, and each item must be a readable column or one of a few simple forms. The
 * where clause is scanned token by token instead, and the first token that is not recognised
 * refuses the whole text. The text is not rewritten and SQL is not parsed: "AND AND" passes here
 * and is left for SQLite to reject.
 */
#include "orm/TabrixSQLClauses.h"

#include <algorithm>
#include <array>

#include "core/KavCase.h"
#include "orm/TabrixRecordProperties.h"

namespace kav {

namespace {

// Words of SQLite's grammar that are never taken as plain identifiers.
constexpr std::array<std::string_view, 60> ReservedWords{
    "ADD",        "ALL",       "ALTER",    "AND",      "AS",         "AUTOINCREMENT",
    "BETWEEN",    "CASE",      "CHECK",    "COLLATE",  "COMMIT",     "CONSTRAINT",
    "CREATE",     "DEFAULT",   "DEFERRABLE", "DELETE", "DISTINCT",   "DROP",
    "ELSE",       "ESCAPE",    "EXCEPT",   "EXISTS",   "FOREIGN",    "FROM",
    "GROUP",      "HAVING",    "IN",       "INDEX",    "INSERT",     "INTERSECT",
    "INTO",       "IS",        "ISNULL",   "JOIN",     "LIMIT",      "NOT",
    "NOTHING",    "NOTNULL",   "NULL",     "ON",       "OR",         "ORDER",
    "PRIMARY",    "REFERENCES", "RETURNING", "SELECT", "SET",        "TABLE",
    "THEN",       "TO",        "TRANSACTION", "UNION", "UNIQUE",     "UPDATE",
    "USING",      "VALUES",    "WHEN",     "WHERE",    "WINDOW",     "END"};

// Words a where clause may use besides field names.
constexpr std::array<std::string_view, 26> WhereWords{
    "AND",    "OR",     "NOT",    "IN",     "IS",     "NULL",   "LIKE",       "GLOB",
    "BETWEEN", "ESCAPE", "ORDER", "GROUP",  "BY",     "LIMIT",  "OFFSET",     "ASC",
    "DESC",   "COLLATE", "NOCASE", "BINARY", "RTRIM", "SYSTEMNOCASE", "ISO8601", "TRUE",
    "FALSE",  "ISNULL"};

// Scalar and aggregate functions a where clause may call.
constexpr std::array<std::string_view, 24> WhereFunctions{
    "LOWER", "UPPER",   "LENGTH",   "ABS",       "COALESCE", "IFNULL", "SUBSTR", "TRIM",
    "LTRIM", "RTRIM",   "ROUND",    "MAX",       "MIN",      "AVG",    "SUM",    "COUNT",
    "DATE",  "TIME",    "DATETIME", "JULIANDAY", "STRFTIME", "INSTR",  "NULLIF", "TYPEOF"};

template <size_t N>
bool InList(const std::array<std::string_view, N>& list, std::string_view word) {
  for (std::string_view w : list)
    if (SameIdentifier(w, word)) return true;
  return false;
}

// Plain ASCII ranges, independent of the locale. A byte of a UTF-8 sequence is no identifier
// character, so outside a text literal it makes CheckWhereClause fail.
bool IsIdentStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The cast to uint8_t matters where char is signed: without it, bytes from 0x80 up would compare
// below a space and be cut off as blanks. Text made of blanks alone comes back empty.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && uint8_t(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && uint8_t(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

// A column a request may name: an ID alias or a field the server shares.
bool IsReadableColumn(const TSQLRecordProperties& p, std::string_view name) {
  if (SameIdentifier(name, "ID") || SameIdentifier(name, "RowID")) return true;
  int i = p.Fields().IndexByName(name);
  // A server-only field is answered like an unknown one, so a refusal does not tell a caller that
  // such a field exists.
  return i >= 0 && !p.ServerOnlyFieldsBits.Contains(i);
}

// "Table.Field" of this table, or "Field".
bool IsReadableQualifiedColumn(const TSQLRecordProperties& p, std::string_view name) {
  // Cuts at the first dot: "T.Name" passes when T is this table and Name is readable. Another
  // table's name in front fails even when the field name exists here.
  size_t dot = name.find('.');
  if (dot == std::string_view::npos) return IsReadableColumn(p, name);
  return SameIdentifier(name.substr(0, dot), p.SQLTableName()) &&
         IsReadableColumn(p, name.substr(dot + 1));
}

// Splits at top-level commas; false on unbalanced parentheses.
template <class F>
bool ForEachItem(std::string_view list, F&& f) {
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i <= list.size(); i++) {
    // One step past the end acts as a final comma, so the last item goes through the same branch
    // as the others. "a,b" gives "a" at i = 1 and "b" at i = 3; "a," gives "a" and then an empty
    // item.
    char c = i < list.size() ? list[i] : ',';
    if (c == '(') depth++;
    if (c == ')' && --depth < 0) return false;
    if (c == ',' && depth == 0) {
      if (!f(Trim(list.substr(start, i - start)))) return false;
      start = i + 1;
    }
  }
  return depth == 0;
}

}  // namespace

bool IsSQLKeyword(std::string_view aWord) { return InList(ReservedWords, aWord); }

bool CheckSelectClause(const TSQLRecordProperties& aProps, std::string_view aSelect) {
  aSelect = Trim(aSelect);
  if (aSelect.empty()) return false;
  return ForEachItem(aSelect, [&](std::string_view item) {
    if (item == "*") return true;
    if (IsReadableQualifiedColumn(aProps, item)) return true;
    size_t open = item.find('(');
    // An empty item has no parenthesis, so the first test already ends it and back() is not
    // reached on an empty view.
    if (open == std::string_view::npos || item.back() != ')') return false;
    std::string_view func = Trim(item.substr(0, open));
    // For "MAX(a)" open is 3 and the size 6, which leaves 6 - 3 - 2 = 1 character, "a". The length
    // cannot wrap, since the item holds both "(" and a final ")". A nested call such as
    // MAX(MIN(a)) fails, because its argument is not a column.
    std::string_view arg = Trim(item.substr(open + 1, item.size() - open - 2));
    if (SameIdentifier(func, "COUNT") && arg == "*") return true;
    static constexpr std::array<std::string_view, 5> aggregates{"MAX", "MIN", "AVG", "SUM",
                                                                 "COUNT"};
    return InList(aggregates, func) && IsReadableQualifiedColumn(aProps, arg);
  });
}

bool CheckSortClause(const TSQLRecordProperties& aProps, std::string_view aSort) {
  aSort = Trim(aSort);
  if (aSort.empty()) return false;
  return ForEachItem(aSort, [&](std::string_view item) {
    // The item is trimmed already, so a blank found here lies between two words. "Name DESC"
    // splits at 4; "Name DESC x" fails, since "DESC x" is neither direction.
    size_t space = item.find_first_of(" \t");
    std::string_view name = item.substr(0, space);
    if (space != std::string_view::npos) {
      std::string_view order = Trim(item.substr(space));
      if (!SameIdentifier(order, "ASC") && !SameIdentifier(order, "DESC")) return false;
    }
    return IsReadableQualifiedColumn(aProps, name);
  });
}

// A single forward scan in which every branch consumes its token and continues, or returns false.
// Parentheses are balanced through depth, and text of blanks alone fails because any stays false.
bool CheckWhereClause(const TSQLRecordProperties& aProps, std::string_view aWhere) {
  const char* p = aWhere.data();
  const char* end = p + aWhere.size();
  int depth = 0;
  bool any = false;
  while (p < end) {
    char c = *p;
    if (uint8_t(c) <= ' ') {
      p++;
      continue;
    }
    any = true;
    if (IsIdentStart(c)) {
      // A dot joins the word when an identifier starts right after it, so "T.Name" is looked up as
      // one qualified column. A dot with nothing valid behind it is left over and refused further
      // down.
      const char* s = p;
      while (p < end && (IsIdentChar(*p) || (*p == '.' && p + 1 < end && IsIdentStart(p[1])))) p++;
      std::string_view word(s, size_t(p - s));
      const char* q = p;
      while (q < end && uint8_t(*q) <= ' ') q++;
      bool call = q < end && *q == '(';
      if (call) {
        if (!InList(WhereFunctions, word)) return false;
      } else if (!InList(WhereWords, word) && !IsReadableQualifiedColumn(aProps, word)) {
        return false;
      }
      continue;
    }
    if (IsDigit(c) || (c == '.' && p + 1 < end && IsDigit(p[1]))) {
      while (p < end && (IsDigit(*p) || *p == '.')) p++;
      // An exponent with an optional sign belongs to the number: "1.5e-3" is taken whole, so its
      // minus does not reach the operator test.
      if (p < end && (*p == 'e' || *p == 'E')) {
        p++;
        if (p < end && (*p == '+' || *p == '-')) p++;
        while (p < end && IsDigit(*p)) p++;
      }
      if (p < end && IsIdentChar(*p)) return false;  // 0x..., 1abc
      continue;
    }
    if (c == '\'') {  // a text literal, '' inside
      p++;
      // Moves to the closing quote, stepping over doubled ones: in 'it''s' the two middle quotes
      // are skipped together and the last one ends the literal. The content is not checked, so a
      // semicolon is allowed here, but a literal left open is refused.
      while (true) {
        if (p >= end) return false;
        if (*p == '\'') {
          if (p + 1 < end && p[1] == '\'') {
            p += 2;
            continue;
          }
          p++;
          break;
        }
        p++;
      }
      continue;
    }
    if (c == ':' && p + 1 < end && p[1] == '(') {  // an inlined parameter :(...):
      p += 2;
      while (p < end && uint8_t(*p) <= ' ') p++;
      if (p < end && *p == '\'') {
        p++;
        while (true) {
          if (p >= end) return false;
          if (*p == '\'') {
            if (p + 1 < end && p[1] == '\'') {
              p += 2;
              continue;
            }
            p++;
            break;
          }
          p++;
        }
      } else {
        // An unquoted value is an optional minus followed by letters, digits, underscores and
        // dots, such as :(-12.5): with no operators or calls inside.
        if (p < end && *p == '-') p++;
        while (p < end && (IsIdentChar(*p) || *p == '.')) p++;
      }
      while (p < end && uint8_t(*p) <= ' ') p++;
      // The length test comes first, so that both closing characters can be read without passing
      // the end.
      if (end - p < 2 || p[0] != ')' || p[1] != ':') return false;
      p += 2;
      continue;
    }
    // "-" and "/" are also in the operator list below, so the two comment openers must be caught
    // before it. "a - -1" still passes, because the blank separates the signs.
    if (c == '-' && p + 1 < end && p[1] == '-') return false;  // comment
    if (c == '/' && p + 1 < end && p[1] == '*') return false;  // comment
    if (c == '(') {
      // Limits the nesting of a request's expression to 32 open parentheses.
      if (++depth > 32) return false;
      p++;
      continue;
    }
    if (c == ')') {
      if (--depth < 0) return false;
      p++;
      continue;
    }
    // The list names what is allowed, so a character nobody thought of is refused by default.
    // Adding one here opens it to every request's where clause.
    static constexpr std::string_view ops = "=<>!+-*/%|,?&~";
    if (ops.find(c) == std::string_view::npos) return false;  // ; " ` [ $ @ # and the rest
    p++;
  }
  return any && depth == 0;
}

}  // namespace kav
