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
#include <vector>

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
  bool InheritsFrom(const TClassInfo& ancestor) const {
    return ClassInfo().InheritsFrom(&ancestor);
  }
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

// A persistent class created through its virtual constructor by the framework.
class TKavPersistent : public TPersistent {
  KAV_CLASS(TKavPersistent, TPersistent, "KavObject")
};

// A list of untyped pointers; it owns nothing.
class TList : public TObject {
  KAV_CLASS(TList, TObject, "KavObject")
 public:
  std::vector<void*> Items;
  size_t Count() const { return Items.size(); }
};

// A list of objects it owns.
class TObjectList : public TObject {
  KAV_CLASS(TObjectList, TObject, "KavObject")
 public:
  TObjectList() = default;
  TObjectList(const TObjectList&) = delete;
  TObjectList& operator=(const TObjectList&) = delete;
  // Takes ownership; returns the index.
  size_t Add(std::unique_ptr<TObject> item);
  size_t Count() const { return fItems.size(); }
  TObject* operator[](size_t index) const { return fItems[index].get(); }
  void Delete(size_t index);
  void Clear() { fItems.clear(); }
  const std::vector<std::unique_ptr<TObject>>& Items() const { return fItems; }

 private:
  std::vector<std::unique_ptr<TObject>> fItems;
};

// A list of UTF-8 texts.
class TStrings : public TPersistent {
  KAV_CLASS(TStrings, TPersistent, "KavObject")
 public:
  std::vector<RawUTF8> Strings;
  size_t Count() const { return Strings.size(); }
  void Add(RawUTF8 text) { Strings.push_back(std::move(text)); }
  void Clear() { Strings.clear(); }
};

class TCollection;

// One item of a TCollection; knows the collection that owns it.
class TCollectionItem : public TPersistent {
  KAV_CLASS(TCollectionItem, TPersistent, "KavObject")
 public:
  TCollection* Collection() const { return fCollection; }

 private:
  friend class TCollection;
  TCollection* fCollection = nullptr;
};

// A list of owned items all of one class (or a descendant), created by the
// collection through the item class's virtual constructor.
class TCollection : public TPersistent {
  KAV_CLASS(TCollection, TPersistent, "KavObject")
 public:
  TCollection() = default;
  explicit TCollection(const TClassInfo& itemClass);
  TCollection(const TCollection&) = delete;
  TCollection& operator=(const TCollection&) = delete;
  const TClassInfo* ItemClass() const { return fItemClass; }
  // A new item of the item class, owned by the collection; null when the
  // item class has no virtual constructor or is no TCollectionItem.
  TCollectionItem* Add();
  size_t Count() const { return fItems.size(); }
  TCollectionItem* operator[](size_t index) const { return fItems[index].get(); }
  void Delete(size_t index);
  void Clear() { fItems.clear(); }

 private:
  const TClassInfo* fItemClass = &TCollectionItem::StaticClassInfo();
  std::vector<std::unique_ptr<TCollectionItem>> fItems;
};

// Creates an object of a class found by name in the registry; null when the
// name is unknown or the class has no virtual constructor.
std::unique_ptr<TObject> CreateObjectByClassName(std::string_view className);

}  // namespace kav
