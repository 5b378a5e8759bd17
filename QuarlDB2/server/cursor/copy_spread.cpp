#include "server/cursor/copy_spread.h"
#include "foundation/consistency_check.h"
#include "foundation/little_endian.h"
#include <algorithm>
#include <cstring>
#include <queue>
#include <utility>

namespace qr {

namespace {

constexpr const char* kModule = "copy_spread";
// What the pages of every run's list and bucket may take together while the
// records are spread: the larger the page, the fewer the reads and writes of
// the temporary storage, but two pages per run are held.
constexpr size_t kPageBudget = size_t{8} << 20;
constexpr uint8_t kLargestCode = 4;  // pages of 64 KiB

// The largest page (size code) of which count pages stay within budget, and
// at least the smallest.
uint8_t CodeFor(uint64_t count, size_t budget) {
  uint8_t code = kLargestCode;
  while (code > 0 && count * (size_t{4096} << code) > budget) --code;
  return code;
}

}  // namespace

// --- pages ---------------------------------------------------------------------------------------------

void TqrCopySpread::Pages::Put(TqrCopySpread& s, const void* bytes, size_t n) {
  const auto* from = static_cast<const uint8_t*>(bytes);
  size_ += n;
  while (n > 0) {
    if (at_ == PageBytes()) {
      slots_.push_back(s.storage_.Write(page_, code_));
      at_ = 0;
    }
    const size_t part = std::min(n, PageBytes() - at_);
    std::memcpy(page_ + at_, from, part);
    at_ += part;
    from += part;
    n -= part;
  }
}

void TqrCopySpread::Pages::Seal(TqrCopySpread& s) {
  if (at_ > 0) slots_.push_back(s.storage_.Write(page_, code_));
  next_ = 0;
  read_ = 0;
  // The next Get reads the first page.
  at_ = PageBytes();
}

void TqrCopySpread::Pages::Get(TqrCopySpread& s, void* bytes, size_t n) {
  QR_CHECK(read_ + n <= size_, kModule);
  auto* to = static_cast<uint8_t*>(bytes);
  read_ += n;
  while (n > 0) {
    if (at_ == PageBytes()) {
      QR_CHECK(next_ < slots_.size(), kModule);
      const int64_t slot = slots_[next_];
      // Released by the read: not released again whatever follows.
      slots_[next_++] = -1;
      s.storage_.ReadAndRelease(slot, page_, code_);
      at_ = 0;
    }
    const size_t part = std::min(n, PageBytes() - at_);
    std::memcpy(to, page_ + at_, part);
    at_ += part;
    to += part;
    n -= part;
  }
}

void TqrCopySpread::Pages::Release(TqrCopySpread& s) {
  for (int64_t& slot : slots_) {
    if (slot < 0) continue;
    const int64_t held = slot;
    slot = -1;
    s.storage_.Release(held, code_);
  }
  slots_.clear();
}

// --- the spread ----------------------------------------------------------------------------------------

TqrCopySpread::TqrCopySpread(TqrTemporaryStorage& storage, TqrLargeBytes& scratch, uint32_t runRows,
                             size_t recordLength, uint64_t expected)
    : storage_(storage), scratch_(scratch), runRows_(std::max<uint32_t>(runRows, 1)), recordLength_(recordLength) {
  const uint64_t runs = expected / runRows_ + 1;
  // Half the budget for the lists' pages, half for the buckets'.
  listCode_ = CodeFor(runs, kPageBudget / 2);
  Scratch(size_t{runRows_} * sizeof(Pair) + (size_t{4096} << listCode_));
}

TqrCopySpread::~TqrCopySpread() {
  for (std::vector<Pages>* all : {&lists_, &buckets_})
    for (Pages& p : *all) {
      try {
        p.Release(*this);
      } catch (...) {
        // A slot the storage cannot take back stays taken until the
        // storage's file goes, with the process or the storage.
      }
    }
}

uint8_t* TqrCopySpread::Scratch(size_t bytes) {
  if (scratch_.size() < bytes) {
    scratch_.Reset();
    scratch_ = TqrLargeBytes(bytes);
  }
  return scratch_.data();
}

void TqrCopySpread::AddKey(int64_t ref) {
  auto* pairs = reinterpret_cast<Pair*>(scratch_.data());
  pairs[inRun_] = Pair{ref, inRun_, 0};
  ++keys_;
  if (++inRun_ == runRows_) EndRun();
}

void TqrCopySpread::EndKeys() { EndRun(); }

void TqrCopySpread::EndRun() {
  if (inRun_ == 0) return;
  auto* pairs = reinterpret_cast<Pair*>(scratch_.data());
  std::sort(pairs, pairs + inRun_, [](const Pair& a, const Pair& b) { return a.Ref < b.Ref; });
  Pages& list = lists_.emplace_back();
  list.Attach(scratch_.data() + size_t{runRows_} * sizeof(Pair), listCode_);
  uint8_t entry[kListEntry];
  for (uint32_t i = 0; i < inRun_; ++i) {
    qrPutLE64(entry, static_cast<uint64_t>(pairs[i].Ref));
    qrPutLE32(entry + 8, pairs[i].Place);
    list.Put(*this, entry, sizeof entry);
  }
  list.Seal(*this);
  counts_.push_back(inRun_);
  inRun_ = 0;
}

bool TqrCopySpread::Spread(const ReadRecords& read) {
  const size_t runs = lists_.size();
  if (runs == 0) return true;
  const size_t listPage = size_t{4096} << listCode_;
  bucketCode_ = CodeFor(runs, kPageBudget > runs * listPage ? kPageBudget - runs * listPage : 0);
  const size_t bucketPage = size_t{4096} << bucketCode_;
  // A batch: what one read takes, in reference order.
  const size_t batch = std::clamp<size_t>((size_t{4} << 20) / (recordLength_ + 16), 64, 16384);
  const size_t pagesBytes = runs * (listPage + bucketPage);
  uint8_t* base = Scratch(pagesBytes + batch * (16 + recordLength_));
  auto* refs = reinterpret_cast<int64_t*>(base + pagesBytes);
  auto* tags = reinterpret_cast<uint64_t*>(refs + batch);
  auto* records = reinterpret_cast<uint8_t*>(tags + batch);
  buckets_.resize(runs);
  for (size_t i = 0; i < runs; ++i) {
    lists_[i].Attach(base + i * listPage, listCode_);
    buckets_[i].Attach(base + runs * listPage + i * bucketPage, bucketCode_);
  }
  // The lists' heads, the smallest reference first.
  using Head = std::pair<int64_t, uint32_t>;
  std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heads;
  std::vector<uint32_t> places(runs), left(counts_);
  uint8_t entry[kListEntry];
  const auto next = [&](uint32_t run) {
    lists_[run].Get(*this, entry, sizeof entry);
    places[run] = qrGetLE32(entry + 8);
    heads.emplace(static_cast<int64_t>(qrGetLE64(entry)), run);
  };
  for (uint32_t i = 0; i < runs; ++i) next(i);
  size_t n = 0;
  while (!heads.empty() || n > 0) {
    if (!heads.empty() && n < batch) {
      const auto [ref, run] = heads.top();
      heads.pop();
      refs[n] = ref;
      tags[n++] = (uint64_t{run} << 32) | places[run];
      if (--left[run] > 0) next(run);
      continue;
    }
    if (!read(refs, static_cast<uint32_t>(n), records)) return false;
    for (size_t k = 0; k < n; ++k) {
      Pages& bucket = buckets_[tags[k] >> 32];
      uint8_t place[4];
      qrPutLE32(place, static_cast<uint32_t>(tags[k]));
      bucket.Put(*this, place, sizeof place);
      bucket.Put(*this, records + k * recordLength_, recordLength_);
    }
    n = 0;
  }
  for (size_t i = 0; i < runs; ++i) {
    lists_[i].Release(*this);
    buckets_[i].Seal(*this);
  }
  return true;
}

uint32_t TqrCopySpread::TakeRun(uint32_t i, uint8_t* out) {
  QR_CHECK(i < buckets_.size(), kModule);
  Pages& bucket = buckets_[i];
  bucket.Attach(Scratch(size_t{4096} << bucketCode_), bucketCode_);
  const uint32_t count = counts_[i];
  // Every place of the run comes once: the list had each once.
  for (uint32_t k = 0; k < count; ++k) {
    uint8_t place[4];
    bucket.Get(*this, place, sizeof place);
    const uint32_t at = qrGetLE32(place);
    QR_CHECK(at < count, kModule);
    bucket.Get(*this, out + size_t{at} * recordLength_, recordLength_);
  }
  bucket.Release(*this);
  return count;
}

}  // namespace qr
