// The table proxy's index questions for the schema statements: free index
// names, the primary key, index lookup by name.
#include "dictionary/default_value_descriptors.h"
#include "dictionary/validation_descriptors.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllUtils.h"
#include "foundation/qrllWideString.h"
#include "mapping/qrsdRecordMapperDescriptor.h"
#include "mapping/qrsdTableMapperDescriptor.h"
#include "sql/proxy/qrsqlProxies.h"
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace qr {

std::string TqrSqlTableProxy::MakeIndexName(const std::string& prefix) {
  for (int64_t n = 0;; ++n) {
    std::string name = prefix + std::to_string(n);
    if (!IndexExists(name)) return name;
  }
}

TqrIndexDescriptor* TqrSqlTableProxy::FindIndexDescriptor(std::string_view name) {
  TqrMainIndicesDescriptor* indices = Indices();
  if (!indices) return nullptr;
  const int32_t n = indices->GetIndexNumber(name);
  return n >= 0 ? indices->GetIndex(n) : nullptr;
}

bool TqrSqlTableProxy::HasPrimaryKey() {
  const std::string name = GetDefaultIndexName();
  return !name.empty() && name != "Sequential Access Index";
}

std::string TqrSqlTableProxy::GetDefaultIndexName() {
  TqrMainIndicesDescriptor* indices = Indices();
  if (!indices) return {};
  const int32_t n = indices->GetDefaultIndex();
  return n >= 0 && n < indices->Count() ? indices->GetIndex(n)->GetName() : std::string();
}

// ---------------------------------------------------------------------------
// Restructures

TqrFieldDescriptor* TqrSqlTableProxy::ColumnOf(TqrDataDictionary& dictionary, const std::string& name) {
  TqrFieldsDescriptor* fields = dictionary.GetFieldsDescriptor();
  const int32_t n = fields->FieldIndex(name);
  if (n < 0) throw EqrSqlTableProxyException(qrErrInvalidFieldName, "Column %s not found in table", {name});
  return fields->GetField(n);
}

int32_t TqrSqlTableProxy::Restructure(bool mapBefore, const std::function<void(TqrDataDictionary&)>& change,
                                      const std::vector<std::pair<std::string, std::string>>& renames) {
  qrOwned<TqrDataDictionary> copy(qrNewDataDictionary());
  copy->Assign(*Dictionary());
  qrOwned<TqrTableMapperDescriptor> mapper(create<TqrTableMapperDescriptor>());
  auto map = [&] { mapper->BuildDefaultMapping(*Dictionary(), *copy, TqrDataLossAction::dlaFail); };
  if (mapBefore) map();
  change(*copy);
  if (!mapBefore) map();
  if (!renames.empty()) {
    auto* record = dynamic_cast<TqrRecordMapperDescriptor*>(mapper->RecordMapping());
    if (!record) throw EqrSqlTableProxyException(qrErrInvalidParameter, "The mapping has no record part");
    for (const auto& [from, to] : renames)
      if (!record->FindMapping(to)) record->AddFieldMapping(from, to, TqrDataLossAction::dlaFail);
  }
  TqrAbstractDatabase* database = cursor_->GetDatabase();
  activeSort_ = nullptr;
  sortIndices_.clear();
  CloseCursor();
  TqrAbstractTaskInfo* task = nullptr;
  int32_t r = database->TableRestructure(tableName_, "", copy.get(), mapper.get(), task);
  if (r != 0 || !task) return r != 0 ? r : qrErrNotSupported;
  bool finished = false;
  TqrTaskStatus status;
  while (!finished) {
    r = task->GetStatus(finished, status);
    if (r != 0) break;
    if (!finished) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  int32_t result = 0;
  if (r == 0) std::memcpy(&result, status.Bytes + 20, sizeof result);
  TqrAbstractServerObject::SafeFree(task);
  return r != 0 ? r : result;
}

int32_t TqrSqlTableProxy::AddCheckConstraint(const std::string& name, const std::u16string& expression) {
  const int32_t r = Restructure(true, [&](TqrDataDictionary& d) {
    TqrFieldsDescriptor* fields = d.GetFieldsDescriptor();
    TqrFieldsValidationsDescriptor* rules = fields->GetValidationsDescriptor();
    if (!rules) rules = fields->CreateValidationsDescriptor(TqrFieldsValidationsDescriptor::StaticClass());
    auto* check = static_cast<TqrSqlCheckValidationDescriptor*>(rules->AddValidation(
        name.empty() ? "$SQL$DEFAULTCHECK" : name, &TqrSqlCheckValidationDescriptor::StaticClass()));
    check->SetApplyAt(qrApplyAtServer);
    check->SetCheckCondition(expression);
    check->SetErrorMessage("CHECK CONSTRAINT \"" + qrWideToUtf8(expression) + "\" failed");
  });
  if (r != 0) throw EqrSqlTableProxyException(r);
  return r;
}

bool TqrSqlTableProxy::DropCheckConstraint(const std::string& name) {
  TqrFieldsValidationsDescriptor* rules = Dictionary()->GetFieldsDescriptor()->GetValidationsDescriptor();
  int32_t last = -1;
  for (int32_t i = 0; rules && i < rules->Count(); ++i)
    if (qrSameText(rules->GetValidation(i)->GetName(), name)) last = i;
  if (last < 0) return false;
  const int32_t r = Restructure(true, [&](TqrDataDictionary& d) {
    d.GetFieldsDescriptor()->GetValidationsDescriptor()->RemoveValidation(last);
  });
  if (r != 0) throw EqrSqlTableProxyException(r);
  return true;
}

int32_t TqrSqlTableProxy::DropColumn(const std::string& name) {
  const int32_t n = ColumnOf(*Dictionary(), name)->GetNumber();
  return Restructure(false, [&](TqrDataDictionary& d) { d.GetFieldsDescriptor()->RemoveField(n); });
}

int32_t TqrSqlTableProxy::RenameColumn(const std::string& oldName, const std::string& newName) {
  ColumnOf(*Dictionary(), oldName);
  return Restructure(false, [&](TqrDataDictionary& d) { ColumnOf(d, oldName)->SetName(newName); },
                     {{oldName, newName}});
}

int32_t TqrSqlTableProxy::SetRequired(const std::string& name, bool required) {
  if (ColumnOf(*Dictionary(), name)->fdRequired == required) return 0;
  return Restructure(false, [&](TqrDataDictionary& d) { ColumnOf(d, name)->fdRequired = required; });
}

int32_t TqrSqlTableProxy::DropDefault(const std::string& name) {
  if (!ColumnOf(*Dictionary(), name)->GetDefaultValueDescriptor()) return 0;
  return Restructure(false, [&](TqrDataDictionary& d) { ColumnOf(d, name)->RemoveDefaultValue(); });
}

int32_t TqrSqlTableProxy::SetDefaultConstant(const std::string& name, const Variant& value) {
  ColumnOf(*Dictionary(), name);
  return Restructure(false, [&](TqrDataDictionary& d) {
    TqrFieldDescriptor* f = ColumnOf(d, name);
    f->RemoveDefaultValue();
    static_cast<TqrConstDefaultValueDescriptor*>(
        f->CreateDefaultValueDescriptor(TqrConstDefaultValueDescriptor::StaticClass()))
        ->SetValue(value);
  });
}

int32_t TqrSqlTableProxy::SetColumnDescription(const std::string& name, const std::string& text) {
  ColumnOf(*Dictionary(), name);
  return Restructure(false, [&](TqrDataDictionary& d) { ColumnOf(d, name)->SetDescription(text); });
}

int32_t TqrSqlTableProxy::SetColumnsRequired(const std::vector<std::string>& names) {
  TqrFieldsDescriptor* fields = Dictionary()->GetFieldsDescriptor();
  bool changes = false;
  for (const std::string& n : names) {
    const int32_t i = fields->FieldIndex(n);
    if (i >= 0 && !fields->GetField(i)->fdRequired) changes = true;
  }
  if (!changes) return 0;
  const int32_t r = Restructure(true, [&](TqrDataDictionary& d) {
    for (const std::string& n : names) {
      const int32_t i = d.GetFieldsDescriptor()->FieldIndex(n);
      if (i >= 0) d.GetFieldsDescriptor()->GetField(i)->fdRequired = true;
    }
  });
  if (r != 0) throw EqrSqlDatabaseProxyException(r);
  return r;
}

}  // namespace qr
