// qrtool srv: the cursor verbs for BLOB maintenance and table maintenance
// (BLOB delete, free and truncate; physical sort; adding and dropping
// indices), each a call of the server cursor, and the index arguments the
// database verbs share with them.
#include "dictionary/index_descriptors.h"
#include "foundation/qrllErrors.h"
#include "server/cursor/server_cursor.h"
#include "srv_cursor.h"
#include "srv_script.h"
#include "table_index_commands.h"
#include "table_support.h"

namespace qrtool {
namespace {

// Runs the cursor verbs for BLOB upkeep, sorting and index changes, and defines the index argument
// helpers. Run answers false, with output and result untouched, when the verb is none of these, so
// the caller can look elsewhere; true means the result code is set and a status line was added.
// The BLOB verbs work through the contract's cursor, while the other three first need it to be a
// server table cursor. For a new index, SrvIndexSpec builds the descriptor in a dictionary of its
// own, which AddIndex then receives.
class MaintVerbs {
 public:
  // fields_ is taken from the dictionary before the verb is known, so even a call that ends in
  // false needs a cursor with a dictionary. It is initialized through cur_ and must stay declared
  // after it.
  MaintVerbs(SrvCursor& c, const std::vector<std::string>& w, std::string& out, const SrvStatus& status)
      : c_(c), cur_(*c.cursor), w_(w), out_(out), status_(status),
        fields_(*cur_.GetDictionary()->GetFieldsDescriptor()) {}

  // False when the verb is not one of these.
  bool Run(int32_t& result) {
    const std::string& v = w_[1];
    if (v == "blob-delete") {
      Args(2, 2, "F N");
      // The field is resolved first because Blob needs its number for "cur".
      const int32_t f = Field(w_[2]);
      result = Put(cur_.BlobDelete(f, Blob(w_[3], f)));
      return true;
    }
    if (v == "blob-free") {
      Args(2, 2, "F N");
      const int32_t f = Field(w_[2]);
      result = Put(cur_.BlobFree(f, Blob(w_[3], f)));
      return true;
    }
    if (v == "blob-truncate") {
      Args(3, 3, "F N LEN");
      const int32_t f = Field(w_[2]);
      result = Put(cur_.BlobTruncate(f, Blob(w_[3], f), ScriptNumber(w_[4], 0, INT64_MAX, "length")));
      return true;
    }
    if (v == "sort") {
      Args(1, 1, "F[+G][:desc]");
      qr::qrOwned<qr::TqrIndexDescriptor> key = SortKey(w_[2]);
      result = Put(TableCursor().SortRecords(*key));
      return true;
    }
    if (v == "add-index") {
      Args(1, 2, "SPEC [default]");
      // Once this passes, a fourth word can only be "default", so the word count alone gives the
      // flag below.
      if (w_.size() == 4 && w_[3] != "default") ScriptFault("add-index takes SPEC [default], not " + Quoted(w_[3]));
      // spec owns the descriptor that Index() refers to, so it has to live until AddIndex returns.
      const SrvIndexSpec spec(*cur_.GetDictionary(), w_[2]);
      result = Put(TableCursor().AddIndex(spec.Index(), w_.size() == 4));
      return true;
    }
    if (v == "drop-index") {
      Args(1, 1, "NAME|#N");
      int32_t number = 0;
      const std::string name = SrvIndexNameOrNumber(w_[2], number);
      result = Put(TableCursor().DropIndex(name, number));
      return true;
    }
    return false;
  }

 private:
  qr::TqrServerTableCursor& TableCursor() {
    // The cursor is held by its abstract type, so the cast checks at run time that it is a server
    // table cursor; any other kind faults.
    auto* t = dynamic_cast<qr::TqrServerTableCursor*>(&cur_);
    if (!t) ScriptFault(Quoted(w_[0]) + " is not a server table cursor");
    return *t;
  }
  // F[+G][:desc]: the named fields in order, all descending with ":desc".
  qr::qrOwned<qr::TqrIndexDescriptor> SortKey(const std::string& text) {
    std::string names = text;
    bool descending = false;
    // "A+B:desc" leaves "A+B" in names and sets descending for both fields. Whatever else follows
    // the first colon, such as ":asc", faults.
    if (const size_t colon = names.find(':'); colon != std::string::npos) {
      if (names.substr(colon) != ":desc") ScriptFault("sort key " + Quoted(text) + " is not F[+G][:desc]");
      descending = true;
      names.resize(colon);
    }
    qr::qrOwned<qr::TqrIndexDescriptor> key =
        qr::qrInstantiate<qr::TqrIndexDescriptor>(qr::TqrIndexDescriptor::StaticClass());
    key->CreateStandalone(0, nullptr, 0, "Sort");
    // The static_cast is not checked at run time: it relies on CreateStandalone having set up a
    // composite key.
    auto* comp = static_cast<qr::TqrCompKeyDescriptor*>(key->GetKeyDescriptor());
    size_t at = 0;
    for (;;) {
      // For "A+B" the first pass takes "A" and moves at to 2; the second finds no further plus,
      // takes "B" to the end and stops. Fields join the key in the order written.
      const size_t plus = names.find('+', at);
      const std::string name = names.substr(at, plus == std::string::npos ? std::string::npos : plus - at);
      const int32_t n = fields_.FieldIndex(name);
      if (n < 0) ScriptFault(Quoted(name) + " names no field of the table");
      comp->AddKeyField(n)->SetAscending(!descending);
      if (plus == std::string::npos) break;
      at = plus + 1;
    }
    return key;
  }

  int32_t Put(int32_t code, const std::string& ok = {}) {
    out_ += status_(code, ok);
    return code;
  }
  void Args(size_t low, size_t high, const char* usage) {
    if (w_.size() < low + 2 || w_.size() > high + 2) ScriptFault(w_[1] + " takes " + usage);
  }
  // Takes a number, not a name: with five fields, 0 to 4 pass.
  int32_t Field(const std::string& text) {
    return static_cast<int32_t>(ScriptNumber(text, 0, fields_.Count() - 1, "field number"));
  }
  // "last" is the BLOB number kept in the cursor's state, and "cur" reads the given field from the
  // row in the edit buffer, so a row must be there first. Only "cur" uses field.
  uint64_t Blob(const std::string& text, int32_t field) {
    if (text == "last") return c_.lastBlob;
    if (text == "cur") return BlobNumberOf(fields_, field, c_.edit.data());
    return static_cast<uint64_t>(ScriptNumber(text, 0, INT64_MAX, "BLOB number"));
  }

  SrvCursor& c_;
  qr::TqrAbstractCursor& cur_;
  const std::vector<std::string>& w_;
  std::string& out_;
  const SrvStatus& status_;
  qr::TqrFieldsDescriptor& fields_;
};

}  // namespace

SrvIndexSpec::SrvIndexSpec(qr::TqrDataDictionary& table, const std::string& spec)
    : dictionary_(qr::qrNewItem<qr::TqrServerDataDict>()) {
  // The table's fields without its indices: a name the table has already is
  // the engine's to refuse.
  dictionary_->Assign(table);
  // The copy is made writable before its index list is changed below.
  dictionary_->MakeWritable();
  // Indices are removed from the highest number down, so none of those left is renumbered.
  qr::TqrMainIndicesDescriptor* indices = dictionary_->EnsureIndicesDescriptor();
  while (indices->Count() > 0) indices->RemoveIndex(indices->Count() - 1);
  // A conversion error from the spec parser becomes a script fault, so a bad spec ends like other
  // bad arguments.
  try {
    AddIndexSpecs(*dictionary_, {spec});
  } catch (const qr::EConvertError& e) {
    ScriptFault(e.what());
  }
}

// The list was emptied before the spec was added, so the last entry comes from the spec. The
// reference points into dictionary_ and is valid only while this object lives.
qr::TqrIndexDescriptor& SrvIndexSpec::Index() const {
  qr::TqrMainIndicesDescriptor* indices = dictionary_->GetIndicesDescriptor();
  return *indices->GetIndex(indices->Count() - 1);
}

// "#3" gives "" and number 3, and "#x" faults. A plain name, or "#" alone, comes back as it is
// with number 0.
std::string SrvIndexNameOrNumber(const std::string& text, int32_t& number) {
  number = 0;
  if (text.size() < 2 || text[0] != '#') return text;
  long long n;
  if (!ParseIntIn(text.substr(1), 0, INT32_MAX, n)) ScriptFault("an index is NAME or #N, not " + Quoted(text));
  number = static_cast<int32_t>(n);
  return {};
}

bool RunCursorMaintVerb(SrvCursor& c, const std::vector<std::string>& w, std::string& out, const SrvStatus& status,
                        int32_t& result) {
  return MaintVerbs(c, w, out, status).Run(result);
}

}  // namespace qrtool
