// The index side of the table commands: index definitions of table-create,
// rows read in index order (table-scan --index, table-find, table-recno),
// range estimates, deletions, and the model table-stress keeps of every
// index to check the file's trees against.
#pragma once

#include "dictionary/qrsdDataDictionary.h"
#include "qrtool.h"
#include "storage/tables/qrseIndexEngineStaticKeyBstarTree.h"
#include "storage/tables/table_fulltext.h"
#include "storage/tables/table_indices.h"
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace qrtool {

// The arguments without each "name VALUE" pair, whose values go to values
// in order (an option given several times).
Args TakeRepeated(const Args& a, const std::string& name, std::vector<std::string>& values);

// Adds an index for each NAME:FIELD[+FIELD...][:unique][:desc]; a spec that
// names no field of the table, repeats a name or has an unknown part raises
// qr::EConvertError.
// With allowNoCase, ":nocase" makes the index's text key fields ignore case.
void AddIndexSpecs(qr::TqrDataDictionary& dictionary, const std::vector<std::string>& specs,
                   bool allowNoCase = false);

// table-scan with --index: rows in the order of an index.
int TableScanIndex(const Args& a);

// The keys a token tree holds for one record (the record's tokens with its
// location), as the full-text engine should have put them there.
using TokenKeysOf = std::function<std::vector<std::vector<uint8_t>>(int64_t refNr, const uint8_t* record)>;
// The token keys of a main-index token tree of the table's full-text index:
// the record's fields cut and filtered by the index's own extractors and
// filters.  Empty (no model) for a tree of another kind.
TokenKeysOf FulltextTokenKeys(qr::TqrFulltextExtension& fulltext, qr::TqrStaticKeyBstarTreeIndexEngine& tree);

// Each index's entries as the file should hold them for a set of records;
// the unique indices tell which record a change would be refused for.
class IndexModel {
 public:
  // No indices: a model that holds and checks nothing.  With the full-text
  // engines, token trees are modelled by the tokens of the records.
  explicit IndexModel(qr::TqrIndicesExtension* indices, qr::TqrFulltextExtension* fulltext = nullptr);
  // Whether a unique index holds the record's key for another RefNr (refNr
  // 0: for any).
  bool Refuses(int64_t refNr, const uint8_t* record) const;
  void Add(int64_t refNr, const uint8_t* record);
  void Remove(int64_t refNr, const uint8_t* record);
  // The first difference between an index in the file and the model, empty
  // when every index holds exactly the model's entries in order.
  std::string Compare(qr::TqrBaseTransaction* t) const;

 private:
  struct Entry {
    std::vector<uint8_t> key;
    int64_t refNr;
  };
  struct Order {
    qr::TqrBaseKeyEngine* keys;
    bool byRef;
    bool operator()(const Entry& a, const Entry& b) const;
  };
  struct Index {
    qr::TqrStaticKeyBstarTreeIndexEngine* tree;
    std::set<Entry, Order> entries;
    TokenKeysOf tokenKeys;  // set for a token tree
  };
  // The record's key in the index; false when the index leaves it out.
  bool KeyOf(const Index& index, int64_t refNr, const uint8_t* record, std::vector<uint8_t>& key) const;
  // Every key of the record in the index: its tokens' for a token tree.
  std::vector<std::vector<uint8_t>> KeysOf(const Index& index, int64_t refNr, const uint8_t* record) const;
  std::vector<Index> indices_;
};

const std::vector<Command>& TableIndexCommands();

}  // namespace qrtool
