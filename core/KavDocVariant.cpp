// Document variants: creating, reading and changing a document.
#include "core/KavDocVariant.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/KavCase.h"
#include "core/KavDocVariantBlock.h"
#include "core/KavEncoding.h"
#include "core/KavFormat.h"
#include "core/KavUnicode.h"
#include "core/KavVariantText.h"

namespace kav {

using docvariant::BlockOf;

namespace {

// Made on first use and never deleted, so references to it stay valid through program exit. Its
// address also has a meaning: RetrieveValueOrRaiseException compares with it to tell a missing
// value from a stored null.
const Variant& NullValue() {
  static const Variant* value = new Variant(Variant::Null());
  return *value;
}

const RawUTF8& EmptyText() {
  static const RawUTF8* text = new RawUTF8();
  return *text;
}

[[noreturn]] void Raise(std::string_view format, TVarRecs args) {
  throw EDocVariant(FormatUTF8(format, args));
}

// A decimal array index written as text; false for anything else.
bool ParseIndex(std::string_view name, uint32_t& index) {
  // Ten digits are enough for the largest uint32_t, 4294967295, and keep v far from overflowing
  // its 64 bits; 4294967296 also has ten digits and is refused by the range test below. Leading
  // zeros pass, so "007" is index 7.
  if (name.empty() || name.size() > 10) return false;
  uint64_t v = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v > UINT32_MAX) return false;
  index = uint32_t(v);
  return true;
}

// The capacity after the one given when the values are full.
size_t GrownCapacity(size_t count) { return count == 0 ? 16 : count + count / 8 + 32; }

// A by-reference variant to a value owned by a document.
void SetReference(Variant& dest, const Variant& target) {
  // The reference points straight at the target's storage and takes no share in the document, so
  // it is good only until the entry is deleted, the values are moved by growth, or the document's
  // block is freed.
  dest.Clear();
  dest.Data().VType = varVariant | varByRef;
  dest.Data().VPointer = const_cast<TVarData*>(&target.Data());
}

// dst receives a by-value copy of the block b: the same names, each value
// copied (nested documents by their own rule, or by value at every level with
// deep), with options.
void CopyBlockByValue(TVarData& dst, const TDocVariantBlock& b, TDocVariantOptions options,
                      bool deep) {
  // dst is overwritten without being cleared, so it must hold nothing that needs freeing. It is
  // set after the last value was copied, so a throw leaves it as it was.
  TVarData out{};
  docvariant::Attach(out, docvariant::NewBlock(options, b.Kind));
  Variant holder = Variant::Adopt(out);  // frees the copy if a value copy throws
  TDocVariantBlock& n = *BlockOf(holder.Data());
  n.Names.reserve(b.Values.size());
  n.Names.assign(b.Names.begin(), b.Names.end());
  n.Values.reserve(b.Values.size());
  for (const Variant& v : b.Values) {
    n.Values.emplace_back();
    // With deep, nested documents are rebuilt level by level and get the options given here
    // instead of their own; without it VarCopy decides.
    const TVarData* doc = deep ? docvariant::FindDoc(v.Data()) : nullptr;
    if (doc)
      CopyBlockByValue(n.Values.back().Data(), *BlockOf(*doc), options, true);
    else if (deep)
      VarCopyDeref(n.Values.back().Data(), v.Data());  // no reference into the source
    else
      VarCopy(n.Values.back().Data(), v.Data());
  }
  dst = holder.Release();
}

}  // namespace

namespace docvariant {

// Looks through references in two steps: VarDeref first, then a by-reference document variant. The
// result points at the variant that owns the block, which need not be v itself, and is null for
// anything that is not a document.
const TVarData* FindDoc(const TVarData& v) {
  const TVarData* d = &VarDeref(v);
  if (d->VType == (varDocVariant | varByRef) && d->VPointer)
    d = static_cast<const TVarData*>(d->VPointer);
  return d->VType == varDocVariant ? d : nullptr;
}

TDocVariantBlock* NewBlock(TDocVariantOptions options, TDocVariantKind kind, size_t room,
                           TDocArena* arena) {
  if (!arena) TDocVariant::Handler();  // the code must be known before a document exists
  // One allocation holds the header, then the values, then the names of an object. The header is
  // rounded up to 16 bytes so the values start aligned: a 40-byte header would take (40 + 15) &
  // ~15 = 48.
  constexpr size_t head = (sizeof(TDocVariantBlock) + 15) & ~size_t(15);
  size_t names = kind == dvObject ? room * sizeof(RawUTF8) : 0;
  const size_t bytes = head + room * sizeof(Variant) + names;
  void* memory = arena ? arena->Allocate(bytes) : ::operator new(bytes);
  auto* b = new (memory) TDocVariantBlock;
  b->Options = options;
  b->Kind = kind;
  if (arena) {
    arena->AddRef();
    b->Arena = arena;
  }
  if (room) {
    b->ValueRoom.Data = static_cast<char*>(memory) + head;
    b->ValueRoom.Bytes = room * sizeof(Variant);
    if (names) {
      b->NameRoom.Data = static_cast<char*>(memory) + head + room * sizeof(Variant);
      b->NameRoom.Bytes = names;
    }
  }
  return b;
}

void FreeBlock(TDocVariantBlock* b) {
  // Read first, since b is gone after its destructor. The arena must be released last: this block
  // may hold its final reference, and the block itself lies in the arena's memory.
  TDocArena* arena = b->Arena;
  b->~TDocVariantBlock();
  if (arena)
    arena->Release();  // the block's memory goes with the arena's
  else
    ::operator delete(static_cast<void*>(b));
}

bool SameNameIgnoreCase(std::string_view a, std::string_view b) { return SameTextIgnoreCase(a, b); }

RawUTF8 ValueToJSON(const TVarData& v) {
  RawUTF8 json;
  VariantToJSON(v, json);
  return json;
}

}  // namespace docvariant

// --- copies ------------------------------------------------------------------

TDocVariantData::TDocVariantData(const TDocVariantData& other) : TDocVariantData() {
  VarCopy(fData, other.fData);
}

TDocVariantData& TDocVariantData::operator=(const TDocVariantData& other) {
  if (this != &other) VarCopy(fData, other.fData);
  return *this;
}

TDocVariantData& TDocVariantData::operator=(TDocVariantData&& other) noexcept {
  if (this != &other) {
    VarClear(fData);
    // The raw bits are taken over and the source is then made empty; otherwise both would release
    // the same block.
    fData = other.fData;
    VarInit(other.fData);
  }
  return *this;
}

// --- state -------------------------------------------------------------------

TDocVariantBlock* TDocVariantData::Block() const { return BlockOf(fData); }

// Gives an unassigned document a fresh block with Init's default options. It does not detach a
// block shared with other variants: a change made through one holder is seen by the others.
TDocVariantBlock& TDocVariantData::Writable() {
  if (!Block()) Init();
  return *Block();
}

// An unassigned document has no block; the readers here then answer with default options,
// dvUndefined, zero or an empty span rather than failing.
TDocVariantOptions TDocVariantData::Options() const {
  const TDocVariantBlock* b = Block();
  return b ? b->Options : TDocVariantOptions();
}

TDocVariantKind TDocVariantData::Kind() const {
  const TDocVariantBlock* b = Block();
  return b ? b->Kind : dvUndefined;
}

int32_t TDocVariantData::Count() const {
  const TDocVariantBlock* b = Block();
  return b ? int32_t(b->Values.size()) : 0;
}

size_t TDocVariantData::Capacity() const {
  const TDocVariantBlock* b = Block();
  return b ? b->Values.capacity() : 0;
}

int32_t TDocVariantData::RefCount() const {
  const TDocVariantBlock* b = Block();
  return b ? b->RefCount.load(std::memory_order_relaxed) : 0;
}

std::span<const RawUTF8> TDocVariantData::Names() const {
  const TDocVariantBlock* b = Block();
  if (!b) return {};
  return {b->Names.data(), b->Names.size()};
}

std::span<const Variant> TDocVariantData::Values() const {
  const TDocVariantBlock* b = Block();
  if (!b) return {};
  return {b->Values.data(), b->Values.size()};
}

// Gives write access to the values in place. Adding or deleting an entry can invalidate the span,
// so callers take it again after InternalAdd.
std::span<Variant> TDocVariantData::Values() {
  TDocVariantBlock* b = Block();
  if (!b) return {};
  return {b->Values.data(), b->Values.size()};
}

// --- creating ------------------------------------------------------------------

void TDocVariantData::Init(TDocVariantOptions options, TDocVariantKind kind) {
  // The new block is made before the old content is cleared, so a failed allocation leaves the
  // document unchanged.
  TDocVariantBlock* b = docvariant::NewBlock(options, kind);
  VarClear(fData);
  docvariant::Attach(fData, b);
}

void TDocVariantData::InitFast(size_t capacity, TDocVariantKind kind) {
  Init(JSON_OPTIONS_FAST, kind);
  TDocVariantBlock& b = *Block();
  b.Values.reserve(capacity);
  if (kind == dvObject) b.Names.reserve(capacity);
}

void TDocVariantData::InitObject(std::initializer_list<TDocNameValue> pairs,
                                 TDocVariantOptions options) {
  Init(options, dvObject);
  TDocVariantBlock& b = *Block();
  // Room for at least one entry, even for an empty list; the names get the same capacity, so
  // filling in the pairs does not reallocate either list.
  b.Values.reserve(std::max(pairs.size(), size_t(1)));
  b.Names.reserve(b.Values.capacity());
  bool asIs = options.Contains(dvoValueCopiedByReference);
  for (const TDocNameValue& p : pairs) {
    // Checked against the pairs already added, so the second of two equal names raises. Without
    // dvoNameCaseSensitive, "Id" and "ID" count as equal.
    if (options.Contains(dvoCheckForDuplicatedNames) && GetValueIndex(p.Name) >= 0)
      Raise("Duplicated \"%\" name", {p.Name});
    // The value is copied into a local before InternalAdd, so a copy that throws does not leave a
    // name with an empty value.
    Variant v;
    if (asIs)
      VarCopyDeref(v.Data(), p.Value.Data());
    else
      StoreCopy(v, p.Value);
    int32_t i = InternalAdd(p.Name, true);  // may grow the values first
    Values()[size_t(i)] = std::move(v);
  }
}

void TDocVariantData::InitArray(std::initializer_list<Variant> values, TDocVariantOptions options) {
  InitArrayFromVariants(std::span<const Variant>(values.begin(), values.size()), options,
                        options.Contains(dvoValueCopiedByReference));
}

void TDocVariantData::InitArrayFromVariants(std::span<const Variant> values,
                                            TDocVariantOptions options, bool copiedByReference) {
  Init(options, dvArray);
  TDocVariantBlock& b = *Block();
  b.Values.reserve(std::max(values.size(), size_t(1)));
  for (const Variant& value : values) {
    b.Values.emplace_back();
    if (copiedByReference)
      VarCopyDeref(b.Values.back().Data(), value.Data());
    else
      StoreCopy(b.Values.back(), value);
  }
}

bool TDocVariantData::InitJSON(std::string_view json, TDocVariantOptions options) {
  // The parser works in place, so it gets a private, zero-terminated copy and the caller's text
  // stays as it was.
  RawUTF8 copy(json);
  return InitJSONInPlace(copy.data(), options) != nullptr;
}

void TDocVariantData::InitCopy(const Variant& source, TDocVariantOptions options) {
  const TVarData* doc = docvariant::FindDoc(source.Data());
  if (!doc) {
    Init(options);
    return;
  }
  // The copy is complete before the old content goes, so source may be this document or a value
  // inside it.
  TVarData copy{};
  CopyBlockByValue(copy, *BlockOf(*doc), options, true);
  VarClear(fData);
  fData = copy;
}

void TDocVariantData::InitCopy(const TDocVariantData& source, TDocVariantOptions options) {
  InitCopy(source.AsVariant(), options);
}

void TDocVariantData::Reset() {
  TDocVariantBlock* b = Block();
  if (!b) return;
  if (b->RefCount.load(std::memory_order_acquire) > 1) {
    Init(b->Options);  // the other copies keep the shared content
    return;
  }
  b->Values.clear();
  b->Values.shrink_to_fit();
  b->Names.clear();
  b->Names.shrink_to_fit();
  // The emptied block keeps its options and goes back to dvUndefined, so the next InternalAdd
  // decides again between object and array.
  b->Kind = dvUndefined;
}

// --- reading -------------------------------------------------------------------

int32_t TDocVariantData::GetValueIndex(std::string_view name) const {
  const TDocVariantBlock* b = Block();
  if (!b) return -1;
  // An array is addressed by decimal text: "2" is the third item, while "x" or an index past the
  // end gives -1.
  if (b->Kind == dvArray) {
    uint32_t index;
    if (ParseIndex(name, index) && index < b->Values.size()) return int32_t(index);
    return -1;
  }
  const RawUTF8* names = b->Names.data();
  size_t n = b->Names.size();
  if (b->Options.Contains(dvoNameCaseSensitive)) {
    for (size_t i = 0; i < n; i++)
      if (names[i] == name) return int32_t(i);
  } else {
    // Sizes are compared first as a cheap filter. With duplicate names the lowest index wins, here
    // as in the loop above.
    for (size_t i = 0; i < n; i++)
      if (names[i].size() == name.size() && docvariant::SameNameIgnoreCase(names[i], name))
        return int32_t(i);
  }
  return -1;
}

const Variant& TDocVariantData::GetValueOrRaiseException(std::string_view name) const {
  const TDocVariantBlock* b = Block();
  TDocVariantOptions options = Options();
  if (b && b->Kind == dvArray) {
    uint32_t index;
    // In an array the two failures differ: text that is not an index counts as an unknown
    // property, a number past the end as out of range, each with its own option for returning null
    // instead of raising.
    if (!ParseIndex(name, index)) {
      if (options.Contains(dvoReturnNullForUnknownProperty)) return NullValue();
      Raise("Impossible to find \"%\" property in an array", {name});
    }
    if (index >= b->Values.size()) {
      if (options.Contains(dvoReturnNullForOutOfRangeIndex)) return NullValue();
      Raise("Out of range [%] property in an array", {name});
    }
    return b->Values[index];
  }
  int32_t i = GetValueIndex(name);
  if (i < 0) {
    if (options.Contains(dvoReturnNullForUnknownProperty)) return NullValue();
    Raise("Unexpected \"%\" property", {name});
  }
  return b->Values[size_t(i)];
}

void TDocVariantData::RetrieveValueOrRaiseException(std::string_view name, Variant& dest,
                                                    bool byReference) const {
  const Variant& v = GetValueOrRaiseException(name);
  // The shared null is copied even when a reference is asked for, so no by-reference variant gives
  // a caller access to the constant that other look-ups return.
  if (byReference && &v != &NullValue())
    SetReference(dest, v);
  else
    dest = v;
}

void TDocVariantData::RetrieveValueOrRaiseException(int32_t index, Variant& dest,
                                                    bool byReference) const {
  int32_t count = Count();
  if (index < 0 || index >= count) {
    if (Options().Contains(dvoReturnNullForOutOfRangeIndex)) {
      dest = Variant::Null();
      return;
    }
    Raise("Out of range Values[%] (count=%)", {index, count});
  }
  const Variant& v = Value(index);
  if (byReference)
    SetReference(dest, v);
  else
    dest = v;
}

const RawUTF8& TDocVariantData::RetrieveNameOrRaiseException(int32_t index) const {
  std::span<const RawUTF8> names = Names();
  if (index < 0 || size_t(index) >= names.size()) {
    if (Options().Contains(dvoReturnNullForOutOfRangeIndex)) return EmptyText();
    Raise("Out of range Names[%] (count=%)", {index, int32_t(names.size())});
  }
  return names[size_t(index)];
}

const Variant* TDocVariantData::GetVarData(std::string_view name) const {
  // Objects only: in an array, GetValueIndex would take a numeric name as an index.
  // GetValueOrDefault, the GetAs methods and the path look-ups build on this, so they find nothing
  // by name in an array.
  if (Kind() != dvObject) return nullptr;
  int32_t i = GetValueIndex(name);
  return i < 0 ? nullptr : &Value(i);
}

Variant* TDocVariantData::GetVarData(std::string_view name) {
  return const_cast<Variant*>(std::as_const(*this).GetVarData(name));
}

Variant TDocVariantData::GetValueOrDefault(std::string_view name, const Variant& def) const {
  const Variant* v = GetVarData(name);
  return v ? *v : def;
}

Variant TDocVariantData::GetValueOrNull(std::string_view name) const {
  const Variant* v = GetVarData(name);
  return v ? *v : Variant::Null();
}

Variant TDocVariantData::GetValueOrEmpty(std::string_view name) const {
  const Variant* v = GetVarData(name);
  return v ? *v : Variant();
}

bool TDocVariantData::GetAsBoolean(std::string_view name, bool& value) const {
  const Variant* v = GetVarData(name);
  return v && v->ToBoolean(value);
}

bool TDocVariantData::GetAsInteger(std::string_view name, int32_t& value) const {
  int64_t i;
  // Refuses instead of truncating: 2147483648 is a valid int64_t but gives false here, and value
  // keeps what it had.
  if (!GetAsInt64(name, i) || i < INT32_MIN || i > INT32_MAX) return false;
  value = int32_t(i);
  return true;
}

bool TDocVariantData::GetAsInt64(std::string_view name, int64_t& value) const {
  const Variant* v = GetVarData(name);
  if (!v) return false;
  // Handled apart from ToInt64 so that 3.0 gives 3 and 3.5 gives false.
  if (v->BaseType() == varCurrency || v->BaseType() == varDouble || v->BaseType() == varSingle) {
    // Only a value without fraction is an integer.
    // The range is tested before the cast: casting 1E27 (or an infinity)
    // to int64_t is undefined.
    double d;
    // The bounds lie just inside the int64_t range of about 9.223e18. The negated test also
    // refuses NaN, for which such comparisons are false.
    if (!v->ToDouble(d) || !(d >= -9.2e18 && d <= 9.2e18) || d != std::trunc(d)) return false;
    value = int64_t(d);
    return true;
  }
  return v->ToInt64(value);
}

bool TDocVariantData::GetAsDouble(std::string_view name, double& value) const {
  const Variant* v = GetVarData(name);
  return v && v->ToDouble(value);
}

bool TDocVariantData::GetAsRawUTF8(std::string_view name, RawUTF8& value) const {
  const Variant* v = GetVarData(name);
  if (!v) return false;
  value.clear();
  VariantToText(v->Data(), value);
  return true;
}

bool TDocVariantData::GetAsDocVariant(std::string_view name, const TDocVariantData*& value) const {
  const Variant* v = GetVarData(name);
  const TVarData* doc = v ? docvariant::FindDoc(v->Data()) : nullptr;
  if (!doc) return false;
  // The variant is viewed as a TDocVariantData without copying, which relies on both sharing the
  // TVarData layout. The pointer is good only while the entry stays in place.
  value = reinterpret_cast<const TDocVariantData*>(doc);
  return true;
}

bool TDocVariantData::GetAsPVariant(std::string_view name, const Variant*& value) const {
  value = GetVarData(name);
  return value != nullptr;
}

Variant TDocVariantData::GetValueByPath(std::string_view path) const {
  Variant result;
  if (!Block()) return result;
  // Through documents directly; another late-bound type met on the way takes
  // the rest of the path through the general look-up.
  const TDocVariantData* doc = this;
  // Each round takes the text before the next dot. For "a.b.c" the first round looks up "a" and
  // goes on with "b.c" in the document it holds; the last name has no dot, and substr(0, npos)
  // takes it whole. A name missing on the way gives the unassigned variant.
  for (;;) {
    size_t dot = path.find('.');
    const Variant* found = doc->GetVarData(path.substr(0, dot));
    if (!found) return result;
    const TVarData* next = docvariant::FindDoc(found->Data());
    if (dot == std::string_view::npos) {
      if (next && BlockOf(*next)->Values.empty())
        result = Variant::Null();  // a document with no entry counts as null
      else
        VarCopyDeref(result.Data(), found->Data());
      return result;
    }
    path.remove_prefix(dot + 1);
    if (!next) {
      TDocVariant::Handler().Lookup(result.Data(), found->Data(), path);
      return result;
    }
    doc = reinterpret_cast<const TDocVariantData*>(next);
  }
}

// Unlike GetValueByPath it returns the entry itself, leaves an empty document as it is, and goes
// through document variants alone: another kind of value met before the last name gives null.
const Variant* TDocVariantData::GetPVariantByPath(std::string_view path) const {
  const TDocVariantData* doc = this;
  const Variant* found = nullptr;
  for (;;) {
    size_t dot = path.find('.');
    found = doc->GetVarData(path.substr(0, dot));
    if (!found || dot == std::string_view::npos) return found;
    path.remove_prefix(dot + 1);
    const TVarData* next = docvariant::FindDoc(found->Data());
    if (!next) return nullptr;
    doc = reinterpret_cast<const TDocVariantData*>(next);
  }
}

RawUTF8 TDocVariantData::ToJSON(std::string_view prefix, std::string_view suffix,
                                TTextWriterJSONFormat format) const {
  auto w = TTextWriter::CreateOwnedStream(8192);
  w->AddString(prefix);
  if (format == jsonCompact) {
    WriteJSON(*w);
  } else {
    RawUTF8 json;
    TDocVariant::Handler().ToJSONText(fData, json);
    w->AddJSONReformat(json, format);
  }
  w->AddString(suffix);
  return w->Text();
}

void TDocVariantData::WriteJSON(TTextWriter& writer) const {
  docvariant::WriteBlock(Block(), writer);
}

// --- changing ------------------------------------------------------------------

int32_t TDocVariantData::InternalAdd(std::string_view name, bool hasName) {
  // Adds one empty entry and returns its index, for the caller to fill. The first add fixes an
  // undecided document as object or array; later adds of the other sort raise. Duplicate names are
  // not checked here, so callers that honour dvoCheckForDuplicatedNames must do it before.
  TDocVariantBlock& b = Writable();
  if (b.Kind == dvUndefined) b.Kind = hasName ? dvObject : dvArray;
  if (hasName && b.Kind == dvArray) Raise("Unexpected \"%\" property name in an array", {name});
  if (!hasName && b.Kind == dvObject) Raise("Unexpected array item added to an object", {});
  size_t n = b.Values.size();
  // Room for the value is made before the name is added, so the emplace below needs no allocation
  // that could fail and leave a name without a value. Starting from nothing, the capacities asked
  // for are 16, then 16 + 16/8 + 32 = 50, then 50 + 50/8 + 32 = 88.
  if (n == b.Values.capacity()) b.Values.reserve(GrownCapacity(n));
  if (hasName) {
    if (b.Names.capacity() < b.Values.capacity()) b.Names.reserve(b.Values.capacity());
    b.Names.emplace_back(name);
  }
  b.Values.emplace_back();
  return int32_t(n);
}

// Numbers, booleans and null as they are; every text as UTF-8 text;
// by-reference variants followed; documents copied by their rule (a document
// sharing this one's block is copied by value, so no document holds itself).
void TDocVariantData::StoreCopy(Variant& slot, const Variant& value) const {
  const TVarData& v = VarDeref(value.Data());
  uint16_t code = uint16_t(v.VType & ~varByRef);
  if (code == varOleStr || code == varUString) {
    const KavUnicode* s = value.AsUTF16();
    slot = Variant(s ? Utf16ToUtf8(s->data(), s->size()) : RawUTF8());
    return;
  }
  if (const TVarData* doc = docvariant::FindDoc(v)) {
    const TDocVariantBlock* b = BlockOf(*doc);
    // CopyBlockByValue overwrites the slot without freeing what it held, so it is cleared first.
    slot.Clear();
    if (b == Block())
      CopyBlockByValue(slot.Data(), *b, b->Options, false);
    else
      VarCopy(slot.Data(), *doc);
    return;
  }
  VarCopyDeref(slot.Data(), v);
}

int32_t TDocVariantData::AddValue(std::string_view name, const Variant& value) {
  Variant copy;
  StoreCopy(copy, value);
  return AddValue(name, std::move(copy));
}

int32_t TDocVariantData::AddValue(std::string_view name, Variant&& value) {
  // Checked before value is moved from, so on a duplicate the caller still has it. Arrays are let
  // through here because GetValueIndex would read the name as an index; InternalAdd then raises.
  if (Options().Contains(dvoCheckForDuplicatedNames) && Kind() == dvObject &&
      GetValueIndex(name) >= 0)
    Raise("Duplicated \"%\" name", {name});
  Variant taken(std::move(value));  // value may live in this document
  // A moved-in value normally keeps its content without a copy. UTF-16 texts, references and a
  // document with this very block still go through StoreCopy, which converts, follows or copies
  // them.
  if (taken.BaseType() == varOleStr || taken.BaseType() == varUString ||
      (taken.VType() & varByRef) || BlockOf(taken.Data()) == Block()) {
    Variant copy;
    StoreCopy(copy, taken);
    taken = std::move(copy);
  }
  int32_t i = InternalAdd(name, true);
  Block()->Values[size_t(i)] = std::move(taken);
  return i;
}

int32_t TDocVariantData::AddItem(const Variant& value) {
  Variant copy;
  StoreCopy(copy, value);
  return AddItem(std::move(copy));
}

int32_t TDocVariantData::AddItem(Variant&& value) {
  // Moved out before InternalAdd, which may relocate the values and with them an item of this same
  // array.
  Variant taken(std::move(value));
  if (taken.BaseType() == varOleStr || taken.BaseType() == varUString ||
      (taken.VType() & varByRef) || BlockOf(taken.Data()) == Block()) {
    Variant copy;
    StoreCopy(copy, taken);
    taken = std::move(copy);
  }
  int32_t i = InternalAdd({}, false);
  Block()->Values[size_t(i)] = std::move(taken);
  return i;
}

int32_t TDocVariantData::AddOrUpdateValue(std::string_view name, const Variant& value,
                                          bool* wasAdded, bool onlyAddMissing) {
  if (Kind() == dvArray) Raise("AddOrUpdateValue(\"%\") on an array", {name});
  // The look-up follows the document's case option: without dvoNameCaseSensitive, updating "ID"
  // changes an existing "Id" and keeps its spelling.
  int32_t i = GetValueIndex(name);
  if (wasAdded) *wasAdded = i < 0;
  if (i < 0) return AddValue(name, value);
  if (!onlyAddMissing) {
    // Copied aside first: value may be the entry being replaced, or lie inside it.
    Variant copy;
    StoreCopy(copy, value);
    Values()[size_t(i)] = std::move(copy);
  }
  return i;
}

void TDocVariantData::AddNameValuesToObject(std::initializer_list<TDocNameValue> pairs) {
  if (Kind() == dvArray) return;
  for (const TDocNameValue& p : pairs) AddValue(p.Name, p.Value);
}

void TDocVariantData::AddOrUpdateNameValuesToObject(std::initializer_list<TDocNameValue> pairs) {
  if (Kind() == dvArray) return;
  for (const TDocNameValue& p : pairs) AddOrUpdateValue(p.Name, p.Value);
}

void TDocVariantData::AddOrUpdateObject(const Variant& object, bool onlyAddMissing) {
  if (Kind() == dvArray) return;
  const TVarData* doc = docvariant::FindDoc(object.Data());
  if (!doc || BlockOf(*doc)->Kind != dvObject) return;
  // A private copy: the source may share this document's block.
  TDocVariantData source;
  CopyBlockByValue(source.fData, *BlockOf(*doc), BlockOf(*doc)->Options, false);
  // The copy also keeps these two spans valid while entries are added to this document.
  std::span<const RawUTF8> names = source.Names();
  std::span<const Variant> values = source.Values();
  for (size_t i = 0; i < names.size(); i++)
    AddOrUpdateValue(names[i], values[i], nullptr, onlyAddMissing);
}

void TDocVariantData::SetValueOrRaiseException(int32_t index, const Variant& value) {
  int32_t count = Count();
  if (index < 0 || index >= count) Raise("Out of range Values[%] (count=%)", {index, count});
  Variant copy;
  StoreCopy(copy, value);
  Values()[size_t(index)] = std::move(copy);
}

bool TDocVariantData::Delete(int32_t index) {
  TDocVariantBlock* b = Block();
  // Also catches the -1 that Delete by name passes on for an unknown name.
  if (!b || index < 0 || size_t(index) >= b->Values.size()) return false;
  b->Values.erase(b->Values.begin() + index);
  if (b->Kind == dvObject) b->Names.erase(b->Names.begin() + index);
  return true;
}

// In an array the name is read as an index, so Delete("0") removes the first item.
bool TDocVariantData::Delete(std::string_view name) { return Delete(GetValueIndex(name)); }

namespace {

// Reorders names (when any) and values after the permutation order.
void ApplyOrder(TDocVariantBlock& b, const std::vector<size_t>& order) {
  // order[k] is the old index of the entry that ends at position k: {2, 0, 1} brings the third
  // entry to the front. The new lists use the allocator of the old ones, since swapping containers
  // with unequal allocators is undefined unless the allocator type propagates on swap.
  TDocValues values(b.Values.get_allocator());
  values.reserve(b.Values.capacity());
  for (size_t i : order) values.push_back(std::move(b.Values[i]));
  b.Values.swap(values);
  if (b.Names.empty()) return;
  TDocNames names(b.Names.get_allocator());
  names.reserve(b.Names.capacity());
  for (size_t i : order) names.push_back(std::move(b.Names[i]));
  b.Names.swap(names);
}

int Sign(int c) { return c < 0 ? -1 : c > 0 ? 1 : 0; }

// The UTF-8 text of a text variant (references followed), or nullptr; UTF-16
// texts are converted into tmp.
const RawUTF8* TextOf(const Variant& v, RawUTF8& tmp) {
  // The result may point into v or at tmp, so callers must keep both alive while using it.
  if (const RawUTF8* s = v.AsUTF8()) return s;
  if (const KavUnicode* u = v.AsUTF16()) {
    tmp = Utf16ToUtf8(u->data(), u->size());
    return &tmp;
  }
  return nullptr;
}

int DefaultValueCompare(const Variant& a, const Variant& b) {
  // Empty and null first, numbers in value order, then texts in byte order,
  // then the rest in the order of their JSON.
  if (a.IsEmptyOrNull() || b.IsEmptyOrNull())
    return Sign(int(!a.IsEmptyOrNull()) - int(!b.IsEmptyOrNull()));
  // Past this line both are numbers or neither is, so testing a alone is enough below. A number
  // sorts before a text, so 10 comes before "2".
  if (a.IsNumber() != b.IsNumber()) return a.IsNumber() ? -1 : 1;
  double x, y;
  if (a.IsNumber() && a.ToDouble(x) && b.ToDouble(y)) return x < y ? -1 : x > y ? 1 : 0;
  RawUTF8 ta, tb;
  const RawUTF8* s = TextOf(a, ta);
  const RawUTF8* t = TextOf(b, tb);
  if (s && t) return Sign(s->compare(*t));
  if (s || t) return s ? -1 : 1;
  return Sign(docvariant::ValueToJSON(a.Data()).compare(docvariant::ValueToJSON(b.Data())));
}

// Stable sort of the entries of b by the order less gives on indexes.
template <class Less>
void SortEntries(TDocVariantBlock& b, bool reverse, Less less) {
  // Sorts indexes instead of entries, so less can read the block, still in its old order, while
  // sorting; ApplyOrder moves names and values together afterwards. Reversing swaps the arguments
  // rather than the result, which keeps entries that compare equal in their original order in both
  // directions.
  std::vector<size_t> order(b.Values.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t x, size_t y) { return reverse ? less(y, x) : less(x, y); });
  ApplyOrder(b, order);
}

// Equality as the searching operations define it.
bool SameValue(const Variant& a, const Variant& b, bool caseInsensitive) {
  RawUTF8 ta, tb;
  const RawUTF8* s = TextOf(a, ta);
  const RawUTF8* t = TextOf(b, tb);
  // A text equals only another text, so "1" does not match the number 1.
  if (s || t) {
    if (!s || !t) return false;
    return caseInsensitive ? docvariant::SameNameIgnoreCase(*s, *t) : *s == *t;
  }
  const TVarData* x = docvariant::FindDoc(a.Data());
  const TVarData* y = docvariant::FindDoc(b.Data());
  // Documents are equal when their JSON is, which makes the order of names count: {"a":1,"b":2}
  // differs from {"b":2,"a":1}.
  if (x || y) return x && y && docvariant::ValueToJSON(*x) == docvariant::ValueToJSON(*y);
  return a == b;
}

// The object document an entry holds, or nullptr.
const TDocVariantData* ObjectOf(const Variant& v) {
  const auto* doc = reinterpret_cast<const TDocVariantData*>(docvariant::FindDoc(v.Data()));
  return doc && doc->Kind() == dvObject ? doc : nullptr;
}

}  // namespace

void TDocVariantData::SortByName(const TNameCompare& compare, bool reverse) {
  TDocVariantBlock* b = Block();
  if (!b || b->Kind != dvObject || b->Values.size() < 2) return;
  bool sensitive = b->Options.Contains(dvoNameCaseSensitive);
  SortEntries(*b, reverse, [&](size_t x, size_t y) {
    const RawUTF8& a = b->Names[x];
    const RawUTF8& c = b->Names[y];
    // A negative result from compare puts the first name first. Without a compare the document's
    // own case option decides, as it does in GetValueIndex.
    if (compare) return compare(a, c) < 0;
    return sensitive ? a < c : CompareIgnoreCase(a, c) < 0;
  });
}

void TDocVariantData::SortByValue(const TVariantCompare& compare, bool reverse) {
  TDocVariantBlock* b = Block();
  if (!b || b->Values.size() < 2) return;
  SortEntries(*b, reverse, [&](size_t x, size_t y) {
    return (compare ? compare(b->Values[x], b->Values[y])
                    : DefaultValueCompare(b->Values[x], b->Values[y])) < 0;
  });
}

void TDocVariantData::SortArrayByField(std::string_view field, const TVariantCompare& compare,
                                       bool reverse) {
  TDocVariantBlock* b = Block();
  if (!b || b->Kind != dvArray || b->Values.size() < 2) return;
  // The keys are found once: a look-up per comparison would cost a name
  // search each time.
  std::vector<const Variant*> keys(b->Values.size());
  for (size_t i = 0; i < keys.size(); i++) {
    const TDocVariantData* item = ObjectOf(b->Values[i]);
    const Variant* key = item ? item->GetVarData(field) : nullptr;
    // Items that are not objects or lack the field sort as null, which DefaultValueCompare puts
    // first. The pointers stay good during the sort because entries move only in ApplyOrder, after
    // the last comparison.
    keys[i] = key ? key : &NullValue();
  }
  SortEntries(*b, reverse, [&](size_t x, size_t y) {
    return (compare ? compare(*keys[x], *keys[y]) : DefaultValueCompare(*keys[x], *keys[y])) < 0;
  });
}

void TDocVariantData::Reverse() {
  TDocVariantBlock* b = Block();
  if (!b) return;
  std::reverse(b->Values.begin(), b->Values.end());
  std::reverse(b->Names.begin(), b->Names.end());
}

// --- reducing ----------------------------------------------------------------------

namespace {

bool NameListed(std::string_view name, std::span<const std::string_view> names,
                bool caseSensitive) {
  for (std::string_view n : names)
    if (caseSensitive ? n == name : docvariant::SameNameIgnoreCase(n, name)) return true;
  return false;
}

}  // namespace

void TDocVariantData::Reduce(std::span<const std::string_view> names, bool caseSensitive,
                             TDocVariantData& result) const {
  // Built apart: result may be this document, or share its block.
  TDocVariantData out;
  TDocVariantOptions options = Options();
  // Walks the object's own entries, so the result keeps their order and not that of the names
  // given; a listed name that is absent adds nothing.
  auto reduceObject = [&](const TDocVariantData& object, TDocVariantData& into) {
    into.Init(options, dvObject);
    std::span<const RawUTF8> n = object.Names();
    for (size_t i = 0; i < n.size(); i++)
      if (NameListed(n[i], names, caseSensitive)) {
        int32_t added = into.InternalAdd(n[i], true);
        into.StoreCopy(into.Values()[size_t(added)], object.Value(int32_t(i)));
      }
  };
  if (Kind() == dvObject) {
    reduceObject(*this, out);
  } else if (Kind() == dvArray) {
    out.Init(options, dvArray);
    for (const Variant& v : Values()) {
      const TDocVariantData* item = ObjectOf(v);
      // Items that are not objects are dropped; an object with none of the names still gives an
      // empty object in the result.
      if (!item) continue;
      TDocVariantData reduced;
      reduceObject(*item, reduced);
      int32_t added = out.InternalAdd({}, false);
      out.Values()[size_t(added)] = std::move(reduced.AsVariant());
    }
  } else {
    out.Init(options);
  }
  result = std::move(out);
}

void TDocVariantData::ReduceAsArray(std::string_view name, TDocVariantData& result) const {
  TDocVariantData out;
  out.Init(Options(), dvArray);
  if (Kind() == dvArray)
    for (const Variant& v : Values()) {
      const TDocVariantData* item = ObjectOf(v);
      const Variant* found = item ? item->GetVarData(name) : nullptr;
      // Items without the property are skipped, so positions in the result need not match those in
      // the source.
      if (!found) continue;
      int32_t added = out.InternalAdd({}, false);
      out.StoreCopy(out.Values()[size_t(added)], *found);
    }
  result = std::move(out);
}

void TDocVariantData::ReduceFilter(std::string_view name, const Variant& value,
                                   TDocVariantData& result, int32_t limit,
                                   bool caseInsensitive) const {
  TDocVariantData out;
  out.Init(Options(), dvArray);
  if (Kind() == dvArray)
    for (const Variant& v : Values()) {
      const TDocVariantData* item = ObjectOf(v);
      const Variant* found = item ? item->GetVarData(name) : nullptr;
      if (!found || !SameValue(*found, value, caseInsensitive)) continue;
      int32_t added = out.InternalAdd({}, false);
      out.StoreCopy(out.Values()[size_t(added)], v);
      // Tested after the add, so limit 1 stops at the first match; zero or a negative limit means
      // no limit.
      if (limit > 0 && out.Count() >= limit) break;
    }
  result = std::move(out);
}

// --- searching ---------------------------------------------------------------------

int32_t TDocVariantData::SearchItemByValue(const Variant& value, bool caseInsensitive,
                                           int32_t startIndex) const {
  std::span<const Variant> values = Values();
  // A negative start counts as 0, and one past the end finds nothing. In an object the values are
  // searched and the index is that of the entry.
  for (size_t i = size_t(std::max(startIndex, 0)); i < values.size(); i++)
    if (SameValue(values[i], value, caseInsensitive)) return int32_t(i);
  return -1;
}

int32_t TDocVariantData::SearchItemByProp(std::string_view propName, const Variant& propValue,
                                          bool caseInsensitive) const {
  std::span<const Variant> values = Values();
  for (size_t i = 0; i < values.size(); i++) {
    const TDocVariantData* item = ObjectOf(values[i]);
    const Variant* found = item ? item->GetVarData(propName) : nullptr;
    if (found && SameValue(*found, propValue, caseInsensitive)) return int32_t(i);
  }
  return -1;
}

bool TDocVariantData::GetDocVariantByProp(std::string_view propName, const Variant& propValue,
                                          bool caseInsensitive,
                                          const TDocVariantData*& found) const {
  int32_t i = SearchItemByProp(propName, propValue, caseInsensitive);
  if (i < 0) return false;
  // SearchItemByProp matched this entry through ObjectOf, so the result here is not null. The
  // pointer refers to the document's own item, not to a copy.
  found = ObjectOf(Value(i));
  return true;
}

// --- CSV and URL forms -----------------------------------------------------------------

namespace {

inline bool IsFieldBlank(char c) { return c == ' ' || c == '\t'; }

// The text of a value in the CSV, pair and URL forms; false for null and
// empty. isText tells whether it came from a text variant.
bool FieldText(const Variant& v, RawUTF8& out, bool& isText, TTextWriter& json) {
  out.clear();
  isText = false;
  if (v.IsEmptyOrNull()) return false;
  if (const RawUTF8* s = TextOf(v, out)) {
    if (s != &out) out = *s;
    isText = true;
  } else if (v.IsNumber() || v.BaseType() == varBoolean || docvariant::FindDoc(v.Data())) {
    json.CancelAll();
    docvariant::WriteValue(v, json);
    out = json.Text();
  } else {
    VariantToText(v.Data(), out);
  }
  return true;
}

// Appends a field, quoted with its quotes doubled when it holds a special
// character, has blanks at either end, or (a text) would not be read back
// as the same text unquoted.
void AddField(RawUTF8& out, const RawUTF8& field, bool isText, char sep1, char sep2) {
  bool quote = !field.empty() && (IsFieldBlank(field.front()) || IsFieldBlank(field.back()));
  for (char c : field)
    if (c == sep1 || c == sep2 || c == '"' || c == '\r' || c == '\n') quote = true;
  if (!quote && isText) {
    Variant typed;
    // Tries the reading side: the text 12 would come back as a number, so it is written in quotes.
    // For a value that was no text this test is skipped, and the number 12 stays bare.
    TypeJSONItem(typed, field, false);
    quote = field.empty() || typed.VType() != varString;
  }
  if (!quote) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// Reads a field from p up to stop (or end): a quoted field has its doubled
// quotes undone; an unquoted one loses its surrounding blanks. p is left at
// stop or end. False on an unterminated quote or text after the closing one.
bool ReadField(const char*& p, const char* end, char stop, RawUTF8& field, bool& quoted) {
  field.clear();
  while (p < end && IsFieldBlank(*p)) p++;
  quoted = p < end && *p == '"';
  if (quoted) {
    for (p++;; p++) {
      if (p == end) return false;
      if (*p == '"') {
        // Two quotes stand for one: the first is skipped here and the second is added below. A
        // single one closes the field. For "a""b" the field is a"b.
        if (p + 1 < end && p[1] == '"') {
          p++;
        } else {
          p++;
          break;
        }
      }
      field += *p;
    }
    while (p < end && IsFieldBlank(*p)) p++;
    return p == end || *p == stop;
  }
  const char* start = p;
  while (p < end && *p != stop) p++;
  const char* last = p;
  while (last > start && IsFieldBlank(last[-1])) last--;
  field.assign(start, size_t(last - start));
  return true;
}

// A field as a value: quoted fields are texts; others are typed as unquoted
// JSON items, the empty one giving emptyValue.
Variant FieldValue(const RawUTF8& field, bool quoted, const Variant& emptyValue) {
  // The quotes also separate an empty text from a missing value: "" gives an empty text, nothing
  // at all gives emptyValue.
  if (quoted) return Variant(field);
  if (field.empty()) return emptyValue;
  Variant v;
  TypeJSONItem(v, field, false);
  return v;
}

}  // namespace

RawUTF8 TDocVariantData::ToCSV(char separator) const {
  RawUTF8 out, field;
  bool isText;
  auto json = TTextWriter::CreateOwnedStream(256);
  std::span<const Variant> values = Values();
  for (size_t i = 0; i < values.size(); i++) {
    // The separator is written even when the value is null, so [1,null,2] gives 1,,2 and the null
    // is read back from the empty field.
    if (i) out += separator;
    if (FieldText(values[i], field, isText, *json))
      AddField(out, field, isText, separator, separator);
  }
  return out;
}

RawUTF8 TDocVariantData::ToTextPairs(char nameValueSeparator, char itemSeparator) const {
  RawUTF8 out, field;
  bool isText;
  auto json = TTextWriter::CreateOwnedStream(256);
  std::span<const RawUTF8> names = Names();
  for (size_t i = 0; i < names.size(); i++) {
    if (i) out += itemSeparator;
    // Names are read back as they stand: quoted only when they must be.
    const char specials[] = {nameValueSeparator, itemSeparator, '\r', '\n', 0};
    // Checked here rather than by AddField, which would also quote a name with a quote inside it;
    // ReadField treats a quote specially only at the start of a field, so such a name can stay
    // bare.
    bool plain = !names[i].empty() && !IsFieldBlank(names[i].front()) &&
                 !IsFieldBlank(names[i].back()) && names[i].front() != '"' &&
                 names[i].find_first_of(specials) == RawUTF8::npos;
    if (plain)
      out += names[i];
    else
      AddField(out, names[i], false, nameValueSeparator, itemSeparator);
    out += nameValueSeparator;
    if (FieldText(Value(int32_t(i)), field, isText, *json))
      AddField(out, field, isText, nameValueSeparator, itemSeparator);
  }
  return out;
}

bool TDocVariantData::InitArrayFromCSV(std::string_view csv, TDocVariantOptions options,
                                       char separator) {
  Init(options, dvArray);
  const char* p = csv.data();
  const char* end = p + csv.size();
  if (p == end) return true;
  RawUTF8 field;
  bool quoted;
  for (;;) {
    // On false the items read so far stay in the document.
    if (!ReadField(p, end, separator, field, quoted)) return false;
    int32_t added = InternalAdd({}, false);
    Values()[size_t(added)] = FieldValue(field, quoted, Variant::Null());
    // Tested before stepping over the separator, so a trailing one still yields an item: "1,"
    // gives [1,null].
    if (p == end) return true;
    p++;  // the separator
  }
}

bool TDocVariantData::InitFromTextPairs(std::string_view text, TDocVariantOptions options,
                                        char nameValueSeparator, char itemSeparator) {
  Init(options, dvObject);
  const char* p = text.data();
  const char* end = p + text.size();
  if (p == end) return true;
  RawUTF8 name, field;
  bool quoted;
  for (;;) {
    // A name must be followed by its separator, so "a" alone gives false, and so does a text that
    // ends with itemSeparator.
    if (!ReadField(p, end, nameValueSeparator, name, quoted) || p == end) return false;
    p++;
    if (!ReadField(p, end, itemSeparator, field, quoted)) return false;
    if (options.Contains(dvoCheckForDuplicatedNames) && GetValueIndex(name) >= 0) return false;
    int32_t added = InternalAdd(name, true);
    Values()[size_t(added)] = FieldValue(field, quoted, Variant::Null());
    if (p == end) return true;
    p++;
  }
}

RawUTF8 TDocVariantData::ToUrlEncode(std::string_view uriRoot) const {
  RawUTF8 out(uriRoot);
  if (Kind() != dvObject) return out;
  RawUTF8 field;
  bool isText;
  auto json = TTextWriter::CreateOwnedStream(256);
  std::span<const RawUTF8> names = Names();
  for (size_t i = 0; i < names.size(); i++) {
    out += i ? '&' : '?';
    out += UrlEncodeText(names[i]);
    // A null is written as the bare name, an empty text as the name with '=' and nothing after;
    // InitFromUrlEncoded makes the same distinction when reading.
    if (!FieldText(Value(int32_t(i)), field, isText, *json)) continue;
    out += '=';
    out += UrlEncodeText(field);
  }
  return out;
}

bool TDocVariantData::InitFromUrlEncoded(std::string_view query, TDocVariantOptions options) {
  Init(options, dvObject);
  // Everything through the first '?' is dropped, so a whole URI can be given; without one the text
  // is all query.
  if (size_t q = query.find('?'); q != std::string_view::npos) query.remove_prefix(q + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    if (param.empty()) continue;  // "a=1&&b=2", or a trailing "&"
    size_t eq = param.find('=');
    // Split first and decoded after, so an encoded %26 or %3D inside a name or value is not taken
    // for a separator. Only the first '=' splits: "a=b=c" gives a the text b=c.
    RawUTF8 name = UrlDecodeText(param.substr(0, eq));
    if (name.empty()) return false;
    if (options.Contains(dvoCheckForDuplicatedNames) && GetValueIndex(name) >= 0) return false;
    Variant value = Variant::Null();
    // Values are typed as unquoted items, so "a=1" gives a number, "a=" an empty text and "a"
    // alone null.
    if (eq != std::string_view::npos)
      value = FieldValue(UrlDecodeText(param.substr(eq + 1)), false, Variant(""));
    int32_t added = InternalAdd(name, true);
    Values()[size_t(added)] = std::move(value);
  }
  return true;
}

}  // namespace kav
