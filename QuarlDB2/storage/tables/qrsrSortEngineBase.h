// Sort engines: records are put in one by one and read back in the order
// of one index key, whole or group by group.  The base class fixes the
// operations and prepares what every sort needs: the table's layout without
// indices for run tables, a layout holding only the sort index for the key
// engine, and the record length and stride.  A process-wide class variable
// names the sort engine class the engine uses.
//
// Owns: its two dictionaries and the key engine (freed in reverse order);
// borrows the temporary-table provider, which outlives the sort.
//
// Life: made for one sort and released after it.  The state moves
// new -> receiving (Put) -> delivering (GetNext, Iterate, IterateGroup);
// records cannot be put once delivery has started.
#pragma once

#include "dictionary/qrsdDataDictionary.h"
#include "dictionary/qrsdKeyEngineBase.h"
#include "foundation/qrllExceptions.h"
#include "storage/tables/temporary_tables.h"
#include <cstdint>

namespace qr {

QR_DECLARE_ENGINE_EXCEPTION(EqrBaseSortEngineException, EqrServerException);

// Called for each delivered record with (routine data, caller data, record,
// 0, 0); answers 1 to stop the walk.
using TqrSortRoutine = int32_t (*)(void* routineData, void* callerData, const uint8_t* record, int32_t, int32_t);

class TqrBaseSortEngine : public TqrObject {
  QR_CLASS(TqrBaseSortEngine, TqrObject)
 public:
  using ExceptionType = EqrBaseSortEngineException;

  // database makes the run tables; index is the key to sort by, table the
  // layout of the records.  A key the key engines cannot build raises.
  virtual void Create(TqrTemporaryTableProvider* database, const TqrIndexDescriptor& index, TqrDataDictionary& table);
  void BeforeDestruction() override;

  // The next record in key order into record (when given); `qrErrEndOfTable` (8706) when none is left.
  [[nodiscard]] virtual int32_t GetNext(uint8_t* record) = 0;
  // Takes a copy of the record (RecordLength bytes).
  [[nodiscard]] virtual int32_t Put(const uint8_t* record) = 0;
  // Delivers every remaining record to the routine.  record, when not
  // null, is the buffer each record is copied into; when null it points at
  // the record inside the engine (valid until the next one).  groupStart,
  // when given, is true for the first record and each whose key differs
  // from the one before.  True when the end was reached after at least one
  // record; false when there was none, the routine stopped the walk or
  // delivery failed.
  virtual bool Iterate(uint8_t*& record, bool* groupStart, void* callerData, TqrSortRoutine routine,
                       void* routineData) = 0;
  // As Iterate, over the records whose key equals the first delivered
  // record's; the first record with another key stays next.
  virtual bool IterateGroup(uint8_t*& record, void* callerData, TqrSortRoutine routine, void* routineData) = 0;
  // The records put so far.
  virtual int64_t TotalCount() const = 0;

  TqrTemporaryTableProvider* Database() const { return database_; }
  TqrDataDictionary& SortDictionary() const { return *sortDictionary_; }
  TqrDataDictionary& RunDictionary() const { return *runDictionary_; }
  int32_t RecordLength() const { return recordLength_; }
  int32_t RecordStride() const { return recordStride_; }
  TqrBaseKeyEngine& KeyEngine() const { return *keyEngine_; }

 protected:
  TqrTemporaryTableProvider* database_ = nullptr;
  qrOwned<TqrDataDictionary> sortDictionary_;
  qrOwned<TqrDataDictionary> runDictionary_;
  int32_t recordLength_ = 0;
  int32_t recordStride_ = 0;
  qrOwned<TqrBaseKeyEngine> keyEngine_;
};

// The class the engine makes its sorts of (null until a sort engine module
// has started).  Set and read from any thread.
const ClassInfo* qrGetSortEngineClass();
void qrSetSortEngineClass(const ClassInfo* cls);
// A new, created sort engine of that class; `qrErrNotSupported` (12289) raised when none is set.
qrOwned<TqrBaseSortEngine> qrCreateSortEngine(TqrTemporaryTableProvider* database, const TqrIndexDescriptor& index,
                                              TqrDataDictionary& table);

}  // namespace qr
