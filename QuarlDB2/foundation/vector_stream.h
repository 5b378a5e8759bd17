#pragma once
// A stream over a growable byte vector that its user may take over whole:
// a producer that builds its bytes in a vector of its own hands them over
// with Adopt, and a consumer takes them with Take, so a batch or a reply
// passes between layers without a copy.  Memory comes from the heap, not
// from a reservation of its own, so a stream made per call costs no mapping.
#include "foundation/memory_stream.h"
#include <cstdint>
#include <vector>

namespace qr {

class TqrVectorStream : public TqrCustomMemoryStream {
  QR_CLASS(TqrVectorStream, TqrCustomMemoryStream)
 public:
  TqrVectorStream() = default;
  // Stores count bytes at the position, growing the stream; 0 (nothing
  // written) when the position or count is negative or the end would pass
  // 2^31 - 1.
  int32_t Write(const void* buffer, int32_t count) override;
  // Grows (zero-filled) or cuts the stream; raises EStreamError for a
  // negative size or one beyond 2^31 - 1.
  void SetSize(int64_t newSize) override;
  void Clear() override;

  // Replaces the contents with `bytes` (position 0); the capacity comes along.
  void Adopt(std::vector<uint8_t>&& bytes);
  // Hands the contents over and leaves the stream empty.
  [[nodiscard]] std::vector<uint8_t> Take();

 private:
  void Sync() { SetPointer(bytes_.data(), static_cast<int64_t>(bytes_.size())); }
  std::vector<uint8_t> bytes_;
};

}  // namespace qr
