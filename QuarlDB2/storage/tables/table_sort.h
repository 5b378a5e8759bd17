// Rebuilding a table in the order of an index key: every record goes
// through a sort engine and the table's records are replaced by the sorted
// output, so that a scan in physical order gives the key order.
//
// The replacement works through the harness, so every extension (indices,
// full text) drops the old records' entries and takes the new ones: the
// indices stay consistent.  BLOB numbers travel with the records; no BLOB
// is deleted or copied.
//
// Invariants:
//   1. Both operations work inside the caller's transaction; when one
//      answers a code or raises, the transaction holds part of the work and
//      must be rolled back.
#pragma once

#include "storage/tables/qrsrSortEngineBase.h"
#include "storage/tables/table_harness.h"
#include "storage/tables/table_indices.h"
#include <cstdint>

namespace qr {

// 0 when records can be ordered by the index's key; `qrErrNotSupported` (12289) for a key that is
// not made of the record's fields (references, full-text tokens), has no
// field, or holds a BLOB field.
[[nodiscard]] int32_t qrCheckSortableKey(TqrBaseTableDescriptor& table, const TqrIndexDescriptor& index);

// Hands every record of the table, in physical order (read block by block
// in place), to the sort engine; the first code Put answers is the result.
[[nodiscard]] int32_t qrPutAllRecords(TqrTableHarness& table, TqrBaseTransaction* t, TqrBaseSortEngine& sort);

// Replaces the table's records by the sort engine's, in the order it
// delivers them, in slots that follow each other in physical order; 0 once
// it answered `qrErrEndOfTable` (8706), else the code it answered.  The
// table then holds exactly the sort's records, also when it changed since
// they were put in.  A table whose records nothing else hears of (no
// extension, or indices given as the only one) has its records rewritten
// where they lie, slot by slot; otherwise every record is deleted (keys and
// full text with it) and the sorted ones inserted into blanks.  indices,
// when given and the table's only extension, are emptied first and built
// bottom-up from the records as they are stored (keys arriving in order are
// not sorted again) instead of a key delete and insert per record; a key a
// unique index meets twice answers `qrErrKeyViolation` (9729) with the
// transaction corrupt.
[[nodiscard]] int32_t qrReplaceAllRecords(TqrTableHarness& table, TqrBaseTransaction* t, TqrBaseSortEngine& sort,
                                          TqrIndicesExtension* indices = nullptr);

}  // namespace qr
