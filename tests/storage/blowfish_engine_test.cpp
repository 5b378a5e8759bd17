/*
 * Checks a block cipher engine from the outside: what Encrypt writes, Decrypt must restore, and a
 * damaged block or a phrase that does not fit must end in a specific error code. The fixture
 * creates an engine over a 48-byte section, and other engines opened later on that same section
 * must read the first one's blocks. A section is therefore the only state two engines share, and
 * creation has to come before opening. The remaining tests cover key changes, engines without a
 * section, and use by several threads.
 */
#include "startup/engine_startup.h"
#include "storage/qrseEncryptionEngineBlowfishRC4.h"
#include "storage/qrsrFileHandling.h"
#include "storage/register_storage.h"
#include "storage/simulated_file_system.h"
#include "storage/system_file.h"
#include "tests/storage/storage_test_util.h"
#include <random>
#include <thread>
#include <gtest/gtest.h>

using namespace qr;
using namespace qr::test;

namespace {

using Engine = qrOwned<TqrBaseEncryptionEngine>;

// The registered engines, as a table file's header would name them.
struct BlowfishEngine : ::testing::Test {
  EngineStartup startup{Subsystem::Storage};

  // A new table's engine: formats section with the phrases given.
  Engine Create(std::vector<uint8_t>& section, const TqrPassPhrases* keys, uint8_t kind = 0) {
    // Starts from 48 zero bytes, the size GetEncryptionSectionSize reports for this engine.
    // Creation fills them in, so the vector must be kept and handed unchanged to Open; calling
    // Create again on it discards the earlier contents.
    section.assign(48, 0);
    return Engine(CreateEncryptionEngine("ux0pPdsccau", keys, kind, true, section.data()));
  }
  Engine Open(std::vector<uint8_t>& section, const TqrPassPhrases* keys, uint8_t kind = 0) {
    return Engine(CreateEncryptionEngine("ux0pPdsccau", keys, kind, false, section.data()));
  }
  // Turns an attempt to open into its error code, so a refusal can be compared with a number. The
  // engine, if one is made, is a temporary that goes at once.
  int32_t OpenCode(std::vector<uint8_t>& section, const TqrPassPhrases* keys, uint8_t kind = 0) {
    return CatchEngineError([&] { Open(section, keys, kind); }).ErrorCode;
  }

  // Draws one value per byte from the caller's generator, so a fixed seed gives the same blocks in
  // every run.
  std::vector<uint8_t> RandomBlock(std::mt19937& rng, uint32_t size) {
    std::vector<uint8_t> b(size);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  }
};

}  // namespace

TEST_F(BlowfishEngine, ThousandRandomBlocksRoundTrip) {
  std::vector<uint8_t> section;
  TqrPassPhrases keys{"secret"};
  Engine writer = Create(section, &keys);
  Engine reader = Open(section, &keys);  // another engine, same section
  std::mt19937 rng(7);
  for (int i = 0; i < 1000; ++i) {
    uint32_t size = qrBlockSize(static_cast<uint8_t>(rng() % 3));
    std::vector<uint8_t> plain = RandomBlock(rng, size), cipher(size);
    // Encrypt takes the position before the size, Decrypt the size before the position. Both are
    // integers, so swapped arguments would compile. The same position must be given to both calls.
    writer->Encrypt(plain.data(), cipher.data(), uint64_t(i) * size, size);
    ASSERT_NE(std::memcmp(cipher.data(), plain.data(), 64), 0);
    reader->Decrypt(cipher.data(), size, uint64_t(i) * size);
    // The last 16 bytes are left out because the engine puts its IV and check value there; a
    // 4096-byte block carries 4080 bytes of content.
    ASSERT_EQ(std::memcmp(cipher.data(), plain.data(), size - 16), 0) << "block " << i;
  }
}

TEST_F(BlowfishEngine, EqualBlocksEncryptDifferently) {
  std::vector<uint8_t> section;
  Engine e = Create(section, nullptr);
  std::vector<uint8_t> plain(4096, 0x42), a(4096), b(4096);
  e->Encrypt(plain.data(), a.data(), 4096, 4096);
  // Same plain text, same position, same engine: only the IV can make the two images differ.
  e->Encrypt(plain.data(), b.data(), 4096, 4096);
  EXPECT_NE(std::memcmp(a.data() + 4080, b.data() + 4080, 8), 0) << "the IV repeated";
  size_t same = 0;
  for (size_t i = 0; i < 4080; ++i) same += a[i] == b[i];
  // Unrelated images still agree by chance in about one byte of 256, here 4080 / 256 or roughly
  // 16. The limit of 100 leaves ample room for that, yet a repeated key stream would give 4080.
  EXPECT_LT(same, 100u);
  // Equal 8-byte blocks inside one image differ too.
  EXPECT_NE(std::memcmp(a.data(), a.data() + 8, 8), 0);
}

TEST_F(BlowfishEngine, AnyFlippedByteIsDetected) {
  std::vector<uint8_t> section;
  Engine e = Create(section, nullptr);
  std::mt19937 rng(3);
  std::vector<uint8_t> plain = RandomBlock(rng, 4096), sealed(4096);
  e->Encrypt(plain.data(), sealed.data(), 8192, 4096);
  // For a 4096-byte block the body is bytes 0 to 4079, the IV 4080 to 4087 and the check value
  // 4088 to 4095. The list takes the first and last byte of each part and one from the middle of
  // the body.
  for (size_t at : {0ul, 1000ul, 4079ul, 4080ul, 4087ul, 4088ul, 4095ul}) {  // body, IV, check value
    // Decrypt works in place, so every round damages a new copy; otherwise the flips would add up.
    std::vector<uint8_t> damaged = sealed;
    damaged[at] ^= 0x01;
    EqrBaseException x = CatchEngineError([&] { e->Decrypt(damaged.data(), 4096, 8192); });
    EXPECT_EQ(x.ErrorCode, 8962) << "byte " << at;
  }
  std::vector<uint8_t> intact = sealed;
  e->Decrypt(intact.data(), 4096, 8192);  // the pool survived the failures
  EXPECT_EQ(std::memcmp(intact.data(), plain.data(), 4080), 0);
}

TEST_F(BlowfishEngine, PassPhrasesDecideWhoOpensATable) {
  std::vector<uint8_t> withPassword, without;
  TqrPassPhrases secret{"secret"}, several{"a", "secret", "b"}, wrong{"wrong1", "wrong2"};
  Create(withPassword, &secret);
  Create(without, nullptr);

  // The matching phrase stands second of three, so the engine has to go through the list, and
  // GetUsedKey must name the one that fitted.
  Engine e = Open(withPassword, &several);
  EXPECT_EQ(e->GetUsedKey(), "secret");
  EXPECT_EQ(OpenCode(withPassword, &wrong), 10015);
  EXPECT_EQ(OpenCode(withPassword, nullptr), 10015);
  // A table made without a password opens without one, and despite wrong ones.
  EXPECT_EQ(Open(without, nullptr)->GetUsedKey(), "");
  EXPECT_EQ(Open(without, &wrong)->GetUsedKey(), "");
  // The server engine's default phrase is another one.
  EXPECT_EQ(OpenCode(without, nullptr, 1), 10015);

  TqrPassPhrases two{"x", "y"};
  std::vector<uint8_t> s;
  // Opening may try several phrases, but creation has to settle on a single one, so two are
  // refused with 9986.
  EqrBaseException x = CatchEngineError([&] { Create(s, &two); });
  EXPECT_EQ(x.ErrorCode, 9986);
  EXPECT_EQ(x.ErrorMsg, "More then one key specified when creating new table");
}

TEST_F(BlowfishEngine, CheckUsedKeyLetsOnlyHoldersOfThePhraseIn) {
  std::vector<uint8_t> withPassword, without;
  TqrPassPhrases secret{"secret"}, other{"other"}, both{"other", "secret"};
  Engine e = Create(withPassword, &secret);
  // CheckUsedKey returns its verdict as a code, 0 or 10015, where opening a table throws. For a
  // list it is enough that one phrase matches.
  EXPECT_EQ(e->CheckUsedKey(&secret), 0);
  EXPECT_EQ(e->CheckUsedKey(&both), 0);
  EXPECT_EQ(e->CheckUsedKey(&other), 10015);
  EXPECT_EQ(e->CheckUsedKey(nullptr), 10015);
  TqrPassPhrases upper{"SECRET"};
  EXPECT_EQ(e->CheckUsedKey(&upper), 10015);  // exact comparison
  Engine d = Create(without, nullptr);
  // A table made without a phrase has nothing to ask for, so a foreign phrase passes as well as
  // none.
  EXPECT_EQ(d->CheckUsedKey(&other), 0);
  EXPECT_EQ(d->CheckUsedKey(nullptr), 0);
}

// Writes eight blocks under one phrase, changes the phrase, then reads them back through a new
// file object and a new engine. This works only if the key of the blocks does not depend on the
// phrase: ChangeKey rewrites the section and leaves the file as it is.
TEST_F(BlowfishEngine, ChangingTheKeyKeepsTheBlocksAndOnlyTheNewPhraseOpens) {
  auto fs = std::make_shared<SimulatedFileSystem>();
  auto previous = qrSetFileSystem(fs);
  std::vector<uint8_t> section;
  TqrPassPhrases oldKey{"old"}, newKey{"new"};
  std::string before;
  std::vector<std::unique_ptr<TestBlock>> blocks;
  {
    qrOwned<TqrSystemFile> f(static_cast<TqrSystemFile*>(qrCreateFileObject(true, "/db/t.dat", nullptr)));
    f->Open(2, 0, true, false);
    f->EncryptionEngine = Create(section, &oldKey);
    for (uint32_t n = 0; n < 8; ++n) {
      // The file gets a bare pointer, so the vector has to keep the blocks alive until they are
      // written. It stands outside the inner scope because their images are compared again after
      // reopening.
      blocks.push_back(std::make_unique<TestBlock>(n, 4096, static_cast<uint8_t>(n)));
      f->AddPendingBlock(blocks.back().get());
    }
    f->PrepareWrite();
    f->WritePending(true);
    // A copy, not a reference, so that the comparison after ChangeKey is against the bytes as
    // first written.
    before = *fs->Contents("/db/t.dat");
    std::vector<uint8_t> oldSection = section;
    f->EncryptionEngine->ChangeKey(section.data(), "new");
    EXPECT_NE(section, oldSection);
    EXPECT_EQ(f->EncryptionEngine->GetUsedKey(), "new");
    EXPECT_EQ(*fs->Contents("/db/t.dat"), before);  // no data block touched
  }
  EXPECT_EQ(OpenCode(section, &oldKey), 10015);
  EXPECT_EQ(OpenCode(section, nullptr), 10015);
  {
    qrOwned<TqrSystemFile> f(static_cast<TqrSystemFile*>(qrCreateFileObject(true, "/db/t.dat", nullptr)));
    f->Open(0, 1, false, false);
    f->EncryptionEngine = Open(section, &newKey);
    std::vector<uint8_t> image(4096);
    for (uint32_t n = 0; n < 8; ++n) {
      f->LoadCacheBlock(n, image.data());
      EXPECT_EQ(std::memcmp(image.data(), blocks[n]->image.data(), 4080), 0) << "block " << n;
    }
    EXPECT_EQ(before.substr(0, 4), "TEST");            // the header is in clear
    // Offset 4096 is where block 1 begins, the first one after the header block.
    EXPECT_NE(before.substr(4096, 4), "TEST");         // data blocks are not
  }
  // Back to the default phrase: opens without a password.
  Engine e = Open(section, &newKey);
  e->ChangeKey(section.data(), "");
  EXPECT_EQ(e->GetUsedKey(), "");
  EXPECT_EQ(Open(section, nullptr)->GetUsedKey(), "");
  // The file system set at the start is replaced for the whole program, so the previous one goes
  // back for the tests that follow.
  qrSetFileSystem(previous);
}

TEST_F(BlowfishEngine, WithoutASectionTheDefaultPhraseIsTheBlockKey) {
  Engine a(CreateEncryptionEngine("ux0pPdsccau", nullptr, 0, false, nullptr));
  Engine b(CreateEncryptionEngine("ux0pPdsccau", nullptr, 0, false, nullptr));
  Engine server(CreateEncryptionEngine("ux0pPdsccau", nullptr, 1, false, nullptr));
  std::vector<uint8_t> plain(4096, 9), sealed(4096);
  a->Encrypt(plain.data(), sealed.data(), 4096, 4096);
  // The sealed image is needed twice, and decrypting in place would destroy it before the server
  // engine gets its turn.
  std::vector<uint8_t> copy = sealed;
  b->Decrypt(copy.data(), 4096, 4096);
  EXPECT_EQ(std::memcmp(copy.data(), plain.data(), 4080), 0);
  EXPECT_EQ(CatchEngineError([&] { server->Decrypt(sealed.data(), 4096, 4096); }).ErrorCode, 8962);
}

// Without a section the block key is the default phrase, which a section
// cannot hold: sealing anything there would orphan every block written so far.
TEST_F(BlowfishEngine, ChangingTheKeyWithoutASectionIsRefusedAndKeepsTheBlocksReadable) {
  Engine e(CreateEncryptionEngine("ux0pPdsccau", nullptr, 0, false, nullptr));
  std::vector<uint8_t> plain(4096, 7), sealed(4096);
  e->Encrypt(plain.data(), sealed.data(), 4096, 4096);
  // The 0xAB filling makes a partial write visible: after the refusal all 48 bytes must still hold
  // it.
  std::vector<uint8_t> section(48, 0xAB);
  EXPECT_EQ(CatchEngineError([&] { e->ChangeKey(section.data(), "new"); }).ErrorCode, 12289);
  EXPECT_EQ(section, std::vector<uint8_t>(48, 0xAB));
  EXPECT_EQ(e->GetUsedKey(), "");
  Engine reopened(CreateEncryptionEngine("ux0pPdsccau", nullptr, 0, false, nullptr));
  reopened->Decrypt(sealed.data(), 4096, 4096);
  EXPECT_EQ(std::memcmp(sealed.data(), plain.data(), 4080), 0);
}

TEST_F(BlowfishEngine, RegisteredUnderOneNameInBothRegistries) {
  EXPECT_EQ(GetEncryptionSectionSize("ux0pPdsccau", 0), 48u);
  EXPECT_EQ(GetEncryptionSectionSize("ux0pPdsccau", 1), 48u);
  // These 16 bytes are the reason the tests compare only 4096 - 16 = 4080 bytes of a block.
  EXPECT_EQ(GetEncryptionBlockOverhead("ux0pPdsccau", 0, 4), 16u);
  std::vector<uint8_t> s;
  // The same name leads to two classes; the kind selects between them, 0 for the user engine and 1
  // for the server engine.
  EXPECT_EQ(Create(s, nullptr, 0)->ClassName(), "TqrUserBlowfishRC4EncryptionEngine");
  EXPECT_EQ(Create(s, nullptr, 1)->ClassName(), "TqrServerBlowfishRC4EncryptionEngine");
  TqrUserBlowfishRC4EncryptionEngine user("u", 0, false, nullptr, nullptr);
  TqrServerBlowfishRC4EncryptionEngine server("s", 1, false, nullptr, nullptr);
  EXPECT_EQ(user.GetDefaultKey().size(), 64u);
  EXPECT_EQ(server.GetDefaultKey().size(), 64u);
  EXPECT_NE(user.GetDefaultKey(), server.GetDefaultKey());
}

// Four threads share one engine and make 50 round trips each, 200 in all. Buffers and generators
// belong to the thread, so the engine is the only thing under contention besides the atomic
// counter.
TEST_F(BlowfishEngine, SeveralThreadsEncryptAndDecryptAtOnce) {
  std::vector<uint8_t> section;
  Engine e = Create(section, nullptr);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 50; ++i) {
        std::vector<uint8_t> plain(4096), sealed(4096);
        for (auto& x : plain) x = static_cast<uint8_t>(rng());
        e->Encrypt(plain.data(), sealed.data(), 4096, 4096);
        e->Decrypt(sealed.data(), 4096, 4096);
        if (std::memcmp(sealed.data(), plain.data(), 4080) != 0) ++failures;
      }
    });
  }
  // The lambdas hold references to the engine and the counter, so all threads must end before the
  // count is read and these locals go.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}
