// Helpers shared by the storage tests.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace qr::test {

// A fresh folder under the system's temporary folder, removed with its contents.
struct TempFolder {
  TempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qrstorage-XXXXXX").string();
    char* made = mkdtemp(tmpl.data());
    if (made) path = made;
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

// Polls cond until it holds or the real-time limit passes; answers the last value.
inline bool WaitFor(const std::function<bool()>& cond, int limitMs = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace qr::test
