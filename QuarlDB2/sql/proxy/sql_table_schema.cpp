// The table proxy's index questions for the schema statements: free index
// names, the primary key, index lookup by name.
#include "dictionary/default_value_descriptors.h"
#include "dictionary/qrsdDataDictionaryRefInt.h"
#include "dictionary/validation_descriptors.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllUtils.h"
#include "foundation/qrllWideString.h"
#include "foundation/qrsdConst.h"
#include "mapping/qrsdRecordMapperDescriptor.h"
#include "mapping/qrsdTableMapperDescriptor.h"
#include "sql/proxy/qrsqlProxies.h"
#include <algorithm>
#include <string>

namespace qr {

// Answers index questions about a table and changes its schema on behalf of the proxies. The
// lookups read the table's own dictionary, while column, default, check and foreign key changes
// pass a callback to Restructure. That method edits a copy of the dictionary, pairs old fields
// with new ones, closes the cursor and has the database rebuild the table. CreateIndex and
// DropIndex work on an index without a restructure. Foreign keys are written twice, as a reference
// in the detail table and a mirrored one in the master, and ResolveReferencedKey picks the
// referenced index. Some methods throw on a failed restructure and others return its code, which
// their callers must then check.
std::string TqrSqlTableProxy::MakeIndexName(const std::string& prefix) {
  // Counts up from 0 until a name is free: with prefix "IX" and both IX0 and IX1 present, the
  // result is IX2. The name is not reserved, so two calls without an index being added between
  // them give the same answer.
  for (int64_t n = 0;; ++n) {
    std::string name = prefix + std::to_string(n);
    if (!IndexExists(name)) return name;
  }
}

// Returns null both when the table has no index list and when the name is unknown, so callers
// cannot tell the two apart.
TqrIndexDescriptor* TqrSqlTableProxy::FindIndexDescriptor(std::string_view name) {
  TqrMainIndicesDescriptor* indices = Indices();
  if (!indices) return nullptr;
  const int32_t n = indices->GetIndexNumber(name);
  return n >= 0 ? indices->GetIndex(n) : nullptr;
}

// Judges by the name of the default index. A table whose default index is the sequential one, or
// which has no usable default, counts as having no primary key.
bool TqrSqlTableProxy::HasPrimaryKey() {
  const std::string name = GetDefaultIndexName();
  return !name.empty() && name != "Sequential Access Index";
}

std::string TqrSqlTableProxy::GetDefaultIndexName() {
  TqrMainIndicesDescriptor* indices = Indices();
  if (!indices) return {};
  const int32_t n = indices->GetDefaultIndex();
  // The default index number is checked against both ends of the list before it is used. With 3
  // indices, 0 to 2 give a name, while -1 or 3 give an empty string.
  return n >= 0 && n < indices->Count() ? indices->GetIndex(n)->GetName() : std::string();
}

// Looks the constraint up through the constraint names that the indices carry, using qrSameText.
// An empty name matches nothing, which keeps indices without a constraint from being found. A miss
// gives an empty string when silent is set and an exception otherwise.
std::string TqrSqlTableProxy::GetConstraintIndexName(const std::string& constraintName, bool silent) {
  TqrMainIndicesDescriptor* indices = Indices();
  for (int32_t i = 0; indices && !constraintName.empty() && i < indices->Count(); ++i)
    if (qrSameText(indices->GetIndex(i)->GetConstraintName(), constraintName)) return indices->GetIndex(i)->GetName();
  if (silent) return {};
  throw EqrSqlProxyException("No such constraint found:\"%s\"", {constraintName});
}

// Throws if a named unique constraint already covers exactly these fields in this order. An index
// on fields 1, 2 is a duplicate of the list 1, 2 but not of 2, 1.
void TqrSqlTableProxy::CheckUniqueConstraintDup(const std::vector<int32_t>& fieldNumbers) {
  TqrMainIndicesDescriptor* indices = Indices();
  for (int32_t i = 0; indices && i < indices->Count(); ++i) {
    TqrIndexDescriptor* index = indices->GetIndex(i);
    auto* key = dynamic_cast<TqrCompKeyDescriptor*>(index->GetKeyDescriptor());
    // Skips indices that cannot be the same constraint: keys that are not composite, allow
    // repeats, cover just part of the rows through a filter, carry no constraint name or have
    // another number of fields. A unique index without a constraint name therefore does not block
    // a new constraint. The equal count also keeps the indexing of fieldNumbers below within
    // range.
    if (!key || index->GetDuplicates() != 1 || key->HasKeyFilter() || index->GetConstraintName().empty() ||
        key->GetKeyFieldCount() != static_cast<int32_t>(fieldNumbers.size()))
      continue;
    bool same = true;
    for (int32_t k = 0; k < key->GetKeyFieldCount() && same; ++k)
      same = key->GetKeyField(k)->GetFieldNumber() == fieldNumbers[static_cast<size_t>(k)];
    if (same)
      throw EqrSqlTableProxyException(qrErrNameNotUnique,
                                      "Table %s already has a unique constraint with this set of columns",
                                      {tableName_});
  }
}

// Searches the dictionaries of the database's tables, this one included, for a reference that
// targets the index, and stops at the first hit. The referencing table's name is written just when
// the result is true, and an unknown index throws instead of giving false.
bool TqrSqlTableProxy::IsIndexReferenced(const std::string& indexName, std::string& referencing) {
  if (!FindIndexDescriptor(indexName))
    throw EqrSqlTableProxyException(qrErrNoSuchIndex, "Index descriptor for index \"%s\" not found", {indexName});
  if (!database_) return false;
  TqrStrings names;
  int32_t r = database_->Database()->TableGetList(names);
  if (r != 0) throw EqrSqlDatabaseProxyException(r);
  for (const std::string& name : names) {
    // Each dictionary is owned by its loop pass, so the descriptors taken from it below must not
    // be kept beyond that pass.
    qrOwned<TqrDataDictionary> d(qrNewDataDictionary());
    // DROP INDEX asks before it drops: a table that cannot be read might be
    // the one that refers, so refuse rather than guess.
    r = database_->Database()->TableGetDictionary(name, "", d.get());
    if (r != 0) throw EqrSqlDatabaseProxyException(r, "Table \"%s\" could not be opened", {name});
    TqrRefIntegrityDescriptor* refs = qrFindRefIntegrityDescriptor(*d);
    for (int32_t i = 0; refs && i < refs->Count(); ++i) {
      TqrReferenceDescriptor* ref = refs->GetReference(i);
      TqrBaseTargetCursorDescriptor* target = ref->GetTargetCursor();
      // A clone target means that the reference points back to the table holding it, so the name
      // of the table being read stands in for the target's name.
      const std::string targetTable =
          target->Is<TqrCloneTargetCursorDescriptor>() ? name : target->GetTargetTableName();
      // Both the table and the index name must agree, since different tables may have indices of
      // the same name.
      if (qrSameText(targetTable, tableName_) && qrSameText(ref->GetTargetIndexName(), indexName)) {
        referencing = name;
        return true;
      }
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Restructures

TqrFieldDescriptor* TqrSqlTableProxy::ColumnOf(TqrDataDictionary& dictionary, const std::string& name) {
  TqrFieldsDescriptor* fields = dictionary.GetFieldsDescriptor();
  const int32_t n = fields->FieldIndex(name);
  if (n < 0) throw EqrSqlTableProxyException(qrErrInvalidFieldName, "Column %s not found in table", {name});
  return fields->GetField(n);
}

// Runs one schema change as copy, map, edit and rebuild. The live dictionary is not edited here,
// so an exception from the change callback leaves the table as it was, with its cursor still open.
// The result is 0 on success or an error code. The cursor is closed by the time the rebuild
// starts, and this method does not open it again.
int32_t TqrSqlTableProxy::Restructure(bool mapBefore, const std::function<void(TqrDataDictionary&)>& change,
                                      const std::vector<std::pair<std::string, std::string>>& renames) {
  qrOwned<TqrDataDictionary> copy(qrNewDataDictionary());
  copy->Assign(*Dictionary());
  qrOwned<TqrTableMapperDescriptor> mapper(create<TqrTableMapperDescriptor>());
  // Captures by reference, so the mapping reflects the copy as it stands when this is called, not
  // when it is defined. Data loss is set to fail the operation rather than pass unnoticed.
  auto map = [&] { mapper->BuildDefaultMapping(*Dictionary(), *copy, TqrDataLossAction::dlaFail); };
  // Mapping before the change pairs fields while both dictionaries are still alike. Mapping after
  // it, further down, takes account of fields that the change removed or renamed.
  if (mapBefore) map();
  change(*copy);
  if (!mapBefore) map();
  // A renamed field may have no counterpart under its new name in the default mapping. For a
  // rename from "a" to "b", a mapping from a to b is added unless b already has one, so the column
  // keeps its data.
  if (!renames.empty()) {
    auto* record = dynamic_cast<TqrRecordMapperDescriptor*>(mapper->RecordMapping());
    if (!record) throw EqrSqlTableProxyException(qrErrInvalidParameter, "The mapping has no record part");
    for (const auto& [from, to] : renames)
      if (!record->FindMapping(to)) record->AddFieldMapping(from, to, TqrDataLossAction::dlaFail);
  }
  // The database pointer comes from the cursor, so it has to be fetched before the cursor is
  // closed.
  TqrAbstractDatabase* database = cursor_->GetDatabase();
  // Clears the pointer to the active sort before emptying the list of sort indices, and both
  // before the cursor goes, so no sort choice outlives the cursor it was made for.
  activeSort_ = nullptr;
  sortIndices_.clear();
  CloseCursor();
  TqrAbstractTaskInfo* task = nullptr;
  const int32_t r = database->TableRestructure(tableName_, "", copy.get(), mapper.get(), task);
  // A nonzero code means that the restructure did not start and there is no task to wait for.
  // Otherwise the outcome is whatever the awaited task reports, so the call returns after the work
  // is over.
  return r != 0 ? r : AwaitTask(task);
}

// Adds a validation that applies at the server, with an error message that quotes the expression.
// A failed restructure throws, so a normal return gives 0.
int32_t TqrSqlTableProxy::AddCheckConstraint(const std::string& name, const std::u16string& expression) {
  const int32_t r = Restructure(true, [&](TqrDataDictionary& d) {
    TqrFieldsDescriptor* fields = d.GetFieldsDescriptor();
    TqrFieldsValidationsDescriptor* rules = fields->GetValidationsDescriptor();
    // A table without any validation yet has no container for them, so one is created in the copy
    // first.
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

// Returns false without a restructure when no validation has this name, and throws when the
// restructure fails.
bool TqrSqlTableProxy::DropCheckConstraint(const std::string& name) {
  TqrFieldsValidationsDescriptor* rules = Dictionary()->GetFieldsDescriptor()->GetValidationsDescriptor();
  int32_t last = -1;
  for (int32_t i = 0; rules && i < rules->Count(); ++i)
    if (qrSameText(rules->GetValidation(i)->GetName(), name)) last = i;
  if (last < 0) return false;
  const int32_t r = Restructure(true, [&](TqrDataDictionary& d) {
    // The position was found in the live dictionary. It holds here as well because the copy was
    // assigned from that dictionary and nothing has changed it before this callback.
    d.GetFieldsDescriptor()->GetValidationsDescriptor()->RemoveValidation(last);
  });
  if (r != 0) throw EqrSqlTableProxyException(r);
  return true;
}

// Adds the column and, if asked, gives it a locale descriptor of its own. Locale ids 0 and 2048
// both count as no particular locale. The result is the restructure's code, not an exception,
// while bad ids throw before any copying starts.
int32_t TqrSqlTableProxy::AddColumn(const TqrSqlFieldDef& column, uint32_t localeId, int32_t codePage,
                                    const bool* localeFlags) {
  // A null localeFlags means no options. Otherwise it must point to at least five values, since
  // all five may be read here and in the callback.
  const bool anyFlag = localeFlags && std::any_of(localeFlags, localeFlags + 5, [](bool b) { return b; });
  // Any one setting is enough to need a descriptor. With locale id 2048 and code page 1252 one is
  // made, but it gets just the code page, because the locale call below is skipped for 2048.
  const bool ownLocale = (localeId != 0 && localeId != 2048) || codePage != 0 || anyFlag;
  if (localeId != 0 && localeId != 2048 && !qrIsValidLocale(localeId))
    throw EqrSqlProxyException("Invalid locale id:%d", {static_cast<int32_t>(localeId)});
  if (codePage != 0 && !qrIsValidCodePage(static_cast<uint32_t>(codePage)))
    throw EqrSqlProxyException("Invalid code page id:%d", {codePage});
  return Restructure(true, [&](TqrDataDictionary& d) {
    TqrFieldDescriptor* f = qrSqlAddColumn(d, column);
    if (!ownLocale) return;
    // Reuses a descriptor that qrSqlAddColumn may already have given the field, and creates one if
    // there is none.
    TqrLocaleDescriptor* locale = f->GetLocaleDescriptor() ? f->GetLocaleDescriptor() : f->CreateLocaleDescriptor();
    if (localeId != 0 && localeId != 2048) locale->SetLocale(localeId);
    if (codePage) locale->SetOverrideCodePage(static_cast<uint16_t>(codePage));
    for (int i = 0; i < 5; ++i)
      if (localeFlags && localeFlags[i]) locale->SetOption(i, true);
  });
}

int32_t TqrSqlTableProxy::AlterColumnType(const std::string& name, TqrFieldType type,
                                          const TqrLocaleDescriptor* locale, int32_t units, int32_t decimals) {
  // Called for its exception alone: an unknown column is reported before a copy is made or a
  // mapping is built. Other column methods below begin with the same check.
  ColumnOf(*Dictionary(), name);
  return Restructure(true, [&](TqrDataDictionary& d) {
    TqrFieldDescriptor* f = ColumnOf(d, name);
    f->ChangeType(type, units, decimals);
    // The old locale goes first, so a null locale argument leaves the column without one and a
    // given locale does not mix with earlier settings.
    f->RemoveLocaleDescriptor();
    if (locale) f->CreateLocaleDescriptor()->Assign(*locale);
    // A new type can change the field's size and so move the fields after it, which makes the
    // stored offsets out of date.
    d.GetFieldsDescriptor()->RecalcOffsets();
  });
}

int32_t TqrSqlTableProxy::DropColumn(const std::string& name) {
  // Takes the number from the live dictionary. It is also right for the copy, as the removal is
  // the first change made to it.
  const int32_t n = ColumnOf(*Dictionary(), name)->GetNumber();
  // Mapping follows the removal, so that no pair is built for a field the new table lacks.
  return Restructure(false, [&](TqrDataDictionary& d) { d.GetFieldsDescriptor()->RemoveField(n); });
}

// Passes the old and new name to Restructure as a rename pair, so the data follows the column to
// its new name.
int32_t TqrSqlTableProxy::RenameColumn(const std::string& oldName, const std::string& newName) {
  ColumnOf(*Dictionary(), oldName);
  return Restructure(false, [&](TqrDataDictionary& d) { ColumnOf(d, oldName)->SetName(newName); },
                     {{oldName, newName}});
}

int32_t TqrSqlTableProxy::SetRequired(const std::string& name, bool required) {
  // Returns 0 at once when the flag already has the wanted value, which spares a rebuild of the
  // table and leaves the cursor open.
  if (ColumnOf(*Dictionary(), name)->fdRequired == required) return 0;
  return Restructure(false, [&](TqrDataDictionary& d) { ColumnOf(d, name)->fdRequired = required; });
}

int32_t TqrSqlTableProxy::DropDefault(const std::string& name) {
  // A column without a default is a success with nothing to do, not an error.
  if (!ColumnOf(*Dictionary(), name)->GetDefaultValueDescriptor()) return 0;
  return Restructure(false, [&](TqrDataDictionary& d) { ColumnOf(d, name)->RemoveDefaultValue(); });
}

int32_t TqrSqlTableProxy::SetDefaultConstant(const std::string& name, const Variant& value) {
  ColumnOf(*Dictionary(), name);
  return Restructure(false, [&](TqrDataDictionary& d) {
    TqrFieldDescriptor* f = ColumnOf(d, name);
    // Removes the old default first, as it may be of another descriptor class than the constant
    // one created next. The cast after it relies on that requested class.
    f->RemoveDefaultValue();
    static_cast<TqrConstDefaultValueDescriptor*>(
        f->CreateDefaultValueDescriptor(TqrConstDefaultValueDescriptor::StaticClass()))
        ->SetValue(value);
  });
}

// Replaces the column's default with one computed by its descriptor class. If several flags are
// set, the first in the order empty, newGuid, currentUser, then the date and time flags wins:
// empty together with newGuid gives the empty default. With no flag set it throws before any
// restructure.
int32_t TqrSqlTableProxy::SetDefaultSpecial(const std::string& name, bool empty, bool currentUser, bool newGuid,
                                            bool currentDate, bool currentTime, bool currentTimestamp) {
  ColumnOf(*Dictionary(), name);
  const ClassInfo* cls = empty ? &TqrEmptyDefaultValueDescriptor::StaticClass()
                         : newGuid ? &TqrAutoGuidDefaultValueDescriptor::StaticClass()
                         : currentUser ? &TqrCurrentUserDefaultValueDescriptor::StaticClass()
                         : currentDate || currentTime || currentTimestamp
                             ? &TqrCurrentDateTimeDefaultValueDescriptor::StaticClass()
                             : nullptr;
  if (!cls) throw EqrSqlTableProxyException(qrErrInvalidParameter, "No special default value given");
  return Restructure(false, [&](TqrDataDictionary& d) {
    TqrFieldDescriptor* f = ColumnOf(d, name);
    f->RemoveDefaultValue();
    f->CreateDefaultValueDescriptor(*cls);
  });
}

// The description is kept on the first file descriptor of the table. Without a file descriptor the
// callback changes nothing.
int32_t TqrSqlTableProxy::SetTableDescription(const std::string& text) {
  return Restructure(false, [&](TqrDataDictionary& d) {
    if (TqrFilesDescriptor* files = d.GetFilesDescriptor(); files && files->Count() > 0)
      files->GetFile(0)->SetDescription(text);
  });
}

void TqrSqlTableProxy::SetDefaultIndex(const std::string& indexName) {
  // Checked up front because the callback passes the looked-up number straight on, and an unknown
  // name would make it negative.
  if (!FindIndexDescriptor(indexName))
    throw EqrSqlDatabaseProxyException(qrErrNoSuchIndex, "Index \"%s\" does not exist", {indexName});
  const int32_t r = Restructure(true, [&](TqrDataDictionary& d) {
    TqrMainIndicesDescriptor* indices = d.GetIndicesDescriptor();
    // The number is looked up in the copy, the dictionary whose default is being set.
    indices->SetDefaultIndex(indices->GetIndexNumber(indexName));
  });
  if (r != 0) throw EqrSqlDatabaseProxyException(r);
}

// Reports the first index whose leading key field is the column. An index on (a, b) is found for a
// but not for b. An unknown column throws, and description is written just when the result is
// true.
bool TqrSqlTableProxy::FindIndexOnColumn(const std::string& column, std::string& description) {
  TqrFieldsDescriptor* fields = Dictionary()->GetFieldsDescriptor();
  const int32_t n = fields->FieldIndex(column);
  if (n < 0) throw EqrSqlTableProxyException(qrErrInvalidFieldName, "Unknown column:%s", {column});
  TqrMainIndicesDescriptor* indices = Indices();
  for (int32_t i = 0; indices && i < indices->Count(); ++i) {
    auto* key = dynamic_cast<TqrCompKeyDescriptor*>(indices->GetIndex(i)->GetKeyDescriptor());
    // The field count is tested before field 0 is read, so a key without fields is skipped and not
    // indexed.
    if (!key || key->GetKeyFieldCount() == 0 || key->GetKeyField(0)->GetFieldNumber() != n) continue;
    // The dictionary keeps no constraint names: the index stands for its own.
    const std::string name = indices->GetIndex(i)->GetName();
    description = "Index: " + name + " - Constraint: " + name;
    return true;
  }
  return false;
}

int32_t TqrSqlTableProxy::SetColumnDescription(const std::string& name, const std::string& text) {
  ColumnOf(*Dictionary(), name);
  return Restructure(false, [&](TqrDataDictionary& d) { ColumnOf(d, name)->SetDescription(text); });
}

// Makes several columns required in one restructure instead of one for each. Names that are not in
// the table are passed over without an error.
int32_t TqrSqlTableProxy::SetColumnsRequired(const std::vector<std::string>& names) {
  TqrFieldsDescriptor* fields = Dictionary()->GetFieldsDescriptor();
  bool changes = false;
  for (const std::string& n : names) {
    const int32_t i = fields->FieldIndex(n);
    // One existing column that is not yet required is enough to go ahead. If a is required already
    // and b is not, the table is rebuilt; if both are, the method returns 0 and the cursor stays
    // open.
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

// ---------------------------------------------------------------------------
// Foreign keys

namespace {

// Table names that name one table, one of them as "table:nested".
bool SameTableReference(const std::string& a, const std::string& b) {
  const size_t ca = a.find(':');
  if (ca != std::string::npos) return qrSameText(a.substr(0, ca), b);
  const size_t cb = b.find(':');
  if (cb != std::string::npos) return qrSameText(a, b.substr(0, cb));
  return false;
}

}  // namespace

// Chooses the kind of target cursor from how the names relate: a clone for the table itself, a
// relative path when one name is nested in the other, and a table name for the rest. The order
// matters, as equal names must be caught before the nested test. The caller still has to set the
// target index and add the source fields.
TqrReferenceDescriptor* qrSqlNewReference(TqrRefIntegrityDescriptor& refs, const std::string& self,
                                          const std::string& target) {
  if (qrSameText(self, target)) return refs.AddReference(nullptr, &TqrCloneTargetCursorDescriptor::StaticClass());
  if (SameTableReference(target, self)) {
    TqrReferenceDescriptor* ref = refs.AddReference(nullptr, &TqrRelativeTargetCursorDescriptor::StaticClass());
    // This cast and the one below depend on the class handed to AddReference just before, so the
    // two must be changed together.
    static_cast<TqrRelativeTargetCursorDescriptor*>(ref->GetTargetCursor())->SetTablePath(target);
    return ref;
  }
  TqrReferenceDescriptor* ref = refs.AddReference(nullptr, &TqrTableTargetCursorDescriptor::StaticClass());
  static_cast<TqrTableTargetCursorDescriptor*>(ref->GetTargetCursor())->SetTableName(target);
  return ref;
}

namespace {

void AddActions(TqrReferenceDescriptor& ref, int32_t deleteAction, int32_t updateAction) {
  // Action codes index both tables, whose order must stay alike: 0 cascades, 1 blocks, 2 clears
  // and 3 sets the default. A delete code of 0 with an update code of 1 gives a cascading delete
  // and a blocking update.
  static const ClassInfo* const kUpdate[] = {
      &TqrCascadeModifyActionDescriptor::StaticClass(), &TqrBlockModifyActionDescriptor::StaticClass(),
      &TqrClearModifyActionDescriptor::StaticClass(), &TqrSetDefaultModifyActionDescriptor::StaticClass()};
  static const ClassInfo* const kDelete[] = {
      &TqrCascadeDeleteActionDescriptor::StaticClass(), &TqrBlockDeleteActionDescriptor::StaticClass(),
      &TqrClearDeleteActionDescriptor::StaticClass(), &TqrSetDefaultDeleteActionDescriptor::StaticClass()};
  // A code outside 0 to 3 adds no action for that event, and the check also keeps the table access
  // within its bounds.
  if (updateAction >= 0 && updateAction <= 3) ref.AddAction(kUpdate[updateAction]);
  if (deleteAction >= 0 && deleteAction <= 3) ref.AddAction(kDelete[deleteAction]);
}

}  // namespace

void TqrSqlTableProxy::AddReferenceToDictionary(const std::string& detailTable, const std::string& detailIndex,
                                                TqrDataDictionary& dictionary, int32_t deleteAction,
                                                int32_t updateAction, bool explicitColumns,
                                                const std::vector<std::string>& columns) {
  AddReferenceToDictionaryOf(tableName_, detailTable, detailIndex, dictionary, deleteAction, updateAction,
                             explicitColumns, columns);
}

// Adds the master's side of a foreign key: dictionary is the master's, the sources are master
// columns and the target is the detail table's index. The steps change the dictionary as they go,
// so an exception can leave it partly edited; callers here pass Restructure's copy, which is then
// dropped.
void TqrSqlTableProxy::AddReferenceToDictionaryOf(const std::string& masterTable, const std::string& detailTable,
                                                  const std::string& detailIndex, TqrDataDictionary& dictionary,
                                                  int32_t deleteAction, int32_t updateAction, bool explicitColumns,
                                                  const std::vector<std::string>& columns) {
  TqrFieldsDescriptor* fields = dictionary.GetFieldsDescriptor();
  std::vector<std::string> names = columns;
  // Without explicit columns the names come from the detail table. They are used as they are if
  // the master has them all; otherwise the master's own key supplies the names.
  if (!explicitColumns) {
    bool all = true;
    for (const std::string& c : columns)
      if (fields->FieldIndex(c) < 0) all = false;
    if (!all) {
      names.clear();
      TqrMainIndicesDescriptor* indices = dictionary.GetIndicesDescriptor();
      // The filled list ends the search, so the first unique, unfiltered key with the right number
      // of fields wins. For a detail column cust_id that the master lacks, a one-field master key
      // on id turns the list into id.
      for (int32_t i = 0; indices && i < indices->Count() && names.empty(); ++i) {
        TqrIndexDescriptor* index = indices->GetIndex(i);
        auto* key = dynamic_cast<TqrCompKeyDescriptor*>(index->GetKeyDescriptor());
        if (!key || index->GetDuplicates() != 1 || key->HasKeyFilter() ||
            key->GetKeyFieldCount() != static_cast<int32_t>(columns.size()))
          continue;
        for (int32_t s = 0; s < key->GetKeyFieldCount(); ++s)
          names.push_back(fields->GetField(key->GetKeyField(s)->GetFieldNumber())->GetName());
      }
      if (names.empty())
        throw EqrSqlTableProxyException("The master table in a references clause must have a unique or primary key "
                                        "that matches the referenced columns");
    }
  }
  TqrReferenceDescriptor* ref = qrSqlNewReference(*qrGetRefIntegrityDescriptor(dictionary), masterTable, detailTable);
  ref->SetTargetIndexName(detailIndex);
  for (const std::string& n : names) {
    const int32_t f = fields->FieldIndex(n);
    // Catches explicit column names that the master does not have, as the test above skipped them.
    if (f < 0) throw EqrSqlTableProxyException("Invalid master column (%s) in REFERENCES clause", {n});
    static_cast<TqrFieldSourceDescriptor*>(ref->AddSource())->SetFieldNumber(f);
  }
  AddActions(*ref, deleteAction, updateAction);
}

// Restructures the master table so that it gets its side of the key. It throws on failure, which
// is what lets AddForeignKey stop before its own table is rebuilt.
void TqrSqlTableProxy::AddReference(const std::string& detailTable, const std::string& detailIndex,
                                    int32_t deleteAction, int32_t updateAction, bool explicitColumns,
                                    const std::vector<std::string>& columns) {
  const int32_t r = Restructure(true, [&](TqrDataDictionary& d) {
    AddReferenceToDictionary(detailTable, detailIndex, d, deleteAction, updateAction, explicitColumns, columns);
  });
  if (r != 0) throw EqrSqlTableProxyException(r);
}

// Called on the detail table, with constraint naming the master. The work takes three steps within
// one restructure: a reference to the master's index, a new index over the detail columns, and the
// master's reference to that new index. The master proxy may be null if the table refers to
// itself.
void TqrSqlTableProxy::AddForeignKey(TqrSqlForeignKeyConstraint& constraint, TqrSqlTableProxy* master) {
  const bool self = qrSameText(constraint.TableName, tableName_);
  if (!self && !master) throw EqrSqlTableProxyException(qrErrInvalidParameter, "A foreign key needs its master table");
  const int32_t r = Restructure(true, [&](TqrDataDictionary& d) {
    // From this side the detail table is the one referring, and the target is the master's index
    // named in the constraint, which has to be settled before this call.
    TqrReferenceDescriptor* ref = qrSqlNewReference(*qrGetRefIntegrityDescriptor(d), tableName_, constraint.TableName);
    ref->SetTargetIndexName(constraint.IndexName);
    for (int32_t i = 0; i < constraint.GetColumnCount(); ++i)
      static_cast<TqrFieldSourceDescriptor*>(ref->AddSource())->SetFieldNumber(constraint.GetColumn(i));
    // A key holding a Null refers to no master row, so it needs none.
    ref->AddAction(&TqrTargetRequiredActionDescriptor::StaticClass())->SetNullFlag(true);

    TqrMainIndicesDescriptor* indices = d.GetIndicesDescriptor();
    const std::string prefix = "$SQL$FOREIGNKEY$DETAIL$INDEX#";
    std::string indexName;
    // Tries numbers until the copy has no index of that name. The first key to a table customers
    // gets "$SQL$FOREIGNKEY$DETAIL$INDEX#0$customers", and a second one gets #1.
    for (int32_t n = 0; indexName.empty(); ++n) {
      std::string candidate = prefix + std::to_string(n) + "$" + constraint.TableName;
      if (indices->GetIndexNumber(candidate) < 0) indexName = candidate;
    }
    // Many detail rows may refer to one master: the detail index allows
    // repeated keys.
    TqrIndexDescriptor* index = indices->AddIndex(indexName, 0, nullptr, nullptr, "SQL generated key", 2);
    auto* key = static_cast<TqrCompKeyDescriptor*>(index->GetKeyDescriptor());
    for (int32_t i = 0; i < constraint.GetColumnCount(); ++i) key->AddKeyField(constraint.GetColumn(i));
    // The key's own name finds its index for DROP CONSTRAINT.
    if (!constraint.Name.empty()) index->SetUniqueName(constraint.Name);

    std::vector<std::string> referenced = constraint.ReferencedColumns;
    // Remembered before the list is filled in, because it tells the master's side whether the
    // names were given or borrowed from the detail columns and may be replaced by those of the
    // master's key.
    const bool explicitColumns = !referenced.empty();
    if (!explicitColumns)
      for (int32_t i = 0; i < constraint.GetColumnCount(); ++i)
        referenced.push_back(d.GetFieldsDescriptor()->GetField(constraint.GetColumn(i))->GetName());
    // For a self reference both sides go into the same copy and are saved by one restructure.
    // Calling AddReference here would start a second restructure of the table from within this
    // one.
    if (self)
      AddReferenceToDictionary(tableName_, indexName, d, constraint.DeleteAction, constraint.UpdateAction,
                               explicitColumns, referenced);
    else
      master->AddReference(tableName_, indexName, constraint.DeleteAction, constraint.UpdateAction, explicitColumns,
                           referenced);
  });
  if (r != 0) throw EqrSqlTableProxyException(r);
}

// Removes this table's reference to the master by comparing the reference's source fields with the
// key of the given index. It edits this table's dictionary alone, so the index and the master's
// side stay as they are.
void TqrSqlTableProxy::DropForeignKey(const std::string& masterTable, const std::string& constraintName,
                                      const std::string& indexName) {
  (void)constraintName;  // references carry no names of their own
  if (!qrFindRefIntegrityDescriptor(*Dictionary()))
    throw EqrSqlTableProxyException(qrErrInvalidParameter, "No RI descriptor found");
  const int32_t r = Restructure(true, [&](TqrDataDictionary& d) {
    TqrRefIntegrityDescriptor* refs = qrFindRefIntegrityDescriptor(d);
    TqrCompKeyDescriptor* key = nullptr;
    if (TqrMainIndicesDescriptor* indices = d.GetIndicesDescriptor())
      if (TqrIndexDescriptor* index = indices->FindIndex(indexName))
        key = dynamic_cast<TqrCompKeyDescriptor*>(index->GetKeyDescriptor());
    for (int32_t i = 0; refs && i < refs->Count(); ++i) {
      TqrReferenceDescriptor* ref = refs->GetReference(i);
      if (!qrSameText(ref->GetTargetCursor()->GetTargetTableName(), masterTable)) continue;
      bool same = true;
      // The key must have at least as many fields as the reference has sources, so that reading
      // key field s stays in range. The comparison is by position, so sources 3, 5 match a key on
      // 3, 5 but not one on 5, 3.
      if (key && key->GetKeyFieldCount() >= ref->SourceCount())
        for (int32_t s = 0; s < ref->SourceCount() && same; ++s) {
          auto* source = dynamic_cast<TqrFieldSourceDescriptor*>(ref->GetSource(s));
          same = source && source->GetFieldNumber() == key->GetKeyField(s)->GetFieldNumber();
        }
      if (!same) continue;
      refs->RemoveReference(i);
      // Stops right after the removal, so the list is not walked on with positions that have
      // shifted, and at most one reference goes.
      break;
    }
  });
  if (r != 0) throw EqrSqlTableProxyException(r);
}

// ---------------------------------------------------------------------------
// Index operations

TqrIndexFieldDef TqrIndexFieldDef::FromCompareFlags(int32_t field, bool descending, bool ignoreCase, uint32_t flags,
                                                    uint32_t locale, TqrNullBehaviour nulls) {
  TqrIndexFieldDef d;
  d.FieldNumber = field;
  d.Descending = descending;
  d.IgnoreCase = ignoreCase;
  d.IgnoreKanaType = (flags >> 16) & 1;
  d.IgnoreNonSpace = (flags >> 1) & 1;
  d.IgnoreSymbols = (flags >> 2) & 1;
  d.IgnoreWidth = (flags >> 17) & 1;
  d.UseStringSort = (flags >> 12) & 1;
  d.LocaleId = locale;
  d.NullBehaviour = nulls;
  return d;
}

// Tells CreateIndex which key field class a segment needs: 0 for a plain field, 1 for text that
// just ignores case, 2 for text with a locale or other comparison options. IgnoreCase with
// IgnoreWidth gives 2, since the wider class handles case as well.
int32_t TqrIndexFieldDef::Kind() const {
  if ((LocaleId != 0 && LocaleId != 2048) || IgnoreKanaType || IgnoreNonSpace || IgnoreSymbols || IgnoreWidth ||
      UseStringSort)
    return 2;
  return IgnoreCase ? 1 : 0;
}

// Builds the descriptor in a scratch copy of the dictionary, checks its width there and then has
// the real index made from it. Name and primary key conflicts are found before anything is built.
// If the build fails, the index is dropped again and the build's error is thrown.
void TqrSqlTableProxy::CreateIndex(const std::string& name, uint8_t duplicates, bool primary,
                                   const std::vector<TqrIndexFieldDef>& segments, const std::string& constraintName) {
  if (!constraintName.empty() && Dictionary()->FindConstraintItem(constraintName))
    throw EqrSqlTableProxyException(qrErrNameNotUnique, "Constraint name already in use: \"%s\"", {constraintName});
  if (primary && HasPrimaryKey()) throw EqrSqlTableProxyException("Table %s already has a primary key", {tableName_});
  // The scratch dictionary owns the new index descriptor, so it has to live until AddAndBuildIndex
  // has returned.
  qrOwned<TqrDataDictionary> scratch(qrNewDataDictionary());
  scratch->Assign(*Dictionary());
  TqrMainIndicesDescriptor* indices = scratch->GetIndicesDescriptor();
  TqrIndexDescriptor* index = indices->AddIndex(name, 0, nullptr, nullptr, "", duplicates);
  if (!constraintName.empty()) index->SetUniqueName(constraintName);
  auto* key = dynamic_cast<TqrCompKeyDescriptor*>(index->GetKeyDescriptor());
  if (!key) throw EqrSqlTableProxyException(qrErrInvalidIndexDescriptor);
  for (const TqrIndexFieldDef& seg : segments) {
    TqrKeyFieldDescriptor* k = nullptr;
    switch (seg.Kind()) {
      case 0: k = key->AddKeyField(seg.FieldNumber); break;
      case 1: {
        auto* text = static_cast<TqrTextKeyFieldDescriptor*>(
            key->AddKeyField(seg.FieldNumber, &TqrTextKeyFieldDescriptor::StaticClass()));
        text->SetIgnoreCase(true);
        k = text;
        break;
      }
      default: {
        auto* text = static_cast<TqrTextKeyFieldDescriptor*>(
            key->AddKeyField(seg.FieldNumber, &TqrExtTextKeyFieldDescriptor::StaticClass()));
        text->SetIgnoreCase(seg.IgnoreCase);
        TqrLocaleDescriptor* locale = text->CreateLocaleDescriptor();
        locale->SetLocale(seg.LocaleId);
        // The position in this array is the option number given to SetOption, so the order of the
        // five entries must not change.
        const bool options[5] = {seg.IgnoreKanaType, seg.IgnoreNonSpace, seg.IgnoreSymbols, seg.IgnoreWidth,
                                 seg.UseStringSort};
        for (int i = 0; i < 5; ++i) locale->SetOption(i, options[i]);
        k = text;
        break;
      }
    }
    // Direction and null handling apply to all three kinds of key field, which is why each branch
    // above leaves its field in k.
    k->SetAscending(!seg.Descending);
    k->SetNullBehaviour(seg.NullBehaviour);
  }
  // Checked on the scratch copy before the build, so a key that is too wide is refused while the
  // table has not been touched.
  if (!IndexFitsPage(*scratch, *index))
    throw EqrSqlProxyException(
        "Failed to add index. The key definition is too wide to fit in the current table page size");
  // Any nonzero code is a failure. The index may exist in part by then, so it is dropped by name,
  // and an error from that cleanup is swallowed.
  if (int32_t r = AddAndBuildIndex(*index, primary)) {
    try {
      DropIndex(name);
    } catch (...) {
      // The build's error is the one to tell.
    }
    throw EqrSqlTableProxyException(r);
  }
}

void TqrSqlTableProxy::DropIndex(const std::string& name) {
  const int32_t number = GetIndexNumber(name);
  // An unknown name becomes an error code without asking the host, so both kinds of failure leave
  // through the one throw below.
  const int32_t r = number < 0 ? qrErrNoSuchIndex : Host().HostDropIndex(number);
  if (r != 0) throw EqrSqlTableProxyException(r);
}

// ---------------------------------------------------------------------------
// Foreign keys: the referenced key

std::string TqrSqlDatabaseProxy::ResolveReferencedKey(const std::string& referencedTable,
                                                      const std::string& referringTable,
                                                      const std::vector<std::string>& referringColumns,
                                                      const TqrSqlForeignKeyConstraint& constraint,
                                                      TqrSqlTableProxy* defining,
                                                      std::vector<std::string>& referencedColumns) {
  qrOwned<TqrSqlTableProxy> opened;
  // This pointer owns nothing: it refers either to the table being defined, which stays the
  // caller's, or to the one held by opened. The latter lives until the method returns, which keeps
  // the descriptors used below valid.
  TqrSqlTableProxy* table = defining;
  if (!qrSameText(referencedTable, referringTable)) {
    opened.reset(OpenTable(nullptr, "", "", false, 2, "", referencedTable));
    if (!opened)
      throw EqrSqlDatabaseProxyException(qrErrNoSuchTable, "Table \"%s\" could not be opened", {referencedTable});
    table = opened.get();
  } else if (!table) {
    throw EqrSqlDatabaseProxyException(qrErrInvalidParameter,
                                       "A foreign key of table \"%s\" to itself needs the table being defined",
                                       {referringTable});
  }
  TqrFieldsDescriptor* fields = table->Dictionary()->GetFieldsDescriptor();
  TqrMainIndicesDescriptor* indices = table->Dictionary()->GetIndicesDescriptor();
  const int32_t count = static_cast<int32_t>(referringColumns.size());
  // The referring column's type where the constraint knows it.
  auto referringType = [&](int32_t i, TqrFieldType& type) {
    // Returns false when the constraint has no such column. The callers then skip the type check
    // instead of failing it.
    if (i >= constraint.GetColumnCount()) return false;
    type = constraint.GetColumnType(i);
    return true;
  };
  auto keyOf = [&](TqrIndexDescriptor* index) -> TqrCompKeyDescriptor* {
    // Gives null for keys that cannot serve as the target: not composite, filtered or with another
    // number of fields. A result that is not null has exactly count fields, so the loops below can
    // index it freely.
    auto* key = dynamic_cast<TqrCompKeyDescriptor*>(index->GetKeyDescriptor());
    return key && !key->HasKeyFilter() && key->GetKeyFieldCount() == count ? key : nullptr;
  };
  auto joined = [](const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
  };
  if (!referencedColumns.empty()) {
    std::vector<int32_t> numbers;
    for (const std::string& c : referencedColumns) {
      const int32_t n = fields->FieldIndex(c);
      if (n < 0)
        throw EqrSqlDatabaseProxyException(qrErrInvalidFieldName,
                                           "Error: Table \"%s\" does not contain a column named \"%s\"",
                                           {referencedTable, c});
      numbers.push_back(n);
    }
    // If the number of referenced columns differs from that of the referring ones, the loop does
    // not run at all and the error below is thrown. The first index that fits wins.
    for (int32_t i = 0; indices && static_cast<int32_t>(numbers.size()) == count && i < indices->Count(); ++i) {
      TqrIndexDescriptor* index = indices->GetIndex(i);
      TqrCompKeyDescriptor* key = index->GetDuplicates() <= 1 ? keyOf(index) : nullptr;
      bool fits = key != nullptr;
      for (int32_t s = 0; fits && s < count; ++s) {
        const int32_t f = key->GetKeyField(s)->GetFieldNumber();
        TqrFieldType type{};
        // Order counts: referenced columns (a, b) do not match a key on (b, a). Each key field's
        // type must also be compatible with that of the referring column, where it is known.
        fits = f == numbers[static_cast<size_t>(s)] &&
               (!referringType(s, type) || qrFieldTypesCompatible(fields->GetField(f)->FieldType(), type));
      }
      if (fits) return index->GetName();
    }
    throw EqrSqlDatabaseProxyException(
        qrErrNoSuchIndex,
        "Table \"%s\" does not have a unique key, which matches the constraint column list. Referring table:%s. "
        "Column(s):%s. Constraint name:%s",
        {referencedTable, referringTable, joined(referringColumns), constraint.Name});
  }
  // From here on no columns were named, so the default index has to serve. A missing index list
  // gives -1, which the range check in the next line turns into null.
  const int32_t primary = indices ? indices->GetDefaultIndex() : -1;
  TqrIndexDescriptor* index = primary >= 0 && primary < indices->Count() ? indices->GetIndex(primary) : nullptr;
  // Unlike the search above, which takes duplicates settings up to 1, this accepts exactly 1. Keys
  // with repeats and those without a matching field count end in the error below.
  TqrCompKeyDescriptor* key = index && index->GetDuplicates() == 1 ? keyOf(index) : nullptr;
  if (!key)
    throw EqrSqlDatabaseProxyException(qrErrNoSuchIndex,
                                       "Error: Table %s does not have a primary key, which matches the requested "
                                       "implicit foreign key reference. Referring table:%s. Constraint name:%s",
                                       {referencedTable, referringTable, constraint.Name});
  std::vector<std::string> names;
  for (int32_t s = 0; s < count; ++s) {
    TqrFieldDescriptor* f = fields->GetField(key->GetKeyField(s)->GetFieldNumber());
    TqrFieldType type{};
    // A type mismatch throws at once here, since there is no other key to try, and the message can
    // name the column and both types.
    if (referringType(s, type) && !qrFieldTypesCompatible(f->FieldType(), type))
      throw EqrSqlDatabaseProxyException(
          qrErrInvalidParameter,
          "Type mismatch on foreign reference key. Column:\"%s\" (Column type: %s - referring type: %s)",
          {f->GetName(), std::string(qrFieldTypeNames(f->FieldType()).sqlName),
           std::string(qrFieldTypeNames(type).sqlName)});
    names.push_back(f->GetName());
  }
  // Assigned after the whole key has passed, so the caller's list stays empty if a check throws.
  referencedColumns = std::move(names);
  return index->GetName();
}

}  // namespace qr
