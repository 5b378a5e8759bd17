/*
 * Holds a session's replies in order and unpacks compound ones late. Push stores a compound body
 * whole; Pop and Front split it only when it reaches the head of the queue. SplitFront reads the
 * little-endian layout that qrWriteCompoundPart writes, so the two must change together.
 */
#include "transport/qrllDataMessageQueue.h"
#include "foundation/little_endian.h"
#include <cstring>

namespace qr {

uint8_t* qrWriteCompoundPart(uint8_t* dest, uint32_t msgId, int32_t errorCode, const void* data, uint32_t length) {
  qrPutLE32(dest, msgId);
  // The size counts the header too: 5 data bytes give 17, and the next part starts at dest + 17,
  // unpadded.
  qrPutLE32(dest + 4, length + qrCompoundPartHeaderSize);
  qrPutLE32(dest + 8, static_cast<uint32_t>(errorCode));
  uint8_t* body = dest + qrCompoundPartHeaderSize;
  if (length != 0 && data != body) {
    if (data != nullptr)
      std::memmove(body, data, length);
    else
      std::memset(body, 0, length);
  }
  return body + length;
}

void TqrDataMessageQueue::Push(void* owner, uint32_t msgId, uint32_t sessionHandle, int32_t errorCode,
                               const void* data, uint32_t length) {
  auto m = std::make_unique<TqrQueuedMessage>();
  m->MessageId = msgId;
  m->Owner = owner;
  m->SessionHandle = sessionHandle;
  m->ErrorCode = errorCode;
  if (length > 0 && data != nullptr) {
    const auto* p = static_cast<const uint8_t*>(data);
    m->Data.assign(p, p + length);
  }
  queue_.push_back(std::move(m));
}

void TqrDataMessageQueue::SplitFront() {
  std::unique_ptr<TqrQueuedMessage> compound = std::move(queue_.front());
  queue_.pop_front();
  std::vector<std::unique_ptr<TqrQueuedMessage>> parts;
  const std::vector<uint8_t>& body = compound->Data;
  const size_t total = body.size();
  size_t offset = 0;
  while (total - offset >= qrCompoundPartHeaderSize) {
    const uint8_t* p = body.data() + offset;
    const uint32_t id = qrGetLE32(p);
    const uint32_t size = qrGetLE32(p + 4);
    // A size of at least 12 makes each pass advance, and one within the remainder keeps total -
    // offset from wrapping. With 30 bytes and a first part of 20, the 10 left cannot hold a header
    // and are dropped.
    if (size < qrCompoundPartHeaderSize || size > total - offset || id == qrCompoundMessageId) break;
    auto m = std::make_unique<TqrQueuedMessage>();
    m->MessageId = id;
    m->Owner = compound->Owner;
    m->SessionHandle = compound->SessionHandle;
    m->ErrorCode = static_cast<int32_t>(qrGetLE32(p + 8));
    m->Data.assign(p + qrCompoundPartHeaderSize, p + size);
    const bool firstFailed = parts.empty() && m->ErrorCode != 0;
    parts.push_back(std::move(m));
    // A failed first operation makes the later parts stale.
    if (firstFailed) break;
    offset += size;
  }
  // Pushing in reverse keeps the order: for parts A, B, first B then A goes in front, ahead of
  // later messages.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) queue_.push_front(std::move(*it));
}

// A split may yield no parts and expose another compound message, hence the loop; null can
// therefore come back although IsEmpty was false.
std::unique_ptr<TqrQueuedMessage> TqrDataMessageQueue::Pop() {
  while (!queue_.empty() && queue_.front()->MessageId == qrCompoundMessageId) SplitFront();
  if (queue_.empty()) return nullptr;
  std::unique_ptr<TqrQueuedMessage> m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

// The queue keeps ownership, so the pointer dies once that message is popped or dropped.
const TqrQueuedMessage* TqrDataMessageQueue::Front() {
  while (!queue_.empty() && queue_.front()->MessageId == qrCompoundMessageId) SplitFront();
  return queue_.empty() ? nullptr : queue_.front().get();
}

void TqrDataMessageQueue::DropFront() {
  if (!queue_.empty()) queue_.pop_front();
}

}  // namespace qr
