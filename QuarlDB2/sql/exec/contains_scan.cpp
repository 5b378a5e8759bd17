#include "sql/exec/contains_scan.h"
#include "dictionary/qrsdKeyEngineToken.h"
#include "foundation/variant.h"
#include "sql/eval/ref_nr_sets.h"
#include "sql/proxy/qrsqlProxies.h"
#include "sql/sql_errors.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrSqlCondExpPredicates.h"
#include "sql/tree/qrSqlContext.h"
#include <vector>

namespace qr {

namespace {

// Reads the table's current full-text index one word at a time.
class TokenIndexReader {
 public:
  TokenIndexReader(TqrSqlTableProxy* table, const std::string& indexName) : table_(table) {
    TqrMainIndicesDescriptor* indices = table->Dictionary() ? table->Dictionary()->GetIndicesDescriptor() : nullptr;
    TqrIndexDescriptor* index = indices ? indices->FindIndex(indexName) : nullptr;
    TqrBaseKeyDescriptor* key = index ? index->GetKeyDescriptor() : nullptr;
    if (key) engine_.reset(TqrBaseKeyEngine::CreateForDescriptor(*key));
    tokens_ = dynamic_cast<TqrMainIndexTokenKeyEngine*>(engine_.get());
    if (!tokens_ || !table->IsFullTextIndex())
      throw EqrSqlException(qrErrNoErrorCode, "The index \"" + indexName +
                                                  "\" is not a full-text index. Only full-text indices can be used "
                                                  "in a CONTAINS clause");
    key_.assign(size_t(tokens_->KeyLength()), 0);
  }

  // The records whose text holds the word.
  void Collect(const std::u16string& word, TqrSqlRefNrSet& into) {
    if (word.empty()) return;
    std::fill(key_.begin(), key_.end(), 0);
    tokens_->BuildTokenKey(word, 0, key_.data());
    TqrAbstractCursor* cursor = table_->GetCursor();
    int32_t r = cursor->RangeSet(1, 0, true, key_.data(), true, 1, 0, true, key_.data(), true);
    if (r != 0) throw EqrSqlTableProxyException(r);
    table_->IterateKeys(&into, &AddOne, nullptr);
  }

  static bool AddOne(void*, void* set, uint64_t refNr) {
    static_cast<TqrSqlRefNrSet*>(set)->Add(refNr);
    return true;
  }

 private:

  TqrSqlTableProxy* table_;
  qrOwned<TqrBaseKeyEngine> engine_;
  TqrMainIndexTokenKeyEngine* tokens_ = nullptr;
  std::vector<uint8_t> key_;
};

std::u16string SearchWord(TqrSqlContext* context, TqrSqlFullTextSearchFactor* factor) {
  Variant value;
  factor->Expression->GetValue(context, value);
  return value.IsEmptyOrNull() ? std::u16string() : value.AsWideString();
}

}  // namespace

void qrSqlCollectContains(TqrSqlContext* context, TqrSqlTableProxy* table, TqrSqlCPContains* predicate,
                          TqrSqlRefNrSet& result) {
  const std::string before = table->GetIndexName();
  const std::string indexName = predicate->GetIndexName();
  // A group that begins with NOT starts from every record, read in the
  // table's own order: the token index leaves out records without words.
  TqrSqlRefNrSet all;
  for (TqrSqlFullTextSearchTerm* term : predicate->Terms.Items())
    if (!term->Factors.Items().empty() && term->Factors.Items().front()->Negated) {
      table->IterateKeys(&all, &TokenIndexReader::AddOne, nullptr);
      break;
    }
  table->SwitchToIndex(indexName);
  // Whatever happens, the table goes back to its own order: positioning on
  // a record through a token index is not possible.
  struct Restore {
    TqrSqlTableProxy* Table;
    const std::string& Index;
    ~Restore() {
      try {
        Table->ResetRange();
        if (!Index.empty()) Table->SwitchToIndex(Index);
      } catch (...) {
        // The error being raised (if any) tells more.
      }
    }
  } restore{table, before};
  TokenIndexReader reader(table, indexName);
  for (TqrSqlFullTextSearchTerm* term : predicate->Terms.Items()) {
    TqrSqlRefNrSet group;
    bool first = true;
    for (TqrSqlFullTextSearchFactor* factor : term->Factors.Items()) {
      TqrSqlRefNrSet words;
      reader.Collect(SearchWord(context, factor), words);
      if (first && !factor->Negated) {
        group.AddAll(words);
      } else {
        if (first) group.AddAll(all);
        group.Filter(words, factor->Negated);
      }
      first = false;
    }
    result.AddAll(group);
  }
}

}  // namespace qr
