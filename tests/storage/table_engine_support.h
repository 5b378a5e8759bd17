// What the table-engine tests build on: "QR!2" table files of a folder in the
// simulated file system, with the dictionary and the table engines
// registered and no deadline.
#pragma once

#include "storage/table_folder.h"
#include "tests/storage/folder_test_support.h"
#include <cstdint>
#include <string>

namespace qr::test {

struct TableWorld : FolderWorld {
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
};

}  // namespace qr::test
