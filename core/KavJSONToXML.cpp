// TTextWriter::AddJSONToXML: one pass over a private copy of the JSON with
// the in-place readers of KavJSONReader.h.
#include <string>

#include "core/KavJSONReader.h"
#include "core/KavTextWriter.h"

namespace kav {

namespace {

char* SkipBlanks(char* p) {
  while (*p && uint8_t(*p) <= ' ') ++p;
  return p;
}

// Value hands objects and arrays to Object and Array, which come back to it for nested items.
// False means malformed or too deeply nested JSON; what was written before that point stays in the
// writer.
class TJSONToXML {
 public:
  explicit TJSONToXML(TTextWriter& w) : fW(w) {}

  // Writes the value held (zero-terminated) at p.
  bool Value(char* p, int depth) {
    // Each nesting level adds one to depth, which bounds the recursion on the stack.
    if (depth > JSONMaxNestingDepth) return false;
    p = SkipBlanks(p);
    if (*p == '{') return Object(p + 1, depth);
    if (*p == '[') return Array(p + 1, {}, depth);
    TJSONValue v;
    if (!ParseJSONValue(p, v)) return false;
    Scalar(v);
    return true;
  }

 private:
  void Scalar(const TJSONValue& v) {
    if (v.Kind == TJSONValueKind::jvkNull) {
      fW.AddShort("null");
      return;
    }
    std::string_view text(v.Text, v.Len);
    // Only the text after the marker goes to the XML; a string without it is written whole.
    if (v.WasString() && text.substr(0, Base64BlobMarker.size()) == Base64BlobMarker)
      text.remove_prefix(Base64BlobMarker.size());
    fW.AddXmlEscape(text);
  }

  void Open(std::string_view name) {
    fW.Add('<');
    fW.AddXmlEscape(name);
    fW.Add('>');
  }
  void Close(std::string_view name) {
    fW.Add('<', '/');
    fW.AddXmlEscape(name);
    fW.Add('>');
  }

  // The items after "[": each as <name>, or as <index> without a name.
  bool Array(char* p, std::string_view name, int depth) {
    p = SkipBlanks(p);
    // An empty array writes nothing, so {"a":[]} gives no element named a.
    if (*p == ']') return true;
    for (int index = 0;; ++index) {
      TJSONValue v;
      if (!ParseJSONValue(p, v, true)) return false;
      // [5,6] gives elements named 0 and 1, while {"a":[5,6]} gives two elements both named a.
      const std::string tag = name.empty() ? std::to_string(index) : std::string(name);
      Open(tag);
      if (v.Kind == TJSONValueKind::jvkNested) {
        // Value takes no name, so an array inside a named array falls back to indexes: {"a":[[5]]}
        // gives an element a holding an element 0.
        if (!Value(v.Text, depth + 1)) return false;
      } else {
        Scalar(v);
      }
      Close(tag);
      if (v.EndOfObject == ']') return true;
      if (v.EndOfObject != ',' || !v.Next) return false;
      p = v.Next;
    }
  }

  bool Object(char* p, int depth) {
    p = SkipBlanks(p);
    if (*p == '}') return true;
    for (;;) {
      size_t len = 0;
      char* name = ReadJSONName(p, &len);
      if (!name || !p) return false;
      const std::string member(name, len);
      TJSONValue v;
      if (!ParseJSONValue(p, v, true)) return false;
      // No Open here: Array writes the member name around each item, and one more around the whole
      // array would nest them.
      if (v.Kind == TJSONValueKind::jvkNested && v.Text[0] == '[') {
        if (!Array(v.Text + 1, member, depth + 1)) return false;
      } else {
        Open(member);
        if (v.Kind == TJSONValueKind::jvkNested) {
          if (!Value(v.Text, depth + 1)) return false;
        } else {
          Scalar(v);
        }
        Close(member);
      }
      if (v.EndOfObject == '}') return true;
      if (v.EndOfObject != ',' || !v.Next) return false;
      p = v.Next;
    }
  }

  TTextWriter& fW;
};

}  // namespace

bool TTextWriter::AddJSONToXML(std::string_view json) {
  std::string copy(json);  // the readers unescape in place
  return TJSONToXML(*this).Value(copy.data(), 0);
}

}  // namespace kav
