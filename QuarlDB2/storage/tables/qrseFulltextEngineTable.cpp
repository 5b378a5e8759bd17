/*
 * Builds the engine tree for a table's full-text indices from its descriptors and keeps token bit
 * arrays in BLOBs. The table engine first opens the token trees and the BLOB store, then makes one
 * engine per full-text index. Each index engine makes three hubs, for extractors, filters and
 * token indices, whose Create calls build their members. Lower engines reach the shared trees,
 * BLOBs and main indices by climbing Parent(), so a parent's fields must be set before its
 * children are created, and teardown runs the other way. The bit-array handler at the bottom
 * checks the stored array before it writes.
 */
#include "storage/tables/qrseFulltextEngineTable.h"
#include "dictionary/qrsdDataDictionaryRefInt.h"
#include "dictionary/storage_descriptors.h"
#include "foundation/little_endian.h"
#include "foundation/qrllErrors.h"
#include "foundation/registration_count.h"
#include <algorithm>
#include <cstring>

namespace qr {

namespace {

// An engine of the hub class made for a hub descriptor by the naming rule;
// another class is a failed cast.
template <class Hub, class Family, class Descriptor>
qrOwned<Hub> MakeHub(TqrFulltextIndexTableEngine& parent, Descriptor& descriptor, const char* familyWord) {
  qrOwned<Family> made = qrNewTableEngineFor<Family>(descriptor, familyWord);
  // The check comes before release(), so on a mismatch the owner still holds the engine and frees
  // it. It also justifies the static_cast below.
  if (!made->template Is<Hub>()) throw EInvalidCast("Invalid class typecast");
  made->Create(parent, descriptor);
  return qrOwned<Hub>(static_cast<Hub*>(made.release()));
}

// Unlike MakeHub, this accepts whatever class of the family the descriptor calls for. Create is
// virtual, so a member that is itself a hub goes on to build its own members.
template <class Family, class Descriptor>
qrOwned<Family> MakeMember(TqrFulltextIndexTableEngine& parent, Descriptor& descriptor, const char* familyWord) {
  qrOwned<Family> made = qrNewTableEngineFor<Family>(descriptor, familyWord);
  made->Create(parent, descriptor);
  return made;
}

// Frees the engines of a list from the last to the first.
template <class T>
void FreeBackwards(std::vector<qrOwned<T>>& list) {
  while (!list.empty()) list.pop_back();
}

// Collects what a BLOB read appends, up to the size of the value it stands
// for; more is an internal fault of the BLOB engine.
class TqrValueStream : public TStream {
  QR_CLASS(TqrValueStream, TStream)
 public:
  // The target is borrowed: it must hold at least size bytes and outlive the stream.
  explicit TqrValueStream(uint8_t* target, int32_t size) : target_(target), size_(size) {}
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void* buffer, int32_t count) override {
    // The limit is tested against the space left, before the copy. Since filled_ stays within 0 to
    // size_, the subtraction cannot overflow, whereas filled_ + count could.
    if (count < 0 || count > size_ - filled_) qrAssertionFailed("qrseFulltextEngineTable", __LINE__);
    std::memcpy(target_ + filled_, buffer, static_cast<size_t>(count));
    filled_ += count;
    return count;
  }
  // Both arguments are ignored: the stream only appends, and the position it reports is the number
  // of bytes received so far.
  int64_t Seek(int64_t, TSeekOrigin) override { return filled_; }
  // A read that delivers too few bytes raises nothing in Write, so callers test this as well as
  // the return code of the read.
  bool Complete() const { return filled_ == size_; }

 private:
  uint8_t* target_;
  int32_t size_;
  int32_t filled_ = 0;
};

// Serves both a refused bit change and a BLOB that cannot be read as a bit array, so the error
// code alone does not tell the two apart.
[[noreturn]] void KeyViolation() {
  throw EqrSimpleBitArrayStorageHandlerTableEngineException(qrErrKeyViolation);
}

// Runs before any offset is computed. The highest bit allowed, 524287, lies in byte 4 + 65535 =
// 65539, so an array takes at most 65540 bytes.
void CheckBit(uint32_t bit) {
  if (bit >= qrBitArrayBitLimit)
    throw EqrSimpleBitArrayStorageHandlerTableEngineException(qrErrInvalidParameter,
                                                              "Bit number out of range: %u", {bit});
}

}  // namespace

// ---- table engine ------------------------------------------------------------------------

void TqrFulltextTableEngine::Create(TqrFulltextDescriptor& descriptor, TqrBaseTransaction* transaction,
                                    TqrBaseIndicesEngine* mainIndices, const TqrBlockAccessList& accesses) {
  // The descriptor and the main indices engine are borrowed and must outlive this engine. Both are
  // stored first because CreateIndexEngines and the engines below it read them.
  descriptor_ = &descriptor;
  mainIndices_ = mainIndices;
  accesses_ = accesses;
  if (TqrTokenIndicesDescriptor* trees = descriptor.GetIndicesDescriptor()) {
    tokenTrees_ = qrNewFulltextEngine<TqrBaseIndicesEngine>(trees->GetIndicesEngine(), "Indices");
    if (transaction) {
      // The wrapper lives only for this block, so it covers just the creation of the trees.
      // Without a transaction the trees get a null one instead.
      TqrBlockIndexTransaction it(*transaction);
      tokenTrees_->Create(*trees, &it, accesses);
    } else {
      tokenTrees_->Create(*trees, nullptr, accesses);
    }
  }
  if (TqrBaseBlobDescriptor* blob = descriptor.GetBlobDescriptor()) {
    blobs_ = TqrBaseSubEngine::NewEngine<TqrBaseBlobEngine>(blob->GetBlobEngine());
    // The owner ID is set before Create so that the BLOB engine already has it while it is being
    // set up.
    blobs_->BlockOwnerID = blob->GetID();
    blobs_->Create(*blob, accesses, transaction);
  }
  // Has to come last: bit-array token indices look up their trees, and their storage handler the
  // BLOB engine, while they are being created.
  CreateIndexEngines(transaction);
}

void TqrFulltextTableEngine::CreateIndexEngines(TqrBaseTransaction* transaction) {
  (void)transaction;
  indices_.clear();
  indices_.reserve(static_cast<size_t>(descriptor_->Count()));
  for (int32_t i = 0; i < descriptor_->Count(); ++i) {
    TqrFulltextIndexDescriptor& d = *descriptor_->GetFulltextIndex(i);
    qrOwned<TqrFulltextIndexTableEngine> engine = qrNewTableEngineFor<TqrFulltextIndexTableEngine>(d, "FulltextIndex");
    engine->Create(*this, d);
    // An engine joins the list only after its Create has succeeded. If Create throws, the local
    // owner frees the engine and the list holds just the finished ones.
    indices_.push_back(std::move(engine));
  }
}

// The index engines go first because engines below them hold plain pointers into the token trees
// and the BLOB engine.
void TqrFulltextTableEngine::BeforeDestruction() {
  FreeBackwards(indices_);
  tokenTrees_.reset();
  blobs_.reset();
  TqrBaseFulltextTableEngine::BeforeDestruction();
}

// The parent is stored before the hubs are made, since token index engines call Parent() on this
// object during their own Create. The three hubs are made even when they have no members, which
// lets the accessors return references. The casts to the base descriptor types match the Create
// signature of each family.
void TqrFulltextIndexTableEngine::Create(TqrFulltextTableEngine& parent, TqrFulltextIndexDescriptor& descriptor) {
  parent_ = &parent;
  descriptor_ = &descriptor;
  extractors_ = MakeHub<TqrTokenExtractorHubTableEngine, TqrBaseTokenExtractorTableEngine>(
      *this, static_cast<TqrBaseTokenExtractorDescriptor&>(*descriptor.GetTokenExtractorHub()), "TokenExtractor");
  filters_ = MakeHub<TqrTokenFilterHubTableEngine, TqrBaseTokenFilterTableEngine>(
      *this, static_cast<TqrBaseTokenFilterDescriptor&>(*descriptor.GetTokenFilterHub()), "TokenFilter");
  tokenIndices_ = MakeHub<TqrTokenIndexHubTableEngine, TqrBaseTokenIndexTableEngine>(
      *this, static_cast<TqrBaseTokenIndexDescriptor&>(*descriptor.GetTokenIndexHub()), "TokenIndex");
}

// Hubs are released in the reverse of their creation order, and the base class runs last.
void TqrFulltextIndexTableEngine::BeforeDestruction() {
  tokenIndices_.reset();
  filters_.reset();
  extractors_.reset();
  TqrBaseRegisterableEngine::BeforeDestruction();
}

// ---- sources --------------------------------------------------------------------------------

void TqrBaseTokenExtractorTableEngine::Create(TqrFulltextIndexTableEngine& parent,
                                              TqrBaseTokenExtractorDescriptor& descriptor) {
  SetParent(parent);
  descriptor_ = &descriptor;
  TqrTokenFilterHubDescriptor& hub = *descriptor.GetTokenFilterHub();
  // An empty hub gets no engine, so filters_ stays null and users of Filters() must test for that.
  // The filter hub receives the index engine as its parent, not this extractor.
  if (hub.Count() > 0)
    filters_ = MakeHub<TqrTokenFilterHubTableEngine, TqrBaseTokenFilterTableEngine>(
        parent, static_cast<TqrBaseTokenFilterDescriptor&>(hub), "TokenFilter");
}

void TqrBaseTokenExtractorTableEngine::BeforeDestruction() {
  filters_.reset();
  TqrBaseTokenSourceTableEngine::BeforeDestruction();
}

void TqrTokenExtractorHubTableEngine::Create(TqrFulltextIndexTableEngine& parent,
                                             TqrBaseTokenExtractorDescriptor& descriptor) {
  // The base part stores parent and descriptor and makes the filters that belong to the hub
  // itself; the members, each with filters of its own, follow.
  TqrBaseTokenExtractorTableEngine::Create(parent, descriptor);
  auto& hub = static_cast<TqrTokenExtractorHubDescriptor&>(descriptor);
  for (int32_t i = 0; i < hub.Count(); ++i)
    members_.push_back(MakeMember<TqrBaseTokenExtractorTableEngine>(parent, *hub.GetTokenExtractor(i), "TokenExtractor"));
}

// Members go before the hub's own filters, which the base class frees.
void TqrTokenExtractorHubTableEngine::BeforeDestruction() {
  FreeBackwards(members_);
  TqrBaseTokenExtractorTableEngine::BeforeDestruction();
}

void TqrBaseTokenFilterTableEngine::Create(TqrFulltextIndexTableEngine& parent, TqrBaseTokenFilterDescriptor& descriptor) {
  SetParent(parent);
  descriptor_ = &descriptor;
}

void TqrTokenFilterHubTableEngine::Create(TqrFulltextIndexTableEngine& parent, TqrBaseTokenFilterDescriptor& descriptor) {
  TqrBaseTokenFilterTableEngine::Create(parent, descriptor);
  // The cast is unchecked: it relies on this class being created only for a hub descriptor.
  auto& hub = static_cast<TqrTokenFilterHubDescriptor&>(descriptor);
  for (int32_t i = 0; i < hub.Count(); ++i)
    members_.push_back(MakeMember<TqrBaseTokenFilterTableEngine>(parent, *hub.GetTokenFilter(i), "TokenFilter"));
}

void TqrTokenFilterHubTableEngine::BeforeDestruction() {
  FreeBackwards(members_);
  TqrBaseTokenFilterTableEngine::BeforeDestruction();
}

// ---- token indices ------------------------------------------------------------------------------

void TqrBaseTokenIndexTableEngine::Create(TqrFulltextIndexTableEngine& parent, TqrBaseTokenIndexDescriptor& descriptor) {
  parent_ = &parent;
  descriptor_ = &descriptor;
  TqrTokenFilterHubDescriptor& hub = *descriptor.GetTokenFilterHub();
  // As with extractors, an empty filter hub leaves filters_ null.
  if (hub.Count() > 0)
    filters_ = MakeHub<TqrTokenFilterHubTableEngine, TqrBaseTokenFilterTableEngine>(
        parent, static_cast<TqrBaseTokenFilterDescriptor&>(hub), "TokenFilter");
}

void TqrBaseTokenIndexTableEngine::BeforeDestruction() {
  filters_.reset();
  TqrBaseRegisterableEngine::BeforeDestruction();
}

void TqrTokenIndexHubTableEngine::Create(TqrFulltextIndexTableEngine& parent, TqrBaseTokenIndexDescriptor& descriptor) {
  TqrBaseTokenIndexTableEngine::Create(parent, descriptor);
  auto& hub = static_cast<TqrTokenIndexHubDescriptor&>(descriptor);
  for (int32_t i = 0; i < hub.Count(); ++i)
    members_.push_back(MakeMember<TqrBaseTokenIndexTableEngine>(parent, *hub.GetTokenIndex(i), "TokenIndex"));
}

void TqrTokenIndexHubTableEngine::BeforeDestruction() {
  FreeBackwards(members_);
  TqrBaseTokenIndexTableEngine::BeforeDestruction();
}

void TqrBitArrayTokenIndexTableEngine::Create(TqrFulltextIndexTableEngine& parent,
                                              TqrBaseTokenIndexDescriptor& descriptor) {
  // Must come first: BitArrayDescriptor() reads the stored descriptor, and the storage handler
  // climbs through Parent() to find the BLOB engine.
  TqrBaseTokenIndexTableEngine::Create(parent, descriptor);
  TqrBitArrayTokenIndexDescriptor& d = BitArrayDescriptor();
  if (TqrBaseBitArrayStorageHandlerDescriptor* h = d.GetBitArrayStorageHandler()) {
    handler_ = qrNewTableEngineFor<TqrBaseBitArrayStorageHandlerTableEngine>(*h, "BitArrayStorageHandler");
    handler_->Create(*this, *h);
  }
  TqrBaseIndicesEngine* trees = parent.Parent().TokenTrees();
  auto engineOf = [trees](TqrIndexDescriptor* index) -> TqrBaseIndexEngine* {
    // The index number is the position in the token trees. A missing descriptor, missing trees or
    // a number past the last tree gives null rather than an error, so users must test both tree
    // pointers.
    if (!index || !trees || index->GetNumber() >= trees->GetIndexCount()) return nullptr;
    return trees->GetIndexEngine(index->GetNumber());
  };
  tree_ = engineOf(d.FindIndex());
  reverseTree_ = engineOf(d.FindReverseIndex());
}

// Only the handler is owned here; the two tree pointers are borrowed from the table engine's token
// trees and are not freed.
void TqrBitArrayTokenIndexTableEngine::BeforeDestruction() {
  handler_.reset();
  TqrBaseTokenIndexTableEngine::BeforeDestruction();
}

void TqrMainIndexTokenIndexTableEngine::Create(TqrFulltextIndexTableEngine& parent,
                                               TqrBaseTokenIndexDescriptor& descriptor) {
  TqrBaseTokenIndexTableEngine::Create(parent, descriptor);
  TqrBaseIndicesEngine* main = parent.Parent().MainIndices();
  const int32_t n = MainDescriptor().GetMainIndexNumber();
  // A missing main index is an error here, unlike a missing token tree, because Index()
  // dereferences the pointer without a test.
  if (!main || n < 0 || n >= main->GetIndexCount())
    throw EqrBaseTokenIndexTableEngineException(qrErrNoSuchIndex);
  index_ = main->GetIndexEngine(n);
}

// ---- bit-array storage ------------------------------------------------------------------------------

void TqrBaseBitArrayStorageHandlerTableEngine::Create(TqrBitArrayTokenIndexTableEngine& parent,
                                                      TqrBaseBitArrayStorageHandlerDescriptor& descriptor) {
  parent_ = &parent;
  descriptor_ = &descriptor;
}

void TqrSimpleBitArrayStorageHandlerTableEngine::Create(TqrBitArrayTokenIndexTableEngine& parent,
                                                        TqrBaseBitArrayStorageHandlerDescriptor& descriptor) {
  TqrBaseBitArrayStorageHandlerTableEngine::Create(parent, descriptor);
  // Climbs from the token index engine to the full-text index engine and on to the table engine,
  // which owns the BLOB store.
  blobs_ = parent.Parent().Parent().Blobs();
  if (!blobs_) throw EqrSimpleBitArrayStorageHandlerTableEngineException(qrErrInvalidDescriptor);
}

int64_t TqrSimpleBitArrayStorageHandlerTableEngine::Length(TqrBaseTransaction* t, uint64_t blobNumber) const {
  int64_t length = 0;
  if (blobs_->GetBlobLength(t, length, blobNumber, nullptr, nullptr) != 0) KeyViolation();
  return length;
}

uint8_t TqrSimpleBitArrayStorageHandlerTableEngine::ReadByte(TqrBaseTransaction* t, int64_t offset,
                                                             uint64_t blobNumber) const {
  uint8_t value = 0;
  TqrValueStream stream(&value, 1);
  // A nonzero return code and a read that brings no byte are both refused, so the initial zero is
  // never taken for stored data.
  if (blobs_->ReadBlob(t, offset, blobNumber, 1, nullptr, nullptr, stream) != 0 || !stream.Complete()) KeyViolation();
  return value;
}

uint32_t TqrSimpleBitArrayStorageHandlerTableEngine::ReadCount(TqrBaseTransaction* t, uint64_t blobNumber) const {
  uint8_t bytes[4] = {};
  TqrValueStream stream(bytes, 4);
  if (blobs_->ReadBlob(t, 0, blobNumber, 4, nullptr, nullptr, stream) != 0 || !stream.Complete()) KeyViolation();
  const uint32_t count = qrGetLE32(bytes);
  // A stored array has at least one bit set and no more than it can hold.
  if (count == 0 || count > qrBitArrayBitLimit) KeyViolation();
  return count;
}

void TqrSimpleBitArrayStorageHandlerTableEngine::WriteCount(TqrBaseTransaction* t, uint32_t count,
                                                            uint64_t blobNumber) const {
  uint8_t bytes[4];
  qrPutLE32(bytes, count);
  blobs_->WriteBlob(t, 0, blobNumber, bytes, 4);
}

// Works out the byte and mask, makes every check, then writes. For bit 50 in a 7-byte BLOB, at is
// 4 + 6 = 10 and the mask is 1 << 2 = 0x04: bytes 7 to 9 are filled with zeros, byte 10 becomes
// 0x04 and the count goes up by one.
void TqrSimpleBitArrayStorageHandlerTableEngine::SetBit(TqrBaseTransaction* t, uint32_t bit, uint64_t blobNumber) {
  CheckBit(bit);
  const int64_t length = Length(t, blobNumber);
  if (length < 4) KeyViolation();
  const int64_t at = 4 + bit / 8;
  const auto mask = static_cast<uint8_t>(1u << (bit % 8));
  uint8_t value = 0;
  // A byte beyond the end stands for eight clear bits, so there is nothing to read and value stays
  // 0.
  if (at < length) {
    value = ReadByte(t, at, blobNumber);
    if (value & mask) KeyViolation();
  }
  // Read before the first write, so that a bad count is refused while the array is still
  // untouched.
  const uint32_t count = ReadCount(t, blobNumber);
  // Closes the gap between the old end and the new byte. When at equals length there is no gap,
  // and the next write simply extends the BLOB.
  if (at > length) blobs_->WriteBlob(t, length, blobNumber, qrZeroRegion, static_cast<uint32_t>(at - length));
  value = static_cast<uint8_t>(value | mask);
  blobs_->WriteBlob(t, at, blobNumber, &value, 1);
  WriteCount(t, count + 1, blobNumber);
}

bool TqrSimpleBitArrayStorageHandlerTableEngine::ClearBit(TqrBaseTransaction* t, uint32_t bit, uint64_t blobNumber) {
  CheckBit(bit);
  const int64_t length = Length(t, blobNumber);
  const int64_t at = 4 + bit / 8;
  // A bit past the end was never set. Passing this test also means that the BLOB is longer than
  // its four count bytes.
  if (at >= length) KeyViolation();
  const auto mask = static_cast<uint8_t>(1u << (bit % 8));
  const uint8_t value = ReadByte(t, at, blobNumber);
  // The bit is checked before anything changes, the last one included.
  if (!(value & mask)) KeyViolation();
  const uint32_t count = ReadCount(t, blobNumber);
  // The bit was just found set, so a count of 1 means it is the last one. The BLOB is deleted
  // because ReadCount refuses a count of 0; after true the caller must no longer use this BLOB
  // number.
  if (count == 1) {
    blobs_->DeleteBlob(t, blobNumber);
    return true;
  }
  const auto cleared = static_cast<uint8_t>(value & ~mask);
  // Only the byte changes: the BLOB keeps its length even if its last byte is now zero, so a later
  // SetBit in that range needs no filling.
  blobs_->WriteBlob(t, at, blobNumber, &cleared, 1);
  WriteCount(t, count - 1, blobNumber);
  return false;
}

// Writes the BLOB front to back, each part starting where the one before ended. For bit 20 the
// count 1 fills bytes 0 to 3, zeros fill bytes 4 and 5, and byte 6 gets 1 << 4 = 0x10. Bits 0 to 7
// need no zeros.
uint64_t TqrSimpleBitArrayStorageHandlerTableEngine::CreateBitArray(TqrBaseTransaction* t, uint32_t bit) {
  CheckBit(bit);
  uint64_t blobNumber = 0;
  blobs_->CreateBlob(t, blobNumber);
  try {
    WriteCount(t, 1, blobNumber);
    if (bit / 8 > 0) blobs_->WriteBlob(t, 4, blobNumber, qrZeroRegion, bit / 8);
    const auto value = static_cast<uint8_t>(1u << (bit % 8));
    blobs_->WriteBlob(t, 4 + bit / 8, blobNumber, &value, 1);
  } catch (...) {
    // The caller never learns the number of a half-written BLOB, so it is deleted here before the
    // error is passed on.
    blobs_->DeleteBlob(t, blobNumber);
    throw;
  }
  return blobNumber;
}

// ---- registration ---------------------------------------------------------------------------------

namespace {

// Shared by the register and unregister functions below, so their calls must be paired.
RegistrationCount gTableEngineRegistrations;

// Both functions expand the same class list from left to right, so a class added to
// AllTableEngines is registered and unregistered together.
template <class... C>
struct TableEngineClasses {
  static void Register() { (TqrBaseRegisterableEngine::RegisterEngine<C>(), ...); }
  // The registries go with their last entries.
  static void Unregister() { (TqrBaseRegisterableEngine::UnregisterEngine<C>(), ...); }
};

using AllTableEngines =
    TableEngineClasses<TqrFulltextTableEngine, TqrFulltextIndexTableEngine, TqrTokenExtractorHubTableEngine,
                       TqrFieldTokenExtractorTableEngine, TqrTokenFilterHubTableEngine,
                       TqrWideCharSeparatorTokenFilterTableEngine, TqrCategorySeparatorTokenFilterTableEngine,
                       TqrLowercaseLocaleMappingTokenFilterTableEngine, TqrUppercaseLocaleMappingTokenFilterTableEngine,
                       TqrCustomLocaleMappingTokenFilterTableEngine, TqrPreComposeFoldStringTokenFilterTableEngine,
                       TqrDecomposeFoldStringTokenFilterTableEngine, TqrCustomFoldStringTokenFilterTableEngine,
                       TqrTokenIndexHubTableEngine, TqrSimpleBitArrayStorageHandlerTableEngine,
                       TqrBitArrayTokenIndexTableEngine, TqrMainIndexTokenIndexTableEngine>;

}  // namespace

void qrRegisterFulltextTableEngines() {
  gTableEngineRegistrations.Start([] {
    AllTableEngines::Register();
  });
}

void qrUnregisterFulltextTableEngines() {
  gTableEngineRegistrations.Stop([] {
    AllTableEngines::Unregister();
  });
}

}  // namespace qr
