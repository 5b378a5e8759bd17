/*
 * Writes and reads the reply to an executed statement, with the cursor handle and the tail handled
 * by separate pairs of functions. The tail's layout depends on withCursor and clientVersion, which
 * are not in the stream, so both sides must pass the same values. Either form ends with the rows
 * read and a counted list of log lines.
 */
#include "contract/exec_reply.h"
#include "foundation/qrllErrors.h"
#include "foundation/stream.h"

namespace qr {

void qrWriteExecReplyHandle(TStream& out, uint32_t cursorHandle) {
  // The cast keeps all 32 bits, so a handle of 0xFFFFFFFF travels as -1 and the reader's cast
  // restores it.
  qrStreamWriteInt32(out, static_cast<int32_t>(cursorHandle));
}

bool qrReadExecReplyHandle(TStream& in, uint32_t& cursorHandle) {
  int32_t handle = 0;
  if (!qrStreamReadInt32(in, handle)) return false;
  cursorHandle = static_cast<uint32_t>(handle);
  return true;
}

void qrWriteExecReplyTail(TStream& out, bool withCursor, int32_t clientVersion, const TqrExecReply& reply) {
  if (withCursor) {
    // The stream carries the opposite of Live: a live result is written as 0.
    const uint8_t readOnly = reply.Live ? 0 : 1;
    out.WriteBuffer(&readOnly, 1);
    // Older clients do not expect these two fields and would take them for the rows read and the
    // line count.
    if (clientVersion >= qrExecReplyCountsVersion) {
      qrStreamWriteInt32(out, reply.IndexId);
      qrStreamWriteInt32(out, reply.RecordCount);
    }
  } else {
    qrStreamWriteInt32(out, reply.RowsAffected);
  }
  qrStreamWriteInt32(out, reply.RowsRead);
  qrStreamWriteInt32(out, static_cast<int32_t>(reply.Log.size()));
  for (const std::string& line : reply.Log) {
    qrStreamWriteInt32(out, static_cast<int32_t>(line.size()));
    if (!line.empty()) out.WriteBuffer(line.data(), static_cast<int32_t>(line.size()));
  }
}

int32_t qrReadExecReplyTail(TStream& in, bool withCursor, int32_t clientVersion, TqrExecReply& out) {
  // Fields that this form of the reply does not carry are left at their defaults, not at values
  // from an earlier read.
  out = TqrExecReply();
  if (withCursor) {
    uint8_t readOnly = 0;
    if (!qrStreamReadExact(in, &readOnly, 1)) return qrErrInvalidParameter;
    out.Live = readOnly == 0;
    if (clientVersion >= qrExecReplyCountsVersion &&
        (!qrStreamReadInt32(in, out.IndexId) || !qrStreamReadInt32(in, out.RecordCount)))
      return qrErrInvalidParameter;
  } else if (!qrStreamReadInt32(in, out.RowsAffected)) {
    return qrErrInvalidParameter;
  }
  int32_t lines = 0;
  if (!qrStreamReadInt32(in, out.RowsRead) || !qrStreamReadInt32(in, lines)) return qrErrInvalidParameter;
  // Every line takes at least its length word.
  if (lines < 0 || int64_t(lines) * 4 > in.GetSize() - in.GetPosition()) return qrErrInvalidParameter;
  for (int32_t i = 0; i < lines; ++i) {
    int32_t length = 0;
    if (!qrStreamReadInt32(in, length)) return qrErrInvalidParameter;
    if (length <= 0) continue;
    std::string line(static_cast<size_t>(length), '\0');
    if (!qrStreamReadExact(in, line.data(), length)) return qrErrInvalidParameter;
    out.Log.push_back(std::move(line));
  }
  return 0;
}

}  // namespace qr
