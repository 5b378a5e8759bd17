// The server statement's wrappers.
#include "server/server_statement.h"
#include "contract/simple_lock.h"
#include "foundation/thread_deadline.h"

namespace qr {
namespace {

// The session's lock for the length of one inner operation.
class StatementLockScope {
 public:
  explicit StatementLockScope(TqrServerStatement* s) : lock_(s->GetSessionLock()) {
    qrSetThreadTimeout(s->GetTimeout());
    if (lock_) lock_->Acquire();
  }
  ~StatementLockScope() {
    if (lock_) lock_->Release();
  }
  StatementLockScope(const StatementLockScope&) = delete;
  StatementLockScope& operator=(const StatementLockScope&) = delete;

 private:
  TqrSimpleLock* lock_;
};

}  // namespace

int32_t TqrServerStatement::Prepare(uint8_t statementKind, const TqrWideString& text, TStream* reply) {
  StatementLockScope scope(this);
  return InternalPrepare(statementKind, text, reply);
}

int32_t TqrServerStatement::Exec(TqrAbstractCursor** cursor, TqrOpenMode openMode, TStream* reply) {
  StatementLockScope scope(this);
  return InternalExec(cursor, openMode, reply);
}

int32_t TqrServerStatement::SetParams(TqrSqlParamList& params, TStream* reply) {
  StatementLockScope scope(this);
  return InternalSetParams(params, reply);
}

int32_t TqrServerStatement::GetParams(TqrSqlParamList& params, TStream* stream) {
  StatementLockScope scope(this);
  return InternalGetParams(params, stream);
}

}  // namespace qr
