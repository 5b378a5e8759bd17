// The script driver of qrtool srv: words, names, workers and the verbs of the
// engine, sessions, databases and transaction contexts.
#include "srv_script.h"
#include "contract/qrsrTimeoutHandling.h"
#include "dictionary/default_value_descriptors.h"
#include "dictionary/qrsdDataDictionary.h"
#include "foundation/format.h"
#include "foundation/hex.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllWideString.h"
#include "foundation/qrsdTypes.h"
#include "foundation/reader_writer.h"
#include "foundation/value_conversion.h"
#include "record_text.h"
#include "server/cursor/server_cursor.h"
#include "server/qrsrServerEngine.h"
#include "sql/lex/qrSQLTok.h"
#include "srv_cursor.h"
#include "srv_engine_settings.h"
#include "srv_maintenance.h"
#include "srv_mapping.h"
#include "srv_task.h"
#include "startup/engine_startup.h"
#include "storage/tables/qrseBlobEngineSegmented.h"
#include "table_index_commands.h"
#include "table_support.h"
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>

namespace qrtool {

// Runs a script line by line against a server engine and prints the answers. Script::Run passes a
// line to Line, which splits it and calls Execute directly or on a numbered worker thread;
// Dispatch then chooses by command word or by the kind of the named object. Names sit in one map
// that the threads share under namesLock_, and closing an object drops names that depend on it.
// Printing stays on the reading thread. A script error ends the run with status 2; an engine's
// result code becomes an error= line.
int64_t ScriptNumber(const std::string& text, long long low, long long high, const std::string& what) {
  long long v;
  if (!ParseIntIn(text, low, high, v))
    ScriptFault(what + " " + Quoted(text) + " is not a number from " + std::to_string(low) + " to " +
                std::to_string(high));
  return v;
}

namespace {

using qr::qrOwned;

// Declared noreturn so that functions may end in a call to it without a return statement. Inside
// Script it also reaches the free ScriptFault, which the member function of that name hides.
[[noreturn]] void Bad(const std::string& why) { ScriptFault(why); }

// The fields, a BLOB engine when a field needs one, and the indices of
// build's and temp's words into dict; a spec the schema refuses is a fault
// of the script.
void FillScriptDictionary(qr::TqrServerDataDict& dict, const std::vector<std::string>& fieldSpecs,
                    const std::vector<std::string>& indexSpecs) {
  try {
    AddSchemaFields(*dict.GetFieldsDescriptor(), fieldSpecs);
    // The fields must be in place before this test, because it asks them whether any is a BLOB. An
    // engine that is already set is left alone.
    if (dict.GetFieldsDescriptor()->GetBlobFields(nullptr) && !dict.GetBlobDescriptor())
      qr::qrUseBlobEngine(dict, qr::qrDefaultEngineName);
    AddIndexSpecs(dict, indexSpecs);
  } catch (const qr::EConvertError& e) {
    Bad(e.what());
  }
}

// A session's time-out in milliseconds when the script gives none.
constexpr uint32_t kDefaultTimeout = 10 * 1000;

// What one command printed and whether it ended in an error.
struct CommandResult {
  std::string output;
  // Set for a nonzero result code. The run goes on unless stopOnError is set, but its exit status
  // becomes 1.
  bool failed = false;
  // Set when the command itself was wrong. Print then shows why instead of output, and the run
  // ends with status 2.
  bool scriptError = false;
  std::string why;
};

// One worker thread: runs its jobs in order.
class ScriptWorker {
 public:
  // The thread starts in this initializer and uses the lock, the condition, the queue and stop_ at
  // once. They are declared before thread_ and so are constructed by then; keep thread_ the last
  // member.
  ScriptWorker() : thread_([this] { Loop(); }) {}
  // Does not drop queued work: Loop leaves only when the queue is empty, so the join waits until
  // each posted job has run.
  ~ScriptWorker() {
    {
      std::lock_guard<std::mutex> g(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  // The future is taken before the task moves into the queue, since the worker may run and destroy
  // the task as soon as the lock is released.
  std::future<CommandResult> Post(std::function<CommandResult()> job) {
    std::packaged_task<CommandResult()> task(std::move(job));
    std::future<CommandResult> f = task.get_future();
    {
      std::lock_guard<std::mutex> g(lock_);
      jobs_.push_back(std::move(task));
    }
    wake_.notify_all();
    return f;
  }

 private:
  void Loop() {
    qr::qrSetThreadTimeout(0, true);
    for (;;) {
      std::packaged_task<CommandResult()> job;
      {
        std::unique_lock<std::mutex> g(lock_);
        wake_.wait(g, [&] { return stop_ || !jobs_.empty(); });
        // Reached with an empty queue only after stop_ was set, because the wait ends for no other
        // reason. While jobs remain they are still taken, even during shutdown.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs outside the lock, so the reading thread can post more jobs while a long command is
      // under way.
      job();
    }
  }
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<CommandResult()>> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

// The kind recorded with a name decides which static_cast Dispatch applies to the object pointer,
// so a name must be bound with the kind that matches its object.
enum class Kind { Session, Database, Context, Cursor, Task, Statement };

struct Named {
  Kind kind;
  // A plain pointer that Named does not free when it is destroyed; CloseName releases the object
  // before it drops the name.
  qr::TqrAbstractServerObject* object;
  std::string owner;  // the session's name for its databases, contexts and cursors
  std::string parent;  // the database's name for its cursors
  std::shared_ptr<SrvCursor> cursor;  // a cursor's edit buffer, bookmarks and filters
};

// Folds only ASCII a to z. Names are stored and looked up in this form, so "Db1" and "DB1" are one
// object, while other bytes must match exactly.
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

// "key=value" arguments after the positional ones.
struct KeyArgs {
  // Holds only keys from the list the verb gave to SplitKeys, each at most once.
  std::map<std::string, std::string> values;
  // Everything else in its original order. Verbs without optional words treat the first entry as
  // an unknown argument, which is how a mistyped key gets reported.
  std::vector<std::string> plain;
  // The value of timeout=, else `otherwise`.
  uint32_t Timeout(uint32_t otherwise) const {
    auto at = values.find("timeout");
    return at == values.end() ? otherwise : static_cast<uint32_t>(ScriptNumber(at->second, 0, UINT32_MAX, "timeout"));
  }
};

// A word counts as key=value only if the part before its first "=" is one of keys, compared
// exactly. With the key "timeout", "timeout=50" goes to values and "tiemout=50" to plain. The
// value may contain further "=" signs.
KeyArgs SplitKeys(const std::vector<std::string>& w, size_t from, const std::vector<std::string>& keys) {
  KeyArgs k;
  for (size_t i = from; i < w.size(); ++i) {
    const size_t eq = w[i].find('=');
    const std::string key = eq == std::string::npos ? "" : w[i].substr(0, eq);
    if (eq != std::string::npos && std::find(keys.begin(), keys.end(), key) != keys.end()) {
      if (!k.values.emplace(key, w[i].substr(eq + 1)).second) Bad("\"" + key + "\" is given twice");
    } else {
      k.plain.push_back(w[i]);
    }
  }
  return k;
}

class Script {
 public:
  explicit Script(const SrvSettings& s) : settings_(s) {
    // With an engine from the caller, engine_ stays null. That null is the mark by which Dispatch
    // refuses engine verbs and the destructor leaves the engine alone.
    if (s.contractEngine != nullptr) {
      // contract-run: sessions come from the caller's engine; the engine
      // verbs have nothing to act on.
      contract_ = s.contractEngine;
      engine_ = nullptr;
      return;
    }
    engine_ = qr::create<qr::TqrServerEngine>(nullptr);
    contract_ = engine_;
    engine_->SetName("ServerEngine");
    // A negative setting leaves the engine's own memory source in place. Otherwise the lambda
    // holds its own copy of the number and reports that.
    if (s.physicalMemory >= 0) {
      const uint64_t bytes = static_cast<uint64_t>(s.physicalMemory);
      engine_->PhysicalMemorySource = [bytes](uint64_t& b) {
        b = bytes;
        return true;
      };
    }
    if (s.freeBytesGiven) {
      const int64_t bytes = s.freeBytes;
      // Reports the given number for any path. A negative number makes the source answer false
      // with 0 bytes, so a script can run with the free space unknown.
      engine_->FreeSpaceSource = [bytes](const std::string&, uint64_t& b) {
        b = bytes < 0 ? 0 : static_cast<uint64_t>(bytes);
        return bytes >= 0;
      };
    }
  }

  ~Script() {
    // Has to come first: destroying the workers finishes their queued jobs, and those use names_
    // and the engine. From here on a single thread is left, so names_ can be walked without its
    // lock.
    workers_.clear();
    // Every object freed, the engine stopped and deactivated.
    std::vector<std::string> sessions;
    // The names are collected before anything is closed, because CloseName erases from the map
    // this loop walks.
    for (auto& [name, n] : names_)
      if (n.kind == Kind::Session) sessions.push_back(name);
    // Closing a session also drops the names it owns, so databases, contexts, cursors and tasks
    // need no loop of their own.
    for (const std::string& s : sessions)
      if (names_.count(s)) CloseName(s);
    if (engine_ == nullptr) return;
    // A destructor must not let an exception out, so a failing shutdown is converted and dropped,
    // and the engine is freed all the same.
    try {
      engine_->ChangeState(qr::qrcsInactive);
    } catch (...) {
      (void)qr::qrConvertException();
    }
    qr::free(engine_);
  }

  // Runs each line as soon as `next` gives it, so a script fed from a
  // terminal or a pipe kept open sees every answer before it sends the next
  // line.  `next` answers false at the end of the input.
  int Run(const std::function<bool(std::string&)>& next) {
    int line = 0;
    std::string l;
    while (next(l)) {
      // Accepts scripts with CRLF line ends: the reader removes only the line feed, and a
      // remaining CR would otherwise stick to the last word.
      if (!l.empty() && l.back() == '\r') l.pop_back();
      // Counts blank and comment lines too, so that the number in an error message matches the
      // line in the script file.
      ++line;
      const int r = Line(line, l);
      if (r >= 0) return r;
    }
    // Pending outputs, worker by worker.
    for (auto& [t, list] : pending_)
      for (auto& f : list) {
        // Waits for a command that was never collected with "@N wait". Workers come in order of
        // their number and commands in the order they were posted, whichever ended first.
        const int r = Print(f.line, f.result.get());
        if (r >= 0) return r;
      }
    pending_.clear();
    // Reached when the input ended without a script error or an early stop; 1 tells that at least
    // one command answered error= on the way.
    return failed_ ? 1 : 0;
  }

 private:
  bool failed_ = false;  // some command answered error=
  struct Pending {
    // The line on which the command stood, kept because its result may be printed much later and a
    // script error must name the original line.
    int line;
    std::future<CommandResult> result;
  };

  // -1 to go on, else the exit status.
  int Line(int line, const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    // "#" starts a comment only as the first character after blanks; further along the line it is
    // an ordinary character, as in "#2" for an index number.
    if (first == std::string::npos || text[first] == '#') return -1;
    std::vector<std::string> w;
    std::string why;
    if (!SplitScriptWords(text, w, why)) return ScriptFault(line, why);
    if (w.empty()) return -1;
    // A quoted empty first word is possible; index 0 of an empty std::string reads the terminating
    // null, so such a line goes on to Execute as an ordinary command.
    if (w[0][0] != '@') return Print(line, Execute(w));
    const std::string& tag = w[0];
    const bool async = tag.back() == '&';
    // Cuts off the "@" and, if present, the "&". For "@12&" the size is 4, so 4 - 1 - 1 = 2
    // characters remain from position 1: "12". For "@12" it is 3 - 1 = 2, the same text.
    const std::string num = tag.substr(1, tag.size() - 1 - (async ? 1 : 0));
    long long t;
    if (!ParseIntIn(num, 0, 999, t)) return ScriptFault(line, "worker " + Quoted(tag) + " is not @N or @N& (N up to 999)");
    w.erase(w.begin());
    if (w.empty()) return ScriptFault(line, "no command after " + Quoted(tag));
    if (w.size() == 1 && w[0] == "wait" && !async) {
      auto it = pending_.find(static_cast<int>(t));
      // Waiting with nothing posted is a script error and not an empty success, so a wrong worker
      // number shows up at once.
      if (it == pending_.end() || it->second.empty()) return ScriptFault(line, "nothing is pending on worker " + num);
      // The list leaves pending_ before the results are printed, so results already collected are
      // not printed a second time at the end of the run.
      std::vector<Pending> list = std::move(it->second);
      pending_.erase(it);
      for (auto& p : list) {
        const int r = Print(p.line, p.result.get());
        if (r >= 0) return r;
      }
      return -1;
    }
    // A worker's thread starts at the first use of its number and stays until the script ends, so
    // later commands with the same number run on the same thread.
    auto& worker = workers_[static_cast<int>(t)];
    if (!worker) worker = std::make_unique<ScriptWorker>();
    // The words are captured by copy, because with "&" this function returns before the worker
    // gets to the job.
    std::future<CommandResult> f = worker->Post([this, w] { return Execute(w); });
    if (async) {
      pending_[static_cast<int>(t)].push_back({line, std::move(f)});
      return -1;
    }
    // Without "&" the reader waits here, so the next line starts after this command has ended,
    // although it ran on the worker's thread.
    return Print(line, f.get());
  }

  int ScriptFault(int line, const std::string& why) {
    // Earlier answers are flushed first, so they stand before the message when both streams go to
    // one terminal or file.
    std::fflush(stdout);
    std::fprintf(stderr, "qrtool %s: line %d: %s\n", settings_.program.c_str(), line, why.c_str());
    return 2;
  }

  int Print(int line, const CommandResult& r) {
    // A script error outranks the rest: nothing the command may have written is shown, and the
    // status 2 ends the run.
    if (r.scriptError) return ScriptFault(line, r.why);
    std::fputs(r.output.c_str(), stdout);
    // Flushed after each command so that a program driving the script through a pipe sees the
    // answer before it sends the next line.
    std::fflush(stdout);
    if (r.failed) failed_ = true;
    if (r.failed && settings_.stopOnError) return 1;
    return -1;
  }

  CommandResult Execute(const std::vector<std::string>& w) {
    CommandResult r;
    try {
      std::string out;
      const uint64_t sentBefore = settings_.requestCounter ? settings_.requestCounter() : 0;
      const int32_t code = Dispatch(w, out);
      // Puts the number of requests sent during the command inside the last line, ahead of its
      // line feed: "ok\n" becomes "ok requests=2\n". An echo line is left as written, and so is
      // output that does not end in a line feed.
      if (settings_.requestCounter && w[0] != "echo" && !out.empty() && out.back() == '\n')
        out.insert(out.size() - 1, " requests=" + std::to_string(settings_.requestCounter() - sentBefore));
      r.output = out;
      r.failed = code != 0;
    } catch (const ScriptError& e) {
      r.scriptError = true;
      r.why = e.why;
    } catch (...) {
      // Outside a result code (a refused session lock): the exception's code.
      const int32_t code = qr::qrConvertException();
      // Text collected in out before the exception is lost with the try block, so the error line
      // is the whole answer here.
      r.output += Status(code);
      r.failed = true;
    }
    return r;
  }

  // The status line of a result code: "ok" + okText or "error=CODE TEXT".
  std::string Status(int32_t code, const std::string& okText = {}) {
    // okText is used only here, so callers may pass values they have filled in only on success; on
    // an error that text is dropped.
    if (code == 0) return "ok" + okText + "\n";
    // The exception object is built for its error text and details and is never thrown.
    qr::EqrBaseException e(code);
    std::string text = e.GetErrorText();
    // Lists the details in braces after the text, separated by semicolons, as in "{a=1;b=2}".
    if (settings_.details && e.Details.Count()) {
      text += " {";
      for (size_t i = 0; i < e.Details.Count(); ++i)
        text += (i ? ";" : "") + e.Details.Name(i) + "=" + e.Details.ValueFromIndex(i);
      text += "}";
    }
    return "error=" + std::to_string(code) + " " + Escape(text) + "\n";
  }

  // --- names -------------------------------------------------------------------------

  Named* Find(const std::string& name) {
    // The lock covers the lookup alone. The pointer handed out stays valid while other names come
    // and go, as std::map does not move its nodes; it ends when this very name is erased.
    std::lock_guard<std::mutex> g(namesLock_);
    auto it = names_.find(Upper(name));
    return it == names_.end() ? nullptr : &it->second;
  }
  Named& Need(const std::string& name) {
    Named* n = Find(name);
    if (!n) Bad("no object is named " + Quoted(name));
    return *n;
  }
  void CheckFree(const std::string& name) {
    // "@" and "#" at the start of a line mean a worker and a comment, so an object named that way
    // could never be addressed.
    if (name.empty() || name[0] == '@' || name[0] == '#') Bad(Quoted(name) + " cannot name an object");
    // Dispatch tests these words before it looks up names, so an object bound to one would be out
    // of reach. Both places compare case exactly, which is why "Engine" is allowed.
    if (name == "engine" || name == "close" || name == "session" || name == "sleep" || name == "echo")
      Bad(Quoted(name) + " is a command word, not a name");
    if (Find(name)) Bad(Quoted(name) + " names an object already");
  }
  void Bind(const std::string& name, Kind kind, qr::TqrAbstractServerObject* o, const std::string& owner,
            const std::string& parent = {}) {
    std::lock_guard<std::mutex> g(namesLock_);
    // Owner and parent are folded like the map's keys, because CloseName compares them directly
    // with a key.
    Named n{kind, o, Upper(owner), Upper(parent), nullptr};
    if (kind == Kind::Cursor) {
      // Each binding of a cursor gets a new SrvCursor, so its edit buffer, bookmarks and filters
      // start out empty.
      n.cursor = std::make_shared<SrvCursor>();
      n.cursor->cursor = static_cast<qr::TqrAbstractCursor*>(o);
      // A cursor's tasks belong to its session: closing the cursor leaves
      // their names bound, closing the session unbinds them.
      n.cursor->checkFreeName = [this](const std::string& name) { CheckFree(name); };
      // Takes owner by value: the function lives as long as the cursor's entry, well beyond this
      // call's arguments. It is not run under the lock held here, which BindTask takes again
      // through Bind.
      n.cursor->bindTask = [this, owner](const std::string& name, qr::TqrAbstractTaskInfo* t) {
        BindTask(name, t, owner);
      };
      // Gives verbs that work with a second cursor its engine object; the next function gives the
      // script's side of it, with edit buffer and filters.
      n.cursor->findCursor = [this](const std::string& name) {
        Named& other = Need(name);
        if (other.kind != Kind::Cursor) Bad(Quoted(name) + " is no cursor");
        return static_cast<qr::TqrAbstractCursor*>(other.object);
      };
      n.cursor->findScriptCursor = [this](const std::string& name) {
        Named& other = Need(name);
        if (other.kind != Kind::Cursor) Bad(Quoted(name) + " is no cursor");
        return other.cursor.get();
      };
    }
    // Assignment would replace an existing entry without freeing its object, so callers run
    // CheckFree on the name before they create what they bind.
    names_[Upper(name)] = std::move(n);
  }
  // What the maintenance verbs need: their tasks belong to the session.
  SrvMaintenanceHooks MaintenanceHooks(const std::string& owner) {
    // The functions come in the order of the struct's members: checkFree, bindTask, database,
    // status. Changing that order in the struct means changing it here.
    return {[this](const std::string& name) { CheckFree(name); },
            [this, owner](const std::string& name, qr::TqrAbstractTaskInfo* t) { BindTask(name, t, owner); },
            [this](const std::string& name) {
              Named& d = Need(name);
              if (d.kind != Kind::Database) Bad(Quoted(name) + " is not a database");
              return static_cast<qr::TqrAbstractDatabase*>(d.object);
            },
            [this](int32_t code, const std::string& ok) { return Status(code, ok); }};
  }
  // A task a command made: named like any object, owned by the session.
  void BindTask(const std::string& name, qr::TqrAbstractTaskInfo* t, const std::string& owner) {
    Bind(name, Kind::Task, t, owner);
  }
  // Frees the object of a name and unbinds it with every name it freed.
  void CloseName(const std::string& name) {
    // Works on a copy, since the map entry is erased below. The object is freed before the lock is
    // taken, so other workers can look up names while a slow close is under way.
    Named n = Need(name);
    qr::TqrAbstractServerObject::SafeFree(n.object);
    std::lock_guard<std::mutex> g(namesLock_);
    const std::string key = Upper(name);
    names_.erase(key);
    // Closing a session drops all names it owns; closing a database drops the names whose parent
    // it is, its cursors and statements. A task has an owner but no parent, so it stays bound when
    // the database it came from is closed.
    for (auto it = names_.begin(); it != names_.end();)
      it = (n.kind == Kind::Session && it->second.owner == key) || it->second.parent == key ? names_.erase(it)
                                                                                            : std::next(it);
  }
  // The cursor of `from` became (or went into) cursor c, named `to`.
  void MoveCursorName(const std::string& from, const std::string& to, qr::TqrAbstractCursor* c) {
    // Copied because owner and parent are still needed after the entry is gone.
    const Named n = Need(from);
    {
      // The inner block releases the lock before Bind takes it again; std::mutex is not recursive,
      // so holding it across that call would deadlock.
      std::lock_guard<std::mutex> g(namesLock_);
      names_.erase(Upper(from));
    }
    // The new entry has the same owner and parent but a new SrvCursor, so bookmarks and filters of
    // the old cursor do not move along. With a null cursor the old name is simply gone.
    if (c) Bind(to, Kind::Cursor, c, n.owner, n.parent);
  }
  void UnbindAll() {
    // Only forgets the names and frees no object. It is meant for the moment the engine has left
    // its started state, when CloseName could no longer be applied to the old pointers.
    std::lock_guard<std::mutex> g(namesLock_);
    names_.clear();
  }

  // --- dispatch ----------------------------------------------------------------------

  int32_t Dispatch(const std::vector<std::string>& w, std::string& out) {
    const std::string& first = w[0];
    if (first == "echo") {
      std::string s;
      for (size_t i = 1; i < w.size(); ++i) s += (i > 1 ? " " : "") + w[i];
      out = Escape(s) + "\n";
      return 0;
    }
    if (first == "sleep") {
      if (w.size() != 2) Bad("sleep takes one number of milliseconds");
      // The upper bound of 600000 milliseconds is ten minutes.
      std::this_thread::sleep_for(std::chrono::milliseconds(ScriptNumber(w[1], 0, 600000, "sleep")));
      out = "ok\n";
      return 0;
    }
    if (first == "engine") {
      if (engine_ == nullptr) Bad("engine verbs need the in-process engine of qrtool srv");
      return EngineVerb(w, out);
    }
    if (first == "session") return SessionMake(w, out);
    if (first == "close") {
      if (w.size() != 2) Bad("close takes one name");
      CloseName(w[1]);
      out = Status(0);
      return 0;
    }
    // From here on the first word has to be an object's name, which needs a verb after it. A
    // single unknown word is therefore reported as a command, not as a missing object.
    if (w.size() < 2) Bad("unknown command " + Quoted(first));
    Named& n = Need(first);
    const std::string& verb = w[1];
    // These verbs apply to more than one kind of object, so they are taken out before the switch
    // and no kind can use the same words for something else.
    if (verb == "option-set" || verb == "option-get" || verb == "option-clear" || verb == "option-list" ||
        verb == "timeout")
      return OptionVerb(n, w, out);
    switch (n.kind) {
      case Kind::Session:
        return SessionVerb(first, static_cast<qr::TqrAbstractSession*>(n.object), w, out);
      case Kind::Database:
        // Three handlers share a database's verbs. The first two answer false for a verb they do
        // not know and the last one reports it, so a verb added to an earlier handler hides one of
        // the same name in a later one.
        if (int32_t r; TransactionVerb(static_cast<qr::TqrBaseTransContext*>(
                                           static_cast<qr::TqrAbstractDatabase*>(n.object)),
                                       w, out, r))
          return r;
        if (int32_t r; RunMaintenanceVerb(*static_cast<qr::TqrAbstractDatabase*>(n.object), w, out, r,
                                          MaintenanceHooks(n.owner)))
          return r;
        return DatabaseVerb(static_cast<qr::TqrAbstractDatabase*>(n.object), w, out);
      case Kind::Context:
        // A context knows the transaction verbs alone; any other verb leaves the switch and ends
        // in the message at the bottom.
        if (int32_t r; TransactionVerb(static_cast<qr::TqrAbstractTransContext*>(n.object), w, out, r)) return r;
        break;
      case Kind::Statement:
        return StatementVerb(n, w, out);
      case Kind::Task:
        return RunTaskVerb(*static_cast<qr::TqrAbstractTaskInfo*>(n.object), w, out,
                           [this](int32_t code, const std::string& ok) { return Status(code, ok); });
      case Kind::Cursor:
        // dup and map are handled here and not in RunCursorVerb because they bind or move names,
        // which needs the Script itself.
        if (verb == "dup") return DupVerb(n, w, out);
        if (verb == "map") return RunMapVerb(*n.cursor, w, out, [this](int32_t code, const std::string& ok) { return Status(code, ok); }, [this](const std::string& m) { CheckFree(m); }, [this, &w](qr::TqrAbstractCursor* m) { MoveCursorName(w[0], w[2], m); });
        return RunCursorVerb(*n.cursor, w, out, [this](int32_t code, const std::string& ok) { return Status(code, ok); });
    }
    Bad("unknown verb " + Quoted(verb) + " for " + Quoted(first));
  }

  template <class F>
  int32_t Guarded(std::string& out, F&& f) {
    int32_t code;
    std::string ok;
    try {
      code = f(ok);
    } catch (const ScriptError&) {
      throw;
    } catch (...) {
      code = qr::qrConvertException();
    }
    // Appends instead of assigning, so lines the command has already written stay ahead of the
    // status line. ok holds what f put into it, which Status shows only for code 0.
    out += Status(code, ok);
    return code;
  }

  // --- engine ------------------------------------------------------------------------

  std::string StateText() { return qr::qrStateName(engine_->State()); }

  int32_t EngineVerb(const std::vector<std::string>& w, std::string& out) {
    if (w.size() < 2) Bad("engine needs a verb");
    const std::string& verb = w[1];
    if (verb == "set") {
      if (w.size() != 4) Bad("engine set takes PROP VALUE");
      const std::string& p = w[2];
      const std::string& v = w[3];
      std::string why;
      auto setting = SrvEngineSetting(p, v, why);
      // An empty std::function tests false, and why then says whether the property or its value
      // was wrong. Nothing has been applied to the engine yet.
      if (!setting) Bad(why);
      auto apply = [&] { setting(*engine_); };
      return Guarded(out, [&](std::string&) {
        apply();
        return 0;
      });
    }
    if (verb == "get") {
      if (w.size() != 3) Bad("engine get takes PROP");
      const std::string& p = w[2];
      std::string v;
      if (p == "MaxRAM") v = std::to_string(engine_->GetMaxRAM());
      else if (p == "TempStoreSize") v = std::to_string(engine_->GetTempStoreSize());
      else if (p == "TempStorePath") v = engine_->GetTempStorePath();
      else if (p == "TableExtension") v = engine_->GetTableExtension();
      else if (p == "ServerName") v = engine_->GetServerName();
      else if (p == "JournalEngineClass") v = engine_->GetJournalEngineClass();
      else if (p == "Options") v = qrtool::SrvEngineOptionsText(engine_->GetOptions());
      else Bad("unknown engine property " + Quoted(p));
      out = Status(0, " " + p + "=" + Escape(v));
      return 0;
    }
    if (verb == "activate" || verb == "start" || verb == "stop" || verb == "deactivate") {
      if (w.size() != 2) Bad("engine " + verb + " takes no argument");
      // activate and stop both lead to the stopped state, one coming from inactive and the other
      // from started.
      const qr::TqrComponentState target = verb == "activate" || verb == "stop" ? qr::qrcsStopped
                                           : verb == "start"                   ? qr::qrcsStarted
                                                                               : qr::qrcsInactive;
      return Guarded(out, [&](std::string& ok) {
        try {
          engine_->ChangeState(target);
        } catch (...) {
          // A failed change may still have taken the engine out of the started state, so the names
          // are dropped on this path too before the exception goes on to Guarded.
          if (engine_->State() != qr::qrcsStarted) UnbindAll();
          throw;
        }
        // Sessions and what hangs on them do not outlive the started state. A "start" on an engine
        // that is running keeps its names, as the state is still started afterwards.
        if (engine_->State() != qr::qrcsStarted) UnbindAll();
        ok = " state=" + StateText();
        return 0;
      });
    }
    if (verb == "info") {
      if (w.size() != 2) Bad("engine info takes no argument");
      out = Status(0, " state=" + StateText() + " cache_mb=" + std::to_string(engine_->GetCacheMegabytes()) +
                          " tempstore_mb=" + std::to_string(engine_->GetTempStoreMegabytes()));
      return 0;
    }
    if (verb == "stats") {
      if (w.size() != 2) Bad("engine stats takes no argument");
      qr::TqrStrings names, values;
      engine_->GetStatisticsNames(names);
      engine_->GetStatisticsValues(values);
      // Names and values come from two calls and are paired by position; a name without a value is
      // shown with an empty one, so the index never runs past the shorter list.
      for (size_t i = 0; i < names.size(); ++i)
        out += "  " + Escape(names[i]) + "=" + Escape(i < values.size() ? values[i] : "") + "\n";
      out += Status(0, " count=" + std::to_string(names.size()));
      return 0;
    }
    if (verb == "settings-out") {
      if (w.size() != 2) Bad("engine settings-out takes no argument");
      return Guarded(out, [&](std::string& ok) {
        qrOwned<qr::TqrMemoryStream> s(qr::create<qr::TqrMemoryStream>());
        {
          // The inner block ends the writer's life before the stream's size and memory are read
          // for the hex text; keep that order.
          qrOwned<qr::TqrWriter> writer(qr::create<qr::TqrWriter>(s.get()));
          engine_->WriteSettings(*writer);
        }
        ok = " hex=" + qr::qrBytesToHex(s->Memory(), static_cast<size_t>(s->GetSize()));
        return 0;
      });
    }
    if (verb == "settings-in") {
      if (w.size() != 3) Bad("engine settings-in takes HEX");
      std::vector<uint8_t> bytes;
      // Text that is not hexadecimal is a script error and ends the run, while bytes the engine
      // refuses come back from Guarded as an error= line.
      try {
        bytes = ParseHex(w[2]);
      } catch (const std::exception&) {
        Bad(Quoted(w[2]) + " is not hexadecimal bytes");
      }
      return Guarded(out, [&](std::string&) {
        qr::TqrStaticMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
        qrOwned<qr::TqrReader> reader(qr::create<qr::TqrReader>(&s));
        engine_->ReadSettings(*reader);
        return 0;
      });
    }
    Bad("unknown engine verb " + Quoted(verb));
  }

  // --- sessions ----------------------------------------------------------------------

  int32_t SessionMake(const std::vector<std::string>& w, std::string& out) {
    if (w.size() < 2) Bad("session needs a name");
    CheckFree(w[1]);
    const KeyArgs k = SplitKeys(w, 2, {"user", "password", "from", "timeout", "version"});
    // A session takes no words without a key, so the first one left over is reported.
    if (!k.plain.empty()) Bad("unknown session argument " + Quoted(k.plain[0]));
    // A key that is not given reads as an empty string, so user, password and from may each be
    // left out.
    auto get = [&](const char* key) {
      auto it = k.values.find(key);
      return it == k.values.end() ? std::string() : it->second;
    };
    const uint32_t timeout = k.Timeout(kDefaultTimeout);
    // version lets a script present itself as a client of another version; without it the engine's
    // own number is sent.
    const int32_t version = k.values.count("version")
                                ? static_cast<int32_t>(ScriptNumber(get("version"), INT32_MIN, INT32_MAX, "version"))
                                : qr::qrServerEngineVersion;
    qr::TqrAbstractSession* s = nullptr;
    const int32_t r = contract_->SessionOpenVersioned(s, get("user"), get("password"), get("from"), timeout, version);
    // A session has no owner of its own, hence the empty string; its name in turn becomes the
    // owner of what is opened through it.
    if (r == 0) Bind(w[1], Kind::Session, s, "");
    out = Status(r);
    return r;
  }

  int32_t OptionVerb(Named& n, const std::vector<std::string>& w, std::string& out) {
    auto* o = static_cast<qr::TqrExtendableServerObject*>(n.object);
    if (w[1] == "timeout") {
      if (w.size() != 3) Bad("timeout takes MS");
      // Tasks are refused because the cast below takes the object for one with a time-out.
      if ((n.kind == Kind::Cursor && !n.cursor) || n.kind == Kind::Task) Bad("timeout needs an object with a time-out");
      const auto ms = static_cast<uint32_t>(ScriptNumber(w[2], 0, UINT32_MAX, "timeout"));
      static_cast<qr::TqrAbstractTimeoutObject*>(n.object)->SetTimeout(ms);
      out = Status(0);
      return 0;
    }
    if (w[1] == "option-clear") {
      if (w.size() != 3) Bad("option-clear takes NAME");
      const int32_t r = o->OptionClear(w[2]);
      out = Status(r);
      return r;
    }
    if (w[1] == "option-list") {
      if (w.size() != 2) Bad("option-list takes no argument");
      qr::TqrStrings list;
      const int32_t r = o->OptionList(list);
      if (r == 0)
        for (const std::string& l : list) out += "  " + Escape(l) + "\n";
      // The count is shown only when the list was filled; the same condition guards the lines
      // above it.
      out += Status(r, r == 0 ? " count=" + std::to_string(list.size()) : std::string());
      return r;
    }
    if (w[1] == "option-set") {
      if (w.size() != 4) Bad("option-set takes NAME VALUE");
      const int32_t r = o->OptionSet(w[2], w[3]);
      out = Status(r);
      return r;
    }
    // Dispatch sends five verbs here and four have returned by now, so this is option-get.
    if (w.size() != 3) Bad("option-get takes NAME");
    std::string value;
    const int32_t r = o->OptionGet(w[2], value);
    out = Status(r, " value=" + Escape(value));
    return r;
  }

  static qr::TqrClassListType ParseKind(const std::string& text) {
    static const char* const names[] = {"setAutoIncEngines",        "setBlobEngines",         "setIndicesEngines",
                                        "setEncryptionEngines",     "setDefaultDescriptors",  "setValidationDescriptors",
                                        "setRecordDescriptors",     "setRIActionDescriptors"};
    // Accepts the full name or the name without its first three letters, so "setBlobEngines" and
    // "BlobEngines" both give 1. Other text has to be a number from 0 to 255, which also reaches
    // kinds beyond the eight named ones.
    for (int i = 0; i < 8; ++i)
      if (qr::qrSameText(text, names[i]) || qr::qrSameText(text, names[i] + 3)) return static_cast<qr::TqrClassListType>(i);
    return static_cast<qr::TqrClassListType>(ScriptNumber(text, 0, 255, "engines KIND"));
  }

  int32_t SessionVerb(const std::string& sname, qr::TqrAbstractSession* s, const std::vector<std::string>& w,
                      std::string& out) {
    const std::string& verb = w[1];
    // n counts the words after the object and the verb, hence the 2. A wrong count raises a script
    // error, so the w[2] to w[4] that follow exist.
    auto args = [&](size_t n) {
      if (w.size() != n + 2) Bad(verb + " takes " + std::to_string(n) + " argument" + (n == 1 ? "" : "s"));
    };
    // Branches that have only a code to report set r and fall through to the common status line at
    // the end; those with lines or values of their own return early.
    int32_t r;
    if (verb == "alias-add") {
      args(2);
      r = s->AliasAdd(w[2], w[3]);
    } else if (verb == "alias-del") {
      args(1);
      r = s->AliasDelete(w[2]);
    } else if (verb == "alias-mod") {
      args(3);
      r = s->AliasModify(w[2], w[3], w[4]);
    } else if (verb == "password-add") {
      args(1);
      r = s->PasswordAdd(w[2]);
    } else if (verb == "password-remove") {
      args(1);
      r = s->PasswordRemove(w[2]);
    } else if (verb == "password-clear") {
      args(0);
      r = s->PasswordRemoveAll();
    } else if (verb == "close-folders") {
      args(0);
      r = s->CloseInactiveFolders();
    } else if (verb == "close-tables") {
      args(0);
      r = s->CloseInactiveTables();
    } else if (verb == "alias-list") {
      args(0);
      qr::TqrAliasList list;
      r = s->AliasGetList(list);
      if (r == 0)
        for (const auto& a : list) out += "  " + Escape(a.Name) + "=" + Escape(a.Path) + "\n";
      out += Status(r, " count=" + std::to_string(list.size()));
      return r;
    } else if (verb == "alias-path") {
      args(1);
      std::string path;
      r = s->AliasGetPath(w[2], path);
      out = Status(r, " path=" + Escape(path));
      return r;
    } else if (verb == "engines") {
      args(1);
      qr::TqrStrings list;
      r = s->GetRegisteredEngines(ParseKind(w[2]), list);
      if (r == 0)
        for (const auto& n : list) out += "  " + Escape(n) + "\n";
      out += Status(r, " count=" + std::to_string(list.size()));
      return r;
    } else if (verb == "default-locale") {
      args(0);
      // The cast gives null for a session that does not come from the in-process engine, as in a
      // run on the caller's engine, and the verb is then refused.
      auto* server = dynamic_cast<qr::TqrServerSession*>(s);
      if (server == nullptr) Bad("default-locale needs the in-process engine of qrtool srv");
      qr::TqrLocaleDescriptor* l = server->GetDefaultLocale();
      out = Status(0, " lcid=" + (l ? std::to_string(l->GetLocale()) : std::string("none")));
      return 0;
    } else if (verb == "ctx") {
      if (w.size() < 3) Bad("ctx needs a name");
      CheckFree(w[2]);
      const KeyArgs k = SplitKeys(w, 3, {"timeout"});
      if (!k.plain.empty()) Bad("unknown ctx argument " + Quoted(k.plain[0]));
      // Without timeout= the context takes over the session's present time-out, including one
      // changed by the timeout verb.
      const uint32_t timeout = k.Timeout(s->GetTimeout());
      qr::TqrAbstractTransContext* c = nullptr;
      r = s->TransContextCreate(c, timeout);
      if (r == 0) Bind(w[2], Kind::Context, c, sname);
    } else if (verb == "open") {
      return OpenVerb(sname, s, w, out);
    } else {
      Bad("unknown verb " + Quoted(verb) + " for a session");
    }
    out = Status(r);
    return r;
  }

  int32_t OpenVerb(const std::string& sname, qr::TqrAbstractSession* s, const std::vector<std::string>& w,
                   std::string& out) {
    if (w.size() < 5) Bad("open takes DB TYPE VALUE [ro|wo|rw] [excl|shared|shareread] [ctx=X] [timeout=MS]");
    CheckFree(w[2]);
    // Words 0 to 4 are the session, the verb, DB, TYPE and VALUE; the optional words follow in any
    // order.
    const KeyArgs k = SplitKeys(w, 5, {"ctx", "timeout"});
    qr::TqrOpenMode open = qr::omReadWrite;
    qr::TqrShareMode share = qr::smShared;
    bool openGiven = false, shareGiven = false;
    for (const std::string& p : k.plain) {
      // Each group may be given once. After "ro" a following "rw" fails this test and ends in the
      // last branch as a repeated argument, so two modes cannot silently override each other.
      if ((p == "ro" || p == "wo" || p == "rw") && !openGiven) {
        open = p == "ro" ? qr::omReadOnly : p == "wo" ? qr::omWriteOnly : qr::omReadWrite;
        openGiven = true;
      } else if ((p == "excl" || p == "shared" || p == "shareread") && !shareGiven) {
        share = p == "excl" ? qr::smExclusive : p == "shared" ? qr::smShared : qr::smShareRead;
        shareGiven = true;
      } else {
        Bad("unknown or repeated open argument " + Quoted(p));
      }
    }
    qr::TqrAbstractTransContext* ctx = nullptr;
    if (auto it = k.values.find("ctx"); it != k.values.end()) {
      Named& c = Need(it->second);
      // The kind is tested before the cast, because the pointer alone does not tell what it points
      // to.
      if (c.kind != Kind::Context) Bad(Quoted(it->second) + " is no transaction context");
      ctx = static_cast<qr::TqrAbstractTransContext*>(c.object);
    }
    const uint32_t timeout = k.Timeout(s->GetTimeout());
    qr::TqrAbstractDatabase* d = nullptr;
    const int32_t r = s->DatabaseOpen(d, w[3], w[4], ctx, open, share, timeout);
    std::string path;
    if (r == 0) {
      (void)d->GetPath(path);
      Bind(w[2], Kind::Database, d, sname);
    }
    out = Status(r, " path=" + Escape(path));
    return r;
  }

  // --- transactions ------------------------------------------------------------------

  // True when the verb is a transaction verb (r its result).
  bool TransactionVerb(qr::TqrBaseTransContext* c, const std::vector<std::string>& w, std::string& out,
                       int32_t& r) {
    const std::string& verb = w[1];
    if (verb == "start") {
      if (w.size() > 3 || (w.size() == 3 && w[2] != "snapshot")) Bad("start takes at most \"snapshot\"");
      // A third word can only be "snapshot" at this point, so the word count alone says whether it
      // was given.
      r = c->TransactionStart(false, w.size() == 3);
    } else if (verb == "commit" || verb == "rollback" || verb == "corrupt") {
      if (w.size() != 2) Bad(verb + " takes no argument");
      r = verb == "commit" ? c->TransactionCommit() : verb == "rollback" ? c->TransactionRollback()
                                                                          : c->TransactionCorrupted();
    } else if (verb == "start-with") {
      // All cursors are resolved before the call, so a wrong name among them raises a script error
      // and no transaction is started.
      std::vector<qr::TqrAbstractCursor*> cursors;
      for (size_t i = 2; i < w.size(); ++i) {
        Named& cn = Need(w[i]);
        if (cn.kind != Kind::Cursor) Bad(Quoted(w[i]) + " is no cursor");
        cursors.push_back(static_cast<qr::TqrAbstractCursor*>(cn.object));
      }
      r = c->TransactionStartWith(false, false, cursors);
    } else if (verb == "level") {
      if (w.size() != 2) Bad("level takes no argument");
      int32_t level = 0;
      r = c->TransactionGetLevel(level);
      out = Status(r, " level=" + std::to_string(level));
      return true;
    } else {
      // Leaves r and out untouched, so the caller can offer the verb to its next handler.
      return false;
    }
    out = Status(r);
    return true;
  }

  // --- databases ---------------------------------------------------------------------

  int32_t DatabaseVerb(qr::TqrAbstractDatabase* d, const std::vector<std::string>& w, std::string& out) {
    const std::string& verb = w[1];
    if (verb == "build") return BuildVerb(d, w, out);
    // The verbs that bind new objects get the words and not d: they look the database up again by
    // w[0], because they also need its owner for the new name.
    if (verb == "cursor") return CursorMake(w, out);
    if (verb == "statement") return StatementMake(w, out);
    if (verb == "exec-direct") return ExecDirect(w, out);
    if (verb == "temp") return TempMake(w, out);
    if (verb == "autoinc") {
      if (w.size() != 3) Bad("autoinc takes T");
      int64_t value = 0;
      const int32_t r = d->TableAutoIncGet(w[2], "", value);
      out = Status(r, " value=" + std::to_string(value));
      return r;
    }
    if (verb == "change-password") {
      if (w.size() != 5) Bad("change-password takes T OLD NEW");
      const int32_t r = d->TableChangePassword(w[2], w[3], w[4]);
      out = Status(r);
      return r;
    }
    if (verb == "delete" || verb == "empty") {
      if (w.size() < 3) Bad(verb + " takes T [password=P]");
      const KeyArgs k = SplitKeys(w, 3, {"password"});
      if (!k.plain.empty()) Bad("unknown " + verb + " argument " + Quoted(k.plain[0]));
      // An omitted password is passed as the empty string.
      const std::string pw = k.values.count("password") ? k.values.at("password") : "";
      const int32_t r = verb == "delete" ? d->TableDelete(w[2], pw) : d->TableEmpty(w[2], pw);
      out = Status(r);
      return r;
    }
    if (verb == "rename") {
      if (w.size() != 4) Bad("rename takes T NEW");
      const int32_t r = d->TableRename(w[2], w[3], "");
      out = Status(r);
      return r;
    }
    if (verb == "exists") {
      if (w.size() != 3) Bad("exists takes T");
      bool exists = false;
      const int32_t r = d->TableExists(w[2], "", exists, false);
      out = Status(r, std::string(" exists=") + (exists ? "1" : "0"));
      return r;
    }
    if (verb == "list" || verb == "changed") {
      if (w.size() != 2) Bad(verb + " takes no argument");
      qr::TqrStrings list;
      const int32_t r = verb == "list" ? d->TableGetList(list) : d->GetChangedTables(list);
      if (r == 0)
        for (const auto& n : list) out += "  " + Escape(n) + "\n";
      out += Status(r, " count=" + std::to_string(list.size()));
      return r;
    }
    if (verb == "dict") {
      if (w.size() != 3) Bad("dict takes T");
      qrOwned<qr::TqrServerDataDict> dict(qr::qrNewItem<qr::TqrServerDataDict>());
      const int32_t r = d->TableGetDictionary(w[2], "", dict.get());
      // On failure the dictionary has nothing to show, so the status line stands alone; on success
      // DictText writes its own.
      if (r != 0) {
        out = Status(r);
        return r;
      }
      out = DictText(*dict);
      return 0;
    }
    if (verb == "free") {
      if (w.size() != 2) Bad("free takes no argument");
      int64_t kb = 0;
      const int32_t r = d->GetFreeSpace(kb);
      out = Status(r, " kb=" + std::to_string(kb));
      return r;
    }
    if (verb == "path") {
      if (w.size() != 2) Bad("path takes no argument");
      std::string path;
      const int32_t r = d->GetPath(path);
      out = Status(r, " path=" + Escape(path));
      return r;
    }
    Bad("unknown verb " + Quoted(verb) + " for a database");
  }

  // D cursor C T [ro|wo|rw] [excl|shared|shareread] [password=P] [timeout=MS] [reserved]
  int32_t CursorMake(const std::vector<std::string>& w, std::string& out) {
    if (w.size() < 4) Bad("cursor takes C T [ro|wo|rw] [excl|shared|shareread] [password=P] [timeout=MS] [reserved]");
    Named& dn = Need(w[0]);
    auto* d = static_cast<qr::TqrAbstractDatabase*>(dn.object);
    CheckFree(w[2]);
    const KeyArgs k = SplitKeys(w, 4, {"password", "timeout"});
    qr::TqrOpenMode open = qr::omReadWrite;
    qr::TqrShareMode share = qr::smShared;
    bool openGiven = false, shareGiven = false, reserved = false;
    // The same rule as for open: one open mode, one share mode and one "reserved", in any order,
    // and a repetition is an error.
    for (const std::string& p : k.plain) {
      if ((p == "ro" || p == "wo" || p == "rw") && !openGiven) {
        open = p == "ro" ? qr::omReadOnly : p == "wo" ? qr::omWriteOnly : qr::omReadWrite;
        openGiven = true;
      } else if ((p == "excl" || p == "shared" || p == "shareread") && !shareGiven) {
        share = p == "excl" ? qr::smExclusive : p == "shared" ? qr::smShared : qr::smShareRead;
        shareGiven = true;
      } else if (p == "reserved" && !reserved) {
        reserved = true;
      } else {
        Bad("unknown or repeated cursor argument " + Quoted(p));
      }
    }
    // Time-outs are handed down: a cursor takes the database's unless timeout= is given, as a
    // database takes the session's.
    const uint32_t timeout = k.Timeout(d->GetTimeout());
    const std::string pw = k.values.count("password") ? k.values.at("password") : "";
    qr::TqrAbstractCursor* c = nullptr;
    int32_t r = d->CursorOpen(c, w[3], pw, open, share, timeout, reserved);
    int32_t index = 0;
    if (r == 0) {
      // Bound before the index is asked for, so the cursor keeps its name and can be closed even
      // when GetIndexID then fails and the line reads error=.
      Bind(w[2], Kind::Cursor, c, dn.owner, w[0]);
      r = c->GetIndexID(index);
    }
    out = Status(r, " index=" + std::to_string(index));
    return r;
  }

  // A statement's text: the word itself, or the bytes of FILE for @FILE,
  // both UTF-8 as scripts are; text that is not is refused with where.
  static qr::TqrWideString StatementText(const std::string& word) {
    std::string utf8 = word;
    // A lone "@" is too short to name a file and stays the statement text itself.
    if (word.size() > 1 && word[0] == '@') {
      std::vector<uint8_t> bytes;
      if (!ReadInputFile(word.substr(1), bytes)) throw ScriptError{"cannot read " + Quoted(word.substr(1))};
      utf8.assign(bytes.begin(), bytes.end());
    }
    try {
      return qr::qrSqlTextFromUtf8(utf8);
    } catch (const qr::EqrBaseException& e) {
      // Text that is not valid becomes a script error, raised before anything is sent to the
      // database.
      throw ScriptError{e.GetErrorText()};
    }
  }
  static qr::TqrOpenMode ResultMode(const std::vector<std::string>& w, size_t at, const char* usage) {
    // at is the place of the optional mode word, and callers make sure that the words before it
    // exist. For exec-direct it is 4: four words mean ro, a fifth is checked below, and a sixth is
    // refused here.
    if (w.size() > at + 1) Bad(std::string(w[1]) + " takes " + usage);
    if (w.size() == at) return qr::omReadOnly;
    if (w[at] != "ro" && w[at] != "rw") Bad(w[1] + " takes ro or rw, not " + Quoted(w[at]));
    return w[at] == "ro" ? qr::omReadOnly : qr::omReadWrite;
  }

  // D statement ST [timeout=MS]
  int32_t StatementMake(const std::vector<std::string>& w, std::string& out) {
    if (w.size() < 3) Bad("statement takes ST [timeout=MS]");
    Named& dn = Need(w[0]);
    auto* d = static_cast<qr::TqrAbstractDatabase*>(dn.object);
    CheckFree(w[2]);
    const KeyArgs k = SplitKeys(w, 3, {"timeout"});
    if (!k.plain.empty()) Bad("unknown statement argument " + Quoted(k.plain[0]));
    const uint32_t timeout = k.Timeout(d->GetTimeout());
    qr::TqrAbstractStatement* st = nullptr;
    const int32_t r = d->StatementAlloc(st, timeout);
    // The statement belongs to the database by its parent name, so closing that database drops the
    // statement's name too.
    if (r == 0) Bind(w[2], Kind::Statement, st, dn.owner, w[0]);
    out = Status(r);
    return r;
  }

  // D exec-direct C TEXT [ro|rw]: the result cursor, when there is one, is named C.
  int32_t ExecDirect(const std::vector<std::string>& w, std::string& out) {
    if (w.size() < 4) Bad("exec-direct takes C TEXT [ro|rw]");
    Named& dn = Need(w[0]);
    auto* d = static_cast<qr::TqrAbstractDatabase*>(dn.object);
    CheckFree(w[2]);
    const qr::TqrOpenMode mode = ResultMode(w, 4, "C TEXT [ro|rw]");
    qr::TqrSqlParamList params;
    qrOwned<qr::TqrMemoryStream> prepare(qr::create<qr::TqrMemoryStream>()), values(qr::create<qr::TqrMemoryStream>()),
        exec(qr::create<qr::TqrMemoryStream>());
    qr::TqrAbstractCursor* c = nullptr;
    uint8_t stage = 0;
    const int32_t r = d->StatementExecDirect(d->GetTimeout(), 0, StatementText(w[3]), prepare.get(), params,
                                             values.get(), &c, mode, exec.get(), nullptr, stage);
    // Goes by the pointer and not by r: whenever a cursor came back it gets its name, so the
    // script can reach and close it.
    if (c) Bind(w[2], Kind::Cursor, c, dn.owner, w[0]);
    out = Status(r, " stage=" + std::to_string(stage) + " cursor=" + (c ? "1" : "0"));
    return r;
  }

  // The parameters of ST params and ST get-params: MODE:TYPE[=VALUE] each,
  // MODE one of in, out, inout, result; a value left out is Null.
  static qr::TqrSqlParamList ParamSpecs(const std::vector<std::string>& w, bool withValues) {
    // The position in this table is the number stored in ParamType: in is 1, out 2, inout 3 and
    // result 4. get-params relies on that order.
    static const char* const kModes[] = {"unknown", "in", "out", "inout", "result"};
    qr::TqrSqlParamList params;
    for (size_t i = 2; i < w.size(); ++i) {
      const std::string& spec = w[i];
      const size_t colon = spec.find(':');
      const size_t eq = spec.find('=');
      // An "=" ahead of the colon would belong to the mode, which has no value. After the colon
      // both characters may occur in the value, as in "in:T=a:b".
      if (colon == std::string::npos || (eq != std::string::npos && eq < colon))
        Bad("a parameter is MODE:TYPE[=VALUE], not " + Quoted(spec));
      qr::TqrSqlParamDesc p;
      const std::string mode = spec.substr(0, colon);
      const auto* m = std::find_if(std::begin(kModes), std::end(kModes), [&](const char* k) { return mode == k; });
      if (m == std::end(kModes)) Bad("a parameter's mode is in, out, inout or result, not " + Quoted(mode));
      p.ParamType = static_cast<uint8_t>(m - std::begin(kModes));
      // For "in:T=5" the colon is at 2 and the "=" at 4, so one character is taken from 3: "T".
      // Without "=" the type runs to the end.
      const std::string typeName = spec.substr(colon + 1, eq == std::string::npos ? std::string::npos : eq - colon - 1);
      const std::optional<qr::TqrFieldType> type = ParseFieldType(typeName);
      if (!type) Bad("unknown field type " + Quoted(typeName));
      p.DataType = static_cast<uint8_t>(*type);
      // get-params needs only modes and types, so a value written there is passed over without
      // being parsed.
      if (withValues && eq != std::string::npos) {
        try {
          const qr::Variant value = FieldValue(*type, Token{spec.substr(eq + 1), false});
          // A Null leaves p.Value empty, and get-params reads an empty Value as null again.
          if (!value.IsNull())
            p.Value = qr::qrVariantToBytesFmt(qr::TFormatSettings(), *type, qr::qrCP_UTF8, 0, 0, value);
        } catch (const std::exception& e) {
          Bad("parameter value " + Quoted(spec.substr(eq + 1)) + ": " + e.what());
        }
      }
      params.push_back(std::move(p));
    }
    return params;
  }

  // ST prepare TEXT, ST prepare-proc NAME, ST params SPEC..., ST get-params
  // SPEC..., ST exec C [ro|rw]
  int32_t StatementVerb(Named& n, const std::vector<std::string>& w, std::string& out) {
    auto* st = static_cast<qr::TqrAbstractStatement*>(n.object);
    const std::string& verb = w[1];
    qrOwned<qr::TqrMemoryStream> reply(qr::create<qr::TqrMemoryStream>());
    if (verb == "prepare" || verb == "prepare-proc") {
      if (w.size() != 3) Bad(verb + (verb == "prepare" ? " takes TEXT" : " takes NAME"));
      const int32_t r = st->Prepare(verb == "prepare" ? 0 : 1, StatementText(w[2]), reply.get());
      out = Status(r);
      return r;
    }
    if (verb == "params") {
      qr::TqrSqlParamList params = ParamSpecs(w, true);
      const int32_t r = st->SetParams(params, reply.get());
      out = Status(r);
      return r;
    }
    if (verb == "get-params") {
      // Each returned value as " pN=VALUE", N counted from 1; Null as null.
      qr::TqrSqlParamList params = ParamSpecs(w, false);
      const int32_t r = st->GetParams(params, reply.get());
      std::string values;
      for (size_t i = 0; r == 0 && i < params.size(); ++i) {
        const qr::TqrSqlParamDesc& p = params[i];
        // Skips everything below 2, so parameters that only go in are not shown. Numbers still
        // count all of them: with one in and one out parameter the line shows p2 alone.
        if (p.ParamType < 2) continue;
        std::string text = "null";
        if (!p.Value.empty()) {
          const qr::Variant v = qr::qrFieldToVariant(static_cast<qr::TqrFieldType>(p.DataType), qr::qrCP_UTF8,
                                                     p.Value.size(), p.Value.data(), 0);
          if (!v.IsNull()) text = Escape(v.AsString());
        }
        values += " p" + std::to_string(i + 1) + "=" + text;
      }
      out = Status(r, values);
      return r;
    }
    if (verb == "exec") {
      if (w.size() < 3) Bad("exec takes C [ro|rw] [reply]");
      CheckFree(w[2]);
      // "reply" last: the execution reply from where the statement left it
      // (after the handle, or after the result's dictionary) as hex.
      std::vector<std::string> words = w;
      // The size test keeps "ST exec reply" meaning a cursor named reply; as an option the word
      // needs the cursor's name before it.
      const bool showReply = words.size() > 3 && words.back() == "reply";
      // Taken off so that ResultMode sees at most the mode: "ST exec C rw reply" leaves four
      // words, and index 3 holds rw.
      if (showReply) words.pop_back();
      const qr::TqrOpenMode mode = ResultMode(words, 3, "C [ro|rw] [reply]");
      qr::TqrAbstractCursor* c = nullptr;
      const int32_t r = st->Exec(&c, mode, reply.get());
      // The result cursor gets the statement's parent, which is the database, and not the
      // statement itself. Closing the statement thus leaves the cursor's name bound, while closing
      // the database drops it.
      if (c) Bind(w[2], Kind::Cursor, c, n.owner, n.parent);
      std::string extra = std::string(" cursor=") + (c ? "1" : "0");
      if (showReply && r == 0) {
        const auto* bytes = static_cast<const uint8_t*>(reply->Memory());
        // The position is where the statement stopped reading its reply. The maximum with 0 below
        // keeps a position past the end from turning into a huge unsigned length.
        const int64_t from = reply->GetPosition();
        extra += " reply=" +
                 qr::qrBytesToHex(bytes + from, static_cast<size_t>(std::max<int64_t>(reply->GetSize() - from, 0)));
      }
      out = Status(r, extra);
      return r;
    }
    Bad("unknown verb " + Quoted(verb) + " for a statement");
  }

  // D temp C FIELD... [--index SPEC]...: a cursor on a new unnamed table.
  int32_t TempMake(const std::vector<std::string>& w, std::string& out) {
    if (w.size() < 4) Bad("temp takes C FIELD... [--index SPEC]...");
    Named& dn = Need(w[0]);
    // Goes to the abstract database type first, the one the pointer was bound as, and then asks at
    // run time whether it is the in-process class that CreateTemporary needs.
    auto* d = dynamic_cast<qr::TqrServerDatabase*>(static_cast<qr::TqrAbstractDatabase*>(dn.object));
    if (d == nullptr) Bad("temp needs a database of the in-process engine");
    CheckFree(w[2]);
    std::vector<std::string> fieldSpecs, indexSpecs;
    for (size_t i = 3; i < w.size(); ++i) {
      if (w[i] == "--index") {
        if (i + 1 >= w.size()) Bad("--index needs a value");
        indexSpecs.push_back(w[++i]);
      } else if (w[i].rfind("--", 0) == 0) {
        // Words beginning with "--" are never taken as fields, so a mistyped option is reported by
        // name and not as a bad field spec.
        Bad("unknown temp option " + Quoted(w[i]));
      } else {
        fieldSpecs.push_back(w[i]);
      }
    }
    if (fieldSpecs.empty()) Bad("temp needs at least one field NAME:TYPE[:SIZE[:DEC]]");
    qrOwned<qr::TqrServerDataDict> dict(qr::qrNewItem<qr::TqrServerDataDict>());
    FillScriptDictionary(*dict, fieldSpecs, indexSpecs);
    qr::TqrServerTableCursor* c = nullptr;
    int32_t r = qr::TqrServerTableCursor::CreateTemporary(d, d->GetTimeout(), *dict, c);
    int32_t index = 0;
    if (r == 0) {
      // Named before GetIndexID, as in CursorMake, so a failure there does not leave an open
      // cursor without a name.
      Bind(w[2], Kind::Cursor, c, dn.owner, w[0]);
      r = c->GetIndexID(index);
    }
    out = Status(r, " index=" + std::to_string(index));
    return r;
  }

  // C dup C2 [ro|rw]
  int32_t DupVerb(Named& n, const std::vector<std::string>& w, std::string& out) {
    if (w.size() < 3 || w.size() > 4) Bad("dup takes C2 [ro|rw]");
    CheckFree(w[2]);
    // A copy is opened for reading and writing unless told otherwise, unlike the results of exec
    // and exec-direct, which default to ro.
    qr::TqrOpenMode open = qr::omReadWrite;
    if (w.size() == 4) {
      if (w[3] != "ro" && w[3] != "rw") Bad("dup takes ro or rw, not " + Quoted(w[3]));
      open = w[3] == "ro" ? qr::omReadOnly : qr::omReadWrite;
    }
    qr::TqrAbstractCursor* copy = nullptr;
    const int32_t r = static_cast<qr::TqrAbstractCursor*>(n.object)->Duplicate(open, copy);
    // The copy shares owner and parent with its source but gets a SrvCursor of its own, so
    // positions of bookmarks and filters set by the script are not copied.
    if (r == 0) Bind(w[2], Kind::Cursor, copy, n.owner, n.parent);
    out = Status(r);
    return r;
  }

  std::string DictText(qr::TqrServerDataDict& dict) {
    std::string out;
    qr::TqrFieldsDescriptor& fields = *dict.GetFieldsDescriptor();
    for (int32_t i = 0; i < fields.Count(); ++i) {
      qr::TqrFieldDescriptor* f = fields.GetField(i);
      using FT = qr::TqrFieldType;
      const FT type = f->GetFieldType();
      // Drops the first three characters of the enum's name, so that qrtBCD appears as BCD.
      std::string line = "  field " + f->GetName() + ":" + std::string(qr::qrFieldTypeEnumName(type).substr(3));
      // Only the types whose size the notation gives carry one.
      const bool decimal = type == FT::qrtBCD || type == FT::qrtFmtBCD;
      if (decimal || type == FT::qrtByteArray || type == FT::qrtShortString || type == FT::qrtNullString ||
          type == FT::qrtWideString)
        line += ":" + std::to_string(f->GetUnits());
      // Decimals follow the units and only for the two BCD types; a count of 0 is left out.
      if (decimal && f->GetDecimals() > 0) line += ":" + std::to_string(f->GetDecimals());
      out += Escape(line) + "\n";
    }
    qr::TqrMainIndicesDescriptor* indices = dict.GetIndicesDescriptor();
    // A dictionary may have no index descriptor at all, which counts as 0 indices and skips the
    // loop.
    const int32_t count = indices ? indices->Count() : 0;
    for (int32_t i = 0; i < count; ++i) {
      qr::TqrIndexDescriptor* x = indices->GetIndex(i);
      std::string line = "  index " + x->GetName();
      bool descending = false;
      // Only composite keys can be written as a field list; an index with another kind of key is
      // shown by its name alone.
      if (auto* key = dynamic_cast<qr::TqrCompKeyDescriptor*>(x->GetKeyDescriptor())) {
        line += ":";
        for (int32_t k = 0; k < key->GetKeyFieldCount(); ++k) {
          const int32_t n = key->GetKeyField(k)->GetFieldNumber();
          // A number outside the field list is printed as it is instead of being used to index the
          // fields.
          line += (k ? "+" : "") + (n >= 0 && n < fields.Count() ? fields.GetField(n)->GetName() : std::to_string(n));
          // One descending key field is enough to mark the whole line, as the notation has a
          // single ":desc" for the index. A full line may read "  index
          // byName:last+first:unique:desc default".
          if (!key->GetKeyField(k)->GetAscending()) descending = true;
        }
        if (x->GetDuplicates() == 0) line += ":unique";
        if (descending) line += ":desc";
      }
      if (i == indices->GetDefaultIndex()) line += " default";
      out += Escape(line) + "\n";
    }
    out += Status(0, " fields=" + std::to_string(fields.Count()) + " indices=" + std::to_string(count));
    return out;
  }

  int32_t BuildVerb(qr::TqrAbstractDatabase* d, const std::vector<std::string>& w, std::string& out) {
    if (w.size() < 3) Bad("build takes T FIELD... and options");
    const std::string table = w[2];
    std::vector<std::string> fieldSpecs, indexSpecs, defaults, required, refSpecs, nestedSpecs;
    std::string dictFile, password, scopeText = "persistent";
    bool overwrite = false, reserved = false, dictGiven = false, passwordGiven = false, scopeGiven = false;
    for (size_t i = 3; i < w.size(); ++i) {
      const std::string& a = w[i];
      // Steps i on to the value, so the loop skips it. The reference points into w, which stays
      // unchanged during the call.
      auto value = [&]() -> const std::string& {
        if (i + 1 >= w.size()) Bad("option " + Quoted(a) + " needs a value");
        return w[++i];
      };
      if (a == "--ref") refSpecs.push_back(value());
      else if (a == "--index") indexSpecs.push_back(value());
      else if (a == "--nested") nestedSpecs.push_back(value());
      else if (a == "--default") defaults.push_back(value());
      else if (a == "--required") required.push_back(value());
      else if (a == "--dict" && !dictGiven) dictFile = value(), dictGiven = true;
      else if (a == "--password" && !passwordGiven) password = value(), passwordGiven = true;
      else if (a == "--scope" && !scopeGiven) scopeText = value(), scopeGiven = true;
      else if (a == "--overwrite" && !overwrite) overwrite = true;
      else if (a == "--reserved" && !reserved) reserved = true;
      else if (a.rfind("--", 0) == 0) Bad("unknown or repeated build option " + Quoted(a));
      else fieldSpecs.push_back(a);
    }
    // Checked before any file is read or dictionary built, so a wrong scope word fails early.
    qr::TqrTableScope scope;
    if (scopeText == "persistent") scope = qr::tsPersistent;
    else if (scopeText == "global") scope = qr::tsTempGlobal;
    else if (scopeText == "database") scope = qr::tsTempDatabase;
    else if (scopeText == "unnamed") scope = qr::tsTempUnnamed;
    else Bad("--scope " + Quoted(scopeText) + " is not persistent, global, database or unnamed");
    qrOwned<qr::TqrServerDataDict> dict(qr::qrNewItem<qr::TqrServerDataDict>());
    if (dictGiven) {
      if (!fieldSpecs.empty()) Bad("build takes fields or --dict, not both");
      std::vector<uint8_t> bytes;
      if (!ReadInputFile(dictFile, bytes)) throw ScriptError{"cannot read " + Quoted(dictFile)};
      try {
        qr::TqrStaticMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
        qrOwned<qr::TqrReader> r(qr::create<qr::TqrReader>(&s));
        dict->ReadFromReader(*r);
      } catch (const std::exception& e) {
        Bad(Quoted(dictFile) + " is not a dictionary stream: " + e.what());
      }
    } else {
      if (fieldSpecs.empty()) Bad("build needs at least one field NAME:TYPE[:SIZE[:DEC]]");
      FillScriptDictionary(*dict, fieldSpecs, indexSpecs);
    }
    // Defaults, required fields, references and nested tables are applied after the fields exist,
    // since they look fields up by name. They work the same on a dictionary read from a file.
    for (const std::string& spec : defaults) {
      const size_t eq = spec.find('=');
      // A missing "=" and an unknown field both give -1 and share one message. Only the first "="
      // separates, so "note=a=b" sets the default "a=b".
      const int32_t n = eq == std::string::npos ? -1 : dict->GetFieldsDescriptor()->FieldIndex(spec.substr(0, eq));
      if (n < 0) Bad("--default " + Quoted(spec) + " is not FIELD=VALUE of a field of the table");
      qr::TqrFieldDescriptor& field = *dict->GetFieldsDescriptor()->GetField(n);
      try {
        auto* d = static_cast<qr::TqrConstDefaultValueDescriptor*>(
            field.CreateDefaultValueDescriptor(qr::TqrConstDefaultValueDescriptor::StaticClass()));
        d->SetApplyOnInsert(true);
        d->SetApplyAt(qr::qrApplyAtBoth);
        d->SetValue(FieldValue(field.FieldType(), Token{spec.substr(eq + 1), false}));
        d->Validate();
      } catch (const qr::EqrBaseException& e) {
        Bad("--default " + Quoted(spec) + ": " + e.GetErrorText());
      } catch (const std::exception& e) {
        Bad("--default " + Quoted(spec) + ": " + e.what());
      }
    }
    for (const std::string& f : required) {
      const int32_t n = dict->GetFieldsDescriptor()->FieldIndex(f);
      if (n < 0) Bad("--required names no field " + Quoted(f));
      dict->GetFieldsDescriptor()->GetField(n)->fdRequired = true;
    }
    // The table's own name goes along so that a reference to it can be recognised as one to itself
    // before the table exists.
    AddReferenceSpecs(*dict, table, refSpecs);
    for (const std::string& spec : nestedSpecs) AddNestedSpec(*dict, spec);
    // The specs have all been accepted at this point. What fails from here on is a matter of the
    // engine, so exceptions become an error= line and the script can go on.
    return Guarded(out, [&](std::string&) { return d->TableBuild(overwrite, table, password, dict.get(), scope, reserved); });
  }

  // CHILD=FIELD[,FIELD...]: a nested table CHILD with those fields.
  static void AddNestedSpec(qr::TqrServerDataDict& dict, const std::string& spec) {
    const size_t eq = spec.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == spec.size())
      Bad("--nested " + Quoted(spec) + " is not CHILD=FIELD[,FIELD...]");
    std::vector<std::string> fields;
    // Cuts at each comma and leaves after the last piece: "kid=A,B" yields "A" and then "B". A
    // trailing comma yields an empty last piece, which goes to AddSchemaFields like the others.
    for (size_t from = eq + 1;;) {
      const size_t comma = spec.find(',', from);
      fields.push_back(spec.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
    try {
      qr::TqrNestedTableDescriptor* child = dict.GetTablesDescriptor()->AddTable(spec.substr(0, eq));
      AddSchemaFields(*child->GetFieldsDescriptor(), fields);
      // A nested table added this way may lack a record descriptor, so one is made once its fields
      // are known.
      if (!child->GetRecordDescriptor()) child->CreateRecordDescriptor();
      if (child->GetFieldsDescriptor()->GetBlobFields(nullptr) && !child->GetBlobDescriptor())
        qr::qrUseBlobEngine(*child, qr::qrDefaultEngineName);
    } catch (const qr::EqrBaseException& e) {
      Bad("--nested " + Quoted(spec) + ": " + e.GetErrorText());
    } catch (const qr::EConvertError& e) {
      Bad("--nested " + Quoted(spec) + ": " + e.what());
    }
  }

  // A copy, so the settings passed to the constructor need not outlive the script.
  SrvSettings settings_;
  // Null when the caller supplied the engine; otherwise created by the constructor and freed by
  // the destructor.
  qr::TqrServerEngine* engine_;
  // The engine that sessions are opened on. In the in-process case it is the same object as
  // engine_, so it is not freed separately.
  qr::TqrBaseServerEngine* contract_;
  // Guards names_ against commands on several workers at once. It is held for single lookups and
  // changes, not for the length of a command.
  std::mutex namesLock_;
  // Keyed by the upper-case name.
  std::map<std::string, Named> names_;
  // Used by the reading thread alone, as is pending_, so neither needs a lock.
  std::map<int, std::unique_ptr<ScriptWorker>> workers_;
  std::map<int, std::vector<Pending>> pending_;
};

}  // namespace

bool SplitScriptWords(const std::string& line, std::vector<std::string>& words, std::string& why) {
  // words is emptied first, so a caller may reuse its vector. After a false return it can hold the
  // words before the faulty one and should not be used.
  words.clear();
  size_t i = 0;
  const size_t n = line.size();
  while (i < n) {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= n) break;
    std::string word;
    // Noted apart from the text so that "" counts as a word: it passes an empty argument.
    bool any = false;
    while (i < n && line[i] != ' ' && line[i] != '\t') {
      // Quotes may open in the middle of a word, and the parts are joined: a"b c"d is the single
      // word "ab cd". Outside quotes a backslash has no special meaning.
      if (line[i] != '"') {
        word += line[i++];
        any = true;
        continue;
      }
      ++i;
      any = true;
      bool closed = false;
      while (i < n) {
        const char c = line[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c != '\\') {
          word += c;
          continue;
        }
        // A backslash as the last character leaves the quote open, so the line is refused below
        // with that message.
        if (i >= n) break;
        const char e = line[i++];
        if (e == '"' || e == '\\') {
          word += e;
        } else if (e == 'x' && i + 2 <= n && std::isxdigit(static_cast<unsigned char>(line[i])) &&
                   std::isxdigit(static_cast<unsigned char>(line[i + 1]))) {
          // Two hexadecimal digits give one byte, so \x41 adds "A". This also allows bytes that
          // the script could not hold otherwise, such as a line feed as \x0a.
          word += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
          i += 2;
        } else {
          why = "unknown escape \\" + std::string(1, e) + " (use \\\", \\\\ or \\xNN)";
          return false;
        }
      }
      if (!closed) {
        why = "a quote is not closed";
        return false;
      }
    }
    if (any) words.push_back(word);
  }
  return true;
}

int RunServerScript(const std::string& input, const SrvSettings& settings) {
  // "-" stands for standard input, which is read but not closed here.
  const bool standardInput = input == "-";
  FILE* f = standardInput ? stdin : std::fopen(input.c_str(), "rb");
  if (!f) return Failure(InputName(input), std::strerror(errno));
  struct Closer {
    FILE* f;
    bool own;
    // Runs on each way out of the function, including the early returns, and closes only a file
    // opened above.
    ~Closer() {
      if (own) std::fclose(f);
    }
  } closer{f, !standardInput};
  struct stat st {};
  // Opening a directory for reading can succeed on POSIX systems and fail only at the first read,
  // so it is refused here with a clear message.
  if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) return Failure(InputName(input), "is a directory");
  TableClasses classes;
  const qr::EngineStartup server(qr::Subsystem::Server);
  // Declared after the class registrations and the engine startup and therefore destroyed before
  // them: sessions and the engine are closed while what they depend on is still in place.
  Script script(settings);
  bool tooLong = false, readError = false;
  // One line at a time, each bounded as a whole input is.
  auto next = [&](std::string& line) {
    line.clear();
    int c;
    while ((c = std::getc(f)) != EOF) {
      if (c == '\n') return true;
      // Tested after the line feed check, so a line of exactly kMaxInputBytes passes and one more
      // byte is refused. Answering false ends the run; the flag tells it from a normal end.
      if (line.size() >= kMaxInputBytes) {
        tooLong = true;
        return false;
      }
      line.push_back(static_cast<char>(c));
    }
    if (std::ferror(f)) readError = true;
    // A last line without a line feed is still delivered; the call after it reads nothing and ends
    // the input.
    return !line.empty();
  };
  const int status = script.Run(next);
  // Input failures take precedence over the script's own status, because the run ended before the
  // whole script was read.
  if (tooLong) return Failure(InputName(input), "larger than " + std::to_string(kMaxInputBytes) + " bytes in one line");
  if (readError) return Failure(InputName(input), "read error");
  return status;
}

}  // namespace qrtool
