/*
 * Runs one statement from allocation to its output values as a chain on a single result code: a
 * step starts only while that code is zero, and the stage number tells the caller how far the
 * chain got.
 */
#include "contract/statement_steps.h"
#include "contract/cursor_contract.h"

namespace qr {

int32_t qrStatementExecDirectSteps(TqrAbstractDatabase& database, uint32_t timeout, uint8_t statementKind,
                                   const TqrWideString& sql, TStream* prepareReply, TqrSqlParamList& params,
                                   TStream* paramReply, TqrAbstractCursor** cursor, TqrOpenMode openMode,
                                   TStream* execReply, TStream* paramReturn, uint8_t& stage) {
  stage = 0;
  if (cursor) *cursor = nullptr;
  TqrAbstractStatement* statement = nullptr;
  int32_t r = database.StatementAlloc(statement, timeout);
  if (r != 0) return r;
  stage = 1;
  r = statement->Prepare(statementKind, sql, prepareReply);
  if (r == 0) {
    stage = 2;
    r = statement->SetParams(params, paramReply);
  }
  if (r == 0) {
    stage = 3;
    r = statement->Exec(cursor, openMode, execReply);
  }
  if (r == 0) stage = 4;
  if (r == 0 && paramReturn) {
    r = statement->GetParams(params, paramReturn);
    if (r == 0) stage = 5;
  }
  // A cursor is present here when Exec set one and then Exec itself or GetParams failed; it goes
  // before the statement it came from.
  if (r != 0 && cursor && *cursor) {
    TqrAbstractServerObject::SafeFree(*cursor);
    *cursor = nullptr;
  }
  TqrAbstractServerObject::SafeFree(statement);
  return r;
}

}  // namespace qr
