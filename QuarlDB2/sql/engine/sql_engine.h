// The SQL engine a server engine is given, and its statement: the thin
// adapter between the server's statement calls and the statement tree.  A
// statement prepares a text into a batch (parsed, reduced once, bound to the
// database's proxy), takes "?" values, executes the batch with a context of
// its own and writes the execution reply.
//
// Owns: the engine owns its list of live statements
// (borrowed: each statement unlinks itself when freed); a statement owns
// its batch and token list.  The database proxy is the
// database's, attached as an extender; nobody here frees it.
// Invariants:
//  1. The engine's list mutex guards the statement list.
//  2. The execution reply keeps the layout the transports read: handle;
//     with a cursor its dictionary, the read-only byte and, from client
//     version 20000, the index id and the record count; then rows read
//     (rows affected first without a cursor) and the plan-log lines.  After
//     a success the stream stands right after the dictionary (or the zero
//     handle); after a failure it holds only the error text.
#pragma once

#include "server/server_statement.h"
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qr {

class TqrServerEngine;
class TqrServerDatabase;
class TqrSqlBlock;
class TqrSqlDatabaseProxy;
class TqrSqlStatement;
class TTokenList;

class TqrSqlEngine : public IqrServerSqlEngine {
 public:
  TqrSqlEngine();
  ~TqrSqlEngine() override;
  TqrSqlEngine(const TqrSqlEngine&) = delete;
  TqrSqlEngine& operator=(const TqrSqlEngine&) = delete;

  TqrServerStatement* CreateStatement(TqrServerDatabase* database, uint32_t timeout) override;

  // Mode of the routine dictionary of each database proxy the engine makes.
  int32_t DictionaryMode = 0;
  // The locale id handed to every database proxy (the system default).
  uint32_t LocaleId = 2048;

 private:
  friend class TqrSqlStatement;
  void Link(TqrSqlStatement* statement);
  void Unlink(TqrSqlStatement* statement);

  // A leaf: held only while the list changes, never around a call out.
  std::mutex listMutex_;
  std::vector<TqrSqlStatement*> statements_;
};

class TqrSqlStatement : public TqrServerStatement {
  QR_CLASS(TqrSqlStatement, TqrServerStatement)
 public:
  TqrSqlStatement(TqrSqlEngine* engine, uint32_t timeout, TqrServerDatabase* database);
  ~TqrSqlStatement() override;
  void Shutdown() override;

  // The prepared batch (null before a successful Prepare of a text).
  TqrSqlBlock* Batch() const { return batch_.get(); }
  const std::u16string& PreparedText() const { return preparedText_; }
  TqrServerDatabase* ServerDatabase() const;

 protected:
  [[nodiscard]] int32_t InternalPrepare(uint8_t statementKind, const TqrWideString& text, TStream* reply) override;
  [[nodiscard]] int32_t InternalExec(TqrAbstractCursor** cursor, TqrOpenMode openMode, TStream* reply) override;
  [[nodiscard]] int32_t InternalSetParams(TqrSqlParamList& params, TStream* reply) override;
  [[nodiscard]] int32_t InternalGetParams(TqrSqlParamList& params, TStream* stream) override;

 private:
  friend class TqrSqlEngine;
  struct BatchDeleter {
    void operator()(TqrSqlBlock* batch) const;
  };
  int32_t Execute(TqrAbstractCursor** cursor, TqrOpenMode openMode, TStream* reply);

  TqrSqlEngine* engine_;
  std::unique_ptr<TTokenList> tokens_;
  std::unique_ptr<TqrSqlBlock, BatchDeleter> batch_;
  std::u16string preparedText_;
  TqrSqlDatabaseProxy* proxy_ = nullptr;
};

// Attaches a new SQL engine to the server engine; the caller keeps it
// until the server engine is freed.
std::unique_ptr<TqrSqlEngine> qrAttachSqlEngine(TqrServerEngine& engine);

}  // namespace qr
