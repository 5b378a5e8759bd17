// CRC-32C (the Castagnoli polynomial, reflected, as iSCSI and ext4 use it):
// the checksum that tells a complete on-disk record from a torn one.
//
// The value of a run of pieces equals the value of their concatenation:
// start from 0 and pass the previous result back in.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qr {

// The CRC-32C of size bytes at data, continuing from crc (0 to start).
uint32_t qrCrc32c(const void* data, size_t size, uint32_t crc = 0);

}  // namespace qr
