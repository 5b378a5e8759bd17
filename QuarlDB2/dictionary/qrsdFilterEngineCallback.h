// The callback filter: a record filter that asks a function of the caller.
//
// It lives in one process only (a function cannot travel), so its
// descriptor cannot be saved.  An inactive engine, or one without a
// function, accepts every record without calling anything.
#pragma once

#include "dictionary/qrsdFilterEngineBase.h"
#include <cstdint>

namespace qr {

// Answers True to accept the record; data is what the filter was given.
using TqrFilterCallback = bool (*)(intptr_t data, const uint8_t* record);

QR_DECLARE_EXCEPTION(EqrCallbackFilterDescriptorException, EqrBaseFilterDescriptorException);
QR_DECLARE_EXCEPTION(EqrCallbackFilterEngineException, EqrBaseFilterEngineException);

class TqrCallbackFilterDescriptor : public TqrBaseFilterDescriptor {
  QR_CLASS_WITH_FACTORY(TqrCallbackFilterDescriptor, TqrBaseFilterDescriptor,
                        []() -> TqrObject* { return create<TqrCallbackFilterDescriptor>(); })
 public:
  using ExceptionType = EqrCallbackFilterDescriptorException;
  TqrCallbackFilterDescriptor() = default;
  TqrCallbackFilterDescriptor(intptr_t data, TqrFilterCallback callback) : data_(data), callback_(callback) {}

  intptr_t GetCallbackData() const { return data_; }
  TqrFilterCallback GetCallback() const { return callback_; }

 private:
  intptr_t data_ = 0;
  TqrFilterCallback callback_ = nullptr;
};

class TqrCallbackFilterEngine : public TqrBaseFilterEngine {
  QR_CLASS_WITH_FACTORY(TqrCallbackFilterEngine, TqrBaseFilterEngine,
                        []() -> TqrObject* { return create<TqrCallbackFilterEngine>(); })
 public:
  using ExceptionType = EqrCallbackFilterEngineException;
  // Copies the function and its data from a TqrCallbackFilterDescriptor.
  void Create(const TqrBaseFilterDescriptor* descriptor, IqrFieldsSource* source) override;
  TqrBaseFilterDescriptor* GetDescriptor() const override;
  bool MatchRecord(const uint8_t* record) override;

 private:
  intptr_t data_ = 0;
  TqrFilterCallback callback_ = nullptr;
};

}  // namespace qr
