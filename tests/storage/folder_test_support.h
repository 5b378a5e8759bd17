// A folder "/db" on a simulated file system with the header formats, the
// dictionary and the table engines registered: where tests of table files
// made through a folder start.
#pragma once

#include "dictionary/qrsdDataDictionary.h"
#include "foundation/thread_deadline.h"
#include "startup/engine_startup.h"
#include "storage/qrseHeaderAccess.h"
#include "storage/simulated_file_system.h"
#include "storage/table_folder.h"
#include "storage/tables/register_storage_tables.h"
#include <memory>
#include <gtest/gtest.h>

namespace qr::test {

struct FolderWorld {
  FolderWorld() {
    previous = qrSetFileSystem(fs);
    // The simulation knows a folder by the files in it.
    FileOpenMode mode;
    mode.create = true;
    std::unique_ptr<FileHandle> h;
    EXPECT_EQ(fs->Open("/db/readme", mode, &h), 0);
    qrSetThreadTimeout(0, true);
    Restart();
  }
  // A process about to start on a copy of disk: no folder yet (Restart
  // makes it), as a world that ended its own process has none.
  explicit FolderWorld(const SimulatedFileSystem& disk) : fs(disk.Copy()) {
    previous = qrSetFileSystem(fs);
    qrSetThreadTimeout(0, true);
  }
  FolderWorld(const FolderWorld&) = delete;
  FolderWorld& operator=(const FolderWorld&) = delete;
  virtual ~FolderWorld() {
    folder.reset();
    bm.reset();
    qrSetFileSystem(previous);
  }
  // A fresh cache and folder, as a new process has.
  void Restart() {
    folder.reset();
    bm.reset(qr::create<TqrBufferManager>());
    folder.reset(qr::create<TqrTableFolder>(bm.get(), "/db"));
  }

  EngineStartup startup{Subsystem::StorageTables};
  std::shared_ptr<SimulatedFileSystem> fs = std::make_shared<SimulatedFileSystem>();
  std::shared_ptr<FileSystem> previous;
  qrOwned<TqrBufferManager> bm;
  qrOwned<TqrTableFolder> folder;
};

}  // namespace qr::test
