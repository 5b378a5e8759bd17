// A program built with operator new and delete replaced by the engine's
// table: blocks made before the switch stay the heap's and are freed there,
// later ones are the engine's.
#include "foundation/qrmmItemManager.h"
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>

using namespace qr::mm;

namespace {

// Made by the first initialiser of the program, before the switch.
struct Early {
  std::string* Text = new std::string(100, 'e');
  std::vector<char>* Big = new std::vector<char>(100000, 'E');
};
__attribute__((init_priority(101))) Early gEarly;

TEST(ReplacedNew, BlocksGoBackToTheAllocatorThatMadeThem) {
  EXPECT_FALSE(qrItemOwns(gEarly.Text)) << "made on the heap before the switch";
  EXPECT_FALSE(qrItemOwns(gEarly.Big->data()));
  const int64_t allocated = qrItemStatistics().Allocated.load();
  {
    auto late = std::make_unique<std::string>(100, 'l');
    std::vector<char> big(100000, 'b');
    EXPECT_TRUE(qrItemOwns(late.get())) << "made by the engine after the switch";
    EXPECT_TRUE(qrItemOwns(late->data()));
    EXPECT_NE(qrLargeTrailerOf(big.data()), nullptr) << "a large block of the engine";
    EXPECT_GT(qrItemStatistics().Allocated.load(), allocated);
    big.resize(300000, 'c');  // moved by the vector: a new block, the old one deleted
    EXPECT_EQ(big[0], 'b');
    EXPECT_EQ(big[299999], 'c');
  }
  EXPECT_EQ(qrItemStatistics().Allocated.load(), allocated);
  // Heap blocks freed after the switch: the heap would abort on an engine block
  // and the engine would refuse a heap block.
  EXPECT_EQ(*gEarly.Text, std::string(100, 'e'));
  delete gEarly.Text;
  delete gEarly.Big;
  gEarly.Text = nullptr;
  gEarly.Big = nullptr;
  auto* aligned = new (std::align_val_t(256)) char[1000];
  EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % 256, 0u) << "over-aligned requests stay on the heap";
  ::operator delete[](aligned, std::align_val_t(256));
}

}  // namespace
