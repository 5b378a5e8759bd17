// The bulk verbs of qrtool srv cursors: asynchronous counts, batches of
// records, copies, deletes of every record and the table's named streams.
#include "foundation/qrllErrors.h"
#include "srv_cursor.h"
#include "srv_script.h"
#include <algorithm>

namespace qrtool {
namespace {

int64_t BulkNum(const std::string& text, long long low, long long high, const std::string& what) {
  long long v;
  if (!ParseIntIn(text, low, high, v))
    ScriptFault(what + " " + Quoted(text) + " is not a number from " + std::to_string(low) + " to " +
                std::to_string(high));
  return v;
}

class BulkVerbs {
 public:
  BulkVerbs(SrvCursor& c, const std::vector<std::string>& w, std::string& out, const SrvStatus& status)
      : c_(c), cur_(*c.cursor), w_(w), out_(out), status_(status) {}

  int32_t Run() {
    const std::string& v = w_[1];
    if (v == "count-async") return CountAsync();
    ScriptFault("unknown verb " + Quoted(v) + " for a cursor");
  }

 private:
  int32_t Put(int32_t code, const std::string& ok = {}) {
    out_ += status_(code, ok);
    return code;
  }
  void Args(size_t low, size_t high, const char* usage) {
    if (w_.size() < low + 2 || w_.size() > high + 2) ScriptFault(w_[1] + " takes " + usage);
  }

  // C count-async MODE K
  int32_t CountAsync() {
    Args(2, 2, "MODE K");
    const auto mode = static_cast<uint8_t>(BulkNum(w_[2], 0, 4, "mode"));
    if (!c_.checkFreeName || !c_.bindTask) ScriptFault("count-async needs a script that names tasks");
    c_.checkFreeName(w_[3]);
    qr::TqrAbstractTaskInfo* task = nullptr;
    const int32_t r = cur_.GetRecordCountExAsync(mode, task);
    if (r == 0) c_.bindTask(w_[3], task);
    return Put(r);
  }

  SrvCursor& c_;
  qr::TqrAbstractCursor& cur_;
  const std::vector<std::string>& w_;
  std::string& out_;
  const SrvStatus& status_;
};

}  // namespace

bool IsCursorBulkVerb(const std::string& verb) {
  static const char* const verbs[] = {"count-async"};
  return std::find(std::begin(verbs), std::end(verbs), verb) != std::end(verbs);
}

int32_t RunCursorBulkVerb(SrvCursor& c, const std::vector<std::string>& w, std::string& out,
                          const SrvStatus& status) {
  return BulkVerbs(c, w, out, status).Run();
}

}  // namespace qrtool
