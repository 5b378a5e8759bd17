// A server engine for the SQL tests over the embedded server engine, and the
// fresh folder its database lives in.
#pragma once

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

}  // namespace qr::test
