// dataset-run: a script of statements over the client components (session,
// database, transaction context, table datasets) on an engine made for the
// run.
#include "client/client_database.h"
#include "client/client_session.h"
#include "client/qrdb.h"
#include "client/qrdb_query.h"
#include "contract/qrsrTimeoutHandling.h"
#include "dictionary/default_value_descriptors.h"
#include "dictionary/index_descriptors.h"
#include "dictionary/qrsdDataDictionary.h"
#include "foundation/class_info.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "memory_engine/memory_engine.h"
#include "qrtool.h"
#include "record_text.h"
#include "server/server_engine.h"
#include "sql/engine/sql_engine.h"
#include "table_index_commands.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qrtool {
namespace {

// The engine of the run; counts the sessions it was asked to open.
class ScriptEngine : public qr::memory_engine::TqrMemoryServerEngine {
 public:
  ScriptEngine() : TqrMemoryServerEngine(nullptr) {}
  // The count goes up before the base class tries to open the session, so refused logins are
  // counted as well. That is what lets a script watch password retries through "logins".
  int32_t SessionOpenVersioned(qr::TqrAbstractSession*& session, std::string_view userName, std::string_view password,
                               std::string_view connectedFrom, uint32_t timeout, int32_t clientVersion) override {
    ++Opens;
    return TqrMemoryServerEngine::SessionOpenVersioned(session, userName, password, connectedFrom, timeout,
                                                       clientVersion);
  }
  // Runner keeps a reference to this counter, so the engine must outlive the Runner that prints
  // it.
  int Opens = 0;
};

// The server engine of a run on a folder of its own; counts session openings too.
class ServerScriptEngine : public qr::TqrServerEngine {
 public:
  ServerScriptEngine() : TqrServerEngine(nullptr) {}
  int32_t SessionOpenVersioned(qr::TqrAbstractSession*& session, std::string_view userName, std::string_view password,
                               std::string_view connectedFrom, uint32_t timeout, int32_t clientVersion) override {
    // Counted before delegating, as in ScriptEngine, so failed openings are included.
    ++Opens;
    return TqrServerEngine::SessionOpenVersioned(session, userName, password, connectedFrom, timeout, clientVersion);
  }
  int Opens = 0;
};

// A statement that cannot run as written.
struct Malformed {
  // Text for the user, printed after the statement number. The type does not derive from
  // std::exception, so the general handler in RunStatements can't mistake it for an error raised
  // by a component.
  std::string why;
};

// Statements end at a newline or at "; "; words split at blanks, "..."
// groups them with \" \\ \r \xNN.
std::vector<std::vector<std::string>> SplitScript(const std::string& script, size_t& badStatement, std::string& why) {
  // A small state machine over single characters. Empty statements are kept, so that positions in
  // the result match the statement numbers in messages. badStatement is 1-based and written just
  // on failure; the caller sets it to 0 first and tests it afterwards. The result is empty on
  // failure.
  std::vector<std::vector<std::string>> statements(1);
  std::string word;
  // inWord is separate from the word's text so that "" counts as a word: set D Session "" has four
  // words, the last one empty.
  bool inWord = false, quoted = false;
  auto endWord = [&] {
    if (inWord) statements.back().push_back(word);
    word.clear();
    inWord = false;
  };
  for (size_t i = 0; i < script.size(); ++i) {
    char c = script[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\') {
        // A backslash as the very last character leaves the loop with quoted still set, and so
        // ends as an unterminated quote.
        if (i + 1 >= script.size()) break;
        char e = script[++i];
        if (e == '"' || e == '\\') {
          word += e;
        } else if (e == 'r') {
          word += '\r';
        } else if (e == 'x' && i + 2 < script.size() && std::isxdigit(static_cast<unsigned char>(script[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(script[i + 2]))) {
          // Both hex digits must be there: \x41 adds "A", and i then skips the two digits. With
          // fewer digits the text is reported as an unknown escape.
          word += static_cast<char>(std::strtol(script.substr(i + 1, 2).c_str(), nullptr, 16));
          i += 2;
        } else {
          badStatement = statements.size();
          why = std::string("unknown escape \\") + e;
          return {};
        }
      } else {
        word += c;
      }
      // Within quotes nothing else is special, so blanks, newlines and "; " are plain text there.
      continue;
    }
    if (c == '"') {
      // A quote may start in the middle of a word and does not end it: F="a b" is the single word
      // F=a b.
      quoted = inWord = true;
    } else if (c == '\n' || (c == ';' && i + 1 < script.size() && script[i + 1] == ' ')) {
      // A semicolon separates statements when a blank follows it. In "answers=a/1;b/2" or "F;G" it
      // stays part of the word, and so does one at the very end of the script.
      endWord();
      statements.emplace_back();
    } else if (c == ' ' || c == '\t' || c == '\r') {
      endWord();
    } else {
      word += c;
      inWord = true;
    }
  }
  if (quoted) {
    badStatement = statements.size();
    why = "unterminated quote";
    return {};
  }
  // The last word has no separator behind it and would be lost without this call.
  endWord();
  return statements;
}

class Runner {
 public:
  // Both arguments are kept as references, so the engine and its counter must live longer than the
  // Runner. DatasetRun arranges that by making the Runner in an inner block.
  Runner(qr::TqrBaseServerEngine& engine, const int& opens) : engine_(engine), opens_(opens) {}
  ~Runner() {
    // Datasets first, then databases before sessions, newest first.
    openStream_.reset();
    // The data sources point at their master tables, so they go while those tables still exist.
    // The open BLOB stream went first for the same reason: it was made by a dataset.
    sources_.clear();
    for (auto it = queries_.rbegin(); it != queries_.rend(); ++it) it->reset();
    for (auto it = datasets_.rbegin(); it != datasets_.rend(); ++it) it->reset();
    for (auto it = owned_.rbegin(); it != owned_.rend(); ++it) it->reset();
  }

  // Makes the session known by name but does not activate it, so the caller can still set user,
  // password and login handler.
  qr::TqrSession* AddSession(const std::string& name) {
    auto* s = qr::create<qr::TqrSession>(nullptr);
    s->SetName(name);
    s->SetServerEngine(&engine_);
    Keep(s, name);
    return s;
  }
  // Without a session the database keeps whatever it finds by itself; SetSession is not called
  // with null. The caller sets the alias and activates it.
  qr::TqrDatabase* AddDatabase(const std::string& name, qr::TqrBaseSession* session) {
    auto* d = qr::create<qr::TqrDatabase>(nullptr);
    d->SetName(name);
    if (session) d->SetSession(session);
    Keep(d, name);
    return d;
  }

  // The table is put under ownership before any setter can throw. It becomes current here, before
  // the caller opens it, so after a failed Open the dataset stays registered and a script can go
  // on working with it.
  qr::TqrTable* AddDataset(const std::string& name, const std::string& table, qr::TqrBaseSession* session,
                          qr::TqrDatabase* database) {
    auto* t = qr::create<qr::TqrTable>(nullptr);
    datasets_.emplace_back(t);
    t->SetName(name);
    if (session) t->SetSession(session);
    if (database) t->SetDatabase(database);
    t->SetTableName(table);
    datasetNames_[Upper(name)] = t;
    current_ = t;
    // Leaving query_ set would keep sending "open" and the like to the query, since RunQuery is
    // asked first.
    query_ = nullptr;
    return t;
  }

  // Offers the statement to four groups in turn; each returns false for words it does not know.
  // The order decides who gets a shared word: "open" goes to the current query before the dataset,
  // and "exists" to a table before a database. The statement must not be empty, as w[0] is read at
  // once.
  void Run(const std::vector<std::string>& w) {
    const std::string& op = w[0];
    // Counts the words after the statement's name, both limits included: args(1, 2) accepts "start
    // DB" and "start DB snapshot".
    auto args = [&](size_t low, size_t high) {
      if (w.size() - 1 < low || w.size() - 1 > high) throw Malformed{"wrong number of words for " + Quoted(op)};
    };
    if (RunQuery(w, args)) return;
    if (RunDataset(w, args)) return;
    if (RunSession(w, args)) return;
    if (RunDatabase(w, args)) return;
    throw Malformed{"unknown statement " + Quoted(op)};
  }

  // The session statements; false when the statement is none of them.
  template <class ArgCheck>
  bool RunSession(const std::vector<std::string>& w, ArgCheck& args) {
    const std::string& op = w[0];
    if (op == "session") {
      // One name plus at most the five settings user, password, retries, timeout and answers.
      args(1, 6);
      if (Find(w[1])) throw Malformed{"the name " + Quoted(w[1]) + " is taken"};
      qr::TqrSession* s = AddSession(w[1]);
      // Held by shared pointer because the login handler outlives this call and needs the list for
      // as long as the session may ask.
      auto answers = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
      for (size_t i = 2; i < w.size(); ++i) {
        size_t eq = w[i].find('=');
        if (eq == std::string::npos) throw Malformed{Quoted(w[i]) + " is not NAME=VALUE"};
        // Just the first "=" separates, so a password may contain further ones.
        std::string key = w[i].substr(0, eq), value = w[i].substr(eq + 1);
        if (key == "user") {
          s->SetUserName(value);
        } else if (key == "password") {
          s->SetPassword(value);
        } else if (key == "retries") {
          s->PasswordRetries = static_cast<int32_t>(Integer(value));
        } else if (key == "timeout") {
          s->SetTimeout(static_cast<int32_t>(Integer(value)));
        } else if (key == "answers") {
          std::stringstream list(value);
          std::string item;
          while (std::getline(list, item, ';')) {
            size_t slash = item.find('/');
            if (slash == std::string::npos) throw Malformed{"answer " + Quoted(item) + " is not U/P"};
            // "a/1;b/2" becomes the pairs (a, 1) and (b, 2). The split is at the first slash, so a
            // password may contain one, but no semicolon.
            answers->emplace_back(item.substr(0, slash), item.substr(slash + 1));
          }
        } else {
          throw Malformed{"unknown session setting " + Quoted(key)};
        }
      }
      // The position is shared too, so that each copy of the handler continues where the last
      // answer was taken.
      auto next = std::make_shared<size_t>(0);
      s->OnLogin = [answers, next](qr::TqrBaseSession*, std::string& user, std::string& pass, bool& again) {
        // Answers are used up one per call. When none is left, again becomes false and user and
        // password are not touched, which tells the session to give up.
        again = *next < answers->size();
        if (again) {
          user = (*answers)[*next].first;
          pass = (*answers)[*next].second;
          ++*next;
        }
      };
      // Comes last, since activation may log in and needs the settings and the handler in place.
      s->Activate();
      Print("user=" + s->CurrentUserName());
    } else if (op == "logins") {
      args(0, 0);
      Print("logins=" + std::to_string(opens_));
    } else if (op == "default") {
      args(2, 2);
      qr::TqrBaseSession* s = SessionNamed(w[1]);
      s->SetDefault(Switch(w[2]));
    } else if (op == "isdefault") {
      args(1, 2);
      qr::TqrBaseSession* s = SessionNamed(w[1]);
      if (w.size() == 3 && w[2] != "thread") throw Malformed{"expected \"thread\", not " + Quoted(w[2])};
      if (w.size() == 3) {
        // An exception leaving a thread's function would end the program. It is therefore carried
        // over in failure and raised again on the script's thread, where RunStatements reports it
        // like any other.
        std::exception_ptr failure;
        bool value = false;
        std::thread([&] {
          try {
            value = s->GetDefault();
          } catch (...) {
            failure = std::current_exception();
          }
        }).join();
        // After the join the other thread is finished, so failure and value can be read without a
        // lock.
        if (failure) std::rethrow_exception(failure);
        Print(std::string("default=") + (value ? "1" : "0"));
      } else {
        Print(std::string("default=") + (s->GetDefault() ? "1" : "0"));
      }
    } else if (op == "set") {
      args(3, 3);
      Set(w[1], w[2], w[3]);
    } else {
      return false;
    }
    return true;
  }

  // The database statements; false when the statement is none of them.
  template <class ArgCheck>
  bool RunDatabase(const std::vector<std::string>& w, ArgCheck& args) {
    const std::string& op = w[0];
    if (op == "db") {
      args(1, 2);
      if (Find(w[1])) throw Malformed{"the name " + Quoted(w[1]) + " is taken"};
      qr::TqrBaseSession* session = nullptr;
      if (w.size() == 3) {
        // The prefix is eight characters long, which is what substr(8) below removes.
        if (w[2].rfind("session=", 0) != 0) throw Malformed{Quoted(w[2]) + " is not session=NAME"};
        session = SessionNamed(w[2].substr(8));
      }
      AddDatabase(w[1], session);
    } else if (op == "opendb") {
      args(2, 2);
      qr::TqrDatabase* d = SessionNamed(w[1])->OpenDatabase(w[2]);
      // The insertion does nothing for a database seen before, so each one keeps its first number.
      // Opening two databases prints db=1 and db=2, and getting the first again prints db=1. The
      // database belongs to the session and is not entered in names_, so statements can't refer to
      // it by name.
      auto [it, added] = ids_.emplace(d, static_cast<int>(ids_.size()) + 1);
      Print("db=" + std::to_string(it->second));
    } else if (op == "activate" || op == "deactivate") {
      args(1, 1);
      // Works on sessions and databases alike, since both are state components kept in the same
      // name table.
      qr::TqrStateComponent* c = Component(w[1]);
      c->SetActive(op == "activate");
    } else if (op == "start") {
      args(1, 2);
      if (w.size() == 3 && w[2] != "snapshot") throw Malformed{"expected \"snapshot\", not " + Quoted(w[2])};
      // The optional third word has been checked, so its presence alone asks for a snapshot.
      DatabaseNamed(w[1])->TransactionStart(w.size() == 3);
    } else if (op == "commit") {
      args(1, 1);
      DatabaseNamed(w[1])->Commit();
    } else if (op == "rollback") {
      args(1, 1);
      DatabaseNamed(w[1])->Rollback();
    } else if (op == "show") {
      args(1, 1);
      qr::TqrStateComponent* c = Component(w[1]);
      std::string alias, path;
      int32_t timeout;
      if (auto* d = dynamic_cast<qr::TqrDatabase*>(c)) {
        alias = d->AliasName();
        path = d->AliasPath();
        timeout = d->GetEffectiveTimeout();
      } else {
        // The cast needs no check: names_ holds just the sessions and databases that Keep entered,
        // and the database case was handled above.
        timeout = static_cast<qr::TqrBaseSession*>(c)->GetEffectiveTimeout();
      }
      Print(std::string("active=") + (c->GetActive() ? "1" : "0") + " alias=[" + Shown(alias) + "] path=[" +
            Shown(path) + "] timeout=" + std::to_string(timeout));
    } else if (op == "intrans") {
      args(1, 1);
      Print(std::string("intransaction=") + (DatabaseNamed(w[1])->InTransaction() ? "1" : "0"));
    } else if (op == "exists") {
      args(1, 2);
      qr::TqrDatabase* d = DatabaseNamed(w[1]);
      // With a table name the question is about the table, without one about the database itself.
      // "exists" with a single word that is no database never arrives here, because RunDataset
      // answers it.
      bool exists = w.size() == 3 ? d->TableExists(w[2], "") : d->Exists();
      Print(std::string("exists=") + (exists ? "1" : "0"));
    } else if (op == "create") {
      args(3, 200);
      qr::TqrDatabase* d = DatabaseNamed(w[1]);
      std::vector<std::string> indexSpecs;
      // Three words are skipped: the statement, the database and the table. What remains is fields
      // mixed with --index options, which TakeRepeated separates.
      Args rest(w.begin() + 3, w.end());
      Args fields = TakeRepeated(rest, "--index", indexSpecs);
      if (fields.empty()) throw Malformed{"create needs at least one field"};
      qr::qrOwned<qr::TqrDataDictionary> dict(qr::qrNewDataDictionary());
      try {
        AddSchemaFields(*dict->GetFieldsDescriptor(), fields);
        AddIndexSpecs(*dict, indexSpecs);
      } catch (const qr::EConvertError& e) {
        // A field or index text that can't be read is a mistake in the script and ends the run. An
        // error from CreateTable below is passed on as it is and counts as a failed statement.
        throw Malformed{e.Message()};
      }
      d->CreateTable(false, w[2], 0, dict.get(), "");
    } else if (op == "deletetable") {
      args(2, 2);
      DatabaseNamed(w[1])->DeleteTable(w[2], "");
    } else if (op == "emptytable") {
      args(2, 2);
      DatabaseNamed(w[1])->EmptyTable(w[2], "");
    } else if (op == "tables") {
      args(1, 1);
      qr::TqrStrings names;
      DatabaseNamed(w[1])->GetTableNames(&names);
      for (const std::string& n : names) Print(Escape(n));
      Print("count=" + std::to_string(names.size()));
    } else {
      return false;
    }
    return true;
  }


  // The query statements, and the dataset statements a query answers while
  // it is current; false when the statement is none of them.
  template <class ArgCheck>
  bool RunQuery(const std::vector<std::string>& w, ArgCheck& args) {
    const std::string& op = w[0];
    auto noArgs = [&] { args(0, 0); };
    if (op == "query") {
      args(1, 2);
      const std::string key = Upper(w[1]);
      // Queries and datasets share one set of names here, because "use NAME" has to find one or
      // the other.
      if (queryNames_.count(key) || datasetNames_.count(key))
        throw Malformed{"the dataset name " + Quoted(w[1]) + " is taken"};
      // The run creates DB before the first statement, so this lookup also holds when db=D
      // replaces the result below.
      qr::TqrDatabase* database = DatabaseNamed("DB");
      if (w.size() == 3) {
        if (w[2].rfind("db=", 0) != 0) throw Malformed{Quoted(w[2]) + " is not db=D"};
        database = DatabaseNamed(w[2].substr(3));
      }
      auto* q = qr::create<qr::TqrQuery>(nullptr);
      // Ownership comes first, so a setter that throws does not leak the query. It gets its name
      // and becomes current once its database is set.
      queries_.emplace_back(q);
      q->SetName(w[1]);
      q->SetDatabase(database);
      queryNames_[key] = q;
      query_ = q;
      return true;
    }
    static const char* const kQueryOps[] = {"sql", "paramcheck", "requestlive", "text", "params", "param",
                                            "prepare", "unprepare", "prepared", "execsql", "sqllog"};
    // These words mean something to a query alone, so without a current one they are refused by
    // name. Other words fall through to the datasets: with no query at the next line, or at the
    // end of this chain. "edit", for instance, acts on the current dataset even while a query is
    // current.
    const bool queryOp = std::find(std::begin(kQueryOps), std::end(kQueryOps), op) != std::end(kQueryOps);
    if (queryOp && !query_) throw Malformed{"no query: make one with query NAME"};
    if (!query_) return false;
    qr::TqrQuery& q = *query_;
    if (op == "sql") {
      args(1, 1);
      q.SetSQLText(w[1]);
    } else if (op == "paramcheck") {
      // The comma runs the word check first; it throws on a wrong count, and the call behind it is
      // then skipped. The one-line branches here and in RunDataset rely on this.
      args(1, 1), q.SetParamCheck(Switch(w[1]));
    } else if (op == "requestlive") {
      args(1, 1), q.SetRequestLive(Switch(w[1]));
    } else if (op == "text") {
      noArgs();
      std::string shown;
      // Line ends are shown as the two characters \r or \n, which keeps the result on one output
      // line.
      for (char c : q.Text()) shown += c == '\r' ? "\\r" : c == '\n' ? "\\n" : std::string(1, c);
      Print("text=" + shown);
    } else if (op == "params") {
      noArgs();
      for (const qr::TParam& p : q.Params()) Print(p.Name + "=" + (p.IsNull() ? std::string("NULL") : p.Value().AsString()));
      Print("count=" + std::to_string(q.Params().Count()));
    } else if (op == "param") {
      args(2, 2);
      // The type is looked at before the value is set, since ParamValue converts by the
      // parameter's DataType.
      qr::TParam& p = q.Params().ParamByName(w[1]);
      p.SetValue(ParamValue(p, w[2]));
      p.Bound = true;
    } else if (op == "prepare") {
      noArgs(), q.Prepare();
    } else if (op == "unprepare") {
      noArgs(), q.Unprepare();
    } else if (op == "prepared") {
      noArgs(), Print(std::string("prepared=") + (q.Prepared() ? "1" : "0"));
    } else if (op == "execsql") {
      noArgs();
      q.ExecSQL();
      // Read after ExecSQL has returned; when it raises, no count is printed.
      Print("rowsaffected=" + std::to_string(q.RowsAffected()));
    } else if (op == "sqllog") {
      noArgs();
      for (const std::string& line : q.SqlLog()) Print(Escape(line));
      Print("count=" + std::to_string(q.SqlLog().size()));
    } else if (op == "canmodify") {
      noArgs();
      Print(std::string("canmodify=") + (q.CanModify() ? "1" : "0") + " readonly=" + (q.ReadOnly() ? "1" : "0"));
    } else if (op == "readonly") {
      args(1, 1), q.SetReadOnly(Switch(w[1]));
    } else if (op == "open") noArgs(), q.Open();
    else if (op == "close") noArgs(), q.Close();
    else if (op == "first") noArgs(), q.First();
    else if (op == "last") noArgs(), q.Last();
    else if (op == "next") noArgs(), q.Next();
    else if (op == "prior") noArgs(), q.Prior();
    else if (op == "print") noArgs(), Print(RecordText(q));
    else if (op == "state")
      noArgs(), Print("state=" + std::string(qr::qrDataSetStateName(q.State())) + " bof=" + (q.Bof() ? "1" : "0") +
                      " eof=" + (q.Eof() ? "1" : "0"));
    else if (op == "scan") {
      noArgs();
      int n = 0;
      // Starts at the current record, not the first, and leaves the query at its end, so a second
      // scan prints count=0 unless "first" comes between. IsEmpty keeps an empty result from
      // printing a record.
      while (q.Active() && !q.Eof() && !q.IsEmpty()) {
        Print(RecordText(q));
        ++n;
        q.Next();
      }
      Print("count=" + std::to_string(n));
    } else if (op == "count") noArgs(), Print("count=" + std::to_string(q.GetRecordCount()));
    else return false;
    return true;
  }

  // A parameter's value as set reads a field's: by the parameter's type
  // when it has one; else an unquoted integer as a number, anything else as
  // text; NULL for null.
  static qr::Variant ParamValue(const qr::TParam& p, const std::string& text) {
    std::vector<Token> tokens = SplitValues(text);
    if (tokens.size() != 1) throw Malformed{Quoted(text) + " is not one value"};
    const Token& t = tokens[0];
    // Just the bare word is null. SplitScript has already removed its own quotes, so a value that
    // shall reach this test as quoted needs them escaped: "\"NULL\"" is the text NULL.
    if (!t.quoted && t.text == "NULL") return qr::Variant::Null();
    int32_t engineSize = 0;
    qr::TqrFieldType engineType = qr::TqrFieldType::qrtBoolean;
    qr::TqrBaseVclFieldMapper::GetEngineFieldInfo(p.DataType, 0, engineSize, engineType);
    // A type that is unknown or has no mapper can't guide the conversion, and the guess by the
    // value's look further down is used instead.
    if (p.DataType != qr::ftUnknown && qr::TqrBaseVclFieldMapper::ForPlatformType(p.DataType)) {
      try {
        return FieldValue(engineType, t);
      } catch (const qr::EConvertError& e) {
        throw Malformed{e.Message()};
      }
    }
    long long number = 0;
    // 12 becomes a number, a quoted 12 stays text, and 3000000000 is text as well because it does
    // not fit in 32 bits.
    if (!t.quoted && ParseIntIn(t.text, INT32_MIN, INT32_MAX, number)) return qr::Variant(static_cast<int32_t>(number));
    return qr::Variant(t.text);
  }

  // The dataset statements; false when the statement is not one of them.
  template <class ArgCheck>
  bool RunDataset(const std::vector<std::string>& w, ArgCheck& args) {
    const std::string& op = w[0];
    if (op == "dataset") {
      args(1, 3);
      if (datasetNames_.count(Upper(w[1]))) throw Malformed{"the dataset name " + Quoted(w[1]) + " is taken"};
      // The dataset reads the table of its own name unless a table is given: "dataset A" opens
      // table A, "dataset A T" opens T under the name A.
      std::string table = w[1];
      qr::TqrBaseSession* session = nullptr;
      qr::TqrDatabase* database = nullptr;
      for (size_t i = 2; i < w.size(); ++i) {
        if (w[i].rfind("session=", 0) == 0) session = SessionNamed(w[i].substr(8));
        else if (w[i].rfind("db=", 0) == 0) database = DatabaseNamed(w[i].substr(3));
        else if (i == 2) table = w[i];
        else throw Malformed{Quoted(w[i]) + " is not session=S or db=D"};
      }
      // DB is the fallback when neither a session nor a database was named. With just session=S
      // the table gets no database from here.
      if (!session && !database) database = DatabaseNamed("DB");
      // Open comes after registration, so a dataset that fails to open is still current and
      // reachable through "use".
      AddDataset(w[1], table, session, database)->Open();
      return true;
    }
    if (op == "use") {
      args(1, 1);
      if (auto it = queryNames_.find(Upper(w[1])); it != queryNames_.end()) {
        // Queries are searched first. current_ is left as it is, so the earlier dataset remains
        // underneath for statements a query does not answer.
        query_ = it->second;
        return true;
      }
      current_ = DatasetNamed(w[1]);
      query_ = nullptr;
      return true;
    }
    // Table operations of a table dataset; the database forms (with a
    // database name first) stay the session statements'.
    const bool databaseForm = w.size() >= 2 && dynamic_cast<qr::TqrDatabase*>(Find(w[1])) != nullptr;
    if ((op == "deletetable" && w.size() == 2) || (op == "exists" && w.size() == 2 && !databaseForm)) {
      // A table object made for this one statement and freed with it. It follows the current
      // dataset's database, or DB when there is no dataset.
      qr::qrOwned<qr::TqrTable> t(qr::create<qr::TqrTable>(nullptr));
      t->SetDatabase(current_ ? current_->GetDatabase() : DatabaseNamed("DB"));
      t->SetTableName(w[1]);
      if (op == "deletetable") t->DeleteTable();
      else Print(std::string("exists=") + (t->Exists() ? "1" : "0"));
      return true;
    }
    if (op == "emptytable" && w.size() == 1) {
      if (!current_) throw Malformed{"no dataset: give FIELDs or make one with dataset NAME"};
      current_->EmptyTable();
      return true;
    }
    if (op == "createtable") {
      args(2, 200);
      // The new table is not made current; a "dataset NAME" statement opens it.
      CreateTable(w);
      return true;
    }
    if (op == "readonly" || op == "exclusive" || op == "writeonly" || op == "canmodify") {
      // While a query is current, "readonly" and "canmodify" have been answered by RunQuery, so
      // just the table's own settings are left here.
      if (!current_) throw Malformed{"no dataset: give FIELDs or make one with dataset NAME"};
      if (op == "canmodify") {
        args(0, 0);
        Print(std::string("canmodify=") + (current_->CanModify() ? "1" : "0") +
              " readonly=" + (current_->ReadOnly() ? "1" : "0"));
        return true;
      }
      args(1, 1);
      const bool on = Switch(w[1]);
      if (op == "readonly") current_->SetReadOnly(on);
      else if (op == "exclusive") current_->SetExclusive(on);
      else current_->SetWriteOnly(on);
      return true;
    }
    // The list decides whether the statement belongs here before a dataset is asked for. Without
    // it, "db D" on a run with no dataset would complain about the dataset instead of reaching
    // RunDatabase. A new branch below needs its word in this list too.
    static const char* const kDatasetOps[] = {
        "open", "close", "first", "last", "next", "prior", "moveby", "print", "state", "scan", "count", "recno",
        "edit", "insert", "append", "post", "postkeep", "postedit", "cancel", "delete", "set", "bookmark", "goto",
        "compare", "valid", "option", "flip", "lock", "unlock", "blob-write", "blob-append", "blob-truncate",
        "blob-read", "blob-open", "blob-close", "blockread", "blockopts", "autoinc", "stream-write", "stream-read",
        "streams", "copy", "gotocurrent", "filter", "filtered", "filtertype", "filteropts", "resync", "onfilter",
        "locate", "lookup", "index", "indexfields", "indexnames", "indexdefs", "findkey", "findnearest", "range",
        "cancelrange", "master"};
    if (std::find(std::begin(kDatasetOps), std::end(kDatasetOps), op) == std::end(kDatasetOps)) return false;
    // Four words without "=" in the first operand are the component form, as in "set S Timeout
    // 100". "set A=1 B=2 C=3" has four words as well but stays here.
    if (op == "set" && w.size() == 4 && w[1].find('=') == std::string::npos) return false;  // set NAME PROPERTY VALUE
    if (!current_) throw Malformed{"no dataset: give FIELDs or make one with dataset NAME"};
    qr::TqrTable& d = *current_;
    auto noArgs = [&] { args(0, 0); };
    if (op == "open") noArgs(), d.Open();
    else if (op == "close") noArgs(), d.Close();
    else if (op == "first") noArgs(), d.First();
    else if (op == "last") noArgs(), d.Last();
    else if (op == "next") noArgs(), d.Next();
    else if (op == "prior") noArgs(), d.Prior();
    else if (op == "moveby") args(1, 1), d.MoveBy(static_cast<int32_t>(Integer(w[1])));
    else if (op == "print") noArgs(), Print(RecordText(d));
    else if (op == "state")
      noArgs(), Print("state=" + std::string(qr::qrDataSetStateName(d.State())) + " bof=" + (d.Bof() ? "1" : "0") +
                      " eof=" + (d.Eof() ? "1" : "0"));
    else if (op == "scan") {
      noArgs();
      int n = 0;
      // The same walk as for a query: from the current record to Eof, with the position left at
      // the end.
      while (d.Active() && !d.Eof() && !d.IsEmpty()) {
        Print(RecordText(d));
        ++n;
        d.Next();
      }
      Print("count=" + std::to_string(n));
    } else if (op == "count") noArgs(), Print("count=" + std::to_string(d.GetRecordCount()));
    else if (op == "recno") {
      args(0, 1);
      // With a number the statement moves and prints nothing; without one it prints the current
      // number.
      if (w.size() == 2) d.SetRecNo(static_cast<int32_t>(Integer(w[1])));
      else Print("recno=" + std::to_string(d.GetRecNo()));
    } else if (op == "edit") noArgs(), d.Edit();
    else if (op == "insert") noArgs(), d.Insert();
    else if (op == "append") noArgs(), d.Append();
    else if (op == "post") noArgs(), d.Post();
    else if (op == "postkeep") noArgs(), d.PostKeepingLock();
    else if (op == "postedit") noArgs(), d.PostAndKeepEditing();
    else if (op == "cancel") noArgs(), d.Cancel();
    else if (op == "delete") noArgs(), d.Delete();
    else if (op == "set") {
      args(1, 200);
      for (size_t i = 1; i < w.size(); ++i) {
        size_t eq = w[i].find('=');
        // A missing field name is refused, an empty value is not. The split is at the first "=",
        // so "F=a=b" puts "a=b" into F.
        if (eq == std::string::npos || eq == 0) throw Malformed{Quoted(w[i]) + " is not F=V"};
        // Fields are set one after the other. If one raises, the earlier ones keep their new
        // values in the edit buffer.
        SetFieldText(d, w[i].substr(0, eq), w[i].substr(eq + 1));
      }
    } else if (op == "bookmark") args(1, 1), bookmarks_[w[1]] = d.GetBookmark();
    else if (op == "goto") args(1, 1), d.GotoBookmark(BookmarkNamed(w[1]));
    else if (op == "compare")
      args(2, 2), Print("compare=" + std::to_string(d.CompareBookmarks(BookmarkNamed(w[1]), BookmarkNamed(w[2]))));
    else if (op == "valid") args(1, 1), Print(std::string("valid=") + (d.BookmarkValid(BookmarkNamed(w[1])) ? "1" : "0"));
    else if (op == "option") {
      args(2, 2);
      qr::TqrDataSetOption o;
      if (w[1] == "optimistic") o = qr::dsoOptimisticLocks;
      else if (w[1] == "keyfield") o = qr::dsoAddKeyAsVariantField;
      else if (w[1] == "recno") o = qr::dsoRecNoSupport;
      else throw Malformed{"unknown option " + Quoted(w[1])};
      const qr::TqrDataSetOptions bit = qr::qrDataSetOption(o);
      // Sets or clears this one bit and carries the other options over unchanged.
      d.SetOptions(Switch(w[2]) ? d.Options() | bit : d.Options() & ~bit);
    } else if (op == "flip") args(1, 1), d.SetFlipOrder(Switch(w[1]));
    else if (op == "lock" || op == "unlock") {
      args(1, 1);
      if (w[1] != "read" && w[1] != "write") throw Malformed{"expected read or write, not " + Quoted(w[1])};
      d.LockTable(w[1] == "read" ? qr::qrltReadLock : qr::qrltWriteLock, op == "lock");
    } else if (op == "blob-write" || op == "blob-append") {
      args(2, 2);
      // The stream is freed at the end of this branch, which ends the write before the next
      // statement runs. Appending needs read-write mode because the content so far is kept; the
      // seek then moves behind it.
      qr::qrOwned<qr::TStream> s = d.CreateBlobStream(d.FieldByName(w[1]), op == "blob-write" ? qr::bmWrite : qr::bmReadWrite);
      if (op == "blob-append") s->Seek(0, qr::soEnd);
      // Empty text writes nothing, yet the stream has been opened in its mode all the same.
      if (!w[2].empty()) s->WriteBuffer(w[2].data(), static_cast<int32_t>(w[2].size()));
    } else if (op == "blob-truncate") {
      args(2, 2);
      qr::qrOwned<qr::TStream> s = d.CreateBlobStream(d.FieldByName(w[1]), qr::bmReadWrite);
      // Integer limits the length to 32 bits and throws before the size is changed.
      s->SetSize(Integer(w[2]));
    } else if (op == "blob-read") {
      args(1, 1);
      qr::qrOwned<qr::TStream> s = d.CreateBlobStream(d.FieldByName(w[1]), qr::bmRead);
      std::string text;
      char chunk[4096];
      // Reads in pieces until a read returns nothing. append takes the count, so zero bytes within
      // the BLOB are kept.
      for (int32_t n; (n = s->Read(chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
      Print("blob=" + Escape(text));
    } else if (op == "blob-open") {
      args(2, 2);
      qr::TBlobStreamMode mode;
      if (w[2] == "read") mode = qr::bmRead;
      else if (w[2] == "write") mode = qr::bmWrite;
      else if (w[2] == "readwrite") mode = qr::bmReadWrite;
      else throw Malformed{"expected read, write or readwrite, not " + Quoted(w[2])};
      // There is one place for a kept stream. Refusing a second one makes the script close the
      // first explicitly, instead of having it freed by the assignment.
      if (openStream_) throw Malformed{"a BLOB stream is open already"};
      openStream_ = d.CreateBlobStream(d.FieldByName(w[1]), mode);
    } else if (op == "blob-close") noArgs(), openStream_.reset();
    else if (op == "blockread") args(1, 1), d.SetBlockReadSize(static_cast<int32_t>(Integer(w[1])));
    else if (op == "blockopts") {
      args(1, 1);
      // The new set replaces the old one, it is not added to it; "none" therefore clears the
      // options.
      qr::TqrRecordGetBatchExOptions o = 0;
      if (w[1] != "none") {
        std::stringstream list(w[1]);
        std::string item;
        while (std::getline(list, item, ',')) {
          if (item == "blobs") o |= qr::qrBatchOption(qr::gboBlobs);
          else if (item == "bookmarks") o |= qr::qrBatchOption(qr::gboBookmarks);
          else if (item == "backwards") o |= qr::qrBatchOption(qr::gboBackwards);
          else throw Malformed{"unknown block-read option " + Quoted(item)};
        }
      }
      d.BlockReadOptions = o;
    } else if (op == "autoinc") {
      args(0, 1);
      if (w.size() == 2) d.SetAutoIncValue(Integer(w[1]));
      // Printed in both forms: after setting a value this shows what the table now reports.
      Print("autoinc=" + std::to_string(d.GetAutoIncValue()));
    } else if (op == "stream-write") {
      args(2, 2);
      qr::qrOwned<qr::TqrMemoryStream> m(qr::create<qr::TqrMemoryStream>());
      // The empty text gives an empty stream, which is still written under its name.
      if (!w[2].empty()) m->WriteBuffer(w[2].data(), static_cast<int32_t>(w[2].size()));
      d.WriteTableStream(w[1], m.get());
    } else if (op == "stream-read") {
      args(1, 1);
      qr::qrOwned<qr::TqrMemoryStream> m(qr::create<qr::TqrMemoryStream>());
      d.ReadTableStream(w[1], m.get());
      std::string text(static_cast<size_t>(m->GetSize()), '\0');
      // The text is copied by length, so zero bytes in the stream survive. An empty stream skips
      // the copy, as there may be no memory behind it.
      if (!text.empty()) std::memcpy(text.data(), m->Memory(), text.size());
      Print("stream=" + Escape(text));
    } else if (op == "streams") {
      noArgs();
      qr::TqrStrings names;
      d.GetTableStreamList(names);
      for (const std::string& n : names) Print(Escape(n));
      Print("count=" + std::to_string(names.size()));
    } else if (op == "copy") args(1, 1), d.CopyRecords(DatasetNamed(w[1]), 1, true, 0);
    else if (op == "gotocurrent") args(1, 1), d.GotoCurrent(DatasetNamed(w[1]));
    else if (op == "filter") args(1, 1), d.SetFilter(w[1]);
    else if (op == "filtered") args(1, 1), d.SetFiltered(Switch(w[1]));
    else if (op == "resync") args(1, 1), d.FilterResync = Switch(w[1]);
    else if (op == "filtertype") {
      args(1, 1);
      if (w[1] != "simple" && w[1] != "sql") throw Malformed{"expected simple or sql, not " + Quoted(w[1])};
      // Anything but "sql" is "simple" at this point, since other words were refused above.
      d.SetFilterType(w[1] == "sql" ? qr::ftSqlWhere : qr::ftSimple);
    } else if (op == "filteropts") {
      args(1, 1);
      // As with "blockopts", the list given is the complete new set, and "none" leaves it empty.
      qr::TqrFilterOptions o = 0;
      if (w[1] != "none") {
        for (const std::string& item : SplitOn(w[1], ',')) {
          if (item == "nocase") o |= qr::qrFilterOption(qr::foCaseInsensitive);
          else if (item == "nopartial") o |= qr::qrFilterOption(qr::foNoPartialCompare);
          else throw Malformed{"unknown filter option " + Quoted(item)};
        }
      }
      d.SetFilterOptions(o);
    } else if (op == "onfilter") {
      if (w.size() == 2 && w[1] == "off") {
        // "onfilter off" is taken before the word count is checked, since the other form needs
        // exactly three words.
        d.SetOnFilterRecord(nullptr);
        return true;
      }
      args(3, 3);
      static const char* const kOps[] = {"=", "<>", "<", ">", "<=", ">="};
      if (std::find(std::begin(kOps), std::end(kOps), w[2]) == std::end(kOps))
        throw Malformed{Quoted(w[2]) + " is not one of = <> < > <= >="};
      qr::TField* field = d.FieldByName(w[1]);
      // Field and value are resolved once, when the handler is set, so a bad name or value shows
      // up here and not during a later move.
      const qr::Variant value = ScriptValue(d, field, w[3]);
      const std::string cmp = w[2];
      // The handler runs long after this statement, so value and operator are captured as copies.
      // The field is captured as a pointer and has to stay in place while the handler is set.
      d.SetOnFilterRecord([field, value, cmp](qr::TDataSet*, bool& accept) {
        const int order = CompareValues(field->AsVariant(), value);
        // Maps the operator onto the sign of the comparison; the last arm is ">=", the one
        // operator left after the check above. A null field sorts first, so it passes "<" against
        // any value that is not null.
        accept = cmp == "=" ? order == 0 : cmp == "<>" ? order != 0 : cmp == "<" ? order < 0
               : cmp == ">" ? order > 0 : cmp == "<=" ? order <= 0 : order >= 0;
      });
    } else if (op == "locate") {
      args(2, 4);
      qr::TLocateOptions o = 0;
      for (size_t i = 3; i < w.size(); ++i) {
        if (w[i] == "nocase") o |= qr::qrLocateOption(qr::loCaseInsensitive);
        else if (w[i] == "partial") o |= qr::qrLocateOption(qr::loPartialKey);
        else throw Malformed{"expected nocase or partial, not " + Quoted(w[i])};
      }
      // The values are converted field by field before the search, and a count that does not match
      // the field list ends the run as malformed.
      const bool found = d.Locate(w[1], KeyValues(d, w[1], w[2]), o);
      Print(std::string("found=") + (found ? "1" : "0"));
    } else if (op == "lookup") {
      args(3, 3);
      std::vector<qr::Variant> result = d.Lookup(w[1], KeyValues(d, w[1], w[2]), w[3]);
      // An empty result means that no record matched. A match with a null in it is printed
      // position by position, so two result fields may give "result=NULL,5".
      if (result.empty()) {
        Print("result=NULL");
      } else {
        std::string line;
        for (size_t i = 0; i < result.size(); ++i)
          line += (i ? "," : "") + (result[i].IsEmptyOrNull() ? std::string("NULL") : result[i].AsString());
        Print("result=" + Escape(line));
      }
    }
    else if (op == "index") args(1, 1), d.SetIndexName(w[1]);
    else if (op == "indexfields") args(1, 1), d.SetIndexFieldNames(w[1]);
    else if (op == "indexnames" || op == "indexdefs") {
      noArgs();
      // Brings the definitions up to date with the table before they are read.
      d.UpdateIndexDefs();
      auto defs = d.IndexDefs();
      for (const auto& def : defs) {
        // One loop serves both statements: names alone with a count at the end, or one line per
        // index with fields and options and no count.
        if (op == "indexnames") {
          Print(Escape(def.Name));
          continue;
        }
        std::string fields, options;
        for (const std::string& f : def.Fields) fields += (fields.empty() ? "" : ";") + f;
        auto add = [&](bool on, const char* name) {
          if (on) options += (options.empty() ? "" : ",") + std::string(name);
        };
        add(def.Primary, "ixPrimary");
        add(def.Unique, "ixUnique");
        add(def.CaseInsensitive, "ixCaseInsensitive");
        add(def.Descending, "ixDescending");
        // "-" stands in for an empty field or option list, so each line has its columns: "ByName
        // Name ixUnique" or "ByName Name -".
        Print(Escape(def.Name) + " " + (fields.empty() ? "-" : Escape(fields)) + " " + (options.empty() ? "-" : options));
      }
      if (op == "indexnames") Print("count=" + std::to_string(defs.size()));
    } else if (op == "findkey") {
      args(1, 1);
      Print(std::string("found=") + (d.FindKey(IndexKeyValues(d, w[1])) ? "1" : "0"));
    } else if (op == "findnearest") {
      args(1, 2);
      if (w.size() == 3 && w[2] != "exclusive") throw Malformed{"expected exclusive, not " + Quoted(w[2])};
      // The third word has been checked, so the word count carries the "exclusive" flag.
      d.FindNearest(IndexKeyValues(d, w[1]), w.size() == 3);
    } else if (op == "range") {
      args(2, 4);
      // The two flags may come in either order and apply to the lower and the upper bound.
      bool xfrom = false, xto = false;
      for (size_t i = 3; i < w.size(); ++i) {
        if (w[i] == "xfrom") xfrom = true;
        else if (w[i] == "xto") xto = true;
        else throw Malformed{"expected xfrom or xto, not " + Quoted(w[i])};
      }
      // Both bounds are set before ApplyRange puts them into effect together. "range 5 -" gives
      // the start the value 5 and the end no values.
      RangeBound(d, true, w[1], xfrom);
      RangeBound(d, false, w[2], xto);
      d.ApplyRange();
    } else if (op == "cancelrange") noArgs(), d.CancelRange();
    else if (op == "master") {
      if (w.size() == 2 && w[1] == "off") {
        // The detail is detached from its source first, then forgets the field names.
        d.SetMasterSource(nullptr);
        d.SetMasterFields("");
        return true;
      }
      args(2, 2);
      qr::TqrTable* master = DatasetNamed(w[1]);
      // One data source per master table, made on first use and shared by the details that follow
      // it. The Runner owns it because the detail keeps just a pointer.
      auto& source = sources_[master];
      if (!source) {
        source.reset(qr::create<qr::TDataSource>(nullptr));
        source->SetDataSet(master);
      }
      // The old field names are cleared before the source changes, so that they are not applied to
      // the new master. The new names are set once the new source is there.
      d.SetMasterFields("");
      d.SetMasterSource(source.get());
      d.SetMasterFields(w[2]);
    }
    return true;
  }

  // Key values as CSV for the current index's first key fields: text as
  // typed, NULL for null; the dataset converts them for the fields.
  static std::vector<qr::Variant> IndexKeyValues(qr::TqrTable&, const std::string& values) {
    // Values stay text here, whatever the key field's type is. Fewer values than the index has
    // fields make a partial key.
    std::vector<qr::Variant> list;
    for (const Token& t : SplitValues(values))
      list.push_back(!t.quoted && t.text == "NULL" ? qr::Variant::Null() : qr::Variant(t.text));
    return list;
  }

  // One bound of a range: SetRangeStart or SetRangeEnd, the key fields, Post
  // (a key-only index takes the values whole); "-" leaves the bound open.
  static void RangeBound(qr::TqrTable& d, bool start, const std::string& text, bool exclusive) {
    std::vector<qr::Variant> values;
    // "-" gives an empty list, which means an open end. A null bound is something else: it is
    // written NULL and gives a list with one null value.
    if (text != "-") values = IndexKeyValues(d, text);
    // A key-only index has no key fields to edit one by one, so the values are passed in one call
    // and the function is done.
    if (d.KeyOnlyIndex()) {
      d.SetKeyFields(start ? qr::TqrIndexDataSet::kiRangeStart : qr::TqrIndexDataSet::kiRangeEnd, values,
                     exclusive ? 1 : 0);
      return;
    }
    // Puts the dataset into the mode in which its index fields hold the bound. Post or Cancel has
    // to end this mode on every path, hence the try block below.
    if (start) d.SetRangeStart();
    else d.SetRangeEnd();
    try {
      for (size_t i = 0; i < values.size(); ++i) {
        qr::TField* f = d.GetIndexField(static_cast<int32_t>(i));
        if (values[i].IsEmptyOrNull()) f->Clear();
        else f->SetAsVariant(values[i]);
      }
      // A partial key must say how many fields count, otherwise the untouched ones would take
      // part: one value on a two-field index sets the count to 1. A full or an open bound skips
      // this.
      if (!values.empty() && static_cast<int32_t>(values.size()) < d.IndexFieldCount())
        d.SetKeyFieldCount(static_cast<int32_t>(values.size()));
      d.SetKeyExclusive(exclusive);
      d.Post();
    } catch (...) {
      // Leaves the key-editing mode before the error is passed on, so the next statement finds the
      // dataset browsing again.
      d.Cancel();
      throw;
    }
  }

  // createtable NAME FIELD... [--index SPEC]... [--seqindex] [--noindices]:
  // a new table dataset's CreateTable from platform field and index definitions.
  void CreateTable(const std::vector<std::string>& w) {
    std::vector<std::string> indexSpecs;
    Args rest(w.begin() + 2, w.end());
    bool seqIndex = false, noIndices = false;
    Args words;
    // TakeRepeated has moved the --index values into indexSpecs and returns the other words. What
    // still starts with "--" must be one of the two flags.
    for (const std::string& a : TakeRepeated(rest, "--index", indexSpecs)) {
      if (a == "--seqindex") seqIndex = true;
      else if (a == "--noindices") noIndices = true;
      else if (a.rfind("--", 0) == 0) throw Malformed{"unknown createtable option " + Quoted(a)};
      else words.push_back(a);
    }
    if (words.empty()) throw Malformed{"createtable needs at least one field"};
    // The engine fields as table-create reads them, presented as the
    // platform definitions a program would give.
    qr::qrOwned<qr::TqrDataDictionary> scratch(qr::qrNewDataDictionary());
    try {
      AddSchemaFields(*scratch->GetFieldsDescriptor(), words);
      AddIndexSpecs(*scratch, indexSpecs, true);
    } catch (const qr::EConvertError& e) {
      throw Malformed{e.Message()};
    }
    qr::qrOwned<qr::TqrTable> t(qr::create<qr::TqrTable>(nullptr));
    t->SetName(w[1]);
    // The new table goes where the current dataset lives, and to DB when there is none.
    t->SetDatabase(current_ ? current_->GetDatabase() : DatabaseNamed("DB"));
    t->SetTableName(w[1]);
    qr::TqrFieldsDescriptor& fields = *scratch->GetFieldsDescriptor();
    for (int32_t i = 0; i < fields.Count(); ++i) {
      qr::TDataSetFieldDef def;
      // Fills type, attributes and size from the engine field. The required flag is then taken
      // from the attributes, as the definition carries it twice.
      qr::TqrBaseVclFieldMapper::GetFieldInfo(*fields.GetField(i), def.DataType, def.Attributes, def.Size);
      def.Name = fields.GetField(i)->GetName();
      def.Required = (def.Attributes & qr::qrAttr(qr::faRequired)) != 0;
      t->FieldDefs.Add(std::move(def));
    }
    if (seqIndex) {
      qr::TqrIndexDataSet::IndexDef seq;
      // Goes into the list ahead of the indexes from the specs. It covers the first field and is
      // marked primary as well as unique.
      seq.Name = "Sequential Access Index";
      seq.Fields = {fields.GetField(0)->GetName()};
      seq.Primary = seq.Unique = true;
      t->IndexDefs().push_back(std::move(seq));
    }
    qr::TqrMainIndicesDescriptor& indices = *scratch->GetIndicesDescriptor();
    for (int32_t i = 0; i < indices.Count(); ++i) {
      auto* key = dynamic_cast<qr::TqrCompKeyDescriptor*>(indices.GetIndex(i)->GetKeyDescriptor());
      // An index without a composite key has no field list that a definition could name, so it is
      // left out.
      if (!key) continue;
      qr::TqrIndexDataSet::IndexDef def;
      def.Name = indices.GetIndex(i)->GetName();
      // A unique index is one that permits no duplicates, which the engine records as 0.
      def.Unique = indices.GetIndex(i)->GetDuplicates() == 0;
      for (int32_t k = 0; k < key->GetKeyFieldCount(); ++k) {
        qr::TqrKeyFieldDescriptor* kf = key->GetKeyField(k);
        // The key stores field numbers, while the definition wants names. The same name goes into
        // Fields and, depending on the key field, into the descending and case-insensitive lists
        // too.
        const std::string name = fields.GetField(kf->GetFieldNumber())->GetName();
        def.Fields.push_back(name);
        if (!kf->GetAscending()) def.DescFields.push_back(name);
        if (auto* text = dynamic_cast<qr::TqrTextKeyFieldDescriptor*>(kf); text && text->GetIgnoreCase())
          def.CaseInsFields.push_back(name);
      }
      t->IndexDefs().push_back(std::move(def));
    }
    t->CreateTable(0, noIndices);
  }

  static std::vector<std::string> SplitOn(const std::string& text, char separator) {
    // "A;B" gives two parts and "A;;B" three, the middle one empty. Empty text gives none, and a
    // separator at the end adds no empty part.
    std::vector<std::string> parts;
    std::stringstream list(text);
    std::string item;
    while (std::getline(list, item, separator)) parts.push_back(item);
    return parts;
  }
  // A value of a statement for a field: as table-insert reads it, NULL for null.
  static qr::Variant ScriptValue(qr::TqrTable& d, qr::TField* f, const std::string& text) {
    // The word must hold exactly one CSV value, so a text with a comma needs quotes that survive
    // SplitScript, written as \".
    std::vector<Token> tokens = SplitValues(text);
    if (tokens.size() != 1) throw Malformed{Quoted(text) + " is not one value"};
    if (!tokens[0].quoted && tokens[0].text == "NULL") return qr::Variant::Null();
    // A field number below 1 means the field has no column in the engine's record, so there is no
    // engine type to convert by. Such fields and BLOBs take the text as it is.
    if (f->FieldNo < 1 || f->IsBlob()) return qr::Variant(tokens[0].text);
    try {
      // FieldNo counts from 1, the engine's descriptor from 0, hence the minus one here and in the
      // other conversions.
      return FieldValue(d.EngineFields()->GetField(f->FieldNo - 1)->FieldType(), tokens[0]);
    } catch (const qr::EConvertError& e) {
      throw Malformed{e.Message()};
    }
  }
  // The key values of locate and lookup: CSV values, one per key field.
  static std::vector<qr::Variant> KeyValues(qr::TqrTable& d, const std::string& fields, const std::string& values) {
    std::vector<std::string> names = SplitOn(fields, ';');
    std::vector<Token> tokens = SplitValues(values);
    // "A;B" with "1,x" pairs 1 with A and x with B. A different count is refused, since the loop
    // below reads both lists with the same index.
    if (tokens.size() != names.size())
      throw Malformed{Quoted(values) + " does not give one value for each of " + Quoted(fields)};
    std::vector<qr::Variant> list;
    for (size_t i = 0; i < names.size(); ++i) {
      qr::TField* f = d.FieldByName(names[i]);
      if (!tokens[i].quoted && tokens[i].text == "NULL") {
        list.push_back(qr::Variant::Null());
        continue;
      }
      // Text goes as text: a partial key keeps what was typed.
      if (f->FieldNo < 1 || qr::qrIsStringFieldType(d.EngineFields()->GetField(f->FieldNo - 1)->FieldType())) {
        // Converting first could alter a short text to fit its field; as plain text "Sm" stays
        // usable as the beginning of "Smith".
        list.push_back(qr::Variant(tokens[i].text));
        continue;
      }
      try {
        list.push_back(FieldValue(d.EngineFields()->GetField(f->FieldNo - 1)->FieldType(), tokens[i]));
      } catch (const qr::EConvertError& e) {
        throw Malformed{e.Message()};
      }
    }
    return list;
  }
  // -1, 0 or 1; Null sorts first; text compares as bytes, numbers as numbers.
  static int CompareValues(const qr::Variant& a, const qr::Variant& b) {
    // Two nulls are equal and a single null is the smaller side, so the later branches can rely on
    // both values being present.
    if (a.IsEmptyOrNull() || b.IsEmptyOrNull()) return a.IsEmptyOrNull() == b.IsEmptyOrNull() ? 0 : (a.IsEmptyOrNull() ? -1 : 1);
    // Numbers of different types are compared as doubles, so an integer 2 equals 2.0. If one side
    // is text, both are compared as text, and "10" then comes before "9".
    if (a.IsNumeric() && b.IsNumeric()) {
      const double x = a.AsDouble(), y = b.AsDouble();
      return x < y ? -1 : x > y ? 1 : 0;
    }
    const std::string x = a.AsString(), y = b.AsString();
    return x < y ? -1 : x > y ? 1 : 0;
  }

  // The record's values in field order as table-scan prints them: each
  // value goes through the field's mapper into the platform buffer and back.
  static std::string RecordText(qr::TqrDataset& d) {
    // A closed dataset prints the same as one without records, which keeps "print" from raising.
    if (!d.Active() || d.IsEmpty()) return "<empty>";
    qr::TqrFieldsDescriptor& fields = *d.EngineFields();
    // A record buffer in the engine's own layout, one for all fields. Each value is put back into
    // it so that ValueText can format it the way it does for a stored record.
    std::vector<uint8_t> scratch(static_cast<size_t>(fields.GetRecordLength()), 0);
    std::string line;
    bool first = true;
    for (int32_t i = 0; i < d.FieldCount(); ++i) {
      qr::TField* f = d.Fields(i);
      // Fields without a column in the engine's record are skipped, and so is their comma.
      if (f->FieldNo < 1) continue;
      line += first ? "" : ",";
      first = false;
      if (f->IsNull()) {
        line += "NULL";
        continue;
      }
      // A BLOB shows its length alone; its content is left to "blob-read".
      if (f->IsBlob()) {
        line += "length=" + std::to_string(static_cast<qr::TBlobField*>(f)->BlobSize());
        continue;
      }
      const int32_t n = f->FieldNo - 1;
      std::unique_ptr<qr::TqrBaseVclFieldMapper> owned;
      qr::TqrFieldConverter toVcl, toEngine;
      // The converters are asked for again per field, because each field has its own mapper. owned
      // keeps a mapper made for the call until the end of the round.
      qr::TqrBaseVclFieldMapper::GetConverters(*fields.GetField(n), 0, owned, toVcl, toEngine);
      // Two bytes more than the field asks for, all zero, so text of full length is still followed
      // by a terminator, wide or narrow.
      std::vector<uint8_t> platform(static_cast<size_t>(d.FieldBufferSize(f)) + 2, 0);
      f->GetData(platform.data());
      // The record is reset for each field, so nothing of the previous one is left in it. The null
      // mark is then lifted from the field in hand, which is known to have a value.
      fields.InitRecord(scratch.data());
      fields.SetFieldNull(n, scratch.data(), false);
      // A RecRev's mapper refuses every write back into a record, this
      // copy for printing too; its platform form is the engine's four bytes.
      if (fields.GetField(n)->FieldType() == qr::TqrFieldType::qrtRecRev)
        std::memcpy(fields.GetFieldPointer(n, scratch.data()), platform.data(), 4);
      else
        toEngine(platform.data(), fields.GetFieldPointer(n, scratch.data()));
      line += ValueText(fields, n, scratch.data());
    }
    // Escaping the finished line at once covers text values with line ends or unprintable bytes,
    // so one record is one output line.
    return Escape(line);
  }

  // F=V with V as table-insert reads it (NULL for null); BLOB fields take V's bytes.
  static void SetFieldText(qr::TqrTable& d, const std::string& name, const std::string& value) {
    qr::TField* f = d.FieldByName(name);
    // The same value rules as in ScriptValue, but the result is written to the field. Null clears
    // it, before the type matters, so NULL works for BLOBs too.
    std::vector<Token> tokens = SplitValues(value);
    if (tokens.size() != 1) throw Malformed{Quoted(value) + " is not one value"};
    const Token& t = tokens[0];
    if (!t.quoted && t.text == "NULL") {
      f->Clear();
      return;
    }
    if (f->IsBlob()) {
      // A BLOB takes the value's text unconverted, without the checks a typed column needs.
      f->SetAsString(t.text);
      return;
    }
    if (f->FieldNo < 1) throw Malformed{Quoted(name) + " is not a data field"};
    qr::Variant v;
    try {
      v = FieldValue(d.EngineFields()->GetField(f->FieldNo - 1)->FieldType(), t);
    } catch (const qr::EConvertError& e) {
      throw Malformed{e.Message()};
    }
    f->SetAsVariant(v);
  }

  // Names are stored and looked up in upper case, so "use t" finds the dataset T. The pointer
  // stays valid until the Runner ends, since no statement removes a dataset.
  qr::TqrTable* DatasetNamed(const std::string& name) {
    auto it = datasetNames_.find(Upper(name));
    if (it == datasetNames_.end()) throw Malformed{"no dataset named " + Quoted(name)};
    return it->second;
  }
  const qr::TBookmark& BookmarkNamed(const std::string& name) {
    // The word "null" stands for an empty bookmark and is tested first, so it can't refer to a
    // stored one. Other bookmark names are matched with their case, unlike dataset names. The
    // returned reference stays valid when more bookmarks are added, as std::map does not move its
    // entries.
    static const qr::TBookmark null;
    if (name == "null") return null;
    auto it = bookmarks_.find(name);
    if (it == bookmarks_.end()) throw Malformed{"no bookmark named " + Quoted(name)};
    return it->second;
  }
 private:
  // Takes ownership of the component and enters it under its upper-case name. The position in
  // owned_ is the order of creation, which the destructor walks backwards.
  void Keep(qr::TqrStateComponent* c, const std::string& name) {
    owned_.emplace_back(c);
    names_[Upper(name)] = c;
  }
  static std::string Upper(std::string s) {
    // toupper needs a value in the range of unsigned char; a plain char above 127 could be
    // negative.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
  static void Print(const std::string& line) { std::printf("%s\n", line.c_str()); }
  // Paths show their backslashes as they are; other unprintable bytes escaped.
  static std::string Shown(const std::string& text) { return ReplaceBackslashes(Escape(text)); }
  static std::string ReplaceBackslashes(std::string s) {
    // Undoes the escape of the backslash alone: C:\x5Cdb is shown as C:\db. The length test keeps
    // s[p + 3] within the text, and other \x5 codes are passed over unchanged.
    for (size_t p = 0; (p = s.find("\\x5", p)) != std::string::npos; ++p) {
      if (p + 4 <= s.size() && (s[p + 3] == 'C' || s[p + 3] == 'c')) s.replace(p, 4, "\\");
    }
    return s;
  }
  // The value is returned wide but lies within 32 bits, so the casts to int32_t in the callers
  // keep it exact.
  static long long Integer(const std::string& text) {
    long long v;
    if (!ParseIntIn(text, INT32_MIN, INT32_MAX, v)) throw Malformed{Quoted(text) + " is not a 32-bit integer"};
    return v;
  }
  // Other spellings, "ON" or "true" among them, are refused, so a typing mistake does not silently
  // mean off.
  static bool Switch(const std::string& text) {
    if (text == "on" || text == "1") return true;
    if (text == "off" || text == "0") return false;
    throw Malformed{Quoted(text) + " is not on or off"};
  }
  // Gives null for an unknown name, which the checks for a taken name need. Component turns the
  // same case into a malformed statement.
  qr::TqrStateComponent* Find(const std::string& name) {
    auto it = names_.find(Upper(name));
    return it == names_.end() ? nullptr : it->second;
  }
  qr::TqrStateComponent* Component(const std::string& name) {
    qr::TqrStateComponent* c = Find(name);
    if (!c) throw Malformed{"no component named " + Quoted(name)};
    return c;
  }
  qr::TqrBaseSession* SessionNamed(const std::string& name) {
    // The dynamic cast tells a session from a database, since both sit in one name table; the
    // wrong kind gets its own message.
    auto* s = dynamic_cast<qr::TqrBaseSession*>(Component(name));
    if (!s) throw Malformed{Quoted(name) + " is not a session"};
    return s;
  }
  qr::TqrDatabase* DatabaseNamed(const std::string& name) {
    auto* d = dynamic_cast<qr::TqrDatabase*>(Component(name));
    if (!d) throw Malformed{Quoted(name) + " is not a database"};
    return d;
  }
  void Set(const std::string& name, const std::string& property, const std::string& value) {
    qr::TqrStateComponent* c = Component(name);
    auto* s = dynamic_cast<qr::TqrBaseSession*>(c);
    auto* d = dynamic_cast<qr::TqrDatabase*>(c);
    auto is = [&](const char* p) { return qr::qrSameText(property, p); };
    // The one property both kinds have. A component that is no session must be a database, as
    // names_ holds nothing else, so d is not null in the else branch.
    if (is("Timeout")) {
      if (s) s->SetTimeout(static_cast<int32_t>(Integer(value)));
      else d->SetTimeout(static_cast<int32_t>(Integer(value)));
    } else if (s && is("UserName")) {
      s->SetUserName(value);
    } else if (s && is("Password")) {
      s->SetPassword(value);
    } else if (d && is("AliasName")) {
      d->SetAliasName(value);
    } else if (d && is("AliasPath")) {
      d->SetAliasPath(value);
    } else if (d && is("ReadOnly")) {
      d->SetReadOnly(Switch(value));
    } else if (d && is("Exclusive")) {
      d->SetExclusive(Switch(value));
    } else if (d && is("Session")) {
      // An empty word detaches the database from its session, as in set D Session "". Other values
      // must name a session.
      d->SetSession(value.empty() ? nullptr : SessionNamed(value));
    } else {
      throw Malformed{"no property " + Quoted(property) + " on " + Quoted(name)};
    }
  }

  qr::TqrBaseServerEngine& engine_;
  // A reference to the engine's live counter, so "logins" prints the number at that moment.
  const int& opens_;
  // Owns the sessions and databases in order of creation. names_ below holds plain pointers to the
  // same objects.
  std::vector<qr::qrOwned<qr::TqrStateComponent>> owned_;
  std::map<std::string, qr::TqrStateComponent*> names_;
  // Numbers the databases that "opendb" returned, in the order they were first seen. The objects
  // are owned elsewhere.
  std::map<const qr::TqrDatabase*, int> ids_;
  std::vector<qr::qrOwned<qr::TqrTable>> datasets_;
  std::vector<qr::qrOwned<qr::TqrQuery>> queries_;
  std::map<std::string, qr::TqrQuery*> queryNames_;
  // The current query while it is the statements' dataset (query, use).
  qr::TqrQuery* query_ = nullptr;
  std::map<std::string, qr::TqrTable*> datasetNames_;
  // Keyed by the name exactly as typed. Storing under an old name replaces the earlier bookmark.
  std::map<std::string, qr::TBookmark> bookmarks_;
  // Null until the first dataset is made. It keeps its value while a query is current, so "use" on
  // a query does not lose the dataset.
  qr::TqrTable* current_ = nullptr;
  // The stream of "blob-open", which stays open across statements until "blob-close" or the end of
  // the run.
  qr::qrOwned<qr::TStream> openStream_;
  std::map<qr::TqrTable*, qr::qrOwned<qr::TDataSource>> sources_;
};

// --required NAME marks a field of "T" required; --default NAME=VALUE gives
// it a constant default that a new record starts with.  Both live in the
// table's dictionary, so the dataset reads them as it reads any table's.
void AddFieldRules(qr::TqrFieldsDescriptor& fields, const std::vector<std::string>& required,
                   const std::vector<std::string>& defaults) {
  // Resolves a field name or ends with a message that quotes the option it came from.
  // GetFieldIndex reports a missing name as a negative number, which must not reach GetField.
  auto field = [&](const std::string& name, const std::string& what) -> qr::TqrFieldDescriptor& {
    const int32_t f = fields.GetFieldIndex(name);
    if (f < 0) Fail(what + " names no field of \"T\"");
    return *fields.GetField(f);
  };
  for (const std::string& name : required) field(name, "--required " + Quoted(name)).fdRequired = true;
  for (const std::string& arg : defaults) {
    // The first "=" ends the name, so "A=b=c" gives A the default "b=c". An empty name is refused.
    const size_t eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) Fail("--default " + Quoted(arg) + " is not FIELD=VALUE");
    qr::TqrFieldDescriptor& f = field(arg.substr(0, eq), "--default " + Quoted(arg));
    try {
      // The static cast matches the class asked for in the same call.
      auto* descriptor = static_cast<qr::TqrConstDefaultValueDescriptor*>(
          f.CreateDefaultValueDescriptor(qr::TqrConstDefaultValueDescriptor::StaticClass()));
      descriptor->Validate();
      // The default is applied to new records and not to changed ones, so modifying an old record
      // does not bring it back.
      descriptor->SetApplyOnInsert(true);
      descriptor->SetApplyOnModify(false);
      descriptor->SetApplyAt(qr::qrApplyAtBoth);
      // The value is passed as an unquoted token and converted to the field's type, so text that
      // does not fit is reported before the table exists.
      descriptor->SetValue(FieldValue(f.FieldType(), Token{arg.substr(eq + 1), false}));
    } catch (const qr::EConvertError&) {
      // Conversion errors already carry a text fit for the user and make DatasetRun return 2. The
      // handlers below put the option in front of other errors.
      throw;
    } catch (const qr::EqrBaseException& e) {
      Fail("--default " + Quoted(arg) + ": " + e.GetErrorText());
    } catch (const std::exception& e) {
      Fail("--default " + Quoted(arg) + ": " + e.what());
    }
  }
}

// The table "T" of the FIELDs, with its indices and rules, filled from the
// rows file when one is given (its first line names the fields the rows
// fill, as table-insert reads it).
void CreateTableT(qr::TqrDatabase* db, const std::vector<std::string>& fields,
                  const std::vector<std::string>& indexSpecs, const std::vector<std::string>& required,
                  const std::vector<std::string>& defaults, const std::string* rows) {
  qr::qrOwned<qr::TqrDataDictionary> dict(qr::qrNewDataDictionary());
  AddSchemaFields(*dict->GetFieldsDescriptor(), fields);
  AddIndexSpecs(*dict, indexSpecs, true);
  AddFieldRules(*dict->GetFieldsDescriptor(), required, defaults);
  // Fields, indexes and rules must all be in the dictionary by now, since the table is created
  // from it as it stands.
  db->CreateTable(false, "T", 0, dict.get(), "");
  if (rows) {
    std::vector<uint8_t> bytes;
    if (!ReadInputFile(*rows, bytes)) throw CommandExit{1};
    qr::TqrAbstractCursor* cursor = nullptr;
    // The rows go straight into an engine cursor, not through a dataset, so the table is filled
    // before the dataset "T" is opened on it. CheckErrorCode turns a failing result code into an
    // exception.
    db->CheckErrorCode(db->EngineDatabase()->CursorOpen(cursor, "T", "", qr::omReadWrite, qr::smShared, 0,
                                                        false));
    std::stringstream lines(std::string(bytes.begin(), bytes.end()));
    std::string line;
    std::vector<int32_t> columns;
    bool header = true;
    int n = 0;
    while (std::getline(lines, line)) {
      // Takes away the carriage return of files with CR LF line ends, so that it does not become
      // part of the last value.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Blank lines are skipped, also ahead of the header, and do not count in the row numbers.
      if (line.empty()) continue;
      if (header) {
        // The first line names the fields the rows fill, as table-insert reads it.
        header = false;
        for (const Token& name : SplitValues(line)) {
          int32_t f = dict->GetFieldsDescriptor()->GetFieldIndex(name.text);
          // An unknown column stops the run before any row is stored, because the header is the
          // first line handled.
          if (f < 0) throw qr::EConvertError("the header names no field " + Quoted(name.text));
          // The order of the header is kept: "B,A" makes the first value of each row go to B.
          columns.push_back(f);
        }
        continue;
      }
      std::vector<uint8_t> record =
          MakeRecord(*dict->GetFieldsDescriptor(), line, "row " + std::to_string(++n), &columns);
      db->CheckErrorCode(cursor->RecordInsert(qr::qrltNoLock, record.data()));
    }
    qr::TqrAbstractServerObject::SafeFree(cursor);
  }
}

// The script's statements in order: 2 after a malformed one, else 1 when
// one failed (the run stops there with --stop-on-error), else 0.
int RunStatements(Runner& runner, const std::vector<std::vector<std::string>>& statements, bool stopOnError) {
  // Two kinds of trouble are treated differently. A malformed statement goes to stderr and ends
  // the loop through status. A component's error is part of the script's result, so it is printed
  // to stdout and the next statement runs, unless stopOnError is set.
  const char* cmd = "dataset-run";
  int status = 0;
  bool failed = false;
  for (size_t n = 0; status == 0 && n < statements.size(); ++n) {
    // Empty statements, from blank lines for example, are passed over here but still counted, so
    // the number in a message matches the script.
    if (statements[n].empty()) continue;
    try {
      runner.Run(statements[n]);
    } catch (const Malformed& m) {
      std::fprintf(stderr, "qrtool %s: statement %zu: %s\n", cmd, n + 1, m.why.c_str());
      status = 2;
    } catch (const std::exception& e) {
      std::printf("error: %s\n", EscapeOneLine(e.what()).c_str());
      failed = true;
      if (stopOnError) break;
    }
  }
  // status is 0 or 2 at this point. With 2 it wins over earlier failures; with 0 the flag turns
  // the result into 1.
  return status == 0 && failed ? 1 : status;
}

// --users U/P,...: the users the memory engine accepts, the first one the
// script's session logs in as; false with the entry that is no such pair.
bool AddUsers(ScriptEngine& memory, const std::string& users, std::string& firstUser, std::string& firstPassword,
              std::string& bad) {
  // Switched on even before the first entry is read, so from here on the engine demands one of the
  // users.
  memory.RequireAuthentication = true;
  std::stringstream list(users);
  std::string item;
  bool first = true;
  while (std::getline(list, item, ',')) {
    size_t slash = item.find('/');
    // The user name must not be empty, the password may be: "a/" is accepted and "/x" is not. The
    // entry is handed back for the message.
    if (slash == std::string::npos || slash == 0) {
      bad = item;
      return false;
    }
    memory.AddUser(item.substr(0, slash), item.substr(slash + 1));
    // For "a/1,b/2" both users are added, and a with password 1 is what the session S logs in
    // with.
    if (first) firstUser = item.substr(0, slash), firstPassword = item.substr(slash + 1);
    first = false;
  }
  return true;
}

// Reads the options, splits the script, starts an engine, creates session S, database DB and
// perhaps table T, and then runs the statements. The result is 2 for input that can't be read, 1
// for a failure while running and 0 otherwise. Teardown is spread over block ends, so the nesting
// of the blocks matters.
int DatasetRun(const Args& a) {
  const char* cmd = "dataset-run";
  std::string engineKind = "memory", users, rows;
  bool haveRows = false, stopOnError = false;
  std::vector<std::string> indexSpecs, defaults, required, fields;
  size_t i = 0;
  // The last argument is kept out of the loop, since it is the script, even when it begins with
  // "--".
  for (; i + 1 < a.size(); ++i) {
    const std::string& o = a[i];
    if (o.rfind("--", 0) != 0) {
      fields.push_back(o);
      continue;
    }
    if (o == "--stop-on-error") {
      stopOnError = true;
      continue;
    }
    // The value must not be the last argument, as that is the script. "--rows x" alone is
    // therefore an option without a value, and "--rows x scan" has both.
    if (i + 2 >= a.size() + 0 && o != "--") return BadArgument(cmd, o + " needs a value");
    const std::string& v = a[++i];
    if (o == "--engine") engineKind = v;
    else if (o == "--users") users = v;
    else if (o == "--rows") rows = v, haveRows = true;
    else if (o == "--index") indexSpecs.push_back(v);
    else if (o == "--default") defaults.push_back(v);
    else if (o == "--required") required.push_back(v);
    else return BadArgument(cmd, "unknown option " + Quoted(o));
  }
  // Reached when there are no arguments at all, and thus no script.
  if (i >= a.size()) return Usage(cmd);
  const std::string& script = a[i];
  // The two engine checks come before anything is started, so they can return without cleaning up.
  if (engineKind == "server" && !users.empty())
    return BadArgument(cmd, "--users needs --engine memory (the server engine keeps no user list)");
  if (engineKind != "memory" && engineKind != "server") return BadArgument(cmd, "--engine " + Quoted(engineKind) + " is not memory or server");
  if ((haveRows || !indexSpecs.empty() || !defaults.empty() || !required.empty()) && fields.empty())
    return BadArgument(cmd, "--rows, --index, --default and --required need FIELDs for the table \"T\"");

  size_t bad = 0;
  std::string why;
  // The whole script is split before the engine starts, so a bad quote in the last statement stops
  // the run before the first one has had any effect.
  auto statements = SplitScript(script, bad, why);
  // Statement numbers start at 1, so 0 means that the script was read without trouble.
  if (bad) {
    std::fprintf(stderr, "qrtool %s: statement %zu: %s\n", cmd, bad, why.c_str());
    return 2;
  }

  qr::EngineStartup startup;
  // From here on each way out of the function has to call qrStopTimeoutHandling, which the two
  // early returns below do for themselves.
  qr::qrStartTimeoutHandling();
  int status = 0;
  std::string folder;
  {
    // Just one of the two engines is created. These owners are destroyed in reverse order at the
    // end of the block, which comes before the folder is removed and timeout handling is stopped.
    qr::qrOwned<ScriptEngine> memory;
    // Freed after the server engine it serves.
    qr::qrOwned<qr::TqrSqlEngine> sql;
    qr::qrOwned<ServerScriptEngine> server;
    qr::TqrBaseServerEngine* engine = nullptr;
    const int* opens = nullptr;
    std::string firstUser, firstPassword;
    if (engineKind == "server") {
      // mkdtemp replaces the six X characters in place and creates the folder, so it needs a
      // writable string of the run's own.
      std::string pattern = (std::filesystem::temp_directory_path() / "qrdataset-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "qrtool %s: no temporary folder: %s\n", cmd, std::strerror(errno));
        qr::qrStopTimeoutHandling();
        return 1;
      }
      // Set once the folder exists. An empty string tells the cleanup at the end that there is
      // nothing to remove.
      folder = pattern;
      server.reset(qr::create<ServerScriptEngine>());
      server->SetName("ServerEngine");
      // A fixed memory size, so the cache does not depend on the machine.
      server->PhysicalMemorySource = [](uint64_t& bytes) {
        // 2 to the power of 30, which is 1073741824 bytes or 1 GiB.
        bytes = uint64_t{1} << 30;
        return true;
      };
      server->SetMaxRAM(16);
      qr::TqrAbstractSession* s = nullptr;
      int32_t r = 0;
      try {
        // The SQL engine is attached and the memory limits are set while the server is still
        // stopped; ChangeState then starts them together.
        sql = qr::qrAttachSqlEngine(*server);
        server->ChangeState(qr::qrcsStarted);
        r = server->SessionOpen(s, "", "", "", 0);
        // This first session exists to register the alias DB for the folder, so that the database
        // below can be opened by that name. It is skipped when the session could not be opened.
        if (r == 0) r = s->AliasAdd("DB", folder);
      } catch (...) {
        r = qr::qrConvertException();
      }
      // Freed on success and on failure alike; s is still null when the start failed before a
      // session was made.
      if (s != nullptr) qr::TqrAbstractServerObject::SafeFree(s);
      if (r != 0) {
        std::fprintf(stderr, "qrtool %s: the server engine does not start: %d %s\n", cmd, r,
                     qr::qrErrorCodeToMessage(r).c_str());
        // No return here: the code below still has to stop the server and remove the folder.
        // status keeps the components and the script from being run.
        status = 1;
      }
      engine = server.get();
      opens = &server->Opens;
    } else {
      memory.reset(qr::create<ScriptEngine>());
      memory->SetActive(true);
      std::string badUser;
      if (!users.empty() && !AddUsers(*memory, users, firstUser, firstPassword, badUser)) {
        // An early return has to undo the start of timeout handling by itself, because the call at
        // the end is not reached.
        qr::qrStopTimeoutHandling();
        return BadArgument(cmd, "--users entry " + Quoted(badUser) + " is not USER/PASSWORD");
      }
      // Gives the memory engine the same alias the server gets through AliasAdd, so the rest of
      // the run does not depend on the engine.
      memory->Aliases()["DB"] = "/mem/db";
      engine = memory.get();
      opens = &memory->Opens;
    }
    if (status == 0) {
      // Lives in this inner block so that datasets, databases and sessions are gone before the
      // server is told to stop below.
      Runner runner(*engine, *opens);
      try {
        qr::TqrSession* s = runner.AddSession("S");
        // Both strings are empty when no --users were given.
        s->SetUserName(firstUser);
        s->SetPassword(firstPassword);
        // Made the default and given its login before it is activated; the database is attached to
        // it by pointer as well.
        s->SetDefault(true);
        s->Activate();
        qr::TqrDatabase* db = runner.AddDatabase("DB", s);
        db->SetAliasName("DB");
        db->Activate();
        if (!fields.empty()) {
          CreateTableT(db, fields, indexSpecs, required, defaults, haveRows ? &rows : nullptr);
          // Opened on DB and made current, so a script can start with "print" or "scan" at once.
          runner.AddDataset("T", "T", nullptr, db)->Open();
        }
      } catch (const qr::EConvertError& e) {
        std::fprintf(stderr, "qrtool %s: %s\n", cmd, e.Message().c_str());
        // Field, index, default and row texts that can't be converted count as malformed input,
        // hence 2. Errors the engine raises during the setup give 1.
        status = 2;
      } catch (const CommandExit& e) {
        status = e.status;
      } catch (const std::exception& e) {
        std::printf("error: %s\n", EscapeOneLine(e.what()).c_str());
        status = 1;
      }
      // The script does not run on a setup that failed half way.
      if (status == 0) status = RunStatements(runner, statements, stopOnError);
      // Asks for the default session instead of using S, since the script may have made another
      // one the default. This happens while the Runner still owns the session.
      qr::TqrBaseSession* s = qr::qrGetDefaultSession();
      if (s) s->SetDefault(false);
    }
    if (server) {
      try {
        // Stops the server before its owner destroys it. The result of the run is already settled,
        // so an error here is converted and dropped.
        server->ChangeState(qr::qrcsInactive);
      } catch (...) {
        (void)qr::qrConvertException();
      }
    }
  }
  if (!folder.empty()) {
    // With an error code the call does not throw, and a folder that can't be removed leaves the
    // exit status unchanged. The server is destroyed by now and has given up its files.
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  qr::qrStopTimeoutHandling();
  return status;
}

}  // namespace

const std::vector<Command>& DatasetCommands() {
  static const std::vector<Command> commands = {
      {"dataset-run", "a script of statements over the client session, database, transaction and dataset components",
       "qrtool dataset-run 'db D; set D AliasPath C:; show D'",
       "[--engine memory|server] [--users U/P,...] [--rows FILE|-] [--index SPEC]... [--required NAME]...\n"
       "                    [--stop-on-error] [--default NAME=VALUE]... [FIELD...] SCRIPT",
       "  --engine memory|server  the engine the components run on: memory, or the server engine on a\n"
       "                    temporary folder (removed at the end) with the alias \"DB\" on it\n"
       "  --users U/P,...   the engine requires these users; the first logs in as session S\n"
       "  --rows FILE|-     CSV rows for the table \"T\" (standard input for -)\n"
       "  --index SPEC      an index of \"T\", NAME:FIELD[+FIELD...][:unique][:desc][:nocase] (nocase: text\n"
       "                    keys ignore case)\n"
       "  --required NAME   the field NAME of \"T\" is required (a post without a value is refused)\n"
       "  --stop-on-error   end the run at the first statement that raises (exit 1)\n"
       "  --default NAME=VALUE  a new record of \"T\" starts with VALUE in NAME (as table-insert reads it)\n"
       "  FIELD             NAME:TYPE[:SIZE] fields of a table \"T\" made in database DB\n"
       "  SCRIPT            statements ended by a newline or \"; \"; words split at blanks, \"...\" groups\n"
       "                    them (\\\" \\\\ \\r \\xNN). A started session \"S\" (default for the thread) and a\n"
       "                    started database \"DB\" (alias \"DB\") exist before the first statement.\n"
       "  Statements:\n"
       "    session NAME [user=U] [password=P] [retries=N] [answers=U/P;...] [timeout=MS]  user=CURRENTUSER\n"
       "    logins                      logins=N (engine session openings so far)\n"
       "    default NAME on|off;  isdefault NAME [thread]   default=0|1\n"
       "    set NAME PROPERTY VALUE     UserName Password Timeout AliasName AliasPath ReadOnly Exclusive Session\n"
       "    db NAME [session=S];  opendb SESSION ALIAS   db=ID\n"
       "    activate NAME; deactivate NAME; start DB [snapshot]; commit DB; rollback DB\n"
       "    show NAME                   active=0|1 alias=[A] path=[P] timeout=MS\n"
       "    intrans DB;  exists DB [TABLE]   intransaction=0|1; exists=0|1\n"
       "    create DB TABLE FIELD... [--index SPEC]...; deletetable DB TABLE; emptytable DB TABLE\n"
       "    tables DB                   one name per line, then count=N\n"
       "  With FIELDs a dataset \"T\" (a table dataset on \"T\", open) is current; these act on it:\n"
       "    open close first last next prior; moveby N\n"
       "    print                       the record (values as table-scan shows them, through the\n"
       "                                field mappers; BLOB length=N), <empty> without one\n"
       "    state                       state=STATE bof=0|1 eof=0|1\n"
       "    scan                        the current record, then Next until Eof; count=N\n"
       "    count; recno [N]            count=N; recno=N (when reading)\n"
       "    edit insert append post postkeep postedit cancel delete\n"
       "    set F=V ...                 values as table-insert reads them, NULL for null\n"
       "    bookmark B; goto B; compare B1|null B2|null; valid B   compare=N; valid=0|1\n"
       "    option optimistic|keyfield|recno on|off; flip on|off; lock read|write; unlock read|write\n"
       "    blob-write F TEXT; blob-append F TEXT; blob-truncate F N; blob-read F   blob=TEXT\n"
       "    blob-open F read|write|readwrite; blob-close   (a stream kept open)\n"
       "    blockread N; blockopts blobs,bookmarks,backwards|none\n"
       "    autoinc [N]; stream-write NAME TEXT; stream-read NAME; streams   autoinc=N; stream=TEXT\n"
       "    dataset NAME [TABLE] [session=S|db=D]   a table dataset, opened, made current; use NAME\n"
       "    copy FROM; gotocurrent FROM\n"
       "    filter TEXT; filtered on|off; filtertype simple|sql; filteropts nocase,nopartial|none;\n"
       "    resync on|off               the filter text, the filters on or off, FilterResync\n"
       "    onfilter F OP V; onfilter off   OnFilterRecord accepting records whose F compares so with V\n"
       "    locate F[;G] V[,W] [nocase] [partial]   found=0|1\n"
       "    lookup F[;G] V[,W] R[;S]    result=V1[,V2] or result=NULL\n"
       "    index NAME; indexfields F[;G]; indexnames; indexdefs   names, count=N; NAME F;G OPTIONS\n"
       "    findkey V[,W]; findnearest V[,W] [exclusive]   found=0|1; -\n"
       "    range FROM|- TO|- [xfrom] [xto]; cancelrange   (key values as CSV, - an open end)\n"
       "    master DATASET F[;G]; master off   MasterSource over DATASET, MasterFields\n"
       "    createtable NAME FIELD... [--index SPEC]... [--seqindex] [--noindices]   CreateTable of a new\n"
       "                                table dataset (--seqindex adds \"Sequential Access Index\")\n"
       "    emptytable; deletetable NAME; exists NAME   -; -; exists=0|1 (NAME not a database)\n"
       "    readonly|exclusive|writeonly on|off; canmodify   canmodify=0|1 readonly=0|1\n"
       "  Queries (a query is current from query NAME or use NAME on; open close first last next prior\n"
       "  print state scan count canmodify readonly act on it):\n"
       "    query NAME [db=D]           a query on DB (or D), made current\n"
       "    sql TEXT                    the SQL, its lines separated by LF (\\x0A)\n"
       "    paramcheck on|off; requestlive on|off\n"
       "    text                        text=THE PROCESSED TEXT (CR and LF shown as \\r \\n)\n"
       "    params; param NAME VALUE    NAME=VALUE per parameter (NULL when unset), count=N; one value\n"
       "    prepare; unprepare; prepared   prepared=0|1\n"
       "    execsql; sqllog             rowsaffected=N; the SQL log's lines, count=N\n"
       "  A statement that raises prints error: MESSAGE and the script goes on (--stop-on-error: stops\n"
       "  there); the exit status is then 1.  A malformed statement stops the run with exit 2.\n",
       DatasetRun},
  };
  return commands;
}

}  // namespace qrtool
