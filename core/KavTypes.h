// Value types shared by the whole framework.
//
// Text is UTF-8 in std::string. Kinds that the framework must tell apart
// (raw bytes, JSON, code page 1252, UTF-16LE bytes, blobs) are thin distinct
// types deriving from std::string, so a descriptor sees a different type while
// code can still use them as strings. Numbers with a meaning of their own
// (record IDs, packed dates, currency) are 64-bit wrappers for the same reason.
// Empty text and absent text are the same value.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace kav {

using PtrInt = intptr_t;
using PtrUInt = uintptr_t;

// UTF-8 text: the text type of the whole framework.
using RawUTF8 = std::string;
// Platform UTF-16 text.
using KavUnicode = std::u16string;

// Declares a distinct text kind with every std::string constructor.
#define KAV_TEXT_KIND(Name, Base)                          \
  struct Name : Base {                                     \
    using BaseText = Base;                                 \
    using BaseText::BaseText;                              \
    Name() = default;                                      \
    Name(const std::string& s) : Base(s) {}                \
    Name(std::string&& s) noexcept : Base(std::move(s)) {} \
    Name& operator=(const std::string& s) {                \
      std::string::operator=(s);                           \
      return *this;                                        \
    }                                                      \
    Name& operator=(std::string&& s) noexcept {            \
      std::string::operator=(std::move(s));                \
      return *this;                                        \
    }                                                      \
    Name& operator=(const char* s) {                       \
      std::string::operator=(s);                           \
      return *this;                                        \
    }                                                      \
  }

// Raw bytes, no text meaning.
KAV_TEXT_KIND(RawByteString, std::string);
// Text already in JSON form: written as is.
KAV_TEXT_KIND(RawJSON, std::string);
// Text in code page 1252.
KAV_TEXT_KIND(WinAnsiString, std::string);
// UTF-16LE bytes; size() counts bytes.
KAV_TEXT_KIND(RawUnicode, std::string);
// Binary content of a record field.
KAV_TEXT_KIND(TSQLRawBlob, RawByteString);

// A 64-bit value with a meaning of its own: converts to and from its
// underlying type implicitly, but never into another wrapper.
template <class Tag, class T = int64_t>
struct TStrongValue {
  T Value{};
  constexpr TStrongValue() = default;
  constexpr TStrongValue(T v) : Value(v) {}
  constexpr operator T() const { return Value; }
  constexpr TStrongValue& operator=(T v) {
    Value = v;
    return *this;
  }
  friend constexpr bool operator==(TStrongValue a, TStrongValue b) { return a.Value == b.Value; }
  friend constexpr auto operator<=>(TStrongValue a, TStrongValue b) { return a.Value <=> b.Value; }
};

struct TIDTag;
struct TTimeLogTag;
struct TModTimeTag;
struct TCreateTimeTag;
struct TRecordReferenceTag;
struct TRecordReferenceToBeDeletedTag;
struct TRecordVersionTag;
struct TSessionUserIDTag;
struct TDateTimeTag;

// Record identifier: signed 64-bit, 0 means none.
using TID = TStrongValue<TIDTag>;
// Date and time packed into 64 bits so that it orders like time.
using TTimeLog = TStrongValue<TTimeLogTag>;
// A TTimeLog set to the time of each update.
using TModTime = TStrongValue<TModTimeTag>;
// A TTimeLog set to the time of creation.
using TCreateTime = TStrongValue<TCreateTimeTag>;
// A table index and an ID packed into 64 bits.
using TRecordReference = TStrongValue<TRecordReferenceTag>;
using TRecordReferenceToBeDeleted = TStrongValue<TRecordReferenceToBeDeletedTag>;
using TRecordVersion = TStrongValue<TRecordVersionTag>;
using TSessionUserID = TStrongValue<TSessionUserIDTag>;
// Days since 1899-12-30, the fraction being the time of day.
using TDateTime = TStrongValue<TDateTimeTag, double>;

// Fixed-point amount with four decimals: Raw is the value times 10000.
struct Currency {
  int64_t Raw = 0;
  static constexpr Currency FromRaw(int64_t raw) { return Currency{raw}; }
  static constexpr Currency FromInt(int64_t units) { return Currency{units * 10000}; }
  constexpr double AsDouble() const { return double(Raw) / 10000.0; }
  friend constexpr bool operator==(Currency a, Currency b) = default;
  friend constexpr auto operator<=>(Currency a, Currency b) = default;
};

// Marks a JSON string holding Base64-encoded binary: EF BF B0.
inline constexpr std::string_view Base64BlobMarker = "\xEF\xBF\xB0";
// Marks a JSON string holding a date: EF BF B1.
inline constexpr std::string_view DateTimeMarker = "\xEF\xBF\xB1";

// The code pages the framework knows by number.
inline constexpr uint32_t CP_UTF8 = 65001;
inline constexpr uint32_t CP_UTF16 = 1200;
inline constexpr uint32_t CP_WINANSI = 1252;
inline constexpr uint32_t CP_RAWBYTESTRING = 65535;

}  // namespace kav
