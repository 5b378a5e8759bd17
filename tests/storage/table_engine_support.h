// What the table-engine tests build on: "QR!2" table files of a folder in the
// simulated file system, with the dictionary and the table engines
// registered and no deadline.
#pragma once

#include "contract/qrsrTimeoutHandling.h"
#include "dictionary/qrsdDataDictionary.h"
#include "storage/qrseHeaderAccess.h"
#include "storage/simulated_file_system.h"
#include "storage/table_folder.h"
#include "storage/tables/register_storage_tables.h"
#include <memory>
#include <string>

namespace qr::test {

struct TableWorld {
  TableWorld() {
    previous = qrSetFileSystem(fs);
    // The simulation knows a folder by the files in it.
    FileOpenMode mode;
    mode.create = true;
    std::unique_ptr<FileHandle> h;
    (void)fs->Open("/db/readme", mode, &h);
    qrRegisterHeaderFormats();
    qrRegisterDictionary();
    qrRegisterStorageTables();
    qrSetThreadTimeout(0, true);
    bm.reset(qr::create<TqrBufferManager>());
    folder.reset(qr::create<TqrTableFolder>(bm.get(), "/db"));
  }
  TableWorld(const TableWorld&) = delete;
  TableWorld& operator=(const TableWorld&) = delete;
  virtual ~TableWorld() {
    folder.reset();
    bm.reset();
    qrUnregisterStorageTables();
    qrUnregisterDictionary();
    qrUnregisterHeaderFormats();
    qrSetFileSystem(previous);
  }

  // A new table file of the folder; its header names the default stream
  // engine.
  TqrBaseFile* NewTableFile(const std::string& name, uint8_t sizeCode = 0) {
    TqrTableFileOptions options;
    options.SizeCode = sizeCode;
    options.StreamEngine = qrDefaultEngineName;
    return folder->CreateTableFile(name, options);
  }
  qrOwned<TqrTableTransaction> Begin() { return folder->StartTransaction(); }
  // Commits the outermost level; the transaction ends.
  static void CommitAll(qrOwned<TqrTableTransaction>& t) {
    t->Commit();
    if (t->LevelCount() == 0) t.reset();
  }

  std::shared_ptr<SimulatedFileSystem> fs = std::make_shared<SimulatedFileSystem>();
  std::shared_ptr<FileSystem> previous;
  qrOwned<TqrBufferManager> bm;
  qrOwned<TqrTableFolder> folder;
};

}  // namespace qr::test
