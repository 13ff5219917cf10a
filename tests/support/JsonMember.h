// The value of one member of a JSON object as text (numbers in decimal),
// empty when the text is no object or the member is missing.
#pragma once

#include <string_view>

#include "core/KavDocVariant.h"

namespace kav::testkit {

inline RawUTF8 JsonMember(const RawUTF8& json, std::string_view name) {
  TDocVariantData doc;
  if (!doc.InitJSON(json)) return {};
  Variant v = doc.GetValueOrNull(name);
  if (const RawUTF8* s = v.AsUTF8()) return *s;
  int64_t n = 0;
  return v.ToInt64(n) ? std::to_string(n) : RawUTF8();
}

}  // namespace kav::testkit
