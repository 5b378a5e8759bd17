// Grouping and aggregation of a SELECT, and the scans that read groups or
// distinct rows straight from an index.  The SELECT's binding hands over
// its result columns and a way to find a FROM column; the grouping checks
// the select list and HAVING against the GROUP BY list and keeps the
// aggregates.  Execution writes one row per group (one row without GROUP
// BY) into the SELECT's work table, whose DISTINCT, ORDER BY and TOP steps
// then run as on the plain path.
//
// Owns: the grouping state of one bound SELECT (aggregate nodes and column
// references are the SELECT's, borrowed).
// Invariants:
//  1. Column references outside aggregates read the current group's values
//     only while groups are written; they are put back on their FROM
//     fields afterwards, also on error.
//  2. Memory does not grow with the rows: the groups' accumulators are
//     kept in a hash within its budget, and past it the rows go through a
//     sorted intermediate table or an index, one group's accumulators at a
//     time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qr {

class TqrSqlContext;
class TqrSqlFieldProxy;
class TqrSqlRowBuilder;
class TqrSqlSELECT;
class TqrSqlSimpleExpression;
class TqrSqlTableProxy;

struct TqrSqlGroupRun;
struct TqrSqlGroupRunDeleter {
  void operator()(TqrSqlGroupRun* run) const;
};
using TqrSqlGroupRunPtr = std::unique_ptr<TqrSqlGroupRun, TqrSqlGroupRunDeleter>;

// What the SELECT's binding knows, borrowed for the call.
struct TqrSqlGroupInput {
  TqrSqlContext* Context = nullptr;
  // Per result column: the FROM field it shows (a star's column) or the
  // expression it evaluates; then the unselected ORDER BY columns.
  const std::vector<TqrSqlFieldProxy*>* Fields = nullptr;
  const std::vector<TqrSqlSimpleExpression*>* Expressions = nullptr;
  const std::vector<TqrSqlFieldProxy*>* Hidden = nullptr;
  // Every field of the FROM items' tables.
  std::vector<TqrSqlFieldProxy*> SourceFields;
  // The FROM field a GROUP BY column names (null: none); tableKnown is
  // cleared when its qualifier names no FROM item.
  std::function<TqrSqlFieldProxy*(const std::string& table, const std::string& column, bool& tableKnown)> Find;
  int32_t SourceCount = 0;
  // The one FROM item's table when it is a stored table, else null.
  TqrSqlTableProxy* StoredTable = nullptr;
};

// Null when the query neither groups, aggregates nor has HAVING.  Raises
// the grouping errors.
TqrSqlGroupRunPtr qrSqlBindGrouping(TqrSqlSELECT& select, const TqrSqlGroupInput& input);

// Fills `work` (the result columns, then the hidden ones) with the groups.
// The FROM items are current; `single` is the one FROM item's table (null
// for several).
void qrSqlFillGroups(TqrSqlGroupRun& run, TqrSqlSELECT& select, TqrSqlContext* context,
                     const std::vector<TqrSqlTableProxy*>& tables, TqrSqlRowBuilder& builder, TqrSqlTableProxy* work,
                     int32_t& rowsRead);

// The memory the groups of one grouped query may take in a hash while its
// rows are read (16 MB until set; 0: every row through the sorted
// intermediate table).
size_t qrSqlGroupHashBudget();
void qrSqlSetGroupHashBudget(size_t bytes);

// DISTINCT over a stored table without WHERE whose result columns are its
// fields: when an index leads with those fields, its key order gives the
// distinct rows in one pass into `work` and the answer is true.
bool qrSqlDistinctByIndex(TqrSqlSELECT& select, TqrSqlContext* context, TqrSqlTableProxy* table,
                          const std::vector<TqrSqlFieldProxy*>& fields, TqrSqlTableProxy* work, int32_t& rowsRead);

}  // namespace qr
