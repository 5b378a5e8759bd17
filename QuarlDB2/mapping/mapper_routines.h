// Small pieces that the routines of the converter classes share (a field's
// value is loaded and stored with foundation/little_endian.h): the mode of
// a descriptor, byte copies, and the choice of a routine (with or without an
// instance) made when a pair is resolved.
#pragma once

#include "foundation/little_endian.h"
#include "foundation/qrllMemoryManager.h"
#include "mapping/qrsdFieldMapperBase.h"
#include "mapping/qrsdFieldMapperDescriptor.h"
#include <cstdint>
#include <cstring>

namespace qr {

namespace mapper_routines {

inline bool BestFit(const TqrFieldMapperDescriptor* d) {
  return d && d->DataLossAction == TqrDataLossAction::dlaBestFit;
}

template <int N>
int32_t CopyBytes(const void*, const uint8_t* source, uint8_t* target) {
  std::memcpy(target, source, N);
  return 0;
}

// The routine of a pair and whether it runs on an instance.
struct Choice {
  TqrFieldMapMethod::Routine Code = nullptr;
  bool Instance = false;
};

// F<args..., true> or F<args..., false>; args end with a comma.
#define QR_PICK_ROUTINE(fit, F, ...)                                           \
  ((fit) ? static_cast<::qr::TqrFieldMapMethod::Routine>(&F<__VA_ARGS__ true>) \
         : static_cast<::qr::TqrFieldMapMethod::Routine>(&F<__VA_ARGS__ false>))

// Installs the choice; an instance of Cls for the target when it needs one.
template <class Cls>
TqrBaseFieldMapper* Install(const Choice& choice, TqrFieldDescriptor& target, TqrFieldMapMethod& method) {
  if (!choice.Code) return nullptr;
  method.Code = choice.Code;
  if (!choice.Instance) return nullptr;
  Cls* instance = create<Cls>(target);
  method.Context = instance;
  return instance;
}

}  // namespace mapper_routines

}  // namespace qr
