// The custom variant type of documents and its late-bound base: clearing,
// copying, casting, comparing, property access, path look-up, iteration and
// late-bound functions.
#include "core/KavCase.h"
#include "core/KavDocVariant.h"
#include "core/KavDocVariantBlock.h"
#include "core/KavFormat.h"
#include "core/KavUnicode.h"
#include "core/KavVariantText.h"

namespace kav {

using docvariant::BlockOf;

namespace {

// The document a variant holds, seen as a TDocVariantData.
const TDocVariantData* AsDoc(const TVarData& v) {
  // The cast relies on TDocVariantData having the same memory layout as the TVarData that FindDoc
  // returns. Callers test the result for null before using it.
  return reinterpret_cast<const TDocVariantData*>(docvariant::FindDoc(v));
}
TDocVariantData* AsDoc(TVarData& v) {
  return const_cast<TDocVariantData*>(AsDoc(std::as_const(v)));
}

// Moves a variant into dst, which is cleared first.
void Give(TVarData& dst, Variant&& value) {
  // The value is complete before dst is cleared, so it may have been read from the document that
  // dst itself holds. Release then hands over ownership without a copy.
  VarClear(dst);
  dst = value.Release();
}

// The argument as a name: its UTF-8 text, or the text of any other value.
RawUTF8 ArgAsName(const TVarData& arg) {
  RawUTF8 text;
  VariantToText(arg, text);
  return text;
}

// The argument as an index when it is an integer.
bool ArgAsIndex(const TVarData& arg, int32_t& index) {
  Variant copy;
  VarCopyDeref(copy.Data(), arg);
  if (copy.IsString() || !copy.IsNumber()) return false;
  int64_t i;
  if (!copy.ToInt64(i) || i < INT32_MIN || i > INT32_MAX) return false;
  index = int32_t(i);
  return true;
}

// The value to read: references to variants and to custom values followed.
const TVarData* Followed(const TVarData& v) {
  const TVarData* d = &VarDeref(v);
  // A custom value held by reference keeps its flag after VarDeref, so the pointer is followed by
  // hand to reach the variant that owns the data.
  if ((d->VType & varByRef) && d->VPointer && FindCustomVariantType(d->VType))
    d = &VarDeref(*static_cast<const TVarData*>(d->VPointer));
  return d;
}

}  // namespace

// --- the late-bound base ----------------------------------------------------------

bool TKavInvokeableVariantType::IntGet(TVarData&, const TVarData&, std::string_view, bool) const {
  return false;
}
bool TKavInvokeableVariantType::IntSet(TVarData&, const TVarData&, std::string_view) const {
  return false;
}
bool TKavInvokeableVariantType::TryJSONToVariant(char*&, TVarData&, char*) const { return false; }
// Falls back to an ordinary copy with byReference off. A type whose Copy can share data has to
// override this to give a real duplicate, as TDocVariant does.
void TKavInvokeableVariantType::CopyByValue(TVarData& dst, const TVarData& src) const {
  Copy(dst, src, false);
}
// A count of -1 means that the value cannot be iterated, which differs from 0 for an empty list.
int64_t TKavInvokeableVariantType::IterateCount(const TVarData&) const { return -1; }
bool TKavInvokeableVariantType::Iterate(TVarData&, const TVarData&, int64_t) const { return false; }
bool TKavInvokeableVariantType::DoFunction(TVarData&, TVarData&, std::string_view, const TVarData*,
                                           size_t) const {
  return false;
}

bool TKavInvokeableVariantType::IsOfType(const TVarData& v) const {
  const TVarData* d = &VarDeref(v);
  // Accepts one further level of reference, a variant whose type code is this type plus varByRef,
  // before the codes are compared.
  if (d->VType == (VarType() | varByRef) && d->VPointer)
    d = static_cast<const TVarData*>(d->VPointer);
  return d->VType == VarType();
}

// Walks a dotted path one name at a time: for "a.b.c" the first round looks up "a" and leaves
// "b.c". A part that is not found ends the walk with false and dst empty. Nested documents are
// followed by pointer without copying, so v must stay alive and unchanged until the final copy.
bool TKavInvokeableVariantType::Lookup(TVarData& dst, const TVarData& v,
                                       std::string_view path) const {
  VarClear(dst);
  Variant holder;  // keeps the value read from a type other than documents
  const TVarData* current = Followed(v);
  for (;;) {
    size_t dot = path.find('.');
    std::string_view part = path.substr(0, dot);
    if (const TDocVariantData* doc = AsDoc(*current)) {
      const Variant* found = doc->GetVarData(part);
      if (!found) return false;
      current = Followed(found->Data());
    } else {
      const auto* handler =
          dynamic_cast<const TKavInvokeableVariantType*>(FindCustomVariantType(current->VType));
      if (!handler) return false;
      // The value is read into a separate variant because current may point into holder. Replacing
      // holder before IntGet has finished would destroy the value being read.
      Variant next;
      if (!handler->IntGet(next.Data(), *current, part, false)) return false;
      holder = std::move(next);
      current = Followed(holder.Data());
    }
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  // A path that ends on a document without members succeeds but yields null, so a caller cannot
  // tell it from a stored null.
  if (const TDocVariantData* doc = AsDoc(*current); doc && doc->Count() == 0) {
    dst.VType = varNull;
    return true;
  }
  VarCopyDeref(dst, *current);
  return true;
}

// The public accessors forward to the virtual methods above. Note the changed argument order in
// SetProperty: IntSet takes the value before the name.
bool TKavInvokeableVariantType::GetProperty(TVarData& dst, const TVarData& v, std::string_view name,
                                            bool byReference) const {
  return IntGet(dst, v, name, byReference);
}
bool TKavInvokeableVariantType::SetProperty(TVarData& v, std::string_view name,
                                            const TVarData& value) const {
  return IntSet(v, value, name);
}
int64_t TKavInvokeableVariantType::Count(const TVarData& v) const { return IterateCount(v); }
bool TKavInvokeableVariantType::GetItem(TVarData& dst, const TVarData& v, int64_t index,
                                        bool) const {
  return Iterate(dst, v, index);
}
bool TKavInvokeableVariantType::CallFunction(TVarData& dst, TVarData& v, std::string_view name,
                                             const TVarData* args, size_t argCount) const {
  return DoFunction(dst, v, name, args, argCount);
}

// --- registration and document access ---------------------------------------------

const TDocVariant& TDocVariant::Handler() {
  static const TDocVariant* handler = [] {
    RegisterCustomVariantTypeAt(std::unique_ptr<TCustomVariantType>(new TDocVariant),
                                varDocVariant);
    return static_cast<const TDocVariant*>(FindCustomVariantType(varDocVariant));
  }();
  return *handler;
}

TDocVariantData& DocVariantData(Variant& v) {
  if (TDocVariantData* d = FindDocVariantData(v)) return *d;
  throw EDocVariant(FormatUTF8("DocVariantData(VType=%) is not a document", {v.VType()}));
}

const TDocVariantData& DocVariantData(const Variant& v) {
  // The cast selects the non-const overload; without it the function would call itself without
  // end.
  return DocVariantData(const_cast<Variant&>(v));
}

// Anything that is not a document is read as one shared empty document, so callers need no null
// test. That instance is never deleted and therefore stays valid during program shutdown.
const TDocVariantData& DocVariantDataSafe(const Variant& v) {
  static const TDocVariantData* empty = new TDocVariantData();
  const TDocVariantData* d = FindDocVariantData(v);
  return d ? *d : *empty;
}

TDocVariantData* FindDocVariantData(Variant& v) { return AsDoc(v.Data()); }
const TDocVariantData* FindDocVariantData(const Variant& v) { return AsDoc(v.Data()); }

// --- the handler -----------------------------------------------------------------------

void TDocVariant::Clear(TVarData& v) const {
  TDocVariantBlock* b = BlockOf(v);
  VarInit(v);
  if (b && b->RefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) docvariant::FreeBlock(b);
}

// Shares the block when the caller asks for it or the document's own options say so, and otherwise
// duplicates it. The count is raised before dst is attached, so each attached variant accounts for
// one reference. dst is overwritten, not cleared, so it must not own anything on entry.
void TDocVariant::Copy(TVarData& dst, const TVarData& src, bool byReference) const {
  TDocVariantBlock* b = BlockOf(src);
  if (!b) {
    VarInit(dst);
    return;
  }
  if (byReference || b->Options.Contains(dvoValueCopiedByReference)) {
    b->RefCount.fetch_add(1, std::memory_order_relaxed);
    docvariant::Attach(dst, b);
    return;
  }
  CopyByValue(dst, src);
}

void TDocVariant::CopyByValue(TVarData& dst, const TVarData& src) const {
  const TDocVariantBlock* b = BlockOf(src);
  if (!b) {
    VarInit(dst);
    return;
  }
  // The new block is owned by holder while names and values are copied. If an allocation throws
  // half-way, holder frees the partial copy and dst is still untouched.
  TVarData out{};
  docvariant::Attach(out, docvariant::NewBlock(b->Options, b->Kind));
  Variant holder = Variant::Adopt(out);
  TDocVariantBlock& n = *BlockOf(holder.Data());
  n.Names.assign(b->Names.begin(), b->Names.end());
  n.Values.reserve(b->Values.size());
  for (const Variant& v : b->Values) n.Values.push_back(v);  // nested: their own rule
  dst = holder.Release();
}

void TDocVariant::ToJSON(const TVarData& v, TTextWriter& writer) const {
  const TVarData& d = VarDeref(v);
  // Both empty and null variants have codes up to varNull, and both are written as null.
  if (d.VType <= varNull) {
    writer.AddShort("null");
    return;
  }
  const TVarData* doc = docvariant::FindDoc(d);
  if (!doc) throw EKavException(FormatUTF8("Unexpected variant type %", {d.VType}));
  docvariant::WriteBlock(BlockOf(*doc), writer);
}

void TDocVariant::ToJSONText(const TVarData& v, RawUTF8& text) const {
  auto w = TTextWriter::CreateOwnedStream(4096);
  ToJSON(v, *w);
  // The JSON is appended, so text keeps what it already held.
  text += w->Text();
}

// Orders by JSON text, not by the values inside: [10] comes before [9] because '1' is less than
// '9'. Two objects with the same members in another order are therefore unequal. A right operand
// that is not a document takes part through its own JSON form.
bool TDocVariant::Compare(const TVarData& a, const TVarData& b, bool caseInsensitive,
                          int& result) const {
  RawUTF8 x, y;
  ToJSONText(a, x);
  if (docvariant::FindDoc(b))
    ToJSONText(b, y);
  else
    y = docvariant::ValueToJSON(b);
  int c = caseInsensitive ? CompareIgnoreCase(x, y) : x.compare(y);
  result = c < 0 ? -1 : c > 0 ? 1 : 0;
  return true;
}

// Just the three text types are supported, each receiving the document's JSON. Any other target
// returns false with dst unchanged.
bool TDocVariant::CastTo(TVarData& dst, const TVarData& src, uint16_t varType) const {
  RawUTF8 json;
  ToJSONText(src, json);
  switch (varType) {
    case varString:
      Give(dst, Variant(json));
      return true;
    case varOleStr:
    case varUString: {
      Variant text(Utf8ToKavUnicode(json));
      text.Data().VType = varType;  // both codes hold the same UTF-16 text
      Give(dst, std::move(text));
      return true;
    }
    default:
      return false;
  }
}

// Only text can become a document, and it has to parse as JSON. dst is replaced after the parse
// has succeeded, so a failure leaves it as it was.
bool TDocVariant::CastFrom(TVarData& dst, const TVarData& src) const {
  Variant source;
  VarCopyDeref(source.Data(), src);
  RawUTF8 json;
  if (const RawUTF8* s = source.AsUTF8())
    json = *s;
  else if (const KavUnicode* u = source.AsUTF16())
    json = Utf16ToUtf8(u->data(), u->size());
  else
    return false;
  TDocVariantData doc;
  if (!doc.InitJSON(json, JSON_OPTIONS_PLAIN)) return false;
  Give(dst, std::move(doc.AsVariant()));
  return true;
}

bool TDocVariant::IntGet(TVarData& dst, const TVarData& v, std::string_view name,
                         bool byReference) const {
  const TDocVariantData* doc = AsDoc(v);
  if (!doc) return false;
  // The names _Count, _Kind and _JSON are answered here before the members are searched, in any
  // letter case. A member with one of these names is therefore hidden from this access.
  if (!name.empty() && name[0] == '_') {
    if (docvariant::SameNameIgnoreCase(name, "_Count")) {
      Give(dst, Variant(int32_t(doc->Count())));
      return true;
    }
    if (docvariant::SameNameIgnoreCase(name, "_Kind")) {
      Give(dst, Variant(int32_t(doc->Kind())));
      return true;
    }
    if (docvariant::SameNameIgnoreCase(name, "_JSON")) {
      Give(dst, Variant(doc->ToJSON()));
      return true;
    }
  }
  Variant value;
  doc->RetrieveValueOrRaiseException(name, value, byReference);
  Give(dst, std::move(value));
  return true;
}

bool TDocVariant::IntSet(TVarData& v, const TVarData& value, std::string_view name) const {
  TDocVariantData* doc = AsDoc(v);
  if (!doc) return false;
  // The value is copied before the document changes, so it may come from that same document.
  Variant copy;
  VarCopyDeref(copy.Data(), value);
  // On an array the name "_" means append. Other names replace the member when GetValueIndex finds
  // it, and add it when the index is negative.
  if (doc->Kind() == dvArray && name == "_") {
    doc->AddItem(std::move(copy));
    return true;
  }
  int32_t i = doc->GetValueIndex(name);
  if (i < 0)
    doc->AddValue(name, std::move(copy));
  else
    doc->SetValueOrRaiseException(i, copy);
  return true;
}

int64_t TDocVariant::IterateCount(const TVarData& v) const {
  const TDocVariantData* doc = AsDoc(v);
  // Objects report -1 and cannot be iterated by position. Iterate is stricter and accepts arrays
  // alone, so a document of neither kind gives a count but no items.
  if (!doc || doc->Kind() == dvObject) return -1;
  return doc->Count();
}

bool TDocVariant::Iterate(TVarData& dst, const TVarData& v, int64_t index) const {
  const TDocVariantData* doc = AsDoc(v);
  if (!doc || doc->Kind() != dvArray || index < 0 || index >= doc->Count()) return false;
  VarCopy(dst, doc->Value(int32_t(index)).Data());
  return true;
}

// Matches the function name without regard to case, then checks the number of arguments. An
// unknown name or a wrong count returns false with dst unchanged. Clear and Add are handled first
// because the remaining functions take exactly one argument.
bool TDocVariant::DoFunction(TVarData& dst, TVarData& v, std::string_view name,
                             const TVarData* args, size_t argCount) const {
  TDocVariantData* doc = AsDoc(v);
  if (!doc) return false;
  auto is = [&](std::string_view f) { return docvariant::SameNameIgnoreCase(name, f); };
  if (is("Clear") && argCount == 0) {
    doc->Reset();
    VarClear(dst);
    return true;
  }
  if (is("Add") && (argCount == 1 || argCount == 2)) {
    Variant value;
    // The value is the last argument in both forms. For Add("a", 5) argCount is 2, so args[1]
    // gives the value 5 and args[0] the name.
    VarCopyDeref(value.Data(), args[argCount - 1]);
    int32_t i = argCount == 1 ? doc->AddItem(std::move(value))
                              : doc->AddValue(ArgAsName(args[0]), std::move(value));
    Give(dst, Variant(i));
    return true;
  }
  if (argCount != 1) return false;
  const TVarData& arg = args[0];
  int32_t index;
  if (is("Delete")) {
    // An integer deletes by position and anything else by name, so Delete(0) and Delete("0")
    // differ. Exists and NameIndex below take their argument as a name even when it is an integer.
    bool done = ArgAsIndex(arg, index) ? doc->Delete(index) : doc->Delete(ArgAsName(arg));
    Give(dst, Variant(done));
    return true;
  }
  if (is("Exists")) {
    Give(dst, Variant(doc->GetValueIndex(ArgAsName(arg)) >= 0));
    return true;
  }
  if (is("NameIndex")) {
    Give(dst, Variant(doc->GetValueIndex(ArgAsName(arg))));
    return true;
  }
  if (is("Value") || name == "_") {
    Variant value;
    if (ArgAsIndex(arg, index))
      doc->RetrieveValueOrRaiseException(index, value, false);
    else
      doc->RetrieveValueOrRaiseException(ArgAsName(arg), value, false);
    Give(dst, std::move(value));
    return true;
  }
  if (is("Name")) {
    if (!ArgAsIndex(arg, index)) return false;
    Give(dst, Variant(doc->RetrieveNameOrRaiseException(index)));
    return true;
  }
  return false;
}

// --- class-level constructors --------------------------------------------------------

Variant TDocVariant::New(TDocVariantOptions options) {
  TDocVariantData doc;
  doc.Init(options);
  // Moving the variant out of the local document hands over its block, where a copy could
  // duplicate each member. The other constructors below do the same.
  return std::move(doc.AsVariant());
}

// An existing document is kept with its content and options; any other value, even a number or a
// text, is discarded for a new document.
void TDocVariant::IsOfTypeOrNewFast(Variant& v) {
  if (FindDocVariantData(v)) return;
  v = NewFast();
}

Variant TDocVariant::NewObject(std::initializer_list<TDocNameValue> pairs,
                               TDocVariantOptions options) {
  TDocVariantData doc;
  doc.InitObject(pairs, options);
  return std::move(doc.AsVariant());
}

Variant TDocVariant::NewArray(std::initializer_list<Variant> values, TDocVariantOptions options) {
  TDocVariantData doc;
  doc.InitArray(values, options);
  return std::move(doc.AsVariant());
}

Variant TDocVariant::NewArray(std::span<const Variant> values, TDocVariantOptions options) {
  TDocVariantData doc;
  doc.InitArrayFromVariants(values, options);
  return std::move(doc.AsVariant());
}

Variant TDocVariant::NewJSON(std::string_view json, TDocVariantOptions options) {
  TDocVariantData doc;
  // Text that does not parse gives null instead of raising, so callers have to test the result.
  if (!doc.InitJSON(json, options)) return Variant::Null();
  return std::move(doc.AsVariant());
}

Variant TDocVariant::NewUnique(const Variant& source, TDocVariantOptions options) {
  TDocVariantData doc;
  doc.InitCopy(source, options);
  return std::move(doc.AsVariant());
}

// Returns the value of the sole member, for arrays and objects alike: [5] gives 5, while [], [5,6]
// and values that are not documents give def.
Variant TDocVariant::GetSingleOrDefault(const Variant& document, const Variant& def) {
  const TDocVariantData* doc = FindDocVariantData(document);
  if (!doc || doc->Count() != 1) return def;
  return doc->Value(0);
}

}  // namespace kav
