// A fill of a statement's work table inside a snapshot transaction of its
// database: committed by Finish, undone (fill and transaction) when an
// exception leaves the scope.  Work tables are scratch files, so a failure
// inside the user's transaction touches nothing of it.
#pragma once

#include "sql/proxy/qrsqlProxies.h"
#include <cstdint>

namespace qr {

class TqrSqlWorkFill {
 public:
  // `target` may be null: a transaction alone.
  TqrSqlWorkFill(TqrSqlDatabaseProxy* database, TqrSqlTableProxy* target) : database_(database), target_(target) {
    const int32_t r = database_->StartTransaction(false, true);
    if (r != 0) throw EqrSqlDatabaseProxyException(r);
    if (target_) target_->BeginBulkInsert();
  }
  TqrSqlWorkFill(const TqrSqlWorkFill&) = delete;
  TqrSqlWorkFill& operator=(const TqrSqlWorkFill&) = delete;
  ~TqrSqlWorkFill() {
    if (done_) return;
    try {
      if (target_) target_->EndBulkInsert(true);
    } catch (...) {
    }
    try {
      database_->Rollback();
    } catch (...) {
    }
  }
  void Finish() {
    if (target_) target_->EndBulkInsert(false);
    done_ = true;
    database_->Commit();
  }

 private:
  TqrSqlDatabaseProxy* database_;
  TqrSqlTableProxy* target_;
  bool done_ = false;
};

}  // namespace qr
