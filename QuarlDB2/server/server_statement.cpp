// The server statement's wrappers.
#include "server/server_statement.h"
#include "contract/object_call.h"

namespace qr {

int32_t TqrServerStatement::Prepare(uint8_t statementKind, const TqrWideString& text, TStream* reply) {
  // The statement kind, text and reply go on unchecked, so a null reply or an unknown kind is for
  // the InternalPrepare override to handle.
  return qrObjectCall(*this, qrStatementCall, {},
                      [&](const SessionLockHeld& held) { return InternalPrepare(held, statementKind, text, reply); });
}

int32_t TqrServerStatement::Exec(TqrAbstractCursor** cursor, TqrOpenMode openMode, TStream* reply) {
  // The lambda captures this call's arguments by reference, so it must run before Exec returns and
  // can't be kept for later.
  return qrObjectCall(*this, qrStatementCall, {},
                      [&](const SessionLockHeld& held) { return InternalExec(held, cursor, openMode, reply); });
}

int32_t TqrServerStatement::SetParams(TqrSqlParamList& params, TStream* reply) {
  // The list is passed on by non-const reference, so InternalSetParams can alter the caller's own
  // parameters.
  return qrObjectCall(*this, qrStatementCall, {},
                      [&](const SessionLockHeld& held) { return InternalSetParams(held, params, reply); });
}

int32_t TqrServerStatement::GetParams(TqrSqlParamList& params, TStream* stream) {
  return qrObjectCall(*this, qrStatementCall, {},
                      [&](const SessionLockHeld& held) { return InternalGetParams(held, params, stream); });
}

}  // namespace qr
