// What sql-proxy and sql-eval share for tables given on the command line:
// an in-memory database with its SQL database proxy, tables loaded from CSV
// files through the proxies, values typed by their fields, records printed
// as table-scan prints them, and engine errors as "error CODE: MESSAGE"
// shows them.
#pragma once

#include "memory_engine/memory_engine.h"
#include "record_text.h"
#include "server/server_engine.h"
#include "sql/proxy/qrsqlProxies.h"
#include <memory>
#include <string>

namespace qrtool {

// A started in-memory engine, one session, one database and its proxy; or,
// given a folder, the embedded server engine over that folder.
class ProxyDatabase {
 public:
  ProxyDatabase();
  // The server engine must have been started (qr::Subsystem::Server); an
  // engine refusal (a folder that is not there) raises.
  explicit ProxyDatabase(const std::string& folder);
  ~ProxyDatabase();
  ProxyDatabase(const ProxyDatabase&) = delete;
  ProxyDatabase& operator=(const ProxyDatabase&) = delete;

  qr::TqrSqlDatabaseProxy& Proxy() { return *proxy_; }
  qr::TqrAbstractDatabase* Database() { return database_; }
  // Makes table NAME from FILE (a first line of NAME:TYPE[:SIZE[:DECIMALS]][@LCID]
  // fields, then one CSV record per line) with CreateTable and fills it with
  // a bulk insert.  0 done; 2 with `why` set when FILE is not of that form;
  // 1 when it cannot be read (the message printed).  Engine refusals raise.
  int LoadTable(const std::string& name, const std::string& file, std::string& why);

 private:
  qr::qrOwned<qr::memory_engine::TqrMemoryServerEngine> engine_;
  qr::qrOwned<qr::TqrServerEngine> server_;
  qr::TqrAbstractSession* session_ = nullptr;
  qr::TqrAbstractDatabase* database_ = nullptr;
  qr::qrOwned<qr::TqrSqlDatabaseProxy> proxy_;
};

// A CSV item as a field of the type holds it: NULL, hex:HEX for byte types,
// the record_text forms otherwise; qr::EConvertError when it cannot be read.
qr::Variant ProxyCsvValue(qr::TqrFieldType type, const Token& token);
// The proxy's current record as one CSV line, as table-scan prints it (a
// BLOB as length=N).
std::string ProxyRowText(qr::TqrSqlTableProxy& table);
// The engine code of an exception (0 without one) and its own text.
int ProxyErrorCode(const std::exception& e);
std::string ProxyErrorText(const std::exception& e);

}  // namespace qrtool
