// Views: CREATE VIEW stores a table expression under a name, DROP VIEW
// removes it when no routine, trigger or table refers to it, and a FROM item
// naming no table opens the view of that name by running its query.
//
// Invariants:
//  1. A view is checked only when opened: CREATE VIEW binds nothing, so a
//     column list that does not match its query fails at the first SELECT.
//  2. Every opening reads a fresh node from the dictionary and frees it
//     before it answers; the rows belong to the FROM item that asked.
#include "foundation/format.h"
#include "foundation/platform_exceptions.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllWideString.h"
#include "sql/exec/table_references.h"
#include "sql/proxy/qrsqlProxies.h"
#include "sql/proxy/sql_routine_dictionary.h"
#include "sql/sql_errors.h"
#include "sql/tree/qrSQLPSM.h"
#include "sql/tree/qrSqlContext.h"
#include "sql/tree/qrsqlTableExp.h"
#include "sql/tree/qrsqlViews.h"
#include "sql/tree/statement_blocks.h"
#include <string>
#include <vector>

namespace qr {

namespace {

TqrSqlDatabaseProxy* ViewDatabase(TqrSqlRootNode* node, const TqrSqlName& alias) {
  TqrSqlDatabaseProxy* database = node->Database();
  if (database == nullptr) TqrSqlNode::RaiseNotImplemented(std::string(node->ClassName()) + " without a database");
  return database->GetDatabase(qrSqlStripQuotes(alias.Get()));
}

// Whether a FROM item anywhere in the expression names a temporary table.
bool UsesTemporaryTable(TqrSqlNode& expression) {
  struct Find {
    bool Found = false;
    static void Visit(void* self, TqrSqlNode* node, void*) {
      if (!node->Is<TqrSqlTableRef>()) return;
      const std::string name = qrSqlStripQuotes(static_cast<TqrSqlTableRef*>(node)->TableName.Get());
      if (!name.empty() && name[0] == '#') static_cast<Find*>(self)->Found = true;
    }
  } find;
  expression.Iterate(&Find::Visit, &find, nullptr, true);
  return find.Found;
}

std::string ItemName(TqrSqlNode* item) {
  std::string text = qrWideToUtf8(item->ToString());
  const auto first = text.find_first_not_of(' ');
  const auto last = text.find_last_not_of(' ');
  return first == std::string::npos ? std::string() : qrSqlStripQuotes(text.substr(first, last - first + 1));
}

}  // namespace

int32_t TqrSqlCREATEVIEW::Execute(TqrSqlContext*, bool&, TqrServerBaseCursor*& cursor, int32_t&, int32_t&) {
  cursor = nullptr;
  TqrSqlDatabaseProxy* database = ViewDatabase(this, DatabaseName);
  const std::string name = qrSqlStripQuotes(Name.Get());
  if (database->TableExists(name))
    throw Exception(Format("Error%s: A table named \"%s\" already exists in this database",
                           {Name.Token().PositionText(), name}));
  if (TableExp && UsesTemporaryTable(*TableExp)) throw Exception("Views on temporary tables are not supported");
  TqrSqlPSMDictionary* dictionary = database->RoutineDictionary();
  TqrSqlPSMDictionaryLock lock(dictionary);
  TqrMemoryStream* stream = dictionary->AddBegin(TqrSqlRoutineKind::View, name);
  const std::u16string description = qrStringToWideString(qrWideStringToString(Description));
  try {
    TqrSqlPSMWriter writer(stream);
    writer.WriteNode(*this);
  } catch (...) {
    // Nothing is stored for a view that could not be written.
    qr::free(stream);
    throw;
  }
  dictionary->AddEnd(TqrSqlRoutineKind::View, name, description, stream, SourceText);
  return 0;
}

bool TqrSqlCREATEVIEW::ReferencesTable(std::string_view tableName) {
  return TableExp && TableExp->ReferencesTable(tableName);
}

bool TqrSqlCREATEVIEW::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  return TableExp && TableExp->ReferencesColumn(tableName, columnName);
}

void TqrSqlCREATEVIEW::Unbind() {
  if (TableExp) TableExp->Unbind();
}

int32_t TqrSqlDROPVIEW::Execute(TqrSqlContext*, bool&, TqrServerBaseCursor*& cursor, int32_t&, int32_t&) {
  cursor = nullptr;
  TqrSqlDatabaseProxy* database = ViewDatabase(this, DatabaseName);
  const std::string name = qrSqlStripQuotes(Name.Get());
  TqrSqlPSMDictionary* dictionary = database->RoutineDictionary();
  TqrSqlPSMDictionaryLock lock(dictionary);
  if (!dictionary->Exists(TqrSqlRoutineKind::View, name)) {
    if (!IfExists) throw Exception(Format("Unknown view:\"%s\"", {name}));
    return 0;
  }
  // Whatever names the view holds it, another view too: dropping it would
  // leave that view reading nothing.
  for (const TqrSqlReferringKind& k : kSqlReferringKinds) {
    std::string referring;
    if (dictionary->FindReferencingObject(k.Kind, name, referring))
      throw Exception(Format("The view \"%s\" cannot be dropped. It is referred to from the %s \"%s\"",
                             {name, std::string(k.What), referring}));
  }
  std::string referring;
  if (database->FindTableReferencing(name, referring))
    throw Exception(
        Format("The view \"%s\" cannot be dropped. It is referred to from The table \"%s\"", {name, referring}));
  dictionary->Drop(TqrSqlRoutineKind::View, name);
  return 0;
}

TqrSqlTableProxy* qrSqlOpenView(TqrSqlNode* item, TqrSqlContext* context, TqrSqlDatabaseProxy* database,
                                const std::string& name) {
  TqrSqlPSMDictionary* dictionary = database->RoutineDictionary();
  if (dictionary == nullptr || dictionary->Mode() == dmDisabled) return nullptr;
  TqrSqlPSMDictionaryLock lock(dictionary);
  if (!dictionary->Exists(TqrSqlRoutineKind::View, name)) return nullptr;
  qrOwned<TqrSqlNode> node;
  TqrMemoryStream* stream = dictionary->Load(TqrSqlRoutineKind::View, name);
  try {
    TqrSqlPSMReader reader(stream);
    node = reader.ReadNode(nullptr, &TqrSqlCREATEVIEW::StaticClass());
  } catch (...) {
    dictionary->LoadEnd(TqrSqlRoutineKind::View, stream);
    throw;
  }
  dictionary->LoadEnd(TqrSqlRoutineKind::View, stream);
  auto* view = static_cast<TqrSqlCREATEVIEW*>(node.get());
  if (!view->TableExp) throw Exception(Format("View %s has no query", {name}));
  TqrSqlRoutineNesting nesting;
  TqrSqlRootNode* statement = item ? item->OwningStatement() : nullptr;
  TqrSqlBlock* block = statement ? statement->GetBlock() : nullptr;
  if (block) block->LogVerbose("View definition:" + qrWideToUtf8(view->ToString()));
  // The view's names resolve in its own query only: its parent is the
  // batch, never the FROM item that opened it.
  view->SetParent(block);
  view->SetDatabase(database);
  while (view->Reduce()) {
  }
  TqrSqlSELECT* select = view->TableExp->SingleSelect();
  if (!select) TqrSqlNode::RaiseNotImplemented("set operations in views");
  select->SetDatabase(database);
  int32_t rowsRead = 0;
  qrOwned<TqrSqlTableProxy> rows(select->BuildResultTable(context, rowsRead));
  if (view->ColumnNames) {
    const int32_t listed = view->ColumnNames->GetCount();
    if (rows->GetFieldCount() != listed)
      throw Exception("Mismatch between the number of column in the view definition and in the source table expression");
    std::vector<std::string> names;
    for (int32_t i = 0; i < listed; ++i) names.push_back(ItemName(view->ColumnNames->GetItem(i)));
    rows.reset(rows->CopyWithColumnNames(names, false));
  }
  // The view node goes now; the rows must not refer to it.
  qrOwned<TqrSqlTableProxy> result(rows->Clone(item));
  select->Unbind();
  return result.release();
}

}  // namespace qr
