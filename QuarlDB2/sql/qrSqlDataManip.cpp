// Data-manipulation and transaction statements (see qrSqlDataManip.h).
#include "sql/qrSqlDataManip.h"

namespace qr {

// Describes the one stored field of START TRANSACTION and registers the three transaction classes.
// Snapshot's version 2 tag matches the constant GetStreamVersion answer, while COMMIT and ROLLBACK
// have empty field lists.
std::span<const TqrSqlField<TqrSqlBeginTransaction>> TqrSqlBeginTransaction::Fields() {
  using N = TqrSqlBeginTransaction;
  static const TqrSqlField<N> fields[] = {qrSqlSince(2, qrSqlBoolField<&N::Snapshot>("Snapshot"))};
  return fields;
}

namespace {

using SqlDataManipClasses =
    TqrSqlNodeClasses<TqrSqlBeginTransaction, TqrSqlCommitTransaction, TqrSqlRollbackTransaction>;

}  // namespace

void qrRegisterSqlDataManip() { SqlDataManipClasses::Register(); }
void qrUnregisterSqlDataManip() { SqlDataManipClasses::Unregister(); }

}  // namespace qr
