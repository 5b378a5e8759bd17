// Allocations per second of the engine's memory table beside glibc's malloc
// and jemalloc (linked into this program only, as a peer), for small, mixed
// and large sizes on 1 and 8 threads.
//
// usage: bench_mm_bench [--quick]
// One line per case: scenario=SIZES/THREADS glibc_per_s=G engine_per_s=E
// jemalloc_per_s=J engine_ratio=E/G jemalloc_ratio=J/G.  Each operation frees
// the block held in a random place of the thread's ring (1024 blocks, 16
// of the large ones) and
// allocates a new one there, writing its first and last byte.  --quick runs
// briefly (a smoke run).
#include "foundation/qrllMemoryManagerImpl.h"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <jemalloc/jemalloc.h>
#include <random>
#include <thread>
#include <vector>

// glibc's own entry points: with jemalloc linked in, malloc is jemalloc's.
extern "C" void* __libc_malloc(size_t);
extern "C" void __libc_free(void*);

using namespace qr;

namespace {

struct Allocator {
  const char* name;
  void* (*allocate)(size_t);
  void (*release)(void*);
};

const TqrMemoryOperations* gEngine = nullptr;
void* EngineAllocate(size_t n) { return gEngine->Allocate(n); }
void EngineFree(void* p) { gEngine->Free(p); }
void* JeAllocate(size_t n) { return mallocx(n, 0); }
void JeFree(void* p) { dallocx(p, 0); }

struct Sizes {
  const char* name;
  size_t ring;  // blocks each thread holds
  size_t (*pick)(std::mt19937& rng);
};
// Small: 8 to 256 bytes.  Mixed: mostly small, one in eight up to 8 KB, one
// in sixty-four up to 128 KB.  Large: 64 KB to 1 MB.
const Sizes kSizes[] = {
    {"small", 1024, [](std::mt19937& r) -> size_t { return 8 + r() % 249; }},
    {"mixed", 1024,
     [](std::mt19937& r) -> size_t {
       const unsigned k = r() % 64;
       return k == 0 ? 1 + r() % 131072 : k < 8 ? 1 + r() % 8192 : 8 + r() % 249;
     }},
    {"large", 16, [](std::mt19937& r) -> size_t { return 65536 + r() % (1048576 - 65536); }},
};

// Operations per second over all threads.
double Run(const Allocator& a, const Sizes& sizes, int threads, double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<int> ready{0};
  std::atomic<uint64_t> total{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      std::mt19937 rng(t + 7);
      std::vector<size_t> plan(65536);
      for (size_t& n : plan) n = sizes.pick(rng);
      std::vector<uint32_t> slots(65536);
      for (uint32_t& s : slots) s = static_cast<uint32_t>(rng() % sizes.ring);
      std::vector<void*> ring(sizes.ring, nullptr);
      ready.fetch_add(1);
      while (ready.load() < threads) std::this_thread::yield();
      uint64_t done = 0;
      for (size_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        const size_t k = i & 65535, n = plan[k];
        void*& slot = ring[slots[k]];
        if (slot) a.release(slot);
        auto* p = static_cast<unsigned char*>(a.allocate(n));
        p[0] = p[n - 1] = static_cast<unsigned char>(i);
        slot = p;
        ++done;
      }
      for (void* p : ring)
        if (p) a.release(p);
      total.fetch_add(done);
    });
  while (ready.load() < threads) std::this_thread::yield();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& th : pool) th.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return double(total.load()) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const double seconds = quick ? 0.05 : 1.0;
  gEngine = &qrBuildOperations();
  const Allocator glibc{"glibc", __libc_malloc, __libc_free};
  const Allocator engine{"engine", EngineAllocate, EngineFree};
  const Allocator je{"jemalloc", JeAllocate, JeFree};
  for (const Sizes& s : kSizes)
    for (int threads : {1, 8}) {
      const double g = Run(glibc, s, threads, seconds);
      const double e = Run(engine, s, threads, seconds);
      const double j = Run(je, s, threads, seconds);
      std::printf("scenario=%s/%d glibc_per_s=%.0f engine_per_s=%.0f jemalloc_per_s=%.0f engine_ratio=%.3f "
                  "jemalloc_ratio=%.3f\n",
                  s.name, threads, g, e, j, e / g, j / g);
      std::fflush(stdout);
    }
  return 0;
}
