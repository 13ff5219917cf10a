// The JSON forms of every argument kind, and the document helpers of methods.
#include <cstring>

#include "core/KavCase.h"
#include "core/KavDynArrayJSON.h"
#include "core/KavEncoding.h"
#include "core/KavFormat.h"
#include "core/KavJSONObjectReader.h"
#include "core/KavJSONReader.h"
#include "core/KavNumbers.h"
#include "core/KavTextWriter.h"
#include "core/KavUnicode.h"
#include "orm/TabrixInterfaceFactory.h"
#include "orm/TabrixRestText.h"

namespace kav {

namespace {

// The result starts at zero, so a value narrower than eight bytes is zero-extended: a one-byte
// 0xFF reads as 255, not as -1. The size must not exceed 8, or the copy would run past the local
// word.
uint64_t RawOrdinal(const void* v, size_t size) {
  uint64_t r = 0;
  memcpy(&r, v, size);  // little-endian: the low bytes
  return r;
}

// Writes the low bytes of the value and drops the rest without notice, so range checks belong
// before the call.
void StoreOrdinal(void* v, size_t size, uint64_t value) { memcpy(v, &value, size); }

// The cast is unchecked: callers must have selected the case by ValueType first, and v must point
// at a live string.
const RawUTF8& Text(const void* v) { return *static_cast<const std::string*>(v); }
const std::u16string& Text16(const void* v) { return *static_cast<const std::u16string*>(v); }

// The test for c > 0 keeps the zero terminator from counting as a blank, which is what stops
// SkipBlanks at the end of the text. It also excludes UTF-8 lead bytes where char is signed.
bool IsBlank(char c) { return c > 0 && c <= ' '; }

// Needs zero-terminated text, as the terminator is the one thing that ends the loop on a run of
// blanks.
const char* SkipBlanks(const char* p) {
  while (IsBlank(*p)) p++;
  return p;
}

// True when the zero-terminated text at p holds blanks only.
bool OnlyBlanksLeft(const char* p) { return !p || *SkipBlanks(p) == 0; }

// Kinds whose JSON may be a whole object or array. AddValueJSON checks their text as one complete
// value, while the remaining unquoted kinds must be a plain number or literal.
bool IsStructuredKind(TServiceMethodValueType k) {
  return k == smvRecord || k == smvVariant || k == smvObject || k == smvRawJSON || k == smvDynArray;
}

bool IsJSONLiteral(std::string_view t) { return t == "true" || t == "false" || t == "null"; }

// Compares as unsigned bytes, so UTF-8 sequences at either end are kept. Unlike IsBlank, a zero
// byte is trimmed too, as a view needs no terminator.
std::string_view Trimmed(std::string_view t) {
  while (!t.empty() && uint8_t(t.front()) <= ' ') t.remove_prefix(1);
  while (!t.empty() && uint8_t(t.back()) <= ' ') t.remove_suffix(1);
  return t;
}

}  // namespace

// Leaves a trailing comma that the caller cancels after the last argument. Kinds without a
// contract word of their own, such as enumerations and records, are described by their type name,
// so renaming such a type changes the contract.
void TServiceMethodArgument::SerializeToContract(TTextWriter& W) const {
  W.AddShort("{\"argument\":\"");
  W.AddJSONEscape(ParamName);
  W.AddShort("\",\"direction\":\"");
  W.AddShort(ServiceValueDirectionContractWord(ValueDirection));
  W.AddShort("\",\"type\":\"");
  const std::string_view word = ServiceValueTypeContractWord(ValueType);
  W.AddJSONEscape(word.empty() ? std::string_view(ArgTypeName) : word);
  W.AddShort("\"},");
}

// Writes the value and then a comma, so that arguments can be written one after another; whoever
// closes the list or wants a single value cancels the last comma. The storage at v must match
// ValueType, as nothing here checks it.
void TServiceMethodArgument::AddJSON(TTextWriter& W, const void* v) const {
  switch (ValueType) {
    case smvBoolean:
      W.Add(*static_cast<const bool*>(v));
      break;
    case smvEnum:
    // Both are written as their unsigned ordinal. For a set that is the bit mask: elements 0 and 2
    // give 5.
    case smvSet:
      W.AddQ(RawOrdinal(v, SizeInStorage));
      break;
    case smvInteger:
      W.Add(*static_cast<const int32_t*>(v));
      break;
    case smvCardinal:
      W.AddU(*static_cast<const uint32_t*>(v));
      break;
    case smvInt64:
      // The signed branch would print unsigned values from 2^63 upwards as negative numbers, so
      // the type's own ordinal kind decides.
      if (ArgTypeInfo->OrdType == TOrdType::otUQWord)
        W.AddQ(RawOrdinal(v, 8));
      else
        W.Add(int64_t(RawOrdinal(v, 8)));
      break;
    case smvDouble:
      W.AddDouble(*static_cast<const double*>(v));
      break;
    case smvDateTime:
      W.AddDouble(static_cast<const TDateTime*>(v)->Value);
      break;
    case smvCurrency:
      W.AddCurr64(*static_cast<const Currency*>(v));
      break;
    case smvRawUTF8:
      W.Add('"');
      W.AddJSONEscape(Text(v));
      W.Add('"');
      break;
    case smvString:
    case smvWideString: {
      const std::u16string& s = Text16(v);
      W.Add('"');
      if (!s.empty()) W.AddJSONEscapeW(s.data(), s.size());
      W.Add('"');
      break;
    }
    case smvRawByteString:
      W.Add('"');
      W.WrBase64(Text(v).data(), Text(v).size(), false);
      W.Add('"');
      break;
    case smvRecord:
      AddRecordJSON(W, v, *ArgTypeInfo);
      break;
    case smvVariant:
      W.AddVariant(*static_cast<const Variant*>(v), twJSONEscape);
      break;
    case smvObject:
      W.WriteObject(ObjectOf(*ArgTypeInfo, const_cast<void*>(v)), woDontStoreDefault);
      break;
    case smvRawJSON: {
      // An empty RawJSON is no JSON value: null keeps the answer valid.
      const std::string_view t = Trimmed(Text(v));
      if (t.empty())
        W.AddShort("null");
      else
        W.AddString(t);
      break;
    }
    case smvDynArray:
      AddDynArrayJSON(W, TDynArray(ArgTypeInfo, const_cast<void*>(v)));
      break;
    default:  // smvInterface and the kinds that have no value
      W.AddShort("null");
      break;
  }
  W.Add(',');
}

// Simple kinds and interfaces are written as in AddJSON. Other values are first turned into JSON
// text and then escaped as one string, so the text ab becomes "\"ab\"" with its inner quotes kept.
// The range test depends on the declaration order of the kinds, so a new kind must not be put
// between smvBoolean and smvCurrency without a look here.
void TServiceMethodArgument::AddJSONEscaped(TTextWriter& W, const void* v) const {
  if ((ValueType >= smvBoolean && ValueType <= smvCurrency) || ValueType == smvInterface) {
    AddJSON(W, v);
    return;
  }
  W.Add('"');
  W.AddJSONEscape(AsJson(v));
  W.AddShort("\",");
}

// Takes text that arrived without JSON quoting and writes it as this argument's value with a
// comma. On false nothing has been written, so the caller can refuse the input without cleaning up
// the writer.
bool TServiceMethodArgument::AddValueJSON(TTextWriter& W, std::string_view text) const {
  if (ValueIsString) {
    W.Add('"');
    W.AddJSONEscape(text);
    W.AddShort("\",");
    return true;
  }
  // A value copied as it is must stay one value of its category: "1,7"
  // would otherwise become two array items and shift the next arguments.
  const std::string_view t = Trimmed(text);
  if (IsStructuredKind(ValueType)) {
    // The trimmed text must be exactly one value, since it is copied unchanged into the
    // surrounding list.
    if (!restdetail::IsSingleJSONValue(t)) return false;
  } else if (!IsJSONNumber(t) && !IsJSONLiteral(t)) {
    return false;
  }
  W.AddString(t);
  W.Add(',');
  return true;
}

// Each default ends with a comma, as in AddJSON, so FinishMethods can join them into the default
// answer and cancel the last one.
void TServiceMethodArgument::AddDefaultJSON(TTextWriter& W) const {
  switch (ValueType) {
    case smvBoolean:
      W.AddShort("false,");
      break;
    case smvObject:
    case smvVariant:
      W.AddShort("null,");
      break;
    case smvInterface:
      W.AddShort("0,");
      break;
    case smvDynArray:
      W.AddShort("[],");
      break;
    case smvRecord:
      // The record writer adds no comma of its own, unlike the literals in the other cases, hence
      // the separate one below.
      AddVoidRecordJSON(W, *ArgTypeInfo);
      W.Add(',');
      break;
    case smvRawUTF8:
    case smvString:
    case smvRawByteString:
    case smvWideString:
      W.AddShort("\"\",");
      break;
    default:
      W.AddShort("0,");
      break;
  }
}

// Gives one value without the trailing comma. The cases listed here skip the writer; the rest go
// through AddJSON. RawJSON is returned as stored, so an empty text stays empty here where AddJSON
// would write null.
RawUTF8 TServiceMethodArgument::AsJson(const void* v) const {
  switch (ValueType) {
    case smvBoolean:
      return *static_cast<const bool*>(v) ? "true" : "false";
    case smvDouble:
      return DoubleToText(*static_cast<const double*>(v));
    case smvDateTime:
      return DoubleToText(static_cast<const TDateTime*>(v)->Value);
    case smvCurrency:
      return Currency64ToText(static_cast<const Currency*>(v)->Raw);
    case smvRawJSON:
      return Text(v);
    default: {
      auto w = TTextWriter::CreateJSONWriter(256);
      AddJSON(*w, v);
      w->CancelLastComma();
      return w->Text();
    }
  }
}

// Simple kinds are copied straight into the variant, while structured ones take a detour through
// their JSON text.
Variant TServiceMethodArgument::AsVariant(const void* v, TDocVariantOptions Options) const {
  switch (ValueType) {
    case smvBoolean:
      return Variant(*static_cast<const bool*>(v));
    case smvEnum:
    case smvSet:
      return Variant(int64_t(RawOrdinal(v, SizeInStorage)));
    case smvInteger:
      return Variant(*static_cast<const int32_t*>(v));
    case smvCardinal:
      return Variant(*static_cast<const uint32_t*>(v));
    case smvInt64:
      return Variant(int64_t(RawOrdinal(v, 8)));
    case smvDouble:
      return Variant(*static_cast<const double*>(v));
    case smvDateTime:
      return Variant(*static_cast<const TDateTime*>(v));
    case smvCurrency:
      return Variant(*static_cast<const Currency*>(v));
    case smvRawUTF8:
      return Variant(Text(v));
    case smvString:
    case smvWideString:
      // Variants carry text as UTF-8, so both UTF-16 kinds are converted.
      return Variant(KavUnicodeToUtf8(Text16(v)));
    case smvRawByteString:
      // Blobs become Base64 text, since arbitrary bytes would not survive as a text value.
      return Variant(Base64Encode(Text(v)));
    case smvVariant:
      return *static_cast<const Variant*>(v);
    case smvRecord:
    case smvObject:
    case smvRawJSON:
    case smvDynArray: {
      Variant result;
      // Text that does not parse, such as malformed RawJSON, gives Null instead of an exception or
      // a half-built document.
      if (!VariantLoadJSON(result, AsJson(v), &Options)) result = Variant::Null();
      return result;
    }
    default:
      return Variant::Null();
  }
}

// Appends to an array by position or to an object by ParamName. A Dest with no kind yet becomes an
// object, so a caller who wants an array must initialise it first.
void TServiceMethodArgument::AddAsVariant(TDocVariantData& Dest, const void* value) const {
  // Factory is set when the interface is finished; an argument used without one falls back to the
  // fast options.
  const TDocVariantOptions options = Factory ? Factory->DocVariantOptions() : JSON_OPTIONS_FAST;
  if (Dest.Kind() == dvUndefined) Dest.Init(options, dvObject);
  Variant v = AsVariant(value, options);
  if (Dest.IsArray())
    Dest.AddItem(std::move(v));
  else
    Dest.AddValue(ParamName, std::move(v));
}

// Turns a value from its wire form into a readable one: ordinals become names, and structured
// values are loaded into their real type and written again. Whatever cannot be converted is left
// as it was, so callers need no error path.
void TServiceMethodArgument::FixValue(Variant& Value) const {
  const TDocVariantOptions options = Factory ? Factory->DocVariantOptions() : JSON_OPTIONS_FAST;
  switch (ValueType) {
    case smvEnum: {
      int64_t ord;
      // A value that is already a name, or a type without a name table, is left alone.
      if (!Value.ToInt64(ord) || !ArgTypeInfo->Enum) return;
      // Out-of-range ordinals stay numbers: the name table is never overrun.
      const std::string_view name = ArgTypeInfo->Enum->NameOf(ord);
      if (!name.empty()) Value = Variant(name);
      return;
    }
    case smvSet: {
      int64_t bits;
      if (!Value.ToInt64(bits) || !ArgTypeInfo->Enum) return;
      Variant names = TDocVariant::New(options);
      TDocVariantData& doc = DocVariantData(names);
      doc.Init(options, dvArray);
      const std::vector<std::string>& all = ArgTypeInfo->Enum->Names;
      // The limit of 64 keeps the shift within the width of the mask. With bits 5, binary 101, the
      // names at positions 0 and 2 are added, in declaration order.
      for (size_t i = 0; i < all.size() && i < 64; i++)
        if ((uint64_t(bits) >> i) & 1) doc.AddItem(Variant(all[i]));
      Value = std::move(names);
      return;
    }
    case smvRecord:
    case smvDynArray:
    case smvObject: {
      // A plain number or text has no fields to normalise, so documents alone go further.
      const TDocVariantData* doc = FindDocVariantData(Value);
      if (!doc) return;
      // The loaders below work on this separate text, so the original document is still intact
      // when one of them fails.
      RawUTF8 json = doc->ToJSON();
      RawUTF8 normalised;
      if (ValueType == smvObject) {
        const TClassInfo* cls = ArgTypeInfo->ClassType();
        // The instance is temporary and freed on each way out, including the early return for a
        // class that cannot be created or loaded.
        std::unique_ptr<TObject> obj = cls ? cls->CreateInstance() : nullptr;
        if (!obj ||
            !ObjectLoadJSON(*obj, json,
                            {j2oIgnoreUnknownProperty, j2oIgnoreUnknownEnum, j2oIgnoreStringType}))
          return;
        normalised = ObjectToJSONText(obj.get(), woDontStoreDefault);
      } else {
        // Records and arrays get a temporary of the real type, whose storage AsJson can then read
        // like an argument's.
        TTypedValue tmp(ArgTypeInfo);
        const bool ok = ValueType == smvRecord
                            ? RecordLoadJSON(tmp.Data(), *ArgTypeInfo, json.data()) != nullptr
                            : [&] {
                                TDynArray da(ArgTypeInfo, tmp.Data());
                                return DynArrayLoadJSON(da, json.data()) != nullptr;
                              }();
        if (!ok) return;
        normalised = AsJson(tmp.Data());
      }
      Variant fixed;
      // Value is replaced only after the new text has parsed, so a failure keeps the old content.
      if (VariantLoadJSON(fixed, normalised, &options)) Value = std::move(fixed);
      return;
    }
    default:
      return;
  }
}

// Converts a copy, so the caller's value keeps its wire form.
void TServiceMethodArgument::FixValueAndAddToObject(const Variant& Value,
                                                    TDocVariantData& Dest) const {
  Variant v = Value;
  FixValue(v);
  if (Dest.Kind() == dvUndefined)
    Dest.Init(Factory ? Factory->DocVariantOptions() : JSON_OPTIONS_FAST, dvObject);
  Dest.AddOrUpdateValue(ParamName, v);
}

// ---------------------------------------------------------------------------
// Reading one value

bool TServiceMethodArgument::ReadJSON(char* P, void* v, TDocVariantOptions VariantOptions,
                                      const TServiceCallbackHook* Callback) const {
  // Simple and text kinds are read as one token that must be the whole input: a delimiter after
  // it, as in 1,7, or further text refuses the value. The range test depends on the declaration
  // order of the kinds. P must be writable and zero-terminated.
  if (ValueType >= smvBoolean && ValueType <= smvWideString) {
    TJSONValue V;
    if (!ParseJSONValue(P, V) || V.EndOfObject != 0 || !OnlyBlanksLeft(V.Next)) return false;
    // Nothing is stored here, so v must already hold an initialised value when this method is
    // called.
    if (V.Kind == TJSONValueKind::jvkNull) return true;  // the zero or empty value
    // Quotes are refused for non-text kinds: "12" is no integer. The reverse is allowed, so a bare
    // 12 given to a text argument is stored as the text 12.
    if (V.WasString() && !ValueIsString) return false;
    const std::string_view t(V.Text, V.Len);
    int err = 0;
    switch (ValueType) {
      // An unquoted token other than true or 1, such as 0, stores false and is not an error.
      case smvBoolean:
        *static_cast<bool*>(v) = V.Kind == TJSONValueKind::jvkTrue || t == "1";
        return true;
      case smvEnum:
      case smvSet: {
        if (V.Kind != TJSONValueKind::jvkNumber) return false;
        const int64_t n = TextToInt64Checked(V.Text, err);
        if (err) return false;
        // Ordinals from outside are checked against the element count, so
        // that no name table is ever indexed out of range later.
        const int64_t count = ArgTypeInfo->Enum ? int64_t(ArgTypeInfo->Enum->Names.size()) : 0;
        // With three elements an enumeration accepts 0 to 2 and a set 0 to 7: 8 >> 3 is 1, so 8 is
        // refused. From 63 elements on, a non-negative 64-bit number has no bit outside the set,
        // and the test on count also keeps the shift defined. Without a name table count is 0,
        // which leaves a set the value 0 and an enumeration nothing.
        if (ValueType == smvEnum ? (n < 0 || n >= count)
                                 : (n < 0 || (count < 63 && uint64_t(n) >> count)))
          return false;
        StoreOrdinal(v, SizeInStorage, uint64_t(n));
        return true;
      }
      case smvInteger:
      case smvCardinal:
      case smvInt64: {
        if (V.Kind != TJSONValueKind::jvkNumber) return false;
        int64_t n;
        // Unsigned 64-bit arguments skip the signed reading, which cannot represent their upper
        // half.
        if (ValueType == smvInt64 && ArgTypeInfo->OrdType == TOrdType::otUQWord) {
          n = int64_t(TextToUInt64(V.Text));
        } else {
          n = TextToInt64Checked(V.Text, err);
          if (err) {  // 2^63 and above, as the unsigned reading gives them
            err = 0;
            n = int64_t(TextToUInt64(V.Text));
            // A negative text that failed the signed reading has no unsigned meaning, so it is
            // refused.
            if (t.empty() || t[0] == '-') return false;
          }
        }
        // Both 32-bit kinds store the same low four bytes: 4294967295 reads back as itself from a
        // cardinal and as -1 from an integer.
        StoreOrdinal(v, ValueType == smvInt64 ? 8 : 4, uint64_t(n));  // truncated to the size
        return true;
      }
      case smvDouble:
      case smvDateTime: {
        double d = TextToDoubleChecked(V.Text, err);
        // A token that does not read as a number gives 0 here, where enumerations and sets refuse
        // it.
        if (err) d = 0;
        if (ValueType == smvDouble)
          *static_cast<double*>(v) = d;
        else
          *static_cast<TDateTime*>(v) = TDateTime(d);
        return true;
      }
      case smvCurrency:
        *static_cast<Currency*>(v) = Currency::FromRaw(TextToCurrency64(V.Text));
        return true;
      case smvRawUTF8:
        static_cast<std::string*>(v)->assign(t);
        return true;
      case smvString:
      case smvWideString:
        *static_cast<std::u16string*>(v) = Utf8ToKavUnicode(t);
        return true;
      case smvRawByteString: {
        std::string_view b64 = t;
        // The marker is optional, so blobs written with or without it are accepted. An empty text
        // is an empty blob, and invalid Base64 refuses the value before v is touched.
        if (b64.starts_with(Base64BlobMarker)) b64.remove_prefix(Base64BlobMarker.size());
        RawByteString bytes;
        if (!b64.empty() && !Base64Decode(b64, bytes)) return false;
        static_cast<std::string*>(v)->assign(bytes);
        return true;
      }
      default:
        return false;
    }
  }
  // Structured kinds parse from here on. Empty text is refused, as it is no JSON value, and the
  // loaders must consume the input up to trailing blanks.
  P = const_cast<char*>(SkipBlanks(P));
  if (*P == 0) return false;
  switch (ValueType) {
    case smvRecord: {
      char* end = RecordLoadJSON(v, *ArgTypeInfo, P);
      return end && OnlyBlanksLeft(end);
    }
    case smvDynArray: {
      TDynArray da(ArgTypeInfo, v);
      char* end = DynArrayLoadJSON(da, P);
      return end && OnlyBlanksLeft(end);
    }
    case smvVariant: {
      bool valid = false;
      char eoo = 0;
      VariantLoadJSON(*static_cast<Variant*>(v), P, &VariantOptions, valid, &eoo);
      // A delimiter reported after the value means that more text followed, so the input was not
      // one single value.
      return valid && eoo == 0;
    }
    case smvObject: {
      // The object must exist already: the reader fills an instance and does not create one.
      TObject* obj = ObjectOf(*ArgTypeInfo, v);
      if (!obj) return false;
      bool valid = false;
      char* end =
          ReadObjectFromJSON(*obj, P, valid, nullptr,
                             {j2oIgnoreUnknownProperty, j2oIgnoreUnknownEnum, j2oIgnoreStringType});
      return valid && OnlyBlanksLeft(end);
    }
    // The value is skipped over to find its end and then copied unparsed, without trailing blanks,
    // so the callee receives the sender's own spelling of numbers and names.
    case smvRawJSON: {
      const char* end = SkipJSONValue(P);
      if (!end || *SkipBlanks(end) != 0) return false;
      static_cast<std::string*>(v)->assign(P, size_t(end - P));
      while (!static_cast<std::string*>(v)->empty() &&
             IsBlank(static_cast<std::string*>(v)->back()))
        static_cast<std::string*>(v)->pop_back();
      return true;
    }
    case smvInterface:
      // An interface value cannot be built from JSON alone, so a hook must supply it. The argument
      // holds no link to its method; the search by address exists just to name that method in the
      // exception, and "?" is used when it finds none.
      if (!Callback || !*Callback) {
        const TServiceMethod* m = nullptr;
        if (Factory)
          for (const TServiceMethod& sm : Factory->Methods())
            for (const TServiceMethodArgument& a : sm.Args)
              if (&a == this) m = &sm;
        throw EInterfaceFactoryException(
            FormatUTF8("Unhandled %(%: %) parameter",
                       {m ? std::string_view(m->InterfaceDotMethodName) : std::string_view("?"),
                        ParamName, ArgTypeName}));
      }
      (*Callback)(Trimmed(P), *ArgTypeInfo, v);
      // The hook's return counts as success, so it has to raise to report a failure.
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// TServiceMethod

namespace {
bool MatchesDirection(const TServiceMethodArgument& a, bool input) {
  return input ? a.IsInput() : a.IsOutput();
}
}  // namespace

// Index 0 is Self and is skipped. The first argument with the name decides: if its direction does
// not match, the answer is -1 and the search ends.
int TServiceMethod::ArgIndex(std::string_view ArgName, bool Input) const {
  for (size_t i = 1; i < Args.size(); i++)
    if (SameIdentifier(Args[i].ParamName, ArgName))
      return MatchesDirection(Args[i], Input) ? int(i) : -1;
  return -1;
}

// Steps to the next argument of the wanted direction. Start Index at 0 to skip Self; after false
// it equals the argument count. For (const A, out B, var C) the inputs visited are 1 and 3, the
// outputs 2 and 3.
bool TServiceMethod::ArgNext(int& Index, bool Input) const {
  for (Index++; Index < int(Args.size()); Index++)
    if (Index > 0 && MatchesDirection(Args[size_t(Index)], Input)) return true;
  return false;
}

// Pairs array items with argument names by position: for inputs A and B, [1,"x"] gives
// {"A":1,"B":"x"}. Missing items leave their names out and surplus items are ignored. Text that is
// no array, or an item that cannot be skipped, gives an empty string.
RawUTF8 TServiceMethod::ArgsArrayToObject(std::string_view JSONArray, bool Input) const {
  // The copy guarantees the zero terminator that the scanning below relies on and a view may lack.
  RawUTF8 copy(JSONArray);
  const char* p = SkipBlanks(copy.c_str());
  if (*p != '[') return {};
  p = SkipBlanks(p + 1);
  RawUTF8 result = "{";
  for (int i = 0; ArgNext(i, Input);) {
    if (*p == ']' || *p == 0) break;
    const char* end = SkipJSONValue(p);
    if (!end) return {};
    result += '"';
    result += Args[size_t(i)].ParamName;
    result += "\":";
    std::string_view value(p, size_t(end - p));
    result += Trimmed(value);
    result += ',';
    // Without a comma p stays on the closing bracket, which ends the loop on the next turn.
    p = *end == ',' ? SkipBlanks(end + 1) : end;
  }
  // Drops the last comma, but not the opening brace when no argument was written.
  if (result.size() > 1) result.pop_back();
  result += '}';
  return result;
}

std::vector<RawUTF8> TServiceMethod::ArgsNames(bool Input) const {
  std::vector<RawUTF8> names;
  for (int i = 0; ArgNext(i, Input);) names.push_back(Args[size_t(i)].ParamName);
  return names;
}

// Values is indexed by argument position with Self at 0, so the array must be as long as Args even
// for one direction.
void TServiceMethod::ArgsStackAsDocVariant(void* const* Values, TDocVariantData& Dest,
                                           bool Input) const {
  const TDocVariantOptions options =
      Args[0].Factory ? Args[0].Factory->DocVariantOptions() : JSON_OPTIONS_FAST;
  Dest.Init(options, dvObject);
  for (int i = 0; ArgNext(i, Input);) Args[size_t(i)].AddAsVariant(Dest, Values[i]);
}

void TServiceMethod::ArgsValuesAsDocVariant(TServiceMethodParamsDocVariant Kind,
                                            TDocVariantData& Dest, void* const* Values, bool Input,
                                            TDocVariantOptions Options) const {
  Dest.Init(Options, Kind == pdvArray ? dvArray : dvObject);
  for (int i = 0; ArgNext(i, Input);) {
    Variant v = Args[size_t(i)].AsVariant(Values[i], Options);
    if (Kind == pdvArray)
      Dest.AddItem(std::move(v));
    else
      Dest.AddValue(Args[size_t(i)].ParamName, std::move(v));
  }
  // Runs after the object is filled, because it finds the arguments by the names stored there.
  if (Kind == pdvObjectFixed) ArgsAsDocVariantFix(Dest, Input);
}

void TServiceMethod::ArgsAsDocVariantObject(const TDocVariantData& ArgsArray,
                                            TDocVariantData& ArgsObject, bool Input) const {
  const int expected = Input ? ArgsInputValuesCount : ArgsOutputValuesCount;
  // Positions are meaningful only when the count is exact, so another length leaves ArgsObject
  // untouched.
  if (ArgsArray.Count() != expected) return;
  if (ArgsObject.Kind() == dvUndefined) ArgsObject.Init(ArgsArray.Options(), dvObject);
  // n counts array items while i counts arguments; they drift apart at Self and at arguments of
  // the other direction.
  int n = 0;
  for (int i = 0; ArgNext(i, Input);)
    ArgsObject.AddValue(Args[size_t(i)].ParamName, ArgsArray.Value(n++));
}

// An object is fixed in place, while an array is replaced by an object carrying the argument
// names.
void TServiceMethod::ArgsAsDocVariantFix(TDocVariantData& ArgsObject, bool Input) const {
  if (ArgsObject.IsObject()) {
    std::span<const RawUTF8> names = ArgsObject.Names();
    std::span<Variant> values = ArgsObject.Values();
    for (size_t k = 0; k < names.size(); k++) {
      const int a = ArgIndex(names[k], Input);
      // Names that match no argument of this direction are left as they are.
      if (a > 0) Args[size_t(a)].FixValue(values[k]);
    }
  } else if (ArgsObject.IsArray()) {
    const int expected = Input ? ArgsInputValuesCount : ArgsOutputValuesCount;
    // With a different count the items cannot be assigned to arguments, so the array stays an
    // array.
    if (ArgsObject.Count() != expected) return;
    TDocVariantData fixed;
    fixed.Init(ArgsObject.Options(), dvObject);
    int n = 0;
    for (int i = 0; ArgNext(i, Input);)
      Args[size_t(i)].FixValueAndAddToObject(ArgsObject.Value(n++), fixed);
    ArgsObject = std::move(fixed);
  }
}

// Self points at the given interface, but an inherited method belongs to a parent. The pointer is
// therefore cast to the owner first, as the thunk expects exactly that type. Frame is handed on
// unchanged and must follow the method's argument order.
void TServiceMethod::Invoke(void* Self, const TInterfaceInfo& Interface, void* const* Frame) const {
  void* self = Interface.CastTo(Self, *Info->Owner);
  if (!self)
    throw EInterfaceFactoryException(
        FormatUTF8("%.% is not reachable from %", {Info->Owner->Name, URI, Interface.Name}));
  Info->Thunk(self, Frame);
}

}  // namespace kav
