// The task verbs of qrtool srv.
#include "srv_task.h"
#include "foundation/hex.h"
#include "foundation/little_endian.h"
#include "srv_script.h"
#include <chrono>
#include <thread>

namespace qrtool {
namespace {

// The 26-byte status record a task answers, field by field.
struct TaskFigures {
  uint32_t total, read, written;
  int32_t result;
  uint8_t percent;
  bool finished;
};

// Takes little-endian figures at offsets 8, 12, 16 and 20 and single bytes at 24 and 25; bytes 0
// to 7 are not decoded. The braces fill TaskFigures by position, so their order must follow its
// fields.
TaskFigures DecodeTaskStatus(const qr::TqrTaskStatus& s) {
  const uint8_t* b = s.Bytes;
  return {qr::qrGetLE32(b + 8),  qr::qrGetLE32(b + 12), qr::qrGetLE32(b + 16),
          static_cast<int32_t>(qr::qrGetLE32(b + 20)), b[24], b[25] != 0};
}

// low and high count the words after the name and the verb, hence the + 2: for wait, 0 and 1 admit
// a w of two or three words.
void TaskArgs(const std::vector<std::string>& w, size_t low, size_t high, const char* usage) {
  if (w.size() < low + 2 || w.size() > high + 2) ScriptFault(w[1] + " takes " + usage);
}

}  // namespace

int32_t RunTaskVerb(qr::TqrAbstractTaskInfo& task, const std::vector<std::string>& w, std::string& out,
                    const SrvTaskStatus& status) {
  const std::string& v = w[1];
  qr::TqrTaskStatus raw;
  bool finished = false;
  if (v == "wait") {
    TaskArgs(w, 0, 1, "[percent=P]");
    int percent = 101;  // never reached: wait for the end
    if (w.size() == 3) {
      long long p;
      // The prefix has eight characters, so percent=50 leaves 50 for ParseIntIn.
      if (w[2].rfind("percent=", 0) != 0 || !ParseIntIn(w[2].substr(8), 0, 100, p))
        ScriptFault("wait takes percent=P with P from 0 to 100, not " + Quoted(w[2]));
      percent = static_cast<int>(p);
    }
    // Polling is what a remote client does too: the task answers its status
    // and never calls back.
    for (;;) {
      const int32_t r = task.GetStatus(finished, raw);
      if (r != 0) {
        out += status(r, {});
        return r;
      }
      const TaskFigures f = DecodeTaskStatus(raw);
      // finished is tested as well, so a task that ends below the asked percentage still ends the
      // wait; percent=0 returns at the first successful poll. The verb then answers 0 whatever the
      // task's own result, which shows only as result=.
      if (finished || f.percent >= percent) {
        out += status(0, " result=" + std::to_string(f.result) + " read=" + std::to_string(f.read) +
                             " written=" + std::to_string(f.written) + " percent=" + std::to_string(f.percent) +
                             " finished=" + (finished ? "1" : "0"));
        return 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  if (v == "status" || v == "status-raw") {
    TaskArgs(w, 0, 0, "no argument");
    const int32_t r = task.GetStatus(finished, raw);
    if (r != 0) {
      out += status(r, {});
      return r;
    }
    if (v == "status-raw") {
      // The whole record goes out, with the leading bytes that DecodeTaskStatus passes over.
      out += status(0, " hex=" + qr::qrBytesToHex(raw.Bytes, sizeof raw.Bytes));
      return 0;
    }
    const TaskFigures f = DecodeTaskStatus(raw);
    out += status(0, std::string(" finished=") + (finished ? "1" : "0") + " result=" + std::to_string(f.result) +
                         " total=" + std::to_string(f.total) + " read=" + std::to_string(f.read) +
                         " written=" + std::to_string(f.written) + " percent=" + std::to_string(f.percent));
    return 0;
  }
  if (v == "cancel") {
    TaskArgs(w, 0, 0, "no argument");
    const int32_t r = task.Cancel();
    out += status(r, {});
    return r;
  }
  // Raises, so no path leaves the function without a result code.
  ScriptFault("unknown verb " + Quoted(v) + " for a task");
}

}  // namespace qrtool
