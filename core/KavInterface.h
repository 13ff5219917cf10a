// Reference-counted interfaces.
//
// An interface is a struct of pure virtual methods deriving (virtually) from
// IInterface, usually through IInvokable, and described with KAV_INTERFACE
// (KavRtti.h). Implementations derive from TInterfacedObject and from their
// interfaces; the counter lives in TInterfacedObject, and the object deletes
// itself when the last IPtr releases it.
//
//   struct ICalculator : IInvokable { virtual int32_t Add(int32_t a, int32_t b) = 0; };
//   KAV_INTERFACE(ICalculator, IInvokable, "{9A60C8ED-CEB2-4E09-87D4-4A16F496E5FE}",
//                 "CalcInterface", KAV_METHOD(Add, "n1", "n2"));
//   class TCalculator : public TInterfacedObject, public ICalculator { ... };
//   IPtr<ICalculator> calc(new TCalculator);
//
// Reference counting is atomic: IPtr copies of one object may live in many
// threads. The object itself is as thread-safe as its implementation.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "core/KavObject.h"

namespace kav {

// Root of every interface.
struct IInterface {
  virtual uint32_t AddRef() noexcept = 0;
  virtual uint32_t Release() noexcept = 0;
  // The object implementing the interface.
  virtual TObject* InterfaceObject() noexcept = 0;

 protected:
  virtual ~IInterface() = default;
};

// Base of the interfaces whose methods are described for remote calls.
struct IInvokable : virtual IInterface {};

// Owning pointer to an interface: adds a reference when it takes a pointer,
// releases it when it lets go.
template <class I>
class IPtr {
 public:
  IPtr() = default;
  IPtr(std::nullptr_t) {}
  // Takes a new reference to p (a fresh object goes from 0 to 1).
  explicit IPtr(I* p) : fPtr(p) {
    if (fPtr) fPtr->AddRef();
  }
  IPtr(const IPtr& o) : IPtr(o.fPtr) {}
  IPtr(IPtr&& o) noexcept : fPtr(std::exchange(o.fPtr, nullptr)) {}
  template <class J>
  requires std::is_convertible_v<J*, I*> IPtr(const IPtr<J>& o) : IPtr(static_cast<I*>(o.Get())) {}
  ~IPtr() { Reset(); }
  IPtr& operator=(IPtr o) noexcept {
    std::swap(fPtr, o.fPtr);
    return *this;
  }
  void Reset() {
    if (I* p = std::exchange(fPtr, nullptr)) p->Release();
  }
  I* Get() const { return fPtr; }
  I* operator->() const { return fPtr; }
  I& operator*() const { return *fPtr; }
  explicit operator bool() const { return fPtr != nullptr; }
  friend bool operator==(const IPtr& a, const IPtr& b) { return a.fPtr == b.fPtr; }

 private:
  I* fPtr = nullptr;
};

// Implements the reference counting of IInterface. Derive from it and from
// the implemented interfaces; list them with Implements<I>() in Publish so
// that the framework can reach them from a TObject.
class TInterfacedObject : public TObject, public virtual IInterface {
  KAV_CLASS(TInterfacedObject, TObject, "KavInterface")
 public:
  TInterfacedObject() = default;
  TInterfacedObject(const TInterfacedObject&) = delete;
  TInterfacedObject& operator=(const TInterfacedObject&) = delete;
  uint32_t AddRef() noexcept override {
    return fRefCount.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  uint32_t Release() noexcept override {
    uint32_t left = fRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }
  TObject* InterfaceObject() noexcept override { return this; }
  uint32_t RefCount() const { return fRefCount.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> fRefCount{0};
};

// An interfaced object created through a virtual constructor by the
// framework (service implementations).
class TInterfacedObjectWithCustomCreate : public TInterfacedObject {
  KAV_CLASS(TInterfacedObjectWithCustomCreate, TInterfacedObject, "KavInterface")
};

// Descriptors of the root interfaces.
const TInterfaceInfo* KavInterfaceInfo(TypeTag<IInterface>);
const TTypeInfo& KavTypeInfo(TypeTag<IInterface>);
const TInterfaceInfo* KavInterfaceInfo(TypeTag<IInvokable>);
const TTypeInfo& KavTypeInfo(TypeTag<IInvokable>);

namespace rtti {
// The descriptor of interface I: its storage is an IPtr<I>.
template <class I>
const TTypeInfo& InterfaceType(const char* name) {
  static const TTypeInfo* info = [&] {
    TTypeInfo* t = NewValueType<IPtr<I>>(TTypeKind::tkInterface, name);
    t->InterfaceGetter = &InterfaceOf<I>;
    return t;
  }();
  return *info;
}
}  // namespace rtti

// The interface I of an object, through its class's interface table (the
// class lists it with Implements<I>(), or an interface deriving from I); an
// empty IPtr when the class does not implement it.
template <class I>
IPtr<I> QueryInterface(TObject& object) {
  void* p = object.ClassInfo().GetInterface(object, *rtti::InterfaceOf<I>());
  return IPtr<I>(static_cast<I*>(p));
}

// IPtr<I> shares the descriptor of I.
template <class I>
requires std::is_base_of_v<IInterface, I> && HasTypeInfo<I>
const TTypeInfo& KavTypeInfo(TypeTag<IPtr<I>>) { return *TypeInfo<I>(); }

}  // namespace kav
