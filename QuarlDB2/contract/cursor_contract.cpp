#include "cursor_contract.h"

#include "base_server_engine.h"
#include "contract_seams.h"

namespace qr {

using contract_detail::PadlockScope;

TqrAbstractCursor::TqrAbstractCursor(TqrAbstractDatabase* database, uint32_t timeout)
    : TqrAbstractTimeoutObject(database, timeout), database_(database) {
  SetSessionLock(database->GetSessionLock());
}

TqrAbstractCursor::~TqrAbstractCursor() = default;

void TqrAbstractCursor::DoAfterConstruction() {
  {
    PadlockScope g(database_->cursorPadlock_);
    prev_ = database_->lastCursor_;
    if (prev_) prev_->next_ = this;
    else database_->firstCursor_ = this;
    database_->lastCursor_ = this;
    linked_ = true;
  }
  TqrAbstractTimeoutObject::DoAfterConstruction();
  if (TqrBaseServerEngine* engine = GetServerEngine()) {
    engine->IncObjectCount(skCursors);
    counted_ = true;
  }
}

void TqrAbstractCursor::BeginDestroy() {
  if (counted_) {
    counted_ = false;
    GetServerEngine()->DecObjectCount(skCursors);
  }
  TqrAbstractTimeoutObject::BeginDestroy();
}

void TqrAbstractCursor::DoDestroy() {
  if (linked_) {
    PadlockScope g(database_->cursorPadlock_);
    if (prev_) prev_->next_ = next_;
    else database_->firstCursor_ = next_;
    if (next_) next_->prev_ = prev_;
    else database_->lastCursor_ = prev_;
    prev_ = next_ = nullptr;
    linked_ = false;
  }
  TqrAbstractTimeoutObject::DoDestroy();
}

void TqrAbstractCursor::ForceImplicitTransactions() {
  if (TqrBaseServerEngine* engine = GetServerEngine()) engine->GetExceptionClass().Raise(12289);
  throw EqrBaseException(12289);
}

}  // namespace qr
