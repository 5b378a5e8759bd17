/*
 * Sets up a database behind a SQL proxy, either in memory or over a folder, and loads CSV files
 * into its tables. Each constructor opens a session, then the database, then the proxy on top, and
 * the destructor lets go of them from the proxy down. LoadTable turns the first line of a file
 * into field definitions, creates the table and sends the later items through ProxyCsvValue into
 * the field proxies. A table counts as made only once its bulk insert has ended; any earlier way
 * out drops it. The remaining functions turn records and exceptions into printable text.
 */
#include "sql_proxy_tables.h"
#include "contract/qrsrTimeoutHandling.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrllWideString.h"
#include "qrtool.h"
#include "sql/lex/qrSQLTok.h"
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace qrtool {

ProxyDatabase::ProxyDatabase() {
  qr::qrStartTimeoutHandling();
  engine_.reset(qr::create<qr::memory_engine::TqrMemoryServerEngine>());
  engine_->SetActive(true);
  qr::qrCheckErrorCode(engine_->SessionOpen(session_, "qrtool", "", "", 0));
  // DatabaseOpen below opens this same path, so the two strings belong together.
  engine_->Folder("/sql-proxy");
  qr::qrCheckErrorCode(session_->DatabaseOpen(database_, "Path", "/sql-proxy", nullptr, qr::omReadWrite,
                                              qr::smShared, 0));
  proxy_.reset(qr::create<qr::TqrSqlDatabaseProxy>(database_, 0, 0));
}

ProxyDatabase::ProxyDatabase(const std::string& folder) {
  qr::qrStartTimeoutHandling();
  server_.reset(qr::create<qr::TqrServerEngine>(nullptr));
  server_->SetName("ServerEngine");
  server_->ChangeState(qr::qrcsStarted);
  qr::qrCheckErrorCode(server_->SessionOpen(session_, "qrtool", "", "", 0));
  qr::qrCheckErrorCode(
      session_->DatabaseOpen(database_, "Path", folder, nullptr, qr::omReadWrite, qr::smShared, 0));
  proxy_.reset(qr::create<qr::TqrSqlDatabaseProxy>(database_, 0, 0));
}

ProxyDatabase::~ProxyDatabase() {
  // The proxy works on database_, so it goes before the engine. session_ and database_ are plain
  // pointers into the engine and are not freed here.
  proxy_.reset();
  engine_.reset();
  if (server_) {
    // An exception leaving a destructor would end the program, so a refusal to stop is caught and
    // dropped.
    try {
      server_->ChangeState(qr::qrcsInactive);
    } catch (...) {
      // Stopping frees the sessions; freeing the engine below does the rest.
      (void)qr::qrConvertException();
    }
    server_.reset();
  }
  qr::qrStopTimeoutHandling();
}

qr::Variant ProxyCsvValue(qr::TqrFieldType type, const Token& token) {
  // Only the unquoted word is a null; "NULL" in quotes stays a text of four letters.
  if (!token.quoted && token.text == "NULL") return qr::Variant::Null();
  Token t = token;
  // The prefix is cut before FieldValue sees the item: hex:0A1F goes on as 0A1F. A quoted item is
  // refused even when it has the prefix.
  if (IsBytesType(type)) {
    if (t.quoted || t.text.rfind("hex:", 0) != 0) Fail(Quoted(t.text) + " is not hex:HEX");
    t.text = t.text.substr(4);
  }
  return FieldValue(type, t);
}

int ProxyDatabase::LoadTable(const std::string& name, const std::string& file, std::string& why) {
  std::vector<uint8_t> bytes;
  if (!ReadInputFile(file, bytes)) return 1;
  std::vector<std::string> lines;
  std::string line;
  // Lines are cut at each line feed before any quotes are looked at, so a quoted value cannot span
  // two lines. A carriage return before the line feed is dropped.
  for (uint8_t b : bytes) {
    if (b == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
      line.clear();
    } else {
      line += static_cast<char>(b);
    }
  }
  if (!line.empty()) lines.push_back(line);
  const std::string where = "--table " + Quoted(name + "=" + file);
  if (lines.empty()) {
    why = where + ": the file has no field line";
    return 2;
  }
  qr::qrOwned<qr::TqrSqlFieldDefList> defs(qr::create<qr::TqrSqlFieldDefList>());
  // AddField receives bare pointers to these descriptors, so this vector must keep them alive
  // until CreateTable has used the definitions.
  std::vector<qr::qrOwned<qr::TqrLocaleDescriptor>> locales;
  for (const Token& item : SplitValues(lines[0])) {
    const size_t colon = item.text.find(':');
    if (colon == std::string::npos || colon == 0) {
      why = where + ": field " + Quoted(item.text) + " is not NAME:TYPE";
      return 2;
    }
    std::string typeText = item.text.substr(colon + 1);
    uint32_t lcid = 0;
    // The locale is cut off before the type is parsed. For NAME:TYPE:20@0x409, base 0 lets strtoul
    // read the hex form, lcid becomes 1033 and TYPE:20 is left. Zero is refused because lcid 0
    // means "no locale" below.
    if (size_t at = typeText.find('@'); at != std::string::npos) {
      const std::string l = typeText.substr(at + 1);
      char* end = nullptr;
      const unsigned long v = std::strtoul(l.c_str(), &end, 0);
      if (l.empty() || *end || v == 0 || v > 0xFFFF) {
        why = where + ": the locale of field " + Quoted(item.text) + " is not an LCID";
        return 2;
      }
      lcid = static_cast<uint32_t>(v);
      typeText = typeText.substr(0, at);
    }
    FieldTypeSpec spec;
    if (FieldTypeSpecError e = ParseFieldTypeSpec(typeText, spec)) {
      why = where + ": field " + Quoted(item.text) + " has a wrong " +
            (e.part == FieldTypeSpecError::kType ? "type" : e.part == FieldTypeSpecError::kSize ? "size" : "decimals") +
            " " + Quoted(e.text);
      return 2;
    }
    qr::TqrLocaleDescriptor* locale = nullptr;
    if (lcid) {
      locales.emplace_back(qr::qrNewItem<qr::TqrLocaleDescriptor>(static_cast<qr::TqrObject*>(nullptr)));
      locales.back()->SetLocale(lcid);
      locale = locales.back().get();
    }
    // A field the definitions refuse is reported as a fault of the file with result 2, while a
    // refusal by CreateTable below is left to raise.
    try {
      defs->AddField(item.text.substr(0, colon), "", nullptr, locale, false, qr::Variant(), 0, false, 1, 1,
                     spec.decimals, spec.units, spec.type);
    } catch (const std::exception& e) {
      why = where + ": " + ProxyErrorText(e);
      return 2;
    }
  }
  qr::TqrSqlDatabaseProxy::CreateTableArgs args;
  args.Name = name;
  args.Fields = defs.get();
  proxy_->CreateTable(args);
  // A fill that fails takes the table it made with it: a folder keeps no
  // half-filled table of a run that failed.
  bool filled = false;
  qr::qrOwned<qr::TqrSqlTableProxy> t;
  // The table proxy is closed before the delete, so that the table is not held open by this
  // function.
  auto dropUnfilled = [&] {
    if (filled) return;
    t.reset();
    (void)database_->TableDelete(name, "");
  };
  // The destructor runs on each return and on an exception alike, which spares the error paths
  // below their own clean-up.
  struct DropOnExit {
    std::function<void()> drop;
    ~DropOnExit() { drop(); }
  } dropOnExit{dropUnfilled};
  t.reset(proxy_->OpenTable(nullptr, "", "", true, 1, "", name));
  if (!t) throw qr::EqrSqlDatabaseProxyException(qr::qrErrNoSuchTable, "Table \"%s\" could not be opened", {name});
  t->BeginBulkInsert();
  for (size_t n = 1; n < lines.size(); ++n) {
    std::vector<Token> items = SplitValues(lines[n]);
    if (static_cast<int32_t>(items.size()) != t->GetFieldCount()) {
      t->EndBulkInsert(true);
      why = where + ": line " + std::to_string(n + 1) + " has " + std::to_string(items.size()) + " values for " +
            std::to_string(t->GetFieldCount()) + " fields";
      return 2;
    }
    t->InitRecord();
    for (int32_t i = 0; i < t->GetFieldCount(); ++i) {
      qr::TqrSqlFieldProxy* f = t->FieldAt(i);
      try {
        f->SetValue(ProxyCsvValue(f->RealType(), items[static_cast<size_t>(i)]), false, true);
      } catch (const std::exception& e) {
        t->EndBulkInsert(true);
        why = where + ": line " + std::to_string(n + 1) + ", field " + Quoted(f->GetName()) + ": " + ProxyErrorText(e);
        return 2;
      }
    }
    t->InsertRecord();
  }
  t->EndBulkInsert(false);
  // Set after EndBulkInsert, so an exception from that call still drops the table.
  filled = true;
  return 0;
}

std::string ProxyRowText(qr::TqrSqlTableProxy& table) {
  qr::TqrFieldsDescriptor& fields = *table.Dictionary()->GetFieldsDescriptor();
  std::string line;
  for (int32_t i = 0; i < table.GetFieldCount(); ++i) {
    line += i ? "," : "";
    qr::TqrSqlFieldProxy* f = table.FieldAt(i);
    if (f->IsNull()) {
      line += "NULL";
    } else if (f->IsBlobField()) {
      // The length is asked from the cursor by the BLOB number in the record; the content is not
      // read.
      int64_t length = 0;
      qr::qrCheckErrorCode(table.GetCursor()->BlobGetLength(i, f->GetBlobNr(), length, false));
      line += "length=" + std::to_string(length);
    } else {
      line += ValueText(fields, i, table.RecordBuffer());
    }
  }
  return Escape(line);
}

int ProxyErrorCode(const std::exception& e) {
  const auto* engine = dynamic_cast<const qr::EqrBaseException*>(&e);
  return engine ? engine->ErrorCode : 0;
}

// Strips the engine's decoration around the message: "QuarlDB: Table is full [$1234]" becomes
// "Table is full". The prefix is nine characters long, and the suffix goes only when the text also
// ends in a bracket.
std::string ProxyErrorText(const std::exception& e) {
  std::string text = e.what();
  if (const auto* engine = dynamic_cast<const qr::EqrBaseException*>(&e)) text = engine->GetErrorText();
  if (text.rfind("QuarlDB: ", 0) == 0) text = text.substr(9);
  size_t code = text.rfind(" [$");
  if (code != std::string::npos && !text.empty() && text.back() == ']') text.erase(code);
  return qr::qrSqlEscapedText(qr::qrUtf8ToWide(text));
}

}  // namespace qrtool
