/*
 * Filters records through a function of the caller. Create copies the function and its data value
 * out of the descriptor, which is not needed afterwards; GetDescriptor packs the same pair again,
 * so the inherited Clone gives an engine that calls the same function with the same data.
 */
#include "dictionary/qrsdFilterEngineCallback.h"
#include "foundation/consistency_check.h"

namespace qr {

void TqrCallbackFilterEngine::Create(const TqrBaseFilterDescriptor* descriptor, IqrFieldsSource* source) {
  TqrBaseFilterEngine::Create(descriptor, source);
  // Without a descriptor the function stays null and MatchRecord accepts the record.
  if (!descriptor) return;
  QR_CHECK(descriptor->Is<TqrCallbackFilterDescriptor>(), "qrsdFilterEngineCallback");
  const auto* d = static_cast<const TqrCallbackFilterDescriptor*>(descriptor);
  data_ = d->GetCallbackData();
  callback_ = d->GetCallback();
}

TqrBaseFilterDescriptor* TqrCallbackFilterEngine::GetDescriptor() const {
  return create<TqrCallbackFilterDescriptor>(data_, callback_);
}

bool TqrCallbackFilterEngine::MatchRecord(const uint8_t* record) {
  if (!GetActive() || !callback_) return true;
  return callback_(data_, record);
}

}  // namespace qr
