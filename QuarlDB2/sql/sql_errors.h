// The SQL front end's exception and the one way it reports where a text went
// wrong.
//
// Every refusal of an SQL text (an unreadable token, a syntax error, a number
// that does not fit, nesting deeper than the parse stack, a form the engine
// does not support) is an EqrSqlException with a named result code.  Its text
// is the message the front end has always written, position included; the
// position is also carried as the details "Line" and "Column" (decimal,
// counted from 1), so a client or a tool reads it without parsing the text.
// Invariant: a positioned error always carries both details.
#pragma once

#include "foundation/qrllExceptions.h"
#include "sql/lex/CocoaBaseW.h"
#include <cstdint>
#include <string_view>

namespace qr {

// The SQL engine's exception with an engine result code.
QR_DECLARE_ENGINE_EXCEPTION(EqrSqlException, EqrBaseException);

// The names of the position details.
inline constexpr std::string_view qrSqlLineDetail = "Line";
inline constexpr std::string_view qrSqlColumnDetail = "Column";

// An EqrSqlException (not raised) with the code, the text and the position
// details.
EqrSqlException qrSqlPositionedError(int32_t code, std::string_view text, int line, int column);
[[noreturn]] void qrSqlRaisePositioned(int32_t code, std::string_view text, int line, int column);
// Raises it at the first character of token `index` of `tokens`; without a
// list, an EqrSqlException without position details.
[[noreturn]] void qrSqlRaiseAtToken(int32_t code, std::string_view text, const TTokenList* tokens, int index);

// A result set goes to the client as a server cursor; an engine whose
// tables have none (the in-memory test engine) cannot take one, and says
// so: qrErrNotSupported "SQL statements that return rows need the server
// engine: this engine has no server cursor to hand the result to".
[[noreturn]] void qrSqlRaiseNoServerCursor();

// The position details of an engine exception; false, with line and column
// left alone, when it carries none.
[[nodiscard]] bool qrSqlErrorPosition(const EqrBaseException& e, int& line, int& column);

}  // namespace qr
