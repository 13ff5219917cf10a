/*
 * Checks the 16-byte variant: its type codes and layout, conversions, ownership of text,
 * references, equality and custom types. A Variant owns the payload of its TVarData, so the tests
 * follow that payload through copy, move, Release and Adopt and compare pointers to tell a deep
 * copy from a shared one. References are the exception: they point at a value owned elsewhere,
 * which must outlive them. Custom types get the same treatment through a handler found by its type
 * code in a registry shared by the whole process.
 */
#include "core/KavVariant.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/KavException.h"

namespace kav_test {
using namespace kav;

TEST(KavVariant, StandardCodesAndLayout) {
  // The type code sits at the front and the payload fills the last 8 bytes, so longer values such
  // as text are held by pointer.
  static_assert(sizeof(TVarData) == 16 && sizeof(Variant) == 16);
  static_assert(offsetof(TVarData, VInt64) == 8);
  struct Case {
    Variant v;
    uint16_t code;
  };
  const Case cases[] = {
      {Variant(), varEmpty},
      {Variant::Null(), varNull},
      {Variant(int32_t(-5)), varInteger},
      {Variant(uint32_t(5)), varLongWord},
      {Variant(int64_t(1) << 40), varInt64},
      {Variant(uint64_t(1)), varUInt64},
      {Variant(1.5), varDouble},
      {Variant(true), varBoolean},
      {Variant(Currency::FromInt(2)), varCurrency},
      {Variant(TDateTime(2.5)), varDate},
      {Variant("text"), varString},
      {Variant(KavUnicode(u"w")), varUString},
  };
  for (const Case& c : cases) EXPECT_EQ(c.v.VType(), c.code);
  // The codes stored in files must never change.
  EXPECT_EQ(varOleStr, 8);
  EXPECT_EQ(varShortInt, 16);
  EXPECT_EQ(varString, 256);
  EXPECT_EQ(varUString, 258);
  EXPECT_EQ(varByRef, 0x4000);
}

TEST(KavVariant, ConversionsOfNumbersAndBooleans) {
  int64_t i = 0;
  double d = 0;
  bool b = false;
  EXPECT_TRUE(Variant(int32_t(-7)).ToInt64(i));
  EXPECT_EQ(i, -7);
  EXPECT_TRUE(Variant(Currency::FromRaw(12345)).ToDouble(d));
  // 12345 ten-thousandths is 1.2345.
  EXPECT_DOUBLE_EQ(d, 1.2345);
  EXPECT_TRUE(Variant(int32_t(3)).ToDouble(d));
  EXPECT_EQ(d, 3.0);
  EXPECT_TRUE(Variant(true).ToBoolean(b));
  EXPECT_TRUE(b);
  // True is stored with all 16 bits set, not as 1.
  EXPECT_EQ(Variant(true).Data().VBoolean, 0xFFFF);
  i = 99;
  EXPECT_FALSE(Variant("12").ToInt64(i));  // text is not converted here
  // A refused conversion leaves the output as it was.
  EXPECT_EQ(i, 99);
  // A fraction is refused, not cut to 1.
  EXPECT_FALSE(Variant(1.5).ToInt64(i));
  EXPECT_FALSE(Variant::Null().ToDouble(d));
}

TEST(KavVariant, OwnedTextIsDeepCopiedAndFreed) {
  Variant a(std::string(200, 'a'));
  Variant b = a;
  ASSERT_NE(a.AsUTF8(), b.AsUTF8());  // two heap copies
  EXPECT_EQ(*b.AsUTF8(), std::string(200, 'a'));
  a = Variant(int32_t(1));  // frees the text of a
  EXPECT_EQ(a.AsUTF8(), nullptr);
  EXPECT_EQ(b.AsUTF8()->size(), 200u);
  Variant c = std::move(b);
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_EQ(c.AsUTF8()->size(), 200u);
  c = c;  // self-assignment keeps the value
  EXPECT_EQ(c.AsUTF8()->size(), 200u);
  // Release gives up ownership without freeing, so the text would leak if raw were not adopted
  // below.
  TVarData raw = c.Release();
  EXPECT_TRUE(c.IsEmpty());
  Variant d = Variant::Adopt(raw);
  // Adopt empties its source, which leaves one owner and prevents a second free.
  EXPECT_EQ(raw.VType, varEmpty);
  EXPECT_EQ(d.AsUTF8()->size(), 200u);
  EXPECT_EQ(*Variant(KavUnicode(u"\u00e9t\u00e9")).AsUTF16(), u"\u00e9t\u00e9");
}

TEST(KavVariant, ReferencesReadThroughTheirTarget) {
  Variant target("abc");
  Variant ref = Variant::ByRef(target);
  // VType shows the reference itself, while BaseType looks through to the kind of the target.
  EXPECT_EQ(ref.VType(), varVariant | varByRef);
  EXPECT_EQ(ref.BaseType(), varString);
  EXPECT_EQ(ref.AsUTF8(), target.AsUTF8());
  EXPECT_TRUE(ref == target);
  Variant copy;
  // The copy takes the value and drops the reference flag, so later changes to target do not reach
  // it.
  VarCopyDeref(copy.Data(), ref.Data());
  EXPECT_EQ(copy.VType(), varString);
  target = Variant(int32_t(5));
  EXPECT_EQ(*copy.AsUTF8(), "abc");  // the copy owns its text
  int64_t i = 0;
  // The reference holds no value of its own, so it now sees the integer, although it was made when
  // target held text.
  EXPECT_TRUE(ref.ToInt64(i));
  EXPECT_EQ(i, 5);
  ref.Clear();  // clearing a reference leaves the target alone
  EXPECT_EQ(target.VType(), varInteger);

  // A scalar held by reference elsewhere.
  int32_t external = 77;
  TVarData byRef{};
  byRef.VType = varInteger | varByRef;
  byRef.VPointer = &external;
  // Adopting a reference takes over only the pointer. The integer is on the stack and must not be
  // freed when scalarRef ends.
  Variant scalarRef = Variant::Adopt(byRef);
  EXPECT_TRUE(scalarRef.ToInt64(i));
  EXPECT_EQ(i, 77);
  Variant resolved;
  VarCopyDeref(resolved.Data(), scalarRef.Data());
  EXPECT_EQ(resolved.VType(), varInteger);
  EXPECT_EQ(resolved.Data().VInteger, 77);
}

TEST(KavVariant, Equality) {
  EXPECT_TRUE(Variant(int32_t(3)) == Variant(int64_t(3)));
  EXPECT_TRUE(Variant(int32_t(3)) == Variant(3.0));
  // Both have the same 64 bits, so a comparison of the raw payload would wrongly call them equal.
  EXPECT_FALSE(Variant(int64_t(-1)) == Variant(~uint64_t(0)));
  EXPECT_TRUE(Variant("a") == Variant(RawUTF8("a")));
  EXPECT_FALSE(Variant("a") == Variant("A"));
  EXPECT_FALSE(Variant("1") == Variant(int32_t(1)));
  EXPECT_TRUE(Variant::Null() == Variant::Null());
  EXPECT_FALSE(Variant::Null() == Variant());
}

// A small custom type: a heap counter, to show the registry drives clear,
// copy, JSON and comparison without the core knowing the type.
class TCounterVariant final : public TCustomVariantType {
 public:
  std::string_view Name() const override { return "TCounterVariant"; }
  void Clear(TVarData& v) const override {
    delete static_cast<int64_t*>(v.VAny);
    v.VAny = nullptr;
  }
  // The old content of dst is overwritten without being freed, so dst must not own anything when
  // this is called.
  void Copy(TVarData& dst, const TVarData& src, bool) const override {
    dst.VType = src.VType;
    dst.VAny = new int64_t(*static_cast<const int64_t*>(src.VAny));
  }
  void ToJSONText(const TVarData& v, RawUTF8& text) const override {
    text += "{\"count\":" + std::to_string(*static_cast<const int64_t*>(v.VAny)) + "}";
  }
  // The return value says whether the two can be compared at all. The order goes to r, which is
  // left unset on false: 5 against 6 gives -1.
  bool Compare(const TVarData& a, const TVarData& b, bool, int& r) const override {
    if (a.VType != b.VType) return false;
    int64_t x = *static_cast<const int64_t*>(a.VAny), y = *static_cast<const int64_t*>(b.VAny);
    r = x < y ? -1 : x > y;
    return true;
  }
  // The new counter passes to the returned Variant, which frees it through Clear. The code must
  // come from the registry for that handler to be found.
  static Variant Make(uint16_t code, int64_t n) {
    TVarData d{};
    d.VType = code;
    d.VAny = new int64_t(n);
    return Variant::Adopt(d);
  }
};

TEST(KavVariant, CustomTypesPlugInThroughTheRegistry) {
  // The registry takes ownership of the handler and keeps it after this test, so the type stays
  // registered for the rest of the process.
  uint16_t code = RegisterCustomVariantType(std::make_unique<TCounterVariant>());
  EXPECT_GE(code, varFirstCustom);
  // Registering the same name again gives the same code.
  EXPECT_EQ(RegisterCustomVariantType(std::make_unique<TCounterVariant>()), code);
  const TCustomVariantType* h = FindCustomVariantType(code);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->VarType(), code);
  EXPECT_EQ(FindCustomVariantType("TCounterVariant"), h);
  // Holds as long as no other type has been registered after this one.
  EXPECT_EQ(FindCustomVariantType(uint16_t(code + 1)), nullptr);
  EXPECT_EQ(FindCustomVariantType(varString), nullptr);

  Variant a = TCounterVariant::Make(code, 5);
  Variant b = a;  // deep copy through the handler
  EXPECT_NE(a.Data().VAny, b.Data().VAny);
  EXPECT_TRUE(a.IsCustom());
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == TCounterVariant::Make(code, 6));
  RawUTF8 json;
  h->ToJSONText(b.Data(), json);
  EXPECT_EQ(json, "{\"count\":5}");
  // Lookups from many threads while the registry is read.
  std::vector<std::thread> threads;
  std::atomic<int> hits{0};
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&] {
      // Each match adds 1, so 4 threads of 1000 lookups give 4000. A lookup that returned null or
      // another handler would lower the sum.
      for (int i = 0; i < 1000; i++) hits += FindCustomVariantType(code) == h;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(hits.load(), 4000);
}

TEST(KavVariant, DescribedAsVariant) {
  EXPECT_EQ(TypeInfo<Variant>()->Kind, TTypeKind::tkVariant);
  EXPECT_EQ(TypeInfo<Variant>()->Size, 16u);
  EXPECT_TRUE(TypeInfo<Variant>()->IsManaged);
}

}  // namespace kav_test
