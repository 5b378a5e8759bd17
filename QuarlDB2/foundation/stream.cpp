#include "foundation/stream.h"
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
  std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(count, 0), kChunk)));
  while (count > 0) {
    int32_t n = static_cast<int32_t>(std::min<int64_t>(count, kChunk));
    source->ReadBuffer(buf.data(), n);
    WriteBuffer(buf.data(), n);
    count -= n;
  }
  return total;
}

}  // namespace qr
