// The embedded server engine over a fresh temporary folder, one session and
// one database, for the host conformance suite: the same cases the
// in-memory engine runs, through the engine contract only.
#pragma once

#include "foundation/thread_deadline.h"
#include "server/qrsrServerEngine.h"
#include "startup/engine_startup.h"
#include "tests/sql/engine/server_engine_helpers.h"
#include "tests/sql/proxy/proxy_helpers.h"
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr::test {

class ServerHostDatabase : public HostDatabase {
 public:
  bool BatchesAreAtomic() const override { return true; }
  bool KeepsTablesCursorsHold() const override { return true; }
  bool ReusesReferenceNumbers() const override { return true; }
  bool TemporaryOutlivesItsMaker() const override { return true; }
  std::vector<std::string> FolderFiles() const override {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  ServerHostDatabase() {
    qrSetThreadTimeout(0, true);
    dir_ = NewTempFolder("qrsqlhost");
    EXPECT_FALSE(dir_.empty());
    engine_ = NewServerEngine();
    engine_->ChangeState(qrcsStarted);
    EXPECT_EQ(engine_->SessionOpen(session_, "", "", "", 10000), 0);
    EXPECT_EQ(session_->DatabaseOpen(database_, "Path", dir_, nullptr, omReadWrite, smShared, 10000), 0);
  }
  ~ServerHostDatabase() override {
    qr::free(engine_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TqrAbstractDatabase* Database() override { return database_; }
  TqrAbstractSession* Session() { return session_; }
  const std::string& Folder() const { return dir_; }

 private:
  EngineStartup startup_{Subsystem::Server};
  std::string dir_;
  TqrServerEngine* engine_ = nullptr;
  TqrAbstractSession* session_ = nullptr;
  TqrAbstractDatabase* database_ = nullptr;
};

// A database proxy on the in-memory engine (parameter false) or on the
// server engine over a fresh folder (true).
class EngineProxyTest : public ::testing::TestWithParam<bool> {
 public:
  static std::string EngineName(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "Server" : "Memory";
  }

 protected:
  EngineProxyTest() {
    if (GetParam()) {
      server = new ServerHostDatabase();
      host.reset(server);
    } else {
      startup = std::make_unique<EngineStartup>(Subsystem::Sql);
      memory = new MemoryHostDatabase();
      host.reset(memory);
    }
    proxy.reset(create<TqrSqlDatabaseProxy>(host->Database(), 0, 0));
  }
  ~EngineProxyTest() override {
    proxy.reset();
    host.reset();
  }
  // Every record in the proxy's order: its fields' texts joined by commas,
  // NULL for a null.
  static std::vector<std::string> RowTexts(TqrSqlTableProxy& t) {
    std::vector<std::string> out;
    for (bool ok = t.First(); ok; ok = t.Next()) {
      std::string line;
      for (int32_t f = 0; f < t.GetFieldCount(); ++f) {
        Variant v;
        t.FieldAt(f)->GetValue(v);
        line += (f ? "," : "") + (v.IsNull() ? std::string("NULL") : v.AsString());
      }
      out.push_back(line);
    }
    return out;
  }
  // The rows as "a,b;c,d", Nulls as N.
  static std::string RowsText(TqrSqlTableProxy& t) {
    std::string out;
    for (bool more = t.First(); more; more = t.Next()) {
      if (!out.empty()) out += ";";
      for (int32_t f = 0; f < t.GetFieldCount(); ++f) {
        Variant v;
        t.FieldAt(f)->GetValue(v);
        out += (f ? "," : "") + (v.IsEmptyOrNull() ? std::string("N") : v.AsString());
      }
    }
    return out;
  }
  // A table of INT columns holding the rows; a negative value stands for Null.
  void MakeIntTable(const std::string& name, const std::vector<std::string>& columns,
                    const std::vector<std::vector<int>>& rows) {
    qrOwned<TqrSqlFieldDefList> defs(create<TqrSqlFieldDefList>());
    for (const std::string& c : columns) defs->Add(c, TqrFieldType::qrtInt32);
    TqrSqlDatabaseProxy::CreateTableArgs args;
    args.Name = name;
    args.Fields = defs.get();
    proxy->CreateTable(args);
    InsertIntRows(name, rows);
  }
  void InsertIntRows(const std::string& name, const std::vector<std::vector<int>>& rows) {
    qrOwned<TqrSqlTableProxy> t(proxy->OpenTable(nullptr, "", "", true, 1, "", name));
    for (const auto& r : rows) {
      t->InitRecord();
      for (size_t f = 0; f < r.size(); ++f)
        if (r[f] < 0)
          t->FieldAt(int32_t(f))->SetNull();
        else
          t->FieldAt(int32_t(f))->SetValue(Variant(r[f]), false, true);
      t->InsertRecord();
    }
  }
  std::unique_ptr<EngineStartup> startup;
  std::unique_ptr<HostDatabase> host;
  ServerHostDatabase* server = nullptr;  // one of these two is the host
  MemoryHostDatabase* memory = nullptr;
  qrOwned<TqrSqlDatabaseProxy> proxy;
};

}  // namespace qr::test
