/*
 * Turns a variant into bytes and back: a two-byte type code, then the raw payload for fixed-size
 * codes, or a length and that many bytes for texts and custom types. Saving first resolves
 * references and appends to the caller's string only once the type is known to be supported, so a
 * refusal leaves it unchanged. Loading picks its path from the stored code through the same width
 * table as saving, so a change to that table alters both directions.
 */
#include "core/KavVariantBinary.h"

#include <cstring>
#include <string>

#include "core/KavDocVariant.h"
#include "core/KavFormat.h"
#include "core/KavUnicode.h"
#include "core/KavVarInt.h"
#include "core/KavVariant.h"

namespace kav {

namespace {

// Low byte first whatever the host order: varUString (258, 0x0102) is written as 02 01, which
// VariantLoadBinary reassembles.
void AppendCode(std::string& dest, uint16_t code) {
  dest.push_back(char(code));
  dest.push_back(char(code >> 8));
}

void AppendLengthPrefixed(std::string& dest, const void* data, size_t length) {
  uint8_t head[MaxVarUInt32Bytes];
  dest.append(reinterpret_cast<char*>(head), EncodeVarUInt32(uint32_t(length), head) - head);
  dest.append(static_cast<const char*>(data), length);
}

// Width in bytes of the fixed-size payload of a standard code, 0 for none,
// -1 for texts and unknown codes.
int FixedWidth(uint16_t code) {
  switch (code) {
    case varEmpty:
    case varNull:
      return 0;
    case varShortInt:
    case varByte:
      return 1;
    case varSmallint:
    case varBoolean:
    case varWord:
      return 2;
    case varInteger:
    case varSingle:
    case varLongWord:
      return 4;
    case varDouble:
    case varCurrency:
    case varDate:
    case varInt64:
    case varUInt64:
      return 8;
    default:
      return -1;
  }
}

bool SaveResolved(const TVarData& v, std::string& dest) {
  uint16_t code = v.VType;
  int width = FixedWidth(code);
  if (width >= 0) {
    AppendCode(dest, code);
    dest.append(reinterpret_cast<const char*>(&v.VInt64), size_t(width));  // little-endian payload
    return true;
  }
  switch (code) {
    case varString: {
      AppendCode(dest, code);
      const auto* s = static_cast<const std::string*>(v.VAny);
      AppendLengthPrefixed(dest, s ? s->data() : "", s ? s->size() : 0);
      return true;
    }
    case varOleStr:
    case varUString: {
      AppendCode(dest, code);
      const auto* s = static_cast<const KavUnicode*>(v.VAny);
      // The length counts bytes, not UTF-16 units: a two-unit text is stored with length 4, and
      // loading halves it again.
      AppendLengthPrefixed(dest, s ? s->data() : nullptr, s ? s->size() * 2 : 0);
      return true;
    }
    default:
      break;
  }
  if (const TCustomVariantType* handler = FindCustomVariantType(code)) {
    // The JSON is built in a local string because its length has to be written before it.
    RawUTF8 json;
    handler->ToJSONText(v, json);
    AppendCode(dest, code);
    AppendLengthPrefixed(dest, json.data(), json.size());
    return true;
  }
  return false;
}

// Resolves a by-reference value into a copy of the value it refers to.
template <class Save>
bool WithResolved(const TVarData& value, Save save) {
  // A plain value is passed on without a copy; only a reference pays for the temporary, which
  // frees its content after save returns.
  if (!(value.VType & varByRef)) return save(value);
  Variant copy;
  VarCopyDeref(copy.Data(), value);
  // A value that is still a reference after the copy has no form to save, so it is refused before
  // anything is appended.
  if (copy.Data().VType & varByRef) return false;
  return save(copy.Data());
}

}  // namespace

bool VariantSaveBinary(const TVarData& value, std::string& dest) {
  return WithResolved(value, [&](const TVarData& v) { return SaveResolved(v, dest); });
}

bool VariantSaveBinaryForWriter(const TVarData& value, std::string& dest) {
  return WithResolved(value, [&](const TVarData& v) {
    // varString (256) and the numeric codes take the ordinary form here; custom codes start at
    // 0x010F (271), so they reach the JSON branch below.
    if (v.VType < varUString) return SaveResolved(v, dest);
    RawUTF8 json;
    if (v.VType == varUString) {
      const auto* s = static_cast<const KavUnicode*>(v.VAny);
      json = QuoteJSONText(s ? KavUnicodeToUtf8(*s) : RawUTF8());
    } else if (const TCustomVariantType* handler = FindCustomVariantType(v.VType)) {
      handler->ToJSONText(v, json);
    } else {
      return false;
    }
    AppendCode(dest, v.VType);
    AppendLengthPrefixed(dest, json.data(), json.size());
    return true;
  });
}

const uint8_t* VariantLoadBinary(TVarData& value, const uint8_t* p, const uint8_t* end) {
  // Clearing first means that each early return below leaves value empty.
  VarClear(value);
  if (end - p < 2) return nullptr;
  uint16_t code = uint16_t(p[0] | p[1] << 8);
  p += 2;
  int width = FixedWidth(code);
  if (width >= 0) {
    if (end - p < width) return nullptr;
    // Narrow types fill only part of the payload, so the rest is zeroed first. A varInteger
    // consumes 6 bytes in all: 2 for the code and 4 copied here.
    value.VInt64 = 0;
    std::memcpy(&value.VInt64, p, size_t(width));
    value.VType = code;
    return p + width;
  }
  uint32_t length;
  p = DecodeVarUInt32(p, end, length);
  // The length is compared with the bytes that remain rather than added to p, so a huge stored
  // length cannot push the pointer past the end.
  if (!p || length > size_t(end - p)) return nullptr;
  const char* bytes = reinterpret_cast<const char*>(p);
  switch (code) {
    case varString: {
      Variant text(std::string_view(bytes, length));
      // Release hands the heap text to value; without it the destructor of the local Variant would
      // free it.
      value = text.Release();
      return p + length;
    }
    case varOleStr:
    case varUString: {
      if (length & 1) return nullptr;
      KavUnicode units(length / 2, u'\0');
      // Copied as bytes, since the input pointer may not be aligned for 16-bit units.
      std::memcpy(units.data(), bytes, length);
      Variant text(units);
      value = text.Release();
      value.VType = code;  // both codes hold KavUnicode on the heap
      return p + length;
    }
    default:
      break;
  }
  // Documents have a fixed code: a file may hold them before this process made any.
  if (code == varDocVariant) TDocVariant::Handler();
  const TCustomVariantType* handler = FindCustomVariantType(code);
  if (!handler) return nullptr;
  Variant json(std::string_view(bytes, length));
  // A handler may refuse the text or produce another type; either way whatever it left in value is
  // cleared before failing.
  if (!handler->CastFrom(value, json.Data()) || value.VType != code) {
    VarClear(value);
    return nullptr;
  }
  return p + length;
}

}  // namespace kav
