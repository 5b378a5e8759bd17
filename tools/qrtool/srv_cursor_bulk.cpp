// The bulk verbs of qrtool srv cursors: asynchronous counts, batches of
// records, copies, deletes of every record and the table's named streams.
#include "foundation/little_endian.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllErrors.h"
#include "srv_cursor.h"
#include "srv_script.h"
#include <algorithm>
#include <cctype>
#include <cstdio>

namespace qrtool {
namespace {

// Runs one bulk verb of a script cursor: the word after the cursor's name picks a call of the
// contract's cursor, whose result code is both returned and turned into a status line in the
// output. Run handles the short verbs in place and hands the longer ones to a method of their own.
// Arguments are checked before the cursor is called, and a bad one raises a script fault instead
// of giving a result code. The object holds only references, so it must not outlive the call that
// made it.
class BulkVerbs {
 public:
  // The cursor pointer is dereferenced here, so c.cursor, which starts as nullptr, must be set
  // before a bulk verb runs.
  BulkVerbs(SrvCursor& c, const std::vector<std::string>& w, std::string& out, const SrvStatus& status)
      : c_(c), cur_(*c.cursor), w_(w), out_(out), status_(status) {}

  // Reads w_[1] without a size check, so the caller must pass at least the cursor name and the
  // verb.
  int32_t Run() {
    const std::string& v = w_[1];
    if (v == "count-async") return CountAsync();
    if (v == "batch-get") return BatchGet();
    if (v == "batch-put") return BatchPut();
    if (v == "copy") return Copy();
    if (v == "delete-all") {
      Args(0, 0, "no argument");
      return Put(cur_.DeleteRecords());
    }
    if (v == "stream-list") {
      Args(0, 0, "no argument");
      qr::TqrStrings list;
      const int32_t r = cur_.TableStreamGetList(list);
      if (r == 0)
        for (const std::string& n : list) out_ += "  " + Escape(n) + "\n";
      return Put(r, " count=" + std::to_string(list.size()));
    }
    if (v == "stream-write") {
      Args(2, 2, "NAME TEXT|@FILE");
      std::vector<uint8_t> bytes;
      const std::string& a = w_[3];
      // A lone "@" is too short to name a file and is stored as text: "@a.txt" sends the contents
      // of a.txt, "@" sends one byte.
      if (a.size() > 1 && a[0] == '@') {
        if (!ReadInputFile(a.substr(1), bytes)) throw ScriptError{"cannot read " + Quoted(a.substr(1))};
      } else {
        bytes.assign(a.begin(), a.end());
      }
      qr::qrOwned<qr::TqrMemoryStream> s(qr::create<qr::TqrMemoryStream>());
      if (!bytes.empty()) s->Write(bytes.data(), static_cast<int32_t>(bytes.size()));
      // Writing leaves the position behind the last byte, so the stream is rewound to hand it over
      // at its first byte.
      s->Seek(0, qr::soBeginning);
      return Put(cur_.TableStreamWrite(w_[2], s.get()));
    }
    if (v == "stream-read") {
      Args(1, 1, "NAME");
      qr::qrOwned<qr::TqrMemoryStream> s(qr::create<qr::TqrMemoryStream>());
      const int32_t r = cur_.TableStreamRead(w_[2], s.get());
      // Built from pointer and length, so zero bytes within the stream are kept and counted in
      // length=.
      const std::string data(static_cast<const char*>(s->Memory()), static_cast<size_t>(s->GetSize()));
      return Put(r, " length=" + std::to_string(data.size()) + " data=" + Escape(data));
    }
    if (v == "stream-delete") {
      Args(1, 1, "NAME");
      return Put(cur_.TableStreamDelete(w_[2]));
    }
    ScriptFault("unknown verb " + Quoted(v) + " for a cursor");
  }

 private:
  // Passes the code through unchanged, so that a verb can report and return in one expression; ok
  // is the text for a successful status line.
  int32_t Put(int32_t code, const std::string& ok = {}) {
    out_ += status_(code, ok);
    return code;
  }
  // low and high count the words after the cursor name and the verb, hence the + 2: Args(1, 3,
  // ...) accepts three to five words in all.
  void Args(size_t low, size_t high, const char* usage) {
    if (w_.size() < low + 2 || w_.size() > high + 2) ScriptFault(w_[1] + " takes " + usage);
  }

  // C count-async MODE K
  int32_t CountAsync() {
    Args(2, 2, "MODE K");
    const auto mode = static_cast<uint8_t>(ScriptNumber(w_[2], 0, 4, "mode"));
    // Both callbacks may be unset, and calling an empty std::function throws bad_function_call, so
    // this is tested before either is used.
    if (!c_.checkFreeName || !c_.bindTask) ScriptFault("count-async needs a script that names tasks");
    // The name is checked before the task is made; otherwise a count could start whose task cannot
    // be bound to a name.
    c_.checkFreeName(w_[3]);
    qr::TqrAbstractTaskInfo* task = nullptr;
    const int32_t r = cur_.GetRecordCountExAsync(mode, task);
    // Only a successful start binds the task, so after an error code the name stays unbound.
    if (r == 0) c_.bindTask(w_[3], task);
    return Put(r);
  }

  // C batch-get [max-bytes=N] [max-records=N] [blobs] [bookmarks] [backward] [out=FILE]
  int32_t BatchGet() {
    int32_t maxBytes = INT32_MAX, maxRecords = 0;
    qr::TqrRecordGetBatchExOptions options = 0;
    bool forward = true;
    std::string file;
    for (size_t i = 2; i < w_.size(); ++i) {
      const std::string& a = w_[i];
      // rfind with position 0 is a prefix test, and substr then skips the prefix, 10 characters
      // here. Arguments may come in any order, and a repeated one overrides the earlier value.
      if (a.rfind("max-bytes=", 0) == 0)
        maxBytes = static_cast<int32_t>(ScriptNumber(a.substr(10), 0, INT32_MAX, "max-bytes"));
      else if (a.rfind("max-records=", 0) == 0)
        maxRecords = static_cast<int32_t>(ScriptNumber(a.substr(12), 0, INT32_MAX, "max-records"));
      else if (a == "blobs") options |= qr::qrBatchOption(qr::gboBlobs);
      else if (a == "bookmarks") options |= qr::qrBatchOption(qr::gboBookmarks);
      else if (a == "backward") forward = false;
      else if (a.rfind("out=", 0) == 0 && a.size() > 4) file = a.substr(4);
      else ScriptFault("unknown batch-get argument " + Quoted(a));
    }
    qr::qrOwned<qr::TqrMemoryStream> s(qr::create<qr::TqrMemoryStream>());
    const int32_t r = cur_.RecordGetBatch(maxBytes, options, s.get(), maxRecords, forward);
    const auto* p = static_cast<const uint8_t*>(s->Memory());
    const auto size = static_cast<size_t>(s->GetSize());
    // The file is opened only after a successful read, so an error code leaves an existing file as
    // it was.
    if (r == 0 && !file.empty()) {
      FILE* f = std::fopen(file.c_str(), "wb");
      // A full fwrite is not enough: buffered bytes may fail to reach the disk until fclose, so
      // its result is checked as well. When the file cannot be opened, fclose is skipped and the
      // second test faults.
      const bool written = f && std::fwrite(p, 1, size, f) == size;
      if (f && std::fclose(f) != 0) ScriptFault("cannot write " + Quoted(file));
      if (!written) ScriptFault("cannot write " + Quoted(file));
    }
    // The batch starts with two little-endian 32-bit numbers, status and count; a stream too short
    // to hold one reports 0 for it. The bytes 00 00 00 00 03 00 00 00 give status=0 count=3
    // bytes=8.
    const uint32_t status = size >= 4 ? qr::qrGetLE32(p) : 0;
    const uint32_t count = size >= 8 ? qr::qrGetLE32(p + 4) : 0;
    return Put(r, " status=" + std::to_string(static_cast<int32_t>(status)) + " count=" + std::to_string(count) +
                      " bytes=" + std::to_string(size));
  }

  // C batch-put FILE|hex:HEX
  int32_t BatchPut() {
    Args(1, 1, "FILE|hex:HEX");
    std::vector<uint8_t> bytes;
    const std::string& a = w_[2];
    // "hex:0aFF" becomes the bytes 10 and 255, and "hex:" alone an empty batch. Text without the
    // prefix is taken as a file name.
    if (a.rfind("hex:", 0) == 0) {
      const std::string hex = a.substr(4);
      if (hex.size() % 2) ScriptFault("hex: takes pairs of hex digits");
      for (size_t i = 0; i < hex.size(); i += 2) {
        // Both digits are tested first because stoi stops quietly at a bad character and would
        // read "1g" as 1. The cast matters since isxdigit is undefined for negative char values.
        if (!std::isxdigit(static_cast<unsigned char>(hex[i])) || !std::isxdigit(static_cast<unsigned char>(hex[i + 1])))
          ScriptFault(Quoted(hex.substr(i, 2)) + " is not a hex byte");
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      }
    } else if (!ReadInputFile(a, bytes)) {
      throw ScriptError{"cannot read " + Quoted(a)};
    }
    qr::qrOwned<qr::TqrMemoryStream> s(qr::create<qr::TqrMemoryStream>());
    if (!bytes.empty()) s->Write(bytes.data(), static_cast<int32_t>(bytes.size()));
    return Put(cur_.RecordInsertBatch(s.get()));
  }

  // C copy C2 [blobs=0|1|2] [validate=0|1]
  int32_t Copy() {
    Args(1, 3, "C2 [blobs=0|1|2] [validate=0|1]");
    if (!c_.findCursor) ScriptFault("copy needs a script that names cursors");
    // findCursor raises ScriptError for an unbound name, so no null test follows.
    qr::TqrAbstractCursor* target = c_.findCursor(w_[2]);
    uint8_t blobs = 0;
    bool validate = true;
    for (size_t i = 3; i < w_.size(); ++i) {
      if (w_[i].rfind("blobs=", 0) == 0)
        blobs = static_cast<uint8_t>(ScriptNumber(w_[i].substr(6), 0, 2, "blobs"));
      else if (w_[i].rfind("validate=", 0) == 0)
        validate = ScriptNumber(w_[i].substr(9), 0, 1, "validate") == 1;
      else ScriptFault("unknown copy argument " + Quoted(w_[i]));
    }
    return Put(cur_.CopyRecordsEx(target, blobs, 0, validate));
  }

  SrvCursor& c_;
  qr::TqrAbstractCursor& cur_;
  const std::vector<std::string>& w_;
  std::string& out_;
  const SrvStatus& status_;
};

}  // namespace

// Must list the same names that Run compares: one missing here is denied as a bulk verb, and one
// missing in Run ends in its unknown-verb fault.
bool IsCursorBulkVerb(const std::string& verb) {
  static const char* const verbs[] = {"count-async", "batch-get",   "batch-put",   "copy",         "delete-all",
                                      "stream-list", "stream-write", "stream-read", "stream-delete"};
  return std::find(std::begin(verbs), std::end(verbs), verb) != std::end(verbs);
}

int32_t RunCursorBulkVerb(SrvCursor& c, const std::vector<std::string>& w, std::string& out,
                          const SrvStatus& status) {
  return BulkVerbs(c, w, out, status).Run();
}

}  // namespace qrtool
