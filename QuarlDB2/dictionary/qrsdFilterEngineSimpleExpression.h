// The simple-expression filter: a record filter given as a compiled
// expression blob (can_expression.h), as client datasets send their filter
// text after compiling it.
//
// Descriptor body after the class name (little-endian):
//   [0] version: 1 without text, 2 with text (1 byte)
//   [1] length m of the blob (16-bit)   [3] m bytes of blob
//   version 2: [3 + m] length t of the text (16-bit)   [5 + m] t bytes
// The text travels with the expression for the client's sake; the engine
// does not read it.  The descriptor and its engines share one copy of the
// blob, which never changes once made.
#pragma once

#include "dictionary/qrsdFilterEngineBase.h"
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qr {

QR_DECLARE_EXCEPTION(EqrBaseSimpleExpressionFilterDescriptorException, EqrBaseFilterDescriptorException);
QR_DECLARE_EXCEPTION(EqrSimpleExpressionFilterDescriptorException, EqrBaseSimpleExpressionFilterDescriptorException);
QR_DECLARE_EXCEPTION(EqrBaseSimpleExpressionFilterEngineException, EqrBaseFilterEngineException);
QR_DECLARE_EXCEPTION(EqrSimpleExpressionFilterEngineException, EqrBaseSimpleExpressionFilterEngineException);

using TqrExpressionBlob = std::shared_ptr<const std::vector<uint8_t>>;

class TqrBaseSimpleExpressionFilterDescriptor : public TqrBaseFilterDescriptor {
  QR_CLASS(TqrBaseSimpleExpressionFilterDescriptor, TqrBaseFilterDescriptor)
 public:
  using ExceptionType = EqrBaseSimpleExpressionFilterDescriptorException;

  // Copies the blob's own total size (its second 16-bit word) of the
  // available bytes; null, fewer than 4 bytes or a total of 0 give an empty
  // expression, a total beyond the available bytes `qrErrInvalidParameter` (9986).
  void CreateFromExpr(const void* blob, size_t available);
  void SetExpression(TqrExpressionBlob expression);
  const TqrExpressionBlob& GetExpression() const { return expression_; }
  bool IsEmpty() const { return !expression_ || expression_->empty(); }
  const std::string& GetText() const { return text_; }
  // `qrErrInvalidParameter` (9986) for a text longer than 65535 bytes.
  void SetText(std::string text);

  // `qrErrStreamVersion` (15498) for a version other than 1 or 2 or a blob or text cut short.
  void Load(TStream& stream) override;
  [[nodiscard]] int32_t Save(TStream& stream) const override;

 private:
  TqrExpressionBlob expression_;
  std::string text_;
};

class TqrSimpleExpressionFilterDescriptor : public TqrBaseSimpleExpressionFilterDescriptor {
  QR_CLASS_WITH_FACTORY(TqrSimpleExpressionFilterDescriptor, TqrBaseSimpleExpressionFilterDescriptor,
                        []() -> TqrObject* { return create<TqrSimpleExpressionFilterDescriptor>(); })
 public:
  using ExceptionType = EqrSimpleExpressionFilterDescriptorException;
};

class TqrBaseSimpleExpressionFilterEngine : public TqrBaseFilterEngine {
  QR_CLASS(TqrBaseSimpleExpressionFilterEngine, TqrBaseFilterEngine)
 public:
  using ExceptionType = EqrBaseSimpleExpressionFilterEngineException;
  // Shares the descriptor's blob.
  void Create(const TqrBaseFilterDescriptor* descriptor, IqrFieldsSource* source) override;
  // A TqrSimpleExpressionFilterDescriptor with the same blob and no text.
  TqrBaseFilterDescriptor* GetDescriptor() const override;
  // True when inactive or empty; else the expression's value for the record.
  bool MatchRecord(const uint8_t* record) override;
  const TqrExpressionBlob& GetExpression() const { return expression_; }

 private:
  TqrExpressionBlob expression_;
};

class TqrSimpleExpressionFilterEngine : public TqrBaseSimpleExpressionFilterEngine {
  QR_CLASS_WITH_FACTORY(TqrSimpleExpressionFilterEngine, TqrBaseSimpleExpressionFilterEngine,
                        []() -> TqrObject* { return create<TqrSimpleExpressionFilterEngine>(); })
 public:
  using ExceptionType = EqrSimpleExpressionFilterEngineException;
};

}  // namespace qr
