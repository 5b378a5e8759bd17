// The cursor verbs of qrtool srv.
#include "srv_cursor.h"
#include "dictionary/qrsdBookmarkHandling.h"
#include "dictionary/qrsdDataDictionary.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllErrors.h"
#include "record_text.h"
#include "server/cursor/server_cursor.h"
#include "srv_script.h"
#include "table_support.h"
#include <algorithm>
#include <optional>

namespace qrtool {

// SHA-256 of bytes in upper-case hex (cmd_transport.cpp).
std::string Sha256Hex(const uint8_t* data, size_t length);
namespace {

// A contract call that failed inside a value hook: its code ends the verb.
struct CodeFailure {
  int32_t code;
};

// Runs one script line on one cursor. w_[0] is the cursor's name, w_[1] the verb, and arguments
// start at w_[2]. An object lives for a single line, so whatever a later line needs, such as the
// edit record, the last BLOB, bookmarks and filter handles, is kept in the SrvCursor.
class Verbs {
 public:
  Verbs(SrvCursor& c, const std::vector<std::string>& w, std::string& out, const SrvStatus& status)
      : c_(c), cur_(*c.cursor), w_(w), out_(out), status_(status) {
    fields_ = cur_.GetDictionary()->GetFieldsDescriptor();
    // The edit record is set up on first use, and again when the record length no longer matches.
    // Otherwise the record of an earlier verb is kept, because modify and the BLOB verbs work on
    // it.
    if (c_.edit.size() != static_cast<size_t>(fields_->GetRecordLength())) {
      c_.edit.assign(static_cast<size_t>(fields_->GetRecordLength()), 0);
      fields_->InitRecord(c_.edit.data());
    }
  }

  // Engine codes thrown from deep inside a verb end up here and are reported in the same way as a
  // code the verb returns directly.
  int32_t Run() {
    const std::string& v = w_[1];
    try {
      return Dispatch(v);
    } catch (const CodeFailure& f) {
      return Put(f.code);
    } catch (const qr::EConvertError& e) {
      // Values the record cannot take (a wrong count, text in a number) are
      // refused like any other record the table refuses: reported, and the
      // script goes on.
      out_ += "error=" + std::to_string(qr::qrErrInvalidParameter) + " " + Escape(e.what()) + "\n";
      return qr::qrErrInvalidParameter;
    }
  }

 private:
  // Callers pass the success text whatever the code is, and status_ makes the reported line from
  // both.
  int32_t Put(int32_t code, const std::string& ok = {}) {
    out_ += status_(code, ok);
    return code;
  }
  // The limits count arguments alone, and the two added words are the cursor and the verb: Args(1,
  // 2, ...) accepts three or four words. This is why verbs test for size 4 to see whether their
  // optional second argument is there.
  void Args(size_t low, size_t high, const char* usage) {
    if (w_.size() < low + 2 || w_.size() > high + 2) ScriptFault(w_[1] + " takes " + usage);
  }
  qr::TqrServerBaseCursor* Server() {
    auto* s = dynamic_cast<qr::TqrServerBaseCursor*>(&cur_);
    if (!s) ScriptFault(Quoted(w_[0]) + " is not a server cursor");
    return s;
  }
  // A record as table-scan prints it: a BLOB field as length=N, never the
  // reference the record stores.
  std::string Row(const uint8_t* record) {
    std::string line;
    for (int32_t i = 0; i < fields_->Count(); ++i) {
      if (i) line += ',';
      if (fields_->IsFieldNull(i, record)) {
        line += "NULL";
      } else if (fields_->GetField(i)->IsBlob()) {
        int64_t length = 0;
        const int32_t r = cur_.BlobGetLength(i, BlobNumberOf(*fields_, i, record), length, false);
        // The code is thrown because the method returns text; Run turns it into the verb's result.
        if (r != 0) throw CodeFailure{r};
        line += "length=" + std::to_string(length);
      } else {
        AppendValueText(line, *fields_, i, record);
      }
    }
    return line;
  }

  // A server cursor knows its bookmark size; any other cursor's is that of
  // its table's current index.
  int32_t BookmarkSize() {
    if (auto* s = dynamic_cast<qr::TqrServerBaseCursor*>(&cur_)) return s->GetBookmarkSize();
    int32_t id = 0;
    if (int32_t r = cur_.GetIndexID(id)) throw CodeFailure{r};
    qr::TqrBaseTableDescriptor* table = cur_.GetTableDescriptor();
    qr::TqrMainIndicesDescriptor* indices = table->GetIndicesDescriptor();
    // With no index in use, or an index number outside the table's list, a bookmark is taken to be
    // its header alone.
    if (!indices || id < 0 || id >= indices->Count()) return qr::qrBookmarkHeaderSize;
    return table->GetBookmarkSize(id);
  }

  qr::TqrLockType LockArg(const std::string& word) {
    if (word == "lock=read") return qr::qrltReadLock;
    if (word == "lock=write") return qr::qrltWriteLock;
    ScriptFault("unknown argument " + Quoted(word) + " (lock=read or lock=write)");
  }

  int32_t FieldArg(const std::string& text) {
    // Both bounds are inclusive, so a table with five fields takes 0 to 4.
    const int64_t n = ScriptNumber(text, 0, fields_->Count() - 1, "field number");
    return static_cast<int32_t>(n);
  }

  // A BLOB value of an insert or modify: a new BLOB holding the text.
  void SetBlobValue(int32_t n, const Token& value, uint8_t* record) {
    // Only an unquoted null clears the field; a quoted one is stored as a BLOB holding that word.
    if (!value.quoted && SameWord(value.text, "null")) {
      fields_->SetFieldNull(n, record, true);
      return;
    }
    // The BLOB this cursor made last, as a client stores one it made before.
    if (!value.quoted && value.text == "@last") {
      // Zero marks a cursor that has not made a BLOB yet, so it cannot serve as a number to store.
      if (c_.lastBlob == 0) ScriptFault("@last names no BLOB: the cursor made none yet");
      SetBlobNumber(*fields_, n, record, c_.lastBlob);
      return;
    }
    uint64_t number = 0;
    // The BLOB must exist before its number can go into the record. An empty text leaves it at
    // length zero without a write.
    if (int32_t r = cur_.BlobCreate(n, number)) throw CodeFailure{r};
    if (!value.text.empty())
      if (int32_t r = cur_.BlobWrite(n, number, 0, static_cast<int32_t>(value.text.size()), value.text.data()))
        throw CodeFailure{r};
    // Remembered only after the write has worked, so @last does not name a BLOB whose content was
    // refused.
    c_.lastBlob = number;
    SetBlobNumber(*fields_, n, record, number);
  }

  // NAME=V pairs (one word, separated by commas) into record.
  void SetPairs(const std::string& text, uint8_t* record) {
    for (const Token& item : SplitValues(text)) {
      // The split is at the first equals sign, so Note=a=b sets the field Note to a=b. An item
      // without one gets -1 and is refused together with unknown names.
      const size_t eq = item.text.find('=');
      const int32_t n = eq == std::string::npos ? -1 : fields_->FieldIndex(item.text.substr(0, eq));
      if (n < 0) ScriptFault(Quoted(item.text) + " is not NAME=VALUE of a field of the table");
      const Token value{item.text.substr(eq + 1), item.quoted};
      qr::TqrFieldDescriptor& f = *fields_->GetField(n);
      if (qr::qrIsBlobFieldType(f.FieldType())) {
        SetBlobValue(n, value, record);
        continue;
      }
      if (!value.quoted && SameWord(value.text, "null")) {
        fields_->SetFieldNull(n, record, true);
        continue;
      }
      try {
        // Pairs take effect one after the other, so if a field is named twice the later value
        // stands.
        fields_->SetFieldFromVariant(record, n, FieldValue(f.FieldType(), value));
      } catch (const std::exception& e) {
        Fail("value " + Quoted(value.text) + " for field " + Quoted(f.GetName()) + ": " + e.what());
      }
    }
  }

  // Tells the two forms of insert apart by the first name alone. With a field Name, the text
  // Name=x is a pair, while Other=x with no such field is read as a plain value.
  bool LooksLikePairs(const std::string& text) {
    const size_t eq = text.find('=');
    return eq != std::string::npos && fields_->FieldIndex(text.substr(0, eq)) >= 0;
  }

  // The current index's key fields.
  std::vector<int32_t> KeyFields() {
    int32_t id = 0;
    if (int32_t r = cur_.GetIndexID(id)) throw CodeFailure{r};
    std::vector<int32_t> out;
    qr::TqrMainIndicesDescriptor* indices = cur_.GetDictionary()->GetIndicesDescriptor();
    if (!indices || id < 0 || id >= indices->Count()) return out;
    auto* key = dynamic_cast<qr::TqrCompKeyDescriptor*>(indices->GetIndex(id)->GetKeyDescriptor());
    if (!key) return out;
    for (int32_t k = 0; k < key->GetKeyFieldCount(); ++k) out.push_back(key->GetKeyField(k)->GetFieldNumber());
    return out;
  }

  // A record holding the key fields' values (CSV, at most one per key field).
  std::vector<uint8_t> KeyRecord(const std::string& text) {
    const std::vector<int32_t> keys = KeyFields();
    std::vector<Token> items = SplitValues(text);
    if (items.size() > keys.size())
      ScriptFault("key " + Quoted(text) + " has more values than the index has key fields (" +
                  std::to_string(keys.size()) + ")");
    std::vector<uint8_t> record(static_cast<size_t>(fields_->GetRecordLength()), 0);
    fields_->InitRecord(record.data());
    for (size_t i = 0; i < items.size(); ++i) {
      // Values follow the order of the key and not that of the table: with key fields 2 and 0, the
      // text 5,abc puts 5 into field 2 and abc into field 0.
      const int32_t n = keys[i];
      // A null needs no work, because the field keeps the state InitRecord gave it. Key fields
      // beyond the last value given are left in that same state.
      if (!items[i].quoted && SameWord(items[i].text, "null")) continue;
      try {
        fields_->SetFieldFromVariant(record.data(), n, FieldValue(fields_->GetField(n)->FieldType(), items[i]));
      } catch (const std::exception& e) {
        ScriptFault("key value " + Quoted(items[i].text) + ": " + e.what());
      }
    }
    return record;
  }

  // The word last means the BLOB this cursor made or linked last, and cur the one the edit record
  // holds in the given field. Anything else must be a number.
  uint64_t BlobArg(const std::string& text, int32_t field) {
    if (text == "last") return c_.lastBlob;
    if (text == "cur") return BlobNumberOf(*fields_, field, c_.edit.data());
    return static_cast<uint64_t>(ScriptNumber(text, 0, INT64_MAX, "BLOB number"));
  }

  // Shared by next, prior and get, which differ only in the cursor method passed in. The optional
  // third word is the lock.
  int32_t Read(int32_t (qr::TqrAbstractCursor::*op)(qr::TqrLockType, uint8_t*)) {
    Args(0, 1, "at most lock=read|write");
    const qr::TqrLockType lock = w_.size() == 3 ? LockArg(w_[2]) : qr::qrltNoLock;
    std::vector<uint8_t> record(c_.edit.size());
    fields_->InitRecord(record.data());
    const int32_t r = (cur_.*op)(lock, record.data());
    if (r == 0) {
      // The edit record changes only after a successful read, so a failed next leaves the earlier
      // record for modify or blob-get.
      c_.edit = record;
      return Put(0, " " + Row(record.data()));
    }
    return Put(r);
  }

  // Each group returns nothing for a verb it does not know, and the next group is asked. An engine
  // error is a real result and ends the search as well.
  int32_t Dispatch(const std::string& v) {
    if (const std::optional<int32_t> r = RecordVerb(v)) return *r;
    if (const std::optional<int32_t> r = KeyVerb(v)) return *r;
    if (const std::optional<int32_t> r = PositionVerb(v)) return *r;
    if (const std::optional<int32_t> r = BlobVerb(v)) return *r;
    ScriptFault("unknown verb " + Quoted(v) + " for a cursor");
  }

  // The records and their locks, the table's locks; nothing for another verb.
  std::optional<int32_t> RecordVerb(const std::string& v) {
    if (v == "first" || v == "last") {
      Args(0, 0, "no argument");
      return Put(v == "first" ? cur_.SetToBegin() : cur_.SetToEnd());
    }
    if (v == "next") return Read(&qr::TqrAbstractCursor::RecordGetNext);
    if (v == "prior") return Read(&qr::TqrAbstractCursor::RecordGetPrior);
    if (v == "get") return Read(&qr::TqrAbstractCursor::RecordGet);
    if (v == "insert") {
      Args(1, 2, "VALUES [lock=read|write]");
      // Four words mean the lock was given; without it the record is inserted with no lock.
      const qr::TqrLockType lock = w_.size() == 4 ? LockArg(w_[3]) : qr::qrltNoLock;
      std::vector<uint8_t> record(c_.edit.size());
      fields_->InitRecord(record.data());
      if (LooksLikePairs(w_[2])) {
        SetPairs(w_[2], record.data());
      } else {
        // BLOB values come back through this hook to SetBlobValue, so both forms of insert create
        // BLOBs in the same way and both understand @last.
        record = MakeRecord(*fields_, w_[2], "insert", nullptr, [&](int32_t n, const Token& value, uint8_t* rec) {
          SetBlobValue(n, value, rec);
          return true;
        });
      }
      const int32_t r = cur_.RecordInsert(lock, record.data());
      // A later modify starts from the inserted record, but only if the table took it.
      if (r == 0) c_.edit = record;
      return Put(r);
    }
    if (v == "modify") {
      Args(1, 2, "NAME=V[,...] [keep]");
      if (w_.size() == 4 && w_[3] != "keep") ScriptFault("unknown modify argument " + Quoted(w_[3]));
      // Works on the edit record itself, so fields not named keep what was last read or inserted.
      // The new values stay there for later verbs even if the table refuses the change.
      SetPairs(w_[2], c_.edit.data());
      // The flag is true unless keep was given, which makes four words.
      return Put(cur_.RecordModify(c_.edit.data(), w_.size() != 4));
    }
    if (v == "delete") {
      Args(0, 0, "no argument");
      return Put(cur_.RecordDelete(nullptr));
    }
    if (v == "unlock") {
      Args(0, 1, "at most \"all\"");
      if (w_.size() == 3 && w_[2] != "all") ScriptFault("unlock takes at most \"all\"");
      return Put(cur_.RecordLockRelease(w_.size() == 3));
    }
    if (v == "range-reset") {
      Args(0, 0, "no argument");
      return Put(cur_.RangeReset());
    }
    if (v == "force-implicit") {
      Args(0, 0, "no argument");
      cur_.ForceImplicitTransactions();
      return Put(0);
    }
    if (v == "rename-field") {
      Args(2, 2, "F NEW");
      // The whole int32 range is let through, unlike FieldArg, so that a number outside the table
      // reaches RenameField instead of ending as a script fault.
      const int32_t n = static_cast<int32_t>(ScriptNumber(w_[2], INT32_MIN, INT32_MAX, "field number"));
      return Put(Server()->RenameField(n, w_[3]));
    }
    if (v == "locked") {
      Args(0, 0, "no argument");
      qr::TqrLockPresent present = qr::lpNotAtAll;
      const int32_t r = cur_.RecordIsLocked(qr::qrltWriteLock, present);
      // Indexed by the enum's value, so the order of the names must match TqrLockPresent.
      static const char* const names[] = {"lpNotAtAll", "lpYesByUs", "lpYesByAnother"};
      return Put(r, std::string(" present=") + names[present]);
    }
    // The three table lock verbs share their parsing. none is valid for lock-table alone and all
    // for unlock-table alone; both become qrltNoLock, and the release call learns about all from
    // its second argument.
    if (v == "lock-table" || v == "unlock-table" || v == "table-locked") {
      const bool unlock = v == "unlock-table";
      Args(1, 1, unlock ? "read|write|all" : v == "lock-table" ? "read|write|none" : "read|write");
      const std::string& kind = w_[2];
      qr::TqrLockType type;
      if (kind == "read") type = qr::qrltReadLock;
      else if (kind == "write") type = qr::qrltWriteLock;
      else if ((kind == "none" && v == "lock-table") || (kind == "all" && unlock)) type = qr::qrltNoLock;
      else ScriptFault(v + " takes " + (unlock ? "read, write or all" : v == "lock-table" ? "read, write or none" : "read or write") + ", not " + Quoted(kind));
      if (v == "lock-table") return Put(cur_.TableLockAcquire(type));
      if (unlock) return Put(cur_.TableLockRelease(type, kind == "all"));
      qr::TqrLockPresent present = qr::lpNotAtAll;
      const int32_t r = cur_.TableIsLocked(type, present);
      static const char* const names[] = {"lpNotAtAll", "lpYesByUs", "lpYesByAnother"};
      return Put(r, std::string(" present=") + names[present]);
    }
    return std::nullopt;
  }

  // Indices, keys and bookmarks compared; nothing for another verb.
  std::optional<int32_t> KeyVerb(const std::string& v) {
    if (v == "index") {
      Args(1, 2, "NAME|#N [keep]");
      if (w_.size() == 4 && w_[3] != "keep") ScriptFault("unknown index argument " + Quoted(w_[3]));
      std::string name = w_[2];
      int32_t number = 0;
      // #2 selects by number with an empty name, while any other text is taken as a name with
      // number 0. The number may go down to -1.
      if (!name.empty() && name[0] == '#') {
        number = static_cast<int32_t>(ScriptNumber(name.substr(1), -1, INT32_MAX, "index number"));
        name.clear();
      }
      int32_t r = cur_.SwitchToIndex(name, number, w_.size() == 4);
      int32_t id = 0;
      // The number is asked back after the switch, so the line shows the index the cursor really
      // uses, also when it was chosen by name.
      if (r == 0) r = cur_.GetIndexID(id);
      return Put(r, " index=" + std::to_string(id));
    }
    if (v == "indexid") {
      Args(0, 0, "no argument");
      int32_t id = 0;
      const int32_t r = cur_.GetIndexID(id);
      return Put(r, " index=" + std::to_string(id));
    }
    if (v == "find") return Find();
    if (v == "seek") {
      Args(1, 3, "KEY [again] [backward]");
      bool again = false, backward = false;
      for (size_t i = 3; i < w_.size(); ++i) {
        if (w_[i] == "again") again = true;
        else if (w_[i] == "backward") backward = true;
        else ScriptFault("unknown seek argument " + Quoted(w_[i]));
      }
      const std::vector<uint8_t> key = KeyRecord(w_[2]);
      std::vector<uint8_t> record(c_.edit.size());
      fields_->InitRecord(record.data());
      // The last two flags are the opposites of the script words: a plain seek passes true for
      // both, backward turns the first to false and again the second.
      const int32_t r = cur_.RecordGetForKey(0, 0, false, key.data(), record.data(), !backward, !again);
      if (r == 0) {
        c_.edit = record;
        return Put(0, " " + Row(record.data()));
      }
      return Put(r);
    }
    if (v == "range") return Range();
    if (v == "compare") {
      Args(2, 2, "KEY1 KEY2");
      // Both keys are built for the current index, so each may have at most as many values as that
      // index has key fields.
      const std::vector<uint8_t> k1 = KeyRecord(w_[2]), k2 = KeyRecord(w_[3]);
      int8_t cmp = 0;
      const int32_t r = cur_.CompareKeys(0, 0, false, k1.data(), false, k2.data(), cmp);
      return Put(r, " cmp=" + std::to_string(cmp));
    }
    if (v == "cmp-bookmarks") {
      Args(2, 2, "B1 B2");
      const std::vector<uint8_t>& b1 = Bookmark(w_[2]);
      const std::vector<uint8_t>& b2 = Bookmark(w_[3]);
      // CompareBookmarks takes one length for both buffers, so bookmarks of different sizes must
      // not reach it.
      if (b1.size() != b2.size()) ScriptFault("the bookmarks were taken on different indices");
      int8_t cmp = 0;
      const int32_t r = cur_.CompareBookmarks(b1.data(), b2.data(), static_cast<int32_t>(b1.size()), cmp);
      return Put(r, " cmp=" + std::to_string(cmp));
    }
    return std::nullopt;
  }

  // Filters, bookmarks, record numbers, counts and the scan; nothing for another verb.
  std::optional<int32_t> PositionVerb(const std::string& v) {
    if (v == "filter") return Filter();
    if (v == "filter-on" || v == "filter-off" || v == "filter-remove") {
      Args(1, 1, "H");
      const int32_t h = static_cast<int32_t>(ScriptNumber(w_[2], 0, INT32_MAX, "handle"));
      qr::TqrFilterHandle handle = 0;
      // Scripts use their own handles, counted from 1, and the map leads to the engine's. Handle 0
      // is accepted by filter-remove alone, where it is passed on as 0 and stands for all the
      // filters.
      if (h != 0) {
        auto it = c_.handles.find(h);
        if (it == c_.handles.end()) ScriptFault("no filter has handle " + w_[2]);
        handle = it->second;
      } else if (v != "filter-remove") {
        ScriptFault(v + " takes a handle from 1 on");
      }
      const int32_t r = v == "filter-on"    ? cur_.FilterActivate(handle)
                        : v == "filter-off" ? cur_.FilterDeactivate(handle)
                                            : cur_.FilterRemove(handle);
      // The map follows the cursor only after a successful removal, so a refused one leaves the
      // handle usable in the script.
      if (r == 0 && v == "filter-remove") {
        if (h == 0) c_.handles.clear();
        else c_.handles.erase(h);
      }
      return Put(r);
    }
    if (v == "filter-timeout") {
      Args(1, 1, "MS");
      return Put(cur_.FilterSetTimeout(static_cast<uint32_t>(ScriptNumber(w_[2], 0, UINT32_MAX, "time-out"))));
    }
    if (v == "bookmark") {
      Args(1, 1, "NAME");
      std::vector<uint8_t> b(static_cast<size_t>(BookmarkSize()), 0);
      const int32_t r = cur_.GetBookmark(nullptr, b.data());
      // Stored only on success; a bookmark taken earlier under the same name is then replaced, and
      // otherwise kept.
      if (r == 0) c_.bookmarks[w_[2]] = b;
      return Put(r);
    }
    if (v == "goto") {
      Args(1, 1, "NAME");
      const std::vector<uint8_t>& b = Bookmark(w_[2]);
      return Put(cur_.SetToBookmark(b.data(), static_cast<int32_t>(b.size())));
    }
    if (v == "recno") {
      Args(0, 0, "no argument");
      int64_t n = 0;
      const int32_t r = cur_.RecNoGet(n, false);
      return Put(r, " recno=" + std::to_string(n));
    }
    if (v == "count") {
      Args(0, 2, "[mode=0..4] [estimate]");
      // Mode 4 applies when the script names none; the words may come in either order.
      uint8_t mode = 4;
      bool estimate = false;
      for (size_t i = 2; i < w_.size(); ++i) {
        if (w_[i] == "estimate") estimate = true;
        else if (w_[i].rfind("mode=", 0) == 0)
          mode = static_cast<uint8_t>(ScriptNumber(w_[i].substr(5), 0, 4, "mode"));
        else ScriptFault("unknown count argument " + Quoted(w_[i]));
      }
      int64_t n = 0;
      const int32_t r = cur_.GetRecordCountEx(mode, n, estimate);
      return Put(r, " count=" + std::to_string(n));
    }
    // Starts behind the current position, because it does not go to the beginning itself: after
    // first it lists the whole set, after a next only the rest. The edit record is left alone, so
    // scan does not change what modify works on.
    if (v == "scan") {
      Args(0, 0, "no argument");
      std::string header;
      for (int32_t i = 0; i < fields_->Count(); ++i) header += (i ? "," : "") + fields_->GetField(i)->GetName();
      out_ += "  " + Escape(header) + "\n";
      std::vector<uint8_t> record(c_.edit.size());
      int64_t n = 0;
      for (;;) {
        fields_->InitRecord(record.data());
        const int32_t r = cur_.RecordGetNext(qr::qrltNoLock, record.data());
        // Reaching the end is the normal way out and is reported as success with the count. Any
        // other code ends the verb, and the lines already written stay in the output.
        if (r == qr::qrErrEndOfTable) break;
        if (r != 0) return Put(r);
        out_ += "  " + Row(record.data()) + "\n";
        ++n;
      }
      return Put(0, " count=" + std::to_string(n));
    }
    return std::nullopt;
  }

  // The BLOBs of the record's fields; nothing for another verb.
  std::optional<int32_t> BlobVerb(const std::string& v) {
    if (v == "blob-create") {
      Args(1, 1, "F");
      uint64_t number = 0;
      const int32_t r = cur_.BlobCreate(FieldArg(w_[2]), number);
      // The new BLOB is not part of a record yet; an insert or modify stores it by way of @last.
      if (r == 0) c_.lastBlob = number;
      return Put(r, " blob=" + std::to_string(number));
    }
    if (v == "blob-link") {
      Args(4, 4, "F TABLE FROM N");
      const int32_t f = FieldArg(w_[2]);
      if (!c_.findScriptCursor) ScriptFault("blob-link needs a script that names cursors");
      SrvCursor& from = *c_.findScriptCursor(w_[4]);
      // Stays 0 when the other cursor has made no BLOB, or has no edit record of its table's
      // length. BlobCreateLink is then called with 0 as the source.
      uint64_t source = 0;
      if (w_[5] == "last") {
        source = from.lastBlob;
      } else if (w_[5] == "cur") {
        // The BLOB field F of the record FROM read last.
        qr::TqrFieldsDescriptor& fromFields = *from.cursor->GetDictionary()->GetFieldsDescriptor();
        // f was checked against this cursor's table only, and the source table may have fewer
        // fields.
        if (f >= fromFields.Count()) ScriptFault("field " + std::to_string(f) + " is not a field of " + Quoted(w_[4]));
        if (from.edit.size() == static_cast<size_t>(fromFields.GetRecordLength()))
          source = BlobNumberOf(fromFields, f, from.edit.data());
      } else {
        source = static_cast<uint64_t>(ScriptNumber(w_[5], 0, INT64_MAX, "BLOB number"));
      }
      // A link is stored in a transaction: outside one it gets its own.
      qr::TqrAbstractDatabase& d = *cur_.GetDatabase();
      int32_t level = 0;
      // A transaction the script opened is left for the script to end; only one started here is
      // committed or rolled back here.
      const bool own = d.TransactionGetLevel(level) == qr::qrErrNoTransaction;
      if (own)
        if (int32_t r = d.TransactionStart(false, false)) return Put(r);
      uint64_t number = 0;
      int32_t r = Server()->BlobCreateLink(f, w_[3], source, number);
      if (own) {
        const int32_t end = r == 0 ? d.TransactionCommit() : d.TransactionRollback();
        // The first failure is the one reported. A failed commit also counts, and then neither
        // lastBlob nor the printed number takes the new link.
        if (r == 0) r = end;
      }
      if (r == 0) c_.lastBlob = number;
      return Put(r, " blob=" + std::to_string(r == 0 ? number : 0));
    }
    if (v == "blob-write") {
      Args(4, 4, "F N OFFSET TEXT|@FILE");
      const int32_t f = FieldArg(w_[2]);
      std::string text = w_[5];
      // A lone @ is written as text; with more behind it, the rest names a file whose bytes are
      // written.
      if (text.size() > 1 && text[0] == '@') {
        std::vector<uint8_t> bytes;
        if (!ReadInputFile(text.substr(1), bytes)) ScriptFault("cannot read " + Quoted(text.substr(1)));
        // The length is passed to BlobWrite as an int32_t, so a longer file would be cut off or
        // turn negative in the cast.
        if (bytes.size() > size_t(INT32_MAX)) ScriptFault(Quoted(text.substr(1)) + " is too long for one write");
        text.assign(bytes.begin(), bytes.end());
      }
      return Put(cur_.BlobWrite(f, BlobArg(w_[3], f), ScriptNumber(w_[4], 0, INT32_MAX, "offset"),
                                static_cast<int32_t>(text.size()), text.data()));
    }
    if (v == "blob-read") {
      Args(4, 5, "F N OFFSET COUNT [sha256]");
      if (w_.size() == 7 && w_[6] != "sha256") ScriptFault("blob-read ends with sha256 or nothing, not " + Quoted(w_[6]));
      const int32_t f = FieldArg(w_[2]);
      std::string data;
      const int32_t r = ReadBlob(f, BlobArg(w_[3], f), ScriptNumber(w_[4], 0, INT32_MAX, "offset"),
                                 static_cast<int32_t>(ScriptNumber(w_[5], 0, INT32_MAX, "count")), data);
      // Seven words mean sha256 was given: the data is then shown by length and digest instead of
      // being printed.
      if (w_.size() == 7)
        return Put(r, " length=" + std::to_string(data.size()) + " sha256=" +
                          Sha256Hex(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
      return Put(r, " data=" + Escape(data));
    }
    if (v == "blob-len") {
      Args(2, 2, "F N");
      const int32_t f = FieldArg(w_[2]);
      int64_t length = 0;
      const int32_t r = cur_.BlobGetLength(f, BlobArg(w_[3], f), length, false);
      return Put(r, " length=" + std::to_string(length));
    }
    if (v == "blob-get") {
      Args(1, 1, "F");
      const int32_t f = FieldArg(w_[2]);
      const uint64_t number = BlobNumberOf(*fields_, f, c_.edit.data());
      int64_t length = 0;
      int32_t r = cur_.BlobGetLength(f, number, length, false);
      std::string data;
      // One read can ask for at most INT32_MAX bytes, so the count is capped, while the length
      // printed is still the full one.
      if (r == 0) r = ReadBlob(f, number, 0, static_cast<int32_t>(std::min<int64_t>(length, INT32_MAX)), data);
      return Put(r, " length=" + std::to_string(length) + " data=" + Escape(data));
    }
    return std::nullopt;
  }

  // Reads into a memory stream and copies it into data. On failure data is left as the caller
  // passed it, so the callers here print it as empty.
  int32_t ReadBlob(int32_t field, uint64_t number, int64_t offset, int32_t count, std::string& data) {
    qr::qrOwned<qr::TqrMemoryStream> s(qr::create<qr::TqrMemoryStream>());
    const int32_t r = cur_.BlobRead(field, number, offset, count, s.get(), false);
    if (r == 0) data.assign(static_cast<const char*>(s->Memory()), static_cast<size_t>(s->GetSize()));
    return r;
  }

  // The reference points into the cursor's map and holds for as long as that bookmark is neither
  // replaced nor erased.
  const std::vector<uint8_t>& Bookmark(const std::string& name) {
    auto it = c_.bookmarks.find(name);
    if (it == c_.bookmarks.end()) ScriptFault("no bookmark is named " + Quoted(name));
    return it->second;
  }

  int32_t Find() {
    Args(2, 4, "ACTION KEY [fields=N] [partial=L]");
    // The position in this list is cast to TqrSearchKeyAction below, so greater, at index 2,
    // becomes the action with value 2. Reordering the names would quietly change the searches.
    static const char* const actions[] = {"equal-first",       "greater-equal",     "greater",
                                          "equal-last",        "smaller-equal",     "smaller",
                                          "any-equal",         "any-greater-equal", "any-greater",
                                          "any-smaller-equal", "any-smaller"};
    const auto* a = std::find(std::begin(actions), std::end(actions), w_[2]);
    if (a == std::end(actions)) ScriptFault(Quoted(w_[2]) + " is not a search action");
    // Zero for both is what the cursor gets when the script does not limit the key.
    int32_t fieldCount = 0, partial = 0;
    for (size_t i = 4; i < w_.size(); ++i) {
      if (w_[i].rfind("fields=", 0) == 0)
        fieldCount = static_cast<int32_t>(ScriptNumber(w_[i].substr(7), 0, 255, "fields"));
      else if (w_[i].rfind("partial=", 0) == 0)
        partial = static_cast<int32_t>(ScriptNumber(w_[i].substr(8), 0, 65535, "partial"));
      else ScriptFault("unknown find argument " + Quoted(w_[i]));
    }
    const std::vector<uint8_t> key = KeyRecord(w_[3]);
    return Put(cur_.SetToKey(static_cast<qr::TqrSearchKeyAction>(a - std::begin(actions)), fieldCount, partial, false,
                             key.data()));
  }

  int32_t Range() {
    // The buffers are declared out here because RangeSet is given pointers into them. An end that
    // was not named is passed as a null pointer, which differs from a key record without values.
    std::vector<uint8_t> from, to;
    bool hasFrom = false, hasTo = false, xfrom = false, xto = false;
    int32_t fieldCount = 0;
    for (size_t i = 2; i < w_.size(); ++i) {
      const std::string& a = w_[i];
      if (a.rfind("from=", 0) == 0) from = KeyRecord(a.substr(5)), hasFrom = true;
      else if (a.rfind("to=", 0) == 0) to = KeyRecord(a.substr(3)), hasTo = true;
      else if (a == "xfrom") xfrom = true;
      else if (a == "xto") xto = true;
      else if (a.rfind("fields=", 0) == 0)
        fieldCount = static_cast<int32_t>(ScriptNumber(a.substr(7), 0, 255, "fields"));
      else ScriptFault("unknown range argument " + Quoted(a));
    }
    // The same field count goes to both ends. Each end is included unless xfrom or xto was given.
    return Put(cur_.RangeSet(fieldCount, 0, false, hasFrom ? from.data() : nullptr, !xfrom, fieldCount, 0, false,
                             hasTo ? to.data() : nullptr, !xto));
  }

  int32_t Filter() {
    if (w_.size() < 4) ScriptFault("filter takes FIELD OP CONSTANT [case] [partial N]");
    const int32_t n = fields_->FieldIndex(w_[2]);
    if (n < 0) ScriptFault(Quoted(w_[2]) + " names no field of the table");
    std::vector<Token> words;
    // The words were already split by the script, so they go on as unquoted tokens.
    for (size_t i = 3; i < w_.size(); ++i) words.push_back(Token{w_[i], false});
    const std::vector<uint8_t> expression =
        ComparisonExpression(words, fields_->GetField(n)->FieldType(), n, fields_->GetField(n)->GetName());
    qr::TqrFilterHandle handle = 0;
    int32_t r = cur_.FilterAddSimpleExpression(expression, handle);
    if (r == 0) r = cur_.FilterActivate(handle);
    int32_t h = 0;
    if (r == 0) {
      // The script gets a handle only when the filter was both added and activated. The counter
      // just goes up, so the number of a removed filter is not given out again.
      h = ++c_.handlesGiven;
      c_.handles[h] = handle;
    }
    return Put(r, " handle=" + std::to_string(h));
  }

  SrvCursor& c_;
  qr::TqrAbstractCursor& cur_;
  const std::vector<std::string>& w_;
  std::string& out_;
  const SrvStatus& status_;
  // Borrowed from the cursor's dictionary and not freed here.
  qr::TqrFieldsDescriptor* fields_;
};

}  // namespace

// Bulk verbs are recognised by name first. The maintenance verbs come next and answer true when
// the verb was theirs, with its code in r. What is left goes to Verbs, which also reports unknown
// verbs. The line must have at least two words, since w[1] is read unchecked.
int32_t RunCursorVerb(SrvCursor& c, const std::vector<std::string>& w, std::string& out, const SrvStatus& status) {
  if (IsCursorBulkVerb(w[1])) return RunCursorBulkVerb(c, w, out, status);
  if (int32_t r; RunCursorMaintVerb(c, w, out, status, r)) return r;
  return Verbs(c, w, out, status).Run();
}

}  // namespace qrtool
