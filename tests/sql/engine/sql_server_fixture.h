// The fixture of the tests that run statements on the embedded server
// engine: the engine started with the SQL engine attached, over a fresh
// folder that its sessions open as their database; both go after the test.
#pragma once

#include "contract/server_contract.h"
#include "foundation/thread_deadline.h"
#include "server/qrsrServerEngine.h"
#include "sql/engine/sql_engine.h"
#include "startup/engine_startup.h"
#include "tests/sql/engine/server_engine_helpers.h"
#include <filesystem>
#include <string>
#include <gtest/gtest.h>

namespace qr::test {

class SqlServerTest : public ::testing::Test {
 protected:
  // A subclass's SetUp calls this first and stops on a fatal failure.
  void SetUp() override {
    qrSetThreadTimeout(0, true);
    dir_ = NewTempFolder("qrsql");
    ASSERT_FALSE(dir_.empty());
    engine_ = NewServerEngine();
    sql_ = qrAttachSqlEngine(*engine_);
    engine_->ChangeState(qrcsStarted);
  }
  void TearDown() override {
    qr::free(engine_);
    sql_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A new session with the folder open; null after a failed expectation.
  TqrAbstractDatabase* OpenDatabase() {
    TqrAbstractSession* session = nullptr;
    EXPECT_EQ(engine_->SessionOpen(session, "", "", "", 10000), 0);
    TqrAbstractDatabase* database = nullptr;
    if (session) {
      EXPECT_EQ(session->DatabaseOpen(database, "Path", dir_, nullptr, omReadWrite, smShared, 10000), 0);
    }
    return database;
  }

  EngineStartup startup_{Subsystem::Server};
  std::string dir_;
  TqrServerEngine* engine_ = nullptr;
  qrOwned<TqrSqlEngine> sql_;
};

}  // namespace qr::test
