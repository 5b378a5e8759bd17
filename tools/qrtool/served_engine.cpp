/*
 * Runs a server engine inside the tool's own process. Start creates the engine, attaches a SQL
 * engine to it, moves it to the started state and then adds the aliases through a short-lived
 * session. Engine and Statistics serve callers after that, and the destructor takes everything
 * down.
 */
#include "served_engine.h"
#include "contract/server_contract.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "server/server_engine.h"
#include "sql/engine/sql_engine.h"
#include <cstdio>

namespace qrtool {

ServedServerEngine::ServedServerEngine() = default;

ServedServerEngine::~ServedServerEngine() {
  if (engine_ == nullptr) return;
  // An exception leaving a destructor would end the process, so a failed stop is swallowed and the
  // engine is still freed.
  try {
    engine_->ChangeState(qr::qrcsInactive);
  } catch (...) {
    (void)qr::qrConvertException();
  }
  // The engine goes first, so the SQL engine attached to it outlives it.
  qr::free(engine_);
  sql_.reset();
}

int ServedServerEngine::Start(const char* program,
                              const std::vector<std::pair<std::string, std::string>>& aliases) {
  try {
    engine_ = qr::create<qr::TqrServerEngine>(nullptr);
    engine_->SetName("ServerEngine");
    sql_ = qr::qrAttachSqlEngine(*engine_);
    engine_->ChangeState(qr::qrcsStarted);
  } catch (...) {
    const int32_t code = qr::qrConvertException();
    std::fprintf(stderr, "qrtool: %s: the server engine does not start: %d %s\n", program, code,
                 qr::qrErrorCodeToMessage(code).c_str());
    return 1;
  }
  if (aliases.empty()) return 0;
  qr::TqrAbstractSession* session = nullptr;
  int32_t r = engine_->SessionOpen(session, "", "", "", 0);
  for (size_t i = 0; r == 0 && i < aliases.size(); ++i) {
    r = session->AliasAdd(aliases[i].first, aliases[i].second);
    if (r != 0)
      std::fprintf(stderr, "qrtool: %s: --alias %s: %d %s\n", program, aliases[i].first.c_str(), r,
                   qr::qrErrorCodeToMessage(r).c_str());
  }
  // Reached after a failed alias too: the loop ends at the first one, and the session must still
  // be freed.
  if (session != nullptr) qr::TqrAbstractServerObject::SafeFree(session);
  return r == 0 ? 0 : 1;
}

qr::TqrBaseServerEngine* ServedServerEngine::Engine() const { return engine_; }

std::string ServedServerEngine::Statistics() const {
  qr::TqrStrings names, values;
  engine_->GetStatisticsNames(names);
  engine_->GetStatisticsValues(values);
  std::string text;
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) text += "engine." + names[i] + ": " + values[i] + "\n";
  return text;
}

}  // namespace qrtool
