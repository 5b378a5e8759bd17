// Registration of the SQL library's classes: every statement-tree node class
// (reading a stored statement stream needs them) and the dictionary's SQL
// filter and CHECK statements, and the built-in functions with the
// process-wide function hub.  One pair, called by the engine's start-up
// list in its order.
#pragma once

namespace qr {

// Registers every statement-tree class; the unregister removes them in
// reverse.  Registering twice raises "Class already registered": the
// engine's start-up list counts the starts.
void qrRegisterSqlNodeClasses();
void qrUnregisterSqlNodeClasses();

// The SQL engine library's row (defined there, above the server): sets the
// server's SQL engine maker (qrSetSqlEngineMaker) to one that attaches a
// started TqrSqlEngine; the unregister clears it.
void qrRegisterSqlEngineMaker();
void qrUnregisterSqlEngineMaker();

}  // namespace qr
