// The question a table proxy asks each of its check constraints before a
// table or column it might read is dropped.
#include "sql/eval/qrsqlEngine.h"
#include "sql/lex/CocoaBaseW.h"
#include "sql/parse/qrSQLParse.h"
#include "sql/tree/qrsqlTableExp.h"
#include "sql/tree/statement_blocks.h"
#include <memory>
#include <string>

namespace qr {

bool qrSqlCheckReferences(const std::u16string& condition, std::string_view table, std::string_view column) {
  auto source = std::make_shared<const std::u16string>(u"SELECT * FROM x WHERE " + condition + u";");
  std::unique_ptr<TTokenList> tokens;
  qrOwned<TqrSqlBlock> batch = qrSqlParseText(source, tokens);
  TqrSqlSELECT* select = nullptr;
  struct Find {
    static void Visit(void* out, TqrSqlNode* node, void*) {
      auto** found = static_cast<TqrSqlSELECT**>(out);
      if (!*found && node->Is<TqrSqlSELECT>()) *found = static_cast<TqrSqlSELECT*>(node);
    }
  };
  batch->Iterate(&Find::Visit, &select, nullptr, true);
  if (!select || !select->FromList || select->FromList->GetCount() != 1) return false;
  // The wrapper's FROM item stands for the check's own table; a name no
  // table can have keeps a table really called x from being found there.
  static_cast<TqrSqlTableRef*>(select->FromList->GetItem(0))->TableName.Set("$$CHECKED$$");
  return column.empty() ? select->ReferencesTable(table) : select->ReferencesColumn(table, column);
}

}  // namespace qr
