// The variant: one value of any of the standard variant types, or of a
// custom variant type registered at run time (document variants...).
//
// TVarData is the raw 16-byte layout: a 16-bit type code, 6 reserved bytes and
// an 8-byte payload. The type codes are the standard ones and are written to
// binary files as they are. Text is held on the heap behind the payload
// pointer and owned by the TVarData (VarClear frees it). With varByRef set
// the payload points to a value owned by someone else.
//
// Variant is the RAII wrapper used everywhere else: it clears its value on
// destruction and deep-copies on copy.
//
// Custom variant types register a handler once (RegisterCustomVariantType);
// the handlers live until the process ends. Registration is thread-safe and
// look-up by code is lock-free. A Variant is a value: share it between threads
// only for reading.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/KavRttiInfo.h"
#include "core/KavTypes.h"

namespace kav {

class TTextWriter;

// Standard variant type codes.
enum : uint16_t {
  varEmpty = 0,
  varNull = 1,
  varSmallint = 2,
  varInteger = 3,
  varSingle = 4,
  varDouble = 5,
  varCurrency = 6,
  varDate = 7,
  varOleStr = 8,  // UTF-16 text (KavUnicode on the heap)
  varDispatch = 9,
  varError = 10,
  varBoolean = 11,
  varVariant = 12,  // only with varByRef: VPointer is a TVarData*
  varUnknown = 13,
  varShortInt = 16,
  varByte = 17,
  varWord = 18,
  varLongWord = 19,
  varInt64 = 20,
  varUInt64 = 21,
  varString = 256,   // 8-bit text, RawUTF8 in the framework (std::string on the heap)
  varUString = 258,  // platform UTF-16 text (KavUnicode on the heap)
  varTypeMask = 0x0FFF,
  varArray = 0x2000,
  varByRef = 0x4000,
  varFirstCustom = 0x010F,  // first code given to a custom variant type
  // Codes from here to varLastCustom are only given on request
  // (RegisterCustomVariantTypeAt): types whose values are persisted keep the
  // same code in every process, whatever the registration order.
  varFirstFixedCustom = 0x013F,
  varLastCustom = 0x014E,
};

// Flags kept in TVarData::Reserved1 (0 for every value built outside the
// document parser). varArenaText: a varString whose text belongs to the
// arena of a parsed document; VarClear leaves it to the arena, and a Variant
// moved from such a value copies the text, so it never outlives the arena.
inline constexpr uint16_t varArenaText = 1;

// The raw variant layout.
struct TVarData {
  uint16_t VType;
  uint16_t Reserved1;
  uint16_t Reserved2;
  uint16_t Reserved3;
  union {
    int16_t VSmallInt;
    int32_t VInteger;
    float VSingle;
    double VDouble;
    int64_t VCurrency;  // Currency::Raw
    double VDate;       // TDateTime
    uint16_t VBoolean;  // 0 or 0xFFFF as written by the standard, read as zero / non-zero
    int8_t VShortInt;
    uint8_t VByte;
    uint16_t VWord;
    uint32_t VLongWord;
    int64_t VInt64;
    uint64_t VUInt64;
    void* VAny;      // heap value of text and custom types
    void* VPointer;  // with varByRef: the referenced value
  };
};
static_assert(sizeof(TVarData) == 16, "TVarData must stay 16 bytes");

// Handler of one custom variant type. The framework calls these on every
// TVarData whose VType equals VarType(); defaults do nothing / refuse.
class TCustomVariantType {
 public:
  virtual ~TCustomVariantType() = default;
  // The code given at registration.
  uint16_t VarType() const { return fVarType; }
  // A readable name ("TDocVariant").
  virtual std::string_view Name() const = 0;
  // Frees what the value owns and leaves it varEmpty.
  virtual void Clear(TVarData& v) const = 0;
  // dst (empty) receives a copy of src (of this type). With byReference the
  // copy may share src's content when the type supports it.
  virtual void Copy(TVarData& dst, const TVarData& src, bool byReference) const = 0;
  // Appends the JSON form of v.
  virtual void ToJSON(const TVarData& v, TTextWriter& writer) const;
  // Appends the JSON form of v to text (used where no writer is at hand).
  virtual void ToJSONText(const TVarData& v, RawUTF8& text) const;
  // Three-way comparison with another variant; false when not comparable.
  virtual bool Compare(const TVarData& a, const TVarData& b, bool caseInsensitive,
                       int& result) const;
  // dst (empty) receives src converted to the standard type code varType.
  virtual bool CastTo(TVarData& dst, const TVarData& src, uint16_t varType) const;
  // dst (empty) receives src (of another type) converted to this type, its
  // VType set to VarType(). From a varString, the text is the JSON form: this
  // is how a value is rebuilt from what ToJSON wrote (binary loading relies on it).
  virtual bool CastFrom(TVarData& dst, const TVarData& src) const;
  // Property read: dst receives the value named name (a copy, or a reference
  // with varByRef when byReference). False when there is none.
  virtual bool GetProperty(TVarData& dst, const TVarData& v, std::string_view name,
                           bool byReference) const;
  // Property write: false when not supported or not found.
  virtual bool SetProperty(TVarData& v, std::string_view name, const TVarData& value) const;
  // Item count for iteration (-1 when not a container) and item access.
  virtual int64_t Count(const TVarData& v) const;
  virtual bool GetItem(TVarData& dst, const TVarData& v, int64_t index, bool byReference) const;
  // Calls a named function on the value (late-bound method).
  virtual bool CallFunction(TVarData& dst, TVarData& v, std::string_view name, const TVarData* args,
                            size_t argCount) const;

 private:
  friend uint16_t RegisterCustomVariantType(std::unique_ptr<TCustomVariantType> handler);
  friend uint16_t RegisterCustomVariantTypeAt(std::unique_ptr<TCustomVariantType> handler,
                                              uint16_t varType);
  uint16_t fVarType = 0;
};

// Registers a handler (owned until the process ends) and returns its code
// (the first free one from varFirstCustom, below varFirstFixedCustom).
// Registering the same Name() twice returns the first code and drops the
// second handler. Thread-safe.
uint16_t RegisterCustomVariantType(std::unique_ptr<TCustomVariantType> handler);
// Registers a handler at a fixed code (varFirstFixedCustom..varLastCustom).
// The same Name() already at that code returns it (the new handler dropped);
// a code taken by another type, a name registered at another code or a code
// out of that range raise EKavException. Thread-safe.
uint16_t RegisterCustomVariantTypeAt(std::unique_ptr<TCustomVariantType> handler, uint16_t varType);
// The handler of a code (varByRef ignored), or null. Lock-free.
const TCustomVariantType* FindCustomVariantType(uint16_t varType);
const TCustomVariantType* FindCustomVariantType(std::string_view name);

// Low-level operations on TVarData (the Variant class wraps them).
void VarClear(TVarData& v);
// dst is cleared, then receives a deep copy of src; references are kept as
// references (the pointer is copied). With byReference, a custom type may
// share src's content instead of copying it (as its handler decides).
void VarCopy(TVarData& dst, const TVarData& src, bool byReference = false);
// As VarCopy, but a varByRef src is copied as the value it refers to.
void VarCopyDeref(TVarData& dst, const TVarData& src);
// The TVarData to read: follows varVariant|varByRef chains; other references
// stay as they are.
const TVarData& VarDeref(const TVarData& v);
inline void VarInit(TVarData& v) { v = TVarData{}; }
// Gives v (an arena text, see varArenaText) a heap copy of its text of its own.
void VarOwnArenaText(TVarData& v) noexcept;

// A variant value with RAII ownership of its content.
class Variant {
 public:
  Variant() { VarInit(fData); }
  Variant(const Variant& o) : Variant() { VarCopy(fData, o.fData); }
  Variant(Variant&& o) noexcept : fData(o.fData) {
    VarInit(o.fData);
    if (fData.Reserved1 & varArenaText) VarOwnArenaText(fData);
  }
  ~Variant() { VarClear(fData); }
  Variant& operator=(const Variant& o) {
    if (this != &o) VarCopy(fData, o.fData);
    return *this;
  }
  Variant& operator=(Variant&& o) noexcept {
    if (this != &o) {
      VarClear(fData);
      fData = o.fData;
      VarInit(o.fData);
      if (fData.Reserved1 & varArenaText) VarOwnArenaText(fData);
    }
    return *this;
  }

  Variant(bool v);
  Variant(int32_t v);
  Variant(uint32_t v);
  Variant(int64_t v);
  Variant(uint64_t v);
  Variant(double v);
  Variant(Currency v);
  Variant(TDateTime v);
  Variant(std::string_view utf8);  // varString holding RawUTF8
  Variant(const char* utf8) : Variant(std::string_view(utf8)) {}
  Variant(const RawUTF8& utf8) : Variant(std::string_view(utf8)) {}
  Variant(const KavUnicode& utf16);  // varUString

  static Variant Null();
  // A reference to another variant: reads go through it, the target must outlive it.
  static Variant ByRef(Variant& target);
  // Adopts raw data (ownership moves into the Variant; data is left empty).
  static Variant Adopt(TVarData& data);

  uint16_t VType() const { return fData.VType; }
  // Type code after following references.
  uint16_t BaseType() const { return uint16_t(VarDeref(fData).VType & ~varByRef); }
  bool IsEmpty() const { return BaseType() == varEmpty; }
  bool IsNull() const { return BaseType() == varNull; }
  bool IsEmptyOrNull() const { return BaseType() <= varNull; }
  bool IsString() const;  // varString, varOleStr, varUString
  bool IsNumber() const;  // integer, float or currency codes
  bool IsCustom() const { return FindCustomVariantType(BaseType()) != nullptr; }

  // Conversions of numeric and boolean values (references followed). False,
  // leaving the output untouched, when the value is not of such a type.
  bool ToInt64(int64_t& v) const;
  bool ToDouble(double& v) const;
  bool ToBoolean(bool& v) const;
  // varString content (references followed); null when not a varString.
  const RawUTF8* AsUTF8() const;
  const KavUnicode* AsUTF16() const;

  void Clear() { VarClear(fData); }
  TVarData& Data() { return fData; }
  const TVarData& Data() const { return fData; }
  // Gives away the content: the caller owns the returned data.
  TVarData Release() {
    TVarData d = fData;
    VarInit(fData);
    return d;
  }

  // Same type and same value (text compared by bytes; custom types through
  // their handler). Numbers of different codes compare by value.
  friend bool operator==(const Variant& a, const Variant& b);

 private:
  TVarData fData;
};
static_assert(sizeof(Variant) == 16);

const TTypeInfo& KavTypeInfo(TypeTag<Variant>);

}  // namespace kav
