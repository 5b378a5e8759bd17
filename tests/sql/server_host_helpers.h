// The embedded server engine over a fresh temporary folder, one session and
// one database, for the host conformance suite: the same cases the
// in-memory engine runs, through the engine contract only.
#pragma once

#include "foundation/thread_deadline.h"
#include "server/qrsrServerEngine.h"
#include "startup/engine_startup.h"
#include "tests/sql/proxy_helpers.h"
#include <algorithm>
#include <cstdlib>
#include <filesystem>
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
    std::string pattern = (std::filesystem::temp_directory_path() / "qrsqlhost-XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    engine_ = create<TqrServerEngine>(nullptr);
    engine_->SetName("ServerEngine");
    // A fixed memory size, so the cache does not depend on the machine.
    engine_->PhysicalMemorySource = [](uint64_t& bytes) {
      bytes = uint64_t{1} << 30;
      return true;
    };
    engine_->SetMaxRAM(16);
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

 private:
  EngineStartup startup_{Subsystem::Server};
  std::string dir_;
  TqrServerEngine* engine_ = nullptr;
  TqrAbstractSession* session_ = nullptr;
  TqrAbstractDatabase* database_ = nullptr;
};

}  // namespace qr::test
