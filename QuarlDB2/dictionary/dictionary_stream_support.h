// What the dictionary stream code needs of the foundation's streams, reader
// and writer, in one place.
#pragma once

#include "foundation/memory_stream.h"
#include "foundation/reader_writer.h"
#include <cstdint>

namespace qr {

// Bytes a reader can still deliver: an upper bound for counts and lengths
// read from the stream.
inline int64_t qrReaderBytesLeft(const TqrReader& reader) { return reader.BytesLeft(); }

}  // namespace qr
