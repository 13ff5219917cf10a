/*
 * Turns a text description of a record into a tree of nodes, binds that tree to the record's
 * descriptor, and installs JSON read and write callbacks that walk it. TDefinitionParser builds
 * the nodes with no types or offsets; Bind then fills these in and rejects a tree that does not
 * match, so the JSON functions must only be given bound nodes. The callbacks share the frozen tree
 * with TDefinitionRegistry, which also maps type names to descriptors for use in later
 * definitions. A definition that uses TFooDynArray for TFoo items therefore needs TFoo registered
 * first.
 */
#include "core/KavRecordTextDefinition.h"

#include <cctype>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "core/KavCase.h"
#include "core/KavDynArrayJSONDetail.h"
#include "core/KavEncoding.h"
#include "core/KavException.h"
#include "core/KavJSONReader.h"
#include "core/KavTextWriter.h"

namespace kav {

namespace {

constexpr const char* ParserName = "TJSONRecordTextDefinition";

[[noreturn]] void ParseError(const std::string& what) {
  throw EKavException(std::string(ParserName) + ".Parse: " + what);
}

struct TNamedKind {
  const char* Name;
  TJSONCustomParserRTTIType Kind;
};
// Names are matched without regard to case and several may share one kind. "array" and "record"
// are listed too, which is how Simple recognises and refuses them where only a simple type may
// stand.
constexpr TNamedKind KindNames[] = {
    {"array", ptArray},
    {"boolean", ptBoolean},
    {"byte", ptByte},
    {"cardinal", ptCardinal},
    {"PtrUInt", ptCardinal},
    {"currency", ptCurrency},
    {"double", ptDouble},
    {"extended", ptExtended},
    {"Int64", ptInt64},
    {"TRecordReference", ptInt64},
    {"TRecordReferenceToBeDeleted", ptInt64},
    {"TRecordVersion", ptInt64},
    {"integer", ptInteger},
    {"PtrInt", ptInteger},
    {"RawByteString", ptRawByteString},
    {"TSQLRawBlob", ptRawByteString},
    {"RawJSON", ptRawJSON},
    {"RawUTF8", ptRawUTF8},
    {"UTF8String", ptRawUTF8},
    {"record", ptRecord},
    {"single", ptSingle},
    {"string", ptString},
    {"KavUnicode", ptKavUnicode},
    {"TCreateTime", ptTimeLog},
    {"TModTime", ptTimeLog},
    {"TTimeLog", ptTimeLog},
    {"TDateTime", ptDateTime},
    {"TGUID", ptGUID},
    {"TID", ptID},
    {"variant", ptVariant},
    {"WideString", ptWideString},
    {"word", ptWord},
};

// ---------------------------------------------------------------- registry

class TDefinitionRegistry {
 public:
  // The registry is allocated once and never deleted, so lookups made by destructors of other
  // static objects at exit still find it alive.
  static TDefinitionRegistry& Instance() {
    static TDefinitionRegistry* registry = new TDefinitionRegistry;  // lives until exit
    return *registry;
  }
  void SetDefinition(const TTypeInfo* type,
                     std::shared_ptr<const std::vector<TJSONCustomParserRTTI>> nodes) {
    // Writers take the lock exclusively and lookups take it shared, so concurrent reads do not
    // block each other.
    std::unique_lock lock(fLock);
    if (nodes)
      fDefinitions[type] = std::move(nodes);
    else
      fDefinitions.erase(type);
  }
  // Returns a shared pointer copied under the lock, so the caller's nodes stay valid even if the
  // definition is replaced or erased right afterwards. Null when the type has none.
  std::shared_ptr<const std::vector<TJSONCustomParserRTTI>> Definition(
      const TTypeInfo* type) const {
    std::shared_lock lock(fLock);
    auto found = fDefinitions.find(type);
    return found == fDefinitions.end() ? nullptr : found->second;
  }
  // A name registered again simply points to the new type. Folding to upper case here and in
  // SimpleType is what makes the lookup ignore case; both must fold the same way.
  void SetSimpleType(std::string_view name, const TTypeInfo* type) {
    std::unique_lock lock(fLock);
    fSimpleTypes[UpperCase(name)] = type;
  }
  const TTypeInfo* SimpleType(std::string_view name) const {
    std::shared_lock lock(fLock);
    auto found = fSimpleTypes.find(UpperCase(name));
    return found == fSimpleTypes.end() ? nullptr : found->second;
  }

 private:
  mutable std::shared_mutex fLock;
  std::unordered_map<const TTypeInfo*, std::shared_ptr<const std::vector<TJSONCustomParserRTTI>>>
      fDefinitions;
  std::unordered_map<RawUTF8, const TTypeInfo*> fSimpleTypes;
};

// ---------------------------------------------------------------- parsing

class TDefinitionParser {
 public:
  // Keeps only a view, so the text must outlive the parser. The nodes copy their names and do not
  // depend on it afterwards.
  explicit TDefinitionParser(std::string_view text) : fText(text) {}

  // Reads declarations until the terminator, or until the text ends when the terminator is empty.
  // For "A, B: integer" it collects the names A and B, parses the type once, and returns two nodes
  // with the same layout.
  std::vector<TJSONCustomParserRTTI> Fields(std::string_view terminator, const RawUTF8& prefix) {
    std::vector<TJSONCustomParserRTTI> fields;
    for (;;) {
      std::string_view token = Next();
      if (token.empty()) {
        // Running out of text is the normal end at the top level, but inside a nested record it
        // means that the closing token was never found.
        if (!terminator.empty()) ParseError("missing \"" + std::string(terminator) + "\"");
        return fields;
      }
      if (token == ";") continue;
      // This test comes before the identifier check because "end" is itself an identifier and "}"
      // is not one. Within "record ... end" no field can therefore be called "end".
      if (!terminator.empty() && SameIdentifier(token, terminator)) return fields;
      std::vector<RawUTF8> names{RawUTF8(token)};
      if (!IsIdentifier(token)) ParseError("unexpected \"" + std::string(token) + "\"");
      while (Peek() == ",") {
        Next();
        std::string_view name = Next();
        if (!IsIdentifier(name)) ParseError("missing field name");
        names.emplace_back(name);
      }
      if (Peek() == ":") Next();
      TJSONCustomParserRTTI layout = Type(prefix);
      for (const RawUTF8& name : names) {
        TJSONCustomParserRTTI node = layout;
        node.PropertyName = name;
        // Nested fields were parsed before the name of their parent was applied to them, so the
        // full names are worked out again from here down. In "A: {B: byte}", B first gets the full
        // name "B" and now becomes "A.B".
        SetFullNames(node, prefix);
        fields.push_back(std::move(node));
      }
    }
  }

 private:
  // Children without a name are the item nodes of simple arrays; they have no path of their own
  // and are left alone.
  static void SetFullNames(TJSONCustomParserRTTI& node, const RawUTF8& prefix) {
    node.FullPropertyName = prefix.empty() ? node.PropertyName : prefix + "." + node.PropertyName;
    for (TJSONCustomParserRTTI& child : node.NestedProperty)
      if (!child.PropertyName.empty()) SetFullNames(child, node.FullPropertyName);
  }
  // Testing the first character is enough, because Next only continues a token with letters,
  // digits or underscores. The cast matters: passing a negative char to isalpha is undefined.
  static bool IsIdentifier(std::string_view t) {
    return !t.empty() && (std::isalpha(uint8_t(t[0])) || t[0] == '_');
  }
  std::string_view Peek() {
    size_t save = fPos;
    std::string_view t = Next();
    fPos = save;
    return t;
  }
  // A token is a run of letters, digits and underscores, or any other single character; everything
  // up to the space character separates tokens. "A,B:{C byte}" gives A , B : { C byte }. An empty
  // result means the end of the text.
  std::string_view Next() {
    while (fPos < fText.size() && uint8_t(fText[fPos]) <= ' ') fPos++;
    if (fPos >= fText.size()) return {};
    size_t start = fPos;
    char c = fText[fPos];
    if (std::isalnum(uint8_t(c)) || c == '_') {
      while (fPos < fText.size() && (std::isalnum(uint8_t(fText[fPos])) || fText[fPos] == '_'))
        fPos++;
    } else {
      fPos++;
    }
    return fText.substr(start, fPos - start);
  }
  // Nested layouts come back through Fields, so records and arrays of records can be nested in
  // each other. The returned node has no name; Fields gives it one.
  TJSONCustomParserRTTI Type(const RawUTF8& prefix) {
    TJSONCustomParserRTTI node;
    std::string_view token = Next();
    if (token.empty() || token == ";" || token == "," || token == "}" || token == "]")
      ParseError("missing field type");
    if (token == "{" || SameIdentifier(token, "record")) {
      node.PropertyType = ptRecord;
      // The closing token depends on the opening one: "{" needs "}" and "record" needs "end", and
      // the two styles cannot be mixed in one pair.
      node.NestedProperty = Fields(token == "{" ? "}" : "end", prefix);
      return node;
    }
    if (token == "[") {
      node.PropertyType = ptArray;
      // The bracket form always holds named fields, so it describes an array of records. An array
      // of simple items needs "array of" or a DynArray name.
      node.NestedProperty = Fields("]", prefix);
      return node;
    }
    if (SameIdentifier(token, "array")) {
      std::string_view of = Next(), what = Next();
      const char* syntax = "expected syntax is \"array of record\" or \"array of SimpleType\"";
      if (!SameIdentifier(of, "of") || !IsIdentifier(what)) ParseError(syntax);
      node.PropertyType = ptArray;
      if (SameIdentifier(what, "record")) {
        node.NestedProperty = Fields("end", prefix);
      } else {
        // A simple array is stored as one item node with an empty PropertyName. Bind and
        // IsRecordItems rely on that empty name to tell it from an array of records.
        node.NestedProperty.push_back(Simple(what));
      }
      return node;
    }
    return Simple(token);
  }
  TJSONCustomParserRTTI Simple(std::string_view name) {
    TJSONCustomParserRTTI node;
    node.PropertyType = TextToJSONCustomParserRTTIType(name);
    // Type handles both words itself, so this is reached by input such as "array of array", which
    // is refused.
    if (node.PropertyType == ptArray || node.PropertyType == ptRecord)
      ParseError("unknown " + std::string(name));
    // A built-in kind returns without a CustomTypeName; the name is kept only for types that must
    // be looked up.
    if (node.PropertyType != ptCustom) return node;
    node.CustomTypeName = name;
    // TIntegerDynArray and the like: an array of the type named in between.
    if (name.size() > 9 && name[0] == 'T' && name.substr(name.size() - 8) == "DynArray") {
      // Drops the leading T and the eight letters of DynArray. "TIntegerDynArray" has 16
      // characters, so 7 are taken from position 1, giving "Integer" and the kind ptInteger. The
      // length test above ensures that at least one character remains.
      std::string_view inner = name.substr(1, name.size() - 9);
      TJSONCustomParserRTTIType kind = TextToJSONCustomParserRTTIType(inner);
      // The bare inner name wins if it is a built-in kind or a registered type. Otherwise the name
      // with a T in front is tried, so "TFooDynArray" looks for "Foo" and then "TFoo", and parsing
      // fails if neither is known.
      if (kind == ptCustom && !TDefinitionRegistry::Instance().SimpleType(inner)) {
        RawUTF8 withT = "T" + RawUTF8(inner);  // TFooDynArray holding TFoo records
        if (!TDefinitionRegistry::Instance().SimpleType(withT))
          ParseError("unknown " + std::string(name));
        inner = {};
        TJSONCustomParserRTTI item;
        item.CustomTypeName = withT;
        node.NestedProperty.push_back(item);
      } else {
        TJSONCustomParserRTTI item;
        item.PropertyType = kind;
        item.CustomTypeName = inner;
        node.NestedProperty.push_back(item);
      }
      node.PropertyType = ptArray;
    }
    return node;
  }

  std::string_view fText;
  size_t fPos = 0;
};

// ---------------------------------------------------------------- checking

bool Accepts(TJSONCustomParserRTTIType kind, const TTypeInfo& t) {
  switch (kind) {
    case ptBoolean:
      return t.IsBoolean();
    case ptByte:
      return &t == TypeInfo<uint8_t>();
    case ptWord:
      return &t == TypeInfo<uint16_t>();
    case ptInteger:
      return &t == TypeInfo<int32_t>();
    case ptCardinal:
      return &t == TypeInfo<uint32_t>();
    case ptInt64:
      return t.Kind == TTypeKind::tkInt64;
    case ptID:
      return &t == TypeInfo<TID>() || &t == TypeInfo<int64_t>();
    case ptTimeLog:
      return &t == TypeInfo<TTimeLog>() || &t == TypeInfo<TModTime>() ||
             &t == TypeInfo<TCreateTime>();
    case ptCurrency:
      return t.IsCurrency();
    case ptDouble:
      return &t == TypeInfo<double>();
    case ptSingle:
      return &t == TypeInfo<float>();
    case ptExtended:
      return &t == TypeInfo<long double>();
    case ptDateTime:
      return t.IsDateTime();
    case ptRawUTF8:
    case ptString:
      return &t == TypeInfo<RawUTF8>() || &t == TypeInfo<WinAnsiString>();
    case ptRawByteString:
      return &t == TypeInfo<RawByteString>() || &t == TypeInfo<TSQLRawBlob>();
    case ptRawJSON:
      return &t == TypeInfo<RawJSON>();
    case ptKavUnicode:
      return &t == TypeInfo<KavUnicode>();
    case ptWideString:
      return &t == TypeInfo<WideString>();
    case ptVariant:
      return t.Kind == TTypeKind::tkVariant;
    case ptGUID:
      return t.IsGUID();
    // ptArray, ptRecord and ptCustom end here because Bind treats them separately. As a result, an
    // array whose item is itself an array does not bind.
    default:
      return false;
  }
}

// The storage a definition describes, laid out with natural alignment.
size_t KindSize(const TJSONCustomParserRTTI& node, size_t& align) {
  size_t size;
  switch (node.PropertyType) {
    case ptBoolean:
    case ptByte:
      size = 1;
      break;
    case ptWord:
      size = 2;
      break;
    case ptInteger:
    case ptCardinal:
    case ptSingle:
      size = 4;
      break;
    case ptInt64:
    case ptID:
    case ptTimeLog:
    case ptCurrency:
    case ptDouble:
    case ptDateTime:
      size = 8;
      break;
    case ptExtended:
      size = sizeof(long double);
      break;
    case ptRawUTF8:
    case ptString:
    case ptRawByteString:
    case ptRawJSON:
      size = sizeof(std::string);
      break;
    case ptKavUnicode:
    case ptWideString:
      size = sizeof(std::u16string);
      break;
    case ptVariant:
    case ptGUID:
      size = 16;
      break;
    case ptArray:
      size = sizeof(std::vector<int>);
      break;
    case ptRecord: {
      size_t inner = 0, innerAlign = 1;
      for (const TJSONCustomParserRTTI& child : node.NestedProperty) {
        size_t a;
        size_t s = KindSize(child, a);
        // Rounds the running size up to the child's alignment, then adds the child. A byte
        // followed by an integer gives 1, then (1 + 3) / 4 * 4 + 4 = 8.
        inner = (inner + a - 1) / a * a + s;
        innerAlign = std::max(innerAlign, a);
      }
      align = innerAlign;
      // Pads the end to the widest alignment, so an integer followed by a byte counts 8 bytes and
      // not 5.
      return (inner + innerAlign - 1) / innerAlign * innerAlign;
    }
    default: {
      // This also runs after a failed Bind, which may have stopped before setting Type; the name
      // is then looked up. A name still unknown counts as 0 bytes with alignment 1, which keeps
      // the rounding division valid.
      const TTypeInfo* t =
          node.Type ? node.Type : TDefinitionRegistry::Instance().SimpleType(node.CustomTypeName);
      size = t ? t->Size : 0;
      align = t ? t->Align : 1;
      return size;
    }
  }
  align = std::min<size_t>(size, alignof(std::max_align_t));
  if (node.PropertyType == ptVariant) align = 8;
  if (node.PropertyType == ptGUID) align = alignof(TGUID);
  return size;
}

// Wraps the fields in a temporary record node so that the padding between and after them is
// counted by the same code as for nested records.
size_t DefinitionSize(const std::vector<TJSONCustomParserRTTI>& nodes) {
  TJSONCustomParserRTTI record;
  record.PropertyType = ptRecord;
  record.NestedProperty = nodes;
  size_t align;
  return KindSize(record, align);
}

// Accepts the field if its written name is registered for exactly this type or equals the type's
// own name. It never returns false: a mismatch raises an exception that names the field, which
// passes straight through Bind.
bool CheckCustom(TJSONCustomParserRTTI& node, const TTypeInfo& t) {
  const TTypeInfo* named = TDefinitionRegistry::Instance().SimpleType(node.CustomTypeName);
  if (named == &t || SameIdentifier(t.Name, node.CustomTypeName)) return true;
  throw EKavException("Unregistered ptCustom for " + std::string(ParserName) + ".AddItem(" +
                      node.PropertyName + ": " + node.CustomTypeName + ")");
}

// Binds the nodes to the fields of record, in order; false on any mismatch.
bool Bind(std::vector<TJSONCustomParserRTTI>& nodes, const TTypeInfo& record) {
  if (record.Kind != TTypeKind::tkRecord || !record.Record) return false;
  const std::vector<TRecordField>& fields = record.Record->Fields;
  // The definition must describe every field, since nodes and fields are paired by position only.
  // The names are free to differ from those in the record.
  if (fields.size() != nodes.size()) return false;
  for (size_t i = 0; i < nodes.size(); i++) {
    TJSONCustomParserRTTI& node = nodes[i];
    const TTypeInfo& t = *fields[i].Type;
    node.Type = &t;
    // Offsets count from the start of the directly enclosing record, or of the array element, and
    // not from the outermost record. The JSON functions add them up level by level through their
    // base pointer.
    node.Offset = fields[i].Offset;
    switch (node.PropertyType) {
      case ptRecord:
        if (!Bind(node.NestedProperty, t)) return false;
        break;
      case ptArray: {
        if (t.Kind != TTypeKind::tkDynArray) return false;
        const TTypeInfo& elem = *t.ElementType();
        std::vector<TJSONCustomParserRTTI>& items = node.NestedProperty;
        bool ofRecords = !items.empty() && !items[0].PropertyName.empty();
        if (ofRecords) {
          if (!Bind(items, elem)) return false;
        } else if (items.size() == 1) {
          TJSONCustomParserRTTI& item = items[0];
          item.Type = &elem;
          if (item.PropertyType == ptCustom ? !CheckCustom(item, elem)
                                            : !Accepts(item.PropertyType, elem))
            return false;
        } else {
          // Reached when the brackets held no field at all, which leaves the element layout
          // undefined.
          return false;
        }
        break;
      }
      case ptCustom:
        if (!CheckCustom(node, t)) return false;
        break;
      default:
        if (!Accepts(node.PropertyType, t)) return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------- JSON

using Nodes = std::vector<TJSONCustomParserRTTI>;

bool IsRecordItems(const Nodes& items) { return !items.empty() && !items[0].PropertyName.empty(); }

void WriteNodes(TTextWriter& W, const char* base, const Nodes& nodes, bool humanReadable);

// Only records and arrays of records are written through the nodes, so that their fields use the
// names of the definition. Everything else, simple arrays included, goes to WriteValue with the
// bound type.
void WriteNode(TTextWriter& W, const char* base, const TJSONCustomParserRTTI& node,
               bool humanReadable) {
  const char* p = base + node.Offset;
  switch (node.PropertyType) {
    case ptRecord:
      WriteNodes(W, p, node.NestedProperty, humanReadable);
      return;
    case ptArray:
      if (IsRecordItems(node.NestedProperty)) {
        // TDynArray wants a mutable pointer, hence the cast; this branch only counts and reads the
        // elements.
        TDynArray array(node.Type, const_cast<char*>(p));
        W.Add('[');
        for (size_t i = 0; i < array.Count(); i++) {
          if (i) W.Add(',');
          WriteNodes(W, static_cast<const char*>(array.ElemPtr(i)), node.NestedProperty,
                     humanReadable);
        }
        W.Add(']');
        return;
      }
      break;
    case ptRawByteString:
      // An empty byte string is written as null; one with content goes on to WriteValue.
      if (TextOf(p).empty()) {
        W.AddShort("null");
        return;
      }
      break;
    default:
      break;
  }
  jsondetail::WriteValue(W, p, *node.Type, jsondetail::TWriteContext{false, true});
}

// Fields appear in definition order. The indent level is raised for the fields and lowered again
// before the closing brace, so the brace lines up with the enclosing level and the writer's level
// is left as it was found.
void WriteNodes(TTextWriter& W, const char* base, const Nodes& nodes, bool humanReadable) {
  W.Add('{');
  if (humanReadable) W.SetHumanReadableLevel(W.HumanReadableLevel() + 1);
  for (size_t i = 0; i < nodes.size(); i++) {
    if (i) W.Add(',');
    if (humanReadable) {
      W.AddCRAndIndent();
      W.Add('"');
      W.AddJSONEscape(nodes[i].PropertyName);
      W.AddShort("\": ");
    } else {
      W.AddPropName(nodes[i].PropertyName);
    }
    WriteNode(W, base, nodes[i], humanReadable);
  }
  if (humanReadable) {
    W.SetHumanReadableLevel(W.HumanReadableLevel() - 1);
    W.AddCRAndIndent();
  }
  W.Add('}');
}

using jsondetail::SkipBlanks;

bool ReadNodes(char* json, char* base, const Nodes& nodes, bool ignoreUnknown, int depth);

// Items are counted first so that the array is sized once before they are read into it. An empty
// JSON array empties the field. On failure the array keeps its new size and the items read so far.
bool ReadRecordItems(char* json, const TJSONCustomParserRTTI& node, char* base, bool ignoreUnknown,
                     int depth) {
  char* P = SkipBlanks(json);
  if (!P || *P != '[') return false;
  P++;
  int count = CountJSONArrayItems(P);
  if (count < 0) return false;
  TDynArray array(node.Type, base + node.Offset);
  array.SetCount(size_t(count));
  for (int i = 0; i < count; i++) {
    bool wasString;
    char eoo = 0;
    // Unlike a null field, a null item is refused, as is a string, because each item must be an
    // object.
    char* item = ReadJSONValueOrNested(P, &wasString, &eoo, true);
    if (!item || wasString ||
        !ReadNodes(item, static_cast<char*>(array.ElemPtr(size_t(i))), node.NestedProperty,
                   ignoreUnknown, depth + 1))
      return false;
    // Checks the separator against the count: with two items, the first must be followed by a
    // comma and the second by the closing bracket.
    if (eoo != (i + 1 == count ? ']' : ',')) return false;
  }
  return true;
}

// Fills the fields that the object names, in any order and ignoring case; fields it does not
// mention keep their values. A name given twice is applied twice. Fields already read stay changed
// when a later one fails, so the caller must not rely on the data after false.
bool ReadNodes(char* json, char* base, const Nodes& nodes, bool ignoreUnknown, int depth) {
  // An array of records uses two levels, one for the array and one for its item. The limit bounds
  // the recursion on deeply nested input.
  if (depth > JSONMaxNestingDepth) return false;
  char* P = SkipBlanks(json);
  if (!P || *P != '{') return false;
  P = SkipBlanks(P + 1);
  if (*P == '}') return true;
  for (;;) {
    char* name = ReadJSONName(P);
    if (!name || !P) return false;
    const TJSONCustomParserRTTI* node = nullptr;
    for (const TJSONCustomParserRTTI& n : nodes)
      if (SameIdentifier(n.PropertyName, name)) {
        node = &n;
        break;
      }
    char eoo = 0;
    if (!node) {
      if (!ignoreUnknown) return false;
      bool wasString;
      // The value is still read, although unused, to move P past it and to get the character that
      // follows.
      ReadJSONValueOrNested(P, &wasString, &eoo, true);
    } else if (node->PropertyType == ptRecord ||
               (node->PropertyType == ptArray && IsRecordItems(node->NestedProperty))) {
      bool wasString;
      char* value = ReadJSONValueOrNested(P, &wasString, &eoo, true);
      if (value) {  // null keeps the defaults
        if (wasString) return false;
        bool ok = node->PropertyType == ptRecord
                      ? ReadNodes(value, base + node->Offset, node->NestedProperty, ignoreUnknown,
                                  depth + 1)
                      : ReadRecordItems(value, *node, base, ignoreUnknown, depth + 1);
        if (!ok) return false;
      }
    } else if (!jsondetail::ReadValue(P, base + node->Offset, *node->Type, &eoo, depth + 1)) {
      return false;
    }
    if (eoo == '}') return true;
    if (eoo != ',' || !P) return false;
  }
}

}  // namespace

TJSONCustomParserRTTIType TextToJSONCustomParserRTTIType(std::string_view name) {
  for (const TNamedKind& k : KindNames)
    if (SameIdentifier(name, k.Name)) return k.Kind;
  return ptCustom;
}

// The returned nodes have no types or offsets yet. The result can depend on what is registered,
// because DynArray names are resolved during parsing.
std::vector<TJSONCustomParserRTTI> ParseRecordTextDefinition(std::string_view definition) {
  return TDefinitionParser(definition).Fields({}, {});
}

void RegisterCustomJSONSerializerFromText(const TTypeInfo* type, std::string_view definition) {
  if (definition.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    // Two null callbacks remove the JSON handling; the stored definition is then erased as well.
    // The type's name stays registered for use in other definitions.
    RegisterCustomJSONSerializer(type, nullptr, nullptr);
    TDefinitionRegistry::Instance().SetDefinition(type, nullptr);
    return;
  }
  auto nodes = std::make_shared<Nodes>(ParseRecordTextDefinition(definition));
  // Parsing and binding finish before anything is registered, so a bad definition leaves an
  // earlier registration in place. The two sizes in the message can be equal: describing a lone
  // int32_t as cardinal gives 4 bytes on both sides, yet the kinds differ.
  if (!Bind(*nodes, *type))
    throw EKavException(std::string(ParserName) + ".Create: " + type->Name +
                        " text definition is not accurate, or the type has not been defined as "
                        "PACKED record: RTTI size is " +
                        std::to_string(type->Size) + " bytes but text definition generated " +
                        std::to_string(DefinitionSize(*nodes)) + " bytes");
  std::shared_ptr<const Nodes> frozen = nodes;
  TDefinitionRegistry::Instance().SetDefinition(type, frozen);
  TDefinitionRegistry::Instance().SetSimpleType(type->Name,
                                                type);  // usable by name in other definitions
  RegisterCustomJSONSerializer(
      type,
      [frozen, type](char* P, void* data, bool& valid, char& eoo) -> char* {
        bool wasString = false;
        size_t len = 0;
        char* value = ReadJSONValueOrNested(P, &wasString, &eoo, true, &len);
        // Starts as false so that each early return below reports a failure while still handing
        // back the position after the value.
        valid = false;
        if (!value) {
          // A missing value is either a JSON null or a read error. It counts as null if a
          // following character was reported or a position remains.
          valid = eoo != 0 || P != nullptr;  // null keeps the record as it is
          return P;
        }
        if (wasString) {  // the binary form behind the blob marker
          // The length is tested first so that the comparison cannot read beyond a string shorter
          // than the marker.
          if (len < Base64BlobMarker.size() ||
              std::memcmp(value, Base64BlobMarker.data(), Base64BlobMarker.size()))
            return P;
          RawByteString bytes;
          if (!Base64Decode(
                  std::string_view(value + Base64BlobMarker.size(), len - Base64BlobMarker.size()),
                  bytes))
            return P;
          const uint8_t* b = reinterpret_cast<const uint8_t*>(bytes.data());
          valid = RecordLoadBinary(data, *type, b, b + bytes.size()) != nullptr;
          return P;
        }
        // Options are looked up on each call, here and in the writer, so changing them after
        // registration takes effect without registering the definition again.
        bool ignore = CustomJSONSerializerOptions(type) & soReadIgnoreUnknownFields;
        valid = ReadNodes(value, static_cast<char*>(data), *frozen, ignore, 1);
        return P;
      },
      [frozen, type](TTextWriter& W, const void* data) {
        WriteNodes(W, static_cast<const char*>(data), *frozen,
                   CustomJSONSerializerOptions(type) & soWriteHumanReadable);
      });
}

// Only makes the name known; it installs no JSON callbacks, and FindRecordTextDefinition does not
// find a type registered just this way.
void RegisterCustomJSONSerializerFromTextSimpleType(const TTypeInfo* type, std::string_view name) {
  TDefinitionRegistry::Instance().SetSimpleType(name, type);
}

std::shared_ptr<const std::vector<TJSONCustomParserRTTI>> FindRecordTextDefinition(
    const TTypeInfo* type) {
  return TDefinitionRegistry::Instance().Definition(type);
}

}  // namespace kav
