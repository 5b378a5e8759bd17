// A direct execution written once for every engine: the steps run through
// the database's own statement calls.
#pragma once

#include "contract/server_contract.h"
#include <cstdint>

namespace qr {

// Allocates a statement, prepares it, gives it its parameters, executes it
// and, with a return stream, asks it for its output values.  `stage` counts
// the steps that ran: 1 allocated, 2 prepared, 3 parameters given, 4
// executed, 5 output values read (only with a return stream).  A cursor the
// execution made is freed when a later step fails (the caller never sees
// it); the statement always goes.
[[nodiscard]] int32_t qrStatementExecDirectSteps(TqrAbstractDatabase& database, uint32_t timeout,
                                                 uint8_t statementKind, const TqrWideString& sql,
                                                 TStream* prepareReply, TqrSqlParamList& params, TStream* paramReply,
                                                 TqrAbstractCursor** cursor, TqrOpenMode openMode,
                                                 TStream* execReply, TStream* paramReturn, uint8_t& stage);

}  // namespace qr
