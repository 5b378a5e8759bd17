// Statements of the in-process engine.
//
// The server statement is the base of the SQL engine's statement: its four
// public operations bind the call to the statement's deadline and the
// session's lock and leave the work to the SQL engine's inner operations.
// Which SQL engine makes statements is the server engine's business: a
// database without one answers `qrErrNotSupported` (12289) "An SQL Engine is required".
#pragma once

#include "contract/object_call.h"
#include "contract/server_contract.h"
#include <cstdint>

namespace qr {

class TqrServerDatabase;

class TqrServerStatement : public TqrAbstractStatement {
  QR_CLASS(TqrServerStatement, TqrAbstractStatement)
 public:
  using TqrAbstractStatement::TqrAbstractStatement;

  // Each sets the thread's deadline from the statement's time-out, holds the
  // session's lock around its inner operation and gives it back on every
  // path; exceptions of the inner operation are not turned into codes here.
  [[nodiscard]] int32_t Prepare(uint8_t statementKind, const TqrWideString& text, TStream* reply) override;
  [[nodiscard]] int32_t Exec(TqrAbstractCursor** cursor, TqrOpenMode openMode, TStream* reply) override;
  [[nodiscard]] int32_t SetParams(TqrSqlParamList& params, TStream* reply) override;
  [[nodiscard]] int32_t GetParams(TqrSqlParamList& params, TStream* stream) override;

 protected:
  // The inner operations run inside the frame only: the token proves the
  // session's lock is held.
  [[nodiscard]] virtual int32_t InternalPrepare(const SessionLockHeld& held, uint8_t statementKind,
                                                const TqrWideString& text, TStream* reply) = 0;
  [[nodiscard]] virtual int32_t InternalExec(const SessionLockHeld& held, TqrAbstractCursor** cursor,
                                             TqrOpenMode openMode, TStream* reply) = 0;
  [[nodiscard]] virtual int32_t InternalSetParams(const SessionLockHeld& held, TqrSqlParamList& params,
                                                  TStream* reply) = 0;
  [[nodiscard]] virtual int32_t InternalGetParams(const SessionLockHeld& held, TqrSqlParamList& params,
                                                  TStream* stream) = 0;
};

// What a server engine needs of its SQL engine: a statement for a database.
class IqrServerSqlEngine {
 public:
  virtual ~IqrServerSqlEngine() = default;
  // A new statement of the database with the time-out; raises on failure.
  virtual TqrServerStatement* CreateStatement(TqrServerDatabase* database, uint32_t timeout) = 0;
  // The server engine is stopping: the SQL engine lets go of what it holds
  // on it (sessions of its own) before the engine frees its sessions.
  virtual void ServerEngineStopping() {}
};

}  // namespace qr
