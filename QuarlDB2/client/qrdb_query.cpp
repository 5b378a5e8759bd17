// The statement datasets: execution (direct and prepared), the execution
// reply, parameters to and from the engine, the master link and the SQL
// text of the query.
#include "client/qrdb_query.h"
#include "dictionary/qrsdDataDictionary.h"
#include "dictionary/table_descriptors.h"
#include "foundation/class_info.h"
#include "foundation/format.h"
#include "foundation/little_endian.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrllWideString.h"
#include "foundation/value_conversion.h"
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace qr {

namespace {

// In the four formats that end in two %s, the first takes a line break and the second the engine's
// own message; qrRaiseStatementResult fills both. A new format passed to that function has to keep
// this pair.
constexpr const char* kPrepareFailed = "Query preparation failed: %s%s";
constexpr const char* kSetParamsFailed = "Query set parameters failed: %s%s";
constexpr const char* kExecFailed = "Query execution failed: %s%s";
constexpr const char* kGetParamsFailed = "Query get parameters failed: %s%s";
constexpr const char* kNoSql = "No SQL statement specified";
constexpr const char* kCircularLink = "Circular data link with data source [%s]";
constexpr const char* kNoQueryDatabase = "DataSet cannot open its database";
// Quote levels the SQL scan follows; deeper quotes are plain text.
constexpr int kMostQuoteLevels = 5;

// An in-out parameter counts as output too, so it is both sent with its value and overwritten
// after execution. ptInput and ptUnknown do not count and keep the value the caller gave them.
bool IsOutputKind(TParamType t) { return t == ptOutput || t == ptInputOutput || t == ptResult; }

// Ends an unquoted parameter name. Characters not listed here belong to the name, the dot among
// them: ":a.b)" gives the name "a.b" and leaves the bracket in the text.
bool IsNameDelimiter(char c) {
  switch (c) {
    case '\t': case '\n': case '\r': case ' ': case '(': case ')': case '*': case '+': case ',': case '-':
    case '/': case ';': case '<': case '=': case '>':
      return true;
    default:
      return false;
  }
}

// A query's words for the provider routines: identifiers (quoted ones
// without their quotes), numbers and single punctuation, upper-cased
// keywords compared with qrSameText; comments and string literals dropped.
struct SqlWord {
  std::string Text;
  bool Quoted = false;
};

// Splits the text in one pass without checking it. An unclosed comment, literal or quoted name
// runs to the end of the text, and the loop conditions then stop the scan, so broken SQL yields
// fewer words rather than an error.
std::vector<SqlWord> SqlWords(std::string_view sql) {
  std::vector<SqlWord> words;
  size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
    } else if (sql.compare(i, 2, "--") == 0 || sql.compare(i, 2, "//") == 0) {
      while (i < sql.size() && sql[i] != '\r' && sql[i] != '\n') ++i;
    } else if (sql.compare(i, 2, "/*") == 0) {
      int depth = 0;
      while (i < sql.size()) {
        if (sql.compare(i, 2, "/*") == 0) ++depth, i += 2;
        else if (sql.compare(i, 2, "*/") == 0) {
          i += 2;
          if (--depth == 0) break;
        } else ++i;
      }
    } else if (c == '\'') {
      for (++i; i < sql.size() && sql[i] != '\''; ++i) {}
      ++i;
      // A literal leaves a single "'" as its word, so its place in the list is kept while its
      // contents can never be taken for a keyword, a comma or a bracket. A doubled quote inside it
      // closes and reopens the literal, so 'it''s' leaves two such words.
      words.push_back({"'", false});
    } else if (c == '"' || c == '[') {
      const char close = c == '"' ? '"' : ']';
      const size_t start = ++i;
      while (i < sql.size() && sql[i] != close) ++i;
      words.push_back({std::string(sql.substr(start, i - start)), true});
      ++i;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '#' || c == '.' ||
               static_cast<unsigned char>(c) >= 0x80) {
      // The dot is part of a word, so "T.Name" and "1.5" each stay whole. Bytes from 0x80 up are
      // taken as well, which keeps the UTF-8 sequences of non-ASCII names together.
      const size_t start = i;
      while (i < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[i])) || sql[i] == '_' || sql[i] == '#' ||
                                sql[i] == '.' || static_cast<unsigned char>(sql[i]) >= 0x80))
        ++i;
      words.push_back({std::string(sql.substr(start, i - start)), false});
    } else {
      words.push_back({std::string(1, c), false});
      ++i;
    }
  }
  return words;
}

// A quoted word is never a keyword: a column written as "ORDER" or [FROM] stays a plain name for
// the routines that look for clauses.
bool IsKeyword(const SqlWord& w, std::string_view keyword) { return !w.Quoted && qrSameText(w.Text, keyword); }

}  // namespace

// ---------------------------------------------------------------------------
// Execution reply, errors and parameter lists

int32_t qrReadExecReply(TStream& reply, bool withCursor, int32_t clientVersion, TqrExecReply& out) {
  // Cleared first, so a caller that gets an error code finds no values left from an earlier reply.
  out = TqrExecReply();
  reply.SetPosition(0);
  uint32_t handle = 0;
  if (!qrReadExecReplyHandle(reply, handle)) return qrErrInvalidParameter;
  if (withCursor) {
    if (handle == 0) return qrErrInvalidParameter;
    try {
      // The dictionary is loaded only to move the stream past it to the tail; the object is
      // discarded, and Execute takes the dictionary from the cursor instead. Anything thrown while
      // loading becomes an error code, so a damaged reply is reported by the return value.
      qrOwned<TqrDataDictionary> skipped(qrNewDataDictionary());
      if (skipped->LoadFromStream(reply, std::string()) != 0) return qrErrInvalidParameter;
    } catch (...) {
      (void)qrConvertException();
      return qrErrInvalidParameter;
    }
  }
  return qrReadExecReplyTail(reply, withCursor, clientVersion, out);
}

// Returns only for code 0; any other code ends in an exception. With a readable message in the
// stream, the caller's format is used, otherwise the error is built from the code alone. Callers
// rely on this and do not test for failure after the call.
void qrRaiseStatementResult(const TqrObject* component, int32_t code, std::string_view format, TStream* errorStream) {
  if (code == 0) return;
  if (errorStream) {
    errorStream->SetPosition(0);
    int32_t length = 0;
    if (qrStreamReadInt32(*errorStream, length) && length > 0) {
      // The length prefix is cut to what the stream really holds: a prefix of 500 with 20 bytes
      // left reads 20. This bounds both the buffer and the read.
      const int64_t available = std::min<int64_t>(length, errorStream->GetSize() - errorStream->GetPosition());
      std::string text(static_cast<size_t>(available), '\0');
      if (qrStreamReadExact(*errorStream, text.data(), available))
        throw EqrDatabaseError::CreateFmtWithCode(component, format, {std::string("\r\n"), text}, code);
    }
  }
  throw EqrDatabaseError::Create(component, code);
}

// Turns the parameters into engine descriptors in the same order, which qrCopyReturnedParams later
// depends on. hasOutput tells Execute whether values have to be fetched back at all.
TqrSqlParamList qrBuildSqlParamList(const TParams& params, bool& hasOutput) {
  hasOutput = false;
  TqrSqlParamList list;
  list.reserve(static_cast<size_t>(params.Count()));
  for (const TParam& p : params) {
    TqrSqlParamDesc d;
    d.Name = p.Name;
    d.ParamType = static_cast<uint8_t>(p.ParamType);
    if (IsOutputKind(p.ParamType)) hasOutput = true;
    // The size serves only to let the field mapper choose the engine type; it is not stored in the
    // descriptor. Wide strings count the units of their current value, and a null one counts as 0.
    int32_t size = p.GetDataSize();
    if (p.DataType == ftWideString || p.DataType == ftFixedWideChar)
      size = p.IsNull() ? 0 : static_cast<int32_t>(p.Value().AsWideString().size());
    else if (p.DataType == ftLargeint) size = 8;
    else if (p.DataType == ftGuid) size = 16;
    int32_t engineSize = 0;
    TqrFieldType engineType = TqrFieldType::qrtBoolean;
    TqrBaseVclFieldMapper::GetEngineFieldInfo(p.DataType, size, engineSize, engineType);
    d.DataType = static_cast<uint8_t>(engineType);
    // A null parameter keeps an empty Value. The way back uses the same convention:
    // qrCopyReturnedParams clears a parameter whose returned Value is empty.
    if (!p.IsNull()) {
      const Variant& v = p.Value();
      if (engineType == TqrFieldType::qrtBlob || engineType == TqrFieldType::qrtBlobGraphic) {
        if (v.IsArray()) d.Value = v.Bytes();
        else {
          const std::string raw = v.AsString();
          d.Value.assign(raw.begin(), raw.end());
        }
      } else if (engineType == TqrFieldType::qrtBCD) {
        // Sixteen units, four decimals.
        d.Value = qrVariantToBytes(engineType, qrCP_UTF8, 4, 16, v);
      } else {
        d.Value = qrVariantToBytes(engineType, qrCP_UTF8, 0, 0, v);
      }
    }
    list.push_back(std::move(d));
  }
  return list;
}

// Matches descriptors and parameters by position, not by name, so the list must have the same
// count and the same kinds as params. Both are checked for the whole list before the first value
// is written, so a mismatch of this sort leaves the parameters as they were.
void qrCopyReturnedParams(const TqrObject* component, const TqrSqlParamList& list, TParams& params) {
  if (list.size() != static_cast<size_t>(params.Count())) throw EqrDatabaseError::Create(component, qrErrInvalidParameter);
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].ParamType != static_cast<uint8_t>(params[static_cast<int32_t>(i)].ParamType))
      throw EqrDatabaseError::Create(component, qrErrInvalidParameter);
  for (size_t i = 0; i < list.size(); ++i) {
    const TqrSqlParamDesc& d = list[i];
    TParam& p = params[static_cast<int32_t>(i)];
    if (!IsOutputKind(p.ParamType)) continue;
    if (d.Value.empty()) {
      p.Clear();
      continue;
    }
    if (!qrIsValidFieldType(d.DataType)) throw EqrDatabaseError::Create(component, qrErrInvalidParameter);
    const auto type = static_cast<TqrFieldType>(d.DataType);
    // A fixed-size value must have its size; a shorter one would be read past.
    const size_t fixed = qrNativeValueSize(type, 0);
    // A fixed size of 0 marks a type of variable length, which passes with whatever size it has.
    // qrtFmtBCD is exempt from the comparison as well.
    if (type != TqrFieldType::qrtFmtBCD && fixed != 0 && d.Value.size() != fixed)
      throw EqrDatabaseError::Create(component, qrErrInvalidParameter);
    p.SetValue(qrFieldToVariant(type, qrCP_UTF8, d.Value.size(), d.Value.data(), 0));
  }
}

// ---------------------------------------------------------------------------
// Master link

void TqrStatementDataSetDataLink::Refresh() {
  // A detail that is closed or being destroyed is left alone, since refreshing would open it
  // again. A master in dsSetKey state is ignored too: its fields then hold search values, not
  // those of a record.
  if (!owner_ || owner_->IsDestroying() || !owner_->Active()) return;
  if (!Active() || DataSet()->State() == dsSetKey) return;
  owner_->RefreshForMaster();
}

void TqrStatementDataSetDataLink::ActiveChanged() { Refresh(); }

void TqrStatementDataSetDataLink::RecordChanged(TField* field) {
  // A field being edited is not another record.
  if (field == nullptr) Refresh();
}

void TqrStatementDataSetDataLink::CheckBrowseMode() {
  if (owner_ && !owner_->IsDestroying() && owner_->Active()) owner_->CheckBrowseMode();
}

// ---------------------------------------------------------------------------
// Statement dataset

TqrStatementDataSet::TqrStatementDataSet(TComponent* owner) : TqrDataset(owner), dataLink_(this) {}

// The link is cut before the statement goes, so a master can no longer trigger a refresh on a
// dataset that is being torn down.
void TqrStatementDataSet::BeforeDestruction() {
  TqrDataset::BeforeDestruction();
  dataLink_.SetDataSource(nullptr);
  if (statement_) TqrAbstractServerObject::SafeFree(statement_);
  statement_ = nullptr;
}

void TqrStatementDataSet::SetDataSource(TDataSource* source) {
  // A chain of masters leading back here would run itself without end.
  for (TDataSource* s = source; s;) {
    // Follows the chain through both dataset kinds that can have a master, and ends at the first
    // dataset of another kind or at a source without one. If A is already the master of B, giving
    // A a source on B reaches A again and raises. The link is set only after the walk, so a
    // refused source changes nothing.
    TDataSet* ds = s->DataSet();
    if (ds == this) DatabaseError(Format(kCircularLink, {std::string(source->Name())}));
    if (auto* statement = dynamic_cast<TqrStatementDataSet*>(ds)) s = statement->DataSource();
    else if (auto* indexed = dynamic_cast<TqrIndexDataSet*>(ds)) s = indexed->MasterSource();
    else s = nullptr;
  }
  dataLink_.SetDataSource(source);
}

void TqrStatementDataSet::SetRequestLive(bool value) {
  // Only a real change requires a closed dataset; assigning the current value again is accepted
  // while it is open.
  if (value != requestLive_) CheckInactive();
  requestLive_ = value;
}

void TqrStatementDataSet::SetReadOnly(bool value) {
  if (value != readOnly_) CheckInactive();
  readOnly_ = value;
}

bool TqrStatementDataSet::GetCanModify() {
  TqrDatabase* db = CursorComponent()->Database();
  // live_ is settled by Execute: the caller must have asked for a live result and the engine must
  // have granted one. The dataset's own read-only flag and that of the database can each still
  // forbid changes.
  return Active() && live_ && !readOnly_ && !(db && db->ReadOnly());
}

TqrWideString TqrStatementDataSet::StatementText(const std::string& text) const {
  // The engine would read guessed characters in place of bytes that are no
  // UTF-8: refused as the SQL tokenizer refuses them, with their place.
  const size_t bad = qrFindInvalidUtf8(text);
  if (bad == std::string::npos) return qrUtf8ToWide(text);
  int line = 0, column = 0;
  throw EqrDatabaseError::CreateWithText(this, qrInvalidUtf8StatementText(text, bad, line, column),
                                         qrErrSqlInvalidToken);
}

void TqrStatementDataSet::GetStatementText(uint8_t& kind, std::string& text) {
  // Without an override there is no statement: Prepare and Execute both raise on empty text.
  kind = 0;
  text.clear();
}

TqrDatabase* TqrStatementDataSet::CheckedDatabase() {
  TqrDatabase* db = GetDatabase();
  if (!db || !db->EngineDatabase()) throw EqrDatabaseError::CreateRes(this, kNoQueryDatabase);
  return db;
}

int32_t TqrStatementDataSet::ClientVersion() {
  TqrAbstractSession* s = CheckedDatabase()->EngineDatabase()->GetSession();
  return s ? s->GetClientVersion() : qrServerEngineVersion;
}

void TqrStatementDataSet::ResetExecutionState() {
  // -1 means that no count is known. Execute fills it in only for statements without a cursor, so
  // after a SELECT it stays -1.
  rowsAffected_ = -1;
  rowsRead_ = 0;
  live_ = false;
}

void TqrStatementDataSet::Prepare() {
  // Preparing twice is harmless: an existing statement is kept as it is. After a change of text it
  // must be released first, which TqrQuery does through Unprepare.
  if (statement_) return;
  CursorComponent()->SetActive(true);
  ResetExecutionState();
  uint8_t kind = 0;
  std::string text;
  GetStatementText(kind, text);
  if (text.empty()) throw EqrDatabaseError::CreateWithText(this, kNoSql, qrErrInvalidParameter);
  TqrDatabase* db = CheckedDatabase();
  // The new statement stays in this local until the engine has accepted the text. A failure,
  // including text that is not valid UTF-8, frees it, so statement_ only ever receives a statement
  // that was prepared successfully.
  TqrAbstractStatement* made = nullptr;
  CheckResult(db->EngineDatabase()->StatementAlloc(made, static_cast<uint32_t>(GetEffectiveTimeout())));
  try {
    qrOwned<TqrMemoryStream> errors(create<TqrMemoryStream>());
    qrRaiseStatementResult(this, made->Prepare(kind, StatementText(text), errors.get()), kPrepareFailed, errors.get());
  } catch (...) {
    TqrAbstractServerObject::SafeFree(made);
    throw;
  }
  statement_ = made;
}

void TqrStatementDataSet::ReleaseStatement() {
  // The member is cleared before the statement is freed, so code running during the free finds no
  // statement to use or free a second time.
  TqrAbstractStatement* st = statement_;
  statement_ = nullptr;
  if (st) TqrAbstractServerObject::SafeFree(st);
}

void TqrStatementDataSet::Unprepare() {
  ReleaseStatement();
  // While the dataset is open its rows still need the cursor component, so it is stopped only when
  // the dataset is closed.
  if (!Active() && CursorComponent()->GetActive()) CursorComponent()->SetActive(false);
}

void TqrStatementDataSet::CheckCursorChangeable() {
  CheckInactive();
  // The statement belongs to the database about to change.
  ReleaseStatement();
}

void TqrStatementDataSet::CursorDeactivated() {
  TqrDataset::CursorDeactivated();
  // A statement prepared before opening keeps the cursor component active
  // across the close, so the component stops only when its database goes
  // away or the statement was made for this open: either way it goes.
  ReleaseStatement();
}

// Both conditions count. A statement made by calling Prepare on a dataset that is already open
// leaves preparedBeforeOpen_ false, so closing does not keep the cursor component for it.
bool TqrStatementDataSet::KeepCursorOnClose() const { return statement_ != nullptr && preparedBeforeOpen_; }

void TqrStatementDataSet::ExecSQL() {
  CheckInactive();
  CursorComponent()->SetActive(true);
  // Remembered because the component must be stopped only if nothing was prepared. A prepared
  // statement keeps it active after success and after failure, so it can be executed again.
  const bool wasPrepared = statement_ != nullptr;
  try {
    Execute(false);
  } catch (...) {
    if (!wasPrepared && !statement_) {
      try {
        CursorComponent()->SetActive(false);
      } catch (...) {
        // The execution's error is the one reported.
      }
    }
    throw;
  }
  if (!statement_) CursorComponent()->SetActive(false);
}

void TqrStatementDataSet::OpenServerCursor() {
  // Recorded before executing, as KeepCursorOnClose needs to know whether the statement was there
  // before this open.
  preparedBeforeOpen_ = statement_ != nullptr;
  Execute(true);
}

void TqrStatementDataSet::BindMasterParams() {
  TDataSet* master = dataLink_.DataSet();
  if (!master) return;
  for (TParam& p : params_) {
    // A parameter marked Bound keeps its own value; the others take the master field of the same
    // name. This runs on every execution, so reopening the detail is enough to follow the master's
    // record.
    if (p.Bound) continue;
    p.AssignField(*master->FieldByName(p.Name));
  }
}

void TqrStatementDataSet::RefreshForMaster() {
  // Close and open again; the dataset's own controls see one change.
  Close();
  Open();
}

void TqrStatementDataSet::PSSetParams(const TParams& value) {
  // An empty list leaves the current values in place. The close makes the next open execute again
  // with whatever values are then set.
  if (!value.Empty()) params_.AssignValues(value);
  Close();
  PSReset();
}

// Runs the statement for both ExecSQL and opening. With a prepared statement, parameters,
// execution and output values are separate engine calls; without one, a single direct call does
// everything. Both routes then share the reply handling, and only keepCursor lets a returned
// cursor live on in the dataset.
void TqrStatementDataSet::Execute(bool keepCursor) {
  TqrDatabase* db = CheckedDatabase();
  try {
    if (dataLink_.Active()) BindMasterParams();
    bool hasOutput = false;
    TqrSqlParamList list;
    if (!params_.Empty()) {
      list = qrBuildSqlParamList(params_, hasOutput);
      if (statement_) {
        qrOwned<TqrMemoryStream> errors(create<TqrMemoryStream>());
        qrRaiseStatementResult(this, statement_->SetParams(list, errors.get()), kSetParamsFailed, errors.get());
      }
    }
    const TqrOpenMode liveKind = requestLive_ ? omReadWrite : omReadOnly;
    qrOwned<TqrMemoryStream> result(create<TqrMemoryStream>());
    // Without output parameters this stream is null, and the direct call gets a null pointer for
    // it.
    qrOwned<TqrMemoryStream> paramsOut(hasOutput ? create<TqrMemoryStream>() : nullptr);
    sqlLog_.clear();
    ResetExecutionState();
    TqrAbstractCursor* cursor = nullptr;
    int32_t r = 0;
    if (statement_) {
      r = statement_->Exec(&cursor, liveKind, result.get());
    } else {
      uint8_t kind = 0;
      std::string text;
      GetStatementText(kind, text);
      if (text.empty()) throw EqrDatabaseError::CreateWithText(this, kNoSql, qrErrInvalidParameter);
      CursorComponent()->SetActive(true);
      qrOwned<TqrMemoryStream> prepareErrors(create<TqrMemoryStream>());
      qrOwned<TqrMemoryStream> paramErrors(create<TqrMemoryStream>());
      uint8_t stage = 0;
      r = db->EngineDatabase()->StatementExecDirect(static_cast<uint32_t>(GetEffectiveTimeout()), kind,
                                                    StatementText(text), prepareErrors.get(), list, paramErrors.get(),
                                                    &cursor, liveKind, result.get(), paramsOut.get(), stage);
      if (r != 0) {
        // The stage says which step of the direct call failed, and each step has its own message
        // stream. Stage 3 is the execution itself: it only leaves the switch, because the check
        // shared with the prepared route reports it from the result stream.
        switch (stage) {
          case 1: qrRaiseStatementResult(this, r, kPrepareFailed, prepareErrors.get()); break;
          case 2: qrRaiseStatementResult(this, r, kSetParamsFailed, paramErrors.get()); break;
          case 3: break;
          case 4: qrRaiseStatementResult(this, r, kGetParamsFailed, paramsOut.get()); break;
          default: CheckResult(r);
        }
      }
    }
    // The cursor is this dataset's from here on, or freed.
    struct CursorGuard {
      // A reference to the local, not a copy: setting cursor to null further down is what disarms
      // the guard. On an exception, or when ExecSQL runs a SELECT, it is still set and the cursor
      // is freed on leaving the block.
      TqrAbstractCursor*& c;
      ~CursorGuard() {
        if (c) TqrAbstractServerObject::SafeFree(c);
      }
    } guard{cursor};
    qrRaiseStatementResult(this, r, kExecFailed, result.get());
    TqrExecReply reply;
    // The reply's layout depends on whether a cursor came back, since only then does it carry a
    // handle other than 0 and a dictionary.
    CheckResult(qrReadExecReply(*result, cursor != nullptr, ClientVersion(), reply));
    if (cursor) {
      live_ = requestLive_ && reply.Live;
    } else {
      rowsAffected_ = reply.RowsAffected;
    }
    rowsRead_ = reply.RowsRead;
    sqlLog_ = std::move(reply.Log);
    if (hasOutput) {
      // A prepared statement hands over its output values in a call of its own; on the direct
      // route the list already went through the one call.
      if (statement_) {
        qrRaiseStatementResult(this, statement_->GetParams(list, paramsOut.get()), kGetParamsFailed,
                               paramsOut.get());
      }
      qrCopyReturnedParams(this, list, params_);
    }
    if (cursor && keepCursor) {
      TqrFieldsDescriptor* fields =
          cursor->GetTableDescriptor() ? cursor->GetTableDescriptor()->GetFieldsDescriptor() : nullptr;
      // The dictionary and descriptors are taken from the cursor and are to be used only as long
      // as engineCursor_ is held. Nulling the local afterwards passes ownership to the dataset;
      // without it the guard would free a cursor in use.
      engineCursor_ = cursor;
      dictionary_ = cursor->GetDictionary();
      tableDescriptor_ = cursor->GetTableDescriptor();
      fields_ = fields;
      int32_t recRev = -1;
      hasRecRev_ = fields_ && fields_->FindRecRevField(recRev);
      cursor = nullptr;
    }
  } catch (EqrDatabaseError& e) {
    // After a failure the log may arrive in the error's details instead of a reply; a log already
    // taken from a reply is kept. The text is split at commas: "a,b" gives "a" and "b", and "a,"
    // gives "a" and an empty entry, because the loop also runs with from equal to the size.
    if (sqlLog_.empty() && e.Details()) {
      const std::string log = e.Details()->Values("SqlLog");
      size_t from = 0;
      while (!log.empty() && from <= log.size()) {
        const size_t comma = std::min(log.find(',', from), log.size());
        sqlLog_.push_back(log.substr(from, comma - from));
        from = comma + 1;
      }
    }
    throw;
  }
}

// ---------------------------------------------------------------------------
// Query

std::string qrSubstituteSqlParams(std::string_view sql, std::vector<std::string>* names) {
  // The engine's text ends at the first NUL; a marker past it would give a
  // parameter the statement never has.
  sql = sql.substr(0, sql.find('\0'));
  // Each marker becomes "?" and adds its name in order, repeats included, so position n in names
  // belongs to the nth "?". The text "a = :x OR b = :x" gives two entries named x, while a colon
  // inside quotes or comments is copied unchanged.
  std::string out;
  out.reserve(sql.size());
  char quotes[kMostQuoteLevels];
  int levels = 0, blockDepth = 0;
  bool lineComment = false;
  size_t i = 0;
  // Tests the bounds first, so the last character of the text never matches a pair.
  auto startsWith = [&](const char* two) { return i + 1 < sql.size() && sql[i] == two[0] && sql[i + 1] == two[1]; };
  while (i < sql.size()) {
    const char c = sql[i];
    if (lineComment) {
      lineComment = c != '\r' && c != '\n';
      out += c;
      ++i;
    } else if (blockDepth > 0) {
      if (startsWith("/*") || startsWith("*/")) {
        blockDepth += sql[i] == '/' ? 1 : -1;
        out.append(sql.substr(i, 2));
        i += 2;
      } else {
        out += c;
        ++i;
      }
    } else if (levels > 0) {
      // The quotes form a stack: the innermost one closes first, and the other kind opens a
      // further level. With five levels open, another quote is copied without being tracked, which
      // keeps the index inside the array.
      if (c == quotes[levels - 1]) --levels;
      else if ((c == '\'' || c == '"') && levels < kMostQuoteLevels) quotes[levels++] = c;
      out += c;
      ++i;
    } else if (c == '\'' || c == '"') {
      quotes[levels++] = c;
      out += c;
      ++i;
    } else if (startsWith("/*")) {
      blockDepth = 1;
      out += "/*";
      i += 2;
    } else if (startsWith("--") || startsWith("//")) {
      lineComment = true;
      out.append(sql.substr(i, 2));
      i += 2;
    } else if (c == ':' && startsWith("::")) {
      // Both colons are copied in one step; otherwise the second one would start a parameter.
      out += "::";
      i += 2;
    } else if (c == ':') {
      std::string name;
      if (i + 1 < sql.size() && sql[i + 1] == '"') {
        // A quoted name may contain delimiters: :"Order No" gives the name Order No. If the
        // closing quote is absent, the rest of the text becomes the name and the scan ends.
        const size_t close = sql.find('"', i + 2);
        const size_t end = close == std::string_view::npos ? sql.size() : close;
        name = sql.substr(i + 2, end - (i + 2));
        i = close == std::string_view::npos ? sql.size() : close + 1;
      } else {
        size_t end = i + 1;
        while (end < sql.size() && !IsNameDelimiter(sql[end])) ++end;
        name = sql.substr(i + 1, end - (i + 1));
        i = end;
      }
      out += '?';
      if (names) names->push_back(std::move(name));
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

void TqrQuery::SetSQL(const std::vector<std::string>& lines) {
  // The same lines again change nothing, which keeps an open result or a prepared statement alive.
  if (lines == sql_) return;
  CursorComponent()->SetActive(false);
  Unprepare();
  sql_ = lines;
  QueryChanged();
}

void TqrQuery::SetSQLText(std::string_view text) {
  std::vector<std::string> lines;
  size_t from = 0;
  while (from < text.size()) {
    size_t end = from;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
    lines.emplace_back(text.substr(from, end - from));
    // A CR LF pair counts as one break, a lone CR or LF also as one. "a\r\nb\n" gives the lines
    // "a" and "b"; the final break adds no empty line.
    if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
    from = end + 1;
  }
  SetSQL(lines);
}

std::string TqrQuery::SQLText() const {
  std::string text;
  for (const std::string& line : sql_) text += line + "\r\n";
  return text;
}

void TqrQuery::QueryChanged() {
  const std::string sql = SQLText();
  // While loading, only the engine's text is built and the parameter list is left alone, as
  // rebuilding it here would replace the parameters already there.
  if (IsLoading()) {
    text_ = paramCheck_ ? qrSubstituteSqlParams(sql, nullptr) : sql.substr(0, sql.find('\0'));
    return;
  }
  CursorComponent()->SetActive(false);
  Unprepare();
  if (paramCheck_) {
    std::vector<std::string> names;
    text_ = qrSubstituteSqlParams(sql, &names);
    TParams made;
    for (std::string& name : names) made.Add(TParam(std::move(name), ftUnknown, ptUnknown));
    // The new list comes from the text alone, with unknown types. Values are carried over from the
    // old list before it is replaced, so editing the SQL does not lose what was set for parameters
    // that remain.
    made.AssignValues(Params());
    Params() = std::move(made);
  } else {
    text_ = sql.substr(0, sql.find('\0'));
  }
  DataEvent(dePropertyChange, 0);
}

void TqrQuery::GetStatementText(uint8_t& kind, std::string& text) {
  kind = 0;
  // Hands out the converted text with its "?" marks, not the lines the user set.
  text = text_;
}

void TqrQuery::PSSetCommandText(std::string_view text) {
  if (!text.empty()) SetSQLText(text);
}

// The one table a SELECT reads (FROM NAME [alias] and nothing joined);
// empty otherwise.
std::string TqrQuery::PSGetTableName() {
  const std::vector<SqlWord> words = SqlWords(SQLText());
  if (words.empty() || !IsKeyword(words[0], "SELECT")) return {};
  // Only a FROM outside all brackets counts: in "SELECT (SELECT MAX(x) FROM b) FROM a" the inner
  // one is met at depth 1 and skipped, and the result is a.
  int depth = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    if (!words[i].Quoted && words[i].Text == "(") ++depth;
    else if (!words[i].Quoted && words[i].Text == ")") --depth;
    else if (depth == 0 && IsKeyword(words[i], "FROM")) {
      if (i + 1 >= words.size() || (!words[i + 1].Quoted && words[i + 1].Text == "(")) return {};
      const std::string name = words[i + 1].Text;
      // A comma or JOIN means more than one table, so no name is given. The search stops at the
      // next clause, because commas in a later ORDER BY list say nothing about tables.
      for (size_t j = i + 2; j < words.size(); ++j) {
        const SqlWord& w = words[j];
        if (IsKeyword(w, "WHERE") || IsKeyword(w, "ORDER") || IsKeyword(w, "GROUP") || IsKeyword(w, "HAVING") ||
            IsKeyword(w, "UNION") || (!w.Quoted && w.Text == ";"))
          break;
        if (IsKeyword(w, "JOIN") || (!w.Quoted && w.Text == ",")) return {};
      }
      return name;
    }
  }
  return {};
}

// The ORDER BY list as an index definition: names (a position names the
// result's field there), descending ones listed again in DescFields.
std::optional<TqrIndexDataSet::IndexDef> TqrQuery::PSGetDefaultOrder() {
  const std::vector<SqlWord> words = SqlWords(SQLText());
  size_t at = words.size();
  int depth = 0;
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    // Runs through the whole text without stopping at the first match, so the last ORDER BY
    // outside brackets is used and those in subqueries are passed over.
    if (!words[i].Quoted && words[i].Text == "(") ++depth;
    else if (!words[i].Quoted && words[i].Text == ")") --depth;
    else if (depth == 0 && IsKeyword(words[i], "ORDER") && IsKeyword(words[i + 1], "BY")) at = i + 2;
  }
  if (at >= words.size()) return std::nullopt;
  TqrIndexDataSet::IndexDef def;
  std::string field;
  auto finish = [&](bool descending) {
    // A list entry that gave no name is dropped instead of being added as an empty field.
    if (field.empty()) return;
    def.Fields.push_back(field);
    if (descending) def.DescFields.push_back(field);
    field.clear();
  };
  bool descending = false;
  for (size_t i = at; i < words.size(); ++i) {
    const SqlWord& w = words[i];
    if (!w.Quoted && (w.Text == ";" || IsKeyword(w, "UNION"))) break;
    if (!w.Quoted && w.Text == ",") {
      finish(descending);
      descending = false;
    } else if (IsKeyword(w, "DESC") || IsKeyword(w, "DESCENDING")) {
      descending = true;
    } else if (IsKeyword(w, "ASC") || IsKeyword(w, "ASCENDING")) {
      descending = false;
    } else if (field.empty()) {
      field = w.Text;
      const auto digit = [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)) != 0; };
      // An unquoted number is a position counted from 1, while Fields counts from 0: "2" names
      // Fields(1). With two fields, "3" is out of range and leaves the name empty. A quoted "2" is
      // an ordinary column name.
      if (!w.Quoted && !field.empty() && std::all_of(field.begin(), field.end(), digit)) {
        const long position = std::strtol(field.c_str(), nullptr, 10);
        field = position >= 1 && position <= FieldCount() ? Fields(static_cast<int32_t>(position - 1))->FieldName
                                                          : std::string();
      } else if (const size_t dot = field.rfind('.'); !w.Quoted && dot != std::string::npos) {
        // Only the part after the last dot is kept, so T.Name becomes Name. A quoted name keeps
        // its dots, since there they belong to the name.
        field = field.substr(dot + 1);
      }
    }
  }
  // No comma follows the last entry, so it has to be added here.
  finish(descending);
  if (def.Fields.empty()) return std::nullopt;
  // The index as a whole is descending only if each field is. "a DESC, b" lists a in DescFields
  // but leaves this false.
  def.Descending = def.DescFields.size() == def.Fields.size();
  return def;
}

}  // namespace qr
