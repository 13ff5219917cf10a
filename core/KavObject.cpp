// The root class descriptor and class creation by name.
#include "core/KavObject.h"

namespace kav {

TObject::~TObject() = default;

// Built on the first call and kept in a function-local static, so later calls return the same
// descriptor. The null parent makes it the top of the ancestor chain.
const TClassInfo& TObject::StaticClassInfo() {
  static const TClassInfo* info = [] {
    TClassInfo* c = rtti::NewClassInfo("TObject", "KavObject", nullptr);
    c->TypeGetter = &TypeInfo<TObject>;
    c->Factory = [] { return std::make_unique<TObject>(); };
    rtti::FinishClassInfo(c);
    return c;
  }();
  return *info;
}

const TClassInfo& TObject::ClassInfo() const { return StaticClassInfo(); }

const TTypeInfo& KavTypeInfo(TypeTag<TObject>) { return rtti::InlineClassType<TObject>("TObject"); }

std::unique_ptr<TObject> CreateObjectByClassName(std::string_view className) {
  const TClassInfo* c = FindClass(className);
  return c ? c->CreateInstance() : nullptr;
}

size_t TObjectList::Add(std::unique_ptr<TObject> item) {
  fItems.push_back(std::move(item));
  return fItems.size() - 1;
}

void TObjectList::Delete(size_t index) {
  // An index past the end is ignored. Erasing the unique_ptr destroys the object, and the items
  // after it move down by one.
  if (index < fItems.size()) fItems.erase(fItems.begin() + ptrdiff_t(index));
}

TCollection::TCollection(const TClassInfo& itemClass) : fItemClass(&itemClass) {}

TCollectionItem* TCollection::Add() {
  // Tested before anything is created, because the static_cast below is valid only for
  // TCollectionItem and its descendants.
  if (!fItemClass->InheritsFrom(&TCollectionItem::StaticClassInfo())) return nullptr;
  std::unique_ptr<TObject> created = fItemClass->CreateInstance();
  if (!created) return nullptr;
  auto* item = static_cast<TCollectionItem*>(created.release());
  // A plain back pointer: ownership runs the other way, through the unique_ptr in fItems.
  item->fCollection = this;
  fItems.emplace_back(item);
  return item;
}

void TCollection::Delete(size_t index) {
  if (index < fItems.size()) fItems.erase(fItems.begin() + ptrdiff_t(index));
}

namespace {
// TObject registers itself like every KAV_CLASS.
const bool registered = (TObject::StaticClassInfo(), true);
}  // namespace

}  // namespace kav
