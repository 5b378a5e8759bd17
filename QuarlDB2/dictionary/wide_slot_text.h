// UTF-16 text copied out of a key slot into aligned storage.  Key slots may
// sit at any byte offset, so their code units are never viewed in place; the
// copy lives on the stack for ordinary lengths and on the heap only for very
// long slots, so comparing keys does not allocate.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace qr {

class TqrWideSlotText {
 public:
  static constexpr size_t kLocalUnits = 256;

  // Storage for n units (valid until the next Room).
  char16_t* Room(size_t n) {
    if (n > kLocalUnits) {
      heap_.reset(new char16_t[n]);
      data_ = heap_.get();
    }
    return data_;
  }
  // Copies n code units from unaligned bytes.
  void Assign(const uint8_t* bytes, size_t n) {
    std::memcpy(Room(n), bytes, 2 * n);
    size_ = n;
  }
  void SetSize(size_t n) { size_ = n; }
  void Cut(size_t n) { size_ = std::min(n, size_); }
  size_t size() const { return size_; }
  std::u16string_view View() const { return {data_, size_}; }

 private:
  char16_t local_[kLocalUnits];
  char16_t* data_ = local_;
  std::unique_ptr<char16_t[]> heap_;
  size_t size_ = 0;
};

}  // namespace qr
