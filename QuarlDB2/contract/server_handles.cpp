#include "server_handles.h"

#include <deque>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "foundation/platform_exceptions.h"
#include "foundation/qrllErrors.h"

namespace qr::server_handles {
namespace {

// Freed slots wait until this many are free before one is reused, so that a
// slot comes round again only after many other objects were made.
constexpr size_t kMinimumFreeBeforeReuse = 1024;

struct Slot {
  TqrAbstractServerObject* object = nullptr;
  const void* session = nullptr;
  const ClassInfo* cls = nullptr;
  uint32_t generation = 0;
  bool used = false;
  bool destroying = false;
};

struct Table {
  std::shared_mutex lock;
  std::vector<Slot> slots = std::vector<Slot>(1);  // slot 0 is never handed out
  std::deque<uint32_t> free;
  uint32_t live = 0;
};

Table& TheTable() {
  // Never destroyed: server objects may outlive static destruction order.
  static Table* t = new Table;
  return *t;
}

uint32_t MakeHandle(uint32_t index, uint32_t generation) {
  return ((generation & kGenerationMask) << kIndexBits) | index;
}

// The slot a handle names, or null when the handle is stale or out of range.
Slot* Find(Table& t, uint32_t handle) {
  uint32_t index = handle & kIndexMask;
  if (index == 0 || index >= t.slots.size()) return nullptr;
  Slot& s = t.slots[index];
  if (!s.used || (s.generation & kGenerationMask) != (handle >> kIndexBits)) return nullptr;
  return &s;
}

}  // namespace

uint32_t Register(TqrAbstractServerObject* object, const void* owningSession) {
  Table& t = TheTable();
  std::unique_lock g(t.lock);
  uint32_t index;
  if (t.free.size() >= kMinimumFreeBeforeReuse || (t.slots.size() > kCapacity && !t.free.empty())) {
    index = t.free.front();
    t.free.pop_front();
  } else if (t.slots.size() <= kCapacity) {
    index = static_cast<uint32_t>(t.slots.size());
    t.slots.emplace_back();
  } else {
    throw EOutOfMemory("Too many server objects");
  }
  Slot& s = t.slots[index];
  s.object = object;
  s.session = owningSession;
  s.cls = nullptr;
  s.used = true;
  s.destroying = false;
  ++t.live;
  return MakeHandle(index, s.generation);
}

void Publish(uint32_t handle, const ClassInfo* cls) {
  Table& t = TheTable();
  std::unique_lock g(t.lock);
  if (Slot* s = Find(t, handle)) s->cls = cls;
}

void MarkDestroying(uint32_t handle) {
  Table& t = TheTable();
  std::unique_lock g(t.lock);
  if (Slot* s = Find(t, handle)) s->destroying = true;
}

void Unregister(uint32_t handle) noexcept {
  Table& t = TheTable();
  std::unique_lock g(t.lock);
  Slot* s = Find(t, handle);
  if (!s) return;
  *s = Slot{nullptr, nullptr, nullptr, (s->generation + 1) & kGenerationMask, false, false};
  --t.live;
  try {
    t.free.push_back(handle & kIndexMask);
  } catch (...) {
    // Out of memory: the slot is simply never reused.
  }
}

int32_t Lookup(uint32_t handle, const ClassInfo& cls, const void* session, TqrAbstractServerObject*& object) noexcept {
  object = nullptr;
  Table& t = TheTable();
  std::shared_lock g(t.lock);
  const Slot* s = Find(t, handle);
  if (!s || s->destroying || !s->cls || !s->cls->InheritsFrom(cls) || s->session != session) return qrErrInvalidHandle;
  object = s->object;
  return 0;
}

uint32_t LiveCount() noexcept {
  Table& t = TheTable();
  std::shared_lock g(t.lock);
  return t.live;
}

}  // namespace qr::server_handles
