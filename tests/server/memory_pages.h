// Temporary storage in memory for tests: each slot checked, a read or
// release of a slot not held fails the test, and what is held shows.
#pragma once

#include "storage/block_cache.h"
#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr::server_test {

class MemoryPages : public TqrTemporaryStorage {
 public:
  // A factory for TemporaryStorageClass: Written counts the pages every
  // storage it made was given, and each one's end checks it holds none.
  static TqrTemporaryStorage* Make(const std::string&) { return qr::create<MemoryPages>(true); }
  static inline std::atomic<uint64_t> Written{0};
  explicit MemoryPages(bool made = false) : made_(made) {}
  void BeforeDestruction() override {
    if (made_) {
      EXPECT_TRUE(held_.empty()) << held_.size() << " pages never given back";
    }
    TqrTemporaryStorage::BeforeDestruction();
  }
  bool Accepts(uint8_t code) override { return code <= 4; }
  int64_t Write(const void* image, uint8_t code) override {
    const auto* p = static_cast<const uint8_t*>(image);
    held_[next_] = Page{code, std::vector<uint8_t>(p, p + Bytes(code))};
    if (made_) ++Written;
    return next_++;
  }
  void Read(int64_t slot, void* image, uint8_t code) override {
    auto it = held_.find(slot);
    if (it == held_.end() || it->second.Code != code) {
      ADD_FAILURE() << "slot " << slot << " read but not held";
      return;
    }
    std::copy(it->second.Bytes.begin(), it->second.Bytes.end(), static_cast<uint8_t*>(image));
  }
  void ReadAndRelease(int64_t slot, void* image, uint8_t code) override {
    Read(slot, image, code);
    Release(slot, code);
  }
  void Release(int64_t slot, uint8_t code) override {
    auto it = held_.find(slot);
    if (it == held_.end() || it->second.Code != code) {
      ADD_FAILURE() << "slot " << slot << " released but not held";
      return;
    }
    held_.erase(it);
  }
  uint64_t GetInUse() override {
    uint64_t n = 0;
    for (const auto& [slot, page] : held_) n += page.Bytes.size();
    return n;
  }
  size_t Held() const { return held_.size(); }

 private:
  struct Page {
    uint8_t Code;
    std::vector<uint8_t> Bytes;
  };
  static size_t Bytes(uint8_t code) { return size_t{4096} << code; }
  std::map<int64_t, Page> held_;
  int64_t next_ = 1;
  bool made_;
};

}  // namespace qr::server_test
