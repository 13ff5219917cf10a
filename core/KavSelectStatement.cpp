/*
 * Turns one SELECT text into the plain fields of TSelectStatement in a single left-to-right pass,
 * without building a tree. Parse drives the clauses in their fixed order, and the helper functions
 * each consume one item or condition from a shared TCursor, which holds the only parsing state.
 * Names are turned into field numbers on the way by the caller's resolver, so an unknown field
 * stops the parse at once. A false result from a helper abandons the whole statement, which is why
 * most helpers don't put the cursor back when they fail.
 */
#include "core/KavSelectStatement.h"

#include <charconv>

#include "core/KavCase.h"

namespace kav {
namespace {

bool IsIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A cursor over the statement: blanks skipped before every token.
class TCursor {
 public:
  explicit TCursor(std::string_view s) : fS(s) {}

  void SkipBlanks() {
    while (fPos < fS.size() && (fS[fPos] == ' ' || fS[fPos] == '\t' || fS[fPos] == '\r' ||
                                fS[fPos] == '\n'))
      fPos++;
  }
  bool AtEnd() {
    SkipBlanks();
    return fPos >= fS.size();
  }
  // At the end of the slice this gives '\0', which matches none of the characters the parser asks
  // for, so callers need no end test of their own.
  char Peek() {
    SkipBlanks();
    return fPos < fS.size() ? fS[fPos] : '\0';
  }
  bool Char(char c) {
    if (Peek() != c) return false;
    fPos++;
    return true;
  }
  // An identifier (letters, digits, '_'), empty when none.
  std::string_view Ident() {
    SkipBlanks();
    size_t start = fPos;
    // A leading digit yields an empty view, so 12ab is not a name. The view points into the
    // statement's text and must be copied to outlive it.
    if (fPos < fS.size() && IsIdentChar(fS[fPos]) && !(fS[fPos] >= '0' && fS[fPos] <= '9'))
      while (fPos < fS.size() && IsIdentChar(fS[fPos])) fPos++;
    return fS.substr(start, fPos - start);
  }
  // The keyword (case-insensitive) as a whole word; the cursor stays when absent.
  bool Keyword(std::string_view kw) {
    // Saved before Ident moves, so a failed test undoes everything and the caller can try several
    // keywords in turn at the same place. Ident takes the longest run, so ORDERS does not match
    // ORDER.
    size_t save = fPos;
    std::string_view w = Ident();
    if (w.size() == kw.size() && SameIdentifier(w, kw)) return true;
    fPos = save;
    return false;
  }
  bool NonNegativeInteger(int64_t& v) {
    SkipBlanks();
    const char* b = fS.data() + fPos;
    const char* e = fS.data() + fS.size();
    // from_chars works between two pointers, so no terminator is needed, and it reports a number
    // too large for int64_t. It would stop after 10 in 10abc; the check on the next character
    // refuses that.
    auto r = std::from_chars(b, e, v);
    if (r.ec != std::errc() || v < 0 || (r.ptr < e && IsIdentChar(*r.ptr))) return false;
    fPos += size_t(r.ptr - b);
    return true;
  }
  // A literal: number, 'text' ('' doubles a quote), "text", or :(literal):.
  bool Value(RawUTF8& v, bool& isString) {
    SkipBlanks();
    // The inner literal is read by a recursive call. Blanks may surround it, but the closing ')'
    // and ':' must be adjacent.
    if (fPos + 1 < fS.size() && fS[fPos] == ':' && fS[fPos + 1] == '(') {
      fPos += 2;
      if (!Value(v, isString)) return false;
      SkipBlanks();
      if (fPos + 1 >= fS.size() || fS[fPos] != ')' || fS[fPos + 1] != ':') return false;
      fPos += 2;
      return true;
    }
    if (fPos >= fS.size()) return false;
    char q = fS[fPos];
    if (q == '\'' || q == '"') {
      v.clear();
      isString = true;
      // For 'it''s' the second quote is followed by another, so one quote is kept and i skips its
      // twin; the last quote stands alone and ends the text as it's.
      for (size_t i = fPos + 1; i < fS.size(); i++) {
        if (fS[i] != q) {
          v += fS[i];
        } else if (i + 1 < fS.size() && fS[i + 1] == q) {
          v += q;
          i++;
        } else {
          fPos = i + 1;
          return true;
        }
      }
      return false;  // unterminated
    }
    size_t start = fPos;
    if (fS[fPos] == '-' || fS[fPos] == '+') fPos++;
    size_t digits = fPos;
    // A sign is accepted only right after an exponent letter: 1e-5 is taken whole, while 1-5 stops
    // after the 1.
    while (fPos < fS.size() &&
           ((fS[fPos] >= '0' && fS[fPos] <= '9') || fS[fPos] == '.' || fS[fPos] == 'e' ||
            fS[fPos] == 'E' ||
            ((fS[fPos] == '-' || fS[fPos] == '+') && (fS[fPos - 1] == 'e' || fS[fPos - 1] == 'E'))))
      fPos++;
    // A digit must come first, so .5 and a lone sign fail, and 12ab fails because a name character
    // follows the number.
    if (fPos == digits || !(fS[digits] >= '0' && fS[digits] <= '9') ||
        (fPos < fS.size() && IsIdentChar(fS[fPos]))) {
      fPos = start;
      return false;
    }
    v.assign(fS.substr(start, fPos - start));
    isString = false;
    return true;
  }

 private:
  std::string_view fS;
  size_t fPos = 0;
};

bool ParseField(TCursor& c, const TSelectStatement::TFieldResolver& fields, int& field) {
  std::string_view name = c.Ident();
  if (name.empty()) return false;
  field = fields(name);
  return field >= 0;
}

bool ParseSelectItem(TCursor& c, const TSelectStatement::TFieldResolver& fields,
                     TSelectStatementSelect& item) {
  std::string_view name = c.Ident();
  if (name.empty()) return false;
  // The opening parenthesis decides what the name was: only without it is the name itself looked
  // up as a field.
  if (c.Char('(')) {
    item.FunctionName.assign(name);
    if (c.Char('*')) {
      item.FunctionStar = true;
      item.Field = 0;
    } else if (!ParseField(c, fields, item.Field)) {
      return false;
    }
    if (!c.Char(')')) return false;
  } else {
    item.Field = fields(name);
    if (item.Field < 0) return false;
  }
  if (c.Keyword("AS")) {
    std::string_view alias = c.Ident();
    if (alias.empty()) return false;
    item.Alias.assign(alias);
  }
  return true;
}

bool ParseWhereTerm(TCursor& c, const TSelectStatement::TFieldResolver& fields,
                    TSelectStatementWhere& w) {
  if (!ParseField(c, fields, w.Field)) return false;
  if (c.Keyword("IS")) {
    // NOT is optional and consumed here, so both forms then need the closing NULL.
    w.Operator = c.Keyword("NOT") ? ssoIsNotNull : ssoIsNull;
    return c.Keyword("NULL");
  }
  if (c.Keyword("LIKE")) {
    w.Operator = ssoLike;
    return c.Value(w.Value, w.ValueIsString);
  }
  if (c.Keyword("IN")) {
    w.Operator = ssoIn;
    if (!c.Char('(')) return false;
    do {
      RawUTF8 v;
      bool isString;
      if (!c.Value(v, isString)) return false;
      w.Values.push_back(std::move(v));
    } while (c.Char(','));
    return c.Char(')');
  }
  if (c.Char('=')) {
    w.Operator = ssoEqualTo;
  } else if (c.Char('!')) {
    if (!c.Char('=')) return false;
    w.Operator = ssoNotEqualTo;
  } else if (c.Char('<')) {
    // The two-character operators are tried before plain '<' is settled on. Char skips blanks, so
    // "< =" reads like "<=".
    w.Operator = c.Char('>') ? ssoNotEqualTo : c.Char('=') ? ssoLessThanOrEqualTo : ssoLessThan;
  } else if (c.Char('>')) {
    w.Operator = c.Char('=') ? ssoGreaterThanOrEqualTo : ssoGreaterThan;
  } else {
    return false;
  }
  return c.Value(w.Value, w.ValueIsString);
}

}  // namespace

bool TSelectStatement::Parse(std::string_view SQL, const TFieldResolver& Fields) {
  TableName.clear();
  SelectStar = false;
  Select.clear();
  Where.clear();
  OrderBy.clear();
  Limit = Offset = 0;
  HasLimit = false;
  TCursor c(SQL);
  if (!c.Keyword("SELECT")) return false;
  if (c.Char('*')) {
    SelectStar = true;
  } else {
    do {
      TSelectStatementSelect item;
      if (!ParseSelectItem(c, Fields, item)) return false;
      Select.push_back(std::move(item));
    } while (c.Char(','));
  }
  if (!c.Keyword("FROM")) return false;
  std::string_view table = c.Ident();
  if (table.empty()) return false;
  TableName.assign(table);
  if (c.Keyword("WHERE")) {
    bool joinedOR = false;
    do {
      TSelectStatementWhere w;
      // Terms stay in a flat list with no precedence applied: a=1 AND b=2 OR c=3 gives JoinedOR
      // false, false, true.
      w.JoinedOR = joinedOR;
      if (!ParseWhereTerm(c, Fields, w)) return false;
      Where.push_back(std::move(w));
      if (c.Keyword("AND")) {
        joinedOR = false;
      } else if (c.Keyword("OR")) {
        joinedOR = true;
      } else {
        break;
      }
    } while (true);
  }
  if (c.Keyword("ORDER")) {
    if (!c.Keyword("BY")) return false;
    do {
      TSelectStatementOrder o;
      if (!ParseField(c, Fields, o.Field)) return false;
      if (c.Keyword("DESC")) {
        o.Desc = true;
      } else {
        c.Keyword("ASC");
      }
      OrderBy.push_back(o);
    } while (c.Char(','));
  }
  if (c.Keyword("LIMIT")) {
    if (!c.NonNegativeInteger(Limit)) return false;
    // Kept apart from the number, so that LIMIT 0 can be told from no LIMIT.
    HasLimit = true;
    if (c.Keyword("OFFSET") && !c.NonNegativeInteger(Offset)) return false;
  }
  c.Char(';');
  // Leftover text after the optional semicolon, such as GROUP BY or a second statement, makes the
  // parse fail here.
  return c.AtEnd();
}

}  // namespace kav
