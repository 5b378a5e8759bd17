// The replies a remote session has received but not yet taken: data
// messages in arrival order.  A compound reply (message id 255) is taken
// apart into its parts when it reaches the front, so each part is found by
// the request that asks for its message id without another round trip.
//
// Owns: every queued message and its body.
// Invariants:
//   - a compound body is walked only inside its length: the split stops at
//     the first part whose size is below the part header or runs past the
//     body, keeping the well-formed parts before it; a nested compound part
//     ends the split the same way, so a hostile body costs one pass;
//   - when the first part carries an error, only that part survives.
// Concurrency: none of its own; the owning session serialises its use.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace qr {

constexpr uint32_t qrCompoundMessageId = 255;
// Message id, part size and error code in front of each part's data.
constexpr uint32_t qrCompoundPartHeaderSize = 12;

// One queued message; it owns its body (empty: no body).
struct TqrQueuedMessage {
  uint32_t MessageId = 0;
  void* Owner = nullptr;
  uint32_t SessionHandle = 0;
  int32_t ErrorCode = 0;
  std::vector<uint8_t> Data;
};

// Writes one part at `dest` (header, then `length` bytes of `data`, zeros
// when `data` is null; no copy when the data already lies in place) and
// answers where the next part begins.  The caller sized the whole body.
[[nodiscard]] uint8_t* qrWriteCompoundPart(uint8_t* dest, uint32_t msgId, int32_t errorCode, const void* data,
                                           uint32_t length);

class TqrDataMessageQueue {
 public:
  // Appends a copy of the body; on failure nothing is queued.
  void Push(void* owner, uint32_t msgId, uint32_t sessionHandle, int32_t errorCode, const void* data,
            uint32_t length);
  // The front message (a compound one split first), or null when empty.
  [[nodiscard]] std::unique_ptr<TqrQueuedMessage> Pop();
  // The message Pop would answer, left in the queue.
  [[nodiscard]] const TqrQueuedMessage* Front();
  void DropFront();
  [[nodiscard]] bool IsEmpty() const { return queue_.empty(); }
  [[nodiscard]] size_t Count() const { return queue_.size(); }

 private:
  // Replaces the compound message at the front by its well-formed parts.
  void SplitFront();
  std::deque<std::unique_ptr<TqrQueuedMessage>> queue_;
};

}  // namespace qr
