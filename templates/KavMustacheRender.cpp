// Rendering of parsed Mustache templates against variants.
//
// The context is a stack of entries, the rendered data at the bottom. Values
// found in documents are referred to by address (documents are not changed
// while a template renders), so look-ups and list iteration copy nothing;
// values that live nowhere else (helper results, items of other late-bound
// types) are kept by the entry or the caller that needs them.
#include <cstring>
#include <deque>

#include "core/KavCase.h"
#include "core/KavDateTime.h"
#include "core/KavDocVariant.h"
#include "core/KavRtti.h"
#include "core/KavTextWriter.h"
#include "core/KavVariantText.h"
#include "templates/KavMustacheTemplate.h"

namespace kav {

namespace {

// Deepest recursion of sections and partials together while rendering.
constexpr int MaxRenderDepth = 1024;

// Views the data as a Variant without copying it, which relies on Variant having the same layout
// as TVarData.
const Variant& AsVariant(const TVarData& d) { return *reinterpret_cast<const Variant*>(&d); }

// The type that can look up names and iterate items, or nullptr for plain values. The by-reference
// flag is masked off before the codes are compared, and dynamic_cast gives nullptr for a custom
// type without these abilities.
const TKavInvokeableVariantType* LateBoundType(const TVarData& d) {
  uint16_t code = uint16_t(d.VType & ~varByRef);
  if (code == varDocVariant) return &TDocVariant::Handler();
  if (code < varFirstCustom) return nullptr;
  return dynamic_cast<const TKavInvokeableVariantType*>(FindCustomVariantType(code));
}

// Set for document variants alone, which are then read by address instead of through their type's
// Lookup and Iterate.
const TDocVariantData* AsDocument(const TVarData& d, const TKavInvokeableVariantType* type) {
  if (type != &TDocVariant::Handler()) return nullptr;
  return FindDocVariantData(AsVariant(d));
}

// Empty, null, false and a document without items are falsy. Zero and the empty text are not, so a
// section named after a count of 0 is still shown.
bool IsFalsy(const TVarData& d) {
  const Variant& v = AsVariant(d);
  uint16_t t = v.BaseType();
  if (t <= varNull) return true;
  bool b;
  if (t == varBoolean && v.ToBoolean(b)) return !b;
  if (const TDocVariantData* doc = FindDocVariantData(v)) return doc->Count() == 0;
  return false;
}

// A looked-up value: by address when it lives in the data, else held here.
// Never moved once P may point at Holder.
struct TFound {
  const TVarData* P = nullptr;
  Variant Holder;
  void Hold(Variant&& v) {
    Holder = std::move(v);
    P = &Holder.Data();
  }
  bool Empty() const { return !P || VariantIsEmptyOrNull(*P); }
  TFound() = default;
  // A copy would go on pointing at the Holder of its source.
  TFound(const TFound&) = delete;
};

// How a section name was resolved.
enum TSectionOutcome { soNone, soSingle, soPseudo, soList };

// One level of the context. ListCount below 0 means that the value is no list, ListCurrent below 0
// that no item is selected yet. Document and ListCurrentDocument may point into Owned and
// OwnedItem of the same entry, so an entry must not be copied or moved once it is set.
struct TEntry {
  const TVarData* Document = nullptr;
  const TKavInvokeableVariantType* DocumentType = nullptr;
  const TDocVariantData* Doc = nullptr;  // when Document is a document variant
  int64_t ListCount = -1;
  int64_t ListCurrent = -1;
  const TVarData* ListCurrentDocument = nullptr;
  const TKavInvokeableVariantType* ListCurrentDocumentType = nullptr;
  const TDocVariantData* ListCurrentDoc = nullptr;
  Variant Owned;      // the value, when it lives nowhere else
  Variant OwnedItem;  // the current item of a list that is not a document
};

// firstDigit is the lowest digit that may open a number. Comma pieces and operands pass '0', a
// whole argument passes '1', so an argument starting with 0 is looked up as a name.
bool IsJSONConstant(std::string_view s, char firstDigit) {
  if (s.empty()) return false;
  char c = s[0];
  return c == '"' || (c >= firstDigit && c <= '9') || c == '[' || c == '{' || s == "true" ||
         s == "false" || s == "null";
}

}  // namespace

// The rendering context: writer, options and the stack of entries.
class TKavMustacheContextVariant {
 public:
  TKavMustacheContextVariant(const TKavMustache& owner, TTextWriter& writer,
                             const TKavMustachePartials* partials,
                             const TKavMustacheHelpers* helpers,
                             const TOnKavMustacheTranslate& onTranslate, bool escapeInvert)
      : fOwner(owner),
        fWriter(writer),
        fPartials(partials),
        fHelpers(helpers),
        fOnTranslate(onTranslate),
        fEscapeInvert(escapeInvert) {}

  void Render(const Variant& data) {
    Push(&VarDeref(data.Data()));
    RenderRange(fOwner, 0, fOwner.Tags().size());
  }

 private:
  // --- the stack ---------------------------------------------------------------
  TEntry& Push(const TVarData* value) {
    TEntry& e = fStack.emplace_back();
    SetDocument(e, value);
    return e;
  }
  TEntry& PushOwned(Variant&& value) {
    TEntry& e = fStack.emplace_back();
    // Moved into the entry first, since SetDocument keeps the address of the value it is given.
    e.Owned = std::move(value);
    SetDocument(e, &VarDeref(e.Owned.Data()));
    return e;
  }
  static void SetDocument(TEntry& e, const TVarData* value) {
    e.Document = value;
    e.DocumentType = LateBoundType(*value);
    e.Doc = AsDocument(*value, e.DocumentType);
    // An array gives its item count, 0 included; an object gives -1 and so opens once, as a single
    // context. Other late-bound types report their own count, and plain values keep the default of
    // -1.
    if (e.Doc)
      e.ListCount = e.Doc->Kind() == dvArray ? e.Doc->Count() : -1;
    else if (e.DocumentType)
      e.ListCount = e.DocumentType->IterateCount(*value);
  }
  void Pop() {
    // The bottom entry stays, as the look-ups read fStack.back() without testing for an empty
    // stack.
    if (fStack.size() > 1) fStack.pop_back();
  }
  static void SetCurrent(TEntry& e, int64_t index) {
    e.ListCurrent = index;
    const TVarData* item;
    // A document's item is used in place. Another type's item is produced into OwnedItem and
    // replaces the one before, so pointers to that one end with this call.
    if (e.Doc) {
      item = &VarDeref(e.Doc->Values()[size_t(index)].Data());
    } else {
      e.OwnedItem.Clear();
      e.DocumentType->Iterate(e.OwnedItem.Data(), *e.Document, index);
      item = &VarDeref(e.OwnedItem.Data());
    }
    e.ListCurrentDocument = item;
    e.ListCurrentDocumentType = LateBoundType(*item);
    e.ListCurrentDoc = AsDocument(*item, e.ListCurrentDocumentType);
  }
  static bool IsList(const TEntry& e) { return e.ListCount >= 0; }

  // --- look-ups ------------------------------------------------------------------
  // The current value: the current item of a list, else the top document.
  const TVarData* Current() const {
    const TEntry& top = fStack.back();
    if (IsList(top)) return top.ListCurrent >= 0 ? top.ListCurrentDocument : nullptr;
    return top.Document;
  }

  // A document member reached directly is referred to by address; a dotted path that needs another
  // late-bound type gives a held value; a value that is no document is asked through its type.
  // type must be set when doc is null, which the callers ensure by testing it first.
  static bool LookupIn(const TVarData& value, const TKavInvokeableVariantType* type,
                       const TDocVariantData* doc, std::string_view name, TFound& out) {
    if (doc) {
      if (const Variant* p = doc->GetPVariantByPath(name)) {
        out.P = &VarDeref(p->Data());
      } else if (name.find('.') != std::string_view::npos) {
        Variant v = doc->GetValueByPath(name);  // through other late-bound types
        if (v.IsEmpty()) return false;
        out.Hold(std::move(v));
      } else {
        return false;
      }
    } else {
      Variant v;
      if (!type->Lookup(v.Data(), value, name)) return false;
      out.Hold(std::move(v));
    }
    // A null member counts as missing too, so an outer value shows through: an inner "title" of
    // null below an outer "title" of "X" gives "X".
    if (out.Empty() || (FindDocVariantData(AsVariant(*out.P)) &&
                        FindDocVariantData(AsVariant(*out.P))->Count() == 0)) {
      out.P = nullptr;  // an empty document counts as null: look further down
      return false;
    }
    return true;
  }

  // Returns true when the name was a helper call.
  bool Lookup(std::string_view name, TFound& out) {
    out.P = nullptr;
    if (name.size() == 1 && name[0] == '.') {
      out.P = Current();
      return false;
    }
    size_t space = name.find(' ', 1);
    if (space != std::string_view::npos && fHelpers) {
      // An unknown helper is no error: the whole name, space included, is then looked up in the
      // stack.
      int h = TKavMustache::HelperFind(*fHelpers, name.substr(0, space));
      if (h >= 0) {
        Variant argument;
        HelperArgument(name.substr(space + 1), argument);
        out.Hold((*fHelpers)[size_t(h)].Event(argument));
        return true;
      }
    }
    const bool isIndex = StartsWithUpper(name, "-INDEX");
    // Goes from the innermost entry outwards, so inner names hide outer ones. A list is searched
    // through its current item, never as a list. "-index" is answered by the first list reached
    // that has a current item: on its first item "-index" gives 1 and "-index0" gives 0.
    for (size_t i = fStack.size(); i-- > 0;) {
      const TEntry& e = fStack[i];
      if (IsList(e)) {
        if (e.ListCurrent < 0) continue;
        if (isIndex) {
          bool fromZero = name.size() > 6 && name[6] == '0';
          out.Hold(Variant(int64_t(e.ListCurrent + (fromZero ? 0 : 1))));
          return false;
        }
        if (e.ListCurrentDocumentType && LookupIn(*e.ListCurrentDocument, e.ListCurrentDocumentType,
                                                  e.ListCurrentDoc, name, out))
          return false;
      } else if (e.DocumentType) {
        if (LookupIn(*e.Document, e.DocumentType, e.Doc, name, out)) return false;
      }
    }
    out.P = nullptr;
    return false;
  }

  // Copies, because the value may be held by the local TFound and end with it. dest is left as it
  // is when nothing is found, so callers pass an empty one.
  void CopyFound(std::string_view name, Variant& dest) {
    TFound f;
    Lookup(name, f);
    if (f.P) VarCopy(dest.Data(), *f.P, true);
  }

  // A comma piece or an operand: a JSON constant, else a name.
  void PieceValue(std::string_view piece, Variant& dest) {
    if (IsJSONConstant(piece, '0'))
      VariantLoadJSON(dest, piece, &JSON_OPTIONS_FAST);
    else
      CopyFound(piece, dest);
  }

  void HelperArgument(std::string_view arg, Variant& dest) {
    if (arg == ".") {
      if (const TVarData* c = Current()) VarCopy(dest.Data(), *c, true);
      return;
    }
    if (IsJSONConstant(arg, '1')) {
      VariantLoadJSON(dest, arg, &JSON_OPTIONS_FAST);
      return;
    }
    // The first comma or comparison sign before any space decides the form. Stopping at the space
    // keeps nested calls whole: in "JSONQuote DateFmt When,"yyyy"" the argument starts with
    // "DateFmt ", so it goes to CopyFound, whose Lookup then calls DateFmt with both pieces.
    for (size_t i = 0; i < arg.size() && arg[i] != ' '; i++) {
      char c = arg[i];
      if (c == ',') {
        TDocVariantData list;
        list.InitFast(dvArray);
        // Commas inside quotes or brackets belong to their constant.
        size_t start = 0, depth = 0;
        bool quoted = false;
        auto addPiece = [&](size_t stop) {
          Variant piece;
          PieceValue(arg.substr(start, stop - start), piece);
          list.AddItem(std::move(piece));
          start = stop + 1;
        };
        // For D,"a,b" the comma at 1 ends the piece [0, 1) and sets start to 2. The comma at 4 is
        // quoted, so the last piece is [2, 7). A backslash inside quotes skips the next character,
        // so that an escaped quote does not end the text.
        for (size_t j = 0; j < arg.size(); j++) {
          char d = arg[j];
          if (quoted) {
            if (d == '\\')
              j++;
            else if (d == '"')
              quoted = false;
          } else if (d == '"') {
            quoted = true;
          } else if (d == '[' || d == '{') {
            depth++;
          } else if ((d == ']' || d == '}') && depth) {
            depth--;
          } else if (d == ',' && !depth) {
            addPiece(j);
          }
        }
        addPiece(arg.size());
        dest = std::move(list.AsVariant());
        return;
      }
      if (c == '<' || c == '=' || c == '>') {
        // "a<=10" has its sign at i = 1 with opLen 2 and gives [value of a, "<=", 10], the array
        // the If helper expects.
        size_t opLen = i + 1 < arg.size() && (arg[i + 1] == '=' || arg[i + 1] == '>') ? 2 : 1;
        Variant left, right;
        PieceValue(arg.substr(0, i), left);
        PieceValue(arg.substr(i + opLen), right);
        TDocVariantData list;
        list.InitFast(3, dvArray);
        list.AddItem(std::move(left));
        list.AddItem(Variant(arg.substr(i, opLen)));
        list.AddItem(std::move(right));
        dest = std::move(list.AsVariant());
        return;
      }
    }
    CopyFound(arg, dest);
  }

  // --- sections --------------------------------------------------------------------
  TSectionOutcome EvaluateSection(std::string_view name, bool& pushed) {
    pushed = false;
    // Answered from the list on top without pushing anything, so its current item stays the
    // context. Another name starting with "-" gives soNone here. Of 3 items, item 0 is -first and
    // -odd, item 1 none of them, item 2 -last and -odd.
    if (!name.empty() && name[0] == '-' && IsList(fStack.back())) {
      const TEntry& top = fStack.back();
      bool yes = false;
      if (top.ListCurrent >= 0) {
        if (SameIdentifier(name, "-first"))
          yes = top.ListCurrent == 0;
        else if (SameIdentifier(name, "-last"))
          yes = top.ListCurrent == top.ListCount - 1;
        else if (SameIdentifier(name, "-odd"))
          yes = (top.ListCurrent & 1) == 0;
      }
      return yes ? soPseudo : soNone;
    }
    TFound found;
    // A helper's result only decides whether the section is shown. It is not pushed, so names
    // inside still resolve in the surrounding context.
    if (Lookup(name, found)) return found.Empty() || IsFalsy(*found.P) ? soNone : soPseudo;
    // The entry is pushed whatever the outcome, and popped by the caller
    // exactly when pushed.
    TEntry* e;
    // A missing value pushes an empty entry. A held value must move into its entry, as found ends
    // with this method, while a value living elsewhere is pushed by address.
    if (!found.P)
      e = &PushOwned(Variant());
    else if (found.P == &found.Holder.Data())
      e = &PushOwned(std::move(found.Holder));
    else
      e = &Push(found.P);
    pushed = true;
    if (IsFalsy(*e->Document)) return soNone;
    if (!IsList(*e)) return soSingle;
    // An empty list of a type other than a document is not falsy above and is caught here.
    return e->ListCount > 0 ? soList : soNone;
  }

  // --- writing -------------------------------------------------------------------
  void WriteHtmlEscaped(std::string_view s) {
    const char* p = s.data();
    const char* end = p + s.size();
    // run marks the start of the text not yet written. Plain characters only advance p, while an
    // escaped one first writes the run before it: "a<b" goes out as "a", "&lt;" and "b".
    const char* run = p;
    for (; p < end; p++) {
      const char* rep;
      size_t len;
      switch (*p) {
        case '"':
          rep = "&quot;", len = 6;
          break;
        case '&':
          rep = "&amp;", len = 5;
          break;
        case '<':
          rep = "&lt;", len = 4;
          break;
        case '>':
          rep = "&gt;", len = 4;
          break;
        case 0:  // the escaped text ends at a zero byte
          fWriter.AddNoJSONEscape(run, size_t(p - run));
          return;
        default:
          // Continues the for loop, so the writes below the switch are skipped.
          continue;
      }
      fWriter.AddNoJSONEscape(run, size_t(p - run));
      fWriter.AddNoJSONEscape(rep, len);
      run = p + 1;
    }
    fWriter.AddNoJSONEscape(run, size_t(p - run));
  }

  void WriteText(std::string_view s, bool escape) {
    if (escape)
      WriteHtmlEscaped(s);
    else
      fWriter.AddNoJSONEscape(s.data(), s.size());
  }

  void WriteValue(const TVarData& d, bool escape) {
    const Variant& v = AsVariant(d);
    switch (v.BaseType()) {
      case varEmpty:
      case varNull:
        return;
      case varString:
        WriteText(*v.AsUTF8(), escape);
        return;
      case varBoolean: {
        bool b = false;
        v.ToBoolean(b);
        fWriter.Add(b);
        return;
      }
      case varDate: {
        RawUTF8 text = DateTimeToIsoText(TDateTime(VarDeref(d).VDate));
        WriteText(text, escape);
        return;
      }
      default:
        // Numbers are written without escaping, since their text holds none of the escaped
        // characters.
        if (v.IsNumber()) {
          fWriter.AddVariant(d, twNone);
          return;
        }
        RawUTF8 text;
        VariantToText(d, text);
        WriteText(text, escape);
    }
  }

  // --- the render loop ---------------------------------------------------------------
  void RenderTemplate(const TKavMustache& t) {
    // The partial renders on the same stack, so it sees its caller's context. The limit stops a
    // partial that includes itself. An exception leaves the counters raised, which does no harm,
    // as the context ends with its render.
    if (++fPartialDepth > KavMustacheMaxPartialDepth)
      throw EKavMustache(FormatUTF8("Partials nested deeper than %", {KavMustacheMaxPartialDepth}));
    const TKavMustache* saved = fCurrent;
    RenderRange(t, 0, t.Tags().size());
    fCurrent = saved;
    fPartialDepth--;
  }

  const TKavMustache* FindPartial(const TKavMustache& t, std::string_view name) const {
    // The nearest definition wins: inline partials of the template being rendered, then those of
    // the outermost template, then the list given to Render. For a name found nowhere the tag
    // writes nothing.
    if (const TKavMustachePartials* own = t.InternalPartials())
      if (const TKavMustache* p = own->Find(name)) return p;
    if (&t != &fOwner)
      if (const TKavMustachePartials* top = fOwner.InternalPartials())
        if (const TKavMustache* p = top->Find(name)) return p;
    if (fPartials) return fPartials->Find(name);
    return nullptr;
  }

  // Renders the tags from "from" up to, but not including, "to". Sections, list items and partials
  // are recursive calls, and each call pops whatever it pushed, so fStack is the same before and
  // after it.
  void RenderRange(const TKavMustache& t, size_t from, size_t to) {
    if (++fDepth > MaxRenderDepth)
      throw EKavMustache(FormatUTF8("Template nesting deeper than %", {MaxRenderDepth}));
    fCurrent = &t;
    const std::vector<TKavMustacheTag>& tags = t.Tags();
    for (size_t i = from; i < to; i++) {
      const TKavMustacheTag& tag = tags[i];
      switch (tag.Kind) {
        case mtText:
          fWriter.AddNoJSONEscape(tag.Value.data(), tag.Value.size());
          break;
        case mtComment:
          break;
        case mtTranslate:
          if (fOnTranslate) {
            // A copy, as the callback changes the text in place while the tag belongs to a const
            // template that the cache may share.
            RawUTF8 text(tag.Value);
            fOnTranslate(text);
            fWriter.AddString(text);
          } else {
            fWriter.AddString(tag.Value);
          }
          break;
        case mtVariable:
        case mtVariableUnescape: {
          TFound found;
          Lookup(tag.Value, found);
          // Without fEscapeInvert {{name}} is escaped, while {{{name}}} and {{&name}} are not;
          // with it the two swap. A name not found writes nothing.
          if (found.P) WriteValue(*found.P, (tag.Kind == mtVariable) != fEscapeInvert);
          break;
        }
        case mtSection: {
          size_t end = size_t(tag.SectionOppositeIndex);
          bool pushed;
          TSectionOutcome outcome = EvaluateSection(tag.Value, pushed);
          if (outcome == soSingle || outcome == soPseudo) {
            RenderRange(t, i + 1, end);
          } else if (outcome == soList) {
            // The entry EvaluateSection has just pushed. Nested sections push and pop above it,
            // which leaves this reference valid.
            TEntry& e = fStack.back();
            for (int64_t k = 0; k < e.ListCount; k++) {
              SetCurrent(e, k);
              RenderRange(t, i + 1, end);
            }
          }
          if (pushed) Pop();
          // The loop's i++ then steps past the end tag.
          i = end;
          break;
        }
        case mtInvertedSection: {
          size_t end = size_t(tag.SectionOppositeIndex);
          bool pushed;
          if (EvaluateSection(tag.Value, pushed) == soNone) RenderRange(t, i + 1, end);
          // An entry may have been pushed even for soNone, so it is popped whether or not the
          // section was rendered.
          if (pushed) Pop();
          i = end;
          break;
        }
        case mtSectionEnd:
          break;  // sections are closed by their opener
        case mtPartial:
          if (const TKavMustache* p = FindPartial(t, tag.Value)) RenderTemplate(*p);
          break;
        case mtSetPartial:
          // A definition writes nothing where it stands: its body was parsed into the internal
          // partials and is rendered where a partial tag names it.
          i = size_t(tag.SectionOppositeIndex);
          break;
        // Not reached by parsed templates: a delimiter change, the kind not handled above, is
        // never stored as a tag.
        default:
          throw EKavMustache(FormatUTF8("Kind=% not implemented yet", {TagKindName(tag.Kind)}));
      }
    }
    fCurrent = &t;
    fDepth--;
  }

  const TKavMustache& fOwner;
  const TKavMustache* fCurrent = nullptr;
  TTextWriter& fWriter;
  const TKavMustachePartials* fPartials;
  const TKavMustacheHelpers* fHelpers;
  const TOnKavMustacheTranslate& fOnTranslate;
  bool fEscapeInvert;
  int fDepth = 0;
  int fPartialDepth = 0;
  // A deque, because pushing and popping at its end does not move the other entries, which hold
  // pointers into themselves and are referred to by running list loops. A vector would move them
  // when it grows.
  std::deque<TEntry> fStack;
};

RawUTF8 TKavMustache::Render(const Variant& context, const TKavMustachePartials* partials,
                             const TKavMustacheHelpers* helpers,
                             const TOnKavMustacheTranslate& onTranslate, bool escapeInvert) const {
  auto writer = TTextWriter::CreateOwnedStream(4096);
  // What changes during a render lives in ctx and writer, so the template stays const and can be
  // shared through the cache.
  TKavMustacheContextVariant ctx(*this, *writer, partials, helpers, onTranslate, escapeInvert);
  ctx.Render(context);
  RawUTF8 result;
  writer->SetText(result);
  return result;
}

RawUTF8 TKavMustache::RenderJSON(std::string_view json, const TKavMustachePartials* partials,
                                 const TKavMustacheHelpers* helpers,
                                 const TOnKavMustacheTranslate& onTranslate,
                                 bool escapeInvert) const {
  TDocVariantData doc;
  // Text that gives no document renders against an empty one instead of raising, so its variables
  // write nothing.
  if (!doc.InitJSON(json, JSON_OPTIONS_FAST) || doc.Kind() == dvUndefined) doc.InitFast();
  return Render(doc.AsVariant(), partials, helpers, onTranslate, escapeInvert);
}

RawUTF8 TKavMustache::RenderJSON(std::string_view format, TVarRecs args, TVarRecs params,
                                 const TKavMustachePartials* partials,
                                 const TKavMustacheHelpers* helpers,
                                 const TOnKavMustacheTranslate& onTranslate,
                                 bool escapeInvert) const {
  // The finished JSON takes the path of the overload above, with the same fallback to an empty
  // document.
  RawUTF8 json = FormatUTF8(format, args, params, true);
  return RenderJSON(json, partials, helpers, onTranslate, escapeInvert);
}

bool TKavMustache::TryRenderJson(std::string_view templateText, std::string_view json,
                                 RawUTF8& result) {
  result.clear();
  if (templateText.empty()) return false;
  try {
    // Parse uses the process-wide cache, so repeated calls with one text parse it once while it
    // stays cached. A template that raises gives false, but invalid JSON does not, since
    // RenderJSON falls back to an empty document.
    result = Parse(templateText)->RenderJSON(json);
    return true;
  } catch (...) {
    result.clear();
    return false;
  }
}

// --- partial lists -----------------------------------------------------------------

std::unique_ptr<TKavMustachePartials> TKavMustachePartials::CreateOwned(
    std::initializer_list<std::string_view> nameTemplatePairs) {
  auto result = std::make_unique<TKavMustachePartials>();
  const std::string_view* p = nameTemplatePairs.begin();
  // A last name without a template is ignored: 5 strings give 2 partials.
  for (size_t i = 0; i + 1 < nameTemplatePairs.size(); i += 2) result->Add(p[i], p[i + 1]);
  return result;
}

std::unique_ptr<TKavMustachePartials> TKavMustachePartials::CreateOwned(const Variant& partials) {
  const TDocVariantData* doc = FindDocVariantData(partials);
  // A value that is no object, or an object without members, gives nullptr, which Render takes as
  // having no partial list.
  if (!doc || doc->Kind() != dvObject || doc->Count() == 0) return nullptr;
  auto result = std::make_unique<TKavMustachePartials>();
  for (int32_t i = 0; i < doc->Count(); i++)
    result->Add(doc->Names()[size_t(i)], VariantToText(doc->Value(i)));
  return result;
}

void TKavMustachePartials::Add(std::string_view name, std::string_view templateText) {
  // Raises when the text does not parse. The shared pointer keeps the partial alive even after the
  // cache drops it.
  Add(name, TKavMustache::Parse(templateText));
}

void TKavMustachePartials::Add(std::string_view name, std::shared_ptr<const TKavMustache> parsed) {
  // A name already listed gets the new template, so a pointer that Find returned for it earlier
  // may no longer be valid.
  fList.insert_or_assign(std::string(name), std::move(parsed));
}

const TKavMustache* TKavMustachePartials::Find(std::string_view name) const {
  auto it = fList.find(name);
  // The list keeps ownership: the pointer is good only while the entry stays.
  return it == fList.end() ? nullptr : it->second.get();
}

}  // namespace kav
