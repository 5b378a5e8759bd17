/*
 * Drives plug-in command handlers and plug-in engines through their base classes. A host passes a
 * session notification to its linked, active plug-ins and goes on past one that throws, while a
 * message is offered in link order until one plug-in reports it handled. The engine tests send
 * requests through a session's request interface and follow the state links: activating a
 * dependent starts what it depends on, and stopping or destroying that side stops the dependent.
 * Such a link can be changed only while the dependent is inactive.
 */
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrllMemoryManager.h"
#include "transport/qrllPluginBase.h"
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr {
namespace {

class PluginHost : public TqrBaseCommandHandler {
 public:
  void Process(TqrDataMessage&) override {}
};

class PluginTransport : public TqrBaseTransport {
 public:
  std::string GetTransportName() const override { return "plugin test"; }
};

class Plugin : public TqrBasePluginCommandHandler {
 public:
  Plugin(uint32_t owns, bool raises) : TqrBasePluginCommandHandler(nullptr), owns_(owns), raises_(raises) {}
  void SessionAdded(TqrBaseTransport&, const std::string& user, uint32_t) override {
    if (raises_) throw EqrBaseException(qrErrInvalidParameter, "bad plugin");
    added.push_back(user);
  }
  // Counts the offer before deciding, so offered shows that the host asked this plug-in even when
  // it declined the message.
  void Process(TqrDataMessage& m, bool& handled) override {
    ++offered;
    handled = m.MessageId == owns_;
  }
  void LogEvent(const std::string& text) override { log.push_back(text); }
  std::vector<std::string> added, log;
  int offered = 0;

 private:
  uint32_t owns_;
  bool raises_;
};

TEST(PluginCommandHandlers, NotificationsGoOnPastAFailureAndMessagesStopAtTheTaker) {
  PluginHost host;
  PluginTransport t;
  // stopped and last both own id 3, but only last is activated. If the host did not pass over
  // inactive plug-ins, stopped would take id 3 first and last would never see it.
  qrOwned<Plugin> raising(create<Plugin>(1, true)), first(create<Plugin>(2, false)),
      stopped(create<Plugin>(3, false)), last(create<Plugin>(3, false));
  for (Plugin* p : {raising.get(), first.get(), stopped.get(), last.get()}) {
    host.LinkPlugin(p);
    if (p != stopped.get()) p->SetActive(true);
  }
  host.NotifySessionAdded(t, "alice", 1);
  ASSERT_EQ(raising->log.size(), 1u);
  EXPECT_EQ(raising->log[0],
            "Exception while sending AddSession notifications to plugins: EqrBaseException: bad plugin");
  EXPECT_EQ(first->added, std::vector<std::string>{"alice"});
  EXPECT_TRUE(stopped->added.empty());
  EXPECT_EQ(last->added, std::vector<std::string>{"alice"});

  TqrDataMessage m;
  m.MessageId = 2;
  EXPECT_TRUE(host.ProcessPlugins(m));
  EXPECT_EQ(last->offered, 0) << "the first taker ends the loop";
  m.MessageId = 3;
  EXPECT_TRUE(host.ProcessPlugins(m));
  EXPECT_EQ(stopped->offered, 0);
  // No plug-in owns id 9, so the host runs through all that are still linked and active. last
  // keeps the single offer it had from id 3 because it is unlinked before the call.
  m.MessageId = 9;
  host.UnlinkPlugin(last.get());
  EXPECT_FALSE(host.ProcessPlugins(m));
  EXPECT_EQ(last->offered, 1);
  for (Plugin* p : {raising.get(), first.get(), stopped.get()}) host.UnlinkPlugin(p);
}

// A session component that answers every plug-in request with its own id.
class Session : public TqrStateComponent, public IqrSessionRequests {
 public:
  Session() : TqrStateComponent(nullptr) {}
  // The reply is one byte, the message id cut to 8 bits, so a request with id 77 must come back as
  // {77}. Requester and time-out are kept for the test to compare.
  int32_t Request(void* requester, int32_t, uint32_t msgId, const void*, uint32_t, std::vector<uint8_t>& reply,
                  uint32_t timeout) override {
    lastRequester = requester;
    lastTimeout = timeout;
    reply.assign(1, static_cast<uint8_t>(msgId));
    return 0;
  }
  int32_t RequestToStream(void*, int32_t, uint32_t, const void*, uint32_t, TStream&, uint8_t, uint32_t) override {
    return 0;
  }
  void Post(void*, int32_t, uint32_t, const void*, uint32_t, uint32_t) override {}
  void* lastRequester = nullptr;
  uint32_t lastTimeout = 0;
};

class Requester : public TqrBasePluginEngine {
 public:
  Requester() : TqrBasePluginEngine(nullptr) {}
  bool IsRequester() const override { return true; }
};

class Answerer : public TqrBasePluginEngine {
 public:
  Answerer() : TqrBasePluginEngine(nullptr) {}
};

TEST(PluginEngines, ARequesterNeedsASessionThatSendsRequestsAndFollowsIt) {
  qrOwned<Requester> engine(create<Requester>());
  std::vector<uint8_t> reply;
  EXPECT_EQ(engine->SendRequest(420, nullptr, 0, reply), qrErrCannotConnect) << "no session";
  // A bare TqrStateComponent can be set as the session but does not implement IqrSessionRequests,
  // so a request fails just as it does with no session, and activation throws.
  qrOwned<TqrStateComponent> plain(create<TqrStateComponent>(nullptr));
  engine->SetSession(plain.get());
  EXPECT_EQ(engine->SendRequest(420, nullptr, 0, reply), qrErrCannotConnect) << "a session without requests";
  EXPECT_THROW(engine->SetActive(true), EqrPluginEngineException);

  qrOwned<Session> session(create<Session>());
  engine->SetSession(session.get());
  engine->Timeout = 1234;
  engine->SetActive(true);
  EXPECT_EQ(session->State(), qrcsStarted) << "activating the engine starts the session it depends on";
  // The refused change leaves the link alone: the request that follows still reaches session.
  EXPECT_THROW(engine->SetSession(plain.get()), EqrBaseException) << "changed only while inactive";
  ASSERT_EQ(engine->SendRequest(77, nullptr, 0, reply), 0);
  EXPECT_EQ(reply, std::vector<uint8_t>{77});
  EXPECT_EQ(session->lastRequester, static_cast<void*>(engine.get()));
  EXPECT_EQ(session->lastTimeout, 1234u);

  session->ChangeState(qrcsStopped);
  EXPECT_EQ(engine->State(), qrcsStopped) << "the session's stop stops the engine";
  session.reset();
  EXPECT_FALSE(engine->GetActive());
  EXPECT_EQ(engine->GetSession(), nullptr) << "a destroyed session is forgotten";
}

TEST(PluginEngines, OnlyARequesterTakesASessionOrSendsRequests) {
  qrOwned<Answerer> engine(create<Answerer>());
  qrOwned<Session> session(create<Session>());
  std::vector<uint8_t> reply;
  // Answerer does not override IsRequester, so both calls are refused by assertion, whatever the
  // session could do.
  EXPECT_THROW(engine->SetSession(session.get()), EAssertionFailed);
  EXPECT_THROW((void)engine->SendRequest(1, nullptr, 0, reply), EAssertionFailed);
  engine->SetActive(true);
  EXPECT_EQ(engine->State(), qrcsStarted) << "an answering engine needs no session";
}

TEST(PluginCommandHandlers, AHandlerFollowsItsPluginEngine) {
  qrOwned<Answerer> engine(create<Answerer>());
  qrOwned<Plugin> handler(create<Plugin>(1, false));
  handler->SetPluginEngine(engine.get());
  handler->SetActive(true);
  EXPECT_EQ(engine->State(), qrcsStarted) << "the engine is started before the handler that depends on it";
  qrOwned<Answerer> other(create<Answerer>());
  EXPECT_THROW(handler->SetPluginEngine(other.get()), EqrBaseException) << "changed only while inactive";
  engine->ChangeState(qrcsStopped);
  EXPECT_EQ(handler->State(), qrcsStopped);
  // Activated again so that destroying the engine has a running handler to stop; after the stop
  // above, GetActive would be false anyway and prove nothing.
  handler->SetActive(true);
  engine.reset();
  EXPECT_FALSE(handler->GetActive());
  EXPECT_EQ(handler->GetBasePluginEngine(), nullptr);
}

}  // namespace
}  // namespace qr
