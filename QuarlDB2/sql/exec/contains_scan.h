// The records a full-text CONTAINS predicate finds in its table, read from
// the named token index instead of testing the rows: each search word's
// records are gathered from the index, an OR group's words combined by AND
// and AND NOT, and the groups united.
//
// Invariants:
//  1. The table is left on the index it had before, without a range.
//  2. An index that is not a full-text index is refused, naming it, with
//     `qrErrNoErrorCode` (15520).
//  3. A group that begins with NOT starts from every record of the table,
//     also those without a word in the index.
#pragma once

#include <cstdint>

namespace qr {

class TqrSqlContext;
class TqrSqlCPContains;
class TqrSqlRefNrSet;
class TqrSqlTableProxy;

// Adds the reference numbers of the records the predicate finds to result.
// A search word that is Null or empty finds no record.
void qrSqlCollectContains(TqrSqlContext* context, TqrSqlTableProxy* table, TqrSqlCPContains* predicate,
                          TqrSqlRefNrSet& result);

}  // namespace qr
