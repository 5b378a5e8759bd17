// table-scan --index, table-find, table-recno, table-estimate, table-delete
// and the index definitions of table-create: a table's rows through its
// B*-tree indices, each index named as the dictionary names it and keys
// given as the CSV values of the index's fields.
#include "dictionary/index_descriptors.h"
#include "foundation/qrllErrors.h"
#include "qrtool.h"
#include "record_text.h"
#include "table_index_commands.h"
#include "table_support.h"
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qrtool {

using qr::qrOwned;
using qr::TqrStaticKeyBstarTreeIndexEngine;

// Each NAME VALUE pair moves its value to the end of values, which is not cleared first, and
// everything else keeps its order in the result. With name "--index", the arguments p --index A:x
// --index leave values = {A:x} and return p --index: a last name without a value stays in, for the
// caller's option parsing to deal with. The word after the name is taken whatever it looks like,
// even if it starts with dashes.
Args TakeRepeated(const Args& a, const std::string& name, std::vector<std::string>& values) {
  Args rest;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == name && i + 1 < a.size()) {
      values.push_back(a[++i]);
      continue;
    }
    rest.push_back(a[i]);
  }
  return rest;
}

// Turns specs such as ByName:Last+First:unique:desc into index definitions in the dictionary, one
// at a time. The checks rely on Fail not returning. A spec that fails leaves the ones before it
// already added, so the caller must not go on using the dictionary after an error.
void AddIndexSpecs(qr::TqrDataDictionary& dictionary, const std::vector<std::string>& specs, bool allowNoCase) {
  qr::TqrFieldsDescriptor& fields = *dictionary.GetFieldsDescriptor();
  qr::TqrMainIndicesDescriptor& indices = *dictionary.GetIndicesDescriptor();
  for (const std::string& spec : specs) {
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
      const size_t colon = spec.find(':', start);
      // Without a further colon the length is npos - start, which substr cuts to the rest of the
      // string. "A:b:" gives the three parts "A", "b" and "", since the search resumes after each
      // colon.
      parts.push_back(spec.substr(start, colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    const std::string what = "--index " + Quoted(spec);
    if (parts.size() < 2 || parts[0].empty() || parts[1].empty())
      Fail(what + " is not NAME:FIELD[+FIELD...][:unique][:desc]");
    // Indices are added as the loop goes, so this also catches a name used twice within specs, not
    // just one the dictionary had before.
    if (indices.FindIndex(parts[0])) Fail(what + ": the table has an index " + Quoted(parts[0]) + " already");
    bool unique = false, descending = false, noCase = false;
    for (size_t i = 2; i < parts.size(); ++i) {
      // Where nocase is not allowed, the word falls through to the test below and is refused like
      // an unknown one.
      if (allowNoCase && SameWord(parts[i], "nocase")) {
        if (noCase) Fail(what + ": \"nocase\" is given twice");
        noCase = true;
        continue;
      }
      // Any word but unique binds to descending here, even a misspelt one. That does no harm
      // because the next test fails on unknown words before the flag is set. A flag that is
      // already true means the word came twice.
      bool& flag = SameWord(parts[i], "unique") ? unique : descending;
      if ((!SameWord(parts[i], "unique") && !SameWord(parts[i], "desc")) || flag)
        Fail(what + ": " + Quoted(parts[i]) + " is not unique or desc, or is given twice");
      flag = true;
    }
    // All field names are resolved before AddIndex is called, so an unknown field never leaves a
    // half-built index in the dictionary.
    std::vector<int32_t> numbers;
    for (size_t start = 0;;) {
      const size_t plus = parts[1].find('+', start);
      const std::string name = parts[1].substr(start, plus - start);
      const int32_t n = fields.FieldIndex(name);
      if (n < 0) Fail(what + " names no field " + Quoted(name));
      numbers.push_back(n);
      if (plus == std::string::npos) break;
      start = plus + 1;
    }
    qr::TqrIndexDescriptor* index = indices.AddIndex(parts[0], 0, nullptr, nullptr, "", unique ? 0 : 2);
    // AddIndex without a descriptor class of its own is taken to give a key made of fields; the
    // cast is unchecked and depends on that.
    auto* key = static_cast<qr::TqrCompKeyDescriptor*>(index->GetKeyDescriptor());
    for (int32_t n : numbers) {
      // nocase touches string fields only. For Id+Name:nocase with a numeric Id, Id gets the
      // default key field class and Name the text one. desc, in contrast, goes to each field of
      // the index.
      const bool text = noCase && qr::qrIsStringFieldType(fields.GetField(n)->FieldType());
      qr::TqrKeyFieldDescriptor* k = key->AddKeyField(n, text ? &qr::TqrTextKeyFieldDescriptor::StaticClass() : nullptr);
      k->SetAscending(!descending);
      // The cast holds only because the same condition asked AddKeyField for the text class; keep
      // the two tests together.
      if (text) static_cast<qr::TqrTextKeyFieldDescriptor*>(k)->SetIgnoreCase(true);
    }
  }
}

// ---- the index model of table-stress ------------------------------------------------------

bool IndexModel::Order::operator()(const Entry& a, const Entry& b) const {
  // When byRef is false, two entries with equal keys are equivalent and the set keeps just the
  // first. When it is true, equal keys are ordered by RefNr, so (k,5) and (k,7) are two entries in
  // that order.
  const int c = keys->CompareKeys(a.key.data(), b.key.data(), 0, 0);
  if (c != 0 || !byRef) return c < 0;
  return a.refNr < b.refNr;
}

// Builds an empty model of each B*-tree index; a null indices gives a model without indices, which
// refuses nothing and compares as equal. The model keeps pointers to the trees and their key
// engines, so the table must stay open as long as the model is used.
IndexModel::IndexModel(qr::TqrIndicesExtension* indices, qr::TqrFulltextExtension* fulltext) {
  if (!indices) return;
  for (int32_t i = 0; i < indices->Indices().GetIndexCount(); ++i) {
    auto* tree = dynamic_cast<TqrStaticKeyBstarTreeIndexEngine*>(indices->Indices().GetIndexEngine(i));
    // Engines of another kind are left out, so Refuses and Compare say nothing about them.
    if (!tree) continue;
    indices_.push_back({tree, std::set<Entry, Order>(Order{&tree->KeyEngine(), tree->Geometry().EntriesHaveRef}),
                        fulltext ? FulltextTokenKeys(*fulltext, *tree) : TokenKeysOf()});
  }
}

bool IndexModel::KeyOf(const Index& index, int64_t refNr, const uint8_t* record, std::vector<uint8_t>& key) const {
  // Zeroed first so that the whole key length has defined bytes: Compare checks keys with memcmp,
  // where leftovers of an earlier key in the reused buffer would show as a difference.
  key.assign(index.tree->KeyEngine().KeyLength(), 0);
  return index.tree->KeyEngine().BuildKey(record, key.data(), false, refNr) == qr::qrKeyBuilt;
}

// An index with a token function may give many keys for a record, any other index one key, or none
// when BuildKey does not report a built key. Add and Remove both go through here, so they agree on
// which entries a record has.
std::vector<std::vector<uint8_t>> IndexModel::KeysOf(const Index& index, int64_t refNr, const uint8_t* record) const {
  if (index.tokenKeys) return index.tokenKeys(refNr, record);
  std::vector<std::vector<uint8_t>> keys(1);
  if (!KeyOf(index, refNr, record, keys[0])) keys.clear();
  return keys;
}

// Tells beforehand whether a unique index would turn this record down. It changes nothing in the
// model, so a caller that goes ahead has to call Add itself. Token indices, indices that allow
// duplicates and records without a key cannot refuse.
bool IndexModel::Refuses(int64_t refNr, const uint8_t* record) const {
  std::vector<uint8_t> key;
  for (const Index& index : indices_) {
    if (index.tokenKeys || index.tree->AllowsDuplicates() || !KeyOf(index, refNr, record, key)) continue;
    // In such an index a key with a null in it may occur more than once, so it is never a
    // conflict.
    if (index.tree->UniqueIgnoringNulls() && index.tree->KeyEngine().KeyHasNull(key.data())) continue;
    // Equal keys sort by RefNr when entries carry one: start at the lowest.
    for (auto it = index.entries.lower_bound({key, INT64_MIN}); it != index.entries.end(); ++it) {
      // Equal keys lie next to each other in the set, so the first different key ends the search.
      if (index.tree->KeyEngine().CompareKeys(it->key.data(), key.data(), 0, 0) != 0) break;
      // An entry of the record itself is no conflict. With (k,5) in the set, record 5 may keep key
      // k when it is updated, while record 7 with key k is refused.
      if (it->refNr != refNr) return true;
    }
  }
  return false;
}

// A record that gives no key for an index leaves that index's set unchanged, so the sets of
// different indices can differ in size.
void IndexModel::Add(int64_t refNr, const uint8_t* record) {
  // A token the record holds twice is one entry, as the set keeps it.
  for (Index& index : indices_)
    for (std::vector<uint8_t>& key : KeysOf(index, refNr, record)) index.entries.insert(Entry{std::move(key), refNr});
}

// The keys are rebuilt from the record, so it must be the content that was passed to Add; with
// changed content the old entry is not found and stays. In an index whose entries carry no RefNr
// the order looks at the key alone, and the entry goes whatever RefNr it holds.
void IndexModel::Remove(int64_t refNr, const uint8_t* record) {
  for (Index& index : indices_)
    for (std::vector<uint8_t>& key : KeysOf(index, refNr, record)) index.entries.erase(Entry{std::move(key), refNr});
}

// Returns an empty text when each index matches the model, otherwise a description of the first
// difference found. Both the number of entries and the walk from first to last are checked, since
// a count can be right while the entries are wrong.
std::string IndexModel::Compare(qr::TqrBaseTransaction* t) const {
  for (const Index& index : indices_) {
    const std::string name = "index " + Quoted(index.tree->IndexName());
    if (index.tree->GetKeyCount(t) != static_cast<int32_t>(index.entries.size()))
      return name + " counts " + std::to_string(index.tree->GetKeyCount(t)) + " entries, the model " +
             std::to_string(index.entries.size());
    auto expected = index.entries.begin();
    const size_t length = index.tree->KeyEngine().KeyLength();
    std::string fault;
    int64_t position = 0;
    qrOwned<qr::TqrStaticKeyBstarTreeIndexPath> path = index.tree->CreateIndexPath();
    index.tree->Iterate(t, *path, nullptr, nullptr, nullptr, [&](const uint8_t* key, int64_t refNr) {
      ++position;
      // The end test must come first, as expected may not be dereferenced there. The keys are
      // compared byte by byte, which is stricter than CompareKeys. If the model holds (a,1),(b,2)
      // and the tree gives (a,1),(b,3), the fault reads RefNr 3 at entry 2, the model 2.
      if (expected == index.entries.end() || expected->refNr != refNr ||
          std::memcmp(expected->key.data(), key, length) != 0) {
        fault = name + " holds RefNr " + std::to_string(refNr) + " at entry " + std::to_string(position) +
                ", the model " + (expected == index.entries.end() ? "nothing" : std::to_string(expected->refNr));
        // A nonzero answer ends the walk, so fault keeps the first difference; the result itself
        // travels in fault, not in the return value of Iterate.
        return 2;
      }
      ++expected;
      return 0;
    });
    if (!fault.empty()) return fault;
    // Catches a tree whose count agrees but whose walk gives fewer entries than that.
    if (expected != index.entries.end()) return name + " ends before the model";
  }
  return {};
}

namespace {

// ---- an index and keys from values -------------------------------------------------------

// The named index of an opened table; a usage error names the indices the
// table has.
TqrStaticKeyBstarTreeIndexEngine* FindIndex(OpenTable& t, const char* command, const std::string& name, int& status) {
  // The names are gathered during the search so the error can list them. An index of the right
  // name but another engine type does not end the loop: it is listed, and the search ends in the
  // usage error. status is written only when null is returned.
  std::string names;
  if (t.indices)
    for (int32_t i = 0; i < t.indices->Indices().GetIndexCount(); ++i) {
      qr::TqrBaseIndexEngine* engine = t.indices->Indices().GetIndexEngine(i);
      if (qr::qrSameText(engine->IndexName(), name))
        if (auto* tree = dynamic_cast<TqrStaticKeyBstarTreeIndexEngine*>(engine)) return tree;
      names += (names.empty() ? "" : ", ") + Quoted(engine->IndexName());
    }
  status = BadArgument(command, "the table has no index " + Quoted(name) +
                                    (names.empty() ? std::string() : "; its indices: " + names));
  return nullptr;
}

// A key from the CSV values of the index's first fields (all of them or a
// leading part, which FieldCount then limits comparisons to); the index of
// RefNrs takes one RefNr.
struct SearchKey {
  std::vector<uint8_t> key;
  // Zero means that all fields are compared. With an index of three fields, two values give 2 here
  // and three values give 0.
  int32_t fieldCount = 0;

  // The bound points into key without owning it, so the SearchKey must outlive the bound and must
  // not be assigned to in between.
  qr::TqrRangeBound Bound() const { return {key.data(), fieldCount, 0, false, true}; }
};

// Puts the values into an otherwise initial record and lets the index's own key engine build the
// key from it, so a search key has the same form as the stored ones. Wrong input leaves through an
// exception; IndexCommand::KeyOf turns EConvertError into a usage error.
SearchKey MakeSearchKey(OpenTable& t, TqrStaticKeyBstarTreeIndexEngine& tree, const std::string& values,
                        const std::string& what) {
  SearchKey k;
  k.key.assign(tree.KeyEngine().KeyLength(), 0);
  qr::TqrFieldsDescriptor& fields = *t.table->Dictionary().GetFieldsDescriptor();
  std::vector<uint8_t> record(t.table->Records().GetRecordLength());
  fields.InitRecord(record.data());
  int64_t refNr = 0;
  // The key of this index comes from refNr, not from fields, so the record stays as InitRecord
  // left it.
  if (tree.IsRefKey()) {
    const std::vector<Token> tokens = SplitValues(values);
    if (tokens.size() != 1) Fail(what + " " + Quoted(values) + ": the index of RefNrs takes one RefNr");
    refNr = ParseInteger(tokens[0].text, 1);
  } else {
    auto* descriptor = dynamic_cast<qr::TqrCompKeyDescriptor*>(tree.KeyEngine().GetKeyDescriptor());
    if (!descriptor) Fail("the index " + Quoted(tree.IndexName()) + " is not made of fields");
    const int32_t count = descriptor->GetKeyFieldCount();
    const size_t given = SplitValues(values).size();
    if (given < 1 || given > static_cast<size_t>(count))
      Fail(what + " " + Quoted(values) + " gives " + std::to_string(given) + " values, the index has " +
           std::to_string(count) + " field" + (count == 1 ? "" : "s"));
    std::vector<int32_t> columns;
    // Maps the i-th value to the field the i-th key field refers to, since index order and table
    // order may differ. For an index over fields 3 and 1, the values x,y go to field 3 and field
    // 1.
    for (size_t i = 0; i < given; ++i) columns.push_back(descriptor->GetKeyField(static_cast<int32_t>(i))->GetFieldNumber());
    record = MakeRecord(fields, values, what, &columns);
    // Only a partial key limits the comparison. The key fields that were not given still hold
    // initial values in the buffer, and without the limit they would take part in the match.
    if (given < static_cast<size_t>(count)) k.fieldCount = static_cast<int32_t>(given);
  }
  const int32_t built = tree.KeyEngine().BuildKey(record.data(), k.key.data(), true, refNr);
  if (built != qr::qrKeyBuilt) Fail(what + " " + Quoted(values) + ": no key (" + std::to_string(built) + ")");
  return k;
}

// The common start of the index commands: options parsed, the table opened
// and the index found.  False with status set otherwise.
struct IndexCommand {
  Options o;
  // Declared before t and so destroyed after it; TableDelete keeps the same order with its local
  // variables.
  TableClasses classes;
  std::unique_ptr<OpenTable> t;
  // Belongs to the table in t and is invalid once t is reset.
  TqrStaticKeyBstarTreeIndexEngine* tree = nullptr;
  qrOwned<qr::TqrTableTransaction> tr;

  // The steps build on each other: the index can only be looked up in an open table, and the
  // transaction starts last, so a usage error leaves none behind. The methods below need a Start
  // that returned true, and status means something only after false.
  bool Start(const char* command, const Args& a, std::vector<std::string> known, size_t positional, int& status,
             const std::vector<std::string>& flags = {}) {
    known.push_back("--password");
    known.push_back("--index");
    if (!ParseOptions(command, a, known, o, status, flags)) return false;
    if (o.positional.size() != positional || !o.Find("--index")) {
      status = Usage(command);
      return false;
    }
    t = std::make_unique<OpenTable>(o.positional[0]);
    t->Open(o.Find("--password"));
    tree = FindIndex(*t, command, *o.Find("--index"), status);
    if (!tree) return false;
    tr = t->table->StartTransaction();
    return true;
  }
  ~IndexCommand() {
    // The commands that only read end here, with nothing to commit. The transaction is then
    // released before the table it works on. A command that commits must reset tr itself, or this
    // would roll back a finished transaction.
    if (tr) tr->Rollback();
    tr.reset();
    t.reset();
  }
  // The search key of the values; false with a usage error naming them.
  bool KeyOf(const char* command, const std::string& values, const char* what, SearchKey& key, int& status) const {
    // Only conversion errors count as a mistake in the arguments; other exceptions pass on to the
    // caller.
    try {
      key = MakeSearchKey(*t, *tree, values, what);
      return true;
    } catch (const qr::EConvertError& e) {
      status = BadArgument(command, e.what());
      return false;
    }
  }
  qr::TqrFieldsDescriptor& Fields() const { return *t->table->Dictionary().GetFieldsDescriptor(); }
  void PrintHeader() const {
    std::string header;
    for (int32_t i = 0; i < Fields().Count(); ++i) header += (i ? "," : "") + Fields().GetField(i)->GetName();
    std::printf("%s\n", Escape(header).c_str());
  }
  // The caller owns the buffer and passes the same one for each row, so it is allocated once. Blob
  // values are read while the row's text is made, which needs the transaction still open.
  void PrintRow(int64_t refNr, std::vector<uint8_t>& buffer) const {
    buffer.resize(t->table->Records().GetRecordLength());
    t->table->Records().ReadRecord(tr.get(), buffer.data(), refNr);
    const BlobPrinter blobs{t->table->Blobs(), tr.get()};
    std::printf("%s\n", RowText(Fields(), buffer.data(), &blobs).c_str());
  }
  // The RefNrs of the entries within the bounds, in index order (backward
  // when asked); read before any row, so that reading rows never runs
  // inside a walk of the tree.
  std::vector<int64_t> Refs(const qr::TqrRangeBound* lower, const qr::TqrRangeBound* upper, bool backward) const {
    std::vector<int64_t> refs;
    qrOwned<qr::TqrStaticKeyBstarTreeIndexPath> path = tree->CreateIndexPath();
    auto collect = [&](const uint8_t*, int64_t refNr) {
      refs.push_back(refNr);
      return 0;
    };
    // Both walks take the upper bound before the lower one, whatever the direction. A null bound
    // leaves that end open.
    if (backward)
      tree->IterateBackward(tr.get(), *path, nullptr, upper, lower, collect);
    else
      tree->Iterate(tr.get(), *path, nullptr, upper, lower, collect);
    return refs;
  }
};

int RaiseCode(const char* command, int32_t code) {
  return Failure(command, std::to_string(code) + " " + qr::qrErrorCodeToMessage(code));
}

// ---- the commands -------------------------------------------------------------------------

}  // namespace

int TableScanIndex(const Args& a) {
  IndexCommand c;
  int status = 0;
  if (!c.Start("table-scan", a, {"--from", "--to"}, 1, status, {"--desc"})) return status;
  // These stand outside the blocks below because lower and upper point into their key buffers
  // until Refs has run.
  SearchKey from, to;
  qr::TqrRangeBound lower, upper;
  if (const std::string* v = c.o.Find("--from")) {
    if (!c.KeyOf("table-scan", *v, "--from", from, status)) return status;
    lower = from.Bound();
  }
  if (const std::string* v = c.o.Find("--to")) {
    if (!c.KeyOf("table-scan", *v, "--to", to, status)) return status;
    upper = to.Bound();
  }
  // A bound whose option was not given still has Present unset and is passed as null, so without
  // --from and --to the whole index is listed.
  const std::vector<int64_t> refs = c.Refs(lower.Present ? &lower : nullptr, upper.Present ? &upper : nullptr,
                                           c.o.Has("--desc"));
  c.PrintHeader();
  std::vector<uint8_t> buffer;
  for (int64_t refNr : refs) c.PrintRow(refNr, buffer);
  return 0;
}

namespace {

int TableFind(const Args& a) {
  IndexCommand c;
  int status = 0;
  SearchKey key;
  if (!c.Start("table-find", a, {}, 2, status) || !c.KeyOf("table-find", c.o.positional[1], "VALUES", key, status))
    return status;
  // One bound serves as both ends of the range, which selects exactly the entries equal to it.
  // With fewer values than fields it is compared on the leading fields only: on an index
  // Last+First, the value Smith finds each Smith.
  const qr::TqrRangeBound bound = key.Bound();
  const std::vector<int64_t> refs = c.Refs(&bound, &bound, false);
  if (refs.empty()) {
    std::printf("not found\n");
    // No match is an exit status of 1 but not an error message; scripts can test for it.
    return 1;
  }
  c.PrintHeader();
  std::vector<uint8_t> buffer;
  for (int64_t refNr : refs) c.PrintRow(refNr, buffer);
  return 0;
}

int TableRecNo(const Args& a) {
  IndexCommand c;
  int status = 0;
  if (!c.Start("table-recno", a, {}, 2, status)) return status;
  long long n;
  // Zero passes this test on purpose of the range given, and SetRecNo then answers it with its own
  // error code, as it does for a number past the last entry.
  if (!ParseIntIn(c.o.positional[1], 0, INT64_MAX, n))
    return BadArgument("table-recno", "N " + Quoted(c.o.positional[1]) + " is not a number >= 0");
  qrOwned<qr::TqrStaticKeyBstarTreeIndexPath> path = c.tree->CreateIndexPath();
  // On success the path stands on the N-th entry, and its RefNr leads to the row.
  if (int32_t code = c.tree->SetRecNo(c.tr.get(), n, false, nullptr, nullptr, nullptr, *path))
    return RaiseCode("table-recno", code);
  c.PrintHeader();
  std::vector<uint8_t> buffer;
  c.PrintRow(path->RefNr, buffer);
  return 0;
}

int TableEstimate(const Args& a) {
  IndexCommand c;
  int status = 0;
  if (!c.Start("table-estimate", a, {"--from", "--to"}, 1, status)) return status;
  // Start accepts the command line without these options, so the requirement is enforced here,
  // before they are dereferenced below.
  if (!c.o.Find("--from") || !c.o.Find("--to")) return Usage("table-estimate");
  SearchKey from, to;
  if (!c.KeyOf("table-estimate", *c.o.Find("--from"), "--from", from, status) ||
      !c.KeyOf("table-estimate", *c.o.Find("--to"), "--to", to, status))
    return status;
  const qr::TqrRangeBound lower = from.Bound(), upper = to.Bound();
  int64_t count = 0;
  if (int32_t code = c.tree->EstimateKeyCount(c.tr.get(), &lower, false, count, &upper))
    return RaiseCode("table-estimate", code);
  std::printf("estimate=%" PRId64 " entries=%d\n", count, c.tree->GetKeyCount(c.tr.get()));
  return 0;
}

int TableDelete(const Args& a) {
  // Shared by both ways of choosing rows: each fills it completely before run deletes anything, so
  // no deletion changes the records or the tree during a walk.
  std::vector<int64_t> refs;
  auto run = [&](OpenTable& t, qr::TqrTableTransaction* tr) {
    for (int64_t refNr : refs) t.table->DeleteRecordAndBlobs(tr, refNr);
    // One commit after the last row: an exception from any deletion skips it, so a part of the
    // rows is never committed alone.
    tr->Commit();
    std::printf("deleted %zu\n", refs.size());
  };
  // Looked for before the options are parsed, because --all needs no index and so cannot go
  // through IndexCommand::Start. The parse in this branch does not list --index among its options.
  if (std::find(a.begin(), a.end(), "--all") != a.end()) {
    Options o;
    int status = 0;
    if (!ParseOptions("table-delete", a, {"--password"}, o, status, {"--all"})) return status;
    if (o.positional.size() != 1) return Usage("table-delete");
    TableClasses classes;
    OpenTable t(o.positional[0]);
    t.Open(o.Find("--password"));
    qrOwned<qr::TqrTableTransaction> tr = t.table->StartTransaction();
    for (int64_t refNr = 0;;) {
      // The same variable gives the current record and receives the next one; 0 stands for both
      // the start and the end. With records 1 and 4 it goes 0, 1, 4, 0.
      t.table->Records().GetNextRecord(tr.get(), refNr, refNr, nullptr);
      if (refNr == 0) break;
      refs.push_back(refNr);
    }
    run(t, tr.get());
    return 0;
  }
  IndexCommand c;
  int status = 0;
  SearchKey key;
  if (!c.Start("table-delete", a, {}, 2, status) ||
      !c.KeyOf("table-delete", c.o.positional[1], "VALUES", key, status))
    return status;
  const qr::TqrRangeBound bound = key.Bound();
  // No match is no error here, unlike in table-find: the command prints deleted 0 and returns 0.
  refs = c.Refs(&bound, &bound, false);
  run(*c.t, c.tr.get());
  // Drops the committed transaction so that the destructor of c finds none and does not call
  // Rollback on it.
  c.tr.reset();
  return 0;
}

}  // namespace

// The list is built at the first call and lives until the program ends, so callers may keep the
// reference. The example of table-find creates ti.qr1 with the rows ann and bob, and the examples
// after it use that file, so the order of the entries matters when they are run in turn.
// TableScanIndex has no entry, as it is reached through table-scan.
const std::vector<Command>& TableIndexCommands() {
  static const std::vector<Command> commands = {
      {"table-find", "the rows whose index key has the given values",
       "rm -f ti.qr1 && qrtool table-create ti.qr1 Id:Int32 Name:ShortString:20 --index ByName:Name >/dev/null && "
       "printf 'Id,Name\\n1,ann\\n2,bob\\n' | qrtool table-insert ti.qr1 >/dev/null && "
       "qrtool table-find ti.qr1 --index ByName ann",
       "PATH --index NAME VALUES [--password P]",
       "  PATH          a table file\n"
       "  --index NAME  one of the table's indices (as table-create named it)\n"
       "  VALUES        CSV of the index's fields' values, as table-insert reads them; fewer\n"
       "                values than fields match on the first fields only\n"
       "  --password P  the pass phrase of an encrypted file\n"
       "  prints a header line and the matching rows in index order, or `not found`\n"
       "  and exits 1\n",
       TableFind},
      {"table-recno", "the Nth row of a table in the order of an index",
       "qrtool table-recno ti.qr1 --index ByName 2", "PATH --index NAME N [--password P]",
       "  PATH          a table file\n"
       "  --index NAME  one of the table's indices\n"
       "  N             the row's number in index order, from 1; 0 gives error 8705,\n"
       "                a number past the last row 8706\n"
       "  --password P  the pass phrase of an encrypted file\n"
       "  prints a header line and the row\n",
       TableRecNo},
      {"table-estimate", "how many entries of an index a key range holds, estimated from its pages",
       "qrtool table-estimate ti.qr1 --index ByName --from a --to m",
       "PATH --index NAME --from VALUES --to VALUES [--password P]",
       "  PATH            a table file\n"
       "  --index NAME    one of the table's indices\n"
       "  --from VALUES   the range's low end, included (CSV of the index's fields' values)\n"
       "  --to VALUES     the range's high end, included\n"
       "  --password P    the pass phrase of an encrypted file\n"
       "  prints estimate=N entries=M (M: the index's entries); the estimate reads the pages\n"
       "  of two descents, not the range, and is exact within one leaf\n",
       TableEstimate},
      {"table-delete", "deletes every row, or the rows an index key matches, in one transaction",
       "qrtool table-delete ti.qr1 --index ByName zoe", "PATH (--all | --index NAME VALUES) [--password P]",
       "  PATH            a table file\n"
       "  --all           every row\n"
       "  --index NAME    the rows whose key in this index has the values\n"
       "  VALUES          CSV of the index's fields' values, as table-find takes them\n"
       "  --password P    the pass phrase of an encrypted file\n"
       "  prints deleted N; every index of the table follows\n",
       TableDelete},
  };
  return commands;
}

}  // namespace qrtool
