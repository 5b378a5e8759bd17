// A started server engine over a fresh temporary directory, with every class
// a table needs registered: where the server tests start.
#pragma once

#include "contract/qrsrTimeoutHandling.h"
#include "dictionary/qrsdDataDictionary.h"
#include "server/qrsrServerEngine.h"
#include "startup/engine_startup.h"
#include "storage/qrseEncryptionEngineBlowfishRC4.h"
#include "storage/qrseHeaderAccess.h"
#include "storage/qrseJournalEngine.h"
#include "storage/tables/register_storage_tables.h"
#include <cstdlib>
#include <filesystem>
#include <string>
#include <gtest/gtest.h>

namespace qr::server_test {

// The engine up to the server, without the flush thread: the tests sync
// through their own commits.
struct ServerClasses {
  ServerClasses() { qrSetThreadTimeout(0, true); }
  EngineStartup startup{Subsystem::Server};
};

// A directory under the system's temporary folder, removed with its files.
struct TempDir {
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qrsrv-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    path = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

class ServerWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = qr::create<TqrServerEngine>(nullptr);
    engine->SetName("ServerEngine");
    engine->PhysicalMemorySource = [](uint64_t& b) {
      b = uint64_t{1} << 30;
      return true;
    };
    engine->SetMaxRAM(16);
  }
  void TearDown() override {
    if (engine) qr::free(engine);
  }
  void Start() { engine->ChangeState(qrcsStarted); }
  TqrServerSession* Session(uint32_t timeout = 10000) {
    if (engine->State() != qrcsStarted) Start();
    TqrAbstractSession* s = nullptr;
    EXPECT_EQ(engine->SessionOpen(s, "", "", "", timeout), 0);
    return static_cast<TqrServerSession*>(s);
  }
  TqrServerDatabase* Open(TqrServerSession* s, const std::string& path, TqrOpenMode open = omReadWrite,
                          TqrShareMode share = smShared, int32_t expect = 0) {
    TqrAbstractDatabase* d = nullptr;
    EXPECT_EQ(s->DatabaseOpen(d, "Path", path, nullptr, open, share, 10000), expect);
    return static_cast<TqrServerDatabase*>(d);
  }

 public:
  // A dictionary of one Int32 field "Id".
  static qrOwned<TqrServerDataDict> Dictionary() {
    qrOwned<TqrServerDataDict> d(qrNewItem<TqrServerDataDict>());
    d->GetFieldsDescriptor()->AddField("Id", "", TqrFieldType::qrtInt32, 0, 0, false);
    return d;
  }

 protected:
  ServerClasses classes;
  TempDir dir;
  TqrServerEngine* engine = nullptr;
};

}  // namespace qr::server_test
