// The seam through which a program that reaches the engine only through
// the start-up list (the application's data module) gets an SQL engine for
// its server engine: the SQL engine library sits above the server, so its
// start-up row hands the server a maker instead.
#pragma once

namespace qr {

class TqrObject;
class TqrServerEngine;

// Makes a started SQL engine, attaches it to the server engine and hands it
// over (the caller frees it with qr::free, after the server engine).
using SqlEngineMaker = TqrObject* (*)(TqrServerEngine& engine);
// Set by the SQL engine library's start-up row, cleared when it stops; null
// while that row is not started.
void qrSetSqlEngineMaker(SqlEngineMaker maker);
SqlEngineMaker qrGetSqlEngineMaker();

}  // namespace qr
