// The stream base every engine stream derives from.
//
// A stream is a sequence of bytes with a position.  Descendants implement
// Read, Write and Seek; everything else is built on those three.  Read and
// Write answer how many bytes they moved and never fail for a short transfer;
// ReadBuffer and WriteBuffer are the forms that demand the whole count and
// raise the platform's stream errors otherwise.
#pragma once

#include "foundation/platform_exceptions.h"
#include "foundation/qrllMemoryManager.h"
#include <cstdint>

namespace qr {

enum TSeekOrigin : int { soBeginning = 0, soCurrent = 1, soEnd = 2 };

class TStream : public TqrObject {
  QR_CLASS(TStream, TqrObject)
 public:
  // Copies up to count bytes into buffer; answers the number copied (0 at the
  // end or for a negative count).
  virtual int32_t Read(void* buffer, int32_t count) = 0;
  // Stores up to count bytes; answers the number stored.
  virtual int32_t Write(const void* buffer, int32_t count) = 0;
  // Moves the position and answers the new one.
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;

  int64_t GetPosition() { return Seek(0, soCurrent); }
  void SetPosition(int64_t pos) { Seek(pos, soBeginning); }
  // The size, found by seeking to the end and back unless a descendant knows it.
  virtual int64_t GetSize();
  // Does nothing here; streams that can change their size override it.
  virtual void SetSize(int64_t newSize);

  // Reads exactly count bytes or raises EReadError "Stream read error".
  void ReadBuffer(void* buffer, int32_t count);
  // Writes exactly count bytes or raises EWriteError "Stream write error".
  void WriteBuffer(const void* buffer, int32_t count);
  // Copies count bytes from source's position (count 0: the whole source from
  // its start); answers the number copied.  Raises as ReadBuffer/WriteBuffer.
  int64_t CopyFrom(TStream* source, int64_t count);
};

// The little-endian integers of the wire's and the engine's stream layouts.
// Writes four bytes, raising as WriteBuffer does.
void qrStreamWriteInt32(TStream& s, int32_t value);
// Exactly count bytes, or false with nothing promised about the position:
// for reading what a peer sent, where a short stream is an answer, not an
// error.
[[nodiscard]] bool qrStreamReadExact(TStream& s, void* into, int64_t count);
[[nodiscard]] bool qrStreamReadInt32(TStream& s, int32_t& value);

}  // namespace qr
