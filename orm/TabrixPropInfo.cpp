/*
 * Converts record fields between objects and text, SQL values, variants and JSON, and builds the
 * ordered field list of a record class. The conversions of TSQLPropInfo meet in a text form:
 * reading goes through GetValueVar, writing through SetValue, and a flag beside the text tells a
 * quoted string from a bare number or null. The list walks the class's published properties,
 * creates one item for each accepted field and keeps a name index in step with it. Comparison and
 * hashing share one case folding, so that values equal without case also hash alike.
 */
#include "orm/TabrixPropInfo.h"

#include <algorithm>
#include <cstring>

#include "core/KavCase.h"
#include "core/KavCrc.h"
#include "core/KavDateTime.h"
#include "core/KavDocVariant.h"
#include "core/KavEncoding.h"
#include "core/KavException.h"
#include "core/KavFormat.h"
#include "core/KavNumbers.h"
#include "core/KavTextWriter.h"
#include "core/KavUnicode.h"
#include "core/KavVariantText.h"
#include "orm/TabrixPropInfoRTTI.h"

namespace kav {

// --- binary content as text ------------------------------------------------

void BinaryToText(std::string_view Value, bool ToSQL, RawUTF8& Result, bool* wasSQLString) {
  // Empty content becomes a bare null with the string flag off, so an empty blob and a missing one
  // read the same from here on.
  if (Value.empty()) {
    Result = "null";
    if (wasSQLString) *wasSQLString = false;
    return;
  }
  if (wasSQLString) *wasSQLString = true;
  if (ToSQL) {
    // Two hex digits for each byte plus X and two quotes: 3 bytes of content take 9 characters.
    Result.resize(Value.size() * 2 + 3);
    Result[0] = 'X';
    Result[1] = '\'';
    HexEncode(Result.data() + 2, Value.data(), Value.size());
    Result.back() = '\'';
  } else {
    Result.resize(Base64BlobMarker.size() + Base64EncodedLength(Value.size()));
    memcpy(Result.data(), Base64BlobMarker.data(), Base64BlobMarker.size());
    Base64EncodeBuffer(Result.data() + Base64BlobMarker.size(), Value.data(), Value.size());
  }
}

// Accepts both forms BinaryToText writes for non-empty content, whichever was used. Decoding goes
// to a local buffer first, so a failed attempt leaves nothing behind in Result.
void TextToBinary(std::string_view Value, RawByteString& Result) {
  Result.clear();
  if (Value.empty()) return;
  if (Value.size() >= 3 && (Value[0] == 'X' || Value[0] == 'x') && Value[1] == '\'' &&
      Value.back() == '\'') {
    std::string_view hex = Value.substr(2, Value.size() - 3);
    RawByteString bytes;
    if (HexDecode(hex, bytes)) {
      Result = std::move(bytes);
      return;
    }
  } else if (Value.starts_with(Base64BlobMarker)) {
    RawByteString bytes;
    if (Base64Decode(Value.substr(Base64BlobMarker.size()), bytes)) {
      Result = std::move(bytes);
      return;
    }
  }
  // Text in neither form, or whose hex or Base64 does not decode, is taken byte for byte as the
  // content.
  Result.assign(Value.data(), Value.size());
}

// --- case folding ----------------------------------------------------------

namespace {

// Upper-case form of the letters both the comparison and the hash fold.
uint32_t FoldCodePoint(uint32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z' ? c - 32 : c;
  // 0xF7 is the division sign, which sits among the lower-case letters but has no upper-case form.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;  // Latin-1 letters
  if (c == 0xFF) return 0x178;
  if (c >= 0x100 && c <= 0x17F) {  // Latin Extended-A: pairs
    // In these two runs the capital has the odd code, so 0x13A folds to 0x139. In the other pairs
    // the capital is even, so 0x101 folds to 0x100.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c : c - 1;
    // These four have no partner next to them in the block; clearing the low bit would merge them
    // with an unrelated letter.
    if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    return c & ~1u;
  }
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 0x20;  // Greek
  // The final sigma folds to the same capital as the ordinary one (0x3C3 - 0x20 = 0x3A3), so both
  // spellings compare equal.
  if (c == 0x3C2) return 0x3A3;
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;  // Cyrillic
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  return c;
}

// The next folded code point; an invalid byte is returned as 0x110000 + byte.
uint32_t NextFolded(const char*& p, const char* end) {
  const char* start = p;
  uint32_t c = Utf8NextCodePoint(p, end);
  if (c == InvalidCodePoint) {
    // Steps over exactly one byte, whatever the decoder consumed, so that callers always advance.
    // The result lies above the last Unicode code point 0x10FFFF and cannot equal a real
    // character.
    p = start + 1;
    return 0x110000 + uint8_t(*start);
  }
  return FoldCodePoint(c);
}

}  // namespace

// Orders by folded code point, not by any language's alphabet. When one text is the beginning of
// the other, the shorter comes first.
int Utf8CompareIgnoreCase(std::string_view a, std::string_view b) {
  const char* pa = a.data();
  const char* ea = pa + a.size();
  const char* pb = b.data();
  const char* eb = pb + b.size();
  while (pa < ea && pb < eb) {
    uint32_t ca = uint8_t(*pa), cb = uint8_t(*pb);
    if (ca < 0x80 && cb < 0x80) {  // ASCII fast path
      pa++;
      pb++;
      if (ca >= 'a' && ca <= 'z') ca -= 32;
      if (cb >= 'a' && cb <= 'z') cb -= 32;
    } else {
      // Taken as soon as either side is not ASCII. Both sides then go through the same folding,
      // which treats ASCII letters just as the fast path does.
      ca = NextFolded(pa, ea);
      cb = NextFolded(pb, eb);
    }
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (pa < ea) return 1;
  if (pb < eb) return -1;
  return 0;
}

// Hashes the folded text through a fixed buffer, without allocating. It must fold exactly as
// Utf8CompareIgnoreCase does, or equal texts would land in different hash slots.
uint32_t Utf8HashIgnoreCase(std::string_view text) {
  char buf[256];
  size_t n = 0;
  uint32_t crc = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    // Flushing above 248 bytes leaves room for the longest UTF-8 sequence, 4 bytes. The running
    // crc is passed on from one block to the next.
    if (n > sizeof(buf) - 8) {
      crc = Crc32c(crc, buf, n);
      n = 0;
    }
    uint32_t c = NextFolded(p, end);
    if (c >= 0x110000) {
      // An invalid byte is hashed as itself, after removing the offset NextFolded added.
      buf[n++] = char(c - 0x110000);
    } else {
      n += Utf8EncodeCodePoint(buf + n, c);
    }
  }
  return Crc32c(crc, buf, n);
}

// Empty and null count as equal and sort before any value. Two numbers compare by value; any other
// pair compares as text, so the number 10 sorts before the string "9".
int CompareVariants(const Variant& a, const Variant& b, bool CaseInsensitive) {
  bool an = a.IsEmptyOrNull(), bn = b.IsEmptyOrNull();
  if (an || bn) return an == bn ? 0 : (an ? -1 : 1);
  if (a.IsNumber() && b.IsNumber()) {
    int64_t ia, ib;
    double da, db;
    uint16_t ta = a.BaseType(), tb = b.BaseType();
    bool fa = ta == varDouble || ta == varSingle || ta == varCurrency || ta == varDate;
    bool fb = tb == varDouble || tb == varSingle || tb == varCurrency || tb == varDate;
    // Integers are compared as integers because a double holds them exactly only up to 2^53;
    // beyond that, neighbouring values could look equal.
    if (!fa && !fb && a.ToInt64(ia) && b.ToInt64(ib)) return (ia > ib) - (ia < ib);
    if (a.ToDouble(da) && b.ToDouble(db)) return (da > db) - (da < db);
  }
  RawUTF8 sa, sb;
  bool stra = VariantToText(a.Data(), sa);
  bool strb = VariantToText(b.Data(), sb);
  (void)stra;
  (void)strb;
  if (CaseInsensitive) return Utf8CompareIgnoreCase(sa, sb);
  int c = sa.compare(sb);
  return (c > 0) - (c < 0);
}

// --- TSQLPropInfo ------------------------------------------------------------

TSQLPropInfo::TSQLPropInfo(RawUTF8 aName, TSQLFieldType aSQLFieldType,
                           TSQLPropInfoAttributes aAttributes, int32_t aFieldWidth,
                           int aPropertyIndex)
    : fName(std::move(aName)),
      fSQLFieldType(aSQLFieldType),
      fSQLFieldTypeStored(aSQLFieldType),
      fSQLDBFieldType(SQLFieldTypeToDBType(aSQLFieldType)),
      fAttributes(aAttributes),
      fFieldWidth(aFieldWidth),
      fPropertyIndex(aPropertyIndex) {
  if (fName.empty()) throw CreateUTF8<EORMException>("Void name for %.Create", {ClassName()});
  fNameUnflattened = fName;
}

// Makes a caption from the field name: an underscore becomes a space, and a space goes between a
// lower-case and an upper-case letter. FirstName gives "First Name", while HTTPPort stays whole
// because its capitals follow each other.
RawUTF8 TSQLPropInfo::GetNameDisplay() const {
  RawUTF8 result;
  for (size_t i = 0; i < fName.size(); i++) {
    char c = fName[i];
    if (c == '_') {
      result += ' ';
      continue;
    }
    if (i > 0 && c >= 'A' && c <= 'Z' && fName[i - 1] >= 'a' && fName[i - 1] <= 'z')
      result += ' ';
    result += c;
  }
  return result;
}

void TSQLPropInfo::EncodeBinaryValue(const RawByteString& Value, bool ToSQL, RawUTF8& Result,
                                     bool* wasSQLString) const {
  BinaryToText(Value, ToSQL, Result, wasSQLString);
}

void TSQLPropInfo::DecodeBinaryValue(std::string_view Value, RawByteString& Result) const {
  TextToBinary(Value, Result);
}

RawUTF8 TSQLPropInfo::GetSQLFieldRTTITypeName() const {
  std::string_view name = ClassName();
  // The length test keeps the bare name TSQLRecord from being cut to nothing; it falls to the next
  // branch and gives "Record". A longer one such as TSQLRecordPeople gives "People".
  if (name.size() > 10 && StartsWithUpper(name, "TSQLRECORD"))
    name.remove_prefix(10);
  else if (StartsWithUpper(name, "TSQL") || StartsWithUpper(name, "TKAV"))
    name.remove_prefix(4);
  else if (!name.empty() && name[0] == 'T')
    name.remove_prefix(1);
  if (name.starts_with("PropInfo")) name.remove_prefix(8);
  return RawUTF8(name);
}

void TSQLPropInfo::SetValueVar(TObject* Instance, const RawUTF8& Value, bool wasString) const {
  SetValue(Instance, Value.c_str(), Value.size(), wasString);
}

void TSQLPropInfo::SetValue(TObject* Instance, std::string_view Value, bool wasString) const {
  RawUTF8 text(Value);  // zero-terminated copy
  SetValue(Instance, text.c_str(), text.size(), wasString);
}

RawUTF8 TSQLPropInfo::GetValue(const TObject* Instance, bool ToSQL, bool* wasSQLString) const {
  RawUTF8 result;
  GetValueVar(Instance, ToSQL, result, wasSQLString);
  return result;
}

// For text and blobs aValue only points into temp, so the caller must keep temp alive and
// unchanged for as long as it uses aValue.
void TSQLPropInfo::GetFieldSQLVar(const TObject* Instance, TSQLVar& aValue,
                                  RawByteString& temp) const {
  bool wasString = false;
  RawUTF8 text;
  GetValueVar(Instance, true, text, &wasString);
  aValue.VBlobLen = 0;
  // Only a bare null is a database NULL; a string field holding the word null has the flag set and
  // stays text.
  if (!wasString && text == "null") {
    aValue.VType = ftNull;
    return;
  }
  aValue.VType = fSQLDBFieldType;
  switch (fSQLDBFieldType) {
    case ftInt64:
      aValue.VInt64 = TextToInt64(text.c_str());
      break;
    case ftDouble:
      aValue.VDouble = TextToDouble(text.c_str());
      break;
    case ftCurrency:
      aValue.VCurrency = TextToCurrency64(text.c_str());
      break;
    case ftDate:
      aValue.VDateTime = ParseIso8601DateTime(text).Value;
      break;
    case ftUTF8:
      temp = std::move(text);
      // The pointer is taken after the move, since moving a short string can place its characters
      // at another address.
      aValue.VText = temp.c_str();
      break;
    case ftBlob:
      DecodeBinaryValue(text, temp);
      aValue.VBlob = temp.data();
      aValue.VBlobLen = uint32_t(temp.size());
      // A blob that decodes to nothing is bound as NULL, as BinaryToText does for empty content.
      if (temp.empty()) aValue.VType = ftNull;
      break;
    default:
      aValue.VType = ftNull;
  }
}

// The reverse of GetFieldSQLVar: the value is turned into text and handed to SetValue. An
// unhandled VType returns false and leaves the instance untouched.
bool TSQLPropInfo::SetFieldSQLVar(TObject* Instance, const TSQLVar& aValue) const {
  RawUTF8 text;
  bool wasString = false;
  switch (aValue.VType) {
    case ftNull:
      // A null pointer with the string flag off stands for NULL, which keeps it apart from an
      // empty string.
      SetValue(Instance, nullptr, 0, false);
      return true;
    case ftInt64:
      text = Int64ToText(aValue.VInt64);
      break;
    case ftDouble:
      text = DoubleToText(aValue.VDouble);
      break;
    case ftCurrency:
      text = Currency64ToText(aValue.VCurrency);
      break;
    case ftDate:
      text = WriteIso8601DateTime(TDateTime(aValue.VDateTime), true);
      wasString = true;
      break;
    case ftUTF8:
      text = aValue.VText ? aValue.VText : "";
      wasString = true;
      break;
    case ftBlob:
      BinaryToText(std::string_view(static_cast<const char*>(aValue.VBlob), aValue.VBlobLen), true,
                   text, &wasString);
      break;
    default:
      return false;
  }
  SetValueVar(Instance, text, wasString);
  return true;
}

// Copies through text, so DestInfo may describe a field of another type; its own SetValue then
// parses what this field wrote. A null argument makes the call do nothing.
void TSQLPropInfo::CopySameClassProp(const TObject* Source, const TSQLPropInfo* DestInfo,
                                     TObject* Dest) const {
  if (!DestInfo || !Source || !Dest) return;
  bool wasString = false;
  RawUTF8 text;
  GetValueVar(Source, false, text, &wasString);
  DestInfo->SetValueVar(Dest, text, wasString);
}

void TSQLPropInfo::GetVariant(const TObject* Instance, Variant& Dest) const {
  bool wasString = false;
  RawUTF8 text;
  GetValueVar(Instance, true, text, &wasString);
  Dest.Clear();
  // The stored type decides, not the declared one, so the two may differ without changing this
  // switch.
  switch (fSQLFieldTypeStored) {
    case sftAnsiText:
    case sftUTF8Text:
      Dest = Variant(text);
      break;
    case sftEnumerate:
      Dest = Variant(int32_t(TextToInt64(text.c_str())));
      break;
    case sftBoolean:
      Dest = Variant(!(text.empty() || text == "0" || StartsWithUpper(text, "FALS")));
      break;
    case sftFloat: {
      int err = 0;
      double d = TextToDoubleChecked(text.c_str(), err);
      // Text that does not parse as a number is kept as a string rather than turned into zero.
      Dest = err ? Variant(text) : Variant(d);
      break;
    }
    case sftDateTime:
      Dest = Variant(ParseIso8601DateTime(text));
      break;
    case sftCurrency:
      Dest = Variant(Currency::FromRaw(TextToCurrency64(text.c_str())));
      break;
    case sftObject:
    case sftVariant:
    case sftNullable:
    case sftUTF8Custom:
    case sftBlobDynArray:
      // These kinds hold JSON: a bare null gives a null variant, and anything else is parsed into
      // a document.
      if (!wasString && text == "null")
        Dest = Variant::Null();
      else
        Dest = TDocVariant::NewJSON(text, JSON_OPTIONS_FAST);
      break;
    case sftBlob:
    case sftBlobCustom: {
      RawByteString bytes;
      DecodeBinaryValue(text, bytes);
      Dest = Variant(std::string_view(bytes));
      break;
    }
    case sftUnknown:
    case sftMany:
      break;
    default:
      // The remaining kinds, such as integers, record IDs and time stamps, are all carried as
      // 64-bit integers.
      Dest = Variant(TextToInt64(text.c_str()));
  }
}

void TSQLPropInfo::SetVariant(TObject* Instance, const Variant& Source) const {
  RawUTF8 text;
  bool isString = VariantToText(Source.Data(), text);
  if (Source.IsEmptyOrNull()) {
    SetValue(Instance, nullptr, 0, false);
    return;
  }
  SetValueVar(Instance, text, isString);
}

// Compares the text forms, so this base version puts 10 before 9. A missing instance sorts before
// a present one.
int TSQLPropInfo::CompareValue(const TObject* Item1, const TObject* Item2,
                               bool CaseInsensitive) const {
  if (Item1 == Item2) return 0;
  if (!Item1) return -1;
  if (!Item2) return 1;
  RawUTF8 a, b;
  GetValueVar(Item1, false, a, nullptr);
  GetValueVar(Item2, false, b, nullptr);
  if (CaseInsensitive) return Utf8CompareIgnoreCase(a, b);
  int c = a.compare(b);
  return (c > 0) - (c < 0);
}

// Uses the same text as CompareValue, so fields it finds equal have equal hashes, provided both
// calls get the same CaseInsensitive.
uint32_t TSQLPropInfo::GetHash(const TObject* Instance, bool CaseInsensitive) const {
  RawUTF8 text;
  GetValueVar(Instance, false, text, nullptr);
  return CaseInsensitive ? Utf8HashIgnoreCase(text) : Crc32c(0, text);
}

void TSQLPropInfo::GetJSONValues(const TObject* Instance, TTextWriter& W,
                                 TJSONSerializerSQLRecordOptions) const {
  bool wasString = false;
  RawUTF8 text;
  GetValueVar(Instance, false, text, &wasString);
  if (wasString) {
    W.Add('"');
    W.AddJSONEscape(text);
    W.Add('"');
  } else {
    // Unquoted text goes out unescaped, so GetValueVar must clear the string flag only for text
    // that is already valid JSON, such as 12 or null.
    W.AddString(text);
  }
}

// --- kind of a declared type ------------------------------------------------

namespace {

// Matches the class itself or any ancestor, by exact name.
bool ClassHasName(const TClassInfo* c, std::string_view name) {
  for (; c; c = c->Parent)
    if (c->Name == name) return true;
  return false;
}

}  // namespace

TSQLFieldType SQLFieldTypeOfType(const TTypeInfo& t) {
  switch (t.Kind) {
    case TTypeKind::tkInteger:
      return sftInteger;
    case TTypeKind::tkEnumeration:
      return t.IsBoolean() ? sftBoolean : sftEnumerate;
    case TTypeKind::tkFloat:
      if (t.IsCurrency()) return sftCurrency;
      if (t.IsDateTime()) return sftDateTime;
      return sftFloat;
    case TTypeKind::tkSet:
      return sftSet;
    case TTypeKind::tkClass: {
      // Walks from the class up to its root and the nearest known ancestor wins. A class under
      // TSQLRecordMany is therefore sftMany even where TSQLRecord stands further up.
      for (const TClassInfo* c = t.ClassType(); c; c = c->Parent) {
        if (c->Name == "TSQLRecordMany") return sftMany;
        if (c->Name == "TSQLRecord") return sftID;
        if (c->Name == "TRawUTF8List" || c->Name == "TStrings" || c->Name == "TObjectList" ||
            c->Name == "TCollection")
          return sftObject;
      }
      const TClassInfo* cls = t.ClassType();
      // Any other class is stored as an object only if it has published properties to write.
      return cls && cls->HasPublishedProps() ? sftObject : sftUnknown;
    }
    case TTypeKind::tkLString:
      // Types of the same kind are told apart by the address of their type information, so an
      // alias without its own type information counts as plain text.
      if (&t == TypeInfo<TSQLRawBlob>() || &t == TypeInfo<RawByteString>()) return sftBlob;
      if (&t == TypeInfo<WinAnsiString>()) return sftAnsiText;
      return sftUTF8Text;
    case TTypeKind::tkChar:
    case TTypeKind::tkWChar:
    case TTypeKind::tkWString:
    case TTypeKind::tkUString:
      return sftUTF8Text;
    case TTypeKind::tkVariant:
      return sftVariant;
    case TTypeKind::tkRecord:
      return sftUTF8Custom;
    case TTypeKind::tkInt64: {
      // The exact types come before the name rule below: TSessionUserID also ends in ID and would
      // otherwise be taken for an sftTID.
      if (&t == TypeInfo<TRecordReference>() || &t == TypeInfo<TRecordReferenceToBeDeleted>())
        return sftRecord;
      if (&t == TypeInfo<TCreateTime>()) return sftCreateTime;
      if (&t == TypeInfo<TModTime>()) return sftModTime;
      if (&t == TypeInfo<TTimeLog>()) return sftTimeLog;
      if (&t == TypeInfo<TID>()) return sftTID;
      if (&t == TypeInfo<TSessionUserID>()) return sftSessionUserID;
      if (&t == TypeInfo<TRecordVersion>()) return sftRecordVersion;
      if (t.ClassGetter && ClassHasName(t.ClassType(), "TSQLRecord")) return sftID;
      const std::string& n = t.Name;
      // An integer type named T...ID, the last two letters in either case, counts as a record ID:
      // TOrderID gives sftTID. The name alone decides, so a new integer type with such an ending
      // changes kind.
      if (n.size() > 3 && n[0] == 'T' && (n[n.size() - 2] | 0x20) == 'i' &&
          (n.back() | 0x20) == 'd')
        return sftTID;
      return sftInteger;
    }
    case TTypeKind::tkDynArray:
      return sftBlobDynArray;
    default:
      return sftUnknown;
  }
}

// --- TSQLPropInfoList --------------------------------------------------------

TSQLPropInfoList::TSQLPropInfoList(const TClassInfo& aTable, TSQLPropInfoListOptions aOptions)
    : fTable(&aTable), fOptions(aOptions) {
  // Holds the path of enclosing class properties while nested classes are flattened; it is empty
  // for the record's own fields.
  std::vector<const TPropInfo*> chain;
  if (fOptions.Contains(pilSingleHierarchyLevel))
    AddProps(aTable, chain);
  else
    AddClass(aTable, chain, nullptr);
}

TSQLPropInfoList::~TSQLPropInfoList() = default;

void TSQLPropInfoList::AddClass(const TClassInfo& aClass, std::vector<const TPropInfo*>& aChain,
                                const TClassInfo* aStopAt) {
  // Parents go first, so inherited fields come before those of the class and keep their positions
  // when a subclass adds more.
  if (aClass.Parent && aClass.Parent != aStopAt) AddClass(*aClass.Parent, aChain, aStopAt);
  AddProps(aClass, aChain);
}

void TSQLPropInfoList::AddProps(const TClassInfo& aClass, std::vector<const TPropInfo*>& aChain) {
  // The base record class publishes its ID for the object writers only: the
  // ID is not a field.
  if (aClass.Name == "TSQLRecord") return;
  for (const TPropInfo& prop : aClass.Props) {
    if (fOptions.Contains(pilSubClassesFlattening) && prop.Type->Kind == TTypeKind::tkClass) {
      TSQLFieldType kind = SQLFieldTypeOfType(*prop.Type);
      const TClassInfo* cls = prop.Type->ClassType();
      // Only plain objects are flattened into their own fields. References to records and
      // TSQLRecordMany properties stay single fields.
      if ((kind == sftUnknown || kind == sftObject) && cls) {
        // The push and pop must stay paired, or later properties would be created with a path that
        // is not theirs.
        aChain.push_back(&prop);
        AddClass(*cls, aChain, nullptr);
        aChain.pop_back();
        continue;
      }
    }
    // With this option, only properties read straight from a member are kept.
    if (fOptions.Contains(pilIgnoreIfGetter) && !prop.Access->ReadsField) continue;
    Add(TSQLPropInfoRTTI::CreateFrom(&prop, Count(), aChain, fOptions));
  }
}

// Takes ownership and returns the new position, or -1 for a null item. The checks raise before the
// list changes, so a refused field leaves it as it was.
int TSQLPropInfoList::Add(std::unique_ptr<TSQLPropInfo> aItem) {
  if (!aItem) return -1;
  if (!fOptions.Contains(pilAllowIDFields) &&
      (SameIdentifier(aItem->Name(), "ID") || SameIdentifier(aItem->Name(), "RowID")))
    throw CreateUTF8<EModelException>("%.Add: % should not include a \"%\" published property",
                                      {"TSQLPropInfoList", fTable->Name, aItem->Name()});
  for (const auto& existing : fList)
    if (SameIdentifier(existing->Name(), aItem->Name()))
      throw CreateUTF8<EModelException>("%.Add: % has duplicated name \"%\"",
                                        {"TSQLPropInfoList", fTable->Name, aItem->Name()});
  // The index given at creation is replaced by the real position, so it agrees with the list
  // whoever made the item.
  aItem->fPropertyIndex = Count();
  fList.push_back(std::move(aItem));
  RebuildNameIndex();
  return Count() - 1;
}

void TSQLPropInfoList::RebuildNameIndex() {
  // Built with the list, so that look-ups from request threads only read it.
  fOrderedByName.resize(fList.size());
  // The index holds positions, and the list itself keeps its order: fields Name, Age give 1, 0
  // here.
  for (size_t i = 0; i < fList.size(); i++) fOrderedByName[i] = int(i);
  std::sort(fOrderedByName.begin(), fOrderedByName.end(), [this](int a, int b) {
    return CompareIgnoreCase(fList[size_t(a)]->Name(), fList[size_t(b)]->Name()) < 0;
  });
}

TSQLPropInfo* TSQLPropInfoList::Items(int i) const {
  if (i < 0 || i >= Count()) throw EORMException("Invalid TSQLPropInfoList index");
  return fList[size_t(i)].get();
}

// Returns -1 for an empty or unknown name. Up to four fields are scanned directly; longer lists
// use a binary search.
int TSQLPropInfoList::IndexByName(std::string_view aName) const {
  if (aName.empty()) return -1;
  if (fList.size() <= 4) {
    for (size_t i = 0; i < fList.size(); i++)
      if (SameIdentifier(fList[i]->Name(), aName)) return int(i);
    return -1;
  }
  size_t lo = 0, hi = fOrderedByName.size();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    int idx = fOrderedByName[mid];
    // Must be the comparison RebuildNameIndex sorts with, or the search could step past an
    // existing name.
    int c = CompareIgnoreCase(fList[size_t(idx)]->Name(), aName);
    if (c == 0) return SameIdentifier(fList[size_t(idx)]->Name(), aName) ? idx : -1;
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return -1;
}

// The list keeps ownership of the returned item; an unknown name gives null.
TSQLPropInfo* TSQLPropInfoList::ByRawUTF8Name(std::string_view aName) const {
  int i = IndexByName(aName);
  return i < 0 ? nullptr : fList[size_t(i)].get();
}

int TSQLPropInfoList::IndexByNameOrExcept(std::string_view aName) const {
  // Here -1 means the record ID, which is not in the list, and not a failed search. Callers must
  // test for it before using the result as an index.
  if (SameIdentifier(aName, "ID") || SameIdentifier(aName, "RowID")) return -1;
  int i = IndexByName(aName);
  if (i < 0)
    throw CreateUTF8<EORMException>("%.IndexByNameOrExcept(%): unkwnown field in %",
                                    {"TSQLPropInfoList", aName, fTable->Name});
  return i;
}

// Each name fills the target at the same position. A raise part way leaves the earlier targets
// already written.
void TSQLPropInfoList::IndexesByNamesOrExcept(const std::vector<std::string_view>& aNames,
                                              const std::vector<int*>& aIndexes) const {
  if (aNames.size() != aIndexes.size())
    throw CreateUTF8<EORMException>("%.IndexesByNamesOrExcept(?)", {"TSQLPropInfoList"});
  for (size_t i = 0; i < aNames.size(); i++) {
    if (!aIndexes[i])
      throw CreateUTF8<EORMException>("%.IndexesByNamesOrExcept(aIndexes[%]=nil)",
                                      {"TSQLPropInfoList", i});
    *aIndexes[i] = IndexByNameOrExcept(aNames[i]);
  }
}

int TSQLPropInfoList::IndexByNameUnflattenedOrExcept(std::string_view aName) const {
  // The name index is sorted on the flattened names, so unflattened ones need a full scan. Unlike
  // IndexByNameOrExcept, ID and RowID get no special treatment.
  if (fOptions.Contains(pilSubClassesFlattening)) {
    for (size_t i = 0; i < fList.size(); i++)
      if (SameIdentifier(fList[i]->NameUnflattened(), aName)) return int(i);
  } else {
    int i = IndexByName(aName);
    if (i >= 0) return i;
  }
  throw CreateUTF8<EORMException>("%.IndexByNameUnflattenedOrExcept(%): unkwnown field in %",
                                  {"TSQLPropInfoList", aName, fTable->Name});
}

// Replaces the previous content of aNames, in field order and not sorted.
void TSQLPropInfoList::NamesToRawUTF8DynArray(std::vector<RawUTF8>& aNames) const {
  aNames.clear();
  for (const auto& p : fList) aNames.push_back(p->Name());
}

}  // namespace kav
