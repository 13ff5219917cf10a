/*
 * Exercises the runtime descriptors of C++ types. Macros and Publish functions describe the sample
 * types, TypeInfo<T>() or StaticClassInfo() returns the description, and the tests then read,
 * write, copy, create and call through it, comparing the outcome with plain C++ access.
 * Descriptors are compared by address, so one type must give the same descriptor at each request.
 * Several checks index fields, properties or methods by number, which makes the declaration order
 * of the sample types part of what is tested.
 */
#include "core/KavRtti.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/KavException.h"
#include "core/KavInterface.h"
#include "core/KavObject.h"
#include "core/KavVariant.h"

namespace kav_test {
using namespace kav;

// The values count up from 0, and these ordinals serve both as name indexes and as bit numbers in
// TColors. The uint8_t base gives the descriptor its size of 1.
KAV_ENUM(TColor, uint8_t, clRed, clGreen, clBlue);
using TColors = TSet<TColor>;

// A scoped enum declared in plain C++ and described afterwards. The names must be listed in the
// order of the values, since a name is found by its ordinal: 2 gives High.
enum class TLevel : uint16_t { Low, Middle, High };
KAV_ENUM_NAMES(TLevel, Low, Middle, High);

struct TAddress {
  RawUTF8 Street;
  int32_t Number = 0;
  std::vector<RawUTF8> Lines;
};
KAV_RECORD(TAddress, Street, Number, Lines);

// Tests address these fields by index, with Address at 2 and Previous at 4, so a new field in
// between would shift them.
struct TContact {
  int64_t Id = 0;
  RawUTF8 Name;
  TAddress Address;
  Variant Extra;
  std::vector<TAddress> Previous;
};
KAV_RECORD(TContact, Id, Name, Address, Extra, Previous);

class TItem : public TPersistent {
  KAV_CLASS(TItem, TPersistent, "TestUnit")
 public:
  RawUTF8 Caption;
  KAV_PUBLISH(Caption)
};

// One published property of each kind.
class TEverything : public TPersistent {
  KAV_CLASS(TEverything, TPersistent, "TestUnit")
 public:
  bool Flag = false;
  int32_t Count = 0;
  uint32_t Mask = 0;
  int64_t Big = 0;
  double Ratio = 0;
  TDateTime When;
  Currency Price;
  RawUTF8 Name;
  RawByteString Bytes;
  KavUnicode Wide;
  TColor Color = clRed;
  TColors Colors;
  TAddress Address;
  std::vector<int32_t> Numbers;
  // Owned pointers make the descriptor of this array an object array, unlike the array of plain
  // values above it.
  std::vector<std::unique_ptr<TItem>> Items;
  std::unique_ptr<TItem> Child;
  Variant Value;
  TID Ref;
  TTimeLog Stamp;

  int32_t Doubled() const { return fHalf * 2; }
  // Only the half is stored, so an odd value loses one: setting 11 keeps 5 and reads back as 10.
  void SetDoubled(const int32_t& v) { fHalf = v / 2; }

  // The order of these calls is the order of the Props list. Default, Width and Unique qualify the
  // field named just before them, so moving one of them changes another property.
  static void Publish(TClassPublisher<TEverything>& p) {
    p.Field("Flag", &Self::Flag)
        .Field("Count", &Self::Count)
        .Default(0)
        .Field("Mask", &Self::Mask)
        .Field("Big", &Self::Big)
        .Field("Ratio", &Self::Ratio)
        .Field("When", &Self::When)
        .Field("Price", &Self::Price)
        .Field("Name", &Self::Name)
        .Width(40)
        .Unique()
        .Field("Bytes", &Self::Bytes)
        .Field("Wide", &Self::Wide)
        .Field("Color", &Self::Color)
        .Field("Colors", &Self::Colors)
        .Field("Address", &Self::Address)
        .Field("Numbers", &Self::Numbers)
        .Field("Items", &Self::Items)
        .Field("Child", &Self::Child)
        .Field("Value", &Self::Value)
        .Field("Ref", &Self::Ref)
        .Field("Stamp", &Self::Stamp)
        .Property("Doubled", &Self::Doubled, &Self::SetDoubled);
  }

 private:
  int32_t fHalf = 0;
};

// Publishes one property of its own and comes from a different unit, so that inherited and own
// properties can be told apart.
class TDerived : public TEverything {
  KAV_CLASS(TDerived, TEverything, "OtherUnit")
 public:
  RawUTF8 Extra;
  KAV_PUBLISH(Extra)
};

TEST(KavRtti, BuiltInDescriptorsCarryTheDeclaredNames) {
  struct Case {
    const TTypeInfo* type;
    const char* name;
    TTypeKind kind;
  };
  // Names are the Pascal ones, so int32_t is Integer and uint32_t is Cardinal. The kind follows
  // the meaning more than the storage: bool counts as an enumeration, and Currency as a float
  // although it holds a scaled integer. An array without a special name takes that of its element
  // plus DynArray, as TAddressDynArray does.
  const Case cases[] = {
      {TypeInfo<bool>(), "Boolean", TTypeKind::tkEnumeration},
      {TypeInfo<int32_t>(), "Integer", TTypeKind::tkInteger},
      {TypeInfo<uint32_t>(), "Cardinal", TTypeKind::tkInteger},
      {TypeInfo<int16_t>(), "SmallInt", TTypeKind::tkInteger},
      {TypeInfo<int64_t>(), "Int64", TTypeKind::tkInt64},
      {TypeInfo<double>(), "Double", TTypeKind::tkFloat},
      {TypeInfo<float>(), "Single", TTypeKind::tkFloat},
      {TypeInfo<TDateTime>(), "TDateTime", TTypeKind::tkFloat},
      {TypeInfo<Currency>(), "Currency", TTypeKind::tkFloat},
      {TypeInfo<RawUTF8>(), "RawUTF8", TTypeKind::tkLString},
      {TypeInfo<RawJSON>(), "RawJSON", TTypeKind::tkLString},
      {TypeInfo<RawByteString>(), "RawByteString", TTypeKind::tkLString},
      {TypeInfo<WinAnsiString>(), "WinAnsiString", TTypeKind::tkLString},
      {TypeInfo<TSQLRawBlob>(), "TSQLRawBlob", TTypeKind::tkLString},
      {TypeInfo<TID>(), "TID", TTypeKind::tkInt64},
      {TypeInfo<TTimeLog>(), "TTimeLog", TTypeKind::tkInt64},
      {TypeInfo<TModTime>(), "TModTime", TTypeKind::tkInt64},
      {TypeInfo<TCreateTime>(), "TCreateTime", TTypeKind::tkInt64},
      {TypeInfo<KavUnicode>(), "KavUnicode", TTypeKind::tkUString},
      {TypeInfo<WideString>(), "WideString", TTypeKind::tkWString},
      {TypeInfo<Variant>(), "Variant", TTypeKind::tkVariant},
      {TypeInfo<std::vector<int32_t>>(), "TIntegerDynArray", TTypeKind::tkDynArray},
      {TypeInfo<std::vector<RawUTF8>>(), "TRawUTF8DynArray", TTypeKind::tkDynArray},
      {TypeInfo<std::vector<TAddress>>(), "TAddressDynArray", TTypeKind::tkDynArray},
      {TypeInfo<TColors>(), "TColors", TTypeKind::tkSet},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.type->Name, c.name);
    EXPECT_EQ(c.type->Kind, c.kind) << c.name;
  }
  // Distinct types have distinct descriptors, even with the same storage.
  EXPECT_NE(TypeInfo<TID>(), TypeInfo<TTimeLog>());
  EXPECT_NE(TypeInfo<RawUTF8>(), TypeInfo<RawJSON>());
  // The const qualifier is dropped before the lookup, so both spellings share one descriptor.
  EXPECT_EQ(TypeInfo<const RawUTF8>(), TypeInfo<RawUTF8>());
  // RawUTF8 and WinAnsiString are both tkLString, so the code page is what tells their encodings
  // apart.
  EXPECT_EQ(TypeInfo<RawUTF8>()->CodePage, CP_UTF8);
  EXPECT_EQ(TypeInfo<WinAnsiString>()->CodePage, CP_WINANSI);
  EXPECT_EQ(TypeInfo<RawUnicode>()->CodePage, CP_UTF16);
  // TDateTime and double share the kind tkFloat, so code that formats dates needs this extra test.
  EXPECT_TRUE(TypeInfo<TDateTime>()->IsDateTime());
  EXPECT_FALSE(TypeInfo<double>()->IsDateTime());
  EXPECT_EQ(TypeInfo<Currency>()->FloatType, TFloatType::ftCurr);
  EXPECT_EQ(TypeInfo<uint32_t>()->OrdType, TOrdType::otULong);
  EXPECT_EQ(TypeKindName(TTypeKind::tkDynArray), "tkDynArray");
}

TEST(KavRtti, EnumerationsAndSets) {
  const TTypeInfo* color = TypeInfo<TColor>();
  EXPECT_EQ(color->Name, "TColor");
  EXPECT_EQ(color->Size, 1u);
  ASSERT_NE(color->Enum, nullptr);
  // This is the highest ordinal, not the count: three names give 2.
  EXPECT_EQ(color->Enum->MaxValue(), 2);
  EXPECT_EQ(color->Enum->NameOf(1), "clGreen");
  EXPECT_EQ(color->Enum->NameOf(3), "");
  // Names are looked up without regard to case, and an unlisted name gives -1.
  EXPECT_EQ(color->Enum->IndexOf("CLBLUE"), 2);
  EXPECT_EQ(color->Enum->IndexOf("clPink"), -1);

  const TTypeInfo* level = TypeInfo<TLevel>();
  EXPECT_EQ(level->Size, 2u);
  EXPECT_EQ(level->OrdType, TOrdType::otUWord);
  EXPECT_EQ(level->Enum->NameOf(2), "High");
  EXPECT_EQ(TypeInfo<bool>()->Enum->NameOf(1), "True");

  TColors set{clRed, clBlue};
  EXPECT_TRUE(set.Contains(clBlue));
  EXPECT_FALSE(set.Contains(clGreen));
  // Each value takes the bit of its ordinal: clRed is 1 and clBlue is 4, which makes 5. All three
  // values together make 1 + 2 + 4 = 7.
  EXPECT_EQ(set.Bits(), 5u);
  EXPECT_EQ(TColors::All().Bits(), 7u);
  EXPECT_EQ(TColors::FromMask(0xFF), TColors::All());  // unknown bits dropped
  const TTypeInfo* setType = TypeInfo<TColors>();
  // The set points to the same enumeration data as its element type, so names and limits are held
  // once.
  EXPECT_EQ(setType->Enum, color->Enum);
  EXPECT_EQ(setType->Size, 1u);
  EXPECT_EQ(GetOrdValue(*setType, &set), 5);
  // The write replaces the whole set rather than adding to it: 2 has only bit 1, so clRed and
  // clBlue go and clGreen remains.
  SetOrdValue(*setType, &set, 2);
  EXPECT_EQ(set, TColors{clGreen});
  // The size of a set depends on how many values there are, not on the enum's own storage. TLevel
  // takes two bytes, but its three values need just three bits.
  static_assert(sizeof(TSet<TLevel>) == 1);
}

TEST(KavRtti, RecordWithManagedFields) {
  const TTypeInfo* t = TypeInfo<TContact>();
  EXPECT_EQ(t->Kind, TTypeKind::tkRecord);
  EXPECT_EQ(t->Name, "TContact");
  EXPECT_EQ(t->Size, sizeof(TContact));
  ASSERT_NE(t->Record, nullptr);
  const auto& fields = t->Record->Fields;
  ASSERT_EQ(fields.size(), 5u);
  EXPECT_EQ(fields[0].Name, "Id");
  // Generic code finds a field by adding this offset to the address of the record, so it has to
  // agree with the real layout.
  EXPECT_EQ(fields[0].Offset, offsetof(TContact, Id));
  EXPECT_EQ(fields[2].Type, TypeInfo<TAddress>());
  EXPECT_EQ(fields[2].Offset, offsetof(TContact, Address));
  EXPECT_EQ(fields[4].Offset, offsetof(TContact, Previous));
  // Id is plain memory; the other four hold managed values.
  ASSERT_EQ(t->Record->ManagedFields.size(), 4u);
  // This list has its own numbering: its entry 0 is Name, which is entry 1 in Fields.
  EXPECT_EQ(t->Record->ManagedFields[0]->Name, "Name");
  // Find ignores case and returns the address of the entry inside Fields, not a copy.
  EXPECT_EQ(t->Record->Find("ADDRESS"), &fields[2]);

  // Generic construct / copy / destroy through the descriptor.
  TTypedValue a(t), b(t);
  // As gives a reference into the storage of the value, so changes made through ca are what Copy
  // later reads from a.Data().
  TContact& ca = a.As<TContact>();
  ca.Name = std::string(100, 'x');  // heap-allocated text
  ca.Previous.push_back({"Main Street", 3, {"a", "b"}});
  ca.Extra = Variant("note");
  // The destination comes first and the source second.
  t->Ops.Copy(b.Data(), a.Data());
  // Emptying the source shows that the copy is deep: b must still hold its own address and lines
  // afterwards.
  ca.Previous.clear();
  const TContact& cb = b.As<TContact>();
  EXPECT_EQ(cb.Name, std::string(100, 'x'));
  ASSERT_EQ(cb.Previous.size(), 1u);
  EXPECT_EQ(cb.Previous[0].Lines[1], "b");
  EXPECT_EQ(*cb.Extra.AsUTF8(), "note");
  // The requested type is checked against the descriptor, so a wrong one throws instead of
  // reinterpreting the memory.
  EXPECT_THROW(a.As<TAddress>(), EKavException);
}

TEST(KavRtti, DynamicArrayOfRecordsThroughItsDescriptor) {
  const TTypeInfo* t = TypeInfo<std::vector<TAddress>>();
  ASSERT_NE(t->DynArray, nullptr);
  EXPECT_EQ(t->ElementType(), TypeInfo<TAddress>());
  EXPECT_FALSE(t->IsObjArray);
  std::vector<TAddress> v;
  const TDynArrayOps& ops = *t->DynArray;
  // Traced through: two elements, the second named "second"; an insert at 0 makes three, with the
  // unnamed one in the middle; deleting index 1 removes that one and leaves "first" and "second".
  ops.Resize(&v, 2);
  static_cast<TAddress*>(ops.Item(&v, 1))->Street = "second";
  // Insert returns the address of the new element. It can move the others in memory, so pointers
  // obtained from Item before this call must not be used after it.
  auto* inserted = static_cast<TAddress*>(ops.Insert(&v, 0));
  inserted->Street = "first";
  EXPECT_EQ(ops.Count(&v), 3u);
  ops.Delete(&v, 1);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].Street, "first");
  EXPECT_EQ(v[1].Street, "second");
  ops.Clear(&v);
  EXPECT_TRUE(v.empty());

  const TTypeInfo* objs = TypeInfo<std::vector<std::unique_ptr<TItem>>>();
  EXPECT_TRUE(objs->IsObjArray);
  EXPECT_EQ(objs->Name, "TItemDynArray");
  // The element type of an array of owned pointers leads to the class of the objects, not to a
  // pointer type.
  EXPECT_EQ(objs->ElementType()->ClassType(), &TItem::StaticClassInfo());
}

TEST(KavRtti, ClassWithOnePropertyOfEachKind) {
  const TClassInfo& cls = TEverything::StaticClassInfo();
  EXPECT_EQ(cls.Name, "TEverything");
  EXPECT_EQ(cls.UnitName, "TestUnit");
  EXPECT_EQ(cls.Parent, &TPersistent::StaticClassInfo());
  const char* names[] = {"Flag",  "Count", "Mask",  "Big",   "Ratio",  "When",    "Price",
                         "Name",  "Bytes", "Wide",  "Color", "Colors", "Address", "Numbers",
                         "Items", "Child", "Value", "Ref",   "Stamp",  "Doubled"};
  // The count is asserted first because the loops below use the index of a property to read names
  // and kinds, which run in parallel.
  ASSERT_EQ(cls.Props.size(), std::size(names));
  for (size_t i = 0; i < cls.Props.size(); i++) EXPECT_EQ(cls.Props[i].Name, names[i]);
  const TTypeKind kinds[] = {
      TTypeKind::tkEnumeration, TTypeKind::tkInteger,     TTypeKind::tkInteger,
      TTypeKind::tkInt64,       TTypeKind::tkFloat,       TTypeKind::tkFloat,
      TTypeKind::tkFloat,       TTypeKind::tkLString,     TTypeKind::tkLString,
      TTypeKind::tkUString,     TTypeKind::tkEnumeration, TTypeKind::tkSet,
      TTypeKind::tkRecord,      TTypeKind::tkDynArray,    TTypeKind::tkDynArray,
      TTypeKind::tkClass,       TTypeKind::tkVariant,     TTypeKind::tkInt64,
      TTypeKind::tkInt64,       TTypeKind::tkInteger};
  for (size_t i = 0; i < cls.Props.size(); i++)
    EXPECT_EQ(cls.Props[i].Type->Kind, kinds[i]) << names[i];

  const TPropInfo* name = cls.FindProp("name");
  ASSERT_NE(name, nullptr);
  // Unique shows up as Stored being false, and Width(40) as an Index of 40.
  EXPECT_FALSE(name->Stored);
  EXPECT_EQ(name->Index, 40);
  // A declared default of 0 differs from having none, which reads as NO_DEFAULT. Without a width,
  // Index is -1.
  EXPECT_EQ(cls.FindProp("Count")->Default, 0);
  EXPECT_EQ(cls.FindProp("Flag")->Default, NO_DEFAULT);
  EXPECT_EQ(cls.FindProp("Flag")->Index, -1);
  EXPECT_EQ(cls.FindProp("Nope"), nullptr);

  TEverything obj;
  name->Set<RawUTF8>(obj, "Ann");
  EXPECT_EQ(obj.Name, "Ann");
  obj.Price = Currency::FromInt(12);
  // Raw counts ten-thousandths, so 12 is held as 120000.
  EXPECT_EQ(cls.FindProp("Price")->Get<Currency>(obj).Raw, 120000);
  // Get compares the requested type with that of the property and throws rather than read text as
  // a number.
  EXPECT_THROW(name->Get<int32_t>(obj), EKavException);
  // Generic access by kind, as a serialiser does it.
  const TPropInfo* count = cls.FindProp("Count");
  SetOrdValue(*count->Type, count->FieldAddress(obj), 42);
  EXPECT_EQ(obj.Count, 42);
  const TPropInfo* price = cls.FindProp("Price");
  // 1.23456 scales to 12345.6 and rounds to 12346. Below, -0.00005 scales to -0.5 and gives -1, so
  // halves round away from zero.
  EXPECT_TRUE(SetFloatValue(*price->Type, price->FieldAddress(obj), 1.23456));
  EXPECT_EQ(obj.Price.Raw, 12346);  // rounded to four decimals
  EXPECT_TRUE(SetFloatValue(*price->Type, price->FieldAddress(obj), -0.00005));
  EXPECT_EQ(obj.Price.Raw, -1);
  // A value too large for the scaled integer, or one that is not a number, is refused, and the
  // field keeps the -1 written before.
  EXPECT_FALSE(SetFloatValue(*price->Type, price->FieldAddress(obj), 1e300));
  EXPECT_FALSE(SetFloatValue(*price->Type, price->FieldAddress(obj), std::nan("")));
  EXPECT_EQ(obj.Price.Raw, -1);
  const TPropInfo* when = cls.FindProp("When");
  SetFloatValue(*when->Type, when->FieldAddress(obj), 45000.5);
  EXPECT_EQ(obj.When.Value, 45000.5);
  // A getter/setter property has no field address.
  const TPropInfo* doubled = cls.FindProp("Doubled");
  EXPECT_EQ(doubled->FieldAddress(obj), nullptr);
  // A false ReadsField tells generic code to go through Set and Get, here storing 5 for 10 and
  // doubling it again.
  EXPECT_FALSE(doubled->Access->ReadsField);
  doubled->Set<int32_t>(obj, 10);
  EXPECT_EQ(doubled->Get<int32_t>(obj), 10);
  // Owned objects: created through the class factory and given to the field.
  const TPropInfo* child = cls.FindProp("Child");
  EXPECT_EQ(child->Type->ClassStorage, TClassStorage::csOwned);
  // An empty owned field reads as a null object, so callers must check before using it.
  EXPECT_EQ(ObjectOf(*child->Type, child->FieldAddress(obj)), nullptr);
  auto item = child->Type->ClassType()->CreateInstance();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->ClassName(), "TItem");
  // Ownership moves into the field here, so item must not be used afterwards; the object is
  // reached through obj.Child.
  EXPECT_TRUE(SetOwnedObject(*child->Type, child->FieldAddress(obj), std::move(item)));
  ASSERT_TRUE(obj.Child);
  EXPECT_EQ(ObjectOf(*child->Type, child->FieldAddress(obj)), obj.Child.get());
  // An object of another class is refused.
  EXPECT_FALSE(
      SetOwnedObject(*child->Type, child->FieldAddress(obj), std::make_unique<TPersistent>()));
  // The refused call leaves the earlier child in place.
  EXPECT_TRUE(obj.Child);
}

TEST(KavRtti, InheritedPropertiesComeFirst) {
  const TClassInfo& cls = TDerived::StaticClassInfo();
  // Props lists only what the class publishes itself. AllProps puts the parent's properties before
  // these, so its size is 20 + 1.
  ASSERT_EQ(cls.Props.size(), 1u);
  ASSERT_EQ(cls.AllProps.size(), TEverything::StaticClassInfo().Props.size() + 1);
  EXPECT_EQ(cls.AllProps.front()->Name, "Flag");
  EXPECT_EQ(cls.AllProps.back()->Name, "Extra");
  EXPECT_TRUE(cls.InheritsFrom(&TPersistent::StaticClassInfo()));
  EXPECT_FALSE(TPersistent::StaticClassInfo().InheritsFrom(&cls));
  // A property of the parent works on a derived instance.
  TDerived d;
  // FindProp on the derived class also searches its parents, and the property it returns accepts a
  // derived object.
  cls.FindProp("Count")->Set<int32_t>(d, 7);
  EXPECT_EQ(d.Count, 7);
  EXPECT_TRUE(TPersistent::StaticClassInfo().AllProps.empty());
}

// --- interfaces ---------------------------------------------------------------

struct ISample : IInvokable {
  virtual int32_t Add(int32_t a, int32_t b) = 0;
  // The C++ parameter types carry the passing mode: a const reference is input, a plain reference
  // goes both ways, and Out marks a value that is returned.
  virtual void Split(const RawUTF8& text, RawUTF8& head, Out<int32_t> rest) = 0;
  virtual TAddress Move(const TAddress& from, std::vector<TAddress>& history) = 0;
  virtual void Reset() = 0;
};
// Methods are numbered in this order, and the tests call them by these numbers. Parameter names
// are not part of a C++ function type, so they are given here as text, one for each parameter in
// order.
KAV_INTERFACE(ISample, IInvokable, "{11223344-5566-7788-99AA-BBCCDDEEFF00}", "TestUnit",
              KAV_METHOD(Add, "a", "b"), KAV_METHOD(Split, "text", "head", "rest"),
              KAV_METHOD(Move, "from", "history"), KAV_METHOD(Reset));

struct ISampleEx : ISample {
  virtual RawUTF8 Echo(const RawUTF8& s) = 0;
  // Since C++17 noexcept is part of a function's type, so this method checks that such signatures
  // are described and called too.
  virtual int32_t Version() noexcept = 0;
};
KAV_INTERFACE(ISampleEx, ISample, "{11223344-5566-7788-99AA-BBCCDDEEFF01}", "TestUnit",
              KAV_METHOD(Echo, "s"), KAV_METHOD(Version));

class TSample : public TInterfacedObject, public ISampleEx {
  KAV_CLASS(TSample, TInterfacedObject, "TestUnit")
 public:
  // Naming the derived interface is enough: the class then also counts as implementing ISample,
  // and its methods can be called on the object.
  static void Publish(TClassPublisher<TSample>& p) { p.Implements<ISampleEx>(); }
  int32_t Add(int32_t a, int32_t b) override { return a + b; }
  // The old content of head is kept at the end, which shows that the argument really travels in
  // both directions. With "abcdef" and "<" it becomes "ab<", and rest is 6 - 2 = 4.
  void Split(const RawUTF8& text, RawUTF8& head, Out<int32_t> rest) override {
    head = text.substr(0, 2) + head;
    rest = int32_t(text.size()) - 2;
  }
  TAddress Move(const TAddress& from, std::vector<TAddress>& history) override {
    history.push_back(from);
    return {from.Street + "!", from.Number + 1, {}};
  }
  void Reset() override { resets++; }
  RawUTF8 Echo(const RawUTF8& s) override { return s + s; }
  int32_t Version() noexcept override { return 7; }
  // Reset returns nothing, so this counter is the evidence that the call arrived.
  int resets = 0;
};

TEST(KavRtti, InterfaceDescriptorDeducesPassingModes) {
  const TInterfaceInfo* info = TypeInfo<ISample>()->InterfaceType();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->Name, "ISample");
  EXPECT_EQ(info->UnitName, "TestUnit");
  EXPECT_EQ(GUIDToText(info->IID), "{11223344-5566-7788-99AA-BBCCDDEEFF00}");
  ASSERT_NE(info->Parent, nullptr);
  EXPECT_EQ(info->Parent->Name, "IInvokable");
  ASSERT_NE(info->Parent->Parent, nullptr);
  EXPECT_EQ(info->Parent->Parent->Name, "IInterface");
  EXPECT_EQ(info->Parent->Parent->Parent, nullptr);
  EXPECT_TRUE(info->Parent->Methods.empty());
  EXPECT_TRUE(info->Parent->IID.IsNull());
  // The smart pointer and the interface itself share one descriptor, so either may be used in a
  // signature.
  EXPECT_EQ(TypeInfo<IPtr<ISample>>(), TypeInfo<ISample>());
  EXPECT_EQ(TypeInfo<ISample>()->Kind, TTypeKind::tkInterface);

  ASSERT_EQ(info->Methods.size(), 4u);
  const TMethodInfo& add = info->Methods[0];
  EXPECT_EQ(add.Name, "Add");
  ASSERT_EQ(add.Params.size(), 2u);
  EXPECT_EQ(add.Params[1].Name, "b");
  EXPECT_EQ(add.Params[1].Mode, TParamMode::pmValue);
  EXPECT_EQ(add.Result, TypeInfo<int32_t>());

  // FindMethod ignores case and returns a pointer to the entry.
  const TMethodInfo& split = *info->FindMethod("SPLIT");
  EXPECT_EQ(split.Params[0].Mode, TParamMode::pmConst);
  EXPECT_EQ(split.Params[1].Mode, TParamMode::pmVar);
  EXPECT_EQ(split.Params[2].Mode, TParamMode::pmOut);
  // The Out wrapper shows only in the mode; the type is that of the wrapped value.
  EXPECT_EQ(split.Params[2].Type, TypeInfo<int32_t>());
  // A method returning void has a null Result, which means that its argument array has no slot for
  // one.
  EXPECT_EQ(split.Result, nullptr);
  EXPECT_EQ(info->Methods[2].Params[1].Type, TypeInfo<std::vector<TAddress>>());
  EXPECT_EQ(info->Methods[2].Result, TypeInfo<TAddress>());
  EXPECT_TRUE(info->Methods[3].Params.empty());
}

TEST(KavRtti, InvokeMethodsFromArgumentSlots) {
  // This pointer holds the object for the whole test, while obj is a plain reference that depends
  // on it.
  IPtr<ISampleEx> keep(new TSample);
  TObject& obj = *keep->InterfaceObject();
  const TInterfaceInfo* info = TypeInfo<ISample>()->InterfaceType();

  // Slots built generically from the descriptors, as a service executor does.
  const TMethodInfo& split = info->Methods[1];
  std::vector<std::unique_ptr<TTypedValue>> slots;
  for (const TParamInfo& p : split.Params) slots.push_back(std::make_unique<TTypedValue>(p.Type));
  slots[0]->As<RawUTF8>() = "abcdef";
  slots[1]->As<RawUTF8>() = "<";
  // The array holds the addresses of the values, in parameter order. Each address must point to a
  // value of exactly the described type, since a void pointer carries no type of its own.
  void* args[] = {slots[0]->Data(), slots[1]->Data(), slots[2]->Data()};
  split.Invoke(obj, args);
  EXPECT_EQ(slots[1]->As<RawUTF8>(), "ab<");
  EXPECT_EQ(slots[2]->As<int32_t>(), 4);

  int32_t a = 2, b = 40, result = 0;
  // The address of the result follows the last parameter, so a method with two parameters and a
  // result needs three entries.
  void* addArgs[] = {&a, &b, &result};
  info->Methods[0].Invoke(obj, addArgs);
  EXPECT_EQ(result, 42);

  TAddress from{"Elm", 1, {}}, moved;
  std::vector<TAddress> history;
  void* moveArgs[] = {&from, &history, &moved};
  info->Methods[2].Invoke(obj, moveArgs);
  EXPECT_EQ(moved.Street, "Elm!");
  EXPECT_EQ(history.size(), 1u);

  // With neither parameters nor a result there is nothing to read, so the array may be null.
  info->Methods[3].Invoke(obj, nullptr);
  EXPECT_EQ(static_cast<TSample&>(obj).resets, 1);

  // A method of the derived interface, reached through the class table.
  const TInterfaceInfo* ex = TypeInfo<ISampleEx>()->InterfaceType();
  EXPECT_TRUE(ex->InheritsFrom(info));
  RawUTF8 s = "ha", echoed;
  void* echoArgs[] = {&s, &echoed};
  // An interface lists only its own methods, so index 0 is Echo here, while Add stays at index 0
  // of ISample.
  ex->Methods[0].Invoke(obj, echoArgs);
  EXPECT_EQ(echoed, "haha");
  int32_t version = 0;
  void* versionArgs[] = {&version};
  ex->Methods[1].Invoke(obj, versionArgs);
  EXPECT_EQ(version, 7);
  EXPECT_TRUE(TSample::StaticClassInfo().Implements(*info));

  // An object that does not implement the interface is refused.
  TPersistent other;
  EXPECT_THROW(info->Methods[3].Invoke(other, nullptr), EKavException);
}

struct TUndescribed {
  int x;
};
static_assert(!HasTypeInfo<TUndescribed>, "an undescribed type has no descriptor");
static_assert(!HasTypeInfo<std::vector<TUndescribed>>, "nor has an array of it");
static_assert(!HasTypeInfo<std::unique_ptr<TAddress>>, "owned pointers are for classes only");
// Arrays may be nested, as long as the innermost element has a descriptor.
static_assert(HasTypeInfo<std::vector<std::vector<TAddress>>>);

struct TPoint {
  int32_t X = 0, Y = 0;
};
KAV_RECORD(TPoint, X, Y);
// Overrides the name built from the element, which would have been TPointDynArray.
KAV_DYNARRAY_NAME(TPoint, TPointArray);
KAV_ENUM(TFlag, uint8_t, fA, fB);
using TFlagSet = TSet<TFlag>;
// Overrides the default set name, which for TColor is TColors and so here would follow as TFlags.
KAV_SET_NAME(TFlag, TFlagSet);

TEST(KavRtti, DescriptorsCanBeRenamed) {
  EXPECT_EQ(TypeInfo<std::vector<TPoint>>()->Name, "TPointArray");
  EXPECT_EQ(TypeInfo<std::vector<TPoint>>()->ElementType(), TypeInfo<TPoint>());
  EXPECT_EQ(TypeInfo<TFlagSet>()->Name, "TFlagSet");
  // Renaming a set changes nothing else: it still shares the data of its enumeration.
  EXPECT_EQ(TypeInfo<TFlagSet>()->Enum, TypeInfo<TFlag>()->Enum);
  // A plain record needs no construction: not managed.
  EXPECT_FALSE(TypeInfo<TPoint>()->IsManaged);
  EXPECT_TRUE(TypeInfo<TPoint>()->Record->ManagedFields.empty());
}

struct TCallContext {
  RawUTF8 Answer;
};

class TServer : public TObject {
  KAV_CLASS(TServer, TObject, "TestUnit")
 public:
  // Taking an argument leaves the class without a default constructor, so no instance can be made
  // from its description alone.
  explicit TServer(int) {}
  void TimeStamp(TCallContext& ctxt) { ctxt.Answer = "1234"; }
  static void Publish(TClassPublisher<TServer>& p) { p.Method("TimeStamp", &Self::TimeStamp); }
};

// The default constructor gives this class a factory although its parent has none. Only Flush is
// published here; TimeStamp comes from the parent.
class TBiggerServer : public TServer {
  KAV_CLASS(TBiggerServer, TServer, "TestUnit")
 public:
  TBiggerServer() : TServer(0) {}
  void Flush(TCallContext& ctxt) { ctxt.Answer = "flushed"; }
  static void Publish(TClassPublisher<TBiggerServer>& p) { p.Method("Flush", &Self::Flush); }
};

// The pure virtual Area makes the class abstract, so its Factory is null.
class TAbstractShape : public TObject {
  KAV_CLASS(TAbstractShape, TObject, "TestUnit")
 public:
  virtual int Area() const = 0;
};

TEST(KavRtti, PublishedMethodsAndFactories) {
  const TClassInfo& cls = TBiggerServer::StaticClassInfo();
  ASSERT_EQ(cls.Methods.size(), 1u);
  const TPublishedMethodInfo* ts = cls.FindMethod("timestamp");  // found in the parent
  ASSERT_NE(ts, nullptr);
  TBiggerServer server;
  TCallContext ctxt;
  ts->Invoke(server, ctxt);
  EXPECT_EQ(ctxt.Answer, "1234");
  cls.FindMethod("Flush")->Invoke(server, ctxt);
  EXPECT_EQ(ctxt.Answer, "flushed");
  RawUTF8 wrong;
  // The context is checked against the parameter type of the method, so passing a text where
  // TCallContext is expected throws.
  EXPECT_THROW(ts->Invoke(server, wrong), EKavException);
  // The search goes up to parents and not down to derived classes.
  EXPECT_EQ(TServer::StaticClassInfo().FindMethod("Flush"), nullptr);
  // Classes without a default constructor, or abstract, have no factory.
  EXPECT_EQ(TServer::StaticClassInfo().CreateInstance(), nullptr);
  EXPECT_EQ(TAbstractShape::StaticClassInfo().Factory, nullptr);
  EXPECT_NE(cls.CreateInstance(), nullptr);
}

TEST(KavRtti, GUIDText) {
  TGUID g;
  // Braces are optional when reading and digits may be in either case, but the text written has
  // braces and capitals.
  EXPECT_TRUE(TextToGUID("{9a60c8ed-ceb2-4e09-87d4-4a16f496e5fe}", g));
  EXPECT_EQ(GUIDToText(g), "{9A60C8ED-CEB2-4E09-87D4-4A16F496E5FE}");
  EXPECT_TRUE(TextToGUID("9A60C8ED-CEB2-4E09-87D4-4A16F496E5FE", g));
  EXPECT_EQ(g, KavGUID("{9A60C8ED-CEB2-4E09-87D4-4A16F496E5FE}"));
  // Among the faults are a last group one digit short, an underscore in place of a dash, and a G,
  // which is not a hexadecimal digit.
  const char* bad[] = {"", "{9A60C8ED-CEB2-4E09-87D4-4A16F496E5F}",
                       "{9A60C8ED_CEB2-4E09-87D4-4A16F496E5FE}",
                       "{9A60C8ED-CEB2-4E09-87D4-4A16F496E5FG}"};
  for (const char* text : bad) EXPECT_FALSE(TextToGUID(text, g)) << text;
}

}  // namespace kav_test
