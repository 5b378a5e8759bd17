// The frame every operation of the in-memory engine runs in, and the result
// codes it answers, shared by the engine's files.
#pragma once

#include "contract/object_call.h"
#include "contract/qrsdServerEngine.h"
#include "contract/qrsrTimeoutHandling.h"
#include "foundation/qrllErrors.h"
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace qr::memory_engine {

inline constexpr int32_t kNotFound = qrErrObjectNotFound;
inline constexpr int32_t kAtBeginning = qrErrBeginningOfTable;
inline constexpr int32_t kAtEnd = qrErrEndOfTable;
inline constexpr int32_t kNoCurrentRecord = qrErrNoCurrentRecord;
inline constexpr int32_t kInvalidHandle = qrErrInvalidHandle;
inline constexpr int32_t kInvalidBlobOffset = qrErrInvalidBlobOffset;
inline constexpr int32_t kUnknownDatabase = qrErrUnknownDatabase;
inline constexpr int32_t kTableNotFound = qrErrNoSuchTable;
inline constexpr int32_t kInvalidBlobHandle = qrErrInvalidBlobHandle;
inline constexpr int32_t kBadLogin = qrErrUnknownUser;
inline constexpr int32_t kInvalidAliasName = qrErrInvalidAliasName;
inline constexpr int32_t kInvalidFilterHandle = qrErrInvalidFilterHandle;
inline constexpr int32_t kNotSameSession = qrErrDifferentSessions;
inline constexpr int32_t kNotSupported = qrErrNotSupported;
inline constexpr int32_t kTableExists = qrErrTableExists;
inline constexpr int32_t kInvalidPassword = qrErrInvalidPassword;

inline std::string Upper(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

// The engine-wide padlock of the object's engine (null without an engine).
std::recursive_mutex* EnginePadlockOf(TqrAbstractTimeoutObject* object);

// Served to several clients, the engine's folders and aliases are shared by
// every session's thread: each operation holds the engine-wide padlock
// inside the frame's session lock.
struct EngineSerialisation {
  explicit EngineSerialisation(TqrAbstractTimeoutObject& object) {
    if (std::recursive_mutex* padlock = EnginePadlockOf(&object)) guard = std::unique_lock(*padlock);
  }
  std::unique_lock<std::recursive_mutex> guard;
};

// The frame of every public operation (contract/object_call.h), with or
// without the session lock.
template <class F>
inline int32_t Run(TqrAbstractTimeoutObject* object, bool lock, int action, TqrNotifyArgs args, F&& work) {
  if (lock)
    return qrObjectCall<TqrMemoryCallShape, EngineSerialisation>(*object, qrMemoryCall, {action, args},
                                                                 std::forward<F>(work));
  return qrObjectCall<TqrMemoryEngineCallShape, EngineSerialisation>(*object, qrMemoryEngineCall, {action, args},
                                                                     std::forward<F>(work));
}

template <class F>
inline int32_t Locked(TqrAbstractTimeoutObject* object, F&& work) {
  return Run(object, true, -1, {}, std::forward<F>(work));
}

}  // namespace qr::memory_engine
