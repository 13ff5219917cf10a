// TSelectStatement: a parser of the small subset of SELECT statements that an
// engine without SQL (the in-memory tables) can answer itself:
//
//   SELECT * | item [, item...] FROM table
//     [WHERE field op value [AND|OR field op value...]]
//     [ORDER BY field [ASC|DESC] [, ...]] [LIMIT n [OFFSET m]] [;]
//
// An item is a field, an ID alias, or a function of one field or of "*"
// (Count(*), Max(field)...), with an optional "AS alias". Operators: = <> !=
// < <= > >= IN (values) IS NULL, IS NOT NULL and LIKE. Values are integers,
// floats, 'quoted' or "quoted" texts and the inlined parameters :(...): that
// FormatUTF8 writes. Anything else (joins, sub-queries, parentheses, GROUP
// BY, placeholders) makes Parse fail: the caller then knows the statement is
// not for it. Input is a slice: it needs no terminating zero.
//
// Field numbers follow the in-memory convention: 0 is the ID, n is field n-1
// of the table. A statement is a plain value, used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "core/KavTypes.h"

namespace kav {

enum TSelectStatementOperator : uint8_t {
  ssoEqualTo,
  ssoNotEqualTo,
  ssoLessThan,
  ssoLessThanOrEqualTo,
  ssoGreaterThan,
  ssoGreaterThanOrEqualTo,
  ssoIn,
  ssoIsNull,
  ssoIsNotNull,
  ssoLike
};

struct TSelectStatementSelect {
  int Field = 0;          // 0 for the ID, and for a function of "*"
  RawUTF8 FunctionName;   // "Count", "Max"... as written; empty for a plain field
  bool FunctionStar = false;
  RawUTF8 Alias;          // the "AS" name, empty when none
};

struct TSelectStatementWhere {
  int Field = 0;
  TSelectStatementOperator Operator = ssoEqualTo;
  bool JoinedOR = false;  // joined to the previous term by OR (else AND)
  RawUTF8 Value;          // decoded: quotes and inlining removed
  bool ValueIsString = false;
  std::vector<RawUTF8> Values;  // the IN list, decoded
};

struct TSelectStatementOrder {
  int Field = 0;
  bool Desc = false;
};

class TSelectStatement {
 public:
  // The field number of a name (0 for an ID alias), -1 when unknown.
  using TFieldResolver = std::function<int(std::string_view Name)>;

  // Parses SQL; false for anything outside the subset or naming an unknown
  // field (the statement's members are then unspecified).
  bool Parse(std::string_view SQL, const TFieldResolver& Fields);

  RawUTF8 TableName;
  bool SelectStar = false;  // "*": the ID and every simple field
  std::vector<TSelectStatementSelect> Select;
  std::vector<TSelectStatementWhere> Where;
  std::vector<TSelectStatementOrder> OrderBy;
  int64_t Limit = 0;   // 0: none
  int64_t Offset = 0;
  bool HasLimit = false;
};

}  // namespace kav
