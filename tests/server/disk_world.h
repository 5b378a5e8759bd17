// A server engine over a simulated disk (folder "/db"), one session and one
// database, for the tests that inject disk faults into cursors' writes.
#pragma once

#include "storage/simulated_file_system.h"
#include "storage/tables/table_indices.h"
#include "tests/server/server_world.h"
#include <memory>
#include <string>

namespace qr::server_test {

class ServerOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    fs = std::make_shared<SimulatedFileSystem>();
    previous = qrSetFileSystem(fs);
    {
      FileOpenMode mode;
      mode.create = true;
      std::unique_ptr<FileHandle> h;
      ASSERT_EQ(fs->Open("/db/readme", mode, &h), 0);
    }
    ASSERT_NO_FATAL_FAILURE(StartEngine());
  }
  // A started engine over the disk as it is, with the fixture's session and
  // database open in it.
  void StartEngine() {
    engine = qr::create<TqrServerEngine>(nullptr);
    engine->SetName("ServerEngine");
    engine->SetMaxRAM(8);
    engine->SetTempStoreSize(0);
    engine->ChangeState(qrcsStarted);
    ASSERT_NO_FATAL_FAILURE(OpenSession(engine, session, database));
  }
  // A session of its own with the database "/db" open in it, shared: the
  // fixture's, or another client's of the same folder.
  static void OpenSession(TqrServerEngine* engine, TqrAbstractSession*& s, TqrAbstractDatabase*& d) {
    ASSERT_EQ(engine->SessionOpen(s, "", "", "", 5000), 0);
    ASSERT_EQ(s->DatabaseOpen(d, "Path", "/db", nullptr, omReadWrite, smShared, 5000), 0);
  }
  void TearDown() override {
    fs->ClearFaults();
    qr::free(engine);
    qrSetFileSystem(previous);
  }
  // Table `name` of one Int32 field "Id" with the unique index "ById".
  void BuildIdTable(const std::string& name) {
    qrOwned<TqrServerDataDict> dict = ServerWorld::Dictionary();
    TqrIndexDescriptor* index = dict->GetIndicesDescriptor()->AddIndex("ById", 0, nullptr, nullptr, "", 0);
    static_cast<TqrCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(0);
    ASSERT_EQ(database->TableBuild(false, name, "", dict.get(), tsPersistent, false), 0);
  }

  ServerClasses classes;
  std::shared_ptr<SimulatedFileSystem> fs;
  std::shared_ptr<FileSystem> previous;
  TqrServerEngine* engine = nullptr;
  TqrAbstractSession* session = nullptr;
  TqrAbstractDatabase* database = nullptr;
};

}  // namespace qr::server_test
