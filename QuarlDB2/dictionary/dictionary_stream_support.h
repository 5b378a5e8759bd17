// What the dictionary stream code needs of the foundation's streams, reader
// and writer, in one place.
#pragma once

#include "foundation/memory_stream.h"
#include "foundation/reader_writer.h"
#include <cstdint>
#include <string>
#include <string_view>

namespace qr {

// Bytes a reader can still deliver: an upper bound for counts and lengths
// read from the stream.
inline int64_t qrReaderBytesLeft(const TqrReader& reader) { return reader.BytesLeft(); }

// A name read from a stream as an error message may show it.  A damaged
// stream can hold any bytes there: the name ends at its first NUL (a C
// string taken from the message would end there and lose what follows,
// the file and the code among it), other control bytes show as \xNN, and
// a long run is cut to its first 64 bytes and "...".
inline std::string qrPrintableName(std::string_view name) {
  constexpr size_t kShown = 64;
  static const char* hex = "0123456789ABCDEF";
  name = name.substr(0, name.find('\0'));
  std::string out;
  for (size_t i = 0; i < name.size() && i < kShown; ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 32 || c == 127) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += name[i];
    }
  }
  if (name.size() > kShown) out += "...";
  return out;
}

}  // namespace qr
