/*
 * Answers null for every type, so callers must handle a missing compressor.
 */
#include "transport/qrllBaseCompressor.h"

namespace qr {

const TqrCompressor* qrFindCompressor(uint8_t) { return nullptr; }

}  // namespace qr
