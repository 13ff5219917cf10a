// Value types of record fields that the field kinds tell apart by their
// declared type: references to another record class (TIDOf<R>) and the
// nullable kinds (TNullableInteger...).
//
// TIDOf<R> holds the 64-bit ID of a row of R's table; its field kind is sftID
// and its descriptor knows R's class. The nullable types are variants that
// hold either null or a value of their underlying kind. Plain values: share
// them between threads only for reading.
#pragma once

#include <string_view>

#include "core/KavRtti.h"
#include "core/KavTypes.h"
#include "core/KavVariant.h"

namespace kav {

namespace rtti {
// The unqualified C++ name of T, read at compile time ("TSQLAuthGroup").
template <class T>
consteval std::string_view ShortTypeName() {
  std::string_view s = __PRETTY_FUNCTION__;
  size_t eq = s.find("T = ");
  s = s.substr(eq + 4);
  s = s.substr(0, s.find_first_of(";]"));
  size_t colon = s.rfind("::");
  return colon == std::string_view::npos ? s : s.substr(colon + 2);
}
}  // namespace rtti

// The ID of a row of record class R.
template <class R>
struct TIDOf {
  TID Value{};
  constexpr TIDOf() = default;
  constexpr TIDOf(TID v) : Value(v) {}
  constexpr TIDOf(int64_t v) : Value(v) {}
  constexpr operator TID() const { return Value; }
  friend constexpr bool operator==(TIDOf a, TIDOf b) { return a.Value == b.Value; }
};

// Its descriptor: a 64-bit integer named after R whose class is R (resolved
// on first use, so record classes may refer to each other).
template <class R>
const TTypeInfo& KavTypeInfo(TypeTag<TIDOf<R>>) {
  static const TTypeInfo* info = [] {
    TTypeInfo* t =
        rtti::NewValueType<TIDOf<R>>(TTypeKind::tkInt64, std::string(rtti::ShortTypeName<R>()));
    t->OrdType = TOrdType::otSQWord;
    t->ClassGetter = &rtti::ClassOf<R>;
    return t;
  }();
  return *info;
}

// Declares a nullable kind: a Variant holding null or a value.
#define KAV_NULLABLE_TYPE(Name)                                \
  struct Name : Variant {                                      \
    using Variant::Variant;                                    \
    Name() = default;                                          \
    Name(const Variant& v) : Variant(v) {}                     \
  };                                                           \
  const TTypeInfo& KavTypeInfo(TypeTag<Name>)

KAV_NULLABLE_TYPE(TNullableInteger);
KAV_NULLABLE_TYPE(TNullableUTF8Text);
KAV_NULLABLE_TYPE(TNullableBoolean);
KAV_NULLABLE_TYPE(TNullableFloat);
KAV_NULLABLE_TYPE(TNullableCurrency);
KAV_NULLABLE_TYPE(TNullableDateTime);
KAV_NULLABLE_TYPE(TNullableTimeLog);

#undef KAV_NULLABLE_TYPE

}  // namespace kav
