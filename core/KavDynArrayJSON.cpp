/*
 * Writes dynamic arrays and records as JSON and reads them back, choosing the form of each value
 * from its type descriptor at run time. Writing goes through WriteValue, which calls itself again
 * through WriteArray and WriteRecord for nested values; reading mirrors this with ReadValue,
 * ReadArrayItems and ReadRecordObject, which also carry a depth count. Both directions first ask a
 * process-wide registry, guarded by a shared lock, for a custom callback of the type. Reading
 * changes the text buffer in place, so the public load functions put a temporary zero after the
 * outer array or object and restore the byte afterwards.
 */
#include "core/KavDynArrayJSON.h"
#include "core/KavDynArrayJSONDetail.h"

#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "core/KavCodePage.h"
#include "core/KavDateTime.h"
#include "core/KavEncoding.h"
#include "core/KavException.h"
#include "core/KavJSONReader.h"
#include "core/KavNumbers.h"
#include "core/KavObject.h"
#include "core/KavTextWriter.h"
#include "core/KavUnicode.h"
#include "core/KavVariant.h"

namespace kav {

namespace {

// What is registered for one type. An entry may hold options alone, with both callbacks empty, so
// finding an entry does not mean that a callback can be called: users test Reader or Writer as
// well.
struct TCustomSerializer {
  TDynArrayJSONCustomReader Reader;
  TDynArrayJSONCustomWriter Writer;
  TJSONCustomParserSerializationOptions Options = 0;
};

// Maps type descriptors to custom serializers. The key is the descriptor's address, so
// registration and lookup must use the same descriptor object. Changes take the lock exclusively,
// lookups share it.
class TSerializerRegistry {
 public:
  static TSerializerRegistry& Instance() {
    // The object is never deleted, so code that runs during static destruction can still use it.
    // C++ makes the first initialisation of a local static thread-safe.
    static TSerializerRegistry* registry = new TSerializerRegistry;  // lives until exit
    return *registry;
  }
  void Set(const TTypeInfo* type, TDynArrayJSONCustomReader reader,
           TDynArrayJSONCustomWriter writer) {
    std::unique_lock lock(fLock);
    if (!reader && !writer) {
      // Unregistering empties the callbacks but keeps the entry, because its Options are set
      // separately and have to survive.
      auto found = fItems.find(type);
      if (found != fItems.end()) {
        found->second.Reader = nullptr;
        found->second.Writer = nullptr;
      }
      return;
    }
    // Creates the entry if needed; an existing one keeps its Options, since only the two callbacks
    // are replaced.
    TCustomSerializer& item = fItems[type];
    item.Reader = std::move(reader);
    item.Writer = std::move(writer);
  }
  void SetOptions(const TTypeInfo* type, TJSONCustomParserSerializationOptions options) {
    std::unique_lock lock(fLock);
    // Works before or after Set for the same type: a new entry starts with empty callbacks, and
    // the default JSON form then applies with these options.
    fItems[type].Options = options;
  }
  // A copy, so that the caller runs it without holding the lock.
  bool Find(const TTypeInfo* type, TCustomSerializer& out) const {
    // A callback may itself serialize nested values and come back here. Because the lock is
    // released on return, that does not lock the mutex twice on one thread.
    std::shared_lock lock(fLock);
    auto found = fItems.find(type);
    if (found == fItems.end()) return false;
    out = found->second;
    return true;
  }
  TJSONCustomParserSerializationOptions Options(const TTypeInfo* type) const {
    std::shared_lock lock(fLock);
    auto found = fItems.find(type);
    return found == fItems.end() ? 0 : found->second.Options;
  }

 private:
  mutable std::shared_mutex fLock;
  std::unordered_map<const TTypeInfo*, TCustomSerializer> fItems;
};

// Compares descriptor addresses, so another 64-bit integer type is not taken for a packed date
// even when its kind and size are the same.
bool IsTimeLogType(const TTypeInfo& t) {
  return &t == TypeInfo<TTimeLog>() || &t == TypeInfo<TModTime>() || &t == TypeInfo<TCreateTime>();
}

bool IsBlobType(const TTypeInfo& t) {
  return &t == TypeInfo<RawByteString>() || &t == TypeInfo<TSQLRawBlob>();
}

}  // namespace

namespace jsondetail {

// Declared ahead because the helpers below and these two functions call each other for nested
// values.
void WriteValue(TTextWriter& W, const void* p, const TTypeInfo& t, const TWriteContext& ctx);
bool ReadValue(char*& P, void* p, const TTypeInfo& t, char* eoo, int depth);

}  // namespace jsondetail

namespace {

using jsondetail::ReadValue;
using jsondetail::TWriteContext;
using jsondetail::WriteValue;

// Writes the fields in descriptor order, each found at its byte offset from the start of the
// record. The layout flag affects this level only: a nested record goes through WriteRecord, which
// looks up the options of its own type.
void WriteRecordFields(TTextWriter& W, const void* record, const TTypeInfo& type,
                       bool humanReadable) {
  W.Add('{');
  // Inside a record, enumerations are written as ordinals and packed dates as plain numbers,
  // whatever the caller asked for at the outer level.
  TWriteContext ctx{false, true};
  bool first = true;
  for (const TRecordField& f : type.Record->Fields) {
    if (!first) W.Add(',');
    first = false;
    if (humanReadable) {
      W.AddCRAndIndent();
      W.Add('"');
      W.AddJSONEscape(f.Name);
      W.AddShort("\": ");
    } else {
      W.AddPropName(f.Name);
    }
    WriteValue(W, static_cast<const char*>(record) + f.Offset, *f.Type, ctx);
  }
  if (humanReadable) W.AddCRAndIndent();
  W.Add('}');
}

// Tries the forms in order: custom writer, GUID text, binary form, object of fields. The GUID test
// has to come before the field test, or a GUID type would be written as an object or as Base64.
void WriteRecord(TTextWriter& W, const void* record, const TTypeInfo& type) {
  // WriteValue has already made this lookup, but AddRecordJSON comes here directly. The entry is
  // also needed for its Options, which stay 0 when the type is not registered.
  TCustomSerializer custom;
  if (TSerializerRegistry::Instance().Find(&type, custom) && custom.Writer) {
    custom.Writer(W, record);
    return;
  }
  if (type.IsGUID()) {
    W.Add('"');
    W.AddShort(GUIDToShortText(*static_cast<const TGUID*>(record)));
    W.Add('"');
    return;
  }
  if (!type.Record || type.Record->Fields.empty()) {
    // With no fields to name, the whole record becomes one Base64 string. ReadValue recognises it
    // by the blob marker and loads it with RecordLoadBinary.
    RawByteString binary = RecordSaveBinary(record, type);
    W.WrBase64(binary.data(), binary.size(), true);
    return;
  }
  WriteRecordFields(W, record, type, custom.Options & soWriteHumanReadable);
}

// Writes the items one by one, or the whole array as a single Base64 string when the item type has
// no JSON form here. ReadValue and DynArrayLoadJSON accept both shapes.
void WriteArray(TTextWriter& W, const TDynArray& array, const TWriteContext& itemCtx) {
  const TTypeInfo& elem = *array.ElemType();
  size_t n = array.Count();
  W.Add('[');
  // The binary form is used only if all of these fail: a known array type, one of the listed
  // structured kinds, or an ordinal item.
  if (array.KnownType() == djNone && elem.Kind != TTypeKind::tkRecord &&
      elem.Kind != TTypeKind::tkDynArray && elem.Kind != TTypeKind::tkEnumeration &&
      elem.Kind != TTypeKind::tkSet && elem.Kind != TTypeKind::tkClass && !elem.IsOrdinal()) {
    // The bracket is already in the writer and must be taken back, because the result here is a
    // string and not an array.
    W.CancelLastChar('[');  // no JSON form of its own: one string of the binary form
    RawByteString binary = array.SaveTo();
    W.WrBase64(binary.data(), binary.size(), true);
    return;
  }
  for (size_t i = 0; i < n; i++) {
    if (i) W.Add(',');
    WriteValue(W, array.ElemPtr(i), elem, itemCtx);
  }
  W.Add(']');
}

}  // namespace

// Writes the value at p, whose memory must really hold a value of type t: the casts below rely on
// t alone. A custom writer takes precedence over every built-in form, also for simple types.
void jsondetail::WriteValue(TTextWriter& W, const void* p, const TTypeInfo& t,
                            const TWriteContext& ctx) {
  TCustomSerializer custom;
  if (TSerializerRegistry::Instance().Find(&t, custom) && custom.Writer) {
    custom.Writer(W, p);
    return;
  }
  switch (t.Kind) {
    case TTypeKind::tkEnumeration:
      if (t.IsBoolean()) {
        W.Add(*static_cast<const bool*>(p));
      } else if (ctx.EnumSetsAsText && t.Enum) {
        // Names are written only on request and when the type carries enumeration data; otherwise
        // the ordinal is written. ReadValue accepts either form.
        W.Add('"');
        W.AddJSONEscape(t.Enum->NameOf(GetOrdValue(t, p)));
        W.Add('"');
      } else {
        W.Add(GetOrdValue(t, p));
      }
      return;
    case TTypeKind::tkInteger:
    case TTypeKind::tkSet:
      W.Add(GetOrdValue(t, p));
      return;
    case TTypeKind::tkInt64:
      // The same packed date is quoted ISO text as an array item but a bare number as a record
      // field. ReadValue tells the two apart by the quotes.
      if (IsTimeLogType(t) && !ctx.InRecord) {
        W.Add('"');
        W.AddTimeLog(*static_cast<const TTimeLog*>(p));
        W.Add('"');
      } else if (t.OrdType == TOrdType::otUQWord) {
        // Unsigned values need their own call: through int64_t, anything above 9223372036854775807
        // would come out negative.
        W.AddQ(*static_cast<const uint64_t*>(p));
      } else {
        W.Add(*static_cast<const int64_t*>(p));
      }
      return;
    case TTypeKind::tkFloat:
      if (t.IsCurrency()) {
        W.AddCurr64(*static_cast<const Currency*>(p));
      } else if (t.IsDateTime()) {
        W.AddDateTime(*static_cast<const TDateTime*>(p), 'T', '"');
      } else if (t.FloatType == TFloatType::ftSingle) {
        W.AddSingle(*static_cast<const float*>(p));
      } else if (t.FloatType == TFloatType::ftExtended) {
        W.Add(double(*static_cast<const long double*>(p)), 18);
      } else {
        W.AddDouble(*static_cast<const double*>(p));
      }
      return;
    case TTypeKind::tkChar:
      W.Add('"');
      // The length is given as 1 because a single character in memory has no terminating zero.
      W.AddJSONEscape(static_cast<const char*>(p), 1);
      W.Add('"');
      return;
    case TTypeKind::tkLString: {
      const std::string& s = TextOf(p);
      // The text is already JSON and goes out without quotes or escaping. An empty one becomes
      // null, since writing nothing after a field name or comma would break the surrounding JSON.
      if (&t == TypeInfo<RawJSON>()) {
        if (s.empty())
          W.AddShort("null");
        else
          W.AddNoJSONEscape(s.data(), s.size());
      } else if (IsBlobType(t)) {
        // Bytes that need not be valid text go out as Base64 behind the marker, which ReadValue
        // requires when it reads such a field.
        W.WrBase64(s.data(), s.size(), true);
      } else {
        W.Add('"');
        if (&t == TypeInfo<WinAnsiString>())
          W.AddJSONEscapeAnsiString(static_cast<const WinAnsiString&>(s));
        else
          W.AddJSONEscape(s);
        W.Add('"');
      }
      return;
    }
    case TTypeKind::tkUString:
    case TTypeKind::tkWString: {
      const auto& s = *static_cast<const std::u16string*>(p);
      W.Add('"');
      W.AddJSONEscapeW(s.data(), s.size());
      W.Add('"');
      return;
    }
    case TTypeKind::tkWChar: {
      W.Add('"');
      W.AddJSONEscapeW(static_cast<const char16_t*>(p), 1);
      W.Add('"');
      return;
    }
    case TTypeKind::tkVariant:
      W.AddVariant(*static_cast<const Variant*>(p));
      return;
    case TTypeKind::tkRecord:
      WriteRecord(W, p, t);
      return;
    case TTypeKind::tkDynArray: {
      // The wrapper takes a non-const pointer, hence the cast; the array is only read here.
      TDynArray nested(&t, const_cast<void*>(p));
      // InRecord is reset, so packed dates in an array are quoted text even when that array is
      // itself a field of a record. The choice for enumerations is passed on.
      WriteArray(W, nested, TWriteContext{ctx.EnumSetsAsText, false});
      return;
    }
    case TTypeKind::tkInterface:
      W.Add('"');
      W.AddPointer(*static_cast<void* const*>(p));
      W.Add('"');
      return;
    case TTypeKind::tkClass: {
      const TObject* object = ObjectOf(t, const_cast<void*>(p));
      if (object)
        W.WriteObject(object);
      else
        W.AddShort("null");
      return;
    }
    default:
      W.AddShort("null");
  }
}

namespace {

// ---------------------------------------------------------------- reading

using jsondetail::SkipBlanks;

bool StartsWithBlobMarker(const char* v, size_t len) {
  // The length is compared first, so that memcmp does not read past a short value.
  return len >= Base64BlobMarker.size() &&
         std::memcmp(v, Base64BlobMarker.data(), Base64BlobMarker.size()) == 0;
}

// Reads the object at json into the fields of record and returns false at the first error, leaving
// the fields read so far changed. Fields that the text does not name keep their values, and a
// repeated name is read again into the same field. Text after the closing brace is not looked at.
bool ReadRecordObject(char* json, void* record, const TTypeInfo& type, int depth) {
  if (depth > JSONMaxNestingDepth || !type.Record) return false;
  // Unknown names are an error unless this option is registered for this very type; it is not
  // inherited by nested records.
  bool ignoreUnknown = TSerializerRegistry::Instance().Options(&type) & soReadIgnoreUnknownFields;
  char* P = SkipBlanks(json);
  if (!P || *P != '{') return false;
  P = SkipBlanks(P + 1);
  // An empty object is valid and changes no field. It needs its own test because the loop expects
  // a name first.
  if (*P == '}') return true;
  for (;;) {
    char* name = ReadJSONName(P);
    if (!name || !P) return false;
    const TRecordField* field = type.Record->Find(name);
    char eoo = 0;
    if (field) {
      if (!ReadValue(P, static_cast<char*>(record) + field->Offset, *field->Type, &eoo, depth + 1))
        return false;
    } else {
      if (!ignoreUnknown) return false;
      bool wasString;
      // The value is parsed only to move P past it. Its result is ignored, as a null pointer may
      // simply stand for a JSON null; only running out of text counts as an error.
      ReadJSONValueOrNested(P, &wasString, &eoo, true);
      if (eoo == 0 && !P) return false;
    }
    // The separator drives the loop. In {"a":1,"b":2} the value 1 ends with a comma, so another
    // name is read, and 2 ends with a brace, which finishes the record.
    if (eoo == '}') return true;
    if (eoo != ',' || !P) return false;
  }
}

// An array of interfaces has no JSON reading, whatever its text ("[]" too).
void RefuseInterfaceItems(const TDynArray& array) {
  if (array.ElemType()->Kind == TTypeKind::tkInterface)
    throw EKavException("djInterface not readable");
}

// Reads the items in two passes: count them, size the array once, then fill the slots in place.
// Sizing first means that no item moves while a nested value is being read into it.
bool ReadArrayItems(char* json, TDynArray& array, int depth) {
  RefuseInterfaceItems(array);
  if (depth > JSONMaxNestingDepth) return false;
  char* P = SkipBlanks(json);
  if (!P || *P != '[') return false;
  P++;
  int count = CountJSONArrayItems(P);
  if (count < 0) return false;
  // Done before the test for zero, so that "[]" empties an array that held items.
  array.SetCount(size_t(count));
  if (count == 0) return true;
  for (int i = 0; i < count; i++) {
    char eoo = 0;
    if (!ReadValue(P, array.ElemPtr(size_t(i)), *array.ElemType(), &eoo, depth + 1)) return false;
    // The separators have to agree with the count. For [1,2,3] they must be comma, comma, bracket;
    // anything else means that the reader and the counting pass saw the text differently.
    if (eoo != (i + 1 == count ? ']' : ',')) return false;
  }
  return true;
}

// Accepts only text that starts with the blob marker and is valid Base64 after it, so an ordinary
// string is not mistaken for binary data.
bool ReadBinaryString(const char* v, size_t len, std::string& bytes) {
  return StartsWithBlobMarker(v, len) &&
         Base64Decode(std::string_view(v + Base64BlobMarker.size(), len - Base64BlobMarker.size()),
                      static_cast<RawByteString&>(bytes));
}

}  // namespace

// Reads one value at P (moving it past the value's separator, stored in eoo).
bool jsondetail::ReadValue(char*& P, void* p, const TTypeInfo& t, char* eoo, int depth) {
  TCustomSerializer custom;
  // A type registered with a writer only falls through to the built-in reading below.
  if (TSerializerRegistry::Instance().Find(&t, custom) && custom.Reader) {
    bool valid = false;
    char separator = 0;
    // P and eoo are set only after the callback reports success, so on failure the caller's
    // position is as it was.
    char* next = custom.Reader(P, p, valid, separator);
    if (!valid) return false;
    P = next;
    if (eoo) *eoo = separator;
    return true;
  }
  bool wasString = false;
  size_t len = 0;
  char* v = ReadJSONValueOrNested(P, &wasString, eoo, true, &len);
  // A null pointer stands for JSON null, which leaves the target as it is, or for text that ended
  // too early, seen as no separator and no next position. Records refuse both.
  if (!v)
    return t.Kind != TTypeKind::tkRecord && !(eoo && *eoo == 0 && !P);  // null keeps the default
  switch (t.Kind) {
    case TTypeKind::tkEnumeration:
      // A quoted value must be a known name of the enumeration, while an unquoted one is taken as
      // the ordinal.
      if (wasString && t.Enum) {
        int32_t index = t.Enum->IndexOf(v);
        if (index < 0) return false;
        return SetOrdValue(t, p, index);
      }
      return SetOrdValue(t, p, TextToInt64(v));
    case TTypeKind::tkChar:
      if (wasString) {
        *static_cast<char*>(p) = len ? v[0] : 0;
        return true;
      }
      return SetOrdValue(t, p, TextToInt64(v));
    case TTypeKind::tkInteger:
    case TTypeKind::tkSet: {
      // A value that does not fit the field is refused, never wrapped.
      int error = 0;
      int64_t value = TextToInt64Checked(v, error);
      if (error || !OrdValueFits(t.OrdType, value)) return false;
      return SetOrdValue(t, p, value);
    }
    case TTypeKind::tkInt64: {
      int64_t value;
      if (IsTimeLogType(t) && wasString) {
        value = ParseIso8601TimeLog(v, len);
      } else if (t.OrdType == TOrdType::otUQWord) {
        // Parsed as unsigned so that the upper half of the range is accepted. The cast keeps the
        // bit pattern, and the copy below stores the same 8 bytes for signed, unsigned and date
        // values.
        value = int64_t(TextToUInt64(v));
      } else {
        int error = 0;
        value = TextToInt64Checked(v, error);
        if (error) return false;
      }
      std::memcpy(p, &value, 8);
      return true;
    }
    case TTypeKind::tkFloat:
      if (t.IsCurrency()) {
        *static_cast<Currency*>(p) = TextToCurrency(v);
      } else if (t.IsDateTime()) {
        *static_cast<TDateTime*>(p) =
            wasString ? ParseIso8601DateTime(v, len) : TDateTime(TextToDouble(v));
      } else if (t.FloatType == TFloatType::ftSingle) {
        *static_cast<float*>(p) = float(TextToDouble(v));
      } else if (t.FloatType == TFloatType::ftExtended) {
        *static_cast<long double*>(p) = TextToDouble(v);
      } else {
        *static_cast<double*>(p) = TextToDouble(v);
      }
      return true;
    case TTypeKind::tkLString: {
      std::string& s = TextOf(p);
      if (&t == TypeInfo<RawJSON>()) {
        if (wasString) {  // keep it a JSON string: escape it again
          // The parser has removed the quotes and escapes, so the bare text would no longer be
          // valid JSON when WriteValue later copies it out unescaped.
          std::unique_ptr<TTextWriter> W = TTextWriter::CreateOwnedStream();
          W->Add('"');
          W->AddJSONEscape(v, len);
          W->Add('"');
          s = W->Text();
        } else {
          s.assign(v, len);
        }
        return true;
      }
      if (!wasString) return false;
      // Checked before plain text, since a blob field must carry the marker and has to be decoded
      // rather than copied.
      if (IsBlobType(t)) return len == 0 || ReadBinaryString(v, len, s);
      if (&t == TypeInfo<WinAnsiString>())
        s = Utf8ToWinAnsi(std::string_view(v, len));
      else
        s.assign(v, len);
      return true;
    }
    case TTypeKind::tkUString:
    case TTypeKind::tkWString:
      if (!wasString) return false;
      *static_cast<std::u16string*>(p) = Utf8ToKavUnicode(std::string_view(v, len));
      return true;
    case TTypeKind::tkVariant: {
      Variant& value = *static_cast<Variant*>(p);
      if (wasString)
        value = Variant(std::string_view(v, len));
      else if (*v == '{' || *v == '[')
        value = Variant(std::string_view(v, len));  // documents plug in later
      else if (IsJSONNumber(std::string_view(v, len))) {
        bool isInteger = false;
        IsJSONNumber(std::string_view(v, len), &isInteger);
        // An integer too large for 64 bits falls back to floating point: 9223372036854775807 stays
        // an integer, while 9223372036854775808 sets error and becomes a double.
        int error = 0;
        int64_t i = isInteger ? TextToInt64Checked(v, error) : 0;
        value = isInteger && !error ? Variant(i) : Variant(TextToDouble(v));
      } else {
        value = Variant(std::string_view(v, len));
      }
      return true;
    }
    case TTypeKind::tkRecord:
      if (t.IsGUID())  // its text, with or without braces
        return wasString && TextToGUID(std::string_view(v, len), *static_cast<TGUID*>(p));
      if (wasString) {
        std::string bytes;
        if (!ReadBinaryString(v, len, bytes)) return false;
        const uint8_t* b = reinterpret_cast<const uint8_t*>(bytes.data());
        // The loader is given the end of the buffer as a limit, and returns null when it cannot
        // load the bytes.
        return RecordLoadBinary(p, t, b, b + bytes.size()) != nullptr;
      }
      // The depth is passed unchanged here and for arrays; it grows by one when an item or field
      // is read, so each nesting level counts once.
      return ReadRecordObject(v, p, t, depth);
    case TTypeKind::tkDynArray: {
      // The wrapper works on the array variable stored at p, so loading through it fills the field
      // or item itself.
      TDynArray nested(&t, p);
      if (wasString) {
        std::string bytes;
        if (!ReadBinaryString(v, len, bytes)) return false;
        const uint8_t* b = reinterpret_cast<const uint8_t*>(bytes.data());
        return nested.LoadFrom(b, b + bytes.size()) != nullptr;
      }
      return ReadArrayItems(v, nested, depth);
    }
    case TTypeKind::tkInterface:
      // Raises instead of returning false, as RefuseInterfaceItems does. A JSON null does not get
      // this far, since it has returned above.
      throw EKavException("djInterface not readable");
    default:
      return false;  // classes are not read back from JSON
  }
}

void RegisterCustomJSONSerializer(const TTypeInfo* type, TDynArrayJSONCustomReader reader,
                                  TDynArrayJSONCustomWriter writer) {
  TSerializerRegistry::Instance().Set(type, std::move(reader), std::move(writer));
}

void RegisterCustomJSONSerializerSetOptions(const TTypeInfo* type,
                                            TJSONCustomParserSerializationOptions options) {
  TSerializerRegistry::Instance().SetOptions(type, options);
}

TJSONCustomParserSerializationOptions CustomJSONSerializerOptions(const TTypeInfo* type) {
  return TSerializerRegistry::Instance().Options(type);
}

bool HasCustomJSONSerializer(const TTypeInfo* type) {
  TCustomSerializer custom;
  // Options alone do not count, so a type that has only options set still takes the direct object
  // path in RecordLoadJSON.
  return TSerializerRegistry::Instance().Find(type, custom) && (custom.Reader || custom.Writer);
}

void AddDynArrayJSON(TTextWriter& W, const TDynArray& array, bool enumSetsAsText) {
  WriteArray(W, array, TWriteContext{enumSetsAsText, false});
}

void AddRecordJSON(TTextWriter& W, const void* record, const TTypeInfo& type) {
  // WriteRecord casts and walks the data as a record without checking the kind, so other types
  // must be stopped here.
  if (type.Kind != TTypeKind::tkRecord)
    throw EKavException("Invalid TTextWriter.AddRecordJSON(" + type.Name + ")");
  WriteRecord(W, record, type);
}

void AddVoidRecordJSON(TTextWriter& W, const TTypeInfo& type) {
  // The temporary value owns a default-initialised instance of the type and releases it when the
  // function ends.
  TTypedValue blank(&type);
  AddRecordJSON(W, blank.Data(), type);
}

RawUTF8 DynArraySaveJSON(const TDynArray& array, bool enumSetsAsText) {
  std::unique_ptr<TTextWriter> W = TTextWriter::CreateOwnedStream();
  AddDynArrayJSON(*W, array, enumSetsAsText);
  return W->Text();
}

// Accepts an array text or a string holding the binary form. The buffer must be writable, as both
// are parsed in place.
char* DynArrayLoadJSON(TDynArray& array, char* P, char* EndOfObject) {
  RefuseInterfaceItems(array);
  P = SkipBlanks(P);
  if (!P || !*P) return nullptr;
  char* start = P;
  if (*P == '"') {  // a blob-marker string: the binary form
    // Taken before parsing, because the parser may write zeros into the text and strlen would then
    // stop too early.
    char* inputEnd = P + std::strlen(P);
    bool wasString;
    size_t len = 0;
    char* next = P;
    char* v = ReadJSONValue(P, next, &wasString, EndOfObject, &len);
    std::string bytes;
    if (!v || !ReadBinaryString(v, len, bytes)) return nullptr;
    const uint8_t* b = reinterpret_cast<const uint8_t*>(bytes.data());
    if (!array.LoadFrom(b, b + bytes.size())) return nullptr;
    return next ? next : inputEnd;  // the string was the whole input
  }
  if (*P != '[') return nullptr;
  // Finds the matching closing bracket first, so that item reading can be fenced off at that
  // point.
  const char* after = SkipJSONNested(start);
  if (!after) return nullptr;
  char* end = const_cast<char*>(after);
  char saved = *end;
  *end = 0;  // the items are read within the array's own text
  bool ok = ReadArrayItems(start, array, 0);
  *end = saved;
  if (!ok) return nullptr;
  // Without EndOfObject the separator stays unread. For "[1,2] ,x" the result then points at the
  // comma; with EndOfObject the comma is stored and the result points at x. A terminating zero is
  // stored but not stepped over.
  char* next = SkipBlanks(end);
  if (EndOfObject) {
    *EndOfObject = *next;
    if (*next) next++;
  }
  return next;
}

RawUTF8 RecordSaveJSON(const void* record, const TTypeInfo& type) {
  std::unique_ptr<TTextWriter> W = TTextWriter::CreateOwnedStream();
  AddRecordJSON(*W, record, type);
  return W->Text();
}

// Loads one record and returns the position after it and its separator, or null on failure. Unlike
// DynArrayLoadJSON, it steps over the separator even when EndOfObject is null.
char* RecordLoadJSON(void* record, const TTypeInfo& type, char* P, char* EndOfObject) {
  if (type.Kind != TTypeKind::tkRecord)
    throw EKavException("Invalid RecordLoadJSON(" + type.Name + ") call");
  P = SkipBlanks(P);
  if (!P || !*P) return nullptr;
  char eoo = 0;
  char* cursor = P;
  // Read into a scratch record so that a failure leaves the target unchanged.
  TTypedValue scratch(&type);
  // The scratch starts as a copy of the target, so fields that the text leaves out keep their
  // current values after the final move.
  type.Ops.Copy(scratch.Data(), record);
  // Plain objects are read directly within their own text. Everything else, such as a GUID, a
  // binary string or a type with a custom callback, goes through ReadValue.
  if (*P == '{' && !HasCustomJSONSerializer(&type)) {
    const char* after = SkipJSONNested(P);
    if (!after) return nullptr;
    char* end = const_cast<char*>(after);
    char saved = *end;
    *end = 0;
    bool ok = ReadRecordObject(P, scratch.Data(), type, 0);
    *end = saved;
    if (!ok) return nullptr;
    cursor = SkipBlanks(end);
    eoo = *cursor;
    if (*cursor) cursor++;
  } else if (!ReadValue(cursor, scratch.Data(), type, &eoo, 0)) {
    return nullptr;
  }
  // Reached only after a complete read, which is what keeps a failed load from touching the
  // record.
  type.Ops.Move(record, scratch.Data());
  if (EndOfObject) *EndOfObject = eoo;
  // ReadValue can leave a null cursor at the end of the text. Null means failure to the caller, so
  // a pointer to a zero byte is returned instead.
  return cursor ? cursor : P + std::strlen(P);
}

}  // namespace kav
