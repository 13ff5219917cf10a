/*
 * Hands out memory for a parsed document from chunks that are linked newest first and freed
 * together when the last reference goes. Plain room and texts have separate chunk lists, because
 * texts need their destructors run while plain room is just dropped. The inline Allocate and
 * NewText serve requests from the current chunk and come here when it is full.
 */
#include "core/KavDocArena.h"

#include <new>

namespace kav {

// A chunk's header; its room follows, aligned on 16 bytes.
struct alignas(16) TDocArena::TChunk {
  TChunk* Previous;
  size_t Bytes;  // room after the header
  // For text chunks: the texts constructed in it.
  size_t Texts;
};

namespace {

constexpr size_t MaxChunkBytes = 1024 * 1024;
constexpr size_t TextsPerChunk = 1024;

}  // namespace

TDocArena* TDocArena::New() { return new TDocArena; }

void TDocArena::Release() {
  if (fRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void* TDocArena::AllocateSlow(size_t bytes) {
  // Chunks double from 16 KB up to 1 MB; a larger request gets a chunk of its own size, and what
  // was left in the previous chunk stays unused.
  size_t room = fChunkBytes;
  if (fChunkBytes < MaxChunkBytes) fChunkBytes *= 2;
  if (room < bytes) room = bytes;
  void* memory = ::operator new(sizeof(TChunk) + room);
  auto* chunk = new (memory) TChunk{fChunks, room, 0};
  fChunks = chunk;
  char* start = reinterpret_cast<char*>(chunk + 1);
  fNext = start + bytes;
  fEnd = start + room;
  return start;
}

std::string* TDocArena::NewTextChunk() {
  // A full chunk records how many texts it holds, since fTextNext is about to leave it.
  if (fTextChunks) fTextChunks->Texts = size_t(fTextNext - reinterpret_cast<std::string*>(fTextChunks + 1));
  void* memory = ::operator new(sizeof(TChunk) + TextsPerChunk * sizeof(std::string));
  auto* chunk = new (memory) TChunk{fTextChunks, TextsPerChunk * sizeof(std::string), 0};
  fTextChunks = chunk;
  fTextNext = reinterpret_cast<std::string*>(chunk + 1);
  fTextEnd = fTextNext + TextsPerChunk;
  return fTextNext;
}

TDocArena::~TDocArena() {
  if (fTextChunks)
    fTextChunks->Texts = size_t(fTextNext - reinterpret_cast<std::string*>(fTextChunks + 1));
  for (TChunk* c = fTextChunks; c;) {
    TChunk* previous = c->Previous;
    auto* texts = reinterpret_cast<std::string*>(c + 1);
    for (size_t i = 0; i < c->Texts; i++) texts[i].~basic_string();
    ::operator delete(static_cast<void*>(c));
    c = previous;
  }
  for (TChunk* c = fChunks; c;) {
    TChunk* previous = c->Previous;
    ::operator delete(static_cast<void*>(c));
    c = previous;
  }
}

}  // namespace kav
