#include "foundation/request_reply.h"
#include <gtest/gtest.h>

using namespace qr;

namespace {

// A server side that echoes the request's first integer doubled, and records
// what it was given.
struct Echo {
  int32_t lastMessage = 0;
  int64_t lastRequestSize = -1;
  bool hadReply = false;
  int32_t operator()(int32_t id, TqrMemoryStream* request, TStream*& reply) {
    lastMessage = id;
    lastRequestSize = request->GetSize();
    hadReply = reply != nullptr;
    if (!reply) return 7;
    request->SetPosition(0);
    qrOwned<TqrReader> r(create<TqrReader>(request));
    int32_t v = r->ReadInteger();
    qrOwned<TqrWriter> w(create<TqrWriter>(reply));
    w->WriteInteger(v * 2);
    w.reset();
    reply->SetPosition(0);  // the reply is read from where the operation leaves it
    return 0;
  }
};

}  // namespace

TEST(RequestWriter, ExecuteFlushesRunsAndWrapsTheReply) {
  Echo echo;
  qrOwned<TqrRequestWriter> w(create<TqrRequestWriter>(std::ref(echo)));
  w->WriteInteger(21);
  TqrReplyReader* reply = nullptr;
  EXPECT_EQ(w->Execute(1234, reply), 0);
  EXPECT_EQ(echo.lastMessage, 1234);
  EXPECT_EQ(echo.lastRequestSize, 2) << "the buffer was flushed before the call";
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->ReadInteger(), 42);
  EXPECT_EQ(w->ReplyReader(), reply) << "still owned by the writer";

  // A second Execute while the reader is held breaks the one-request rule.
  TqrReplyReader* again = nullptr;
  EXPECT_THROW(w->Execute(1, again), EAssertionFailed);

  qrOwned<TqrReplyReader> taken(w->ExtractReplyReader());
  EXPECT_EQ(taken.get(), reply);
  EXPECT_EQ(w->ReplyReader(), nullptr);
  EXPECT_EQ(w->Execute(5, again), 0);
  EXPECT_NE(again, nullptr);  // freed with the writer
}

TEST(RequestWriter, ExecuteNoReplyPassesNoStream) {
  Echo echo;
  qrOwned<TqrRequestWriter> w(create<TqrRequestWriter>(std::ref(echo)));
  w->WriteString("x");
  EXPECT_EQ(w->ExecuteNoReply(9), 7);
  EXPECT_FALSE(echo.hadReply);
  EXPECT_EQ(echo.lastRequestSize, 3);
}

TEST(RequestWriter, ReplacedOrMissingReplyStreams) {
  // The operation may hand back a stream of its own (freeing the given one)
  // or none at all; a missing reply reads as an empty stream.
  int32_t calls = 0;
  auto op = [&](int32_t, TqrMemoryStream*, TStream*& reply) -> int32_t {
    qrFreeAndNil(reply);
    if (++calls == 1) {
      auto* s = create<TqrMemoryStream>();
      qrOwned<TqrWriter> w(create<TqrWriter>(s));
      w->WriteBoolean(true);
      w.reset();
      s->SetPosition(0);
      reply = s;
    }
    return 0;
  };
  qrOwned<TqrRequestWriter> w(create<TqrRequestWriter>(op));
  TqrReplyReader* reply = nullptr;
  w->Execute(1, reply);
  EXPECT_TRUE(reply->ReadBoolean());
  qrOwned<TqrReplyReader> first(w->ExtractReplyReader());
  w->Execute(2, reply);
  EXPECT_THROW(reply->ReadValue(), EReadError);
}

TEST(RequestWriter, FailingOperationLeavesNoReply) {
  auto op = [](int32_t, TqrMemoryStream*, TStream*&) -> int32_t { throw EAbort("stop"); };
  qrOwned<TqrRequestWriter> w(create<TqrRequestWriter>(op));
  TqrReplyReader* reply = nullptr;
  EXPECT_THROW(w->Execute(1, reply), EAbort);
  EXPECT_EQ(w->ReplyReader(), nullptr);
  EXPECT_THROW(w->ExecuteNoReply(1), EAbort) << "no reply stream was left behind";
}
