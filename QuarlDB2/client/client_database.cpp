// The client database and transaction context components.
#include "client/client_database.h"
#include "client/qrdb.h"
#include "dictionary/table_names.h"
#include "foundation/qrllErrors.h"
#include <algorithm>
#include <cctype>

namespace qr {

namespace {

// Cuts every character up to the space at both ends, tabs and line breaks included; the unsigned
// cast keeps bytes from 128 up out of that test. " db\t" gives "db", and blanks alone give an
// empty view. The result points into the argument's text, so it must not outlive it.
std::string_view TrimBlanks(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

}  // namespace

// --- TqrSessionOwnedDataAccessStateComponent ----------------------------------

void TqrSessionOwnedDataAccessStateComponent::AfterConstruction() {
  TqrDataAccessStateComponent::AfterConstruction();
  // A component still being loaded waits for Loaded, so that a session set during loading is not
  // preceded by the default one.
  if (!IsLoading()) ResolveSession();
}

void TqrSessionOwnedDataAccessStateComponent::Loaded() {
  TqrDataAccessStateComponent::Loaded();
  ResolveSession();
}

// The owner must be inactive for a real change, while setting the same session again is allowed at
// any time. The link to the session is what brings the notice of its destruction to
// HandleNotification.
void TqrSessionOwnedDataAccessStateComponent::ChangeSession(TqrBaseSession* session) {
  if (session == session_) return;
  CheckInactive();
  if (session_) UnlinkFrom(session_);
  session_ = session;
  if (session_) LinkTo(session_);
}

void TqrSessionOwnedDataAccessStateComponent::SetSession(TqrBaseSession* session) { ChangeSession(session); }

void TqrSessionOwnedDataAccessStateComponent::ResolveSession() {
  // Only fills a gap: a session that is already set stays.
  if (!session_) SetSession(qrGetDefaultSession());
}

void TqrSessionOwnedDataAccessStateComponent::SetTimeout(int32_t value) {
  if (value == timeout_) return;
  timeout_ = value;
  TimeoutChanged();
}

void TqrSessionOwnedDataAccessStateComponent::CheckSession() {
  if (!session_) RaiseErrorRes("No owning session");
}

// A negative value means inherit: from the session if there is one, otherwise the default
// constant. Zero counts as a value of its own and is not inherited.
int32_t TqrSessionOwnedDataAccessStateComponent::GetEffectiveTimeout() const {
  if (timeout_ >= 0) return timeout_;
  return session_ ? session_->GetEffectiveTimeout() : qrDefaultSessionTimeoutMs;
}

void TqrSessionOwnedDataAccessStateComponent::HandleNotification(TqrComponent* sender, uint8_t action, void* data) {
  if (action == qrnaDestroying && sender && sender == static_cast<TqrComponent*>(session_)) {
    // Deactivation comes while session_ is still set, because stopping may need it; only then is
    // the pointer dropped.
    Deactivate();
    session_ = nullptr;
  }
  TqrDataAccessStateComponent::HandleNotification(sender, action, data);
}

void TqrSessionOwnedDataAccessStateComponent::DoActivate() {
  TqrDataAccessStateComponent::DoActivate();
  CheckSession();
}

// --- TqrTransContext ----------------------------------------------------------

void TqrTransContext::BeforeDestruction() {
  // The session must not be left pointing at a destroyed context.
  if (Session() && Session()->GetDefaultTransContext() == this) Session()->SetDefaultTransContext(nullptr);
  TqrSessionOwnedDataAccessStateComponent::BeforeDestruction();
}

bool TqrTransContext::GetDefault() const { return Session() && Session()->GetDefaultTransContext() == this; }

// Passing false clears the session's default only if this context holds it, so another context's
// place is not disturbed. Without a session the call does nothing.
void TqrTransContext::SetDefault(bool value) {
  if (!Session()) return;
  if (value)
    Session()->SetDefaultTransContext(this);
  else if (Session()->GetDefaultTransContext() == this)
    Session()->SetDefaultTransContext(nullptr);
}

void TqrTransContext::TimeoutChanged() {
  // Before the engine context exists there is nothing to tell; DoStart passes the time-out in
  // force at that moment.
  if (engineContext_) engineContext_->SetTimeout(static_cast<uint32_t>(GetEffectiveTimeout()));
}

// Besides the base's bookkeeping, keeps databases_ as the list of linked databases, each at most
// once. The type test has to come before the cast, as components of other kinds link here too.
void TqrTransContext::AddNotifyLink(TqrComponent* component) {
  TqrSessionOwnedDataAccessStateComponent::AddNotifyLink(component);
  if (component->Is<TqrDatabase>()) {
    auto* d = static_cast<TqrDatabase*>(component);
    if (std::find(databases_.begin(), databases_.end(), d) == databases_.end()) databases_.push_back(d);
  }
}

void TqrTransContext::RemoveNotifyLink(TqrComponent* component) {
  if (component->Is<TqrDatabase>())
    databases_.erase(std::remove(databases_.begin(), databases_.end(), static_cast<TqrDatabase*>(component)),
                     databases_.end());
  TqrSessionOwnedDataAccessStateComponent::RemoveNotifyLink(component);
}

void TqrTransContext::DoStart() {
  TqrSessionOwnedDataAccessStateComponent::DoStart();
  // The session must exist and be started before its engine session is asked for a context.
  CheckSession();
  Session()->CheckStarted();
  CheckErrorCode(Session()->EngineSession()->TransContextCreate(engineContext_,
                                                                static_cast<uint32_t>(GetEffectiveTimeout())));
}

void TqrTransContext::DoStop() {
  TqrSessionOwnedDataAccessStateComponent::DoStop();
  if (engineContext_) TqrAbstractServerObject::SafeFree(engineContext_);
  // The null tells TimeoutChanged that no engine context is left to update.
  engineContext_ = nullptr;
}

// --- TqrDatabase --------------------------------------------------------------

void TqrDatabase::BeforeDestruction() {
  if (Session() && Session()->GetDefaultDatabase() == this) Session()->SetDefaultDatabase(nullptr);
  TqrSessionOwnedDataAccessStateComponent::BeforeDestruction();
}

bool TqrDatabase::DependsOn(TqrComponent* component) const {
  return TqrSessionOwnedDataAccessStateComponent::DependsOn(component) ||
         (component && component == static_cast<TqrComponent*>(transContext_));
}

void TqrDatabase::HandleNotification(TqrComponent* sender, uint8_t action, void* data) {
  // Same order as for a lost session: the database stops while the context pointer still stands,
  // then forgets it. The base then handles the case of the session going.
  if (action == qrnaDestroying && sender && sender == static_cast<TqrComponent*>(transContext_)) {
    Deactivate();
    transContext_ = nullptr;
  }
  TqrSessionOwnedDataAccessStateComponent::HandleNotification(sender, action, data);
}

// A context brings its session along. transContext_ is assigned before SetSession is called, so
// SetSession finds a context whose session matches and does not call back here; that ends the
// mutual calls between the two setters.
void TqrDatabase::SetTransContext(TqrTransContext* context) {
  if (context == transContext_) return;
  CheckInactive();
  if (transContext_) UnlinkFrom(transContext_);
  transContext_ = context;
  if (transContext_) {
    LinkTo(transContext_);
    if (transContext_->Session()) SetSession(transContext_->Session());
  }
}

// An implicit database ignores the call without an error. For others, a context of another session
// cannot stay: moving from session S to T replaces a context of S by T's default context, or by
// none if T has no default.
void TqrDatabase::SetSession(TqrBaseSession* session) {
  if (implicit_) return;
  ChangeSession(session);
  if (Session() && (!transContext_ || transContext_->Session() != Session()))
    SetTransContext(Session()->GetDefaultTransContext());
}

// The base may leave an existing session in place, so the missing context is filled in here
// separately.
void TqrDatabase::ResolveSession() {
  TqrSessionOwnedDataAccessStateComponent::ResolveSession();
  if (Session() && !transContext_) SetTransContext(Session()->GetDefaultTransContext());
}

void TqrDatabase::SetAliasName(std::string_view value) {
  std::string_view v = TrimBlanks(value);
  // A value the comparison takes as the same text only updates the stored spelling, which is
  // allowed even while the database is active.
  if (qrSameText(v, aliasName_)) {
    aliasName_ = v;
    return;
  }
  if (implicit_) RaiseErrorRes("AliasName can't be changed for an implicit database");
  CheckInactive();
  aliasName_ = v;
  // Name and path exclude each other, but an empty name leaves the path alone, so clearing one
  // does not lose the other.
  if (!aliasName_.empty()) aliasPath_.clear();
}

void TqrDatabase::SetAliasPath(std::string_view value) {
  std::string v(TrimBlanks(value));
  // One trailing separator is dropped, so "D:\data\" is stored as "D:\data". "C:\" becomes "C:"
  // and gets its backslash back on the next line, because a bare drive letter means the current
  // directory of that drive, not its root.
  if (!v.empty() && (v.back() == '\\' || v.back() == '/')) v.pop_back();
  if (v.size() == 2 && std::isalpha(static_cast<unsigned char>(v[0])) && v[1] == ':') v += '\\';
  if (qrSameText(v, aliasPath_)) {
    aliasPath_ = v;
    return;
  }
  if (implicit_) RaiseErrorRes("AliasName can't be changed for an implicit database");
  CheckInactive();
  aliasPath_ = v;
  if (!aliasPath_.empty()) aliasName_.clear();
}

void TqrDatabase::SetReadOnly(bool value) {
  if (value == readOnly_) return;
  CheckInactive();
  readOnly_ = value;
}

// The flag is used only when DoStart opens the database, so it may not change while active; a
// caller deactivates, sets it and activates again.
void TqrDatabase::SetExclusive(bool value) {
  if (value == exclusive_) return;
  CheckInactive();
  exclusive_ = value;
}

bool TqrDatabase::GetDefault() const { return Session() && Session()->GetDefaultDatabase() == this; }

void TqrDatabase::SetDefault(bool value) {
  if (!Session()) return;
  if (value)
    Session()->SetDefaultDatabase(this);
  else if (Session()->GetDefaultDatabase() == this)
    Session()->SetDefaultDatabase(nullptr);
}

// Updates the open engine database, if any; one opened later gets the value in DoStart. Cursors
// without a dataset are passed over.
void TqrDatabase::TimeoutChanged() {
  if (database_) database_->SetTimeout(static_cast<uint32_t>(GetEffectiveTimeout()));
  // Datasets that inherit their time-out follow.
  for (TqrCursor* c : cursors_)
    if (c->DataSet()) c->DataSet()->SetTimeout(c->DataSet()->Timeout());
}

// Keeps cursors_ in step with the links, without duplicates, for TimeoutChanged to walk.
void TqrDatabase::AddNotifyLink(TqrComponent* component) {
  TqrSessionOwnedDataAccessStateComponent::AddNotifyLink(component);
  if (component->Is<TqrCursor>() &&
      std::find(cursors_.begin(), cursors_.end(), static_cast<TqrCursor*>(component)) == cursors_.end())
    cursors_.push_back(static_cast<TqrCursor*>(component));
}

void TqrDatabase::RemoveNotifyLink(TqrComponent* component) {
  if (component->Is<TqrCursor>())
    cursors_.erase(std::remove(cursors_.begin(), cursors_.end(), static_cast<TqrCursor*>(component)), cursors_.end());
  TqrSessionOwnedDataAccessStateComponent::RemoveNotifyLink(component);
}

void TqrDatabase::DoActivate() {
  TqrSessionOwnedDataAccessStateComponent::DoActivate();
  // The base call has already checked the session; here at least one way to locate the database is
  // required.
  if (aliasName_.empty() && aliasPath_.empty()) RaiseErrorRes("AliasName or AliasPath must be specified");
}

void TqrDatabase::DoStart() {
  TqrSessionOwnedDataAccessStateComponent::DoStart();
  // Without a context, null is passed on to the engine.
  TqrAbstractTransContext* context = transContext_ ? transContext_->EngineTransContext() : nullptr;
  Session()->CheckStarted();
  TqrAbstractSession* session = Session()->EngineSession();
  // A name takes precedence over a path, though the setters leave only one of them filled.
  const bool byName = !aliasName_.empty();
  CheckErrorCode(session->DatabaseOpen(database_, byName ? "Name" : "Path", byName ? aliasName_ : aliasPath_, context,
                                       readOnly_ ? omReadOnly : omReadWrite, exclusive_ ? smExclusive : smShared,
                                       static_cast<uint32_t>(GetEffectiveTimeout())));
}

void TqrDatabase::DoStop() {
  TqrSessionOwnedDataAccessStateComponent::DoStop();
  if (database_) TqrAbstractServerObject::SafeFree(database_);
  database_ = nullptr;
}

void TqrDatabase::TransactionStart(bool snapshot) {
  CheckStarted();
  CheckErrorCode(database_->TransactionStart(FailSafe, snapshot));
}

// Starts a transaction limited to the given tables. Each must be open, because the engine is
// handed their cursors; the index in the error message counts from 0, so the first table is
// reported as 0.
void TqrDatabase::TransactionStartWith(const std::vector<TqrTable*>& tables, bool snapshot) {
  CheckStarted();
  std::vector<TqrAbstractCursor*> cursors;
  for (size_t i = 0; i < tables.size(); ++i) {
    if (!tables[i]->Active())
      RaiseErrorResFmt("Table %d (%s) must be active", {static_cast<int32_t>(i), tables[i]->TableName()});
    cursors.push_back(tables[i]->EngineCursor());
  }
  CheckErrorCode(database_->TransactionStartWith(FailSafe, snapshot, cursors));
}

void TqrDatabase::Commit() {
  CheckStarted();
  CheckErrorCode(database_->TransactionCommit());
}

void TqrDatabase::Rollback() {
  CheckStarted();
  CheckErrorCode(database_->TransactionRollback());
}

// Answers false for a database that is not open instead of raising, which lets clean-up code ask
// before it rolls back. The engine's "no transaction" code is an answer here and not an error;
// other codes are raised. Level 0 already counts as being in a transaction.
bool TqrDatabase::InTransaction() {
  if (!database_) return false;
  int32_t level = -1;
  int32_t code = database_->TransactionGetLevel(level);
  if (code == qrErrNoTransaction) return false;
  CheckErrorCode(code);
  return level >= 0;
}

// Bad arguments and engine failures come back as codes, but CheckStarted can still throw.
// CreateTable is the same call with the code turned into an exception.
int32_t TqrDatabase::CreateTableResult(bool overwrite, std::string_view tableName, uint8_t tableKind,
                                       TqrDataDictionary* dictionary, std::string_view password) {
  if (!dictionary) return qrErrInvalidParameter;
  if (tableName.empty()) return qrErrInvalidTableName;
  CheckStarted();
  return database_->TableBuild(overwrite, tableName, password, dictionary, static_cast<TqrTableScope>(tableKind),
                               false);
}

void TqrDatabase::CreateTable(bool overwrite, std::string_view tableName, uint8_t tableKind,
                              TqrDataDictionary* dictionary, std::string_view password) {
  CheckErrorCode(CreateTableResult(overwrite, tableName, tableKind, dictionary, password));
}

int32_t TqrDatabase::RestructureTableResult(std::string_view tableName, std::string_view password,
                                            TqrBaseTableMapperDescriptor* mapper, TqrDataDictionary* dictionary,
                                            TqrAbstractTaskInfo*& task) {
  // Cleared before the first return, so a caller sees null and not an old pointer when the call is
  // refused early.
  task = nullptr;
  if (tableName.empty()) return qrErrInvalidTableName;
  if (!dictionary) return qrErrInvalidParameter;
  CheckStarted();
  return database_->TableRestructure(tableName, password, dictionary, mapper, task);
}

// The returned task belongs to the caller, who has to free it, as the index rebuild of the backup
// controller does. It may be null even on success, so test it before polling.
TqrAbstractTaskInfo* TqrDatabase::RestructureTable(std::string_view tableName, std::string_view password,
                                                   TqrBaseTableMapperDescriptor* mapper,
                                                   TqrDataDictionary* dictionary) {
  TqrAbstractTaskInfo* task = nullptr;
  CheckErrorCode(RestructureTableResult(tableName, password, mapper, dictionary, task));
  return task;
}

int32_t TqrDatabase::PackTable(std::string_view tableName, std::string_view password, TqrAbstractTaskInfo*& task) {
  task = nullptr;
  if (tableName.empty()) return qrErrInvalidTableName;
  CheckStarted();
  return database_->TablePack(tableName, password, task);
}

void TqrDatabase::EmptyTable(std::string_view tableName, std::string_view password) {
  // An empty name is an error here, whereas DeleteTable treats it as nothing to do.
  if (tableName.empty()) RaiseError(qrErrInvalidTableName);
  CheckStarted();
  CheckErrorCode(database_->TableEmpty(tableName, password));
}

void TqrDatabase::DeleteTable(std::string_view tableName, std::string_view password) {
  if (tableName.empty()) return;
  CheckStarted();
  int32_t code = database_->TableDelete(tableName, password);
  // A table that is already gone counts as deleted, so the call can be repeated.
  if (code != qrErrNoSuchTable) CheckErrorCode(code);
}

// An empty name is simply absent, while a malformed one raises an error before the engine is
// asked.
bool TqrDatabase::TableExists(std::string_view tableName, std::string_view password) {
  if (tableName.empty()) return false;
  CheckErrorCode(qrValidateQualifiedTableName(tableName, false, false));
  CheckStarted();
  bool exists = false;
  CheckErrorCode(database_->TableExists(tableName, password, exists, false));
  return exists;
}

void TqrDatabase::GetTableNames(TqrStrings* list) {
  if (!list) RaiseError(qrErrInvalidParameter);
  // Emptied before the engine is asked, so old names do not survive a failed call.
  list->clear();
  CheckStarted();
  CheckErrorCode(database_->TableGetList(*list));
}

std::string TqrDatabase::GetPath() {
  CheckStarted();
  std::string path;
  CheckErrorCode(database_->GetPath(path));
  return path;
}

// An active database exists by definition, and an alias name is looked up in the session without
// opening anything. A path is tested by opening and closing the database, so here false means that
// it could not be opened, for whatever reason.
bool TqrDatabase::Exists() {
  if (GetActive()) return true;
  if (!Session()) return false;
  if (!aliasName_.empty()) return Session()->IsAlias(aliasName_);
  try {
    Activate();
    Deactivate();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace qr
