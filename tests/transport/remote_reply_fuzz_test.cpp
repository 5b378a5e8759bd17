// The remote engine against a rogue server: the real command handler answers
// on 127.0.0.1, and its transport mutates each reply on the way out (bodies
// cut or grown, bytes, lengths and counts changed, the code or the message
// number replaced).  Every contract call of the client must end in a result
// code, without a crash, a read outside a reply (AddressSanitizer) or an
// allocation the reply did not pay for.
#include "contract/qrsrTimeoutHandling.h"
#include "dictionary/can_expression.h"
#include "dictionary/index_descriptors.h"
#include "dictionary/qrsdDataDictionary.h"
#include "dictionary/qrsdFilterEngineSimpleExpression.h"
#include "dictionary/qrsdKeyEngineBase.h"
#include "dictionary/table_descriptors.h"
#include "foundation/little_endian.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllErrors.h"
#include "memory_engine/memory_engine.h"
#include "startup/engine_startup.h"
#include "tests/support/fuzz_scale.h"
#include "tests/transport/remote_pair.h"
#include "transport/handler/qrchCommandHandler.h"
#include "transport/media/qrtwWinsockTransport.h"
#include "transport/remote/qrreRemoteServerEngine.h"
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

using namespace qr;

// Replies of the session, database, cursor and statement messages are
// mutated with one chance in `odds`; logins and closes pass unchanged, so a
// run keeps its objects.
class MutatingServer : public TqrWinsockTransport {
 public:
  std::atomic<bool> mutate{false};
  std::atomic<uint32_t> odds{2};
  std::atomic<uint64_t> mutated{0};
  void Seed(uint32_t seed) {
    std::lock_guard<std::mutex> g(lock_);
    rng_.seed(seed);
  }
  // When set, the body of every batch reply (0x381) is replaced by it.
  std::optional<std::vector<uint8_t>> batchReply;
  void ReplyToRequest(uint32_t msgId, int32_t errorCode, const void* data, uint32_t length) override {
    const auto* p = static_cast<const uint8_t*>(data);
    std::vector<uint8_t> body(p, p + length);
    if (batchReply && msgId == 0x381) body = *batchReply;
    const bool closing = (msgId & 0xFF) == 0xFF && msgId != qrCompoundMessageId;
    if (mutate && !closing) {
      std::lock_guard<std::mutex> g(lock_);
      if (rng_() % odds == 0) {
        ++mutated;
        switch (rng_() % 7) {
          case 0: body.resize(body.empty() ? 0 : rng_() % body.size()); break;
          case 1:
            for (int i = 0; i < 3 && !body.empty(); ++i) body[rng_() % body.size()] = static_cast<uint8_t>(rng_());
            break;
          case 2:  // a length or count far off
            if (body.size() >= 4) qrPutLE32(body.data() + rng_() % (body.size() - 3), 0x7FFFFFF0u - rng_() % 64);
            break;
          case 3: body.insert(body.end(), 1 + rng_() % 9, static_cast<uint8_t>(rng_())); break;
          case 4: msgId = static_cast<uint32_t>(rng_() % 0x1000); break;
          case 5: msgId = qrCompoundMessageId; break;
          default: errorCode = errorCode == 0 ? qrErrInvalidParameter : 0; break;
        }
      }
    }
    TqrWinsockTransport::ReplyToRequest(msgId, errorCode, body.empty() ? nullptr : body.data(),
                                        static_cast<uint32_t>(body.size()));
  }

 private:
  std::mutex lock_;
  std::mt19937 rng_{1};
};

// The dictionary's classes and the key engines are there for the tables
// the rounds build.
struct RemoteReplyFuzz : test::RemotePair<MutatingServer> {
  EngineStartup startup_{Subsystem::Dictionary};
};

// One round: a session, a table with a BLOB field, a cursor and a statement,
// then a run of operations whose replies may come back mutated.  Objects the
// round could make are freed at its end whatever the codes were.
TEST_F(RemoteReplyFuzz, MutatedRepliesEndInCodes) {
  const int rounds = test::FuzzRounds(12);
  std::vector<int32_t> codes;
  for (int round = 0; round < rounds; ++round) {
    server.mutate = false;
    TqrAbstractSession* s = nullptr;
    ASSERT_EQ(remote->SessionOpen(s, "alice", "pw", "", 5000), 0);
    TqrAbstractDatabase* db = nullptr;
    ASSERT_EQ(s->DatabaseOpen(db, "Path", "/mem/f" + std::to_string(round), nullptr, omReadWrite, smShared, 0), 0);
    ASSERT_EQ(test::BuildIdNameTable(db, "T"), 0);
    TqrAbstractCursor* cur = nullptr;
    ASSERT_EQ(db->CursorOpen(cur, "T", "", omReadWrite, smShared, 5000, false), 0);
    TqrFieldsDescriptor* fields = cur->GetTableDescriptor()->GetFieldsDescriptor();
    const size_t L = static_cast<size_t>(fields->GetRecordLength());
    auto row = [&](int32_t id) {
      std::vector<uint8_t> r(L, 0);
      fields->InitRecord(r.data());
      fields->SetFieldFromVariant(r.data(), 0, Variant(id));
      return r;
    };
    for (int32_t id = 1; id <= 5; ++id) ASSERT_EQ(cur->RecordInsert(qrltNoLock, row(id).data()), 0);

    server.Seed(static_cast<uint32_t>(round) * 7919u + 1);
    server.odds = 1 + static_cast<uint32_t>(round % 3);
    server.mutate = true;
    std::vector<uint8_t> rec(L), mark(256);
    qrOwned<TqrMemoryStream> stream(create<TqrMemoryStream>());
    std::vector<TqrAbstractServerObject*> made;
    auto keep = [&](int32_t code) { codes.push_back(code); };
    for (int step = 0; step < 6; ++step) {
      keep(cur->SetToBegin());
      keep(cur->RecordGetNext(qrltNoLock, rec.data()));
      keep(cur->GetBookmark(nullptr, mark.data()));
      keep(cur->RecordInsert(qrltNoLock, row(100 + step + 10 * round).data()));
      keep(cur->RecordGet(qrltNoLock, rec.data()));
      std::vector<uint8_t> key = row(3);
      keep(cur->RecordGetForKey(0, 0, false, key.data(), rec.data(), true, true));
      keep(cur->RangeSet(0, 0, false, row(2).data(), true, 0, 0, false, row(4).data(), true));
      keep(cur->SetToBegin());
      int64_t n = 0;
      keep(cur->GetRecordCount(n));
      keep(cur->RecNoGet(n, false));
      keep(cur->RecordGetBatch(4096, 0, stream.get(), -1, true));
      uint64_t blob = 0;
      keep(cur->BlobCreate(-1, blob));
      keep(cur->BlobWrite(-1, blob, 0, 5, "hello"));
      keep(cur->BlobRead(-1, blob, 0, 5, stream.get(), false));
      keep(cur->BlobGetLength(-1, blob, n, false));
      TqrStrings list;
      keep(cur->TableStreamGetList(list));
      keep(db->TableGetList(list));
      std::string value;
      keep(cur->OptionGet("X", value));
      keep(s->AliasGetPath("NONE", value));
      TqrFilterHandle filter = 0;
      TqrCanExprBuilder b;
      keep(cur->FilterAddSimpleExpression(b.Build(b.Compare(canGT, false, 0, b.Field(1, "Id"), b.Int32(2))), filter));
      keep(cur->FilterRemove(0));
      TqrAbstractCursor* copy = nullptr;
      keep(cur->Duplicate(omReadOnly, copy));
      if (copy) made.push_back(copy);
      TqrAbstractStatement* st = nullptr;
      keep(db->StatementAlloc(st, 3000));
      if (st) {
        made.push_back(st);
        keep(st->Prepare(0, u"select * from T", stream.get()));
        TqrAbstractCursor* rs = nullptr;
        keep(st->Exec(&rs, omReadOnly, stream.get()));
        if (rs) made.push_back(rs);
        TqrSqlParamList params = {{"P", 3, 3, {1, 2, 3}}};
        keep(st->SetParams(params, stream.get()));
        keep(st->GetParams(params, stream.get()));
      }
      uint8_t stage = 0;
      TqrSqlParamList params = {{"Q", 3, 3, {4}}};
      TqrAbstractCursor* dc = nullptr;
      keep(db->StatementExecDirect(3000, 0, u"select * from T", stream.get(), params, stream.get(), &dc, omReadOnly,
                                   stream.get(), stream.get(), stage));
      EXPECT_LE(stage, 5);
      if (dc) made.push_back(dc);
      TqrAbstractTaskInfo* task = nullptr;
      keep(cur->GetRecordCountAsync(task));
      if (task) {
        bool done = false;
        TqrTaskStatus status;
        keep(task->GetStatus(done, status));
        made.push_back(task);
      }
    }
    server.mutate = false;
    for (auto it = made.rbegin(); it != made.rend(); ++it) TqrAbstractServerObject::SafeFree(*it);
    TqrAbstractServerObject::SafeFree(s);
  }
  EXPECT_GT(server.mutated.load(), 0u);
  // Some calls must have been refused and some must have gone through.
  EXPECT_NE(std::count(codes.begin(), codes.end(), 0), 0);
  EXPECT_NE(std::count_if(codes.begin(), codes.end(), [](int32_t c) { return c != 0; }), 0);
}

// Batches whose count or entry lengths do not match the reply are refused
// as a broken reply (11276) before the caller walks them; the batches the
// server may legally send (one cut short by a failed read keeps the length
// word of its unread entry) pass whole.
TEST_F(RemoteReplyFuzz, BatchRepliesAreCheckedAgainstTheirLength) {
  TqrAbstractSession* s = nullptr;
  ASSERT_EQ(remote->SessionOpen(s, "alice", "pw", "", 5000), 0);
  TqrAbstractDatabase* db = nullptr;
  ASSERT_EQ(s->DatabaseOpen(db, "Path", "/mem/batch", nullptr, omReadWrite, smShared, 0), 0);
  qrOwned<TqrDataDictionary> dict(qrNewDataDictionary());
  dict->GetFieldsDescriptor()->AddField("Id", "", TqrFieldType::qrtInt32, 0, 0, false);
  ASSERT_EQ(db->TableBuild(false, "T", "", dict.get(), tsPersistent, false), 0);
  TqrAbstractCursor* cur = nullptr;
  ASSERT_EQ(db->CursorOpen(cur, "T", "", omReadWrite, smShared, 5000, false), 0);
  auto le = [](std::vector<uint8_t> b, std::initializer_list<uint32_t> words) {
    for (uint32_t w : words) {
      const size_t at = b.size();
      b.resize(at + 4);
      qrPutLE32(b.data() + at, w);
    }
    return b;
  };
  const uint32_t end = static_cast<uint32_t>(qrErrEndOfTable);
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
    int32_t code;
  };
  const std::vector<Case> cases = {
      {"two entries of 4 bytes", le({}, {end, 2, 4, 7, 4, 8}), 0},
      {"no entry", le({}, {end, 0}), 0},
      {"cut short, the unread entry's length word kept", le({}, {end, 1, 4, 7, 4}), 0},
      {"shorter than status and count", {1, 0, 0, 0, 0}, qrErrLostConnection},
      {"count beyond the entries", le({}, {end, 3, 4, 7}), qrErrLostConnection},
      {"count far beyond the reply", le({}, {0, 0x7FFFFFF0u}), qrErrLostConnection},
      {"entry length past the end", le({}, {0, 1, 0x7FFFFFF0u, 7}), qrErrLostConnection},
      {"bytes after the last entry", le({}, {0, 1, 4, 7, 9}), qrErrLostConnection},
      {"a kept length word without a failed read", le({}, {0, 1, 4, 7, 4}), qrErrLostConnection},
  };
  qrOwned<TqrMemoryStream> stream(create<TqrMemoryStream>());
  for (const Case& c : cases) {
    server.batchReply = c.body;
    EXPECT_EQ(cur->RecordGetBatch(4096, 0, stream.get(), -1, true), c.code) << c.what;
    if (c.code == 0) {
      ASSERT_EQ(stream->GetSize(), int64_t(c.body.size())) << c.what;
      EXPECT_EQ(std::memcmp(stream->Memory(), c.body.data(), c.body.size()), 0) << c.what;
    }
  }
  server.batchReply.reset();
  TqrAbstractServerObject::SafeFree(cur);
  TqrAbstractServerObject::SafeFree(db);
  TqrAbstractServerObject::SafeFree(s);
}

}  // namespace
