// Parsing of Mustache templates into tags.
#include <cstring>

#include "core/KavCase.h"
#include "core/KavRtti.h"
#include "templates/KavMustacheTemplate.h"

namespace kav {

std::string_view TagKindName(TKavMustacheTagKind kind) {
  return TypeInfo<TKavMustacheTagKind>()->Enum->NameOf(kind);
}

namespace {

// Strips blanks and control characters by byte value. The cast keeps UTF-8 bytes of 128 and above,
// negative where char is signed, from being stripped.
std::string_view TrimControl(std::string_view s) {
  while (!s.empty() && uint8_t(s.front()) <= 32) s.remove_prefix(1);
  while (!s.empty() && uint8_t(s.back()) <= 32) s.remove_suffix(1);
  return s;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Section, inverted section, end and comment tags may stand alone on a line
// after blanks; a partial only at the very start of its line.
bool MayStandAlone(TKavMustacheTagKind kind) {
  return kind == mtSection || kind == mtInvertedSection || kind == mtSectionEnd ||
         kind == mtComment || kind == mtPartial;
}

// Splits a name with a space after its first character into the word before
// the space and the rest (the helper call form).
void SplitHelperCall(TKavMustacheTag& tag) {
  std::string_view v = tag.Value;
  // The search starts at 1, so a space in front is no separator. "DateFmt When" gives the name
  // "DateFmt" and the argument "When"; Value keeps the whole text, which is what rendering looks
  // up.
  size_t space = v.find(' ', 1);
  if (space == std::string_view::npos) return;
  tag.HelperName = v.substr(0, space);
  tag.HelperArgument = TrimControl(v.substr(space + 1));
}

}  // namespace

TKavMustache::TKavMustache(std::string_view templateText) : TKavMustache(templateText, 0) {}

TKavMustache::TKavMustache(std::string_view templateText, int nestingLevel)
    : fTemplate(templateText) {
  // Tags store positions and lengths as uint32_t, which a longer text would overflow.
  if (fTemplate.size() >= UINT32_MAX) throw EKavMustache("Template too big");
  ParseTemplate(nestingLevel);
}

TKavMustache::~TKavMustache() = default;

void TKavMustache::ParseTemplate(int nestingLevel) {
  // Each tag's Value views this text, so it must stay in place and unchanged for as long as the
  // tags are used.
  const char* const base = fTemplate.data();
  const size_t size = fTemplate.size();
  char open0 = '{', open1 = '{', close0 = '}', close1 = '}';
  size_t pos = 0;

  auto addText = [&](size_t start, size_t len) {
    if (!len) return;
    TKavMustacheTag t;
    t.Kind = mtText;
    t.TextStart = uint32_t(start);
    t.TextLen = uint32_t(len);
    t.Value = std::string_view(base + start, len);
    fTags.push_back(t);
  };
  // Finds the next c0 directly followed by c1. memchr stops one byte before the end, so at + 1 can
  // always be read. After a lone c0 the search goes on from the next byte.
  auto findPair = [&](size_t from, char c0, char c1) -> size_t {
    while (from + 1 < size) {
      const void* hit = memchr(base + from, c0, size - from - 1);
      if (!hit) return std::string_view::npos;
      size_t at = size_t(static_cast<const char*>(hit) - base);
      if (base[at + 1] == c1) return at;
      from = at + 1;
    }
    return std::string_view::npos;
  };

  while (pos < size) {
    size_t open = findPair(pos, open0, open1);
    if (open == std::string_view::npos) {
      addText(pos, size - pos);
      break;
    }
    addText(pos, open - pos);
    size_t p = open + 2;
    if (size - p <= 1) {
      // "{{" followed by at most one character: that character is text.
      addText(p, size - p);
      break;
    }
    TKavMustacheTagKind kind;
    switch (base[p]) {
      case '!':
        kind = mtComment;
        break;
      case '"':
        kind = mtTranslate;
        break;
      case '#':
        kind = mtSection;
        break;
      case '^':
        kind = mtInvertedSection;
        break;
      case '/':
        kind = mtSectionEnd;
        break;
      case '>':
        kind = mtPartial;
        break;
      case '<':
        kind = mtSetPartial;
        break;
      case '=':
        kind = mtSetDelimiter;
        break;
      case '&':
      case '{':
        kind = mtVariableUnescape;
        break;
      default:
        kind = mtVariable;
        break;
    }
    // Read before p moves past the sign: "{" and "&" give the same kind, but only "{" may have a
    // third closing brace.
    const bool triple = base[p] == '{';
    if (kind != mtVariable) p++;
    size_t close = findPair(p, close0, close1);
    if (close == std::string_view::npos)
      throw EKavMustache("Unfinished {{tag \"" + std::string(base + open, size - open) + "\"");
    std::string_view inner(base + p, close - p);
    size_t end = close + 2;
    // findPair stops at the first two braces of "}}}". The third is consumed here, else it would
    // come out as text.
    if (triple && close0 == '}' && close1 == '}' && end < size && base[end] == '}') end++;

    if (kind == mtSetDelimiter) {
      // "{{=<% %>=}}": two characters, a separator, two characters, "=".
      if (inner.size() != 6 || inner[5] != '=')
        throw EKavMustache("mtSetDelimiter syntax is e.g. {{=<% %>=}}");
      // The new delimiters apply from the next tag on. No tag is stored for the change, so the
      // renderer never meets this kind.
      open0 = inner[0];
      open1 = inner[1];
      close0 = inner[3];
      close1 = inner[4];
      pos = end;
      continue;
    }

    TKavMustacheTag tag;
    tag.Kind = kind;
    tag.TextStart = uint32_t(open);
    tag.TextLen = uint32_t(end - open);
    // These two keep their text untrimmed and may be empty, as they hold no name to look up. Their
    // range covers the inner text, not the whole tag.
    if (kind == mtComment || kind == mtTranslate) {
      tag.TextStart = uint32_t(p);
      tag.TextLen = uint32_t(inner.size());
      tag.Value = inner;
    } else {
      tag.Value = TrimControl(inner);
      if (tag.Value.empty())
        throw EKavMustache(FormatUTF8("Void % identifier", {TagKindName(kind)}));
      SplitHelperCall(tag);
    }

    // Standalone: only blanks before the tag on its source line, and the
    // line ending (or the end of the template) right after it.
    if (MayStandAlone(kind)) {
      size_t lineStart = open;
      while (lineStart > 0 && IsBlank(base[lineStart - 1])) lineStart--;
      bool atLineStart = lineStart == 0 || base[lineStart - 1] == '\n';
      if (kind == mtPartial) atLineStart = atLineStart && lineStart == open;
      size_t after = end;
      bool lineEnds = false;
      if (after == size) {
        lineEnds = true;
      } else if (base[after] == '\n') {
        lineEnds = true;
        after++;
      } else if (base[after] == '\r' && after + 1 < size && base[after + 1] == '\n') {
        lineEnds = true;
        after += 2;
      }
      // A standalone tag takes its whole line along: end moves past the line ending, and the
      // blanks before the tag are cut from the text stored last. For "A", a newline, two blanks,
      // "{{#s}}", a newline and "B", open is 4 and lineStart 2, so the text shrinks from 4 to 2
      // bytes and parsing goes on at 11, with "B".
      if (atLineStart && lineEnds) {
        end = after;
        if (lineStart < open && !fTags.empty() && fTags.back().Kind == mtText &&
            fTags.back().TextStart + fTags.back().TextLen == open) {
          TKavMustacheTag& text = fTags.back();
          text.TextLen -= uint32_t(open - lineStart);
          text.Value = std::string_view(base + text.TextStart, text.TextLen);
          if (!text.TextLen) fTags.pop_back();
        }
      }
    }
    fTags.push_back(tag);
    pos = end;
  }

  // Pair each opener with its end tag.
  std::vector<int32_t> open;
  int maxDepth = 0;
  for (size_t i = 0; i < fTags.size(); i++) {
    TKavMustacheTag& t = fTags[i];
    if (t.Kind == mtSection || t.Kind == mtInvertedSection || t.Kind == mtSetPartial) {
      open.push_back(int32_t(i));
      // nestingLevel counts the inline partials around this text, so the limit holds across them
      // as well; maxDepth counts the depth within this text alone.
      if (int(open.size()) + nestingLevel > KavMustacheMaxSectionDepth)
        throw EKavMustache(
            FormatUTF8("Sections nested deeper than %", {KavMustacheMaxSectionDepth}));
      if (int(open.size()) > maxDepth) maxDepth = int(open.size());
    } else if (t.Kind == mtSectionEnd) {
      if (open.empty()) throw EKavMustache(FormatUTF8("Unexpected section end {{/%}}", {t.Value}));
      TKavMustacheTag& opener = fTags[size_t(open.back())];
      // A section opened by a helper call ends with the full call or with the helper's name:
      // "{{#If a<b}}" accepts "{{/If a<b}}" and "{{/If}}".
      bool matches = t.Value == opener.Value ||
                     (!opener.HelperName.empty() && SameIdentifier(t.Value, opener.HelperName));
      if (!matches)
        throw EKavMustache(FormatUTF8("Got {{/%}}, expected {{/%}}", {t.Value, opener.Value}));
      // Each end stores the index of the other, which the renderer uses to jump, so fTags must not
      // be reordered or shortened after this pass.
      opener.SectionOppositeIndex = int32_t(i);
      t.SectionOppositeIndex = open.back();
      open.pop_back();
    }
  }
  if (!open.empty())
    throw EKavMustache(
        FormatUTF8("Missing section end {{/%}}", {fTags[size_t(open.back())].Value}));
  fSectionMaxCount = maxDepth;

  // Inline partials: the text between the opener and its end tag.
  for (const TKavMustacheTag& t : fTags) {
    if (t.Kind != mtSetPartial) continue;
    const TKavMustacheTag& e = fTags[size_t(t.SectionOppositeIndex)];
    size_t start = t.TextStart + t.TextLen;
    size_t stop = e.TextStart;
    std::string_view body =
        stop > start ? std::string_view(base + start, stop - start) : std::string_view();
    if (!fInternalPartials) fInternalPartials = std::make_unique<TKavMustachePartials>();
    // Parsed directly rather than through Parse, so the body does not enter the process-wide
    // cache. A later inline partial of the same name replaces the earlier one.
    fInternalPartials->Add(
        t.Value, std::shared_ptr<const TKavMustache>(new TKavMustache(body, nestingLevel + 1)));
  }
}

}  // namespace kav
