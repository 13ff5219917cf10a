// The root class of the framework's object model.
//
// Every class that the framework creates by name, serialises or publishes
// derives from TObject and describes itself with KAV_CLASS (see KavRtti.h).
// ClassName() and ClassParent() come from the class descriptor, never from
// compiler type names. The process-wide class registry (RegisterClass /
// FindClass in KavRtti.h) maps class names to descriptors; classes described
// with KAV_CLASS register themselves at start-up.
//
// A TObject carries no state; sharing an instance between threads is the
// business of the derived class.
#pragma once

#include <memory>
#include <string_view>

#include "core/KavRtti.h"

namespace kav {

class TObject {
 public:
  TObject() = default;
  TObject(const TObject&) = default;
  TObject& operator=(const TObject&) = default;
  virtual ~TObject();

  // The descriptor of TObject itself.
  static const TClassInfo& StaticClassInfo();
  // The descriptor of the object's actual class.
  virtual const TClassInfo& ClassInfo() const;

  std::string_view ClassName() const { return ClassInfo().Name; }
  // The parent class descriptor; null for TObject.
  const TClassInfo* ClassParent() const { return ClassInfo().Parent; }
  bool InheritsFrom(const TClassInfo& ancestor) const { return ClassInfo().InheritsFrom(&ancestor); }
  template <class C>
  bool Is() const {
    return InheritsFrom(C::StaticClassInfo());
  }
  // Checked down-cast through the descriptors: null when not a C.
  template <class C>
  C* As() {
    return Is<C>() ? static_cast<C*>(this) : nullptr;
  }
  template <class C>
  const C* As() const {
    return Is<C>() ? static_cast<const C*>(this) : nullptr;
  }
};

const TTypeInfo& KavTypeInfo(TypeTag<TObject>);

// Base of the classes written and read as a whole by their published
// properties.
class TPersistent : public TObject {
  KAV_CLASS(TPersistent, TObject, "KavObject")
};

// Creates an object of a class found by name in the registry; null when the
// name is unknown or the class has no virtual constructor.
std::unique_ptr<TObject> CreateObjectByClassName(std::string_view className);

} // namespace kav
