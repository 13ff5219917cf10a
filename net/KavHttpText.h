// Small text helpers of the HTTP transport: case-insensitive prefix tests,
// trimming, reason phrases and HTML escaping. All functions are pure.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/KavTypes.h"

namespace kav {

// ASCII case-insensitive test that `text` starts with `upperPrefix`
// (given in upper case).
bool StartsWithNoCase(std::string_view text, std::string_view upperPrefix) noexcept;
// ASCII case-insensitive equality.
bool SameTextNoCase(std::string_view a, std::string_view b) noexcept;
// Removes spaces and tabs at both ends.
std::string_view TrimSpaces(std::string_view text) noexcept;

// The reason phrase of the transport's error pages: the phrase of a known
// status, else the status in decimal.
RawUTF8 StatusReasonPhrase(uint32_t status);
// '"' -> "&quot;", '&' -> "&amp;", '<' -> "&lt;", '>' -> "&gt;".
RawUTF8 HtmlEscapeText(std::string_view text);

// Appends the decimal form of `value`.
void AppendUInt(RawUTF8& dest, uint64_t value);

}  // namespace kav
