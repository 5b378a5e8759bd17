// Helpers shared by the storage tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdlib.h>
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

// Polls cond until it holds or the real-time limit passes (a minute unless
// given: it only tells a hang from a loaded machine); answers the last value.
inline bool WaitFor(const std::function<bool()>& cond, int limitMs = 60000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace qr::test

#include "foundation/qrllExceptions.h"
#include "storage/qrsrBufferManager.h"
#include "tests/support/engine_errors.h"
#include <cstring>
#include <vector>

namespace qr::test {

// A block image a commit hands to a file: "TEST", its own number, then fill.
struct TestBlock final : PendingBlock {
  TestBlock(uint32_t n, uint32_t size = 4096, uint8_t fill = 0x5A) : number(n), image(size, fill) {
    std::memcpy(image.data(), "TEST", 4);
    qrPutLE32(image.data() + 4, n);
  }
  uint32_t PendingBlockNumber() const override { return number; }
  void SetPendingWrite(bool p) override { pending = p; }
  const uint8_t* ImageForWrite() override {
    ++imageCalls;
    return image.data();
  }
  void DiscardPendingWrite() override {
    pending = false;
    ++discarded;
  }
  uint32_t number;
  std::vector<uint8_t> image;
  bool pending = false;
  int imageCalls = 0;
  int discarded = 0;
};

}  // namespace qr::test
