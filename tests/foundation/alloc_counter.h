// Counts the bytes requested through the global operator new of the test
// program, so tests can prove that malformed input is refused before
// anything large is allocated.
#pragma once

#include <cstdint>

namespace qrtest {

// Total bytes requested through operator new since the program started.
uint64_t AllocatedBytes();

// Bytes requested while an instance lives.
class AllocationMeter {
 public:
  AllocationMeter() : start_(AllocatedBytes()) {}
  uint64_t Bytes() const { return AllocatedBytes() - start_; }

 private:
  uint64_t start_;
};

}  // namespace qrtest
