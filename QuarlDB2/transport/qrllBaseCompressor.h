// The compressor registry: 255 slots for compress types 1..255 (type 0 is
// "not compressed").  No compressor is registered on this system, so every
// body travels uncompressed and a frame that claims compression is refused.
#pragma once

#include <cstdint>
#include <string>

namespace qr {

struct TqrCompressor {
  std::string Name;
  // Compressed length; the destination holds ((length / 16) + 2) * 16 bytes.
  uint32_t (*Compress)(const void* source, void* destination, uint32_t length) = nullptr;
  void (*Decompress)(const void* source, void* destination, uint32_t uncompressed, uint32_t compressed) = nullptr;
};

// The compressor of a type, or null (always null for type 0).
const TqrCompressor* qrFindCompressor(uint8_t type);

}  // namespace qr
