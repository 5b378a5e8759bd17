#include "sql/tree/node_arena.h"
#include "foundation/qrllMemoryManager.h"
#include "foundation/sanitizers.h"
#include <algorithm>
#include <atomic>
#include <cstdint>

#if QR_ASAN
#include <sanitizer/asan_interface.h>
#define QR_NODE_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define QR_NODE_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define QR_NODE_POISON(p, n) ((void)(p), (void)(n))
#define QR_NODE_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace qr {

namespace {

constexpr size_t kNodeAlign = 16;
// Chunks start at 4 KiB and double up to 64 KiB: a prepared statement of a
// few nodes, kept for long, holds little more than its nodes, and a big
// batch takes few chunks.  A node above a quarter of the largest chunk gets
// its own heap block.
constexpr size_t kFirstChunkSize = size_t{4} << 10;
constexpr size_t kMaxChunkSize = size_t{64} << 10;
constexpr size_t kArenaItemMax = kMaxChunkSize / 4;

constexpr size_t RoundUp(size_t n) { return (n + kNodeAlign - 1) & ~(kNodeAlign - 1); }

struct alignas(kNodeAlign) NodeHeader {
  TqrSqlNodeArena* Arena;  // null: a heap block of its own
};
static_assert(sizeof(NodeHeader) == kNodeAlign);

struct alignas(kNodeAlign) ChunkHeader {
  ChunkHeader* Next;
  size_t Size;
};
static_assert(sizeof(ChunkHeader) % kNodeAlign == 0);

// Trivially destructible, so it can be read at any point of a thread's exit.
thread_local TqrSqlNodeArena* tOpenArena = nullptr;
std::atomic<size_t> gArenaCount{0};

}  // namespace

class TqrSqlNodeArena {
 public:
  void* Carve(size_t bytes) {
    if (static_cast<size_t>(end_ - next_) < bytes) NewChunk(bytes);
    uint8_t* p = next_;
    next_ += bytes;
    holders_.fetch_add(1, std::memory_order_relaxed);
    return p;
  }
  void Release() noexcept {
    if (holders_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  TqrSqlNodeArena() { gArenaCount.fetch_add(1, std::memory_order_relaxed); }
  ~TqrSqlNodeArena() {
    gArenaCount.fetch_sub(1, std::memory_order_relaxed);
    while (chunks_) {
      ChunkHeader* next = chunks_->Next;
      QR_NODE_UNPOISON(chunks_, chunks_->Size);
      TqrObject::operator delete(chunks_);
      chunks_ = next;
    }
  }

 private:
  void NewChunk(size_t bytes) {
    size_t size = chunks_ ? std::min(chunks_->Size * 2, kMaxChunkSize) : kFirstChunkSize;
    while (size < sizeof(ChunkHeader) + bytes) size *= 2;
    auto* chunk = static_cast<ChunkHeader*>(TqrObject::operator new(size));
    chunk->Next = chunks_;
    chunk->Size = size;
    chunks_ = chunk;
    next_ = reinterpret_cast<uint8_t*>(chunk) + sizeof(ChunkHeader);
    end_ = reinterpret_cast<uint8_t*>(chunk) + size;
  }

  // The scope while it lives, plus one per node carved and not yet freed.
  std::atomic<size_t> holders_{1};
  ChunkHeader* chunks_ = nullptr;
  uint8_t* next_ = nullptr;
  uint8_t* end_ = nullptr;
};

TqrSqlNodeArenaScope::TqrSqlNodeArenaScope() : arena_(new TqrSqlNodeArena), previous_(tOpenArena) {
  tOpenArena = arena_;
}

TqrSqlNodeArenaScope::~TqrSqlNodeArenaScope() {
  tOpenArena = previous_;
  arena_->Release();
}

size_t qrSqlNodeArenaCount() { return gArenaCount.load(std::memory_order_relaxed); }

void* qrSqlNodeAlloc(size_t size) {
  const size_t bytes = sizeof(NodeHeader) + RoundUp(size == 0 ? 1 : size);
  TqrSqlNodeArena* arena = tOpenArena;
  void* block;
  if (arena && bytes <= kArenaItemMax) {
    block = arena->Carve(bytes);
  } else {
    arena = nullptr;
    block = TqrObject::operator new(bytes);
  }
  auto* header = static_cast<NodeHeader*>(block);
  header->Arena = arena;
  return header + 1;
}

void qrSqlNodeFree(void* p, size_t size) noexcept {
  if (!p) return;
  NodeHeader* header = static_cast<NodeHeader*>(p) - 1;
  TqrSqlNodeArena* arena = header->Arena;
  if (!arena) {
    TqrObject::operator delete(header);
    return;
  }
  QR_NODE_POISON(header, sizeof(NodeHeader) + RoundUp(size == 0 ? 1 : size));
  arena->Release();
}

}  // namespace qr
