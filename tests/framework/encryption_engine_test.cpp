// The application's table encryption engine: one XOR with a fixed key byte,
// found by its name in the user-engine list once the engine has started.
#include "foundation/qrllExceptions.h"
#include "framework/vxEncryptionEngine.h"
#include "startup/engine_startup.h"
#include "storage/qrsrEncryptionEngineBase.h"
#include "tests/support/engine_errors.h"
#include <vector>
#include <gtest/gtest.h>

namespace {

using EnginePtr = qr::qrOwned<qr::TqrBaseEncryptionEngine>;

// The startup member brings the engine up before each test body and takes it down after it. An
// engine held as a local of the body is therefore released while the engine is still running. Keep
// owners out of the fixture's members unless they are declared after startup.
class TableEncryption : public ::testing::Test {
 protected:
  EnginePtr Engine() { return EnginePtr(qr::CreateEncryptionEngine("WrenCrypt", nullptr, 0, true, nullptr)); }
  qr::EngineStartup startup{qr::Subsystem::AppEncryption};
};

TEST_F(TableEncryption, EveryByteIsXoredWithTheKeyAndBack) {
  EnginePtr engine = Engine();
  const uint8_t k = vx::kTableKeyByte;
  // A byte equal to the key becomes 0, a 0 becomes the key.
  const std::vector<uint8_t> plain = {0x00, k, 0xFF, 'A', static_cast<uint8_t>(k ^ 0xFF)};
  // XOR with k byte by byte: 0 ^ k is k, k ^ k is 0, and (k ^ 0xFF) ^ k leaves 0xFF.
  const std::vector<uint8_t> expected = {k, 0x00, static_cast<uint8_t>(0xFF ^ k), static_cast<uint8_t>('A' ^ k), 0xFF};
  // One byte longer than the input; the 0x5C at the end shows whether Encrypt respects the length.
  std::vector<uint8_t> out(plain.size() + 1, 0x5C);
  engine->Encrypt(plain.data(), out.data(), 8192, static_cast<uint32_t>(plain.size()));
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end() - 1), expected);
  EXPECT_EQ(out.back(), 0x5C) << "a byte past the given length was written";
  // Decrypt works in place and takes the length before the 8192, while Encrypt takes it last. Both
  // are integers, so swapped arguments would still compile.
  engine->Decrypt(out.data(), static_cast<uint32_t>(plain.size()), 8192);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end() - 1), plain);

  // A whole block of every byte value round-trips, wherever it lies.
  std::vector<uint8_t> block(4096), copy(4096);
  // 7 is odd, so i * 7 modulo 256 runs through all 256 values before repeating, 16 times in 4096
  // bytes.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7);
  engine->Encrypt(block.data(), copy.data(), 40960, 4096);
  // Without this check an engine that merely copied the bytes would pass the round trip.
  EXPECT_NE(copy, block);
  engine->Decrypt(copy.data(), 4096, 40960);
  EXPECT_EQ(copy, block);
}

TEST_F(TableEncryption, LengthZeroLeavesTheBufferAlone) {
  EnginePtr engine = Engine();
  std::vector<uint8_t> in = {1, 2, 3}, out = {9, 9, 9};
  engine->Encrypt(in.data(), out.data(), 0, 0);
  engine->Decrypt(in.data(), 0, 0);
  EXPECT_EQ(out, (std::vector<uint8_t>{9, 9, 9}));
  EXPECT_EQ(in, (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(TableEncryption, RegisteredInTheUserListOnlyWithoutOverheadOrSection) {
  EnginePtr engine = Engine();
  EXPECT_EQ(engine->ClassName(), "TvxQRUserEncryptionEngine");
  EXPECT_TRUE(engine->InheritsFrom(vx::TvxQREncryptionEngine::StaticClass()));
  EXPECT_EQ(engine->Name, "WrenCrypt");
  EXPECT_EQ(engine->Kind, 0);
  EXPECT_EQ(qr::GetEncryptionBlockOverhead("wrencrypt", 0, 1), 0u);
  EXPECT_EQ(qr::GetEncryptionSectionSize("WrenCrypt", 0), 0u);
  // Same call as Engine() except for kind 1 instead of 0, which must be refused although the name
  // is known.
  qr::test::ExpectError([] { EnginePtr(qr::CreateEncryptionEngine("WrenCrypt", nullptr, 1, true, nullptr)); },
                        qr::qrErrUnsupportedEngine);
}

// Uses TEST rather than the fixture, so no startup is alive here. The inner scope starts and stops
// the engine first, which proves that stopping removes the name.
TEST(TableEncryptionStopped, UnknownOnceTheEngineStops) {
  { qr::EngineStartup startup{qr::Subsystem::AppEncryption}; }
  qr::test::ExpectError([] { EnginePtr(qr::CreateEncryptionEngine("WrenCrypt", nullptr, 0, false, nullptr)); },
                        qr::qrErrUnsupportedEngine);
}

}  // namespace
