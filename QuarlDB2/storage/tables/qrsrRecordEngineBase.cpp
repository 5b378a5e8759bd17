/*
 * Builds the record engine that a table's record descriptor names and ties it to the block access
 * of the descriptor's file. Create comes first: the count lookup goes through access_, and
 * HandOver copies recordLength_ bytes. CountRecords files a count under the generation
 * FindCommittedCount leaves behind, while HandOver and Lend pass single records to callbacks.
 */
#include "storage/tables/qrsrRecordEngineBase.h"
#include "dictionary/qrsdFilterEngineBase.h"
#include "foundation/qrllErrors.h"
#include "storage/block_access.h"
#include "storage/failed_folders.h"
#include "storage/qrsrBufferManager.h"
#include <cstring>

namespace qr {

const TqrSubEngineFamily& TqrBaseRecordEngine::Family() {
  static const TqrSubEngineFamily f{&StaticClass(), FamilyWord(), &GetRegistry, &CheckDictionary};
  return f;
}

// On a miss, generation tells CountRecords whether to file what it reads: 0 means no. With
// CommitGeneration at 4 the count is filed under 5; once a commit has moved it to 5, the lookup
// asks for 6 and misses.
bool TqrBaseRecordEngine::FindCommittedCount(uint64_t& generation, int32_t& count) {
  generation = 0;
  TqrBaseFile& file = *access_->File;
  if (file.IsTemporary() || !file.BufferManager) return false;
  // Must come before the lookup: a hit reads no block, so a failed folder would go unnoticed.
  if (qrAnyFolderFailed()) file.BufferManager->CheckFolder(&file);
  // Loaded before the header is read: a commit in between files the count
  // under the older generation, which nobody asks for again.  Generations
  // are filed from 1, so a cache that never stored finds nothing.
  generation = file.CommitGeneration.load(std::memory_order_acquire) + 1;
  return committedCount_.Find(generation, count);
}

uint16_t qrTableRecordLength(TqrBaseTableDescriptor& table) {
  const int32_t length = table.GetFieldsDescriptor()->GetRecordLength();
  // Accepts 1 to 65535; the cast below would turn 65536 into 0.
  if (length <= 0 || length > 0xFFFF) throw EqrBaseRecordEngineException(qrErrRecordTooLarge);
  return static_cast<uint16_t>(length);
}

void TqrBaseRecordEngine::Create(TqrBaseRecordDescriptor& descriptor, const TqrBlockAccessList& accesses,
                                 TqrBaseTransaction*) {
  SetOwnerFrom(&descriptor);
  access_ = qrAccessOfFile(accesses, descriptor.GetFileNumber());
  recordLength_ = qrTableRecordLength(*descriptor.GetParentOf<TqrBaseTableDescriptor>());
  workBuffer_.assign(recordLength_, 0);
  const TqrDataDictionary* dictionary = descriptor.GetDictionary();
  isVersion1File_ = dictionary && dictionary->GetHeaderSignature() == "QR!1";
}

qrOwned<TqrBaseRecordEngine> TqrBaseRecordEngine::CreateEngine(TqrBaseTableDescriptor& table,
                                                               const TqrBlockAccessList& accesses,
                                                               TqrBaseTransaction* transaction) {
  TqrBaseRecordDescriptor* descriptor = table.GetRecordDescriptor();
  if (!descriptor) return {};
  // Owned before Create runs, so an exception there frees the engine.
  qrOwned<TqrBaseRecordEngine> engine = NewEngine<TqrBaseRecordEngine>(descriptor->GetRecordEngine());
  engine->Create(*descriptor, accesses, transaction);
  return engine;
}

void TqrBaseRecordEngine::CheckDictionary(TqrBaseTableDescriptor& table) {
  if (TqrBaseRecordDescriptor* d = table.GetRecordDescriptor())
    CheckDescriptorOf<TqrBaseRecordEngine>(d->GetRecordEngine(), *d);
}

int32_t TqrBaseRecordEngine::RewriteAllRecords(TqrBaseTransaction*, TqrRecordRewrite, void*) {
  return qrErrNotSupported;
}

bool TqrBaseRecordEngine::Passes(TqrBaseFilterEngine* filter, const uint8_t* record) {
  return !filter || !filter->GetActive() || filter->MatchRecord(record);
}

// The mode is chosen anew for each record by what *record holds at that moment. Without a callback
// the copy is still made and the answer is 0.
int32_t TqrBaseRecordEngine::HandOver(uint8_t* place, uint8_t** record, TqrRecordCallback callback, void* userData,
                                      intptr_t context, uint32_t slot, uint32_t block) const {
  if (record && *record) {
    std::memcpy(*record, place, recordLength_);
    return callback ? callback(userData, context, *record, slot, block) : 0;
  }
  return Lend(place, record, callback, userData, context, slot, block);
}

int32_t TqrBaseRecordEngine::Lend(uint8_t* place, uint8_t** record, TqrRecordCallback callback, void* userData,
                                  intptr_t context, uint32_t slot, uint32_t block) {
  if (record) *record = place;
  const int32_t r = callback ? callback(userData, context, place, slot, block) : 0;
  // Back to null, or the next HandOver would take the old block pointer for the caller's buffer
  // and copy a record over that block.
  if (record) *record = nullptr;
  return r;
}

}  // namespace qr
