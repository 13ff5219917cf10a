// JSON reading without a tree: a cursor walks a writable, zero-terminated
// UTF-8 buffer and returns one value at a time.
//
// The value readers modify the buffer: strings are unescaped in place (the
// result is never longer than the escaped text) and the separator that ends a
// value is overwritten by a zero byte, so that every returned value is a
// zero-terminated text inside the caller's buffer. A caller that still needs
// the original text must parse a private copy. The skip and count helpers
// never modify the buffer.
//
// Nothing here allocates while parsing (except the bracket stack of very deep
// nesting) and nothing raises: malformed input gives nullptr (or -1 for the
// counters). Every function is reentrant; one buffer must not be parsed by two
// threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/KavTypes.h"

namespace kav {

// The deepest nesting of objects and arrays the recursive readers accept.
inline constexpr int JSONMaxNestingDepth = 512;

// What the last read value was.
enum class TJSONValueKind : uint8_t {
  jvkInvalid,  // malformed or unterminated: no value
  jvkNull,
  jvkFalse,
  jvkTrue,
  jvkNumber,
  jvkString,
  jvkNested,  // an object or array returned whole (ReadJSONValueOrNested)
};

// Everything one read tells about a value. Text points inside the buffer and
// is zero-terminated (nullptr for null and invalid input); Next is the byte
// after the separator, or nullptr when the input ended; EndOfObject is that
// separator (",", ":", "]", "}") or 0 at the end of the input, and
// Separator its position (now a zero byte, or the terminating zero).
struct TJSONValue {
  char* Text = nullptr;
  size_t Len = 0;
  char* Next = nullptr;
  char* Separator = nullptr;
  char EndOfObject = 0;
  TJSONValueKind Kind = TJSONValueKind::jvkInvalid;
  bool Valid() const { return Kind != TJSONValueKind::jvkInvalid; }
  bool WasString() const { return Kind == TJSONValueKind::jvkString; }
};

// Reads one value at P into V; returns V.Valid(). With allowNested, an
// object or array is returned whole as its raw JSON text (kind jvkNested);
// without it they are invalid. With boolsAsDigits, true and false come back
// as the texts "1" and "0" (their kind is kept).
bool ParseJSONValue(char* P, TJSONValue& V, bool allowNested = false, bool boolsAsDigits = false);

// The next scalar value as a zero-terminated text inside the buffer, or
// nullptr. null returns nullptr but is valid: Next and EndOfObject are set as
// for any value. An unterminated string is invalid (nullptr, Next nullptr).
char* ReadJSONValue(char* P, char*& Next, bool* WasString = nullptr, char* EndOfObject = nullptr,
                    size_t* Len = nullptr);

// As ReadJSONValue, but with objectsAllowed a nested object or array is
// returned whole as raw JSON; true and false are returned as "1" and "0".
// P moves to the next value (nullptr at the end of the input).
char* ReadJSONValueOrNested(char*& P, bool* WasString = nullptr, char* EndOfObject = nullptr,
                            bool objectsAllowed = true, size_t* Len = nullptr);

// The next property name, zero-terminated inside the buffer; P moves after
// the ":". Accepts "name", unquoted identifiers (followed by ":" or "=") and
// 'name'. nullptr (and P nullptr) on error.
char* ReadJSONName(char*& P, size_t* Len = nullptr);

// The same without modifying the buffer: the name is copied (at most 255
// bytes, escapes decoded) and the position after the ":" returned.
const char* CopyJSONName(const char* P, RawUTF8& Name);

// Skips one value (string, number, literal, object or array) without
// modifying the buffer. Returns the position of the separator that follows
// (after blanks), the position of the terminating zero when the input ends
// there, or nullptr when malformed.
const char* SkipJSONValue(const char* P);

// Skips count values, each with its separator; returns the position after the
// last separator, which is stored in EndOfObject. nullptr on error or when the
// input ends.
const char* SkipJSONValues(const char* P, size_t count, char* EndOfObject = nullptr);

// Skips one complete object or array starting at P (after blanks); returns
// the position after the closing bracket, or nullptr when malformed or when
// the end limit (exclusive, optional) is passed. Also accepts the extended
// forms of document databases: 'names', unquoted names, function calls such
// as ObjectId("...") or new Date(...), and /regular expressions/. Walks the
// bytes with an explicit bracket stack: no recursion, any depth.
const char* SkipJSONNested(const char* P, const char* End = nullptr);

// Number of items of an array, P just after its "["; -1 when malformed.
int CountJSONArrayItems(const char* P, const char* End = nullptr);
// Number of properties of an object, P just after its "{"; -1 when malformed.
int CountJSONObjectProperties(const char* P);

// Scans the object at P and, for every property whose name matches one of
// Names (ASCII case-insensitive, first match kept), stores the position of its
// value (unescaped in place; true/false as "1"/"0"; nested values as raw JSON
// when objectsAllowed, else invalid). Values is resized to Names.size() with
// nullptr for missing ones; a null value is stored as nullptr too.
// Returns the position after the object, an empty text when the object ended
// the input, nullptr on error.
char* FindJSONValues(char* P, std::span<const std::string_view> Names, std::vector<char*>& Values,
                     bool objectsAllowed = false);

// The value of one named property of the object JSON (empty when missing).
RawUTF8 FindJSONValue(std::string_view JSON, std::string_view Name, bool objectsAllowed = false);
// Every name/value pair of the object JSON, in order; false when malformed.
bool ListJSONNameValues(std::string_view JSON, std::vector<std::pair<RawUTF8, RawUTF8>>& Pairs,
                        bool objectsAllowed = false);

// False when text is null, true, false or a JSON number (as a whole, blanks
// around allowed): such a text may be written unquoted. True otherwise.
bool NeedsJSONQuotes(std::string_view text);

// True when text is exactly a JSON number; sets isInteger for numbers without
// fraction or exponent.
bool IsJSONNumber(std::string_view text, bool* isInteger = nullptr);

}  // namespace kav
