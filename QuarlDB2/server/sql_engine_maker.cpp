/*
 * Keeps one process-wide maker pointer, null until set, in an atomic so threads can exchange it
 * without a lock.
 */
#include "server/sql_engine_maker.h"
#include <atomic>

namespace qr {

namespace {
std::atomic<SqlEngineMaker> sqlEngineMaker{nullptr};
}  // namespace

void qrSetSqlEngineMaker(SqlEngineMaker maker) { sqlEngineMaker.store(maker); }
SqlEngineMaker qrGetSqlEngineMaker() { return sqlEngineMaker.load(); }

}  // namespace qr
