// The process-wide table of server object handles.
//
// Clients name sessions, databases, cursors and the rest by 32-bit handles;
// a handle is an id from this table, never an address, so a stale, foreign,
// wrong-class or made-up handle is answered `qrErrInvalidHandle` (9990) without touching the memory
// of any object.
//
// Owns: one slot per live server object: the object, its owning session, its
// class (published once construction has reached the point where virtual
// calls work) and its destroying flag.
// Invariants:
//   1. A handle is (generation << 20) | slot index; index 0 is never used, so
//      0 is never a handle.
//   2. Freeing a slot advances its generation, and freed slots are reused
//      oldest first, so a stale handle meets a slot whose generation differs
//      for the next 4095 reuses of that slot.
//   3. A lookup reads only the table (under its lock), never the object.
#pragma once

#include "foundation/class_info.h"
#include <cstdint>

namespace qr {

class TqrAbstractServerObject;

namespace server_handles {

constexpr uint32_t kIndexBits = 20;
constexpr uint32_t kIndexMask = (1u << kIndexBits) - 1;
constexpr uint32_t kGenerationMask = 0xFFFu;
// Live objects the table can hold at once.
constexpr uint32_t kCapacity = kIndexMask;  // slot 0 unused

// Takes a slot for a new object; the class stays unpublished (lookups fail)
// until Publish.  Raises EOutOfMemory when the table is full.
uint32_t Register(TqrAbstractServerObject* object, const void* owningSession);
// Makes the object findable as `cls` (and its ancestors).
void Publish(uint32_t handle, const ClassInfo* cls);
// From now on lookups of the handle fail.
void MarkDestroying(uint32_t handle);
// Frees the slot; the handle is stale from now on.  Never throws.
void Unregister(uint32_t handle) noexcept;
// 0 and the object when the handle names a live, published, not destroying
// object of class `cls` (or a descendant) whose owning session is
// `session`; else `qrErrInvalidHandle` (9990) and null.
[[nodiscard]] int32_t Lookup(uint32_t handle, const ClassInfo& cls, const void* session, TqrAbstractServerObject*& object) noexcept;
// Number of live slots (tests, statistics).
uint32_t LiveCount() noexcept;

}  // namespace server_handles
}  // namespace qr
