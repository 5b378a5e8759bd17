// A copy through a key of a source whose records lie in another order than
// the key's: the source read once, in record order, instead of once per run.
//
// A copy through a key fills its target a run at a time (a run: as many
// records as the copy's buffer holds), each run in key order.  Read by
// blocks, each run of a source stored in another order meets nearly every
// record block, so a source larger than the cache is read from its file
// once per run.  Spread instead:
//   1. the key walk hands in every reference in key order; each run's
//      references are sorted by reference, with their place in the run, and
//      kept as the run's list in temporary storage;
//   2. the lists are merged into one walk in reference (block) order, the
//      records read a batch at a time, and each record goes with its place
//      into its run's bucket in temporary storage;
//   3. each run's bucket is read back, every record put at its place: the
//      runs come out in key order, as runs read by blocks give them.
//
// Owns: the lists and buckets (pages of the temporary storage, released as
// they are read and at destruction).  Borrows the storage and the scratch
// bytes, which outlive it.
//
// Invariants:
//   1. Run i holds, in order, the references handed in at positions
//      i * runRows .. (i + 1) * runRows - 1.
//   2. Every page written is released once: when read back, or at
//      destruction when it never was.
//   3. Memory: the scratch holds one run's sorted references, or two pages
//      per run and one batch of records (at most 4 MiB), or one page; never
//      what is proportional to the table.  The pages shrink (64 KiB down to
//      4 KiB) as the runs grow in number: two per run stay within 8 MiB up
//      to 1,024 runs (16 GiB of records at a copy's default run).
#pragma once

#include "foundation/large_buffer.h"
#include "storage/block_cache.h"
#include <cstdint>
#include <functional>
#include <vector>

namespace qr {

class TqrCopySpread {
 public:
  // Reads n records by their references (ascending) into out, one every
  // record length bytes; false abandons the spread.
  using ReadRecords = std::function<bool(const int64_t* refs, uint32_t n, uint8_t* out)>;

  // runRows: records of a run (at least 1); recordLength: bytes of each;
  // expected: the records the caller counts on (a hint for the size of the
  // lists' pages).  The scratch is grown when short and kept by the caller.
  TqrCopySpread(TqrTemporaryStorage& storage, TqrLargeBytes& scratch, uint32_t runRows, size_t recordLength,
                uint64_t expected);
  ~TqrCopySpread();
  TqrCopySpread(const TqrCopySpread&) = delete;
  TqrCopySpread& operator=(const TqrCopySpread&) = delete;

  // Step 1: the next reference in key order.
  void AddKey(int64_t ref);
  // Ends step 1.
  void EndKeys();
  // Step 2: every record read once, by read, and put into its run's bucket;
  // false when read abandoned it.
  [[nodiscard]] bool Spread(const ReadRecords& read);
  // Step 3: the runs, in order.
  uint32_t Runs() const { return static_cast<uint32_t>(counts_.size()); }
  // Run i's records in key order into out (runRows records' room); answers
  // how many.  Each run is taken once.
  uint32_t TakeRun(uint32_t i, uint8_t* out);

  // Records handed in by step 1.
  uint64_t Keys() const { return keys_; }

 private:
  // Bytes in pages of the temporary storage, written once and read once in
  // order.  The page buffer is the caller's, attached per step.
  class Pages {
   public:
    void Attach(uint8_t* page, uint8_t sizeCode) {
      page_ = page;
      code_ = sizeCode;
    }
    void Put(TqrCopySpread& s, const void* bytes, size_t n);
    void Seal(TqrCopySpread& s);
    void Get(TqrCopySpread& s, void* bytes, size_t n);
    void Release(TqrCopySpread& s);
    uint64_t Size() const { return size_; }

   private:
    size_t PageBytes() const { return size_t{4096} << code_; }
    uint8_t* page_ = nullptr;
    uint8_t code_ = 0;
    std::vector<int64_t> slots_;
    size_t next_ = 0;  // the next slot to read
    size_t at_ = 0;    // bytes of the page buffer written, or read
    uint64_t size_ = 0, read_ = 0;
  };
  struct Pair {
    int64_t Ref;
    uint32_t Place;
    uint32_t Unused;
  };
  static constexpr size_t kListEntry = 12;  // reference and place
  void EndRun();
  uint8_t* Scratch(size_t bytes);

  TqrTemporaryStorage& storage_;
  TqrLargeBytes& scratch_;
  const uint32_t runRows_;
  const size_t recordLength_;
  uint8_t listCode_ = 0, bucketCode_ = 0;
  uint32_t inRun_ = 0;
  uint64_t keys_ = 0;
  std::vector<uint32_t> counts_;
  std::vector<Pages> lists_, buckets_;
};

}  // namespace qr
