/*
 * Keeps the vector's storage and the base stream's view of it in step: operations that may move or
 * resize the bytes call Sync before returning.
 */
#include "foundation/vector_stream.h"
#include "foundation/platform_exceptions.h"
#include <cstring>
#include <utility>

namespace qr {

namespace {
constexpr int64_t kVectorStreamEnd = INT32_MAX;
}

int32_t TqrVectorStream::Write(const void* buffer, int32_t count) {
  if (position_ < 0 || count < 0) return 0;
  const int64_t end = position_ + count;
  if (end > kVectorStreamEnd) return 0;
  // A write inside the current size overwrites without cutting; starting past the end leaves a
  // zero-filled gap.
  if (end > static_cast<int64_t>(bytes_.size())) {
    bytes_.resize(static_cast<size_t>(end));
    Sync();
  }
  // With count 0 nothing is copied, so buffer may be null.
  if (count > 0) std::memmove(bytes_.data() + position_, buffer, static_cast<size_t>(count));
  position_ = end;
  return count;
}

void TqrVectorStream::SetSize(int64_t newSize) {
  if (newSize < 0 || newSize > kVectorStreamEnd) throw EStreamError("Invalid stream size");
  bytes_.resize(static_cast<size_t>(newSize));
  Sync();
  // Growing keeps the position.
  if (position_ > newSize) position_ = newSize;
}

void TqrVectorStream::Clear() {
  bytes_.clear();
  Sync();
  position_ = 0;
}

void TqrVectorStream::Adopt(std::vector<uint8_t>&& bytes) {
  bytes_ = std::move(bytes);
  Sync();
  position_ = 0;
}

std::vector<uint8_t> TqrVectorStream::Take() {
  std::vector<uint8_t> out = std::move(bytes_);
  bytes_.clear();
  Sync();
  position_ = 0;
  return out;
}

}  // namespace qr
