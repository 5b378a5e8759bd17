// The converter protocol and the converter matrix.
//
// A converter ("field mapper") class turns the bytes of one source field type
// into the bytes of one target field type.  It is asked once per mapping,
// when the field mapper engine is built (ResolveMapping), and answers with a
// map method: a routine plus the context it needs (the converter instance it
// made, or nothing for a stateless routine).  The routine then runs for
// every record: one indirect call, no type dispatch, no allocation for
// numeric pairs.
//
// Routine results: 0 converted; 1 the target is to become null; `qrErrInvalidFieldTransformation` (10002)
// "Invalid field transformation." the value cannot be represented; any other
// code is an error.  A routine is never called for a null source.
//
// The matrix holds, per (source type, target type), the converter classes in
// registration order; it is filled by qrRegisterMapping and read without
// locks afterwards.  Lookup tries the last registered class first and stops
// at the first that installs a map method.
#pragma once

#include "foundation/class_info.h"
#include "foundation/qrllMemoryManager.h"
#include "foundation/qrsdTypes.h"
#include <cstdint>
#include <vector>

namespace qr {

class TqrAbstractCursor;
class TqrFieldDescriptor;
class TqrFieldMapperDescriptor;

// A conversion routine bound to its context.
struct TqrFieldMapMethod {
  using Routine = int32_t (*)(const void* context, const uint8_t* source, uint8_t* target);
  Routine Code = nullptr;
  const void* Context = nullptr;

  explicit operator bool() const { return Code != nullptr; }
  [[nodiscard]] int32_t operator()(const uint8_t* source, uint8_t* target) const {
    return Code(Context, source, target);
  }
  void Clear() { Code = nullptr, Context = nullptr; }
};

class TqrBaseFieldMapper : public TqrObject {
  QR_CLASS(TqrBaseFieldMapper, TqrObject)
 public:
  // The class function every converter class provides: clear method, decline
  // with null and an empty method, or install a routine (stateless: result
  // null; with state: a new instance the caller owns).  From descriptor only
  // the data-loss action counts; null counts as not best fit.
  static TqrBaseFieldMapper* ResolveMapping(TqrFieldDescriptor& sourceField, TqrAbstractCursor* sourceCursor,
                                            TqrFieldDescriptor& targetField, TqrAbstractCursor* targetCursor,
                                            const TqrFieldMapperDescriptor* descriptor, TqrFieldMapMethod& method);
};

using TqrResolveMappingFunc = TqrBaseFieldMapper* (*)(TqrFieldDescriptor&, TqrAbstractCursor*, TqrFieldDescriptor&,
                                                     TqrAbstractCursor*, const TqrFieldMapperDescriptor*,
                                                     TqrFieldMapMethod&);

// One entry of a matrix cell.
struct TqrFieldMapperClass {
  const ClassInfo* Class;
  TqrResolveMappingFunc Resolve;
};

// Appends the class to the cell.
void qrRegisterFieldMapper(const TqrFieldMapperClass& mapper, TqrFieldType source, TqrFieldType target);
template <class C>
void qrRegisterFieldMapper(TqrFieldType source, TqrFieldType target) {
  qrRegisterFieldMapper(TqrFieldMapperClass{&C::StaticClass(), &C::ResolveMapping}, source, target);
}
// Empties every cell.
void qrClearFieldMappers();
// The classes of a cell in registration order.
const std::vector<TqrFieldMapperClass>& qrFieldMapperCell(TqrFieldType source, TqrFieldType target);
// Number of cells holding at least one class.
int qrFieldMapperCellCount();

// The converter for the pair: the cell's classes from the last to the first
// until one installs a map method; its result is answered (null and an empty
// method when none does).  descriptor may be null.
TqrBaseFieldMapper* qrCreateFieldMapper(TqrFieldDescriptor& sourceField, TqrAbstractCursor* sourceCursor,
                                        TqrFieldDescriptor& targetField, TqrAbstractCursor* targetCursor,
                                        const TqrFieldMapperDescriptor* descriptor, TqrFieldMapMethod& method);

}  // namespace qr
