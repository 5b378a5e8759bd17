// Converters of the matrix cells where the source or the target is a BLOB
// field: BLOB to BLOB, text field to BLOB and BLOB to text field.
//
// A BLOB field holds only a BLOB number (0: no BLOB); the content lives in
// the table's BLOB storage.  So these converters keep the two cursors' access
// objects (mapper_services.h) and read, create, write and copy BLOBs through
// them.  Rules every routine keeps:
//   - a BLOB target's number is 0 until a new BLOB holds the whole content;
//     a new BLOB whose write fails is deleted again and the write's code is
//     the result;
//   - an empty source for a BLOB target (number 0, length 0, empty text or
//     empty conversion) gives number 0 and result 0 in every mode;
//   - BLOB to BLOB without code-page work is a copy by the cursors, never a
//     load of the content here;
//   - BLOB to text is decided by the target's capacity: checking refuses a
//     longer content with `qrErrInvalidFieldTransformation` (10002), best fit cuts; empty content is the empty
//     text.
#pragma once

#include "foundation/qrllMemoryManager.h"
#include "mapping/mapper_services.h"
#include "mapping/text_field_mappers.h"
#include <cstdint>

namespace qr {

class TqrBlobMapper : public TqrBaseFieldMapper {
  QR_CLASS(TqrBlobMapper, TqrBaseFieldMapper)
 public:
  enum class Routine : uint8_t {
    Copy,            // BLOB to BLOB by the cursors
    ReEncodeMemo,    // memo to memo between two code pages
    MemoToWideMemo,  // decoded with the source's code page
    WideMemoToMemo,  // encoded with the target's code page
    TextBytes,       // 8-bit text stored as it is
    TextReEncode,    // 8-bit text decoded and encoded into the target's code page
    TextToUnits,     // 8-bit text decoded, stored as UTF-16
    WideToBytes,     // wide text encoded into the target's code page
    WideUnits,       // wide text stored as UTF-16
    BlobToText,      // BLOB bytes handed to a text converter
    BlobDecoded,     // BLOB bytes decoded, handed on as UTF-16
    WideBlobToText,  // wide memo content handed on as UTF-16
  };

  TqrBlobMapper(TqrMapperCursorAccess* source, TqrMapperCursorAccess* target, int32_t sourceField,
                int32_t targetField, const TqrTextFieldShape& sourceShape, const TqrTextFieldShape& targetShape,
                Routine routine);

  static TqrBaseFieldMapper* ResolveMapping(TqrFieldDescriptor& sourceField, TqrAbstractCursor* sourceCursor,
                                            TqrFieldDescriptor& targetField, TqrAbstractCursor* targetCursor,
                                            const TqrFieldMapperDescriptor* descriptor, TqrFieldMapMethod& method);

  qrOwned<TqrMapperCursorAccess> SourceAccess;
  qrOwned<TqrMapperCursorAccess> TargetAccess;
  const int32_t SourceFieldNumber;
  const int32_t TargetFieldNumber;
  const TqrTextFieldShape Source;
  const TqrTextFieldShape Target;
  const Routine Kind;
  // The text converter that BLOB content is handed to (text targets).
  qrOwned<TqrTextFieldMapper> Inner;
};

#define QR_BLOB_MAPPER_CLASS(Cls)                \
  class Cls : public TqrBlobMapper {             \
    QR_CLASS(Cls, TqrBlobMapper)                 \
   public:                                       \
    using TqrBlobMapper::TqrBlobMapper;          \
  }

QR_BLOB_MAPPER_CLASS(TqrBlobMemoToBlobMemoMapper);
QR_BLOB_MAPPER_CLASS(TqrBlobMemoToBlobWideMemoMapper);
QR_BLOB_MAPPER_CLASS(TqrBlobWideMemoToBlobMemoMapper);
QR_BLOB_MAPPER_CLASS(TqrNullStringToBlobMapper);
QR_BLOB_MAPPER_CLASS(TqrShortStringToBlobMapper);
QR_BLOB_MAPPER_CLASS(TqrWideStringToBlobMapper);
QR_BLOB_MAPPER_CLASS(TqrBlobToNullStringMapper);
QR_BLOB_MAPPER_CLASS(TqrBlobToShortStringMapper);
QR_BLOB_MAPPER_CLASS(TqrBlobToWideStringMapper);
QR_BLOB_MAPPER_CLASS(TqrBlobWideMemoToAnsiStringMapper);
QR_BLOB_MAPPER_CLASS(TqrBlobWideMemoToWideStringMapper);

#undef QR_BLOB_MAPPER_CLASS

// Registers the BLOB converters in their 40 cells.
void qrRegisterBlobMappers();

}  // namespace qr
