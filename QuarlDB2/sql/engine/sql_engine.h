// The SQL engine a server engine is given, and its statement: the thin
// adapter between the server's statement calls and the statement tree.  A
// statement prepares a text into a batch (parsed, reduced once, bound to the
// database's proxy) or a stored procedure named for a call, takes "?" values
// (a procedure's arguments, its OUT and INOUT values read back), executes
// the batch or procedure with a context of its own and writes the execution
// reply; the engine can record each execution in a statement-log table.
//
// Owns: the engine owns its list of live statements (borrowed: each
// statement unlinks itself when freed) and the statement-log objects (a
// session, a database and a cursor wrapper on the log table); a statement
// owns its batch and token list, or its procedure and the procedure's
// argument values.  The database proxy is the
// database's, attached as an extender; nobody here frees it.
// Invariants:
//  1. The engine's list mutex guards the statement list; its log padlock
//     (ranked below every server object's, see the lock table) every use of
//     the statement-log objects, so executions of several sessions write
//     the log one at a time.  A stop frees the statements
//     still listed under the list mutex, so a statement its client frees
//     at the same time is freed once.
//  2. The execution reply keeps the layout the transports read: handle;
//     with a cursor its dictionary, the read-only byte and, from client
//     version 20000, the index id and the record count; then rows read
//     (rows affected first without a cursor) and the plan-log lines.  After
//     a success the stream stands right after the dictionary (or the zero
//     handle); after a failure it holds only the error text.
//  3. A statement holds a batch or a procedure, never both; preparing
//     again drops whichever it held first.
//  4. The log objects go when the server engine they were made on stops
//     (ServerEngineStopping) and when the SQL engine stops or is freed.  A log entry
//     that cannot be written is left out; the statement's result never
//     depends on the log.
#pragma once

#include "foundation/qrllSync.h"
#include "foundation/state_component.h"
#include "foundation/variant.h"
#include "server/server_statement.h"
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qr {

// The longest statement text a served statement prepares, in UTF-16 code
// units: parsing costs a hundred times the text's size in memory, so one
// client's statement must not take the host's (a longer one answers
// `qrErrOutOfMemory` (9473), saying the limit, before anything is parsed).
inline constexpr size_t qrSqlMaxStatementLength = size_t{1} << 20;

class TqrServerEngine;
class TqrServerDatabase;
class TqrSqlBlock;
class TqrSqlCREATE;
class TqrSqlCREATEPROC;
class TqrSqlDatabaseProxy;
class TqrSqlStatement;
class TqrSqlContext;
class TqrServerBaseCursor;
class TStream;
class TqrsdCursorWrapper;
class TqrAbstractSession;
class TqrAbstractDatabase;
class TTokenList;

// A state component: its settings are the statement log's three entries
// after the inherited ones; stopping it frees the log objects and every
// statement still alive; a failed execution goes to its event log.
class TqrSqlEngine : public TqrStateComponent, public IqrServerSqlEngine {
  QR_CLASS(TqrSqlEngine, TqrStateComponent)
 public:
  explicit TqrSqlEngine(TComponent* owner = nullptr);
  ~TqrSqlEngine() override;
  TqrSqlEngine(const TqrSqlEngine&) = delete;
  TqrSqlEngine& operator=(const TqrSqlEngine&) = delete;

  TqrServerStatement* CreateStatement(TqrServerDatabase* database, uint32_t timeout) override;
  // Frees the statement-log objects.
  void ServerEngineStopping() override;

  // Mode of the routine dictionary of each database proxy the engine makes.
  int32_t DictionaryMode = 0;
  // The locale id handed to every database proxy (the system default).
  uint32_t LocaleId = 2048;
  // The statement log: each execution as a row of the table
  // StmtLogTableName in the folder StmtLogPathName.
  bool StmtLogging = false;
  std::string StmtLogTableName = "QueryLog";
  std::string StmtLogPathName;

  // An entry begun for an execution: its bookmark, empty when none could
  // be written.  End finishes it with the result and the error text (none
  // after a success) and forgets the bookmark.
  std::vector<uint8_t> LogBegin(TqrSqlStatement& statement);
  void LogEnd(std::vector<uint8_t>& entry, int32_t result, const std::string& errorText);

  void DefineSettings(TqrBaseSettings& settings) override;
  void LoadSettings(TqrBaseComponentConfiguration& configuration) override;
  void SaveSettings(TqrBaseComponentConfiguration& configuration) override;

  // Statements alive on this engine.
  size_t StatementCount();

 protected:
  void DoStop() override;

 private:
  friend class TqrSqlStatement;
  void Link(TqrSqlStatement* statement);
  void Unlink(TqrSqlStatement* statement);
  // Opens what is missing of session, database (building the table) and
  // cursor; false when one of them cannot be had.
  bool OpenLog(TqrServerEngine* engine);
  void FreeLogObjects();

  // Held while the list changes and, when the engine stops, around the
  // freeing of the statements left (their destructors unlink under it).
  std::recursive_mutex listMutex_;
  std::vector<TqrSqlStatement*> statements_;
  TqrPadlock logPadlock_{TqrLockLevel::SqlStatementLog};
  TqrAbstractSession* logSession_ = nullptr;
  TqrAbstractDatabase* logDatabase_ = nullptr;
  std::unique_ptr<TqrsdCursorWrapper> logCursor_;
  int32_t logBookmarkSize_ = 0;
};

class TqrSqlStatement : public TqrServerStatement {
  QR_CLASS(TqrSqlStatement, TqrServerStatement)
 public:
  TqrSqlStatement(TqrSqlEngine* engine, uint32_t timeout, TqrServerDatabase* database);
  ~TqrSqlStatement() override;
  void Shutdown() override;

  // The prepared batch (null before a successful Prepare of a text).
  TqrSqlBlock* Batch() const { return batch_.get(); }
  // The procedure prepared for a call by name (null otherwise).
  TqrSqlCREATEPROC* Procedure() const;
  const std::u16string& PreparedText() const { return preparedText_; }
  // The prepared text with each password of a SET PASSWORDS statement
  // written '***' (what the statement log keeps).
  std::u16string MaskedText() const;
  TqrServerDatabase* ServerDatabase() const;

 protected:
  [[nodiscard]] int32_t InternalPrepare(const SessionLockHeld&, uint8_t statementKind, const TqrWideString& text,
                                        TStream* reply) override;
  [[nodiscard]] int32_t InternalExec(const SessionLockHeld&, TqrAbstractCursor** cursor, TqrOpenMode openMode,
                                     TStream* reply) override;
  [[nodiscard]] int32_t InternalSetParams(const SessionLockHeld&, TqrSqlParamList& params, TStream* reply) override;
  [[nodiscard]] int32_t InternalGetParams(const SessionLockHeld&, TqrSqlParamList& params, TStream* stream) override;

 private:
  friend class TqrSqlEngine;
  struct BatchDeleter {
    void operator()(TqrSqlBlock* batch) const;
  };
  int32_t Execute(TqrAbstractCursor** cursor, TqrOpenMode openMode, TStream* reply);
  int32_t Failed(int32_t code, TStream* reply);
  // Looks the procedure up by name and gives it a Null argument per
  // parameter.
  void PrepareProcedure(const TqrWideString& name);
  // The engine's event log entry of an execution that raised.
  void LogFailure(int32_t code);
  // The result's dictionary into the reply; `cached` is what the run
  // before left in resultDictionaryOwner_.
  void WriteResultDictionary(TStream& reply, TqrServerBaseCursor& cursor, const TqrSqlContext& context,
                             int32_t version, const void* cached);

  TqrSqlEngine* engine_;
  std::unique_ptr<TTokenList> tokens_;
  std::unique_ptr<TqrSqlBlock, BatchDeleter> batch_;
  std::u16string preparedText_;
  qrOwned<TqrSqlCREATE> procedure_;
  std::vector<Variant> arguments_;
  TqrSqlDatabaseProxy* proxy_ = nullptr;
  // The dictionary bytes of the last result handed out when the query
  // kept its table (the table's identity, null otherwise), for the client
  // version they were written for.
  const void* resultDictionaryOwner_ = nullptr;
  int32_t resultDictionaryVersion_ = 0;
  std::vector<uint8_t> resultDictionary_;
};

// Attaches a new, started SQL engine to the server engine; the caller keeps
// it until the server engine is freed.
qrOwned<TqrSqlEngine> qrAttachSqlEngine(TqrServerEngine& engine);
// Lets live results show computed and chosen columns through a mapping
// cursor (done by qrAttachSqlEngine).
void qrInstallSqlLiveMapper();

}  // namespace qr
