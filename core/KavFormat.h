// FormatUTF8, the one formatting routine of the framework, and its typed
// argument lists.
//
// "%" takes the next argument as text (ArgToText): it inserts text raw, so
// never put outside input into SQL with it. "?" takes the next parameter,
// quoted for SQL and inlined as ":(value):" (see SplitInlinedParameters), or
// quoted for JSON:
//   FormatUTF8("Name=? and ID>?", {}, {name, 12})   // Name=:('it''s'): and ID>:(12):
// A TVarRec only refers to its value: argument lists live for one call.
// Every function here is reentrant.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/KavTypes.h"

namespace kav {

class TObject;
struct IInterface;
struct TClassInfo;
struct TVarData;
class Variant;

// The kind of one typed argument.
enum class TVarRecKind : uint8_t {
  vtInteger,  // 32-bit signed
  vtInt64,    // 64-bit signed
  vtUInt64,   // 64-bit unsigned
  vtBoolean,
  vtExtended,  // floating point
  vtCurrency,
  vtChar,      // one 8-bit character
  vtWideChar,  // one UTF-16 unit
  vtText,      // UTF-8 bytes (zero-terminated, short and 8-bit strings alike)
  vtWideText,  // UTF-16 units
  vtPointer,
  vtObject,
  vtClass,
  vtInterface,
  vtVariant,
};

// One typed argument; converts implicitly from the values it describes.
struct TVarRec {
  TVarRecKind VType;
  union {
    int32_t VInteger;
    int64_t VInt64;
    uint64_t VUInt64;
    bool VBoolean;
    double VExtended;
    int64_t VCurrency;  // value * 10000
    char VChar;
    char16_t VWideChar;
    struct {
      const char* P;
      size_t Len;
    } VText;
    struct {
      const char16_t* P;
      size_t Len;
    } VWideText;
    const void* VPointer;
    const TObject* VObject;
    const TClassInfo* VClass;
    IInterface* VInterface;
    const TVarData* VVariant;
  };

  TVarRec(bool v) : VType(TVarRecKind::vtBoolean), VBoolean(v) {}
  TVarRec(char v) : VType(TVarRecKind::vtChar), VChar(v) {}
  TVarRec(char16_t v) : VType(TVarRecKind::vtWideChar), VWideChar(v) {}
  template <std::integral T>
  requires(!std::is_same_v<T, bool> && !std::is_same_v<T, char> && !std::is_same_v<T, char16_t> &&
           !std::is_same_v<T, char8_t> && !std::is_same_v<T, char32_t> &&
           !std::is_same_v<T, wchar_t>) TVarRec(T v) {
    if constexpr (std::is_signed_v<T> && sizeof(T) <= 4) {
      VType = TVarRecKind::vtInteger;
      VInteger = int32_t(v);
    } else if constexpr (std::is_signed_v<T> || sizeof(T) < 8) {
      VType = TVarRecKind::vtInt64;
      VInt64 = int64_t(v);
    } else {
      VType = TVarRecKind::vtUInt64;
      VUInt64 = uint64_t(v);
    }
  }
  template <std::floating_point T>
  TVarRec(T v) : VType(TVarRecKind::vtExtended), VExtended(double(v)) {}
  // Identifiers, packed dates and other 64-bit values; TDateTime as a number.
  template <class Tag, class T>
  TVarRec(TStrongValue<Tag, T> v) : TVarRec(v.Value) {}
  TVarRec(Currency v) : VType(TVarRecKind::vtCurrency), VCurrency(v.Raw) {}
  TVarRec(const char* v);
  TVarRec(std::string_view v) : VType(TVarRecKind::vtText), VText{v.data(), v.size()} {}
  TVarRec(const std::string& v) : TVarRec(std::string_view(v)) {}
  TVarRec(const char16_t* v);
  TVarRec(std::u16string_view v) : VType(TVarRecKind::vtWideText), VWideText{v.data(), v.size()} {}
  TVarRec(const std::u16string& v) : TVarRec(std::u16string_view(v)) {}
  TVarRec(std::nullptr_t) : VType(TVarRecKind::vtPointer), VPointer(nullptr) {}
  // Objects give their class name, any other pointer its address.
  template <class T>
  requires(!std::is_same_v<std::remove_cv_t<T>, char> &&
           !std::is_same_v<std::remove_cv_t<T>, char16_t>) TVarRec(T* p) {
    if constexpr (std::is_base_of_v<TObject, T>) {
      VType = TVarRecKind::vtObject;
      VObject = p;
    } else if constexpr (std::is_base_of_v<IInterface, T>) {
      VType = TVarRecKind::vtInterface;
      VInterface = const_cast<std::remove_cv_t<T>*>(p);
    } else if constexpr (std::is_same_v<std::remove_cv_t<T>, TVarData>) {
      VType = TVarRecKind::vtVariant;
      VVariant = p;
    } else {
      VType = TVarRecKind::vtPointer;
      VPointer = p;
    }
  }
  TVarRec(const TObject& o) : VType(TVarRecKind::vtObject), VObject(&o) {}
  // A class reference: its name.
  TVarRec(const TClassInfo& c) : VType(TVarRecKind::vtClass), VClass(&c) {}
  TVarRec(const TVarData& v) : VType(TVarRecKind::vtVariant), VVariant(&v) {}
  TVarRec(const Variant& v);
};

using TVarRecs = std::initializer_list<TVarRec>;

// Text of one argument; wasString tells whether it is text (to be quoted) or
// a number-like value.
void ArgToText(const TVarRec& arg, RawUTF8& text, bool& wasString);
RawUTF8 ArgToText(const TVarRec& arg);

// Replaces each "%" with the next argument. A "%" with no argument left is
// dropped and the rest is copied as it stands; extra arguments are ignored.
// Raises EKavException "FormatUTF8: too many args (max=25)!" beyond 24.
RawUTF8 FormatUTF8(std::string_view format, TVarRecs args);
RawUTF8 FormatUTF8(std::string_view format, const TVarRec* args, size_t argCount);

// Same, with "?" taking the next parameter: in SQL mode numbers stay bare,
// other values are quoted with "'", and each is enclosed in ":(" "):" (a null
// variant as ":(null):"); in JSON mode numbers and variants are written as
// JSON values, other values as JSON strings. In SQL mode more than 256 pieces
// raise EKavException "Too many parameters for FormatUTF8(): %>%".
RawUTF8 FormatUTF8(std::string_view format, TVarRecs args, TVarRecs params,
                   bool JSONFormat = false);
RawUTF8 FormatUTF8(std::string_view format, const TVarRec* args, size_t argCount,
                   const TVarRec* params, size_t paramCount, bool JSONFormat);

// An exception of class E (EKavException or a descendant) whose message is
// FormatUTF8(format, args): throw CreateUTF8<EORMException>("%.Create(%)", {...}).
template <class E>
E CreateUTF8(std::string_view format, TVarRecs args) {
  return E(FormatUTF8(format, args));
}

// quote + text with every quote doubled + quote.
RawUTF8 QuoteText(std::string_view text, char quote = '\'');
// A JSON string: the text between double quotes, escaped as the JSON writer
// does (control characters, double quote and backslash).
RawUTF8 QuoteJSONText(std::string_view text);
// Appends the JSON-escaped text (without quotes) to dest.
void AppendJSONEscaped(RawUTF8& dest, std::string_view text);

// "?name1=value1&name2=value2": pairs of name and value arguments; a pair
// whose name is empty or holds other than letters, digits, ".", "_" and "~"
// is skipped. Values are URI-encoded ArgToText, objects their JSON.
RawUTF8 UrlEncodeParams(TVarRecs nameValuePairs);

// Writes an object as JSON; installed by the JSON serializer so that an
// object value of UrlEncodeParams is written as its JSON (null until then).
using TObjectToJSON = RawUTF8 (*)(const TObject* object);
void SetObjectToJSONHook(TObjectToJSON hook);

}  // namespace kav
