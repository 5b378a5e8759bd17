/*
 * Stores BLOBs as items of a block heap, where a BLOB's number is the address of its root item.
 * The root holds short content itself, names an external file or link, or lists child items; those
 * are data or further lists, and each entry carries the offset where its child's range ends. Reads
 * and overwrites descend by these ends, appends follow the rightmost path, and truncation works
 * from the back. The root may change its form but not its address, so it is resized in place and
 * what does not fit goes to children.
 */
#include "storage/tables/qrseBlobEngineSegmented.h"
#include "foundation/consistency_check.h"
#include "foundation/format.h"
#include "foundation/little_endian.h"
#include "foundation/qrllErrors.h"
#include <algorithm>
#include <cstring>
#include <map>

namespace qr {

namespace {

constexpr const char* kSegmentedBlobModule = "qrseBlobEngineSegmented";
// 13 bytes hold a tag, up to 11 content bytes and a length byte at index 12. That is also a tag
// plus one 12-byte list entry, so a root of the smallest size can turn into a one-entry list
// without growing.
constexpr uint32_t kRootSize = 13;
constexpr uint32_t kSmallMax = 11;
constexpr uint32_t kEntrySize = 12;
// Far deeper than 2^31 bytes ever need (lists below the root move to a
// roomier block rather than split, so three or four levels hold 2^31 bytes);
// a deeper tree is a cycle or damage.
constexpr int kMaxDepth = 48;

}  // namespace

// --- the header handler ---------------------------------------------------------------------

uint32_t TqrSegmentedBlobHeapHeaderHandler::GetFirstManagementBlock(TqrBaseFileHeaderAccess& header) {
  return qrGetLE32(header.HeaderImage + engine_->SectionOffset());
}

void TqrSegmentedBlobHeapHeaderHandler::SetFirstManagementBlock(TqrBaseFileHeaderAccess& header, uint32_t block) {
  qrPutLE32(header.HeaderImage + engine_->SectionOffset(), block);
}

// --- construction and checks -----------------------------------------------------------------

void TqrSegmentedBlobEngine::CheckDescriptor(TqrDictionaryItem& item) {
  auto* descriptor = dynamic_cast<TqrHeapBlobDescriptor*>(&item);
  if (!descriptor)
    throw EqrSegmentedBlobEngineException(qrErrInvalidDescriptor,
                                          "Blob descriptor must be a TqrHeapBlobDescriptor is required");
  TqrBaseHeapDescriptor* heap = descriptor->GetHeapDescriptor();
  if (!heap) throw EqrSegmentedBlobEngineException(qrErrInvalidDescriptor, "A HeapDescriptor is required");
  CheckDescriptorOf<TqrBaseHeapEngine>(heap->GetEngine(), *heap);
}

void TqrSegmentedBlobEngine::Create(TqrBaseBlobDescriptor& base, const TqrBlockAccessList& accesses,
                                    TqrBaseTransaction* transaction) {
  auto* descriptor = dynamic_cast<TqrHeapBlobDescriptor*>(&base);
  if (!descriptor)
    throw EqrSegmentedBlobEngineException(qrErrInvalidDescriptor, "TqrHeapBlobDescriptor is required");
  if (!descriptor->GetHeapDescriptor())
    throw EqrSegmentedBlobEngineException(qrErrInvalidDescriptor, "A HeapDescriptor is required");
  SetOwnerFrom(&base);
  access_ = qrAccessOfFile(accesses, descriptor->GetFileNumber());
  {
    // The header is held only within this block and let go before the heap engine is created. The
    // section offset must be known by then, because the heap's header handler finds its block
    // number through SectionOffset().
    qrOwned<TqrBaseFileHeaderAccess> header = access_->OpenHeader(transaction, transaction != nullptr);
    const std::string& name = descriptor->GetHeaderSection();
    if (transaction) {
      sectionOffset_ = header->GetSection(name, qrSegmentedBlobSectionSize, true, false);
      // A new section starts as zeros, so the handler reports 0 as the first management block
      // until one is set.
      std::memset(header->HeaderImage + sectionOffset_, 0, qrSegmentedBlobSectionSize);
    } else {
      sectionOffset_ = header->GetSection(name, qrSegmentedBlobSectionSize, false, true);
    }
  }
  qrOwned<TqrBaseHeapEngine> heap =
      TqrBaseHeapEngine::CreateEngine(descriptor->GetHeapDescriptor(), access_, CreateHeapHeaderHandler());
  if (!heap->Is<TqrCachedHeapEngine>()) throw EqrSegmentedBlobEngineException(qrErrIncompatibleSubEngine);
  heap_.reset(static_cast<TqrCachedHeapEngine*>(heap.release()));
}

void TqrSegmentedBlobEngine::BeforeDestruction() {
  // The heap was given a header handler that points back to this engine, so it is destroyed while
  // the engine is still whole.
  heap_.reset();
  TqrBaseBlobEngine::BeforeDestruction();
}

void TqrSegmentedBlobEngine::DropTransactionCache(TqrBaseTransaction* t) {
  if (heap_) heap_->DropTransactionCache(t);
}

// --- items ------------------------------------------------------------------------------------

void TqrSegmentedBlobEngine::Damaged(uint64_t address, const char* what) const {
  throw EqrSegmentedBlobEngineException(qrErrBlobError, "BLOB item %d:%d of %s is damaged: %s",
                                        {qrHeapItemBlock(address), qrHeapItemSegment(address), access_->GetFileName(), what});
}

void TqrSegmentedBlobEngine::ReadOnly(uint64_t blobNumber) const {
  throw EqrSegmentedBlobEngineException(qrErrFieldReadOnly, "Cannot write to a file BLOB [%s, (%d)]",
                                        {access_->GetFileName(), blobNumber});
}

uint64_t TqrSegmentedBlobEngine::RootAddress(uint64_t blobNumber) const {
  // The number is used directly as the root item's address, and zero in either part is refused. A
  // root must therefore not move to another address during changes, or its number would no longer
  // find it.
  if (qrHeapItemBlock(blobNumber) == 0 || qrHeapItemSegment(blobNumber) == 0)
    throw EqrSegmentedBlobEngineException(qrErrInvalidBlobHandle,
                                          "Number is not a valid QuarlDB BLOB number [%s, (%d)]",
                                          {access_->GetFileName(), blobNumber});
  return blobNumber;
}

TqrSegmentedBlobEngine::Item TqrSegmentedBlobEngine::GetItem(TqrBaseTransaction* t, uint64_t address,
                                                             bool forWrite) {
  Item item;
  // Data points into the pinned block image, so it is usable only while Pin is held and until
  // something resizes an item of that block. An empty item is refused at once because callers read
  // the tag in Data[0] without a length test.
  item.Data = heap_->GetItem(t, forWrite, address, item.Length, item.Pin);
  item.Address = address;
  if (item.Length == 0) Damaged(address, "an item without its tag");
  return item;
}

TqrSegmentedBlobEngine::Item TqrSegmentedBlobEngine::GetRoot(TqrBaseTransaction* t, uint64_t blobNumber,
                                                             bool forWrite) {
  Item root = GetItem(t, RootAddress(blobNumber), forWrite);
  const uint8_t* p = root.Data;
  const uint32_t n = root.Length;
  // Each tag has its own length rule, tested before later code reads fixed offsets. A small root
  // must be 13 bytes long before p[12] is read as its length. A list of 25 bytes passes as a tag
  // and two entries, while 26 bytes leaves a remainder and fails.
  bool sound = false;
  switch (p[0]) {
    case qrBlobTagEmpty:
      sound = n == kRootSize;
      break;
    case qrBlobTagFile:
      sound = n >= kRootSize;
      break;
    case qrBlobTagLink:
      sound = n >= 9;
      break;
    case qrBlobTagSmall:
      sound = n == kRootSize && p[12] >= 1 && p[12] <= kSmallMax;
      break;
    case qrBlobTagData:
      sound = n >= kRootSize;
      break;
    case qrBlobTagList:
      sound = n >= 1 + kEntrySize && (n - 1) % kEntrySize == 0;
      break;
    default:
      break;
  }
  if (!sound) Damaged(root.Address, "not a BLOB root item");
  return root;
}

TqrSegmentedBlobEngine::Item TqrSegmentedBlobEngine::GetChild(TqrBaseTransaction* t, const Entry& entry,
                                                              uint64_t start, bool forWrite) {
  // The parent's entry and the child have to agree on the range. A data child covering 100 to 250
  // must be 151 bytes with its tag, and a list child must have 250 as the end in its last entry.
  // Transfer depends on this, since it computes offsets from the entry and not from the item's
  // length.
  Item child = GetItem(t, entry.Address, forWrite);
  const uint8_t* p = child.Data;
  const uint32_t n = child.Length;
  if (p[0] == qrBlobTagData) {
    if (n - 1 != entry.End - start) Damaged(child.Address, "a data item of another size than its range");
  } else if (p[0] == qrBlobTagList) {
    if (n < 1 + kEntrySize || (n - 1) % kEntrySize != 0) Damaged(child.Address, "a list of broken entries");
    if (qrGetLE32(p + n - 4) != entry.End) Damaged(child.Address, "a list that ends elsewhere than its range");
  } else {
    Damaged(child.Address, "not a BLOB child item");
  }
  return child;
}

std::vector<TqrSegmentedBlobEngine::Entry> TqrSegmentedBlobEngine::EntriesOf(const Item& list,
                                                                               uint64_t start) const {
  std::vector<Entry> entries;
  const uint32_t n = (list.Length - 1) / kEntrySize;
  entries.reserve(n);
  // Ends must rise strictly from start, so a child covers at least one byte and ranges do not
  // overlap. For start 100, ends 250 and 400 mean the ranges 100 to 250 and 250 to 400; a first
  // end of 100 would be refused.
  uint64_t previous = start;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* e = list.Data + 1 + i * kEntrySize;
    const uint32_t segment = qrGetLE32(e);
    const uint32_t block = qrGetLE32(e + 4);
    const uint32_t end = qrGetLE32(e + 8);
    if (segment == 0 || block == 0 || end <= previous || end > static_cast<uint64_t>(qrMaxBlobLength))
      Damaged(list.Address, "a list entry out of order");
    entries.push_back({qrHeapItemAddress(block, segment), end});
    previous = end;
  }
  return entries;
}

void TqrSegmentedBlobEngine::PutEntries(uint8_t* at, const std::vector<Entry>& entries) {
  // An entry is segment, block and end, four little-endian bytes each, in the order EntriesOf
  // reads them. The caller provides 12 bytes of room for each entry.
  for (const Entry& e : entries) {
    qrPutLE32(at, qrHeapItemSegment(e.Address));
    qrPutLE32(at + 4, qrHeapItemBlock(e.Address));
    qrPutLE32(at + 8, e.End);
    at += kEntrySize;
  }
}

uint64_t TqrSegmentedBlobEngine::LengthOf(const Item& root) const {
  // Data and list roots store no separate length: a data root's is its item size less the tag, a
  // list root's the end in its last entry. File and link roots give 0 here, so callers must handle
  // those tags first.
  switch (root.Data[0]) {
    case qrBlobTagSmall:
      return root.Data[12];
    case qrBlobTagData:
      return root.Length - 1u;
    case qrBlobTagList:
      return qrGetLE32(root.Data + root.Length - 4);
    default:
      return 0;
  }
}

std::string TqrSegmentedBlobEngine::NameOf(const Item& root, uint32_t from) const {
  const auto* p = reinterpret_cast<const char*>(root.Data);
  // The name stops at the first zero, which cuts off the padding of short roots; without a zero it
  // runs to the item's end.
  const char* end = std::find(p + std::min<uint32_t>(from, root.Length), p + root.Length, '\0');
  return std::string(p + std::min<uint32_t>(from, root.Length), end);
}

uint8_t* TqrSegmentedBlobEngine::ResizeInPlace(TqrBaseTransaction* t, Item& item, uint32_t length) {
  // Null means the item could not take this length and Item is left as it was; callers then choose
  // another layout. On success the bytes may lie elsewhere in the block, so pointers taken from
  // Data earlier must not be used afterwards.
  if (length > heap_->GetBlockHeap().MaxSegmentSpace) return nullptr;
  uint8_t* p = heap_->ResizeItemInPlace(t, item.Pin.Image(), qrHeapItemSegment(item.Address), length);
  if (p) {
    item.Data = p;
    item.Length = static_cast<uint16_t>(length);
  }
  return p;
}

void TqrSegmentedBlobEngine::FreeItem(TqrBaseTransaction* t, uint64_t address) {
  Item item = GetItem(t, address, true);
  heap_->FreeItem(t, item.Pin.Image(), qrHeapItemSegment(address));
}

void TqrSegmentedBlobEngine::FreeTree(TqrBaseTransaction* t, uint64_t address, int depth) {
  if (depth > kMaxDepth) Damaged(address, "a tree deeper than any BLOB needs");
  // Child addresses are copied out and the pin dropped before the recursion, since freeing items
  // changes blocks, perhaps this one. Children go first and the list last. The real start is not
  // known here; passing 0 to EntriesOf only loosens the test on the first end.
  std::vector<Entry> children;
  {
    Item item = GetItem(t, address, false);
    if (item.Data[0] == qrBlobTagList) {
      if (item.Length < 1 + kEntrySize || (item.Length - 1) % kEntrySize != 0)
        Damaged(address, "a list of broken entries");
      children = EntriesOf(item, 0);
    } else if (item.Data[0] != qrBlobTagData) {
      Damaged(address, "not a BLOB child item");
    }
  }
  for (const Entry& e : children) FreeTree(t, e.Address, depth + 1);
  FreeItem(t, address);
}

// --- reading and overwriting ---------------------------------------------------------------------

void TqrSegmentedBlobEngine::Transfer(TqrBaseTransaction* t, const Item& list, uint64_t start, uint64_t from,
                                      uint64_t to, uint8_t* buffer, uint64_t origin, bool write, int depth) {
  if (depth > kMaxDepth) Damaged(list.Address, "a tree deeper than any BLOB needs");
  const std::vector<Entry> entries = EntriesOf(list, start);
  // The first child whose data ends after `from`.
  auto it = std::partition_point(entries.begin(), entries.end(), [&](const Entry& e) { return e.End <= from; });
  // The request is clipped to each child, and origin is the BLOB offset of buffer[0]. With ends
  // 100, 250 and 400, reading 120 to 260 begins at the second child, whose childStart is 100: its
  // bytes from index 20 on fill the first 130 of the buffer, and the third child gives the last 10
  // at buffer + 130.
  uint64_t childStart = it == entries.begin() ? start : std::prev(it)->End;
  for (; it != entries.end() && childStart < to; ++it) {
    const Item child = GetChild(t, *it, childStart, write);
    const uint64_t a = std::max(from, childStart);
    const uint64_t b = std::min<uint64_t>(to, it->End);
    if (child.Data[0] == qrBlobTagData) {
      uint8_t* bytes = child.Data + 1 + (a - childStart);
      if (write)
        std::memcpy(bytes, buffer + (a - origin), b - a);
      else
        std::memcpy(buffer + (a - origin), bytes, b - a);
    } else {
      Transfer(t, child, childStart, a, b, buffer, origin, write, depth + 1);
    }
    childStart = it->End;
  }
}

int32_t TqrSegmentedBlobEngine::ReadBlob(TqrBaseTransaction* t, int64_t offset, uint64_t blobNumber, uint32_t count,
                                         TqrBlobLinkReadCallback linkCallback, void* userData, TStream& stream) {
  if (offset < 0) return qrErrInvalidBlobOffset;
  Item root = GetRoot(t, blobNumber, false);
  if (count == 0) return 0;
  if (root.Data[0] == qrBlobTagFile) {
    const std::string name = NameOf(root, 1);
    // The name is copied, so the block need not stay pinned while the file is read or, further
    // down, the caller's link callback runs.
    root.Pin.Release();
    return ReadExternalFile(name, offset, count, stream);
  }
  if (root.Data[0] == qrBlobTagLink) {
    if (!linkCallback) return qrErrNotSupported;
    const uint32_t v1 = qrGetLE32(root.Data + 1), v2 = qrGetLE32(root.Data + 5);
    const std::string name = NameOf(root, 9);
    root.Pin.Release();
    return linkCallback(userData, name, offset, stream, count, v1, v2);
  }
  const uint64_t length = LengthOf(root);
  // Reading at or past the end succeeds and writes nothing. Otherwise the count is cut to what is
  // left: length 100, offset 90 and count 50 give n = 10. Small and data roots both keep their
  // content right after the tag, so one copy serves them.
  if (static_cast<uint64_t>(offset) >= length) return 0;
  const uint64_t n = std::min<uint64_t>(count, length - offset);
  std::vector<uint8_t> buffer(n);
  if (root.Data[0] == qrBlobTagList)
    Transfer(t, root, 0, offset, offset + n, buffer.data(), offset, false, 0);
  else
    std::memcpy(buffer.data(), root.Data + 1 + offset, n);
  root.Pin.Release();
  stream.WriteBuffer(buffer.data(), static_cast<int32_t>(n));
  return 0;
}

int32_t TqrSegmentedBlobEngine::GetBlobLength(TqrBaseTransaction* t, int64_t& length, uint64_t blobNumber,
                                              TqrBlobLinkLengthCallback linkCallback, void* userData) {
  Item root = GetRoot(t, blobNumber, false);
  // File and link BLOBs get their length from outside; a link without a callback gives an error
  // code and leaves length untouched.
  if (root.Data[0] == qrBlobTagFile) {
    const std::string name = NameOf(root, 1);
    root.Pin.Release();
    return ExternalFileLength(name, length);
  }
  if (root.Data[0] == qrBlobTagLink) {
    if (!linkCallback) return qrErrNotSupported;
    const uint32_t v1 = qrGetLE32(root.Data + 1), v2 = qrGetLE32(root.Data + 5);
    const std::string name = NameOf(root, 9);
    root.Pin.Release();
    return linkCallback(userData, name, length, v1, v2);
  }
  length = static_cast<int64_t>(LengthOf(root));
  return 0;
}

bool TqrSegmentedBlobEngine::GetFileBlobName(TqrBaseTransaction* t, std::string& name, uint64_t blobNumber) {
  Item root = GetRoot(t, blobNumber, false);
  if (root.Data[0] != qrBlobTagFile) return false;
  name = NameOf(root, 1);
  return true;
}

bool TqrSegmentedBlobEngine::GetLinkBlobInfo(TqrBaseTransaction* t, std::string& name, uint32_t& value1,
                                             uint32_t& value2, uint64_t blobNumber) {
  Item root = GetRoot(t, blobNumber, false);
  if (root.Data[0] != qrBlobTagLink) return false;
  value1 = qrGetLE32(root.Data + 1);
  value2 = qrGetLE32(root.Data + 5);
  name = NameOf(root, 9);
  return true;
}

uint8_t TqrSegmentedBlobEngine::GetRootTag(TqrBaseTransaction* t, uint64_t blobNumber, uint16_t* size) {
  Item root = GetRoot(t, blobNumber, false);
  if (size) *size = root.Length;
  return root.Data[0];
}

// --- creation -------------------------------------------------------------------------------------

void TqrSegmentedBlobEngine::CreateBlob(TqrBaseTransaction* t, uint64_t& blobNumber) {
  const uint8_t empty[kRootSize] = {qrBlobTagEmpty};
  const TqrHeapPiece piece{empty, kRootSize};
  blobNumber = heap_->AddItem(t, {&piece, 1});
  QR_CHECK(blobNumber != 0, kSegmentedBlobModule);
}

void TqrSegmentedBlobEngine::CreateFileBlob(TqrBaseTransaction* t, const std::string& fileName,
                                            uint64_t& blobNumber) {
  CheckFileBlobName(fileName);
  // Padded with zeros to 12 characters, so the root can always become an
  // empty 13-byte root in place.
  std::vector<uint8_t> item(1 + std::max<size_t>(fileName.size(), kRootSize - 1), 0);
  if (item.size() > heap_->GetBlockHeap().MaxSegmentSpace)
    throw EqrSegmentedBlobEngineException(qrErrInvalidName, "File BLOB name longer than a block holds: %s",
                                          {fileName.substr(0, 40)});
  item[0] = qrBlobTagFile;
  std::memcpy(item.data() + 1, fileName.data(), fileName.size());
  const TqrHeapPiece piece{item.data(), static_cast<uint32_t>(item.size())};
  blobNumber = heap_->AddItem(t, {&piece, 1});
  QR_CHECK(blobNumber != 0, kSegmentedBlobModule);
}

void TqrSegmentedBlobEngine::CreateLinkBlob(TqrBaseTransaction* t, const std::string& name, uint64_t& blobNumber,
                                            uint32_t value1, uint32_t value2) {
  // NameOf ends a name at the first zero, so a name holding one would read back cut short. Short
  // names are padded: 3 characters make 9 + 3 = 12 bytes, raised to 13 so that the root can later
  // become an empty one in place.
  if (name.find('\0') != std::string::npos)
    throw EqrSegmentedBlobEngineException(qrErrInvalidName, "Link BLOB name holds a zero byte");
  std::vector<uint8_t> item(std::max<size_t>(9 + name.size(), kRootSize), 0);
  if (item.size() > heap_->GetBlockHeap().MaxSegmentSpace)
    throw EqrSegmentedBlobEngineException(qrErrInvalidName, "Link BLOB name longer than a block holds: %s",
                                          {name.substr(0, 40)});
  item[0] = qrBlobTagLink;
  qrPutLE32(item.data() + 1, value1);
  qrPutLE32(item.data() + 5, value2);
  std::memcpy(item.data() + 9, name.data(), name.size());
  const TqrHeapPiece piece{item.data(), static_cast<uint32_t>(item.size())};
  blobNumber = heap_->AddItem(t, {&piece, 1});
  QR_CHECK(blobNumber != 0, kSegmentedBlobModule);
}

// --- building trees ---------------------------------------------------------------------------------

void TqrSegmentedBlobEngine::AddDataChildren(TqrBaseTransaction* t, const uint8_t* bytes, uint32_t count,
                                             uint64_t start, std::vector<Entry>& entries) {
  const uint8_t tag = qrBlobTagData;
  uint64_t at = start;
  while (count > 0) {
    const TqrHeapPiece pieces[2] = {{&tag, 1}, {bytes, count}};
    uint32_t size = 0;
    // The heap may store only part of the bytes and reports the item's size, tag included. At
    // least 2 means a tag and one byte, so every round moves forward. If 10000 bytes are offered
    // and size comes back as 4001, 4000 bytes are consumed and the entry ends at start + 4000.
    const uint64_t address = heap_->AddItemPart(t, pieces, false, 1, 0, size, 2);
    QR_CHECK(address != 0 && size >= 2, kSegmentedBlobModule);
    const uint32_t n = size - 1;
    at += n;
    bytes += n;
    count -= n;
    entries.push_back({address, static_cast<uint32_t>(at)});
  }
}

void TqrSegmentedBlobEngine::SetRootEntries(TqrBaseTransaction* t, uint64_t root, std::vector<Entry> entries) {
  QR_CHECK(!entries.empty(), kSegmentedBlobModule);
  const uint32_t max = heap_->GetBlockHeap().MaxSegmentSpace;
  // Each round tries the root, then adds a level below it. With a segment limit of 4096, 1000
  // entries need 12001 bytes; a list item holds at most 341 of them, so full items would make
  // three, and a root of 37 bytes lists those. Crowded blocks may take few entries per item, hence
  // the cap on rounds.
  for (int round = 0;; ++round) {
    QR_CHECK(round <= kMaxDepth, kSegmentedBlobModule);
    {
      Item r = GetItem(t, root, true);
      if (ResizeInPlace(t, r, 1 + kEntrySize * static_cast<uint32_t>(entries.size()))) {
        r.Data[0] = qrBlobTagList;
        PutEntries(r.Data + 1, entries);
        return;
      }
    }
    // The root's block cannot hold them: they move down into list items of
    // whole entries, and the root lists those.
    std::vector<uint8_t> bytes(kEntrySize * entries.size());
    PutEntries(bytes.data(), entries);
    const uint8_t tag = qrBlobTagList;
    std::vector<Entry> upper;
    for (size_t i = 0; i < entries.size();) {
      const auto rest = static_cast<uint32_t>(std::min<size_t>(kEntrySize * (entries.size() - i), max - 1));
      const TqrHeapPiece pieces[2] = {{&tag, 1}, {bytes.data() + kEntrySize * i, rest}};
      uint32_t size = 0;
      const uint64_t address = heap_->AddItemPart(t, pieces, true, kEntrySize, 1, size, 1 + kEntrySize);
      QR_CHECK(address != 0 && size >= 1 + kEntrySize, kSegmentedBlobModule);
      // The reported size, not rest, tells how many entries went in; the upper entry ends where
      // the last one stored ends.
      i += (size - 1) / kEntrySize;
      upper.push_back({address, entries[i - 1].End});
    }
    entries = std::move(upper);
  }
}

void TqrSegmentedBlobEngine::StoreContent(TqrBaseTransaction* t, uint64_t root, const std::vector<uint8_t>& content) {
  // The root takes the first form that fits: small up to 11 bytes, data when its block has room
  // for the tag and all bytes, else a list. The content has to be separate from the root's own
  // bytes, because the root is cut to 13 bytes before children are written.
  const auto m = static_cast<uint32_t>(content.size());
  {
    Item r = GetItem(t, root, true);
    if (m <= kSmallMax) {
      QR_CHECK(ResizeInPlace(t, r, kRootSize) != nullptr, kSegmentedBlobModule);
      std::memset(r.Data, 0, kRootSize);
      r.Data[0] = m == 0 ? qrBlobTagEmpty : qrBlobTagSmall;
      if (m) std::memcpy(r.Data + 1, content.data(), m);
      r.Data[12] = static_cast<uint8_t>(m);
      return;
    }
    if (ResizeInPlace(t, r, m + 1)) {
      r.Data[0] = qrBlobTagData;
      std::memcpy(r.Data + 1, content.data(), m);
      return;
    }
    // Shrunk first, so that its block has room for children and the list.
    QR_CHECK(ResizeInPlace(t, r, kRootSize) != nullptr, kSegmentedBlobModule);
    std::memset(r.Data, 0, kRootSize);
  }
  std::vector<Entry> entries;
  AddDataChildren(t, content.data(), m, 0, entries);
  SetRootEntries(t, root, std::move(entries));
}

void TqrSegmentedBlobEngine::RightmostPath(TqrBaseTransaction* t, uint64_t root, std::vector<uint64_t>& lists,
                                           uint64_t& lastData) {
  // The root has to be a list. Addresses are collected from the root down to the deepest list, and
  // lastData becomes the item that ends the BLOB.
  lists.assign(1, root);
  Item list = GetItem(t, root, false);
  uint64_t start = 0;
  for (int depth = 0;; ++depth) {
    if (depth > kMaxDepth) Damaged(root, "a tree deeper than any BLOB needs");
    const uint32_t n = (list.Length - 1) / kEntrySize;
    const uint8_t* last = list.Data + 1 + (n - 1) * kEntrySize;
    const Entry entry{qrHeapItemAddress(qrGetLE32(last + 4), qrGetLE32(last)), qrGetLE32(last + 8)};
    // With one entry the child starts where its list does, so start keeps the value from the level
    // above; otherwise it is the end of the entry before the last.
    if (n > 1) start = qrGetLE32(last - 4);
    Item child = GetChild(t, entry, start, false);
    if (child.Data[0] == qrBlobTagData) {
      lastData = entry.Address;
      return;
    }
    lists.push_back(entry.Address);
    list = std::move(child);
  }
}

void TqrSegmentedBlobEngine::SetPathEnds(TqrBaseTransaction* t, const std::vector<uint64_t>& lists, uint64_t end) {
  // The last four bytes of a list are the end of its last entry. Each list on the rightmost path
  // has to show the new end, or GetChild would refuse a child whose range no longer matches.
  for (uint64_t address : lists) {
    Item list = GetItem(t, address, true);
    qrPutLE32(list.Data + list.Length - 4, static_cast<uint32_t>(end));
  }
}

void TqrSegmentedBlobEngine::Append(TqrBaseTransaction* t, uint64_t root, const uint8_t* bytes, uint32_t count,
                                    uint64_t length) {
  std::vector<uint64_t> lists;
  uint64_t lastData = 0;
  RightmostPath(t, root, lists, lastData);
  {
    // The last child grows in its own block first.
    Item data = GetItem(t, lastData, true);
    const uint32_t have = data.Length;
    // Both have and target count the tag. With a limit of 4096, have 4001 and count 500, target is
    // 4096, so 95 bytes go here and 405 into new children. If the block has no room for the whole
    // step, the item stays as it is and all bytes go to new children.
    const auto target =
        static_cast<uint32_t>(std::min<uint64_t>(heap_->GetBlockHeap().MaxSegmentSpace, uint64_t{have} + count));
    if (target > have && ResizeInPlace(t, data, target)) {
      const uint32_t n = target - have;
      std::memcpy(data.Data + have, bytes, n);
      bytes += n;
      count -= n;
      length += n;
      data.Pin.Release();
      SetPathEnds(t, lists, length);
    }
  }
  if (count == 0) return;
  std::vector<Entry> fresh;
  AddDataChildren(t, bytes, count, length, fresh);
  for (const Entry& e : fresh) {
    // Each entry joins the deepest list of the rightmost path; a full list
    // gets a new sibling, and a full root moves its entries down a level.
    RightmostPath(t, root, lists, lastData);
    Entry current = e;
    // Here current is what the list at this level must take in. It starts as a data entry; when a
    // list can neither grow nor move, current becomes a new one-entry list and is offered to the
    // parent, so the new data sits as deep as the data before it.
    for (size_t level = lists.size(); level-- > 0;) {
      {
        Item list = GetItem(t, lists[level], true);
        const uint32_t size = list.Length;
        if (ResizeInPlace(t, list, size + kEntrySize)) {
          PutEntries(list.Data + size, {current});
          list.Pin.Release();
          // Only the lists above this one need a new end; this one got it with the added entry.
          SetPathEnds(t, std::vector<uint64_t>(lists.begin(), lists.begin() + level), current.End);
          break;
        }
        // A list below the root may move to a block with room for one more
        // entry, so lists stay large and the tree shallow; its parent then
        // names its new place.
        if (level > 0 && size + kEntrySize <= heap_->GetBlockHeap().MaxSegmentSpace) {
          // The root is kept out of this because its address is the BLOB number. The moved item
          // has to hold all old entries and the new one, which the size check confirms before the
          // parent is pointed at it.
          uint8_t entry[kEntrySize];
          PutEntries(entry, {current});
          const TqrHeapPiece pieces[2] = {{nullptr, size}, {entry, kEntrySize}};
          uint32_t got = 0;
          const uint64_t moved = heap_->ResizeItem(t, list.Pin.Image(), true, kEntrySize, 1, got, size + kEntrySize,
                                                   pieces, qrHeapItemSegment(list.Address));
          QR_CHECK(moved != 0 && got == size + kEntrySize, kSegmentedBlobModule);
          list.Pin.Release();
          {
            Item parent = GetItem(t, lists[level - 1], true);
            uint8_t* last = parent.Data + parent.Length - kEntrySize;
            // The list lies on the rightmost path, so the parent's last entry must name its old
            // address. Only segment and block are replaced here; SetPathEnds below brings the ends
            // up to date.
            QR_CHECK(qrHeapItemAddress(qrGetLE32(last + 4), qrGetLE32(last)) == lists[level], kSegmentedBlobModule);
            qrPutLE32(last, qrHeapItemSegment(moved));
            qrPutLE32(last + 4, qrHeapItemBlock(moved));
          }
          SetPathEnds(t, std::vector<uint64_t>(lists.begin(), lists.begin() + level), current.End);
          break;
        }
      }
      if (level == 0) {
        std::vector<Entry> entries;
        {
          const Item r = GetItem(t, root, false);
          entries = EntriesOf(r, 0);
        }
        entries.push_back(current);
        SetRootEntries(t, root, std::move(entries));
        break;
      }
      uint8_t item[1 + kEntrySize];
      item[0] = qrBlobTagList;
      PutEntries(item + 1, {current});
      const TqrHeapPiece piece{item, sizeof item};
      const uint64_t address = heap_->AddItem(t, {&piece, 1});
      QR_CHECK(address != 0, kSegmentedBlobModule);
      current = {address, current.End};
    }
  }
}

// --- changes ------------------------------------------------------------------------------------------

void TqrSegmentedBlobEngine::WriteBlob(TqrBaseTransaction* t, int64_t offset, uint64_t blobNumber, const void* data,
                                       uint32_t count) {
  Item root = GetRoot(t, blobNumber, true);
  const uint8_t tag = root.Data[0];
  if (tag == qrBlobTagFile || tag == qrBlobTagLink) ReadOnly(blobNumber);
  const uint64_t length = LengthOf(root);
  if (offset < 0 || static_cast<uint64_t>(offset) > length)
    throw EqrSegmentedBlobEngineException(qrErrInvalidBlobOffset,
                                          "Offset value is greater than the length of the BLOB [%s, (%d), offset "
                                          "%d, length %d]",
                                          {access_->GetFileName(), blobNumber, offset, length});
  // m is the length after the write. The offset may equal the length, which appends, but not
  // exceed it, so no gap can arise. Both limits are tested before the first byte changes.
  const uint64_t o = static_cast<uint64_t>(offset);
  const uint64_t m = std::max<uint64_t>(length, o + count);
  if (m > static_cast<uint64_t>(qrMaxBlobLength)) throw EqrSegmentedBlobEngineException(qrErrBlobTooLarge);
  if (count == 0) return;
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (tag != qrBlobTagList) {
    if (m <= kSmallMax) {
      root.Data[0] = qrBlobTagSmall;
      std::memcpy(root.Data + 1 + o, bytes, count);
      root.Data[12] = static_cast<uint8_t>(m);
      return;
    }
    // A small root's length byte is overwritten by the data from here on.
    if (m == length || ResizeInPlace(t, root, static_cast<uint32_t>(m + 1))) {
      root.Data[0] = qrBlobTagData;
      std::memcpy(root.Data + 1 + o, bytes, count);
      return;
    }
    // The content does not fit in the root, so old and new bytes are joined in memory, the new
    // ones laid over any overlap, and stored from scratch.
    std::vector<uint8_t> content(m);
    std::memcpy(content.data(), root.Data + 1, length);
    std::memcpy(content.data() + o, bytes, count);
    root.Pin.Release();
    StoreContent(t, blobNumber, content);
    return;
  }
  // For length 100, offset 90 and count 30, inside is 100: ten bytes are overwritten by Transfer
  // and the other 20 appended from bytes + 10. The const_cast is there because Transfer has one
  // buffer parameter for both directions; when writing it only reads from it.
  const uint64_t inside = std::min<uint64_t>(o + count, length);
  if (o < inside) Transfer(t, root, 0, o, inside, const_cast<uint8_t*>(bytes), o, true, 0);
  root.Pin.Release();
  if (o + count > length)
    Append(t, blobNumber, bytes + (length - o), static_cast<uint32_t>(o + count - length), length);
}

void TqrSegmentedBlobEngine::TruncateList(TqrBaseTransaction* t, Item& list, uint64_t start, uint64_t length,
                                          int depth) {
  if (depth > kMaxDepth) Damaged(list.Address, "a tree deeper than any BLOB needs");
  std::vector<Entry> entries = EntriesOf(list, start);
  const uint64_t address = list.Address;
  list.Pin.Release();
  // With ends 100, 250 and 400 and a new length of 150, the third child starts at 250 and is
  // freed; the second starts at 100, so it is cut to 1 + 50 bytes and its end set to 150. The loop
  // then stops, as earlier children lie wholly below the new length.
  while (!entries.empty() && length < entries.back().End) {
    const uint64_t childStart = entries.size() > 1 ? entries[entries.size() - 2].End : start;
    Entry& e = entries.back();
    if (length <= childStart) {
      FreeTree(t, e.Address, depth + 1);
      entries.pop_back();
      continue;
    }
    Item child = GetChild(t, e, childStart, true);
    if (child.Data[0] == qrBlobTagData)
      QR_CHECK(ResizeInPlace(t, child, static_cast<uint32_t>(1 + length - childStart)) != nullptr, kSegmentedBlobModule);
    else
      TruncateList(t, child, childStart, length, depth + 1);
    e.End = static_cast<uint32_t>(length);
    break;
  }
  // Freed and shrunk items may have moved the list inside its block.
  list = GetItem(t, address, true);
  if (entries.empty()) {
    QR_CHECK(ResizeInPlace(t, list, kRootSize) != nullptr, kSegmentedBlobModule);
    std::memset(list.Data, 0, kRootSize);
    return;
  }
  QR_CHECK(ResizeInPlace(t, list, 1 + kEntrySize * static_cast<uint32_t>(entries.size())) != nullptr, kSegmentedBlobModule);
  list.Data[0] = qrBlobTagList;
  PutEntries(list.Data + 1, entries);
}

void TqrSegmentedBlobEngine::TruncateBlob(TqrBaseTransaction* t, int64_t newLength, uint64_t blobNumber) {
  Item root = GetRoot(t, blobNumber, true);
  const uint8_t tag = root.Data[0];
  // External content cannot be changed from here. Length 0 only drops the name, and asking a file
  // BLOB for the length its file already has is accepted as doing nothing; other lengths are
  // refused.
  if (tag == qrBlobTagFile || tag == qrBlobTagLink) {
    if (newLength == 0) {
      // The name goes: the root becomes an empty BLOB in place.
      if (!ResizeInPlace(t, root, kRootSize)) ReadOnly(blobNumber);
      std::memset(root.Data, 0, kRootSize);
      return;
    }
    if (tag == qrBlobTagFile) {
      const std::string name = NameOf(root, 1);
      int64_t size = -1;
      if (ExternalFileLength(name, size) == 0 && size == newLength) return;
    }
    ReadOnly(blobNumber);
  }
  const uint64_t length = LengthOf(root);
  if (newLength >= 0 && static_cast<uint64_t>(newLength) == length) return;
  if (newLength < 0 || static_cast<uint64_t>(newLength) > length)
    throw EqrSegmentedBlobEngineException(qrErrInvalidBlobLength,
                                          "Truncate length is greater than length of BLOB [%s, (%d), offset %d, "
                                          "length %d]",
                                          {access_->GetFileName(), blobNumber, newLength, length});
  const auto l = static_cast<uint32_t>(newLength);
  // StoreContent picks the form anew, so 100 bytes cut to 8 become a small root.
  if (tag == qrBlobTagSmall || tag == qrBlobTagData) {
    std::vector<uint8_t> content(root.Data + 1, root.Data + 1 + l);
    root.Pin.Release();
    StoreContent(t, blobNumber, content);
    return;
  }
  // A list root.
  if (l + 1 <= heap_->GetBlockHeap().MaxSegmentSpace) {
    // Few enough bytes for the root itself: read them, free the tree.
    std::vector<uint8_t> content(l);
    // The bytes are copied out before the tree is freed. A crowded root block may still refuse
    // them, and StoreContent then builds new children.
    if (l) Transfer(t, root, 0, 0, l, content.data(), 0, false, 0);
    const std::vector<Entry> entries = EntriesOf(root, 0);
    root.Pin.Release();
    for (const Entry& e : entries) FreeTree(t, e.Address, 1);
    StoreContent(t, blobNumber, content);
    return;
  }
  TruncateList(t, root, 0, l, 0);
  // One child list left: its entries take its place in the root when the
  // root's block holds them.
  const std::vector<Entry> entries = EntriesOf(root, 0);
  if (entries.size() != 1) return;
  // The child's image, tag included, replaces the root's, so one level goes. If the root cannot
  // grow to that size it stays a one-entry list, which is valid too. Only the child item itself is
  // freed, as its entries now belong to the root.
  std::vector<uint8_t> child;
  {
    const Item c = GetChild(t, entries[0], 0, false);
    if (c.Data[0] != qrBlobTagList) return;
    child.assign(c.Data, c.Data + c.Length);
  }
  if (!ResizeInPlace(t, root, static_cast<uint32_t>(child.size()))) return;
  std::memcpy(root.Data, child.data(), child.size());
  root.Pin.Release();
  FreeItem(t, entries[0].Address);
}

void TqrSegmentedBlobEngine::DeleteBlob(TqrBaseTransaction* t, uint64_t blobNumber) {
  // The entries are copied so that the root's pin is gone before blocks change, and the root is
  // freed last. For file and link BLOBs only the root item goes.
  std::vector<Entry> children;
  {
    const Item root = GetRoot(t, blobNumber, false);
    if (root.Data[0] == qrBlobTagList) children = EntriesOf(root, 0);
  }
  for (const Entry& e : children) FreeTree(t, e.Address, 1);
  FreeItem(t, blobNumber);
}

bool TqrSegmentedBlobEngine::FreeBlobIfEmpty(TqrBaseTransaction* t, uint64_t blobNumber) {
  // Testing the tag is enough, since content cut to nothing is stored as an empty root and not as
  // a small root of length 0.
  if (!t) return false;
  {
    const Item root = GetRoot(t, blobNumber, false);
    if (root.Data[0] != qrBlobTagEmpty) return false;
  }
  FreeItem(t, blobNumber);
  return true;
}

// --- verification -----------------------------------------------------------------------------------

void TqrSegmentedBlobEngine::VerifyNode(TqrBaseTransaction* t, uint64_t address, uint64_t start, uint64_t end,
                                        int depth, int& deepest, std::vector<uint64_t>* items) {
  if (depth > kMaxDepth) Damaged(address, "a tree deeper than any BLOB needs");
  if (items) items->push_back(address);
  std::vector<Entry> entries;
  {
    const Item item = GetChild(t, {address, static_cast<uint32_t>(end)}, start, false);
    if (item.Data[0] == qrBlobTagData) return;
    entries = EntriesOf(item, start);
  }
  // Counts levels of lists: a root list alone gives 1, and a list child at depth 1 raises it to 2.
  // Data items do not count.
  deepest = std::max(deepest, depth + 1);
  uint64_t childStart = start;
  for (const Entry& e : entries) {
    VerifyNode(t, e.Address, childStart, e.End, depth + 1, deepest, items);
    childStart = e.End;
  }
}

std::vector<std::string> TqrSegmentedBlobEngine::Verify(TqrBaseTransaction* t, uint64_t blobNumber, int* depth,
                                                        std::vector<uint64_t>* items) {
  std::vector<std::string> faults;
  int deepest = 0;
  try {
    std::vector<Entry> entries;
    {
      const Item root = GetRoot(t, blobNumber, false);
      if (items) items->push_back(root.Address);
      if (root.Data[0] == qrBlobTagList) entries = EntriesOf(root, 0);
    }
    if (!entries.empty()) deepest = 1;
    uint64_t start = 0;
    for (const Entry& e : entries) {
      VerifyNode(t, e.Address, start, e.End, 1, deepest, items);
      start = e.End;
    }
  } catch (const EqrBaseException& e) {
    // A damaged item throws, so a BLOB reports its first fault only, and items holds what was
    // reached until then.
    faults.push_back(e.GetErrorText());
  }
  if (depth) *depth = deepest;
  return faults;
}

std::vector<std::string> TqrSegmentedBlobEngine::VerifyBlobs(TqrBaseTransaction* t,
                                                             const std::vector<TqrBlobToVerify>& blobs) {
  std::vector<std::string> faults;
  std::map<uint64_t, const TqrBlobToVerify*> treeOf;  // item -> the BLOB whose tree holds it
  std::vector<uint32_t> blocks;
  for (const TqrBlobToVerify& blob : blobs) {
    std::vector<uint64_t> items;
    for (const std::string& f : Verify(t, blob.Number, nullptr, &items))
      faults.push_back(Format("%s: BLOB %d: %s", {blob.Label, blob.Number, f}));
    for (uint64_t item : items) {
      blocks.push_back(qrHeapItemBlock(item));
      // An item belongs to one tree. If emplace finds it taken, freeing one BLOB would pull it
      // from under the other, so the earlier owner is named too. The stored pointers stay valid
      // because blobs is not changed here.
      if (auto [at, added] = treeOf.emplace(item, &blob); !added)
        faults.push_back(
            Format("%s: BLOB %d: item %d:%d is also in the tree of %s",
                   {blob.Label, blob.Number, qrHeapItemBlock(item), qrHeapItemSegment(item), at->second->Label}));
    }
  }
  // The harness leaves the BLOBs of deleted records behind, so blocks no
  // record reaches may be sound ones.
  for (const std::string& f : heap_->Verify(t, blocks, nullptr, false)) faults.push_back("BLOB heap: " + f);
  return faults;
}

// --- dictionaries -------------------------------------------------------------------------------------

void qrUseBlobEngine(TqrBaseTableDescriptor& table, const std::string& engineName) {
  const ClassInfo* cls = TqrBaseSubEngine::FindEngineClass<TqrBaseBlobEngine>(engineName);
  TqrBaseBlobDescriptor* blob = table.GetBlobDescriptor();
  if (!blob) blob = table.CreateBlobDescriptor(&TqrHeapBlobDescriptor::StaticClass());
  // The segmented engine needs a heap descriptor with a block heap inside, so another kind of BLOB
  // descriptor is replaced and missing parts are created. An engine name that finds no class skips
  // this and is only recorded.
  if (cls && cls->InheritsFrom(TqrSegmentedBlobEngine::StaticClass())) {
    auto* heap = dynamic_cast<TqrHeapBlobDescriptor*>(blob);
    if (!heap) {
      blob = table.CreateBlobDescriptor(&TqrHeapBlobDescriptor::StaticClass());
      heap = static_cast<TqrHeapBlobDescriptor*>(blob);
    }
    if (!heap->GetHeapDescriptor()) heap->CreateHeapDescriptor()->CreateBlockHeapDescriptor();
  }
  blob->SetBlobEngine(engineName);
}

}  // namespace qr
