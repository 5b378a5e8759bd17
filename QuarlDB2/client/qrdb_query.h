// The statement datasets: one SQL statement run through the engine
// contract, its result set (when it has one) presented as a dataset.
//
// A statement runs directly (one StatementExecDirect: prepare, parameters,
// execution and output values in one call) or prepared once and executed
// any number of times.  The query adds the SQL text with ":name" markers,
// which become "?" in the text the engine gets.
//
// Owns: the prepared engine statement (none while unprepared), the
// parameters, the SQL log of the last execution.
// Invariants:
//   1. the execution reply and the returned parameter list are input: every
//      count and length is checked against what arrived before it is used
//      (`qrErrInvalidParameter` (9986) otherwise), nothing is read past it;
//   2. a statement prepared implicitly by opening is released when the
//      dataset closes; one prepared by Prepare stays until Unprepare, a
//      change of the SQL, of the database or of the cursor component.
#pragma once

#include "client/platform_params.h"
#include "client/qrdb.h"
#include "contract/exec_reply.h"
#include "contract/server_contract.h"
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qr {

class TqrStatementDataSet;

// The link to the master data source: an open statement dataset runs again
// when the master moves to another record.
class TqrStatementDataSetDataLink : public TDataLink {
 public:
  explicit TqrStatementDataSetDataLink(TqrStatementDataSet* owner) : owner_(owner) {}

 protected:
  void ActiveChanged() override;
  void RecordChanged(TField* field) override;
  void CheckBrowseMode() override;

 private:
  void Refresh();
  TqrStatementDataSet* owner_;
};

// Reads a statement's execution reply (contract/exec_reply.h) from the start
// of the stream, the result cursor's dictionary skipped.  Answers 0 or
// `qrErrInvalidParameter` (9986) for a reply shorter than it says.
[[nodiscard]] int32_t qrReadExecReply(TStream& reply, bool withCursor, int32_t clientVersion, TqrExecReply& out);

// Raises the failure of a statement stage: with a positive length at the
// start of the stream, the format filled with "\r\n" and the server's text
// (cut to what arrived); else the code's own error.  Nothing for code 0.
void qrRaiseStatementResult(const TqrObject* component, int32_t code, std::string_view format, TStream* errorStream);

// The parameter list the engine gets for the parameters, and whether any
// parameter is of an output kind.
TqrSqlParamList qrBuildSqlParamList(const TParams& params, bool& hasOutput);
// Copies output values back: the list must have one entry per parameter of
// the same kind (`qrErrInvalidParameter` (9986) raised otherwise); entries of
// the kinds output, input-output and result set the value (an empty one
// clears it).
void qrCopyReturnedParams(const TqrObject* component, const TqrSqlParamList& list, TParams& params);

class TqrStatementDataSet : public TqrDataset {
  QR_CLASS(TqrStatementDataSet, TqrDataset)
 public:
  explicit TqrStatementDataSet(TComponent* owner = nullptr);
  void BeforeDestruction() override;

  // --- properties ---
  TDataSource* DataSource() const { return dataLink_.DataSource(); }
  // Refuses a source whose dataset is this one ("Circular data link with
  // data source [%s]").
  void SetDataSource(TDataSource* source);
  TParams& Params() { return params_; }
  // Copies the values of same-named parameters.
  void SetParams(const TParams& value) { params_.AssignValues(value); }
  bool RequestLive() const { return requestLive_; }
  void SetRequestLive(bool value);
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value);
  int32_t RowsAffected() const { return rowsAffected_; }
  int32_t RowsRead() const { return rowsRead_; }
  const std::vector<std::string>& SqlLog() const { return sqlLog_; }

  // --- operations ---
  virtual void Prepare();
  void Unprepare();
  bool Prepared() const { return statement_ != nullptr; }
  // Runs the statement without opening the dataset; a result set is
  // released at once.
  void ExecSQL();
  void CheckCursorChangeable() override;
  void CursorDeactivated() override;
  // Re-runs an open dataset for the master's current record.
  void RefreshForMaster();

  // --- provider support ---
  void PSExecute() { ExecSQL(); }
  TParams& PSGetParams() { return params_; }
  void PSSetParams(const TParams& value);
  virtual void PSReset() {}

 protected:
  friend class TqrStatementDataSetDataLink;
  void OpenServerCursor() override;
  bool GetCanModify() override;
  bool KeepCursorOnClose() const override;
  // The statement's kind (always 0: SQL text) and the text the engine gets.
  virtual void GetStatementText(uint8_t& kind, std::string& text);
  // Unbound parameters take the values of the master's same-named fields.
  void BindMasterParams();
  TqrStatementDataSetDataLink& DataLink() { return dataLink_; }

 private:
  void ResetExecutionState();
  void ReleaseStatement();
  void Execute(bool keepCursor);
  TqrDatabase* CheckedDatabase();
  int32_t ClientVersion();
  // The statement text as the engine takes it; text that is not well-formed
  // UTF-8 raises `qrErrSqlInvalidToken` (15510) naming the first bad byte's place.
  TqrWideString StatementText(const std::string& text) const;

  TqrAbstractStatement* statement_ = nullptr;
  TqrStatementDataSetDataLink dataLink_;
  TParams params_;
  bool requestLive_ = false;
  bool readOnly_ = false;
  bool live_ = false;
  bool preparedBeforeOpen_ = false;
  int32_t rowsAffected_ = -1;
  int32_t rowsRead_ = 0;
  std::vector<std::string> sqlLog_;
};

// The SQL text with parameter markers.  ":name" (up to a delimiter) and
// ":\"any name\"" mark parameters; "::" is kept; markers inside quotes or
// comments are text.
class TqrQuery : public TqrStatementDataSet {
  QR_CLASS(TqrQuery, TqrStatementDataSet)
 public:
  using TqrStatementDataSet::TqrStatementDataSet;

  // The lines of the SQL; each line ends with CR LF in the text.
  const std::vector<std::string>& SQL() const { return sql_; }
  void SetSQL(const std::vector<std::string>& lines);
  // The lines of a text broken at CR LF, LF or CR.
  void SetSQLText(std::string_view text);
  std::string SQLText() const;
  bool ParamCheck() const { return paramCheck_; }
  void SetParamCheck(bool value) { paramCheck_ = value; }
  // The text the engine gets.
  const std::string& Text() const { return text_; }

  std::string PSGetTableName();
  std::optional<TqrIndexDataSet::IndexDef> PSGetDefaultOrder();
  void PSSetCommandText(std::string_view text);

 protected:
  void GetStatementText(uint8_t& kind, std::string& text) override;

 private:
  void QueryChanged();
  std::vector<std::string> sql_;
  std::string text_;
  bool paramCheck_ = true;
};

// The SQL scan of a query: the text with each marker replaced by "?", and
// (when names is given) the marker names in order, a name used twice
// listed twice.  The text is cut at its first NUL.
std::string qrSubstituteSqlParams(std::string_view sql, std::vector<std::string>* names);

}  // namespace qr
