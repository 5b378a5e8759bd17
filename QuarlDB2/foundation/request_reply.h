// Request writer and reply reader: how the client side sends one request body
// and gets its reply body back.
//
// A TqrRequestWriter writes the request into its own memory stream; Execute
// hands that stream to the process-request operation (the transport or the
// in-process server) together with a reply stream variable and wraps whatever
// stream comes back into a TqrReplyReader, which owns it.
// Invariants:
//   - one request at a time: Execute while the previous reply reader is still
//     held, or ExecuteNoReply while a reply stream exists, fails a
//     consistency check;
//   - the writer owns its request stream, the reply reader it still holds and
//     any reply stream; ExtractReplyReader hands the reader to the caller.
#pragma once

#include "foundation/consistency_check.h"
#include "foundation/memory_stream.h"
#include "foundation/reader_writer.h"
#include <cstdint>
#include <functional>

namespace qr {

class TqrReplyReader : public TqrReader {
  QR_CLASS(TqrReplyReader, TqrReader)
 public:
  // Takes ownership of the stream.
  explicit TqrReplyReader(TStream* stream);
  ~TqrReplyReader() override;
};

// (message id, request stream, reply stream variable) -> result code.  The
// operation may replace the reply stream (it then frees the one it was given)
// or leave it; with ExecuteNoReply the variable holds null.
using TqrProcessRequest = std::function<int32_t(int32_t messageID, TqrMemoryStream* request, TStream*& reply)>;

class TqrRequestWriter : public TqrWriter {
  QR_CLASS(TqrRequestWriter, TqrWriter)
 public:
  explicit TqrRequestWriter(TqrProcessRequest processRequest);
  ~TqrRequestWriter() override;

  // Flushes, runs the request with a new reply stream and answers the result
  // code; replyReader reads the reply (still owned by this writer until
  // ExtractReplyReader).  A null reply stream reads as an empty one.
  int32_t Execute(int32_t messageID, TqrReplyReader*& replyReader);
  // Flushes and runs the request without a reply stream.
  int32_t ExecuteNoReply(int32_t messageID);
  // Hands the last reply reader over to the caller and forgets it.
  TqrReplyReader* ExtractReplyReader();

  TqrMemoryStream* RequestStream() const { return request_; }
  TqrReplyReader* ReplyReader() const { return replyReader_; }

 private:
  TqrProcessRequest process_;
  TqrMemoryStream* request_;
  TStream* replyStream_ = nullptr;
  TqrReplyReader* replyReader_ = nullptr;
};

}  // namespace qr
