// Type descriptors, the builders: the templates and macros that describe a
// type once (KAV_ENUM, KAV_RECORD, KAV_CLASS with KAV_PUBLISH or
// TClassPublisher, KAV_INTERFACE with KAV_METHOD), and the descriptors of the
// templates over described types (std::vector<T>, std::unique_ptr<C>, TSet<E>).
// The structures they fill are in core/KavRttiInfo.h.
//
// Thread safety: each descriptor is built inside a function-local static on
// first use, so concurrent first uses build it once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/KavRttiInfo.h"

namespace kav {

// ---------------------------------------------------------------------------
// Building descriptors (used by the macros and the templates below)
// ---------------------------------------------------------------------------
namespace rtti {

// Builds a descriptor on the heap; descriptors live until the process ends.
TTypeInfo* NewTypeInfo(TTypeKind kind, std::string name);
TEnumInfo* NewEnumInfo(std::string name, std::string_view commaSeparatedNames);
TRecordInfo* NewRecordInfo();
TClassInfo* NewClassInfo(std::string name, std::string unitName, const TClassInfo* parent);
TInterfaceInfo* NewInterfaceInfo(std::string name, std::string unitName, const TGUID& iid,
                                 const TInterfaceInfo* parent);
// Finishes a class: computes AllProps, registers the class by name.
void FinishClassInfo(TClassInfo* cls);
// Finishes a record: managed fields in offset order.
void FinishRecordInfo(TRecordInfo* rec);
// Name of std::vector<T> from the element's name: "TIntegerDynArray"...
std::string DynArrayName(std::string_view elementName);
[[noreturn]] void RaiseError(const std::string& message);
// A copy of a descriptor under another name (a distinct identity).
const TTypeInfo* RenamedType(const TTypeInfo& base, std::string name);

template <class T>
struct ValueOps {
  static void Construct(void* p) { new (p) T(); }
  static void Destroy(void* p) { static_cast<T*>(p)->~T(); }
  static void Copy(void* d, const void* s) { *static_cast<T*>(d) = *static_cast<const T*>(s); }
  static void Move(void* d, void* s) { *static_cast<T*>(d) = std::move(*static_cast<T*>(s)); }
  static bool Equals(const void* a, const void* b) {
    return *static_cast<const T*>(a) == *static_cast<const T*>(b);
  }
};

// Copy assignment and == that also look inside std::vector, whose own traits
// claim support even when the element has none.
template <class T>
struct IsCopyable
    : std::bool_constant<std::is_copy_assignable_v<T> && std::is_copy_constructible_v<T>> {};
template <class T, class A>
struct IsCopyable<std::vector<T, A>> : IsCopyable<T> {};
template <class T>
struct IsComparable : std::bool_constant<std::equality_comparable<T>> {};
template <class T, class A>
struct IsComparable<std::vector<T, A>> : IsComparable<T> {};

template <class T>
TTypeOps MakeOps() {
  TTypeOps ops;
  if constexpr (std::is_default_constructible_v<T>) ops.Construct = &ValueOps<T>::Construct;
  if constexpr (std::is_destructible_v<T>) ops.Destroy = &ValueOps<T>::Destroy;
  if constexpr (IsCopyable<T>::value) ops.Copy = &ValueOps<T>::Copy;
  if constexpr (std::is_move_assignable_v<T>) ops.Move = &ValueOps<T>::Move;
  if constexpr (IsComparable<T>::value) ops.Equals = &ValueOps<T>::Equals;
  return ops;
}

// A new descriptor with size, alignment and operations of T.
template <class T>
TTypeInfo* NewValueType(TTypeKind kind, std::string name) {
  TTypeInfo* t = NewTypeInfo(kind, std::move(name));
  t->Size = sizeof(T);
  t->Align = alignof(T);
  t->Ops = MakeOps<T>();
  t->IsManaged = !std::is_trivially_destructible_v<T>;
  return t;
}

template <class T>
constexpr TOrdType OrdTypeOf() {
  constexpr bool s = std::is_signed_v<T>;
  if constexpr (sizeof(T) == 1)
    return s ? TOrdType::otSByte : TOrdType::otUByte;
  else if constexpr (sizeof(T) == 2)
    return s ? TOrdType::otSWord : TOrdType::otUWord;
  else if constexpr (sizeof(T) == 4)
    return s ? TOrdType::otSLong : TOrdType::otULong;
  else
    return s ? TOrdType::otSQWord : TOrdType::otUQWord;
}

// --- enumerations --------------------------------------------------------
template <class E>
const TTypeInfo& EnumType(const char* name, const char* names) {
  static_assert(std::is_enum_v<E>);
  static const TTypeInfo* info = [&] {
    TTypeInfo* t = NewValueType<E>(TTypeKind::tkEnumeration, name);
    t->OrdType = OrdTypeOf<std::underlying_type_t<E>>();
    t->Enum = NewEnumInfo(name, names);
    return t;
  }();
  return *info;
}

// --- records -------------------------------------------------------------
template <class R>
class TRecordBuilder {
 public:
  explicit TRecordBuilder(const char* name) {
    static_assert(std::is_default_constructible_v<R>, "a record must be default-constructible");
    fType = NewValueType<R>(TTypeKind::tkRecord, name);
    fInfo = NewRecordInfo();
    fType->Record = fInfo;
  }
  template <class F>
  TRecordBuilder& Field(const char* name, F R::*member) {
    // The offset is measured on a real instance: valid for any layout.
    const R sample{};
    const auto* base = reinterpret_cast<const char*>(&sample);
    const auto* field = reinterpret_cast<const char*>(&(sample.*member));
    fInfo->Fields.push_back({name, TypeInfo<F>(), uint32_t(field - base)});
    return *this;
  }
  const TTypeInfo* Build() {
    FinishRecordInfo(fInfo);
    return fType;
  }

 private:
  TTypeInfo* fType;
  TRecordInfo* fInfo;
};

// --- dynamic arrays --------------------------------------------------------
template <class V>
struct VectorOps {
  using E = typename V::value_type;
  static size_t Count(const void* a) { return static_cast<const V*>(a)->size(); }
  static size_t Capacity(const void* a) { return static_cast<const V*>(a)->capacity(); }
  static void Reserve(void* a, size_t n) { static_cast<V*>(a)->reserve(n); }
  static void Resize(void* a, size_t n) { static_cast<V*>(a)->resize(n); }
  static void* Item(void* a, size_t i) { return &(*static_cast<V*>(a))[i]; }
  static void* Insert(void* a, size_t i) {
    V& v = *static_cast<V*>(a);
    return &*v.insert(v.begin() + ptrdiff_t(i), E());
  }
  static void Delete(void* a, size_t i) {
    V& v = *static_cast<V*>(a);
    v.erase(v.begin() + ptrdiff_t(i));
  }
  static void Clear(void* a) { static_cast<V*>(a)->clear(); }
};

template <class T>
struct IsOwnedObject : std::false_type {};
template <class C>
struct IsOwnedObject<std::unique_ptr<C>> : std::is_base_of<TObject, C> {};

template <class T>
const TTypeInfo& DynArrayType() {
  static const TTypeInfo* info = [] {
    using V = std::vector<T>;
    const TTypeInfo* element = TypeInfo<T>();  // requires the element to be described
    TTypeInfo* t = NewValueType<V>(TTypeKind::tkDynArray, DynArrayName(element->Name));
    static const TDynArrayOps ops{&VectorOps<V>::Count,   &VectorOps<V>::Capacity,
                                  &VectorOps<V>::Reserve, &VectorOps<V>::Resize,
                                  &VectorOps<V>::Item,    &VectorOps<V>::Insert,
                                  &VectorOps<V>::Delete,  &VectorOps<V>::Clear};
    t->DynArray = &ops;
    t->ElementGetter = &TypeInfo<T>;
    t->IsObjArray = IsOwnedObject<T>::value;
    return t;
  }();
  return *info;
}

// --- classes ---------------------------------------------------------------
template <class C>
const TClassInfo* ClassOf() {
  return &C::StaticClassInfo();
}

template <class C>
TObject* InlineObjectAt(void* p) {
  return static_cast<TObject*>(static_cast<C*>(p));
}
template <class C>
TObject* OwnedObjectAt(void* p) {
  return static_cast<std::unique_ptr<C>*>(p)->get();
}
template <class C>
void ResetOwnedObject(void* p, TObject* o) {
  static_cast<std::unique_ptr<C>*>(p)->reset(static_cast<C*>(o));
}

// TypeInfo<C>(): the object itself as storage.
template <class C>
const TTypeInfo& InlineClassType(const char* name) {
  static const TTypeInfo* info = [&] {
    TTypeInfo* t = NewValueType<C>(TTypeKind::tkClass, name);
    t->ClassStorage = TClassStorage::csInline;
    t->ClassGetter = &ClassOf<C>;
    t->ObjectAt = &InlineObjectAt<C>;
    t->IsManaged = true;
    return t;
  }();
  return *info;
}

// TypeInfo<std::unique_ptr<C>>(): an owned, possibly null, object.
template <class C>
const TTypeInfo& OwnedClassType() {
  static const TTypeInfo* info = [] {
    const TTypeInfo* inlineType = TypeInfo<C>();
    TTypeInfo* t = NewValueType<std::unique_ptr<C>>(TTypeKind::tkClass, inlineType->Name);
    t->ClassStorage = TClassStorage::csOwned;
    t->ClassGetter = &ClassOf<C>;
    t->ObjectAt = &OwnedObjectAt<C>;
    t->ResetObject = &ResetOwnedObject<C>;
    t->Ops.Copy = nullptr;
    t->Ops.Equals = nullptr;
    return t;
  }();
  return *info;
}

template <class C, class M>
class TFieldAccess final : public TPropAccess {
 public:
  explicit TFieldAccess(M C::*member) : fMember(member) { Writable = IsCopyable<M>::value; }
  void* FieldAddress(TObject* o) const override { return &(static_cast<C*>(o)->*fMember); }
  void Get(const TObject* o, void* dst) const override {
    if constexpr (IsCopyable<M>::value) *static_cast<M*>(dst) = static_cast<const C*>(o)->*fMember;
  }
  bool Set(TObject* o, const void* src) const override {
    if constexpr (IsCopyable<M>::value) {
      static_cast<C*>(o)->*fMember = *static_cast<const M*>(src);
      return true;
    } else {
      return false;
    }
  }

 private:
  M C::*fMember;
};

template <class C, class M>
class TOwnedFieldAccess final : public TPropAccess {  // std::unique_ptr members: no copy
 public:
  explicit TOwnedFieldAccess(M C::*member) : fMember(member) { Writable = false; }
  void* FieldAddress(TObject* o) const override { return &(static_cast<C*>(o)->*fMember); }
  void Get(const TObject*, void*) const override {}
  bool Set(TObject*, const void*) const override { return false; }

 private:
  M C::*fMember;
};

template <class C, class T, class G, class S>
class TMethodAccess final : public TPropAccess {
 public:
  TMethodAccess(G getter, S setter) : fGetter(getter), fSetter(setter) {
    ReadsField = std::is_member_object_pointer_v<G>;
    WritesField = std::is_member_object_pointer_v<S>;
    Writable = !std::is_same_v<S, std::nullptr_t>;
  }
  void* FieldAddress(TObject* o) const override {
    if constexpr (std::is_member_object_pointer_v<G>)
      return &(static_cast<C*>(o)->*fGetter);
    else
      return nullptr;
  }
  void Get(const TObject* o, void* dst) const override {
    const C* c = static_cast<const C*>(o);
    if constexpr (std::is_member_object_pointer_v<G>)
      *static_cast<T*>(dst) = c->*fGetter;
    else
      *static_cast<T*>(dst) = (c->*fGetter)();
  }
  bool Set(TObject* o, const void* src) const override {
    C* c = static_cast<C*>(o);
    const T& v = *static_cast<const T*>(src);
    if constexpr (std::is_same_v<S, std::nullptr_t>)
      return false;
    else if constexpr (std::is_member_object_pointer_v<S>)
      c->*fSetter = v;
    else
      (c->*fSetter)(v);
    return true;
  }

 private:
  G fGetter;
  S fSetter;
};

template <class C, class A>
class TPublishedMethod final : public TPublishedMethodAccess {
 public:
  explicit TPublishedMethod(void (C::*m)(A&)) : fMethod(m) {}
  void Invoke(TObject& o, void* arg) const override {
    (static_cast<C&>(o).*fMethod)(*static_cast<A*>(arg));
  }

 private:
  void (C::*fMethod)(A&);
};

template <class C, class I>
void* CastToInterface(TObject* o) {
  return static_cast<I*>(static_cast<C*>(o));
}

template <class I>
const TInterfaceInfo* InterfaceOf();

template <class T>
struct GetterValue;
template <class C, class T>
struct GetterValue<T C::*> {
  using type = T;
};
template <class C, class T>
struct GetterValue<T (C::*)() const> {
  using type = std::remove_cvref_t<T>;
};
template <class C, class T>
struct GetterValue<T (C::*)() const noexcept> {
  using type = std::remove_cvref_t<T>;
};

}  // namespace rtti

// Lists the published properties, methods and interfaces of class C, in
// declaration order. Each modifier (Width, Unique, Default) applies to the
// property added last.
template <class C>
class TClassPublisher {
 public:
  explicit TClassPublisher(TClassInfo* cls) : fClass(cls) {}

  // A property read and written directly from a member.
  template <class M, class Owner>
  TClassPublisher& Field(const char* name, M Owner::*member) {
    static_assert(std::is_base_of_v<Owner, C>, "the member must belong to the class");
    auto& p = Add(name, TypeInfo<M>());
    if constexpr (rtti::IsOwnedObject<M>::value)
      p.Access = std::make_unique<rtti::TOwnedFieldAccess<C, M>>(member);
    else
      p.Access = std::make_unique<rtti::TFieldAccess<C, M>>(member);
    return *this;
  }
  // A property read through a getter (or a member) and written through a
  // setter (or a member); pass nullptr as setter for a read-only property.
  template <class G, class S>
  TClassPublisher& Property(const char* name, G getter, S setter) {
    using T = typename rtti::GetterValue<G>::type;
    auto& p = Add(name, TypeInfo<T>());
    p.Access = std::make_unique<rtti::TMethodAccess<C, T, G, S>>(getter, setter);
    return *this;
  }
  // The index specifier of the last property (the field width).
  TClassPublisher& Width(int32_t width) {
    Last().Index = width;
    return *this;
  }
  // The last property is declared not stored: a unique field.
  TClassPublisher& Unique() {
    Last().Stored = false;
    return *this;
  }
  // Declared default of the last (ordinal) property.
  TClassPublisher& Default(int64_t value) {
    Last().Default = value;
    return *this;
  }
  // A published method taking one argument by reference.
  template <class A, class Owner>
  TClassPublisher& Method(const char* name, void (Owner::*method)(A&)) {
    static_assert(std::is_base_of_v<Owner, C>, "the method must belong to the class");
    TPublishedMethodInfo m;
    m.Name = name;
    m.ArgKey = TypeKey<A>();
    m.Access = std::make_unique<rtti::TPublishedMethod<C, A>>(static_cast<void (C::*)(A&)>(method));
    fClass->Methods.push_back(std::move(m));
    return *this;
  }
  // The class implements interface I (its ancestors follow automatically).
  template <class I>
  TClassPublisher& Implements() {
    static_assert(std::is_base_of_v<I, C>, "the class does not derive from this interface");
    fClass->Interfaces.push_back({rtti::InterfaceOf<I>(), &rtti::CastToInterface<C, I>});
    return *this;
  }
  // Replaces the default virtual constructor.
  TClassPublisher& Factory(std::unique_ptr<TObject> (*factory)()) {
    fClass->Factory = factory;
    return *this;
  }

 private:
  TPropInfo& Add(const char* name, const TTypeInfo* type) {
    TPropInfo& p = fClass->Props.emplace_back();
    p.Name = name;
    p.Type = type;
    p.Owner = fClass;
    return p;
  }
  TPropInfo& Last() {
    if (fClass->Props.empty()) rtti::RaiseError(fClass->Name + ": no property to modify");
    return fClass->Props.back();
  }
  TClassInfo* fClass;
};

namespace rtti {
template <class C>
std::unique_ptr<TObject> DefaultFactory() {
  return std::unique_ptr<TObject>(new C());
}

template <class C, class P>
const TClassInfo* BuildClassInfo(const char* name, const char* unitName) {
  static_assert(std::is_base_of_v<P, C>, "KAV_CLASS: the parent must be a base of the class");
  static_assert(!std::is_same_v<C, P>, "KAV_CLASS: a class cannot be its own parent");
  TClassInfo* cls = NewClassInfo(name, unitName, &P::StaticClassInfo());
  cls->TypeGetter = &TypeInfo<C>;
  if constexpr (std::is_default_constructible_v<C> && !std::is_abstract_v<C>)
    cls->Factory = &DefaultFactory<C>;
  TClassPublisher<C> publisher(cls);
  if constexpr (requires(TClassPublisher<C> & p) { C::Publish(p); }) C::Publish(publisher);
  FinishClassInfo(cls);
  return cls;
}
}  // namespace rtti

// Descriptors of templates over described types.
template <class T>
requires HasTypeInfo<T> &&(!std::is_same_v<T, bool>)  // std::vector<bool> is no array of bool
    const TTypeInfo& KavTypeInfo(TypeTag<std::vector<T>>) {
  return rtti::DynArrayType<T>();
}
template <class C>
requires std::is_base_of_v<TObject, C> && HasTypeInfo<C>
const TTypeInfo& KavTypeInfo(TypeTag<std::unique_ptr<C>>) { return rtti::OwnedClassType<C>(); }

// Sets: TSet<E> itself is a structure of core/KavRttiInfo.h.
namespace rtti {
template <class E>
const TTypeInfo& SetType(std::string name) {
  static const TTypeInfo* info = [&] {
    const TTypeInfo* element = TypeInfo<E>();
    TTypeInfo* t =
        NewValueType<TSet<E>>(TTypeKind::tkSet, name.empty() ? element->Name + "s" : name);
    t->OrdType = OrdTypeOf<typename TSet<E>::Mask>();
    t->Enum = element->Enum;
    return t;
  }();
  return *info;
}
}  // namespace rtti

// TSet<E> is named after its enumeration plus "s" ("TColors"); KAV_SET_NAME
// gives it another name.
template <class E>
requires std::is_enum_v<E> && HasTypeInfo<E>
const TTypeInfo& KavTypeInfo(TypeTag<TSet<E>>) { return rtti::SetType<E>(""); }

// ---------------------------------------------------------------------------
// Interface methods
// ---------------------------------------------------------------------------
namespace rtti {

template <class P>
struct ParamTraits {  // by value
  using Storage = std::remove_cv_t<P>;
  static constexpr TParamMode Mode = TParamMode::pmValue;
  static P Pass(void* slot) { return *static_cast<Storage*>(slot); }
};
template <class T>
struct ParamTraits<const T&> {
  using Storage = std::remove_cv_t<T>;
  static constexpr TParamMode Mode = TParamMode::pmConst;
  static const T& Pass(void* slot) { return *static_cast<const Storage*>(slot); }
};
template <class T>
struct ParamTraits<T&> {
  using Storage = T;
  static constexpr TParamMode Mode = TParamMode::pmVar;
  static T& Pass(void* slot) { return *static_cast<T*>(slot); }
};
template <class T>
struct ParamTraits<Out<T>> {
  using Storage = T;
  static constexpr TParamMode Mode = TParamMode::pmOut;
  static Out<T> Pass(void* slot) { return Out<T>(*static_cast<T*>(slot)); }
};
template <class T>
struct ParamTraits<T&&> {
  static_assert(sizeof(T) == 0, "rvalue reference parameters cannot be described");
};
template <class T>
struct ParamTraits<T*> {
  static_assert(sizeof(T) == 0,
                "pointer parameters cannot be described: use T&, const T& or Out<T>");
};

template <class M>
struct MethodTraits;
template <class C, class R, class... A>
struct MethodTraits<R (C::*)(A...)> {
  using Class = C;
  using Result = R;
  static constexpr size_t Arity = sizeof...(A);
};
template <class C, class R, class... A>
struct MethodTraits<R (C::*)(A...) noexcept> : MethodTraits<R (C::*)(A...)> {};

template <auto M, class C, class R, class... A, size_t... I>
void CallThunk(void* self, void* const* args, std::index_sequence<I...>) {
  C* obj = static_cast<C*>(self);
  if constexpr (std::is_void_v<R>) {
    (obj->*M)(ParamTraits<A>::Pass(args[I])...);
  } else {
    *static_cast<R*>(args[sizeof...(A)]) = (obj->*M)(ParamTraits<A>::Pass(args[I])...);
  }
}

template <auto M, class C, class R, class... A>
void MethodThunk(void* self, void* const* args) {
  CallThunk<M, C, R, A...>(self, args, std::index_sequence_for<A...>{});
}

template <auto M, class C, class R, class... A>
void FillMethodFrom(TMethodInfo& m) {
  static_assert(!std::is_reference_v<R>, "a method result cannot be a reference");
  m.Thunk = &MethodThunk<M, C, R, A...>;
  (m.Params.push_back({"", ParamTraits<A>::Mode, TypeInfo<typename ParamTraits<A>::Storage>()}),
   ...);
  if constexpr (!std::is_void_v<R>) m.Result = TypeInfo<R>();
}
template <auto M, class C, class R, class... A>
void FillMethod(TMethodInfo& m, R (C::*)(A...)) {
  FillMethodFrom<M, C, R, A...>(m);
}
template <auto M, class C, class R, class... A>
void FillMethod(TMethodInfo& m, R (C::*)(A...) noexcept) {
  FillMethodFrom<M, C, R, A...>(m);
}

template <class I, class P>
void* InterfaceToParent(void* self) {
  return static_cast<P*>(static_cast<I*>(self));
}

template <class I>
const TTypeInfo& InterfaceType(const char* name);

template <class I, class P>
class TInterfaceBuilder {
 public:
  TInterfaceBuilder(const char* name, const TGUID& iid, const char* unitName) {
    static_assert(std::is_base_of_v<P, I> && !std::is_same_v<P, I>,
                  "KAV_INTERFACE: the parent must be a base of the interface");
    fInfo = NewInterfaceInfo(name, unitName, iid, InterfaceOf<P>());
    fInfo->TypeGetter = &TypeInfo<I>;
    fInfo->ToParent = &InterfaceToParent<I, P>;
  }
  // Adds method M with one name per parameter.
  template <auto M, class... Names>
  TInterfaceBuilder& AddMethod(const char* name, const Names&... argNames) {
    using Traits = MethodTraits<decltype(M)>;
    static_assert(std::is_same_v<typename Traits::Class, I>,
                  "the method must be declared by this interface (not inherited, not const)");
    static_assert(sizeof...(Names) == Traits::Arity, "give exactly one name per parameter");
    TMethodInfo& m = fInfo->Methods.emplace_back();
    m.Name = name;
    m.Owner = fInfo;
    FillMethod<M>(m, M);
    size_t i = 0;
    ((m.Params[i++].Name = argNames), ...);
    return *this;
  }
  const TInterfaceInfo* Build() { return fInfo; }

 private:
  TInterfaceInfo* fInfo;
};

}  // namespace rtti

// ---------------------------------------------------------------------------
// Description macros
// ---------------------------------------------------------------------------

// Applies m(ctx, x) to each further argument (up to 256).
#define KAV_PP_PARENS ()
#define KAV_PP_EXPAND(...) \
  KAV_PP_EXPAND3(KAV_PP_EXPAND3(KAV_PP_EXPAND3(KAV_PP_EXPAND3(__VA_ARGS__))))
#define KAV_PP_EXPAND3(...) \
  KAV_PP_EXPAND2(KAV_PP_EXPAND2(KAV_PP_EXPAND2(KAV_PP_EXPAND2(__VA_ARGS__))))
#define KAV_PP_EXPAND2(...) \
  KAV_PP_EXPAND1(KAV_PP_EXPAND1(KAV_PP_EXPAND1(KAV_PP_EXPAND1(__VA_ARGS__))))
#define KAV_PP_EXPAND1(...) __VA_ARGS__
#define KAV_PP_FOR_EACH(m, ctx, ...) \
  __VA_OPT__(KAV_PP_EXPAND(KAV_PP_FOR_EACH_HELPER(m, ctx, __VA_ARGS__)))
#define KAV_PP_FOR_EACH_HELPER(m, ctx, a, ...) \
  m(ctx, a) __VA_OPT__(KAV_PP_FOR_EACH_AGAIN KAV_PP_PARENS(m, ctx, __VA_ARGS__))
#define KAV_PP_FOR_EACH_AGAIN() KAV_PP_FOR_EACH_HELPER

// Declares enumeration Name with the given ordinal type and values (ordinals
// 0, 1, 2... in order), and its descriptor. Use at namespace scope.
#define KAV_ENUM(Name, OrdType, ...)   \
  enum Name : OrdType { __VA_ARGS__ }; \
  KAV_ENUM_NAMES(Name, __VA_ARGS__)

// Describes an enumeration declared elsewhere (scoped or not), listing every
// value in ordinal order. Use at namespace scope, in the enumeration's namespace.
#define KAV_ENUM_NAMES(Name, ...)                                        \
  [[maybe_unused]] constexpr size_t KavEnumCount(::kav::TypeTag<Name>) { \
    using enum Name;                                                     \
    return std::array{__VA_ARGS__}.size();                               \
  }                                                                      \
  inline const ::kav::TTypeInfo& KavTypeInfo(::kav::TypeTag<Name>) {     \
    return ::kav::rtti::EnumType<Name>(#Name, #__VA_ARGS__);             \
  }

// Gives the set type TSet<Enum> the name Name: `using TColors2 = TSet<TColor>;
// KAV_SET_NAME(TColor, TColors2);`. Use in the enumeration's namespace.
#define KAV_SET_NAME(Enum, Name)                                                  \
  inline const ::kav::TTypeInfo& KavTypeInfo(::kav::TypeTag<::kav::TSet<Enum>>) { \
    return ::kav::rtti::SetType<Enum>(#Name);                                     \
  }

// Describes the plain struct Name and its fields, listed once by member name.
// Use at namespace scope, in the struct's namespace.
#define KAV_RECORD_FIELD(R, f) .Field(#f, &R::f)
#define KAV_RECORD(Name, ...)                                                                      \
  inline const ::kav::TTypeInfo& KavTypeInfo(::kav::TypeTag<Name>) {                               \
    static const ::kav::TTypeInfo* info = ::kav::rtti::TRecordBuilder<Name>(#Name)                 \
                                              KAV_PP_FOR_EACH(KAV_RECORD_FIELD, Name, __VA_ARGS__) \
                                                  .Build();                                        \
    return *info;                                                                                  \
  }

// Names std::vector<Element> Name instead of the default ("TElementDynArray").
#define KAV_DYNARRAY_NAME(ElementType, ArrayName)                                        \
  inline const ::kav::TTypeInfo& KavTypeInfo(::kav::TypeTag<std::vector<ElementType>>) { \
    static const ::kav::TTypeInfo* info =                                                \
        ::kav::rtti::RenamedType(::kav::rtti::DynArrayType<ElementType>(), #ArrayName);  \
    return *info;                                                                        \
  }

// Inside the body of a TObject descendant: its name, parent and declaring unit
// (what follows the macro is public).
// Publishes nothing by itself; add KAV_PUBLISH(...) or a static
// `void Publish(kav::TClassPublisher<Self>& p)` listing the properties.
#define KAV_CLASS(Name, Parent, UnitName)                                           \
 public:                                                                            \
  using Self = Name;                                                                \
  using Inherited = Parent;                                                         \
  static const ::kav::TClassInfo& StaticClassInfo() {                               \
    static const ::kav::TClassInfo* info =                                          \
        ::kav::rtti::BuildClassInfo<Name, Parent>(#Name, UnitName);                 \
    return *info;                                                                   \
  }                                                                                 \
  const ::kav::TClassInfo& ClassInfo() const override { return StaticClassInfo(); } \
  friend const ::kav::TTypeInfo& KavTypeInfo(::kav::TypeTag<Name>) {                \
    return ::kav::rtti::InlineClassType<Name>(#Name);                               \
  }                                                                                 \
                                                                                    \
 private:                                                                           \
  static inline const bool fKavRegistered_ = (StaticClassInfo(), true);             \
                                                                                    \
 public:

// Inside a class body after KAV_CLASS: publishes the listed members as
// properties of the same name, in order.
#define KAV_PUBLISH_FIELD(C, f) p.Field(#f, &C::f);
#define KAV_PUBLISH(...)                                  \
  static void Publish(::kav::TClassPublisher<Self>& p) {  \
    KAV_PP_FOR_EACH(KAV_PUBLISH_FIELD, Self, __VA_ARGS__) \
  }

// Describes interface Name deriving from Parent, with its GUID literal, its
// declaring unit and its methods (KAV_METHOD), in declaration order. Use at
// namespace scope, in the interface's namespace, after the interface.
#define KAV_METHOD(Name, ...) b.AddMethod<&Self::Name>(#Name __VA_OPT__(, ) __VA_ARGS__)
#define KAV_INTERFACE(Name, Parent, Guid, UnitName, ...)                                     \
  inline const ::kav::TInterfaceInfo* KavInterfaceInfo(::kav::TypeTag<Name>) {               \
    static const ::kav::TInterfaceInfo* info = [] {                                          \
      using Self = Name;                                                                     \
      ::kav::rtti::TInterfaceBuilder<Name, Parent> b(#Name, ::kav::KavGUID(Guid), UnitName); \
      __VA_OPT__((void)(__VA_ARGS__);)                                                       \
      return b.Build();                                                                      \
    }();                                                                                     \
    return info;                                                                             \
  }                                                                                          \
  inline const ::kav::TTypeInfo& KavTypeInfo(::kav::TypeTag<Name>) {                         \
    return ::kav::rtti::InterfaceType<Name>(#Name);                                          \
  }

namespace rtti {
template <class I>
const TInterfaceInfo* InterfaceOf() {
  return KavInterfaceInfo(TypeTag<I>{});
}
}  // namespace rtti

}  // namespace kav
