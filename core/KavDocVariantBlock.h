// The heap block behind a document variant (private to the KavDocVariant*
// units): everything a document holds, shared by the copies made by
// reference under one reference count.
#pragma once

#include <atomic>
#include <vector>

#include "core/KavDocArena.h"
#include "core/KavDocVariant.h"

namespace kav {

// Room reserved at the end of a block's own allocation for its first array,
// so that a parsed document (whose size is known) costs one allocation.
struct TDocInlineRoom {
  void* Data = nullptr;
  size_t Bytes = 0;
  bool Used = false;
};

// Serves the first allocation that fits from the room, the others from the
// heap. Vectors of one block share the same room, so they compare equal.
template <class T>
struct TDocAllocator {
  using value_type = T;
  TDocInlineRoom* Room = nullptr;

  TDocAllocator() = default;
  explicit TDocAllocator(TDocInlineRoom* room) : Room(room) {}
  template <class U>
  TDocAllocator(const TDocAllocator<U>& other) : Room(other.Room) {}

  T* allocate(size_t n) {
    if (Room && !Room->Used && n * sizeof(T) <= Room->Bytes) {
      Room->Used = true;
      return static_cast<T*>(Room->Data);
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t) {
    if (Room && p == Room->Data) {
      Room->Used = false;
      return;
    }
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const TDocAllocator<U>& other) const {
    return Room == other.Room;
  }
};

using TDocValues = std::vector<Variant, TDocAllocator<Variant>>;
using TDocNames = std::vector<RawUTF8, TDocAllocator<RawUTF8>>;

struct TDocVariantBlock {
  std::atomic<int32_t> RefCount{1};
  TDocVariantOptions Options;
  TDocVariantKind Kind = dvUndefined;
  // The arena the block was taken from (it holds one reference to it), or
  // nullptr for a block of its own on the heap.
  TDocArena* Arena = nullptr;
  TDocInlineRoom ValueRoom;
  TDocInlineRoom NameRoom;
  TDocNames Names{TDocAllocator<RawUTF8>(&NameRoom)};     // as many as Values for an object
  TDocValues Values{TDocAllocator<Variant>(&ValueRoom)};  // capacity grows by the document rule
};

namespace docvariant {

// The block of a variant that holds a document directly, else nullptr.
inline TDocVariantBlock* BlockOf(const TVarData& v) {
  return v.VType == varDocVariant ? static_cast<TDocVariantBlock*>(v.VAny) : nullptr;
}
// Makes v (empty) hold the new block b.
inline void Attach(TVarData& v, TDocVariantBlock* b) {
  v.VType = varDocVariant;
  v.VAny = b;
}
// The document a variant holds, following by-reference variants; nullptr
// when it holds none.
const TVarData* FindDoc(const TVarData& v);
// A new block with options and kind, registering the type on first use,
// with room in the same allocation for `room` values (and names for an
// object): taken from arena when one is given, else from the heap.
TDocVariantBlock* NewBlock(TDocVariantOptions options, TDocVariantKind kind, size_t room = 0,
                           TDocArena* arena = nullptr);
// Frees a block whose last reference was dropped.
void FreeBlock(TDocVariantBlock* b);
// Writes the JSON of a document block (null for none or an undefined kind).
void WriteBlock(const TDocVariantBlock* b, TTextWriter& w);
// Appends the JSON of a value as documents write their values.
void WriteValue(const Variant& value, TTextWriter& w);
// The JSON text of any value.
RawUTF8 ValueToJSON(const TVarData& v);
// Exact ASCII case folding comparison of two names.
bool SameNameIgnoreCase(std::string_view a, std::string_view b);

}  // namespace docvariant
}  // namespace kav
