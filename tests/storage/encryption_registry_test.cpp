/*
 * Registers two stub engine classes by name and checks lookup, creation, listing and refusal for
 * kinds 0 and 1. The registrations are shared state that outlives a test, so the fixture removes
 * both classes after each one. The stubs encrypt nothing; class name and section size show which
 * of them a lookup reached.
 */
#include "storage/qrsrEncryptionEngineBase.h"
#include "tests/storage/storage_test_util.h"
#include <gtest/gtest.h>

using namespace qr;
using namespace qr::test;

namespace {

class PlainEngine : public TqrBaseEncryptionEngine {
  QR_CLASS(PlainEngine, TqrBaseEncryptionEngine)
 public:
  using TqrBaseEncryptionEngine::TqrBaseEncryptionEngine;
  // Depends on the size code so that a test can see the argument arrive: code 2 gives 8 + 2 = 10.
  static uint32_t GetBlockOverhead(uint8_t sizeCode) { return 8u + sizeCode; }
  static uint32_t GetSectionSize() { return 24; }
  void Encrypt(const uint8_t*, uint8_t*, uint64_t, uint32_t) override {}
  void Decrypt(uint8_t*, uint32_t, uint64_t) override {}
};

class OtherEngine : public PlainEngine {
  QR_CLASS(OtherEngine, PlainEngine)
 public:
  using PlainEngine::PlainEngine;
  // Hides the inherited static rather than overriding it, so the 0 shows up only if the registry
  // asks the registered class itself.
  static uint32_t GetSectionSize() { return 0; }
};

struct EncryptionRegistries : ::testing::Test {
  void TearDown() override {
    // Also runs after tests that registered neither class, so unregistering an absent class has to
    // be harmless.
    UnregisterEncryptionEngine(qrEncryptionEngineClassOf<PlainEngine>());
    UnregisterEncryptionEngine(qrEncryptionEngineClassOf<OtherEngine>());
  }
};

}  // namespace

TEST_F(EncryptionRegistries, UnknownNamesAreRefused) {
  EqrBaseException e = CatchEngineError([] { CreateEncryptionEngine("nope", nullptr, 0, true, nullptr); });
  EXPECT_EQ(e.ErrorCode, 15503);
  EXPECT_EQ(e.ErrorMsg, "Unknown encryption engine: \"nope\"");
  // The empty name means a section size of 0 here, yet the block overhead lookup below refuses it.
  EXPECT_EQ(GetEncryptionSectionSize("", 0), 0u);
  EXPECT_EQ(CatchEngineError([] { GetEncryptionSectionSize("nope", 1); }).ErrorCode, 15503);
  EXPECT_EQ(CatchEngineError([] { GetEncryptionBlockOverhead("", 0, 0); }).ErrorCode, 15503);
  // The old entry must vanish: listing replaces the contents, and the empty name is listed even
  // with nothing registered.
  std::vector<std::string> list{"stale"};
  ListEncryptionEngines(list, 0);
  EXPECT_EQ(list, std::vector<std::string>{""});
}

TEST_F(EncryptionRegistries, EachKindHasItsOwnNames) {
  RegisterEncryptionEngine(qrEncryptionEngineClassOf<PlainEngine>(), "ux0pPdsccau", 0);
  RegisterEncryptionEngine(qrEncryptionEngineClassOf<OtherEngine>(), "ux0pPdsccau", 1);
  RegisterEncryptionEngine(qrEncryptionEngineClassOf<OtherEngine>(), "Alpha", 0);
  // Names clash within a kind regardless of case, even for a different class.
  EXPECT_THROW(RegisterEncryptionEngine(qrEncryptionEngineClassOf<OtherEngine>(), "UX0PPDSCCAU", 0), EListError);

  qrOwned<TqrBaseEncryptionEngine> user(CreateEncryptionEngine("UX0ppdsccau", nullptr, 0, true, nullptr));
  qrOwned<TqrBaseEncryptionEngine> server(CreateEncryptionEngine("ux0pPdsccau", nullptr, 1, true, nullptr));
  EXPECT_EQ(user->ClassName(), "PlainEngine");
  EXPECT_EQ(server->ClassName(), "OtherEngine");
  EXPECT_EQ(user->Kind, 0);
  EXPECT_EQ(GetEncryptionSectionSize("ux0pPdsccau", 0), 24u);
  EXPECT_EQ(GetEncryptionSectionSize("ux0pPdsccau", 1), 0u);
  EXPECT_EQ(GetEncryptionBlockOverhead("ux0pPdsccau", 0, 2), 10u);

  std::vector<std::string> list;
  ListEncryptionEngines(list, 0);
  // Sorted, not in registration order, and spelled as registered.
  EXPECT_EQ(list, (std::vector<std::string>{"", "Alpha", "ux0pPdsccau"}));

  // Unregistering a class removes it from both registries; an empty one is freed.
  UnregisterEncryptionEngine(qrEncryptionEngineClassOf<OtherEngine>());
  ListEncryptionEngines(list, 0);
  EXPECT_EQ(list, (std::vector<std::string>{"", "ux0pPdsccau"}));
  ListEncryptionEngines(list, 1);
  EXPECT_EQ(list, std::vector<std::string>{""});
  // Before the removal this same call returned 0; now the name is unknown for kind 1.
  EXPECT_EQ(CatchEngineError([] { GetEncryptionSectionSize("ux0pPdsccau", 1); }).ErrorCode, 15503);
}

TEST_F(EncryptionRegistries, TheBaseEngineCannotChangeItsKey) {
  PlainEngine e("x", 0, true, nullptr, nullptr);
  EXPECT_EQ(e.CheckUsedKey(nullptr), 0);
  EXPECT_EQ(e.GetUsedKey(), "");
  uint8_t section[48] = {};
  EXPECT_EQ(CatchEngineError([&] { e.ChangeKey(section, "new"); }).ErrorCode, 12289);
}
