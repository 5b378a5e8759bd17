/*
 * Carries a table's dictionary between memory and the named stream DICT, and tells how many bytes
 * of a block stay usable. Loading and saving both pass through a memory stream and end read-only,
 * so a loaded dictionary needs MakeWritable before it is changed. Saving runs CheckValid first,
 * which adds the header format, sub-engine and index key checks to those of the base class.
 */
#include "storage/tables/qrsdServerDataDict.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "storage/block_access.h"
#include "storage/qrsrEncryptionEngineBase.h"
#include "storage/tables/qrseIndexEngineStaticKeyBstarTree.h"

namespace qr {

void TqrServerDataDict::LoadFromTableFile(TqrBaseStreamEngine& streams, TqrBaseTransaction* transaction) {
  TqrBlockAccess* access = streams.Access();
  qrOwned<TqrMemoryStream> stream(qr::create<TqrMemoryStream>());
  if (streams.ReadStreamByName(transaction, "DICT", *stream) == qrErrObjectNotFound)
    RaiseError(qrErrCannotOpenFile, "The data dictionary is missing (%s)", {access->GetFileName()});
  stream->SetPosition(0);
  LoadFromStream(*stream, access->BaseName);
  // The file decides the format, not the stored dictionary.
  SetHeaderSignature(qrSignatureText(access->File->HeaderSignature));
  MakeReadOnly();
}

void TqrServerDataDict::SaveToTableFile(TqrBaseStreamEngine& streams, TqrBaseTransaction* transaction) {
  TqrBlockAccess* access = streams.Access();
  // Validation comes before the stream is built, so a refused dictionary leaves the stored DICT as
  // it was.
  CheckValid(false);
  SetBaseName(access->BaseName);
  qrOwned<TqrMemoryStream> stream(qr::create<TqrMemoryStream>());
  SaveToStream(*stream, qrEngineVersion);
  qrCheckErrorCode(streams.WriteStreamByName(transaction, "DICT", *stream));
  MakeReadOnly();
}

void TqrServerDataDict::TakeStoredForm() {
  qrOwned<TqrMemoryStream> stream(qr::create<TqrMemoryStream>());
  SaveToStream(*stream, qrEngineVersion);
  stream->SetPosition(0);
  // The name is copied out because loading replaces the dictionary's contents, and it is then
  // handed back in.
  const std::string baseName = GetBaseName();
  LoadFromStream(*stream, baseName);
}

void TqrServerDataDict::MakeWritable() {
  ClearReadOnlyFlag();
  EndCache();
}

void TqrServerDataDict::CheckValid(bool upgrade) {
  TqrDataDictionary::CheckValid(upgrade);
  CheckHeaderFormat(qrSignatureFromText(GetHeaderSignature()), upgrade);
  TqrBaseSubEngine::CheckAllFamilies(*this);
  // Index pages must hold their keys before any file exists, as records do:
  // the index file's blocks grow for long keys.
  if (TqrMainIndicesDescriptor* indices = GetIndicesDescriptor())
    for (int32_t i = 0; i < indices->Count(); ++i)
      if (qrSameText(indices->GetIndex(i)->GetIndexEngine(), qrDefaultEngineName))
        qrFitBstarTreeKeys(*this, *indices->GetIndex(i));
}

int32_t TqrServerDataDict::GetUsableBlockSize(int32_t blockSizeCode) const {
  int32_t size = qrBlockSizeOfCode(blockSizeCode);
  // A code without a size ends here, before the subtractions could turn 0 negative. A 4096-byte
  // block with overheads of 32 and 24 bytes would give 4040.
  if (size == 0) return 0;
  if (!GetEncryptionEngine().empty())
    size -= static_cast<int32_t>(
        GetEncryptionBlockOverhead(GetEncryptionEngine(), 0, static_cast<uint8_t>(blockSizeCode)));
  size -= static_cast<int32_t>(GetHeaderBlockOverhead(qrSignatureFromText(GetHeaderSignature())));
  return size;
}

}  // namespace qr
