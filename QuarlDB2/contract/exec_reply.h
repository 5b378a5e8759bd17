// The reply of a statement's execution, written by the SQL engine and read
// by every client (the client datasets, qrtool): the result cursor's handle
// (0 without a result cursor), with a cursor the result's dictionary in the
// dictionary's own stream, then the tail this module writes and reads.
//
// The tail, little-endian: with a cursor, the read-only byte (0: the result
// may be modified) and, for clients of qrExecReplyCountsVersion and above,
// the current index's id and the record count; without one, the rows
// affected.  Then the rows read, the count of log lines and each line as
// its length and its bytes.
//
// Invariants: the reply is input to the reader: every count and length is
// checked against the bytes left before anything is taken; a line whose
// length is 0 or less adds no line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qr {

class TStream;

// The version from which a result cursor's tail carries its index id and
// its record count.
constexpr int32_t qrExecReplyCountsVersion = 20000;

struct TqrExecReply {
  bool Live = false;          // the result may be modified
  int32_t IndexId = -1;       // with a cursor, from qrExecReplyCountsVersion on
  int32_t RecordCount = -1;   // the same; -1 when the cursor could not say
  int32_t RowsAffected = -1;  // without a cursor
  int32_t RowsRead = 0;
  std::vector<std::string> Log;
};

// The head: the result cursor's handle, 0 for none.
void qrWriteExecReplyHandle(TStream& out, uint32_t cursorHandle);
[[nodiscard]] bool qrReadExecReplyHandle(TStream& in, uint32_t& cursorHandle);

// The tail at the stream's position (after the head and, with a cursor,
// the dictionary).  The reader answers 0, or `qrErrInvalidParameter` (9986)
// for a tail shorter than it says; `out` is then only partly filled.
void qrWriteExecReplyTail(TStream& out, bool withCursor, int32_t clientVersion, const TqrExecReply& reply);
[[nodiscard]] int32_t qrReadExecReplyTail(TStream& in, bool withCursor, int32_t clientVersion, TqrExecReply& out);

}  // namespace qr
