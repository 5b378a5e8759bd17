/*
 * Carries a compiled filter expression from a caller's buffer or a stream to the moment a record
 * is tested. The descriptor holds the blob behind a shared pointer to constant bytes, Create
 * passes that pointer to the engine, and MatchRecord gives the bytes to the evaluator with the
 * field source and the record. Blob and text lengths are written as 16-bit words, so the setters
 * refuse longer values before Save could cut them.
 */
#include "dictionary/qrsdFilterEngineSimpleExpression.h"
#include "dictionary/can_expression.h"
#include "foundation/consistency_check.h"
#include "foundation/little_endian.h"
#include <cstring>

namespace qr {

namespace {

uint16_t ReadWord(TStream& stream) {
  uint8_t b[2];
  stream.ReadBuffer(b, 2);
  return qrGetLE16(b);
}

void WriteWord(TStream& stream, size_t value) {
  uint8_t b[2];
  qrPutLE16(b, static_cast<uint16_t>(value));
  stream.WriteBuffer(b, 2);
}

}  // namespace

// ---- descriptor ----------------------------------------------------------------

void TqrBaseSimpleExpressionFilterDescriptor::CreateFromExpr(const void* blob, size_t available) {
  // Dropping the old expression first means that a refused blob leaves the descriptor empty rather
  // than with its former filter.
  expression_.reset();
  if (!blob || available < 4) return;
  const auto* p = static_cast<const uint8_t*>(blob);
  // The size comes from the blob itself: bytes 2C 01 at offset 2 give 300, so at least 300 bytes
  // must be available, and bytes beyond that are ignored.
  const size_t total = qrGetLE16(p + 2);
  if (total == 0) return;
  if (total > available) throw EqrBaseSimpleExpressionFilterDescriptorException(qrErrInvalidParameter);
  expression_ = std::make_shared<const std::vector<uint8_t>>(p, p + total);
}

void TqrBaseSimpleExpressionFilterDescriptor::SetExpression(TqrExpressionBlob expression) {
  if (expression && expression->size() > 0xFFFF) throw EqrBaseSimpleExpressionFilterDescriptorException(qrErrInvalidParameter);
  expression_ = std::move(expression);
}

void TqrBaseSimpleExpressionFilterDescriptor::SetText(std::string text) {
  if (text.size() > 0xFFFF) throw EqrBaseSimpleExpressionFilterDescriptorException(qrErrInvalidParameter);
  text_ = std::move(text);
}

void TqrBaseSimpleExpressionFilterDescriptor::Load(TStream& stream) {
  uint8_t version;
  stream.ReadBuffer(&version, 1);
  if (version == 0 || version >= 3) throw EqrSimpleExpressionFilterDescriptorException(qrErrStreamVersion);
  const uint16_t m = ReadWord(stream);
  expression_.reset();
  if (m > 0) {
    std::vector<uint8_t> blob(m);
    // The bytes go into a local buffer first, so a short read throws with no half-filled
    // expression in place.
    if (stream.Read(blob.data(), m) != m) throw EqrSimpleExpressionFilterDescriptorException(qrErrStreamVersion);
    expression_ = std::make_shared<const std::vector<uint8_t>>(std::move(blob));
  }
  text_.clear();
  if (version == 2) {
    const uint16_t t = ReadWord(stream);
    if (t > 0) {
      std::string text(t, '\0');
      if (stream.Read(text.data(), t) != t) throw EqrSimpleExpressionFilterDescriptorException(qrErrStreamVersion);
      text_ = std::move(text);
    }
  }
}

// Load begins at the version byte, so the class name written here must already have been read by
// then. A 10-byte blob takes 13 bytes after the name; a 3-byte text raises that to 18.
int32_t TqrBaseSimpleExpressionFilterDescriptor::Save(TStream& stream) const {
  SaveClassName(stream);
  const uint8_t version = text_.empty() ? 1 : 2;
  stream.WriteBuffer(&version, 1);
  const size_t m = expression_ ? expression_->size() : 0;
  WriteWord(stream, m);
  if (m > 0) stream.WriteBuffer(expression_->data(), static_cast<int32_t>(m));
  if (version == 2) {
    WriteWord(stream, text_.size());
    stream.WriteBuffer(text_.data(), static_cast<int32_t>(text_.size()));
  }
  return 0;
}

// ---- engine --------------------------------------------------------------------

void TqrBaseSimpleExpressionFilterEngine::Create(const TqrBaseFilterDescriptor* descriptor, IqrFieldsSource* source) {
  TqrBaseFilterEngine::Create(descriptor, source);
  if (!descriptor) return;
  QR_CHECK(descriptor->Is<TqrBaseSimpleExpressionFilterDescriptor>(), "qrsdFilterEngineSimpleExpression");
  expression_ = static_cast<const TqrBaseSimpleExpressionFilterDescriptor*>(descriptor)->GetExpression();
}

TqrBaseFilterDescriptor* TqrBaseSimpleExpressionFilterEngine::GetDescriptor() const {
  auto* d = create<TqrSimpleExpressionFilterDescriptor>();
  d->SetExpression(expression_);
  return d;
}

bool TqrBaseSimpleExpressionFilterEngine::MatchRecord(const uint8_t* record) {
  // Testing first for nothing to evaluate means that only an active engine with an expression
  // needs a field source.
  if (!GetActive() || !expression_ || expression_->empty()) return true;
  IqrFieldsSource* source = GetFieldsSource();
  QR_CHECK(source != nullptr, "qrsdFilterEngineSimpleExpression");
  return qrCanExprEvaluate(expression_->data(), expression_->size(), *source, record);
}

}  // namespace qr
