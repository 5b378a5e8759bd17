// Converters whose source is a Boolean or an integer field, and the rules
// every scalar converter shares for text, BCD and byte-array targets.
//
// Each class serves the 21 numeric and text targets.  A pair that can lose
// information has two routines and the converter installs one when it
// resolves the pair: best fit (dlaBestFit: clamps or cuts, never fails) or
// checking (dlaFail, dlaNull, no descriptor: `qrErrInvalidFieldTransformation` (10002) when something would be
// lost).  Routines that need the target's size run on an instance holding
// the target's length, units and decimals; the others are stateless.
//
// Deliberate limits that differ from a plain digit cut:
//   - Int64 into Currency: checking refuses a value beyond
//     +-922337203685477 (what x 10000 still fits 64 bits); best fit clamps.
//   - BCD targets: best fit clamps to the field's largest magnitude (1234
//     into BCD(3,0) is 999) and to what the 8-byte form holds; checking
//     refuses such values with `qrErrInvalidFieldTransformation` (10002).
#pragma once

#include "mapping/qrsdFieldMapperBase.h"
#include <cstdint>

namespace qr {

// The sizes of the target that the routines need.
class TqrScalarTargetMapper : public TqrBaseFieldMapper {
  QR_CLASS(TqrScalarTargetMapper, TqrBaseFieldMapper)
 public:
  TqrScalarTargetMapper(int32_t length, int32_t units, int32_t decimals)
      : TargetLength(length), TargetUnits(units), TargetDecimals(decimals) {}
  const int32_t TargetLength;
  const int32_t TargetUnits;
  const int32_t TargetDecimals;
};

#define QR_SCALAR_MAPPER_CLASS(Cls)                                                                            \
  class Cls : public TqrScalarTargetMapper {                                                                   \
    QR_CLASS(Cls, TqrScalarTargetMapper)                                                                       \
   public:                                                                                                     \
    using TqrScalarTargetMapper::TqrScalarTargetMapper;                                                        \
    static TqrBaseFieldMapper* ResolveMapping(TqrFieldDescriptor& sourceField, TqrAbstractCursor* sourceCursor, \
                                              TqrFieldDescriptor& targetField, TqrAbstractCursor* targetCursor, \
                                              const TqrFieldMapperDescriptor* descriptor,                     \
                                              TqrFieldMapMethod& method);                                     \
  }

QR_SCALAR_MAPPER_CLASS(TqrBooleanMapper);
QR_SCALAR_MAPPER_CLASS(TqrInt8Mapper);
QR_SCALAR_MAPPER_CLASS(TqrInt16Mapper);
QR_SCALAR_MAPPER_CLASS(TqrInt32Mapper);
QR_SCALAR_MAPPER_CLASS(TqrInt64Mapper);
QR_SCALAR_MAPPER_CLASS(TqrByte8Mapper);
QR_SCALAR_MAPPER_CLASS(TqrWord16Mapper);
QR_SCALAR_MAPPER_CLASS(TqrWord32Mapper);

#undef QR_SCALAR_MAPPER_CLASS

// The 21 targets these converters serve.
bool qrIsNumericOrTextTarget(TqrFieldType type);
// Whether the routine copies the field's stored bytes unchanged (a pair of
// equal types); the record engine then may copy whole records.
bool qrIsByteCopyRoutine(TqrFieldMapMethod::Routine routine);
// Registers the eight classes in their cells.
void qrRegisterIntegerMappers();

}  // namespace qr
