// The dictionary's SQL filter and CHECK statements over SqlRowEvaluator.
#include "contract/cursor_contract.h"
#include "contract/server_object.h"
#include "contract/sql_server_host.h"
#include "dictionary/index_descriptors.h"
#include "foundation/platform_exceptions.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrllWideString.h"
#include "sql/eval/qrsqlEngine.h"
#include "sql/proxy/qrsqlProxies.h"
#include "sql/tree/qrSqlCondExp.h"
#include <memory>
#include <string>

namespace qr {

namespace {

constexpr std::string_view kStandAloneExpected = "Stand-alone SQL statement expected";

template <class Statement>
int32_t ResolveRecordName(void* self, std::string_view name, TqrFieldType& type, uint32_t& locale,
                          int32_t& decimals, int32_t& units) {
  TqrLocaleDescriptor* descriptor = nullptr;
  int32_t index = static_cast<Statement*>(self)->ResolveName(name, type, units, decimals, descriptor);
  locale = descriptor ? descriptor->GetLocale() : 0;
  return index;
}

template <class Statement>
void RecordValue(void* self, int32_t index, Variant& value) {
  static_cast<Statement*>(self)->GetValue(index, value);
}

// The effective options of a server object: its own, else inherited along
// its parents.  The inner lookup is used, since a filter or rule may be
// created and evaluated while the session lock is held.
class ServerObjectOptions : public TqrSqlOptionSource {
 public:
  explicit ServerObjectOptions(TqrExtendableServerObject* object) : object_(object) {}
  bool GetOption(std::string_view name, std::string& value) const override {
    return object_->OptionFindEffective(name, value) == 0;
  }

 private:
  TqrExtendableServerObject* object_;
};

// Options of the object behind a cursor interface; null when it is no
// server object (a test double, a client-side table).
template <class Interface>
std::unique_ptr<TqrSqlOptionSource> OptionsOf(Interface* cursor) {
  auto* object = dynamic_cast<TqrExtendableServerObject*>(cursor);
  return object ? std::make_unique<ServerObjectOptions>(object) : nullptr;
}

// The SQL engine's defaults for the database proxies it makes: the system
// default locale and the persistent routine dictionary.
constexpr uint32_t kProxyLocale = 2048;
constexpr int32_t kProxyDictionaryMode = 0;

// The proxy of the database behind a cursor of an engine that serves the
// SQL proxies (the one its statements use, made when none is attached yet),
// so that what the condition names beyond the record reaches that
// database; null for other cursors.
template <class Interface>
TqrSqlDatabaseProxy* DatabaseProxyOf(Interface* source) {
  auto* cursor = dynamic_cast<TqrAbstractCursor*>(source);
  if (cursor == nullptr || cursor->GetDatabase() == nullptr || qrSqlHostOf(cursor->GetDatabase()) == nullptr)
    return nullptr;
  return TqrSqlDatabaseProxyExtender::GetProxy(cursor->GetDatabase(), kProxyLocale, kProxyDictionaryMode);
}

}  // namespace

void TqrSqlFilterStatement::Create(IqrFieldsSource* source, const TqrWideString& condition) {
  TqrBaseSqlFilterStatement::Create(source, condition);
  try {
    evaluator_ = std::make_unique<SqlRowEvaluator>(std::u16string_view(condition), std::vector<SqlRowField>{});
  } catch (const Exception& e) {
    if (std::string_view(e.what()) != kStandAloneExpected) throw;
    throw EqrSqlFilterEngineException(qrErrInvalidParameter,
                                      "The statement \"" + qrWideToUtf8(condition) +
                                          "\" cannot be used as a stand-alone SQL filter statement");
  }
  evaluator_->UseRecordHooks(&ResolveRecordName<TqrSqlFilterStatement>, &RecordValue<TqrSqlFilterStatement>, this);
  options_ = OptionsOf(source);
  evaluator_->SetOptions(options_.get());
  if (TqrSqlDatabaseProxy* database = DatabaseProxyOf(source)) evaluator_->SetDatabase(database);
  evaluator_->Prepare();
}

bool TqrSqlFilterStatement::Evaluate() { return evaluator_ && evaluator_->Evaluate({}) == qrSqlTrue; }

void TqrSqlCheckStatement::Create(TqrFieldsDescriptor& fields, TqrFieldDescriptor* field, IqrRuleCursor* cursor,
                                  const TqrWideString& condition) {
  TqrBaseSqlCheckStatement::Create(fields, field, cursor, condition);
  evaluator_ = std::make_unique<SqlRowEvaluator>(std::u16string_view(condition), std::vector<SqlRowField>{});
  evaluator_->UseRecordHooks(&ResolveRecordName<TqrSqlCheckStatement>, &RecordValue<TqrSqlCheckStatement>, this);
  options_ = OptionsOf(cursor);
  evaluator_->SetOptions(options_.get());
  if (TqrSqlDatabaseProxy* database = DatabaseProxyOf(cursor)) evaluator_->SetDatabase(database);
  evaluator_->Prepare();
}

bool TqrSqlCheckStatement::Evaluate() {
  if (!evaluator_) return true;
  evaluator_->Context().RecordState = HasOldRecord() ? 2 : 1;
  return evaluator_->Evaluate({}) != qrSqlFalse;
}

void qrInstallSqlRuleStatements() {
  qrSqlSetCheckReferenceQuestion(&qrSqlCheckReferences);
  if (!TqrBaseSqlFilterStatement::GetStatementClass())
    TqrBaseSqlFilterStatement::SetStatementClass(&TqrSqlFilterStatement::StaticClass());
  if (!TqrBaseSqlCheckStatement::GetStatementClass())
    TqrBaseSqlCheckStatement::SetStatementClass(&TqrSqlCheckStatement::StaticClass());
}

void qrUninstallSqlRuleStatements() {
  qrSqlSetCheckReferenceQuestion(nullptr);
  if (TqrBaseSqlCheckStatement::GetStatementClass() == &TqrSqlCheckStatement::StaticClass())
    TqrBaseSqlCheckStatement::SetStatementClass(nullptr);
  if (TqrBaseSqlFilterStatement::GetStatementClass() == &TqrSqlFilterStatement::StaticClass())
    TqrBaseSqlFilterStatement::SetStatementClass(nullptr);
}

}  // namespace qr
