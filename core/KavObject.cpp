// The root class descriptor and class creation by name.
#include "core/KavObject.h"

namespace kav {

TObject::~TObject() = default;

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

namespace {
// TObject registers itself like every KAV_CLASS.
const bool registered = (TObject::StaticClassInfo(), true);
} // namespace

} // namespace kav
