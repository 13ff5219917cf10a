// Filling objects, records and arrays from JSON through their descriptors.
#include "core/KavJSONObjectReader.h"

#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "core/KavCase.h"
#include "core/KavCodePage.h"
#include "core/KavDateTime.h"
#include "core/KavDocVariant.h"
#include "core/KavDynArray.h"
#include "core/KavDynArrayJSON.h"
#include "core/KavEncoding.h"
#include "core/KavJSONReader.h"
#include "core/KavNumbers.h"
#include "core/KavRawUTF8List.h"
#include "core/KavTextWriter.h"
#include "core/KavUnicode.h"
#include "core/KavVariant.h"

namespace kav {

namespace {

// --- registries -------------------------------------------------------------

struct JSONRegistry {
  std::shared_mutex Lock;
  std::vector<const TClassInfo*> Classes;  // registration order
  const TClassInfo* LastFound = nullptr;
  std::vector<std::pair<const TClassInfo*, TJSONCustomClassReader>> CustomReaders;
  TJSONReaderHooks Hooks;
};

JSONRegistry& Registry() {
  static JSONRegistry* registry = new JSONRegistry();  // lives until process end
  return *registry;
}

TJSONReaderHooks CurrentHooks() {
  JSONRegistry& reg = Registry();
  std::shared_lock lock(reg.Lock);
  TJSONReaderHooks hooks = reg.Hooks;
  // Variant properties given an object or array become document variants
  // unless another reader was installed.
  if (!hooks.Document) hooks.Document = &ReadDocVariantProperty;
  return hooks;
}

TJSONCustomClassReader FindCustomReader(const TClassInfo& cls) {
  JSONRegistry& reg = Registry();
  std::shared_lock lock(reg.Lock);
  if (reg.CustomReaders.empty()) return nullptr;
  for (const TClassInfo* c = &cls; c; c = c->Parent)
    for (const auto& [registered, reader] : reg.CustomReaders)
      if (registered == c) return reader;
  return nullptr;
}

inline bool IsBlank(char c) { return uint8_t(c - 1) < 32; }
inline char* SkipBlanks(char* p) {
  while (IsBlank(*p)) p++;
  return p;
}

// Where a value ended: the separator after it (",", ":", "]", "}" or 0 at
// the end of the input), its position, and the byte after it (nullptr at the
// end).
struct ValueEnd {
  char* Next = nullptr;
  char* Separator = nullptr;
  char EndOfObject = 0;
};

// The separator after a nested value that ended just before q.
bool TakeSeparator(char* q, ValueEnd& end) {
  q = SkipBlanks(q);
  char c = *q;
  end.Separator = q;
  end.EndOfObject = c;
  if (c == 0) {
    end.Next = nullptr;
    return true;
  }
  if (c != ',' && c != ':' && c != ']' && c != '}') return false;
  end.Next = q[1] ? q + 1 : nullptr;
  return true;
}

// Runs a reader of another unit on the value at p alone: the byte at
// valueEnd (just after the value, or its separator) is zeroed meanwhile, so
// that reader sees the value end the input whatever it does with separators.
// end then receives the separator found at valueEnd.
template <class F>
bool ReadIsolated(char* p, const char* valueEnd, ValueEnd& end, F read) {
  if (!valueEnd) return false;
  char* after = const_cast<char*>(valueEnd);
  char saved = *after;
  *after = 0;
  bool ok = read(p);
  *after = saved;
  return ok && TakeSeparator(after, end);
}

// The state of one read.
struct Reader {
  TJSONToObjectOptions Options;
  TJSONReaderHooks Hooks;
  int Depth = 0;
  // Item class of an object list read as the top-level instance.
  const TClassInfo* ItemClass = nullptr;

  bool Has(TJSONToObjectOption o) const { return Options.Contains(o); }
};

// Counts one level of nesting for as long as it lives.
class DepthGuard {
 public:
  explicit DepthGuard(Reader& r) : fReader(r) { fOk = ++r.Depth <= JSONMaxNestingDepth; }
  ~DepthGuard() { fReader.Depth--; }
  bool Ok() const { return fOk; }

 private:
  Reader& fReader;
  bool fOk;
};

bool ReadValue(Reader& r, const TTypeInfo& type, void* data, char* P, ValueEnd& end, bool& valid);
char* ReadObjectBody(Reader& r, TObject& obj, char* P, bool& valid);

// True for the instances that read a JSON array: text lists, object lists
// and collections.
bool IsListLike(const TClassInfo& cls) {
  return cls.InheritsFrom(&TRawUTF8List::StaticClassInfo()) ||
         cls.InheritsFrom(&TStrings::StaticClassInfo()) ||
         cls.InheritsFrom(&TObjectList::StaticClassInfo()) ||
         cls.InheritsFrom(&TCollection::StaticClassInfo());
}

// --- scalars ----------------------------------------------------------------

// An unsigned decimal text with overflow check.
bool TextToUInt64Checked(const char* p, uint64_t& v) {
  v = 0;
  if (!*p) return false;
  for (; *p; p++) {
    unsigned d = unsigned(uint8_t(*p) - '0');
    if (d > 9) return false;
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  return true;
}

// The integer of a JSON number text fitting the ordinal storage of type.
bool OrdinalFromText(const TTypeInfo& type, const char* text, int64_t& v) {
  if (type.OrdType == TOrdType::otUQWord) {
    uint64_t u;
    if (!TextToUInt64Checked(text, u)) return false;
    v = int64_t(u);
    return true;
  }
  int err = 0;
  v = TextToInt64Checked(text, err);
  if (err) return false;
  return OrdValueFits(type.OrdType, v);
}

inline int32_t EnumOrdinal(const TEnumInfo& info, std::string_view name) {
  return FindEnumOrdinal(info, name);
}

// An enumeration from a name or an ordinal; false when it does not fit.
bool ReadEnum(Reader& r, const TTypeInfo& type, void* data, const TJSONValue& v) {
  if (type.IsBoolean()) {
    if (v.Kind == TJSONValueKind::jvkTrue || v.Kind == TJSONValueKind::jvkFalse)
      return SetOrdValue(type, data, v.Kind == TJSONValueKind::jvkTrue);
    if (v.Kind != TJSONValueKind::jvkNumber) return false;
    int64_t n;
    if (!OrdinalFromText(type, v.Text, n)) return false;
    return SetOrdValue(type, data, n != 0);
  }
  if (!type.Enum) return false;
  int64_t ordinal = -1;
  if (v.Kind == TJSONValueKind::jvkString) {
    ordinal = EnumOrdinal(*type.Enum, std::string_view(v.Text, v.Len));
  } else if (v.Kind == TJSONValueKind::jvkNumber) {
    int err = 0;
    ordinal = TextToInt64Checked(v.Text, err);
    if (err || ordinal > type.Enum->MaxValue()) ordinal = -1;
  } else {
    return false;
  }
  if (ordinal < 0) {
    if (!r.Has(j2oIgnoreUnknownEnum)) return false;
    ordinal = 0;
  }
  return SetOrdValue(type, data, ordinal);
}

// A set from an array of element names.
char* ReadSetNames(Reader& r, const TTypeInfo& type, void* data, char* P, bool& valid) {
  valid = false;
  if (!type.Enum) return nullptr;
  char* p = SkipBlanks(P) + 1;  // after "["
  uint64_t bits = 0;
  p = SkipBlanks(p);
  if (*p == ']') {
    p++;
  } else {
    for (;;) {
      TJSONValue v;
      if (!ParseJSONValue(p, v) || v.Kind != TJSONValueKind::jvkString) return nullptr;
      int32_t i = EnumOrdinal(*type.Enum, std::string_view(v.Text, v.Len));
      if (i >= 0 && i < 64) {
        bits |= uint64_t(1) << i;
      } else if (!r.Has(j2oIgnoreUnknownEnum)) {
        return nullptr;
      }
      if (v.EndOfObject == ']') {
        p = v.Separator + 1;
        break;
      }
      if (v.EndOfObject != ',' || !v.Next) return nullptr;
      p = v.Next;
    }
  }
  if (!SetOrdValue(type, data, int64_t(bits))) return nullptr;
  valid = true;
  return p;
}

void SetVariantFromJSON(Variant& target, const TJSONValue& v) {
  switch (v.Kind) {
    case TJSONValueKind::jvkNull:
      target = Variant::Null();
      break;
    case TJSONValueKind::jvkTrue:
      target = Variant(true);
      break;
    case TJSONValueKind::jvkFalse:
      target = Variant(false);
      break;
    case TJSONValueKind::jvkNumber: {
      bool integer = false;
      if (IsJSONNumber(std::string_view(v.Text, v.Len), &integer) && integer) {
        int err = 0;
        int64_t i = TextToInt64Checked(v.Text, err);
        if (!err) {
          target = Variant(i);
          break;
        }
      }
      int err = 0;
      double d = TextToDoubleChecked(v.Text, err);
      target = err ? Variant(std::string_view(v.Text, v.Len)) : Variant(d);
      break;
    }
    default:
      target = Variant(std::string_view(v.Text, v.Len));
      break;
  }
}

// Text into one of the 8-bit string kinds.
void AssignText(const TTypeInfo& type, void* data, std::string_view text) {
  std::string& s = TextOf(data);
  if (&type == TypeInfo<WinAnsiString>()) {
    s = Utf8ToWinAnsi(text);
  } else if (&type == TypeInfo<RawUnicode>()) {
    s = Utf8ToRawUnicode(text);
  } else if ((&type == TypeInfo<RawByteString>() || &type == TypeInfo<TSQLRawBlob>()) &&
             text.substr(0, Base64BlobMarker.size()) == Base64BlobMarker) {
    RawByteString bytes;
    Base64Decode(text.substr(Base64BlobMarker.size()), bytes);
    s = std::move(bytes);
  } else {
    s.assign(text);
  }
}

// A scalar JSON value into data; false when it does not fit.
bool ReadScalar(Reader& r, const TTypeInfo& type, void* data, TJSONValue& v) {
  bool isString = v.Kind == TJSONValueKind::jvkString;
  bool isNumber = v.Kind == TJSONValueKind::jvkNumber;
  switch (type.Kind) {
    case TTypeKind::tkInteger:
    case TTypeKind::tkInt64:
    case TTypeKind::tkSet: {
      if (isString && (&type == TypeInfo<TTimeLog>() || &type == TypeInfo<TModTime>() ||
                       &type == TypeInfo<TCreateTime>())) {
        // Packed dates also travel as ISO 8601 text.
        std::string_view t(v.Text, v.Len);
        if (t.substr(0, DateTimeMarker.size()) == DateTimeMarker)
          t.remove_prefix(DateTimeMarker.size());
        TTimeLog log = ParseIso8601TimeLog(t);
        if (!log.Value && !t.empty()) return false;
        return SetOrdValue(type, data, log.Value);
      }
      if (!isNumber) return false;
      int64_t n;
      return OrdinalFromText(type, v.Text, n) && SetOrdValue(type, data, n);
    }
    case TTypeKind::tkEnumeration:
      return ReadEnum(r, type, data, v);
    case TTypeKind::tkChar:
      if (!isString || v.Len != 1) return false;
      return SetOrdValue(type, data, uint8_t(v.Text[0]));
    case TTypeKind::tkWChar: {
      if (!isString) return false;
      KavUnicode u = Utf8ToKavUnicode(std::string_view(v.Text, v.Len));
      if (u.size() != 1) return false;
      *static_cast<char16_t*>(data) = u[0];
      return true;
    }
    case TTypeKind::tkFloat: {
      if (type.IsDateTime()) {
        if (!isString) return false;
        std::string_view t(v.Text, v.Len);
        if (t.substr(0, DateTimeMarker.size()) == DateTimeMarker)
          t.remove_prefix(DateTimeMarker.size());
        *static_cast<TDateTime*>(data) = ParseIso8601DateTime(t);
        return true;
      }
      if (!isNumber) return false;
      if (type.IsCurrency()) {
        static_cast<Currency*>(data)->Raw = TextToCurrency64(v.Text);
        return true;
      }
      int err = 0;
      double d = TextToDoubleChecked(v.Text, err);
      return !err && SetFloatValue(type, data, d);
    }
    case TTypeKind::tkLString:
    case TTypeKind::tkWString:
    case TTypeKind::tkUString: {
      if (!isString && !r.Has(j2oIgnoreStringType)) return false;
      std::string_view text(v.Text ? v.Text : "", v.Len);
      if (type.Kind == TTypeKind::tkLString)
        AssignText(type, data, text);
      else if (type.Kind == TTypeKind::tkWString)
        *static_cast<WideString*>(data) = WideString(Utf8ToKavUnicode(text));
      else
        *static_cast<KavUnicode*>(data) = Utf8ToKavUnicode(text);
      return true;
    }
    case TTypeKind::tkVariant: {
      Variant& target = *static_cast<Variant*>(data);
      if (isString && r.Has(j2oHandleCustomVariantsWithinString) && r.Hooks.Document && v.Len &&
          (v.Text[0] == '{' || v.Text[0] == '[')) {
        // JSON held inside a string: parsed from a private copy.
        RawUTF8 copy(v.Text, v.Len);
        bool ok = false;
        r.Hooks.Document(type, data, copy.data(), ok, r.Options);
        if (ok) return true;
      }
      SetVariantFromJSON(target, v);
      return true;
    }
    default:
      return false;
  }
}

// Resets a value to the default of its type (null in JSON).
void ResetValue(const TTypeInfo& type, void* data) {
  if (type.Kind == TTypeKind::tkClass && type.ClassStorage == TClassStorage::csInline) return;
  if (type.Kind == TTypeKind::tkVariant) {
    *static_cast<Variant*>(data) = Variant();
    return;
  }
  if (type.Ops.Destroy && type.Ops.Construct) {
    type.Ops.Destroy(data);
    type.Ops.Construct(data);
  }
}

// --- objects ----------------------------------------------------------------

// A class named by an object's "ClassName" first member, among the classes
// registered for JSON; nullptr when there is none. Does not modify P.
const TClassInfo* ClassOfJSONObject(const char* P) {
  if (!P) return nullptr;
  while (IsBlank(*P)) P++;
  if (*P != '{') return nullptr;
  RawUTF8 name;
  const char* p = CopyJSONName(P + 1, name);
  if (!p || !SameIdentifier(name, "ClassName")) return nullptr;
  while (IsBlank(*p)) p++;
  if (*p != '"') return nullptr;
  const char* start = ++p;
  while (*p && *p != '"' && *p != '\\') p++;
  if (*p != '"') return nullptr;
  std::string_view className(start, size_t(p - start));
  p++;
  while (IsBlank(*p)) p++;
  if (*p != ',' && *p != '}') return nullptr;
  return FindClassForJSON(className);
}

// Reads an owned object (std::unique_ptr<C> storage): an existing object is
// filled in place unless "ClassName" asks for another class; a new one is
// created from the named class (which must descend from C) or from C.
char* ReadOwnedObject(Reader& r, const TTypeInfo& type, void* data, char* P, bool& valid) {
  valid = false;
  const TClassInfo* declared = type.ClassType();
  if (!declared) return nullptr;
  const TClassInfo* named = ClassOfJSONObject(P);
  if (named && !named->InheritsFrom(declared)) return nullptr;  // type confusion refused
  TObject* existing = type.ObjectAt(data);
  if (!existing || (named && &existing->ClassInfo() != named)) {
    std::unique_ptr<TObject> created = (named ? named : declared)->CreateInstance();
    if (!created) return nullptr;  // abstract class and no usable ClassName
    type.ResetObject(data, created.release());
    existing = type.ObjectAt(data);
  }
  return ReadObjectBody(r, *existing, P, valid);
}

// True for arrays whose items are objects (std::unique_ptr<C>): read here,
// with the class rules of object arrays.
bool HoldsObjects(const TTypeInfo& type) {
  const TTypeInfo* element = type.ElementType();
  return type.IsObjArray || (element && element->Kind == TTypeKind::tkClass);
}

// A JSON array of objects into a std::vector value, item by item.
char* ReadDynArrayItems(Reader& r, const TTypeInfo& type, void* data, char* P, bool& valid) {
  valid = false;
  const TTypeInfo* element = type.ElementType();
  if (!element || !type.DynArray) return nullptr;
  DepthGuard guard(r);
  if (!guard.Ok()) return nullptr;
  const TDynArrayOps& ops = *type.DynArray;
  ops.Clear(data);
  char* p = SkipBlanks(SkipBlanks(P) + 1);  // after "["
  if (*p == ']') {
    valid = true;
    return p + 1;
  }
  for (;;) {
    size_t n = ops.Count(data);
    ops.Resize(data, n + 1);
    ValueEnd end;
    bool ok = false;
    if (!ReadValue(r, *element, ops.Item(data, n), p, end, ok) || !ok) return nullptr;
    if (end.EndOfObject == ']') {
      valid = true;
      return end.Separator + 1;
    }
    if (end.EndOfObject != ',' || !end.Next) return nullptr;
    p = end.Next;
  }
}

// Reads one value into data of type; false (with valid false) when
// malformed. end receives the separator after the value.
bool ReadValue(Reader& r, const TTypeInfo& type, void* data, char* P, ValueEnd& end, bool& valid) {
  valid = false;
  if (!P) return false;
  char* p = SkipBlanks(P);
  char c = *p;
  if (c == '{' || c == '[') {
    char* after = nullptr;
    bool ok = false;
    switch (type.Kind) {
      case TTypeKind::tkDynArray:
        if (c != '[') return false;
        if (HoldsObjects(type)) {
          after = ReadDynArrayItems(r, type, data, p, ok);
        } else {
          // Arrays of values have their own JSON form (custom serializers).
          TDynArray array(&type, data);
          valid = ReadIsolated(p, SkipJSONNested(p), end, [&](char* text) {
            return DynArrayLoadJSON(array, text) != nullptr;
          });
          return valid;
        }
        break;
      case TTypeKind::tkSet:
        if (c != '[') return false;
        after = ReadSetNames(r, type, data, p, ok);
        break;
      case TTypeKind::tkRecord:
        if (c != '{') return false;
        valid = ReadIsolated(p, SkipJSONNested(p), end, [&](char* text) {
          return RecordLoadJSON(data, type, text) != nullptr;
        });
        return valid;
        break;
      case TTypeKind::tkClass:
        if (c != '{' && !(type.ClassType() && IsListLike(*type.ClassType()))) return false;
        if (type.ClassStorage == TClassStorage::csOwned)
          after = ReadOwnedObject(r, type, data, p, ok);
        else if (TObject* obj = type.ObjectAt(data))
          after = ReadObjectBody(r, *obj, p, ok);
        break;
      case TTypeKind::tkVariant:
        if (!r.Hooks.Document) return false;
        after = r.Hooks.Document(type, data, p, ok, r.Options);
        break;
      case TTypeKind::tkLString:
        if (&type == TypeInfo<RawJSON>()) {
          // Raw JSON keeps the nested text as it stands.
          const char* e = SkipJSONNested(p);
          if (!e) return false;
          TextOf(data).assign(p, size_t(e - p));
          after = const_cast<char*>(e);
          ok = true;
        }
        break;
      default:
        break;
    }
    if (!ok || !after) return false;
    if (!TakeSeparator(after, end)) return false;
    valid = true;
    return true;
  }
  if (&type == TypeInfo<RawJSON>()) {
    // Any scalar kept as its JSON text.
    const char* sep = SkipJSONValue(p);
    if (!sep) return false;
    const char* e = sep;
    while (e > p && IsBlank(e[-1])) e--;
    TextOf(data).assign(p, size_t(e - p));
    if (!TakeSeparator(const_cast<char*>(sep), end)) return false;
    valid = true;
    return true;
  }
  if (type.Kind == TTypeKind::tkRecord && c == '"') {
    // A record given as the text of its serialised form.
    if (!ReadIsolated(p, SkipJSONValue(p), end,
                      [&](char* text) { return RecordLoadJSON(data, type, text) != nullptr; }))
      return false;
    valid = true;
    return true;
  }
  TJSONValue v;
  if (!ParseJSONValue(p, v)) return false;
  end.Next = v.Next;
  end.Separator = v.Separator;
  end.EndOfObject = v.EndOfObject;
  if (v.Kind == TJSONValueKind::jvkNull) {
    if (type.Kind == TTypeKind::tkVariant)
      *static_cast<Variant*>(data) = Variant::Null();
    else
      ResetValue(type, data);
    valid = true;
    return true;
  }
  valid = ReadScalar(r, type, data, v);
  return true;
}

// Sets one published property from the value at P.
bool ReadProperty(Reader& r, const TPropInfo& prop, TObject& obj, char* P, ValueEnd& end,
                  bool& valid, bool ormRecord) {
  valid = false;
  const TTypeInfo& type = *prop.Type;
  char* p = SkipBlanks(P);
  if (*p == 'n' && strncmp(p, "null", 4) == 0) {
    TJSONValue v;
    if (!ParseJSONValue(p, v)) return false;
    end.Next = v.Next;
    end.Separator = v.Separator;
    end.EndOfObject = v.EndOfObject;
    // An object property of an ORM record holds a record ID: never null.
    if (ormRecord && type.Kind == TTypeKind::tkClass) return true;
    void* field = prop.Access->WritesField ? prop.FieldAddress(obj) : nullptr;
    if (prop.Default != NO_DEFAULT && type.IsOrdinal()) {
      if (field) {
        SetOrdValue(type, field, prop.Default);
      } else {
        TTypedValue tmp(&type);
        SetOrdValue(type, tmp.Data(), prop.Default);
        prop.SetValue(obj, tmp.Data());
      }
    } else if (field) {
      ResetValue(type, field);
    } else if (prop.Access->Writable) {
      TTypedValue tmp(&type);
      prop.SetValue(obj, tmp.Data());
    }
    valid = true;
    return true;
  }
  if (void* field = prop.Access->WritesField ? prop.FieldAddress(obj) : nullptr)
    return ReadValue(r, type, field, p, end, valid);
  if (!prop.Access->Writable) return false;
  // Through the setter: the current value is read, updated, then written
  // back; the temporary is freed here whatever the setter does with it.
  TTypedValue tmp(&type);
  if (prop.Access->ReadsField || type.Ops.Copy) prop.GetValue(obj, tmp.Data());
  if (!ReadValue(r, type, tmp.Data(), p, end, valid)) return false;
  if (valid) valid = prop.SetValue(obj, tmp.Data());
  return true;
}

// A JSON array of texts, each handed to add (the list was cleared first;
// anything but an array leaves it empty and is invalid).
template <class AddText>
char* ReadTexts(Reader& r, char* P, bool& valid, AddText add) {
  valid = false;
  char* p = SkipBlanks(P);
  if (*p != '[') return nullptr;
  p = SkipBlanks(p + 1);
  if (*p == ']') {
    valid = true;
    return p + 1;
  }
  for (;;) {
    TJSONValue v;
    if (!ParseJSONValue(p, v) || v.Kind == TJSONValueKind::jvkNull) return nullptr;
    if (!v.WasString() && !r.Has(j2oIgnoreStringType)) return nullptr;
    add(std::string_view(v.Text, v.Len));
    if (v.EndOfObject == ']') {
      valid = true;
      return v.Separator + 1;
    }
    if (v.EndOfObject != ',' || !v.Next) return nullptr;
    p = v.Next;
  }
}

// Walks "[" {...}, ... "]" (P at the "["), reading each item into the
// object newItem gives for it (handed the item's text): null ends the read
// as invalid.
template <class NewItem>
char* ReadObjectsArray(Reader& r, char* P, bool& valid, NewItem newItem) {
  valid = false;
  DepthGuard guard(r);
  if (!guard.Ok()) return nullptr;
  char* p = SkipBlanks(P + 1);
  if (*p == ']') {
    valid = true;
    return p + 1;
  }
  for (;;) {
    TObject* item = newItem(p);
    if (!item) return nullptr;
    bool ok = false;
    char* after = ReadObjectBody(r, *item, p, ok);
    if (!ok || !after) return nullptr;
    ValueEnd end;
    if (!TakeSeparator(after, end)) return nullptr;
    if (end.EndOfObject == ']') {
      valid = true;
      return end.Separator + 1;
    }
    if (end.EndOfObject != ',' || !end.Next) return nullptr;
    p = end.Next;
  }
}

// "[" {...}, ... "]" into new objects: of the class an item names in its
// "ClassName" first member (registered for JSON, descending from the item
// class), else of the item class. P is at the "[".
char* ReadObjectItems(Reader& r, std::vector<std::unique_ptr<TObject>>& list,
                      const TClassInfo* itemClass, char* P, bool& valid) {
  const TClassInfo* declared = itemClass ? itemClass : &TObject::StaticClassInfo();
  return ReadObjectsArray(r, P, valid, [&](const char* item) -> TObject* {
    const TClassInfo* named = ClassOfJSONObject(item);
    if (named && !named->InheritsFrom(declared)) return nullptr;
    const TClassInfo* cls = named ? named : itemClass;
    if (!cls) return nullptr;  // no item class and no registered ClassName
    std::unique_ptr<TObject> created = cls->CreateInstance();
    if (!created) return nullptr;
    list.push_back(std::move(created));
    return list.back().get();
  });
}

// Reads "[...]" into a list-like instance, cleared first whatever the input;
// anything but an array is invalid.
char* ReadListBody(Reader& r, TObject& obj, char* P, bool& valid) {
  valid = false;
  char* p = SkipBlanks(P);
  if (TRawUTF8List* texts = obj.As<TRawUTF8List>()) {
    texts->Clear();
    return ReadTexts(r, p, valid, [texts](std::string_view t) { texts->Add(t); });
  }
  if (TStrings* strings = obj.As<TStrings>()) {
    strings->Clear();
    return ReadTexts(r, p, valid, [strings](std::string_view t) { strings->Add(RawUTF8(t)); });
  }
  if (TObjectList* objects = obj.As<TObjectList>()) {
    objects->Clear();
    if (*p != '[') return nullptr;
    std::vector<std::unique_ptr<TObject>> items;
    char* after = ReadObjectItems(r, items, r.ItemClass, p, valid);
    for (std::unique_ptr<TObject>& item : items) objects->Add(std::move(item));
    return after;
  }
  TCollection* collection = obj.As<TCollection>();
  if (!collection) return nullptr;
  collection->Clear();
  if (*p != '[') return nullptr;
  return ReadObjectsArray(r, p, valid, [collection](const char*) { return collection->Add(); });
}

// Reads "{...}" into the published properties of obj (or "[...]" into a
// text list); returns the position after the closing bracket.
char* ReadObjectBody(Reader& r, TObject& obj, char* P, bool& valid) {
  valid = false;
  const TClassInfo& cls = obj.ClassInfo();
  if (TJSONCustomClassReader custom = FindCustomReader(cls))
    return custom(obj, P, valid, r.Options);
  if (IsListLike(cls)) return ReadListBody(r, obj, P, valid);
  char* p = SkipBlanks(P);
  if (*p != '{') return nullptr;
  DepthGuard guard(r);
  if (!guard.Ok()) return nullptr;
  bool ormRecord = r.Hooks.IsORMRecord && r.Hooks.IsORMRecord(cls);
  p = SkipBlanks(p + 1);
  if (*p == '}') {
    valid = true;
    return p + 1;
  }
  for (;;) {
    size_t nameLen = 0;
    char* name = ReadJSONName(p, &nameLen);
    if (!name || !p) return nullptr;
    std::string_view propName(name, nameLen);
    ValueEnd end;
    bool ok = false;
    if (SameIdentifier(propName, "ClassName")) {
      TJSONValue v;
      if (!ParseJSONValue(p, v) || !v.WasString()) return nullptr;
      end = {v.Next, v.Separator, v.EndOfObject};
      ok = true;
    } else if (ormRecord && (SameIdentifier(propName, "ID") || SameIdentifier(propName, "RowID"))) {
      TJSONValue v;
      if (!ParseJSONValue(p, v) || v.Kind != TJSONValueKind::jvkNumber) return nullptr;
      int err = 0;
      int64_t id = TextToInt64Checked(v.Text, err);
      if (err) return nullptr;
      if (r.Hooks.SetRecordID) r.Hooks.SetRecordID(obj, id);
      end = {v.Next, v.Separator, v.EndOfObject};
      ok = true;
    } else if (const TPropInfo* prop = cls.FindProp(propName)) {
      if (!ReadProperty(r, *prop, obj, p, end, ok, ormRecord) || !ok) return nullptr;
    } else {
      if (!r.Has(j2oIgnoreUnknownProperty)) return nullptr;
      const char* sep = SkipJSONValue(p);
      if (!sep || !TakeSeparator(const_cast<char*>(sep), end)) return nullptr;
      ok = true;
    }
    if (end.EndOfObject == '}') {
      valid = true;
      return end.Separator + 1;
    }
    if (end.EndOfObject != ',' || !end.Next) return nullptr;
    p = end.Next;
  }
}

Reader MakeReader(TJSONToObjectOptions options) {
  Reader r;
  r.Options = options;
  r.Hooks = CurrentHooks();
  return r;
}

inline bool IsNullLiteral(const char* p) {
  return strncmp(p, "null", 4) == 0 &&
         (uint8_t(p[4]) <= 32 || p[4] == ',' || p[4] == ']' || p[4] == '}');
}

}  // namespace

char* ReadObjectFromJSON(TObject& Instance, char* From, bool& Valid, const TClassInfo* ItemClass,
                         TJSONToObjectOptions Options) {
  Valid = false;
  if (!From) return nullptr;
  char* p = SkipBlanks(From);
  if (IsNullLiteral(p)) {
    Valid = true;
    return p + 4;
  }
  Reader r = MakeReader(Options);
  r.ItemClass = ItemClass;
  return ReadObjectBody(r, Instance, p, Valid);
}

char* ReadObjectFromJSON(TObject*& Instance, char* From, bool& Valid, const TClassInfo* ItemClass,
                         TJSONToObjectOptions Options) {
  Valid = false;
  if (!Instance) return From;
  if (!From) return nullptr;
  char* p = SkipBlanks(From);
  if (IsNullLiteral(p)) {
    delete Instance;
    Instance = nullptr;
    Valid = true;
    return p + 4;
  }
  return ReadObjectFromJSON(*Instance, p, Valid, ItemClass, Options);
}

char* ReadObjectFromJSON(std::unique_ptr<TObject>& Instance, char* From, bool& Valid,
                         const TClassInfo* ItemClass, TJSONToObjectOptions Options) {
  Valid = false;
  if (!Instance) return From;
  if (!From) return nullptr;
  char* p = SkipBlanks(From);
  if (IsNullLiteral(p)) {
    Instance.reset();
    Valid = true;
    return p + 4;
  }
  return ReadObjectFromJSON(*Instance, p, Valid, ItemClass, Options);
}

bool ObjectLoadJSON(TObject& Instance, std::string_view JSON, TJSONToObjectOptions Options) {
  RawUTF8 copy(JSON);
  bool valid = false;
  ReadObjectFromJSON(Instance, copy.data(), valid, nullptr, Options);
  return valid;
}

char* ReadObjectArrayFromJSON(std::vector<std::unique_ptr<TObject>>& List, char* From, bool& Valid,
                              const TClassInfo* ItemClass, TJSONToObjectOptions Options) {
  Valid = false;
  List.clear();
  if (!From) return nullptr;
  char* p = SkipBlanks(From);
  if (IsNullLiteral(p)) {
    Valid = true;
    return p + 4;
  }
  if (*p != '[') return nullptr;  // neither null nor an array: the list stays cleared
  Reader r = MakeReader(Options);
  return ReadObjectItems(r, List, ItemClass, p, Valid);
}

char* ReadValueFromJSON(const TTypeInfo& Type, void* Data, char* From, bool& Valid,
                        TJSONToObjectOptions Options) {
  Reader r = MakeReader(Options);
  ValueEnd end;
  Valid = false;
  if (!ReadValue(r, Type, Data, From, end, Valid)) Valid = false;
  return Valid ? end.Next : nullptr;
}

int32_t FindEnumOrdinal(const TEnumInfo& Enum, std::string_view Name) {
  if (Name.empty()) return -1;
  for (size_t n = 0; n < Enum.Names.size(); n++)
    if (SameIdentifier(Enum.Names[n], Name)) return int32_t(n);
  for (size_t n = 0; n < Enum.Names.size(); n++) {
    std::string_view full = Enum.Names[n];
    size_t k = 0;
    while (k < full.size() && uint8_t(full[k] - 'a') < 26) k++;
    if (k > 0 && k < full.size() && SameIdentifier(full.substr(k), Name)) return int32_t(n);
  }
  return -1;
}

RawUTF8 ObjectToJSONText(const TObject* Object, uint32_t WriteObjectOptions) {
  if (!Object) return "null";
  std::unique_ptr<TTextWriter> writer = TTextWriter::CreateJSONWriter(4096);
  writer->WriteObject(Object, WriteObjectOptions);
  return writer->Text();
}

void RegisterClassForJSON(const TClassInfo& Class) {
  JSONRegistry& reg = Registry();
  std::unique_lock lock(reg.Lock);
  for (const TClassInfo* c : reg.Classes)
    if (c == &Class) return;
  reg.Classes.push_back(&Class);
}

void RegisterClassForJSON(std::initializer_list<const TClassInfo*> Classes) {
  for (const TClassInfo* c : Classes)
    if (c) RegisterClassForJSON(*c);
}

const TClassInfo* FindClassForJSON(std::string_view ClassName) {
  if (ClassName.empty()) return nullptr;
  JSONRegistry& reg = Registry();
  std::unique_lock lock(reg.Lock);
  if (reg.LastFound && SameIdentifier(reg.LastFound->Name, ClassName)) return reg.LastFound;
  for (const TClassInfo* c : reg.Classes) {
    if (SameIdentifier(c->Name, ClassName)) {
      reg.LastFound = c;
      return c;
    }
  }
  return nullptr;
}

const TClassInfo* JSONRetrieveObjectClass(const char* P) { return ClassOfJSONObject(P); }

void RegisterCustomJSONReader(const TClassInfo& Class, TJSONCustomClassReader Reader) {
  JSONRegistry& reg = Registry();
  std::unique_lock lock(reg.Lock);
  for (auto it = reg.CustomReaders.begin(); it != reg.CustomReaders.end(); ++it) {
    if (it->first == &Class) {
      if (Reader)
        it->second = Reader;
      else
        reg.CustomReaders.erase(it);
      return;
    }
  }
  if (Reader) reg.CustomReaders.emplace_back(&Class, Reader);
}

void SetJSONReaderHooks(const TJSONReaderHooks& Hooks) {
  JSONRegistry& reg = Registry();
  std::unique_lock lock(reg.Lock);
  if (Hooks.Document) reg.Hooks.Document = Hooks.Document;
  if (Hooks.IsORMRecord) reg.Hooks.IsORMRecord = Hooks.IsORMRecord;
  if (Hooks.SetRecordID) reg.Hooks.SetRecordID = Hooks.SetRecordID;
}

}  // namespace kav
