// TKavMustache: a parsed Mustache template, rendered against variants
// (document variants in practice).
//
// Besides the standard tags (variables, sections, inverted sections,
// comments, partials, set-delimiter) the engine knows expression helpers with
// arguments ({{#Equals name,"Add"}}), list pseudo-keys (-index, -index0,
// -first, -last, -odd), inline partials ({{<name}}...{{/name}}) and
// translation blocks ({{"text}}).
//
// A parsed template is immutable: one instance may be rendered by any number
// of threads at once, each Render using its own context and writer. Parse
// hands out templates shared with the process-wide cache (KavMustacheCache.h):
// the cache dropping a template never frees it under a thread still holding
// it. Helper functions given to Render must be thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/KavDocVariant.h"
#include "core/KavException.h"
#include "core/KavFormat.h"
#include "core/KavTypes.h"
#include "core/KavVariant.h"

namespace kav {

KAV_EXCEPTION_CLASS(EKavMustache, EKavException);

KAV_ENUM(TKavMustacheTagKind, uint8_t, mtVariable, mtVariableUnescape, mtSection, mtInvertedSection,
         mtSectionEnd, mtComment, mtPartial, mtSetPartial, mtSetDelimiter, mtTranslate, mtText);

// "mtVariable"... for messages.
std::string_view TagKindName(TKavMustacheTagKind kind);

// Deepest nesting of sections and inline partials a template may have, and
// deepest nesting of partials while rendering: beyond them EKavMustache is
// raised instead of exhausting the stack.
inline constexpr int KavMustacheMaxSectionDepth = 256;
inline constexpr int KavMustacheMaxPartialDepth = 64;

// One parsed element. Views point into the template's kept text.
struct TKavMustacheTag {
  TKavMustacheTagKind Kind = mtText;
  // mtText, mtComment, mtTranslate: the text itself; other kinds: from the
  // opening delimiter to the end of the closing delimiter.
  uint32_t TextStart = 0;
  uint32_t TextLen = 0;
  // Sections, inverted sections and inline partials: index of the end tag;
  // end tags: index of the opener; -1 otherwise.
  int32_t SectionOppositeIndex = -1;
  // The tag's name, blanks trimmed (the text for comments and translations).
  std::string_view Value;
  // For a name holding a space after its first character: the word before
  // it (a helper's name when one of that name is given) and the rest.
  std::string_view HelperName;
  std::string_view HelperArgument;
};

// A helper: a named function from the argument value to its result.
using TKavMustacheHelperEvent = std::function<Variant(const Variant& value)>;
struct TKavMustacheHelper {
  RawUTF8 Name;
  TKavMustacheHelperEvent Event;
};
using TKavMustacheHelpers = std::vector<TKavMustacheHelper>;

// Rewrites a translation block's text in place.
using TOnKavMustacheTranslate = std::function<void(RawUTF8& text)>;

class TKavMustache;

// Named partial templates (names compared case-sensitively). The templates
// are shared: a partial parsed through the cache stays valid whatever the
// cache does. Not thread-safe while being filled; read-only once given to
// Render.
class TKavMustachePartials {
 public:
  TKavMustachePartials() = default;
  // Name and template pairs, read two by two (an unpaired last name is
  // ignored).
  static std::unique_ptr<TKavMustachePartials> CreateOwned(
      std::initializer_list<std::string_view> nameTemplatePairs);
  // Every member of an object document is a partial, its value's text the
  // template; nullptr for anything else and for an empty object.
  static std::unique_ptr<TKavMustachePartials> CreateOwned(const Variant& partials);

  // Parses through the cache and adds (a name given twice keeps the last).
  void Add(std::string_view name, std::string_view templateText);
  void Add(std::string_view name, std::shared_ptr<const TKavMustache> parsed);
  // The partial of that name, or nullptr.
  const TKavMustache* Find(std::string_view name) const;
  bool Empty() const { return fList.empty(); }

 private:
  struct TViewHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_map<std::string, std::shared_ptr<const TKavMustache>, TViewHash, std::equal_to<>>
      fList;
};

class TKavMustache {
 public:
  // Parses the text, which the template keeps; raises EKavMustache on a
  // syntax error.
  explicit TKavMustache(std::string_view templateText);
  TKavMustache(const TKavMustache&) = delete;
  TKavMustache& operator=(const TKavMustache&) = delete;
  ~TKavMustache();

  // The cached parse of this text, parsed and cached on first use.
  static std::shared_ptr<const TKavMustache> Parse(std::string_view templateText);
  // Drops the text from the cache (holders keep their template); true when
  // it was cached.
  static bool UnParse(std::string_view templateText);
  // A template owned by the caller, not cached.
  static std::unique_ptr<TKavMustache> Create(std::string_view templateText) {
    return std::make_unique<TKavMustache>(templateText);
  }

  // The rendered text. partials and helpers may be null.
  RawUTF8 Render(const Variant& context, const TKavMustachePartials* partials = nullptr,
                 const TKavMustacheHelpers* helpers = nullptr,
                 const TOnKavMustacheTranslate& onTranslate = nullptr,
                 bool escapeInvert = false) const;
  // Owned partials are freed when Render returns, also when it raises.
  RawUTF8 Render(const Variant& context, std::unique_ptr<TKavMustachePartials> ownedPartials,
                 const TKavMustacheHelpers* helpers = nullptr,
                 const TOnKavMustacheTranslate& onTranslate = nullptr,
                 bool escapeInvert = false) const {
    return Render(context, ownedPartials.get(), helpers, onTranslate, escapeInvert);
  }
  // Parses json into a document with the fast options and renders it; text
  // that is not a JSON object, array or null renders against an empty
  // context.
  RawUTF8 RenderJSON(std::string_view json, const TKavMustachePartials* partials = nullptr,
                     const TKavMustacheHelpers* helpers = nullptr,
                     const TOnKavMustacheTranslate& onTranslate = nullptr,
                     bool escapeInvert = false) const;
  // The JSON built first from format with "%" arguments and "?" parameters
  // (written as JSON values).
  RawUTF8 RenderJSON(std::string_view format, TVarRecs args, TVarRecs params,
                     const TKavMustachePartials* partials = nullptr,
                     const TKavMustacheHelpers* helpers = nullptr,
                     const TOnKavMustacheTranslate& onTranslate = nullptr,
                     bool escapeInvert = false) const;
  // Parses through the cache and renders; false (and result emptied) on any
  // error, and for an empty template.
  static bool TryRenderJson(std::string_view templateText, std::string_view json, RawUTF8& result);

  // --- helper lists -----------------------------------------------------------
  // Replaces the event of the helper of that name (ignoring case) or appends it.
  static void HelperAdd(TKavMustacheHelpers& helpers, std::string_view name,
                        TKavMustacheHelperEvent event);
  // Appends the pairs; nothing when the two lists differ in length.
  static void HelperAdd(TKavMustacheHelpers& helpers, const std::vector<RawUTF8>& names,
                        const std::vector<TKavMustacheHelperEvent>& events);
  static void HelperDelete(TKavMustacheHelpers& helpers, std::string_view name);
  // Index of the helper of that name (ignoring case), or -1.
  static int HelperFind(const TKavMustacheHelpers& helpers, std::string_view name);
  // The standard helpers, built once per process.
  static const TKavMustacheHelpers& HelpersGetStandardList();
  // The standard helpers followed by the given pairs.
  static TKavMustacheHelpers HelpersGetStandardList(
      const std::vector<RawUTF8>& names, const std::vector<TKavMustacheHelperEvent>& events);

  const RawUTF8& Template() const { return fTemplate; }
  int SectionMaxCount() const { return fSectionMaxCount; }
  const std::vector<TKavMustacheTag>& Tags() const { return fTags; }
  // The inline partials defined in this template, or nullptr.
  const TKavMustachePartials* InternalPartials() const { return fInternalPartials.get(); }

 private:
  void ParseTemplate(int nestingLevel);
  TKavMustache(std::string_view templateText, int nestingLevel);

  RawUTF8 fTemplate;
  std::vector<TKavMustacheTag> fTags;
  std::unique_ptr<TKavMustachePartials> fInternalPartials;
  int fSectionMaxCount = 0;
};

}  // namespace kav
