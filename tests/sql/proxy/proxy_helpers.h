// A started in-memory engine with a session and a database for the SQL
// proxy tests and the host conformance suite, and builders of small tables.
// The conformance suite takes a HostDatabaseMaker, so that another engine
// can run the same cases.
#pragma once

#include "contract/qrsrTimeoutHandling.h"
#include "contract/sql_server_host.h"
#include "memory_engine/memory_engine.h"
#include "sql/proxy/qrsqlProxies.h"
#include "startup/engine_startup.h"
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr::test {

// One engine, session and database; the database serves the host services.
struct HostDatabase {
  virtual ~HostDatabase() = default;
  virtual TqrAbstractDatabase* Database() = 0;
  SqlHostDatabase& Host() { return *qrSqlHostOf(Database()); }
  // True when a failed batch insert outside a transaction takes back the
  // records it stored before the failure (it ran in an implicit transaction).
  virtual bool BatchesAreAtomic() const { return false; }
  // True when replacing or deleting a table that open cursors hold is
  // refused (`qrErrTableOpen`) after their release hooks ran.
  virtual bool KeepsTablesCursorsHold() const { return false; }
  // True when reference numbers are places in the table's files, so a
  // deleted record's number may name a record inserted later.
  virtual bool ReusesReferenceNumbers() const { return false; }
  // False when reading a BLOB link through the cursor's BLOB operations
  // answers `qrErrNotSupported` (the link is made and told, not followed).
  virtual bool ReadsThroughLinks() const { return true; }
  // True when a temporary table stays until the last of its cursors (its
  // maker's duplicates too) closes, instead of going with its maker.
  virtual bool TemporaryOutlivesItsMaker() const { return false; }
  // The names of the files in the database's folder (none for an engine
  // that keeps no files).
  virtual std::vector<std::string> FolderFiles() const { return {}; }
};

class MemoryHostDatabase : public HostDatabase {
 public:
  explicit MemoryHostDatabase(const std::string& path = "/mem/db") {
    qrStartTimeoutHandling();
    engine_.reset(create<memory_engine::TqrMemoryServerEngine>());
    engine_->SetActive(true);
    EXPECT_EQ(engine_->SessionOpen(session_, "tester", "", "", 0), 0);
    EXPECT_EQ(session_->TransContextCreate(context_, 0), 0);
    engine_->Folder(path);
    EXPECT_EQ(session_->DatabaseOpen(database_, "Path", path, context_, omReadWrite, smShared, 0), 0);
  }
  ~MemoryHostDatabase() override {
    engine_.reset();
    qrStopTimeoutHandling();
  }
  TqrAbstractDatabase* Database() override { return database_; }
  memory_engine::TqrMemoryServerEngine& Engine() { return *engine_; }
  TqrAbstractSession* Session() { return session_; }

 private:
  qrOwned<memory_engine::TqrMemoryServerEngine> engine_;
  TqrAbstractSession* session_ = nullptr;
  TqrAbstractTransContext* context_ = nullptr;
  TqrAbstractDatabase* database_ = nullptr;
};

using HostDatabaseMaker = std::function<std::unique_ptr<HostDatabase>()>;

inline TqrFieldType ProxyFieldType(const std::string& name) {
  static const std::pair<const char*, TqrFieldType> types[] = {
      {"Int32", TqrFieldType::qrtInt32},         {"Int64", TqrFieldType::qrtInt64},
      {"AutoInc", TqrFieldType::qrtAutoInc},     {"Double", TqrFieldType::qrtDouble},
      {"WideString", TqrFieldType::qrtWideString}, {"ShortString", TqrFieldType::qrtShortString},
      {"Blob", TqrFieldType::qrtBlob},           {"BlobMemo", TqrFieldType::qrtBlobMemo},
      {"BlobWideMemo", TqrFieldType::qrtBlobWideMemo}, {"Boolean", TqrFieldType::qrtBoolean},
      {"Int16", TqrFieldType::qrtInt16},         {"Extended", TqrFieldType::qrtExtended}};
  for (const auto& [n, t] : types)
    if (name == n) return t;
  ADD_FAILURE() << "unknown type " << name;
  return TqrFieldType::qrtInt32;
}

// Fields "NAME:TYPE[:UNITS]" and indices "NAME:MODE:FIELD[+FIELD...]" (MODE
// the duplicates mode) in a new dictionary the caller owns.
inline TqrDataDictionary* MakeDictionary(const std::vector<std::string>& fields,
                                         const std::vector<std::string>& indices = {}) {
  qrOwned<TqrDataDictionary> d(qrNewDataDictionary());
  TqrFieldsDescriptor* f = d->GetFieldsDescriptor();
  auto split = [](const std::string& s, char c) {
    std::vector<std::string> parts;
    size_t start = 0, at;
    while ((at = s.find(c, start)) != std::string::npos) {
      parts.push_back(s.substr(start, at - start));
      start = at + 1;
    }
    parts.push_back(s.substr(start));
    return parts;
  };
  for (const std::string& spec : fields) {
    auto p = split(spec, ':');
    TqrFieldType type = ProxyFieldType(p[1]);
    f->AddField(p[0], "", type, p.size() > 2 ? std::stoi(p[2]) : 0, 0, false);
  }
  for (const std::string& spec : indices) {
    auto p = split(spec, ':');
    TqrIndexDescriptor* index =
        d->GetIndicesDescriptor()->AddIndex(p[0], 0, nullptr, nullptr, "", static_cast<uint8_t>(std::stoi(p[1])));
    auto* key = static_cast<TqrCompKeyDescriptor*>(index->GetKeyDescriptor());
    for (const std::string& name : split(p[2], '+')) key->AddKeyField(f->FieldIndex(name));
  }
  return d.release();
}

// The engine started through the SQL classes, and one in-memory database.
class ProxyTest : public ::testing::Test {
 protected:
  EngineStartup startup{Subsystem::Sql};
  std::unique_ptr<MemoryHostDatabase> host = std::make_unique<MemoryHostDatabase>();
  TqrAbstractDatabase* db = host->Database();
  qrOwned<TqrSqlDatabaseProxy> proxy{create<TqrSqlDatabaseProxy>(db, 0, 0)};

  void TearDown() override {
    proxy.reset();
    host.reset();
  }
  void Build(const std::string& name, const std::vector<std::string>& fields,
             const std::vector<std::string>& indices = {}) {
    qrOwned<TqrDataDictionary> d(MakeDictionary(fields, indices));
    ASSERT_EQ(db->TableBuild(false, name, "", d.get(), tsPersistent, false), 0);
  }
  qrOwned<TqrSqlTableProxy> Open(const std::string& name) {
    return qrOwned<TqrSqlTableProxy>(proxy->OpenTable(nullptr, "", "", true, 1, "", name));
  }
  // Inserts one record of values in field order.
  static void Insert(TqrSqlTableProxy& t, const std::vector<Variant>& values) {
    t.InitRecord();
    for (size_t i = 0; i < values.size(); ++i) t.FieldAt(static_cast<int32_t>(i))->SetValue(values[i], false, true);
    t.InsertRecord();
  }
  // Field 0 of every record in the proxy's order, as integers.
  static std::vector<int64_t> Column0(TqrSqlTableProxy& t) {
    std::vector<int64_t> out;
    for (bool ok = t.First(); ok; ok = t.Next()) {
      Variant v;
      t.FieldAt(0)->GetValue(v);
      out.push_back(v.IsNull() ? -1 : v.AsInt64());
    }
    return out;
  }
};

}  // namespace qr::test
