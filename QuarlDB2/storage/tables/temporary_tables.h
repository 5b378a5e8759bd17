// Temporary tables as the table engines see them: a cursor with the four
// record operations a sort needs, made by a provider that the server's
// database implements (its temporary-table cursor) and tools and tests fill
// with the in-memory provider below.
//
// Owns: a provider owns nothing it hands out; each cursor owns its table and
// drops it when released.
//
// Invariants:
//   1. Every operation answers a result code; none raises.
//   2. A new cursor stands before the first record; RecordGetNext moves to
//      the next record (`qrErrEndOfTable` (8706) past the last) and
//      RecordGet reads the record the cursor stands on.
#pragma once

#include "dictionary/qrsdDataDictionary.h"
#include "foundation/qrllMemoryManager.h"
#include <cstdint>
#include <vector>

namespace qr {

class TqrTemporaryTable : public TqrObject {
  QR_CLASS(TqrTemporaryTable, TqrObject)
 public:
  // Appends a copy of the record (the dictionary's record length).
  [[nodiscard]] virtual int32_t RecordInsert(const uint8_t* record) = 0;
  // Puts the cursor before the first record.
  [[nodiscard]] virtual int32_t SetToBegin() = 0;
  // Moves on and copies the record into the buffer when one is given.
  [[nodiscard]] virtual int32_t RecordGetNext(uint8_t* record) = 0;
  [[nodiscard]] virtual int32_t RecordGet(uint8_t* record) = 0;
};

class TqrTemporaryTableProvider {
 public:
  virtual ~TqrTemporaryTableProvider() = default;
  // A new empty table of the dictionary's layout (the dictionary is
  // copied); timeoutMs is the caller's remaining request time (0: none).
  [[nodiscard]] virtual int32_t CreateTemporary(TqrDataDictionary& dictionary, uint32_t timeoutMs,
                                                qrOwned<TqrTemporaryTable>& table) = 0;
};

// Temporary tables held in memory, for tools and tests until a server
// database provides them.  Counts what it hands out, so that a test can see
// every table dropped, and can make the Nth insert fail.
class TqrMemoryTemporaryTables : public TqrTemporaryTableProvider {
 public:
  int32_t CreateTemporary(TqrDataDictionary& dictionary, uint32_t timeoutMs,
                          qrOwned<TqrTemporaryTable>& table) override;
  int32_t Created() const { return created_; }
  int32_t Live() const { return live_; }
  int64_t Inserted() const { return inserted_; }
  // The insert numbered n (counted over every table from 1) and every one
  // after it answer code; n 0 switches the failure off.
  void FailInsertsFrom(int64_t n, int32_t code) {
    failFrom_ = n;
    failCode_ = code;
  }

 private:
  friend class MemoryTemporaryTable;
  int32_t created_ = 0;
  int32_t live_ = 0;
  int64_t inserted_ = 0;
  int64_t failFrom_ = 0;
  int32_t failCode_ = 0;
};

}  // namespace qr
