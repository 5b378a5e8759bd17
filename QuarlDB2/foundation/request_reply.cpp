/*
 * Sends one request body and keeps its reply until the caller takes it: the writer flushes into
 * its memory stream, the supplied operation fills or replaces the reply stream, and a reader wraps
 * the result.
 */
#include "foundation/request_reply.h"
#include "foundation/consistency_check.h"

namespace qr {

namespace {
constexpr const char* kRequestReplyModule = "request_reply";
}

TqrReplyReader::TqrReplyReader(TStream* stream) : TqrReader(stream) {}

TqrReplyReader::~TqrReplyReader() {
  TStream* s = Stream();
  qrFreeAndNil(s);
}

TqrRequestWriter::TqrRequestWriter(TqrProcessRequest processRequest)
    : TqrWriter(qr::create<TqrMemoryStream>()),
      process_(std::move(processRequest)),
      request_(static_cast<TqrMemoryStream*>(Stream())) {}

TqrRequestWriter::~TqrRequestWriter() {
  qrFreeAndNil(replyReader_);
  qrFreeAndNil(replyStream_);
  qrFreeAndNil(request_);
}

int32_t TqrRequestWriter::Execute(int32_t messageID, TqrReplyReader*& replyReader) {
  QR_CHECK(replyReader_ == nullptr, kRequestReplyModule);
  FlushBuffer();
  qrFreeAndNil(replyStream_);
  replyStream_ = qr::create<TqrMemoryStream>();
  int32_t result;
  try {
    result = process_(messageID, request_, replyStream_);
  } catch (...) {
    // The operation may already have replaced the stream, so whatever the variable holds now is
    // what gets freed.
    qrFreeAndNil(replyStream_);
    throw;
  }
  if (!replyStream_) replyStream_ = qr::create<TqrMemoryStream>();
  replyReader_ = qr::create<TqrReplyReader>(replyStream_);
  // The reader owns the stream from here; keeping the pointer would free it twice and make a later
  // ExecuteNoReply fail its check.
  replyStream_ = nullptr;
  replyReader = replyReader_;
  return result;
}

int32_t TqrRequestWriter::ExecuteNoReply(int32_t messageID) {
  QR_CHECK(replyStream_ == nullptr, kRequestReplyModule);
  FlushBuffer();
  return process_(messageID, request_, replyStream_);
}

TqrReplyReader* TqrRequestWriter::ExtractReplyReader() {
  TqrReplyReader* r = replyReader_;
  replyReader_ = nullptr;
  return r;
}

}  // namespace qr
