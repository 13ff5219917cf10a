// Object serialisation from published properties.
#include "core/KavJSONSerializer.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "core/KavDynArrayJSON.h"
#include "core/KavException.h"
#include "core/KavRawUTF8List.h"
#include "core/KavRtti.h"
#include "core/KavStream.h"
#include "core/KavUnicode.h"
#include "core/KavVariant.h"

namespace kav {

namespace {

// Class kinds, found by walking an object's ancestors.
enum TClassKind : int {
  // Also the result when neither a registered writer nor a known name is found on the way up to
  // the root class.
  ckPlain,
  ckException,
  ckPersistent,
  ckList,
  ckObjectList,
  ckPasswordHolder,
  ckMonitor,
  ckRecordMany,
  ckRecord,
  ckStrings,
  ckUTF8List,
  ckTable,
  ckCollection,
  // Has no entry in KindNames: it is set only when a registered writer is found for the class or
  // one of its ancestors.
  ckCustom,
};

// Pairs a class name with its kind. The order of the table does not decide between relatives,
// because the search goes ancestor by ancestor and the nearest match wins.
struct TKindName {
  std::string_view Name;
  TClassKind Kind;
};
// Upper layers' classes are known by name, so that this layer needs none of
// their headers.
constexpr TKindName KindNames[] = {
    {"TObject", ckPlain},
    {"Exception", ckException},
    {"EKavException", ckPersistent},
    {"TPersistent", ckPersistent},
    {"TKavPersistent", ckPersistent},
    {"TInterfacedObjectWithCustomCreate", ckPersistent},
    {"TList", ckList},
    {"TObjectList", ckObjectList},
    {"TKavPersistentWithPassword", ckPasswordHolder},
    {"TKavMonitor", ckMonitor},
    {"TSQLRecordMany", ckRecordMany},
    {"TSQLRecord", ckRecord},
    {"TStrings", ckStrings},
    {"TRawUTF8List", ckUTF8List},
    {"TSQLTable", ckTable},
    {"TCollection", ckCollection},
};

// Registry of writers by class. Each writer is held by a shared_ptr, so a thread that has fetched
// one can go on calling it while another thread replaces or erases the entry.
struct TCustomSerializers {
  std::atomic<size_t> Count{0};  // read without the lock: most processes register none
  std::shared_mutex Lock;
  std::unordered_map<const TClassInfo*, std::shared_ptr<TJSONSerializerCustomWriter>> Writers;
};

// The function-local static is built on first use, so a registration made from a static
// initialiser of another unit finds it ready.
TCustomSerializers& CustomSerializers() {
  static TCustomSerializers registry;
  return registry;
}

// Looks up exactly this class; ancestors are tried by the loop in ClassKindOfUncached. Returns a
// shared copy, which stays usable after the lock is released, or nullptr.
std::shared_ptr<TJSONSerializerCustomWriter> FindCustomSerializer(const TClassInfo* cls) {
  TCustomSerializers& r = CustomSerializers();
  if (r.Count.load(std::memory_order_acquire) == 0) return nullptr;
  std::shared_lock lock(r.Lock);
  auto it = r.Writers.find(cls);
  return it == r.Writers.end() ? nullptr : it->second;
}

// Version number of the registry. The per-thread caches compare it with their own copy, so a
// registration reaches them without touching other threads' data.
std::atomic<uint64_t> gCustomGeneration{0};

// Walks from the class itself up to the root. At each level a registered writer is tried before
// the name table, so a writer registered for a base class also serves its descendants, unless a
// nearer ancestor has a known name.
TClassKind ClassKindOfUncached(const TClassInfo& cls,
                               std::shared_ptr<TJSONSerializerCustomWriter>& custom) {
  for (const TClassInfo* c = &cls; c; c = c->Parent) {
    // The assignment also clears custom when nothing is found, so a writer left from an earlier
    // lookup does not survive in the cache entry.
    if ((custom = FindCustomSerializer(c))) return ckCustom;
    for (const TKindName& k : KindNames)
      if (k.Name == c->Name) return k.Kind;
  }
  return ckPlain;
}

// The kind of the class written last by this thread, valid until a custom
// serializer is registered or removed.
struct TKindCache {
  const TClassInfo* Class = nullptr;
  uint64_t Generation = 0;
  TClassKind Kind = ckPlain;
  std::shared_ptr<TJSONSerializerCustomWriter> Custom;
};
thread_local TKindCache tKindCache;

// Returns the cached kind while class and generation both match, else searches again and refills
// the entry. custom is set only for ckCustom and is left untouched for other kinds.
TClassKind ClassKindOf(const TClassInfo& cls,
                       std::shared_ptr<TJSONSerializerCustomWriter>& custom) {
  TKindCache& c = tKindCache;
  // Read before the search: if a writer is registered during the search, the entry is stored under
  // the older number and the next call searches again. Reading it afterwards could label an old
  // result as current.
  uint64_t generation = gCustomGeneration.load(std::memory_order_acquire);
  if (c.Class != &cls || c.Generation != generation) {
    c.Kind = ClassKindOfUncached(cls, c.Custom);
    c.Class = &cls;
    c.Generation = generation;
  }
  // Copies the pointer out of the cache, because writing a nested object of another class replaces
  // the cache entry while this writer is still running.
  if (c.Kind == ckCustom) custom = c.Custom;
  return c.Kind;
}

bool IsRecordKind(int kind) { return kind == ckRecord || kind == ckRecordMany; }

// Compares by name along the ancestors, cls included; a null cls gives false.
bool InheritsFromName(const TClassInfo* cls, std::string_view name) {
  for (; cls; cls = cls->Parent)
    if (cls->Name == name) return true;
  return false;
}

bool SameTextAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  return true;
}

// A property's value: its field when it has one, else a copy read through
// its getter into scratch.
const void* PropValue(const TPropInfo& prop, const TObject& obj,
                      std::unique_ptr<TTypedValue>& scratch) {
  // The cast is there to ask for the field's address; the returned pointer is const again. It
  // points into the object or into scratch, so both must outlive its use.
  TObject& o = const_cast<TObject&>(obj);
  if (void* field = prop.FieldAddress(o)) return field;
  scratch = std::make_unique<TTypedValue>(prop.Type);
  prop.GetValue(obj, scratch->Data());
  return scratch->Data();
}

// The ID of a record, from its published "ID" (or "RowID") property.
bool RecordID(const TObject& record, int64_t& id) {
  const TClassInfo& cls = record.ClassInfo();
  const TPropInfo* prop = cls.FindProp("ID");
  if (!prop) prop = cls.FindProp("RowID");
  // On false, id keeps the caller's value; the callers here start with 0 and write that.
  if (!prop || !prop->Type->IsOrdinal()) return false;
  std::unique_ptr<TTypedValue> scratch;
  id = GetOrdValue(*prop->Type, PropValue(*prop, record, scratch));
  return true;
}

bool IsTimeLogType(const TTypeInfo* t) {
  return t == TypeInfo<TTimeLog>() || t == TypeInfo<TModTime>() || t == TypeInfo<TCreateTime>();
}

}  // namespace

std::unique_ptr<TJSONSerializer> TJSONSerializer::CreateOwnedStream(size_t aBufSize) {
  return std::make_unique<TJSONSerializer>(std::make_unique<TRawByteStringStream>(), aBufSize);
}

// Adds or replaces the writer of a class; an empty aWriter removes it. Replacing creates a new
// shared object instead of changing the old one, so calls already running finish with the writer
// they fetched.
void TJSONSerializer::RegisterCustomSerializer(const TClassInfo& aClass,
                                               TJSONSerializerCustomWriter aWriter) {
  TCustomSerializers& r = CustomSerializers();
  std::unique_lock lock(r.Lock);
  if (aWriter)
    r.Writers[&aClass] = std::make_shared<TJSONSerializerCustomWriter>(std::move(aWriter));
  else
    r.Writers.erase(&aClass);
  // The map is changed first, then Count, then the generation. A thread that sees the new
  // generation therefore also sees the new Count and looks in the changed map; raising the
  // generation earlier would let it cache the old result as current.
  r.Count.store(r.Writers.size(), std::memory_order_release);
  gCustomGeneration.fetch_add(1, std::memory_order_acq_rel);
}

bool TJSONSerializer::EnumSetsAsText(TTextWriterWriteObjectOptions aOptions) const {
  return (aOptions & (woFullExpand | woHumanReadable | woEnumSetsAsText)) ||
         (fCustomOptions & twoEnumSetsAsTextInRecord);
}

// Writes the quoted name when text is wanted and the value has a name; otherwise the ordinal, so a
// value without a name still gives valid JSON.
void TJSONSerializer::WriteEnum(const TTypeInfo& aType, int64_t aValue,
                                TTextWriterWriteObjectOptions aOptions) {
  std::string_view name = aType.Enum ? aType.Enum->NameOf(aValue) : std::string_view();
  if (!EnumSetsAsText(aOptions) || name.empty()) {
    Add(aValue);
    return;
  }
  Add('"');
  if (fCustomOptions & twoTrimLeftEnumSets)
    AddTrimLeftLowerCase(name);
  else
    AddJSONEscape(name);
  Add('"');
}

// Writes the raw bits as an unsigned number, or an array of names. With three names, bits 5
// (binary 101) give the first and third name, and bits 7 give "*" when the star option is set.
void TJSONSerializer::WriteSet(const TTypeInfo& aType, uint64_t aBits,
                               TTextWriterWriteObjectOptions aOptions) {
  if (!EnumSetsAsText(aOptions) || !aType.Enum) {
    AddQ(aBits);
    return;
  }
  const auto& names = aType.Enum->Names;
  // The bits arrive in a 64-bit integer, so names after the 64th have no bit to test.
  const size_t count = std::min<size_t>(names.size(), 64);
  // A shift by 64 is undefined in C++, hence the separate case. Three names give (1 << 3) - 1 = 7.
  // Masking with this value makes bits beyond the last name irrelevant to the full-set test.
  const uint64_t all = count == 64 ? ~uint64_t(0) : (uint64_t(1) << count) - 1;
  Add('[');
  if ((aOptions & woHumanReadableFullSetsAsStar) && count && (aBits & all) == all) {
    AddShort("\"*\"");
  } else {
    for (size_t i = 0; i < count; i++) {
      if (!((aBits >> i) & 1)) continue;
      Add('"');
      if (fCustomOptions & twoTrimLeftEnumSets)
        AddTrimLeftLowerCase(names[i]);
      else
        AddJSONEscape(names[i]);
      Add('"', ',');
    }
    CancelLastComma();
  }
  Add(']');
}

// Writes each item with the caller's options, which the AddDynArrayJSON path does not receive. An
// empty array is written as [] without line breaks, even in human-readable mode.
void TJSONSerializer::WriteObjArray(const TTypeInfo& aType, const void* aValue,
                                    TTextWriterWriteObjectOptions aOptions) {
  const TDynArrayOps& ops = *aType.DynArray;
  const TTypeInfo* element = aType.ElementType();
  void* array = const_cast<void*>(aValue);
  size_t count = ops.Count(aValue);
  if (count == 0) {
    Add('[', ']');
    return;
  }
  Add('[');
  fHumanReadableLevel++;
  for (size_t i = 0; i < count; i++) {
    if (aOptions & woHumanReadable) AddCRAndIndent();
    void* item = ops.Item(array, i);
    // A null object is written as null by WriteObject, so the later items keep their positions.
    if (element && element->Kind == TTypeKind::tkClass)
      WriteObject(ObjectOf(*element, item), aOptions);
    else if (element)
      AddTypedJSON(*element, item, aOptions);
    Add(',');
  }
  CancelLastComma();
  fHumanReadableLevel--;
  if (aOptions & woHumanReadable) AddCRAndIndent();
  Add(']');
}

// Writes one bare value according to its type, without name or comma; those belong to the caller.
// Inside some kinds the order of tests matters, since special types share their kind with ordinary
// ones.
void TJSONSerializer::AddTypedJSON(const TTypeInfo& aType, const void* aValue,
                                   TTextWriterWriteObjectOptions aOptions) {
  switch (aType.Kind) {
    case TTypeKind::tkInteger:
    case TTypeKind::tkInt64: {
      // Tested before the plain integer forms, because these types are integers too; without the
      // option they fall through and are written as numbers.
      if (IsTimeLogType(&aType) && (aOptions & woTimeLogAsText)) {
        Add('"');
        AddTimeLog(TTimeLog(GetOrdValue(aType, aValue)));
        Add('"');
      } else if (aType.OrdType == TOrdType::otUQWord) {
        AddQ(uint64_t(GetOrdValue(aType, aValue)));
      } else {
        Add(GetOrdValue(aType, aValue));
      }
      return;
    }
    case TTypeKind::tkEnumeration:
      if (aType.IsBoolean())
        Add(GetOrdValue(aType, aValue) != 0);
      else
        WriteEnum(aType, GetOrdValue(aType, aValue), aOptions);
      return;
    case TTypeKind::tkSet:
      WriteSet(aType, uint64_t(GetOrdValue(aType, aValue)), aOptions);
      return;
    case TTypeKind::tkChar:
      Add('"');
      AddJSONEscapeBuffer(static_cast<const char*>(aValue), 1);
      Add('"');
      return;
    case TTypeKind::tkWChar:
      Add('"');
      AddJSONEscapeW(static_cast<const char16_t*>(aValue), 1);
      Add('"');
      return;
    case TTypeKind::tkFloat:
      // Currency and date/time types are also tkFloat, so they must be recognised before the
      // general floating-point forms. Currency passes its raw integer and does not go through a
      // double.
      if (aType.IsCurrency()) {
        AddCurr64(static_cast<const Currency*>(aValue)->Raw);
      } else if (aType.IsDateTime()) {
        Add('"');
        if (aOptions & woDateTimeWithMagic) AddShort(DateTimeMarker);
        AddDateTime(*static_cast<const TDateTime*>(aValue), 'T');
        if (aOptions & woDateTimeWithZSuffix) Add('Z');
        Add('"');
      } else if (aType.FloatType == TFloatType::ftSingle) {
        AddSingle(*static_cast<const float*>(aValue));
      } else {
        AddDouble(GetFloatValue(aType, aValue));
      }
      return;
    case TTypeKind::tkLString: {
      const std::string& s = TextOf(aValue);
      // These types are told apart by the address of their type information, before the code page
      // is looked at. Without woSQLRawBlobAsBase64 a blob is written as an empty string, whatever
      // its content.
      if (&aType == TypeInfo<TSQLRawBlob>()) {
        if (aOptions & woSQLRawBlobAsBase64)
          WrBase64(s.data(), s.size(), true);
        else
          Add('"', '"');
      } else if (&aType == TypeInfo<RawJSON>()) {
        if (s.empty())
          AddShort("null");
        else
          AddString(s);
      } else if (&aType == TypeInfo<RawUnicode>()) {
        RawUTF8 utf8 = RawUnicodeToUtf8(s);
        Add('"');
        AddJSONEscape(utf8);
        Add('"');
      } else if (aType.CodePage == CP_WINANSI) {
        Add('"');
        AddJSONEscapeAnsiString(WinAnsiString(s));
        Add('"');
      } else {
        Add('"');
        AddJSONEscape(s);
        Add('"');
      }
      return;
    }
    case TTypeKind::tkWString:
    case TTypeKind::tkUString: {
      const auto& s = *static_cast<const std::u16string*>(aValue);
      Add('"');
      AddJSONEscapeW(s.data(), s.size());
      Add('"');
      return;
    }
    case TTypeKind::tkVariant:
      AddVariant(*static_cast<const TVarData*>(aValue), twJSONEscape);
      return;
    case TTypeKind::tkClass:
      WriteObject(ObjectOf(aType, const_cast<void*>(aValue)), aOptions);
      return;
    case TTypeKind::tkDynArray:
      if (aType.IsObjArray)
        WriteObjArray(aType, aValue, aOptions);
      else
        AddDynArrayJSON(*this, TDynArray(&aType, const_cast<void*>(aValue)),
                        EnumSetsAsText(aOptions));
      return;
    case TTypeKind::tkRecord:
      AddRecordJSON(*this, aValue, aType);
      return;
    default:
      // Kinds without a JSON form still need a value here, because the property name and colon may
      // already be written.
      AddShort("null");
  }
}

// Begins an entry by first finishing the previous one. A // comment runs to the end of its line,
// so it has to follow the comma of its own property and precede the line break, as in: "Kind":1,
// // a, b
void TJSONSerializer::StartEntry(TEntryState& aState) {
  if (!aState.Comment.empty()) {
    AddString(aState.Comment);
    aState.Comment.clear();
  }
  if (aState.Human) AddCRAndIndent();
}

// Writes one property as name and value and returns true, or returns false with nothing written.
// Each false return comes before StartEntry, so an omitted property leaves the pending comment and
// the indentation alone. The caller adds the comma.
bool TJSONSerializer::WriteProperty(const TObject& aObject, const TPropInfo& aProp, int aKind,
                                    TTextWriterWriteObjectOptions aOptions, TEntryState& aState) {
  RawUTF8& aComment = aState.Comment;
  const TTypeInfo& type = *aProp.Type;
  std::unique_ptr<TTypedValue> scratch;
  const void* value = PropValue(aProp, aObject, scratch);
  const bool dontStoreDefault = aOptions & woDontStoreDefault;
  switch (type.Kind) {
    case TTypeKind::tkInteger:
    case TTypeKind::tkInt64:
    case TTypeKind::tkEnumeration:
    case TTypeKind::tkSet:
      // NO_DEFAULT marks a property without a declared default; it is written whatever its value.
      if (dontStoreDefault && aProp.Default != NO_DEFAULT &&
          GetOrdValue(type, value) == aProp.Default)
        return false;
      break;
    case TTypeKind::tkLString:
      if (TextOf(value).empty()) {
        if (aOptions & woDontStoreEmptyString) return false;
      } else if (aKind == ckPasswordHolder &&
                 aProp.Owner == &TKavPersistentWithPassword::StaticClassInfo()) {
        // Secrets are hidden unless the caller asks for them explicitly.
        const bool hide = (aOptions & (woHideKavPersistentPassword | woFullExpand)) ||
                          !(aOptions & woStorePasswordInClear);
        if (hide) {
          StartEntry(aState);
          AddPropName(aProp.Name);
          AddShort("\"***\"");
          return true;
        }
      }
      break;
    case TTypeKind::tkWString:
    case TTypeKind::tkUString:
      if ((aOptions & woDontStoreEmptyString) && static_cast<const std::u16string*>(value)->empty())
        return false;
      break;
    case TTypeKind::tkClass: {
      TObject* obj = ObjectOf(type, const_cast<void*>(value));
      if (!obj) return false;  // a missing object is omitted
      // Both sides must be records: a record held by an ordinary object is written in full by the
      // code below. The ID stays 0 when the referenced record has no ordinal ID property.
      if (IsRecordKind(aKind) && InheritsFromName(&obj->ClassInfo(), "TSQLRecord")) {
        // a reference to another record: its ID
        int64_t id = 0;
        RecordID(*obj, id);
        StartEntry(aState);
        AddPropName(aProp.Name);
        Add(id);
        return true;
      }
      StartEntry(aState);
      AddPropName(aProp.Name);
      WriteObject(obj, aOptions);
      return true;
    }
    default:
      break;
  }
  StartEntry(aState);
  AddPropName(aProp.Name);
  AddTypedJSON(type, value, aOptions);
  // The comment is only stored here. It is written by the next StartEntry, or at the end of
  // WriteProperties for the last property, because the comma is not out yet.
  if (aOptions & woHumanReadableEnumSetAsComment) {
    if ((type.Kind == TTypeKind::tkEnumeration && !type.IsBoolean()) ||
        type.Kind == TTypeKind::tkSet) {
      if (type.Enum) {
        aComment = " // ";
        for (size_t i = 0; i < type.Enum->Names.size(); i++) {
          if (i) aComment += ", ";
          aComment += type.Enum->Names[i];
        }
        if (type.Kind == TTypeKind::tkSet && (aOptions & woHumanReadableFullSetsAsStar))
          aComment += " or *";
      }
    } else if (type.Kind == TTypeKind::tkDynArray && type.IsObjArray && type.DynArray &&
               type.DynArray->Count(value) == 0) {
      const TTypeInfo* element = type.ElementType();
      const TClassInfo* itemClass = element ? element->ClassType() : nullptr;
      aComment = " // array of {";
      aComment += itemClass ? std::string_view(itemClass->Name) : std::string_view("?");
      aComment += '}';
    }
  }
  return true;
}

// Writes the fixed entries first, then the published properties from the object's own class up to
// the root. Fixed entries add their own comma; the last comma is taken back before the closing
// brace.
void TJSONSerializer::WriteProperties(const TObject& aObject, const TClassInfo& aClass, int aKind,
                                      TTextWriterWriteObjectOptions aOptions) {
  const bool human = aOptions & woHumanReadable;
  TEntryState entry;
  entry.Human = human;
  Add('{');
  fHumanReadableLevel++;
  if (aOptions & woStoreClassName) {
    StartEntry(entry);
    AddPropName("ClassName");
    Add('"');
    AddJSONEscape(aClass.Name);
    Add('"', ',');
  }
  // The message is read through Message(), not from the property lists. The InheritsFrom test is
  // what makes the cast valid.
  if (aObject.InheritsFrom(Exception::StaticClassInfo())) {
    const auto* e = static_cast<const Exception*>(&aObject);
    StartEntry(entry);
    AddPropName("Message");
    Add('"');
    AddJSONEscape(e->Message());
    Add('"', ',');
  }
  if ((aOptions & woStorePointer) && !IsRecordKind(aKind)) {
    StartEntry(entry);
    AddPropName("Address");
    Add('"');
    AddPointer(&aObject);
    Add('"', ',');
  }
  if (IsRecordKind(aKind)) {
    int64_t id = 0;
    RecordID(aObject, id);
    StartEntry(entry);
    AddPropName("ID");
    if (human) Add(' ');
    Add(id);
    Add(',');
    // The same ID as text keeps all digits for readers that hold numbers as doubles:
    // 9007199254740993 would be read as 9007199254740992.
    if (aOptions & woIDAsIDstr) {
      StartEntry(entry);
      AddPropName("ID_str");
      Add('"');
      Add(id);
      Add('"', ',');
    }
  }
  for (const TClassInfo* c = &aClass; c; c = c->Parent) {
    for (const TPropInfo& prop : c->Props) {
      // The ID was written above, so either of its names is skipped to avoid a duplicate. The
      // Stored flag is consulted only for objects that are not records.
      if (IsRecordKind(aKind)) {
        if (SameTextAscii(prop.Name, "ID") || SameTextAscii(prop.Name, "RowID")) continue;
      } else if (!prop.Stored && !(aOptions & woStoreStoredFalse)) {
        continue;
      }
      if (fOnWriteObjectProperty) {
        // Marks where the entry begins, so that the rollback below cannot remove whitespace
        // belonging to earlier output.
        int64_t before = GetTextLength();
        StartEntry(entry);
        // A callback that returns true has written the whole entry, name included, but no comma.
        // On false the property takes the normal path, where WriteProperty starts the entry again.
        if (fOnWriteObjectProperty(*this, aObject, prop, aOptions)) {
          Add(',');
          continue;
        }
        // not taken: take back the indentation written for it
        while (GetTextLength() > before &&
               (LastChar() == '\t' || LastChar() == '\n' || LastChar() == '\r'))
          CancelLastChar();
      }
      if (WriteProperty(aObject, prop, aKind, aOptions, entry)) Add(',');
    }
    if (aOptions & woDontStoreInherited) break;
  }
  // The comma must go before the last comment is added; afterwards it would no longer be the last
  // character. In human-readable mode the line break that follows ends the comment, so the brace
  // is not swallowed by it.
  CancelLastComma();
  if (!entry.Comment.empty()) AddString(entry.Comment);
  fHumanReadableLevel--;
  if (human) AddCRAndIndent();
  Add('}');
}

// Entry point for an object, also called for nested ones through WriteProperty, WriteObjArray and
// AddTypedJSON. Picks the kind, adjusts the options and hands over to a registered writer, the
// list form or WriteProperties.
void TJSONSerializer::WriteObject(const TObject* aObject, TTextWriterWriteObjectOptions aOptions) {
  if (!(aOptions & woHumanReadable)) fHumanReadableLevel = 0;
  if (!aObject) {
    AddShort("null");
    return;
  }
  const TClassInfo& cls = aObject->ClassInfo();
  std::shared_ptr<TJSONSerializerCustomWriter> custom;
  const TClassKind kind = ClassKindOf(cls, custom);
  bool wrapped = false;
  if (aOptions & woFullExpand) {
    // Monitors drop woFullExpand, for themselves and the objects nested in them, and get names for
    // enumerations and sets instead. Other classes are wrapped in an outer object whose single
    // member is named after the instance; wrapped remembers to close it.
    if (kind == ckMonitor) {
      aOptions = (aOptions & ~TTextWriterWriteObjectOptions(woFullExpand)) | woEnumSetsAsText;
    } else {
      Add('{');
      AddInstanceName(aObject, ':');
      wrapped = true;
    }
  }
  switch (kind) {
    case ckCustom:
      (*custom)(*this, *aObject, aOptions);
      break;
    case ckUTF8List: {
      // The kind was found by class name, so this cast relies on the name TRawUTF8List belonging
      // to that class alone.
      const auto& list = static_cast<const TRawUTF8List&>(*aObject);
      Add('[');
      fHumanReadableLevel++;
      for (int i = 0; i < list.Count(); i++) {
        if (aOptions & woHumanReadable) AddCRAndIndent();
        Add('"');
        AddJSONEscape(list.Get(i));
        Add('"', ',');
      }
      CancelLastComma();
      fHumanReadableLevel--;
      if ((aOptions & woHumanReadable) && list.Count()) AddCRAndIndent();
      Add(']');
      break;
    }
    default:
      WriteProperties(*aObject, cls, kind, aOptions);
  }
  if (wrapped) Add('}');
}

}  // namespace kav
