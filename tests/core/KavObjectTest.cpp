/*
 * Exercises the run-time class model: a small family of classes is declared, then inspected,
 * created by name, collected and reached through interfaces. The class macro gives each of them a
 * descriptor with a name and a parent link, and type tests, the registry and the collections work
 * from these descriptors. Exceptions carry descriptors as well, so a handler for a base type can
 * still report the class that was thrown. The interface test counts destructions to show that the
 * last reference frees the object.
 */
#include "core/KavObject.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "core/KavException.h"
#include "core/KavInterface.h"

namespace kav_test {
using namespace kav;

class TShape : public TPersistent {
  KAV_CLASS(TShape, TPersistent, "Shapes")
 public:
  int32_t Sides = 0;
  KAV_PUBLISH(Sides)
};

class TSquare : public TShape {
  KAV_CLASS(TSquare, TShape, "Shapes")
 public:
  // A created square shows 4 instead of the inherited 0, which tells the registry test that this
  // constructor really ran.
  TSquare() { Sides = 4; }
};

// Never named by the tests below except through the registry.
class TFoundOnlyByName : public TPersistent {
  KAV_CLASS(TFoundOnlyByName, TPersistent, "Shapes")
};

TEST(KavObject, ClassNameAndParentComeFromTheDescriptor) {
  TSquare sq;
  // Going through the base type makes the checks depend on the object's real class, not on the
  // declared one.
  TObject& o = sq;
  EXPECT_EQ(o.ClassName(), "TSquare");
  ASSERT_NE(o.ClassParent(), nullptr);
  EXPECT_EQ(o.ClassParent()->Name, "TShape");
  EXPECT_EQ(TObject::StaticClassInfo().Parent, nullptr);
  EXPECT_TRUE(o.Is<TShape>());
  EXPECT_TRUE(o.Is<TPersistent>());
  EXPECT_FALSE(TShape().Is<TSquare>());
  EXPECT_EQ(o.As<TShape>(), &sq);
  EXPECT_EQ(o.As<EKavException>(), nullptr);
}

TEST(KavObject, RegistryCreatesClassesByName) {
  // Registered at start-up, before any use of the class in this process.
  const TClassInfo* cls = FindClass("tsquare");
  ASSERT_NE(cls, nullptr);
  // The lookup ignored case, and it returns the class's own descriptor rather than a copy, so
  // descriptors can be compared by address.
  EXPECT_EQ(cls, &TSquare::StaticClassInfo());
  auto obj = CreateObjectByClassName("TSquare");
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->ClassName(), "TSquare");
  // The cast is sound only because the class name was checked just before.
  EXPECT_EQ(static_cast<TSquare*>(obj.get())->Sides, 4);
  // An unknown name gives null and does not throw.
  EXPECT_EQ(CreateObjectByClassName("TCircle"), nullptr);
  EXPECT_NE(FindClass("TObject"), nullptr);
  auto byName = CreateObjectByClassName("TFoundOnlyByName");
  ASSERT_TRUE(byName);
  EXPECT_EQ(byName->ClassName(), "TFoundOnlyByName");
  EXPECT_NE(FindClass("TInterfacedObject"), nullptr);
}

TEST(KavObject, RegistryIsSafeUnderConcurrentUse) {
  std::vector<std::thread> threads;
  // Atomic because all four threads increment it.
  std::atomic<int> found{0};
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; i++) {
        if (FindClass("TShape")) found++;
        RegisterClass(TShape::StaticClassInfo());  // re-registration is harmless
      }
    });
  for (auto& t : threads) t.join();
  // Four threads make 1000 lookups each. A class that vanished for a moment while being registered
  // again would leave the total below 4000.
  EXPECT_EQ(found.load(), 4000);
}

TEST(KavObject, ExceptionsReportTheirOwnClassName) {
  // Each case throws its concrete type from a lambda, so that one handler can catch them all by
  // their common base.
  struct Case {
    std::function<void()> raise;
    const char* name;
  };
  const Case cases[] = {
      {[] { throw EKavException("m"); }, "EKavException"},
      {[] { throw EORMException("m"); }, "EORMException"},
      {[] { throw EModelException("m"); }, "EModelException"},
      {[] { throw EServiceException("m"); }, "EServiceException"},
      {[] { throw ESecurityException("m"); }, "ESecurityException"},
      {[] { throw EParsingException("m"); }, "EParsingException"},
      {[] { throw EBusinessLayerException("m"); }, "EBusinessLayerException"},
      {[] { throw EInterfaceFactoryException("m"); }, "EInterfaceFactoryException"},
      {[] { throw ESQLite3Exception("m", 19); }, "ESQLite3Exception"},
      {[] { throw ECrtSocket("m", 104); }, "ECrtSocket"},
      {[] { throw EHttpApiServer("m", 5, 2); }, "EHttpApiServer"},
      {[] { throw EHttpServerException("m"); }, "EHttpServerException"},
  };
  for (const Case& c : cases) {
    try {
      c.raise();
      FAIL() << c.name;
    } catch (const EKavException& e) {
      // The exception is caught by reference; catching by value would slice it down to
      // EKavException and lose the name.
      EXPECT_EQ(e.ClassName(), c.name);
      EXPECT_EQ(ExceptionClassName(e), c.name);
      EXPECT_STREQ(e.what(), "m");
    }
  }
  try {
    throw EHttpApiServer("failed", 1229, 3);
  } catch (const ECrtSocket& e) {
    EXPECT_EQ(e.LastError(), 1229);
    // ECrtSocket has no need to know LastApi; the cast holds because the thrown type is known
    // here.
    EXPECT_EQ(static_cast<const EHttpApiServer&>(e).LastApi(), 3);
  }
  // Exceptions from outside the hierarchy get a name too, with their namespace.
  EXPECT_EQ(ExceptionClassName(std::out_of_range("x")), "std::out_of_range");
  EXPECT_TRUE(EServiceException::StaticClassInfo().InheritsFrom(&Exception::StaticClassInfo()));
}

class TTag : public TCollectionItem {
  KAV_CLASS(TTag, TCollectionItem, "Test")
 public:
  RawUTF8 Label;
  KAV_PUBLISH(Label)
};

TEST(KavObject, CollectionsCreateItemsOfTheirItemClass) {
  TCollection tags(TTag::StaticClassInfo());
  // Add takes no type: the collection builds the item from the descriptor it was given, which is
  // why the casts to TTag below are valid.
  TCollectionItem* item = tags.Add();
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->ClassName(), "TTag");
  EXPECT_EQ(item->Collection(), &tags);
  static_cast<TTag*>(item)->Label = "red";
  tags.Add();
  tags.Delete(0);
  ASSERT_EQ(tags.Count(), 1u);
  // The item labelled "red" was deleted, so the one that moved to index 0 is the second, still
  // unlabelled.
  EXPECT_TRUE(static_cast<TTag*>(tags[0])->Label.empty());
  // An item class that is no collection item is refused.
  TCollection wrong(TShape::StaticClassInfo());
  EXPECT_EQ(wrong.Add(), nullptr);

  TObjectList list;
  // The list takes over the object through the unique_ptr.
  list.Add(std::make_unique<TSquare>());
  list.Add(CreateObjectByClassName("TShape"));
  EXPECT_EQ(list.Count(), 2u);
  EXPECT_EQ(list[1]->ClassName(), "TShape");
  EXPECT_TRUE(TObjectList::StaticClassInfo().InheritsFrom(&TObject::StaticClassInfo()));
  EXPECT_FALSE(TStrings::StaticClassInfo().InheritsFrom(&TObjectList::StaticClassInfo()));
}

struct ICounter : IInvokable {
  virtual int32_t Next() = 0;
};
KAV_INTERFACE(ICounter, IInvokable, "{5D9A6C2E-0F37-4E1B-9C41-2B7E8A6D3F10}", "Test",
              KAV_METHOD(Next));

// Reports its own destruction through a counter owned by the test, which must outlive the object.
class TCounter : public TInterfacedObject, public ICounter {
  KAV_CLASS(TCounter, TInterfacedObject, "Test")
 public:
  // QueryInterface finds ICounter through this entry. TShape publishes none, so the same query on
  // it gives an empty pointer.
  static void Publish(TClassPublisher<TCounter>& p) { p.Implements<ICounter>(); }
  // Without a counter the destructor has nothing to report, so the class can also be built with no
  // arguments.
  explicit TCounter(int* freed = nullptr) : fFreed(freed) {}
  ~TCounter() override {
    if (fFreed) ++*fFreed;
  }
  int32_t Next() override { return ++fValue; }

 private:
  int* fFreed;
  int32_t fValue = 0;
};

TEST(KavObject, InterfacesAreReferenceCounted) {
  int freed = 0;
  {
    IPtr<ICounter> a(new TCounter(&freed));
    EXPECT_EQ(a->Next(), 1);
    IPtr<ICounter> b = a;
    IPtr<IInvokable> base = a;
    // a, b and base each hold one reference to the same object. The count belongs to the object,
    // not to the interface, hence the way through InterfaceObject.
    EXPECT_EQ(static_cast<TCounter*>(a->InterfaceObject())->RefCount(), 3u);
    a.Reset();
    EXPECT_EQ(b->Next(), 2);
    // A move hands the reference over without adding one and leaves b empty.
    IPtr<ICounter> c = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_EQ(freed, 0);
    // Reached again from the object through its class table.
    IPtr<ICounter> again = QueryInterface<ICounter>(*c->InterfaceObject());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Next(), 3);
    TShape shape;
    EXPECT_FALSE(QueryInterface<ICounter>(shape));
  }
  // Exactly one destruction: the remaining pointers went out of scope together and shared a single
  // object.
  EXPECT_EQ(freed, 1);
}

}  // namespace kav_test
