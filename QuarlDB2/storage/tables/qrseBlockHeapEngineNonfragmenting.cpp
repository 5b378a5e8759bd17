/*
 * Keeps variable-length segments inside one block: data grows up from DataStart, a directory of
 * 2-byte entries grows down from the block's end, and at most one free chunk lies between them.
 * Callers hold segment numbers, which survive when data moves; a data pointer may go stale once a
 * segment of the same block is allocated or resized. Freed or shrunk space is only counted as
 * fragmented until Compact repacks the block into a scratch buffer. InitBlock must have laid out
 * the block before the other operations, which check the trailer through ReadHeader and report
 * changed free space to the owner through Notify.
 */
#include "storage/tables/qrseBlockHeapEngineNonfragmenting.h"
#include "foundation/consistency_check.h"
#include "foundation/little_endian.h"
#include <algorithm>
#include <cstring>
#include <vector>

namespace qr {

namespace {

constexpr const char* kBlockHeapModule = "qrseBlockHeapEngineNonfragmenting";

// A segment's space: its length word and data, rounded up to 4 bytes.
uint32_t SpaceOf(uint32_t length) { return (length + 2 + 3) & ~3u; }

// Segment offsets are multiples of 4, so the low two bits of an entry are free to hold its kind. A
// live or freed entry keeps the offset in the upper bits; a reusable one keeps the next reusable
// segment number there, shifted left by 2.
enum EntryKind : uint16_t { ekLive = 0, ekFreed = 1, ekReusable = 2, ekInvalid = 3 };
EntryKind KindOf(uint16_t entry) { return static_cast<EntryKind>(entry & 3); }

}  // namespace

// The block's trailer fields, checked against each other and the block size.
struct TqrNonfragmentingBlockHeapEngine::Header {
  uint32_t n;        // directory size
  // 0 ends the chain, which works because segment numbers start at 1.
  uint32_t head;     // first reusable entry
  // Bytes of freed segments, cut-off tails and vacated places; only a compaction makes them usable
  // again.
  uint32_t frag;     // fragmented bytes
  // Equals BlockSize - 8 - 2 * n, directly below the last entry, so it moves down by 2 with each
  // new entry.
  uint32_t ptrPos;   // where the free-chunk pointer word lies
  uint32_t chunk;    // free chunk offset, 0 = none
  // Data bytes the chunk can take: the gap up to the pointer word less 4, for its own size word
  // and the 2 bytes a new directory entry would need.
  uint32_t chunkSize;
};

// DataStart leaves room for the live count word between the caller's header and the data, then
// aligns to 4. With 27 header bytes and a block of 8192, the count lies at 28, DataStart is 32 and
// MaxSegmentSpace is 8148, the chunk size of an empty block.
void TqrNonfragmentingBlockHeapEngine::Create(TqrBaseBlockHeapDescriptor* descriptor, uint32_t usableBlockSize,
                                              uint32_t headerBytes) {
  SetOwnerFrom(descriptor);
  QR_CHECK(headerBytes < 1024 && usableBlockSize <= 65536 && usableBlockSize % 2 == 0 &&
               usableBlockSize >= ((headerBytes + 7u) & ~3u) + 16u,
           kBlockHeapModule);
  BlockSize = usableBlockSize;
  HeaderSize = static_cast<uint16_t>(headerBytes);
  DataStart = static_cast<uint16_t>((headerBytes + 7u) & ~3u);
  MaxSegmentSpace = static_cast<uint16_t>(usableBlockSize - DataStart - 12);
}

// The scratch buffer has to go back to the pool it came from, which Compact remembered beside it.
void TqrNonfragmentingBlockHeapEngine::BeforeDestruction() {
  if (compactBuffer_) qrBlockPoolFreeAndNil(compactPool_, compactBuffer_);
  TqrBaseBlockHeapEngine::BeforeDestruction();
}

void TqrNonfragmentingBlockHeapEngine::Damaged(const char* what) const {
  throw EqrNonfragmentingBlockHeapEngineException(qrErrNotAHeapBlock, "Block heap layout is damaged (%s)", {what});
}

uint16_t TqrNonfragmentingBlockHeapEngine::LiveCount(const uint8_t* block) const {
  return qrGetLE16(block + DataStart - 4);
}

TqrNonfragmentingBlockHeapEngine::Header TqrNonfragmentingBlockHeapEngine::ReadHeader(const uint8_t* b) const {
  const uint32_t e = BlockSize;
  Header h{};
  h.n = qrGetLE16(b + e - 2);
  // Tested before ptrPos is computed, as the unsigned subtraction would otherwise wrap for an
  // oversized directory.
  if (e < DataStart + 8u + 2 * h.n) Damaged("directory size");
  h.ptrPos = e - 8 - 2 * h.n;
  h.head = qrGetLE16(b + e - 4);
  if (h.head > h.n) Damaged("reusable chain head");
  h.frag = qrGetLE16(b + e - 6);
  if (h.frag > h.ptrPos - DataStart) Damaged("fragmented bytes");
  h.chunk = qrGetLE16(b + h.ptrPos);
  if (h.chunk != 0) {
    if (h.chunk % 4 != 0 || h.chunk < DataStart || h.chunk + 4 > h.ptrPos) Damaged("free chunk pointer");
    h.chunkSize = qrGetLE16(b + h.chunk);
    // The chunk has to end exactly at the pointer word; the allocation and resize code relies on
    // this when it splits a chunk.
    if (h.chunk + h.chunkSize + 4 != h.ptrPos) Damaged("free chunk size");
  }
  return h;
}

// The offset of live segment k, with its length word and data checked to lie
// below the pointer word.
uint32_t TqrNonfragmentingBlockHeapEngine::LiveOffset(const uint8_t* b, const Header& h, uint32_t k,
                                                      bool forFree) const {
  // Numbers run from 1 to n. A freed number reports "deleted" only until a compaction turns its
  // entry reusable; from then on it counts as invalid. The flag forFree changes the message alone.
  if (k == 0 || k > h.n) throw ExceptionType(qrErrInvalidSegment, "invalid segment number (%d)", {k});
  const uint16_t entry = qrGetLE16(b + BlockSize - 6 - 2 * k);
  switch (KindOf(entry)) {
    case ekReusable:
      throw ExceptionType(qrErrInvalidSegment, "invalid segment number (%d)", {k});
    case ekFreed:
      throw ExceptionType(qrErrSegmentDeleted, forFree ? "segment already deleted (%d)" : "segment deleted (%d)",
                          {k});
    case ekInvalid:
      Damaged("directory entry");
    case ekLive:
      break;
  }
  // The length word is shown to lie below the pointer word before it is read, then the data it
  // announces is tested the same way.
  if (entry < DataStart || entry + 2u > h.ptrPos || entry + 2u + qrGetLE16(b + entry) > h.ptrPos)
    Damaged("segment offset");
  return entry;
}

// Freed entries count too, because they still carry the offset of space that is already in the
// fragmented count. Growing over such space would use it twice.
bool TqrNonfragmentingBlockHeapEngine::IsPhysicallyLast(const uint8_t* b, const Header& h, uint32_t offset) const {
  if (h.chunk != 0) return false;
  for (uint32_t k = 1; k <= h.n; ++k) {
    const uint16_t entry = qrGetLE16(b + BlockSize - 6 - 2 * k);
    const EntryKind kind = KindOf(entry);
    if ((kind == ekLive || kind == ekFreed) && (entry & ~3u) > offset) return false;
  }
  return true;
}

// Holds back up to 8 fragmented bytes, so 20 are reported as 12 and 5 as 0. GetFreeSpace and
// Compact apply the same deduction, and the three have to agree for Compact's final check to hold.
void TqrNonfragmentingBlockHeapEngine::NotifyOwner(uint8_t* block, uint16_t liveCount, uint16_t freeChunk,
                                                   uint16_t fragmented) {
  TqrBaseBlockHeapEngine::NotifyOwner(block, liveCount, freeChunk,
                                      static_cast<uint16_t>(fragmented - std::min<uint16_t>(8, fragmented)));
}

// Rereads the trailer from the block, so it has to run after the last write of an operation.
// Compact does not notify; its callers do.
void TqrNonfragmentingBlockHeapEngine::Notify(uint8_t* b) {
  const Header h = ReadHeader(b);
  NotifyOwner(b, LiveCount(b), static_cast<uint16_t>(h.chunkSize), static_cast<uint16_t>(h.frag));
}

// Writes an empty directory and one chunk over the whole data area. Bytes before the live count
// word stay as they are, so the caller's header survives.
void TqrNonfragmentingBlockHeapEngine::InitBlock(uint8_t* b) {
  const uint32_t e = BlockSize;
  qrPutLE16(b + e - 2, 0);
  qrPutLE16(b + e - 4, 0);
  qrPutLE16(b + e - 6, 0);
  qrPutLE16(b + e - 8, DataStart);
  qrPutLE16(b + DataStart, static_cast<uint16_t>(e - DataStart - 12));
  qrPutLE16(b + DataStart - 4, 0);
}

uint32_t TqrNonfragmentingBlockHeapEngine::GetFreeSpace(const uint8_t* b) {
  const Header h = ReadHeader(b);
  return h.chunkSize + h.frag - std::min<uint32_t>(8, h.frag);
}

void TqrNonfragmentingBlockHeapEngine::CheckLayout(const uint8_t* b) {
  // Packing a copy runs the checks of Compact, which throw on damage, while the block itself stays
  // unchanged.
  std::vector<uint8_t> copy(b, b + BlockSize);
  (void)Compact(copy.data(), 0, 0);
}

uint8_t* TqrNonfragmentingBlockHeapEngine::AllocateSegment(uint8_t* b, uint32_t length, uint32_t& segment) {
  segment = 0;
  if (length > MaxSegmentSpace) return nullptr;
  const uint32_t space = SpaceOf(length);
  Header h = ReadHeader(b);
  // An early refusal that spares a hopeless compaction. It counts fragmented bytes in full, though
  // a new chunk loses 4 of them, so the size is tested again after compacting.
  if (h.chunk == 0 ? h.frag < space : (h.chunkSize < length && h.chunkSize + h.frag < length)) return nullptr;
  if (h.chunk == 0 || h.chunkSize < length) {
    Compact(b, 0, 0);
    h = ReadHeader(b);
    if (h.chunk == 0 || h.chunkSize < length) {
      Notify(b);  // the compaction may still have raised the free space
      return nullptr;
    }
  }
  const uint32_t offset = h.chunk;
  // The rounded space may exceed the chunk size even though the data fits; the rest is then 0
  // instead of wrapping.
  const uint32_t rest = space < h.chunkSize ? h.chunkSize - space : 0;
  const uint32_t restOffset = offset + space;
  // Reusing an entry leaves the directory and the pointer word in place, so the remaining chunk
  // shrinks by exactly the segment's space.
  if (h.head != 0) {
    const uint32_t k = h.head;
    const uint16_t entry = qrGetLE16(b + BlockSize - 6 - 2 * k);
    if (KindOf(entry) != ekReusable || (entry >> 2) > h.n) Damaged("reusable chain");
    qrPutLE16(b + BlockSize - 4, static_cast<uint16_t>(entry >> 2));
    qrPutLE16(b + BlockSize - 6 - 2 * k, static_cast<uint16_t>(offset));
    if (rest > 0) qrPutLE16(b + restOffset, static_cast<uint16_t>(rest));
    qrPutLE16(b + h.ptrPos, static_cast<uint16_t>(rest > 0 ? restOffset : 0));
    segment = k;
  } else {
    // The old pointer word already holds the segment's offset and becomes
    // entry n + 1; the pointer moves down into the two reserved bytes.
    segment = h.n + 1;
    qrPutLE16(b + BlockSize - 2, static_cast<uint16_t>(segment));
    const uint32_t ptrPos = h.ptrPos - 2;
    // The new entry takes 2 bytes from the chunk: a rest of 10 leaves a chunk of 8, while a rest
    // of 1 or 2 leaves none.
    if (rest < 3) {
      qrPutLE16(b + ptrPos, 0);
    } else {
      qrPutLE16(b + restOffset, static_cast<uint16_t>(rest - 2));
      qrPutLE16(b + ptrPos, static_cast<uint16_t>(restOffset));
    }
  }
  qrPutLE16(b + offset, static_cast<uint16_t>(length));
  qrPutLE16(b + DataStart - 4, static_cast<uint16_t>(LiveCount(b) + 1));
  Notify(b);
  return b + offset + 2;
}

void TqrNonfragmentingBlockHeapEngine::FreeSegment(uint8_t* b, uint32_t k) {
  const Header h = ReadHeader(b);
  const uint32_t offset = LiveOffset(b, h, k, true);
  uint32_t space = SpaceOf(qrGetLE16(b + offset));
  // The last segment's padding may reach past the pointer word. Only whole 4-byte units below it
  // are counted: at offset 32 with length 4 and the pointer word at 38, that is 4 instead of 8.
  if (offset + space > h.ptrPos) space -= 4;
  const uint16_t live = LiveCount(b);
  if (live == 0) Damaged("live segment count");
  qrPutLE16(b + BlockSize - 6, static_cast<uint16_t>(h.frag + space));
  // Adding 1 marks the entry freed and keeps its offset, which IsPhysicallyLast needs. The number
  // is not handed out again before a compaction.
  qrPutLE16(b + BlockSize - 6 - 2 * k, static_cast<uint16_t>(offset + 1));
  qrPutLE16(b + DataStart - 4, static_cast<uint16_t>(live - 1));
  Notify(b);
}

const uint8_t* TqrNonfragmentingBlockHeapEngine::GetSegment(const uint8_t* b, uint32_t k, uint16_t& length) {
  const Header h = ReadHeader(b);
  const uint32_t offset = LiveOffset(b, h, k, false);
  length = qrGetLE16(b + offset);
  return b + offset + 2;
}

const uint8_t* TqrNonfragmentingBlockHeapEngine::NextSegment(const uint8_t* b, uint32_t& k, uint16_t& length) {
  const Header h = ReadHeader(b);
  // Start with k = 0 for the first live segment. Testing k < n also keeps k + 1 from wrapping; at
  // the end k becomes n + 1, from where PriorSegment can walk back.
  for (uint32_t i = k + 1; k < h.n && i <= h.n; ++i) {
    if (KindOf(qrGetLE16(b + BlockSize - 6 - 2 * i)) != ekLive) continue;
    k = i;
    const uint32_t offset = LiveOffset(b, h, i, false);
    length = qrGetLE16(b + offset);
    return b + offset + 2;
  }
  k = h.n + 1;
  length = 0;
  return nullptr;
}

const uint8_t* TqrNonfragmentingBlockHeapEngine::PriorSegment(const uint8_t* b, uint32_t& k, uint16_t& length) {
  const Header h = ReadHeader(b);
  // Any k above n starts at the last entry, and k = 0 ends at once, before the wrapped k - 1 is
  // used.
  for (uint32_t i = k > h.n ? h.n : k - 1; k != 0 && i >= 1; --i) {
    if (KindOf(qrGetLE16(b + BlockSize - 6 - 2 * i)) != ekLive) continue;
    k = i;
    const uint32_t offset = LiveOffset(b, h, i, false);
    length = qrGetLE16(b + offset);
    return b + offset + 2;
  }
  k = 0;
  length = 0;
  return nullptr;
}

// Tries the cheapest way first: in place, into the adjoining chunk, by moving to the chunk, and
// last by compaction. A null result means the new length does not fit and the segment is
// unchanged. The returned pointer replaces earlier ones.
uint8_t* TqrNonfragmentingBlockHeapEngine::ResizeSegment(uint8_t* b, uint32_t newLength, uint32_t k) {
  const Header h = ReadHeader(b);
  const uint32_t offset = LiveOffset(b, h, k, false);
  if (newLength > MaxSegmentSpace) return nullptr;
  const uint32_t length = qrGetLE16(b + offset);
  const uint32_t space = SpaceOf(length);
  const uint32_t current = offset + space > h.ptrPos ? space - 4 : space;  // G, cut at the pointer word
  const uint32_t newSpace = SpaceOf(newLength);
  uint32_t dataOffset = offset;
  if (newLength <= length) {
    // The cut-off tail is not joined to the chunk, only counted: going from length 10 to 3 reduces
    // the space from 12 to 8 and adds 4 fragmented bytes.
    if (newSpace < current) qrPutLE16(b + BlockSize - 6, static_cast<uint16_t>(h.frag + current - newSpace));
  } else if (newSpace == space && offset + space <= h.ptrPos) {
    // The length word alone changes.
  } else if (offset + 2 + newLength <= h.ptrPos && IsPhysicallyLast(b, h, offset)) {
    // The segment grows up to the pointer word.  What it takes may be its own
    // tail that an earlier shrink counted as fragmented: the count gives it
    // back, so that it never promises bytes a compaction cannot find.
    const uint32_t grown = offset + newSpace > h.ptrPos ? newSpace - 4 : newSpace;
    const uint32_t taken = grown > current ? grown - current : 0;
    qrPutLE16(b + BlockSize - 6, static_cast<uint16_t>(h.frag - std::min(h.frag, taken)));
  } else {
    const uint32_t room = h.chunk != 0 ? h.frag + h.chunkSize + current + 2 : current + h.frag;
    if (room < newSpace) return nullptr;
    // The chunk begins where this segment ends, so its start moves up by the growth and no data is
    // copied.
    if (h.chunk != 0 && h.chunk == offset + current && newSpace - current <= h.chunkSize) {
      const uint32_t growth = newSpace - current;
      const uint32_t rest = h.chunkSize - growth;
      if (rest > 0) qrPutLE16(b + h.chunk + growth, static_cast<uint16_t>(rest));
      qrPutLE16(b + h.ptrPos, static_cast<uint16_t>(rest > 0 ? h.chunk + growth : 0));
    } else if (h.chunk != 0 && h.chunkSize >= newSpace) {
      dataOffset = h.chunk;
      // Copy before the chunk's new size word is written; the old place then becomes fragmented
      // space and the entry points to the new one.
      std::memmove(b + dataOffset + 2, b + offset + 2, length);
      const uint32_t rest = h.chunkSize - newSpace;
      if (rest > 0) qrPutLE16(b + dataOffset + newSpace, static_cast<uint16_t>(rest));
      qrPutLE16(b + h.ptrPos, static_cast<uint16_t>(rest > 0 ? dataOffset + newSpace : 0));
      qrPutLE16(b + BlockSize - 6, static_cast<uint16_t>(h.frag + current));
      qrPutLE16(b + BlockSize - 6 - 2 * k, static_cast<uint16_t>(dataOffset));
    } else {
      if (!Compact(b, k, newLength)) return nullptr;
      Notify(b);
      return b + qrGetLE16(b + BlockSize - 6 - 2 * k) + 2;
    }
  }
  qrPutLE16(b + dataOffset, static_cast<uint16_t>(newLength));
  Notify(b);
  return b + dataOffset + 2;
}

// Repacks live segments without gaps, turns freed entries reusable and drops entries above the
// highest live one. A nonzero resized gives that segment newLength, keeping the shorter of old and
// new data; 0 matches no segment. False means the resized segment does not fit, with the block
// unchanged.
bool TqrNonfragmentingBlockHeapEngine::Compact(uint8_t* b, uint32_t resized, uint32_t newLength) {
  const Header h = ReadHeader(b);
  const uint32_t oldFree = h.chunkSize + h.frag - std::min<uint32_t>(8, h.frag);
  const uint32_t e = BlockSize;
  auto entryAt = [&](uint32_t k) { return qrGetLE16(b + e - 6 - 2 * k); };
  uint32_t n = h.n;
  while (n > 0 && KindOf(entryAt(n)) != ekLive) --n;
  if (n == 0) {
    InitBlock(b);
    return true;
  }
  // Each dropped entry hands 2 bytes back to the data area.
  const uint32_t ptrPos = e - 8 - 2 * n;
  struct Piece {
    uint32_t k, from, length, keep;
  };
  std::vector<Piece> pieces;
  std::vector<uint32_t> reusable;
  for (uint32_t k = 1; k <= n; ++k) {
    const uint16_t entry = entryAt(k);
    const EntryKind kind = KindOf(entry);
    if (kind == ekInvalid) Damaged("directory entry");
    if (kind != ekLive) {
      reusable.push_back(k);
      continue;
    }
    const uint32_t from = LiveOffset(b, h, k, false);
    const uint32_t length = qrGetLE16(b + from);
    const uint32_t target = k == resized ? newLength : length;
    pieces.push_back({k, from, target, std::min(length, target)});
  }
  // Packed in segment-number order; when the last one's data would then pass
  // the pointer word, the piece with the most rounding slack goes last (it
  // can end inside its own padding), which always fits what fitted before.
  auto fits = [&]() {
    uint32_t end = DataStart;
    for (size_t i = 0; i + 1 < pieces.size(); ++i) end += SpaceOf(pieces[i].length);
    return end + 2 + pieces.back().length <= ptrPos;
  };
  if (!fits()) {
    // Lengths 3 and 2 have slack 3 and 0. In that order they end 12 bytes after DataStart, but
    // with the 3 last they end after 9.
    auto slack = [](const Piece& p) { return SpaceOf(p.length) - 2 - p.length; };
    auto most = std::max_element(pieces.begin(), pieces.end(),
                                 [&](const Piece& x, const Piece& y) { return slack(x) < slack(y); });
    std::rotate(most, most + 1, pieces.end());
    if (!fits()) {
      if (resized == 0) Damaged("segments overlap");
      return false;
    }
  }
  // Allocated at the first need and kept for later compactions. The code is the smallest whose
  // 4096 << code covers the block: 10000 bytes give 2, for 16384.
  if (!compactBuffer_) {
    uint8_t code = 0;
    while ((4096u << code) < e) ++code;
    compactPool_ = qrBlockPools[code];
    compactBuffer_ = static_cast<uint8_t*>(qrBlockPoolAlloc(compactPool_));
  }
  uint8_t* buf = compactBuffer_;
  // The zeros also serve as the "no chunk" pointer word when the gap below turns out too small for
  // one.
  std::memset(buf, 0, e);
  std::memcpy(buf, b, DataStart);
  uint32_t pos = DataStart;
  for (const Piece& p : pieces) {
    qrPutLE16(buf + pos, static_cast<uint16_t>(p.length));
    std::memcpy(buf + pos + 2, b + p.from + 2, p.keep);
    qrPutLE16(buf + e - 6 - 2 * p.k, static_cast<uint16_t>(pos));
    pos += SpaceOf(p.length);
  }
  // Chains the reusable numbers in ascending order: for 2 and 5 the head is 2, entry 2 holds 5 <<
  // 2 | 2 = 22 and entry 5 holds 2, the end.
  for (size_t i = 0; i < reusable.size(); ++i) {
    const uint32_t next = i + 1 < reusable.size() ? reusable[i + 1] : 0;
    qrPutLE16(buf + e - 6 - 2 * reusable[i], static_cast<uint16_t>(next << 2 | 2));
  }
  uint32_t chunkSize = 0;
  // The last segment's padding can carry pos past ptrPos, so the order is tested before the
  // unsigned subtraction.
  if (pos < ptrPos && ptrPos - pos > 6) {
    chunkSize = ptrPos - pos - 4;
    qrPutLE16(buf + pos, static_cast<uint16_t>(chunkSize));
    qrPutLE16(buf + ptrPos, static_cast<uint16_t>(pos));
  }
  // Reported free space never exceeds what packing recovers, unless the
  // fragmented count was damaged.
  // A gap too small for a chunk (up to 2 bytes of room) is lost to packing
  // and may have been reported before.
  const uint32_t recovered = pos + 4 < ptrPos ? ptrPos - pos - 4 : 0;
  if (resized == 0 && recovered < oldFree) Damaged("fragmented bytes");
  qrPutLE16(buf + DataStart - 4, static_cast<uint16_t>(pieces.size()));
  qrPutLE16(buf + e - 6, 0);
  qrPutLE16(buf + e - 4, static_cast<uint16_t>(reusable.empty() ? 0 : reusable.front()));
  qrPutLE16(buf + e - 2, static_cast<uint16_t>(n));
  // The block is overwritten only here, after the last check, so an exception thrown earlier
  // leaves it as it was.
  std::memcpy(b, buf, e);
  return true;
}

}  // namespace qr
