// The dictionary of an open table on the server: read from and written to the
// table file, where it is the named stream "DICT" of the table's stream
// engine, and aware of how many bytes of a block the storage engines may use
// once the file's header format and its encryption have taken their share.
//
// States and the operation behind each move:
//   loaded or saved (read-only, cache on) --MakeWritable--> writable
//   writable --SaveToTableFile--> read-only; a failed save leaves it writable.
// Invariants:
//   1. After a load the header signature is the file's, whatever the stored
//      dictionary says.
//   2. Validation checks the header format of the signature and every
//      sub-engine family's part of the table and its nested tables.
#pragma once

#include "dictionary/dictionary_exceptions.h"
#include "dictionary/qrsdDataDictionary.h"
#include "storage/tables/qrsrSubEngineBase.h"

namespace qr {

QR_DECLARE_EXCEPTION(EqrServerDataDictException, EqrDataDictionaryException);

class TqrServerDataDict : public TqrDataDictionary {
  QR_DESCRIPTOR_CLASS(TqrServerDataDict, TqrDataDictionary)
  QR_ITEM_EXCEPTION(EqrServerDataDictException)
 public:
  // Reads "DICT" (`qrErrCannotOpenFile` (9992) naming the file when it is missing), takes the
  // table's base name and the file's header signature; read-only after.
  void LoadFromTableFile(TqrBaseStreamEngine& streams, TqrBaseTransaction* transaction);
  // Validates and writes "DICT" at the engine's own version; read-only after.
  void SaveToTableFile(TqrBaseStreamEngine& streams, TqrBaseTransaction* transaction);
  void MakeWritable();
  // Replaces a writable dictionary by what reading its stored form gives back. An older
  // version's stored form reads back with parts it does not carry (a default AutoInc and a
  // default BLOB descriptor), and a new table's engines must be those later opens find.
  void TakeStoredForm();

  void CheckValid(bool upgrade) override;
  // The block size less the encryption engine's and the header format's
  // per-block overheads (`qrErrUnsupportedHeaderAccess` (15504) for an unregistered signature).
  int32_t GetUsableBlockSize(int32_t blockSizeCode) const override;
};

}  // namespace qr
