// Filter descriptors: what a cursor's record filter is, in a form that can
// travel to a server as a stream.
//
// A descriptor only describes; the server makes a filter engine from it
// (qrsdFilterEngineBase) and frees the descriptor.  Descriptor classes are
// found by name in their family's registry, so a stream names its class:
//   [0] length n of the class name (1 byte)  [1] n bytes of class name
//   [1 + n] the class's own body
// Reading a stream never raises: CreateFromStream answers a code (`qrErrInvalidParameter` (9986) for a
// stream too short for its class name, `qrErrNotSupported` (12289) for an unknown class, the
// body's own code, `qrErrStreamVersion` (15498) by default, for a body that cannot be read).
#pragma once

#include "foundation/engine_registry.h"
#include "foundation/stream.h"
#include <cstdint>

namespace qr {

QR_DECLARE_EXCEPTION(EqrBaseFilterDescriptorException, EqrBaseRegisterableDescriptorException);

class TqrBaseFilterDescriptor : public TqrBaseRegisterableDescriptor {
  QR_CLASS(TqrBaseFilterDescriptor, TqrBaseRegisterableDescriptor)
  QR_ENGINE_FAMILY_REGISTRY
 public:
  using ExceptionType = EqrBaseFilterDescriptorException;

  // Reads the class's body from a stream positioned after the class name
  // (the second half of construction from a stream).  The base cannot:
  // EqrBaseFilterDescriptorException `qrErrNotSupported` (12289).
  virtual void Load(TStream& stream);
  // Writes the class name and the body; answers 0, or `qrErrNotSupported` (12289) "Capability not
  // supported." for a descriptor that cannot travel (the base, callbacks,
  // hubs).
  [[nodiscard]] virtual int32_t Save(TStream& stream) const;

  // Reads a descriptor written by Save.  Answers 0 with a new descriptor
  // owned by the caller, or a code with descriptor null.  A class name is
  // found as written or with "Descriptor" appended.
  [[nodiscard]] static int32_t CreateFromStream(TStream& stream, TqrBaseFilterDescriptor*& descriptor);

 protected:
  // The stream head of Save: the class name with its length byte.
  void SaveClassName(TStream& stream) const;
};

}  // namespace qr
