// The memory arena of a document parsed from JSON (private to the
// KavDocVariant* units).
//
// Parsing allocates every container block and every text value of the
// document from one arena, in large chunks, instead of one heap block each;
// nothing is freed piece by piece. Each block taken from the arena holds one
// reference to it, so a nested document shared by reference keeps the arena
// alive after the rest of the document is gone; the last release frees the
// chunks at once.
//
// Text values taken from the arena are marked (varArenaText in Reserved1):
// VarClear leaves them to the arena, and moving such a variant out as a
// Variant copies the text (see Variant), so no variant outside the document
// points into the arena. Copies of text values are deep, as always.
//
// Allocation is not thread-safe (one parser fills an arena); references may
// be released from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kav {

class TDocArena {
 public:
  // A new arena with one reference, held by the caller.
  static TDocArena* New();

  // Room for bytes, aligned on 16 bytes.
  void* Allocate(size_t bytes);
  // A text of the arena (owned by it until it is freed).
  std::string* NewText(const char* text, size_t length);

  void AddRef() { fRefs.fetch_add(1, std::memory_order_relaxed); }
  // Frees the arena with its last reference.
  void Release();

 private:
  struct TChunk;
  TDocArena() = default;
  ~TDocArena();
  TDocArena(const TDocArena&) = delete;
  TDocArena& operator=(const TDocArena&) = delete;
  void* AllocateSlow(size_t bytes);
  std::string* NewTextChunk();

  std::atomic<int32_t> fRefs{1};
  char* fNext = nullptr;  // free room of the current chunk
  char* fEnd = nullptr;
  TChunk* fChunks = nullptr;  // newest first
  // Texts live in chunks of their own, so that freeing the arena can run
  // their destructors (long texts own heap buffers).
  std::string* fTextNext = nullptr;
  std::string* fTextEnd = nullptr;
  TChunk* fTextChunks = nullptr;
  size_t fChunkBytes = 16 * 1024;  // grows with the document
};

inline void* TDocArena::Allocate(size_t bytes) {
  bytes = (bytes + 15) & ~size_t(15);
  if (size_t(fEnd - fNext) < bytes) return AllocateSlow(bytes);
  void* p = fNext;
  fNext += bytes;
  return p;
}

inline std::string* TDocArena::NewText(const char* text, size_t length) {
  std::string* slot = fTextNext != fTextEnd ? fTextNext : NewTextChunk();
  new (slot) std::string(text, length);
  fTextNext = slot + 1;
  return slot;
}

}  // namespace kav
