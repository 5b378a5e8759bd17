/*
 * Builds and raises the SQL front end's exceptions and reads a position back out of them. The
 * raising functions that know a position go through qrSqlPositionedError, which stores line and
 * column as decimal text in the exception's details. qrSqlErrorPosition parses the same two
 * details again, so writer and reader depend on the shared detail names.
 */
#include "sql/sql_errors.h"
#include "foundation/qrllErrors.h"
#include <charconv>
#include <string>

namespace qr {

EqrSqlException qrSqlPositionedError(int32_t code, std::string_view text, int line, int column) {
  EqrSqlException e(code, text);
  e.Details.SetValue(qrSqlLineDetail, std::to_string(line));
  e.Details.SetValue(qrSqlColumnDetail, std::to_string(column));
  return e;
}

void qrSqlRaisePositioned(int32_t code, std::string_view text, int line, int column) {
  throw qrSqlPositionedError(code, text, line, column);
}

void qrSqlRaiseAtToken(int32_t code, std::string_view text, const TTokenList* tokens, int index) {
  if (!tokens) throw EqrSqlException(code, text);
  throw qrSqlPositionedError(code, text, tokens->GetLine(index), tokens->GetColumn(index));
}

namespace {
bool DetailNumber(const TqrNameValueList& details, std::string_view name, int& out) {
  std::string text = details.Values(name);
  const char* end = text.data() + text.size();
  // from_chars skips no blanks and stops at the first non-digit, so "12x" writes 12 to out and
  // still fails the end check.
  auto [p, ec] = std::from_chars(text.data(), end, out);
  return !text.empty() && ec == std::errc() && p == end;
}
}  // namespace

void qrSqlRaiseNoServerCursor() {
  throw EqrSqlException(qrErrNotSupported,
                        "SQL statements that return rows need the server engine: this engine has no server cursor "
                        "to hand the result to");
}

bool qrSqlErrorPosition(const EqrBaseException& e, int& line, int& column) {
  // Parsing into locals keeps the caller's line and column untouched when only one detail is
  // readable.
  int l = 0, c = 0;
  if (!DetailNumber(e.Details, qrSqlLineDetail, l) || !DetailNumber(e.Details, qrSqlColumnDetail, c)) return false;
  line = l;
  column = c;
  return true;
}

}  // namespace qr
