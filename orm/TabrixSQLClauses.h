// Checks of the SQL pieces that reach the ORM from outside: the select list,
// the where clause and the sort list of a request are accepted only as
// expressions over one table's own columns, so that a request can neither
// read another table nor run a second statement. Also the list of the words
// SQLite reserves, which no field may be named after.
//
// Pure functions over immutable descriptions: safe from any thread.
#pragma once

#include <string_view>

namespace kav {

class TSQLRecordProperties;

// True for a word SQLite reserves (it cannot be an unquoted column name).
bool IsSQLKeyword(std::string_view aWord);
// "*", fields, ID aliases, MAX/MIN/AVG/SUM/COUNT of one of them, COUNT(*).
bool CheckSelectClause(const TSQLRecordProperties& aProps, std::string_view aSelect);
// Fields or ID aliases, each optionally followed by ASC or DESC.
bool CheckSortClause(const TSQLRecordProperties& aProps, std::string_view aSort);
// An expression over the table's fields (see IsValidWhereClause).
bool CheckWhereClause(const TSQLRecordProperties& aProps, std::string_view aWhere);

}  // namespace kav
