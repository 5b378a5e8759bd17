/*
 * Hands out a table's increasing numbers from a 4-byte little-endian counter in the file header.
 * Create finds or makes the section and remembers its offset, start and step; NextValue, GetValue
 * and SetValue then open the header anew for each call and work at that offset, so Create has to
 * run first. Start and step come from the descriptor through one helper, so the check and the
 * engine see the same values.
 */
#include "storage/tables/qrseAutoIncEngine.h"
#include "foundation/little_endian.h"
#include "foundation/qrllErrors.h"
#include "storage/block_access.h"

namespace qr {

namespace {

// Start and step of a descriptor: 1 and 1 unless it is an advanced one.
void StartAndStep(const TqrBaseAutoIncDescriptor& descriptor, int32_t& start, int32_t& step) {
  start = 1;
  step = 1;
  if (descriptor.Is<TqrAdvAutoIncDescriptor>()) {
    const auto& adv = static_cast<const TqrAdvAutoIncDescriptor&>(descriptor);
    start = adv.GetStartValue();
    step = adv.GetIncrement();
  }
}

void CheckStartAndStep(int32_t start, int32_t step) {
  if (step < 1)
    throw EqrseAutoIncEngineException(qrErrInvalidDescriptor, "AutoInc increment must be at least 1, not %d", {step});
  // Unsigned subtraction wraps when the step exceeds the start. 5 - 3 gives 2, which passes; 1 - 5
  // gives 4294967292, above 1, and is refused. A start of -1 counts as 4294967295 and passes.
  const auto s = static_cast<uint32_t>(start), d = static_cast<uint32_t>(step);
  if (s - d > s)
    throw EqrseAutoIncEngineException(qrErrInvalidDescriptor,
                                      "AutoInc start value %d is below its increment %d", {start, step});
}

}  // namespace

void TqrSimpleAutoIncEngine::CheckDescriptor(TqrDictionaryItem& descriptor) {
  int32_t start, step;
  StartAndStep(static_cast<TqrBaseAutoIncDescriptor&>(descriptor), start, step);
  CheckStartAndStep(start, step);
}

void TqrSimpleAutoIncEngine::Create(TqrBaseAutoIncDescriptor& descriptor, const TqrBlockAccessList& accesses,
                                    TqrBaseTransaction* transaction) {
  SetOwnerFrom(&descriptor);
  access_ = qrAccessOfFile(accesses, descriptor.GetFileNumber());
  int32_t start, step;
  StartAndStep(descriptor, start, step);
  initialValue_ = static_cast<uint32_t>(start);
  step_ = static_cast<uint32_t>(step);
  qrOwned<TqrBaseFileHeaderAccess> header = access_->OpenHeader(transaction, transaction != nullptr);
  // Only a new table is checked and given a counter; opening an existing one leaves its stored
  // value alone and accepts its step until NextValue needs it.
  if (transaction) {
    CheckStartAndStep(start, step);
    sectionOffset_ = header->GetSection(descriptor.GetHeaderSection(), qrAutoIncSectionSize, true, false);
    qrPutLE32(header->HeaderImage + sectionOffset_, initialValue_ - step_);
  } else {
    sectionOffset_ = header->GetSection(descriptor.GetHeaderSection(), qrAutoIncSectionSize, false, true);
  }
}

uint32_t TqrSimpleAutoIncEngine::NextValue(TqrBaseTransaction* t) {
  // A dictionary from an older file may carry a step the check refuses;
  // handing out one value twice would be worse than failing.
  if (step_ == 0 || step_ > 0x7FFFFFFF) CheckStartAndStep(static_cast<int32_t>(initialValue_), int32_t(step_));
  qrOwned<TqrBaseFileHeaderAccess> header = access_->OpenHeader(t, true);
  uint8_t* p = header->HeaderImage + sectionOffset_;
  const uint32_t value = qrGetLE32(p);
  // Compared this way round because value + step_ itself could wrap. With step 10, 4294967285
  // still yields 4294967295, while 4294967286 throws before anything is written.
  if (value > 0xFFFFFFFFu - step_)
    throw EqrseAutoIncEngineException(qrErrMaximumValidity, "Maximum AutoInc value has been reached");
  qrPutLE32(p, value + step_);
  return value + step_;
}

uint32_t TqrSimpleAutoIncEngine::GetValue(TqrBaseTransaction* t) {
  qrOwned<TqrBaseFileHeaderAccess> header = access_->OpenHeader(t, false);
  return qrGetLE32(header->HeaderImage + sectionOffset_);
}

void TqrSimpleAutoIncEngine::SetValue(TqrBaseTransaction* t, uint32_t value) {
  qrOwned<TqrBaseFileHeaderAccess> header = access_->OpenHeader(t, true);
  qrPutLE32(header->HeaderImage + sectionOffset_, value);
}

}  // namespace qr
