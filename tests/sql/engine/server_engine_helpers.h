// A server engine for the SQL tests over the embedded server engine, and the
// fresh folder its database lives in.
#pragma once

#include "contract/server_contract.h"
#include "foundation/component.h"
#include "server/qrsrServerEngine.h"
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace qr::test {

// A new empty folder under the temporary folder, its name `prefix` and a
// random tail; empty when it could not be made.
inline std::string NewTempFolder(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// A server engine named "ServerEngine", not yet started, with a fixed memory
// size, so the cache does not depend on the machine.  The caller frees it.
inline TqrServerEngine* NewServerEngine() {
  TqrServerEngine* engine = create<TqrServerEngine>(nullptr);
  engine->SetName("ServerEngine");
  engine->PhysicalMemorySource = [](uint64_t& bytes) {
    bytes = uint64_t{1} << 30;
    return true;
  };
  engine->SetMaxRAM(16);
  return engine;
}

// Prepares and runs one statement on the database; its result set, if any,
// is freed.  The first failing step's code, else 0.
inline int32_t RunStatement(TqrAbstractDatabase* database, const char16_t* text) {
  TqrAbstractStatement* st = nullptr;
  if (int32_t r = database->StatementAlloc(st, 10000)) return r;
  int32_t r = st->Prepare(0, text, nullptr);
  TqrAbstractCursor* cursor = nullptr;
  if (r == 0) r = st->Exec(&cursor, omReadOnly, nullptr);
  if (cursor) TqrAbstractServerObject::SafeFree(cursor);
  TqrAbstractServerObject::SafeFree(st);
  return r;
}

}  // namespace qr::test
