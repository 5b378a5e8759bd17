/*
 * Builds sizing, exact transfers, copying and little-endian integers on a descendant's Read, Write
 * and Seek. ReadBuffer and WriteBuffer turn a short transfer into an exception, while the
 * qrStreamRead functions compare the count with what is left first and answer false.
 */
#include "foundation/stream.h"
#include "foundation/little_endian.h"
#include "foundation/platform_exceptions.h"
#include <algorithm>
#include <vector>

namespace qr {

int64_t TStream::GetSize() {
  int64_t pos = Seek(0, soCurrent);
  int64_t size = Seek(0, soEnd);
  Seek(pos, soBeginning);
  return size;
}

void TStream::SetSize(int64_t) {}

void TStream::ReadBuffer(void* buffer, int32_t count) {
  if (count != 0 && Read(buffer, count) != count) throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, int32_t count) {
  if (count != 0 && Write(buffer, count) != count) throw EWriteError("Stream write error");
}

int64_t TStream::CopyFrom(TStream* source, int64_t count) {
  if (count == 0) {
    source->SetPosition(0);
    count = source->GetSize();
  }
  const int64_t total = count > 0 ? count : 0;
  constexpr int32_t kChunk = 61440;
  // The buffer never exceeds one chunk: a count of 100000 moves as 61440 and then 38560 bytes. A
  // negative count gives an empty buffer, skips the loop and answers 0.
  std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(count, 0), kChunk)));
  while (count > 0) {
    int32_t n = static_cast<int32_t>(std::min<int64_t>(count, kChunk));
    source->ReadBuffer(buf.data(), n);
    WriteBuffer(buf.data(), n);
    count -= n;
  }
  return total;
}

void qrStreamWriteInt32(TStream& s, int32_t value) {
  uint8_t b[4];
  qrPutLE32(b, static_cast<uint32_t>(value));
  s.WriteBuffer(b, 4);
}

bool qrStreamReadExact(TStream& s, void* into, int64_t count) {
  // Refusing here leaves `into` untouched when the stream is too short.
  if (count < 0 || s.GetSize() - s.GetPosition() < count) return false;
  return count == 0 || s.Read(into, static_cast<int32_t>(count)) == count;
}

bool qrStreamReadInt32(TStream& s, int32_t& value) {
  uint8_t b[4];
  if (!qrStreamReadExact(s, b, 4)) return false;
  value = static_cast<int32_t>(qrGetLE32(b));
  return true;
}

}  // namespace qr
