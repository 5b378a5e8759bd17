// The server-information plug-in over the wire: the client plug-in against
// the plug-in command handler behind a real command handler, the handler's
// answers to bodies it must refuse, and replies cut or grown on the way.
#include "foundation/consistency_check.h"
#include "foundation/little_endian.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "server/settings/qrsiServerInfoPluginServer.h"
#include "tests/transport/remote_pair.h"
#include "transport/qrsiServerInfoPluginClient.h"
#include "transport/qrsiServerInfoPluginCommandHandler.h"
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr {
namespace {

// A component with one statistic, linked to the server plug-in.
class TqrNamedStats : public TqrComponent {
  QR_CLASS(TqrNamedStats, TqrComponent)
 public:
  // The display name is what the tests look this component up by, and it has no owner, so it can
  // live on the stack of a test.
  explicit TqrNamedStats(std::string_view display) : TqrComponent(nullptr) {
    SetDisplayName(display);
    SetDisplayCategory("Test");
  }
  // Names and values are parallel lists, so entry 0 here belongs to entry 0 of
  // GetStatisticsValues. The value "7" is how a test recognises that this component answered.
  void GetStatisticsNames(std::vector<std::string>& list) override { list.push_back("Hits"); }
  void GetStatisticsValues(std::vector<std::string>& list) override { list.push_back("7"); }
};

// Replies of the plug-in's messages go through `edit` on their way out.
class EditingServer : public TqrWinsockTransport {
 public:
  // When empty, replies pass unchanged. A test may replace it between requests, and it stays in
  // force until replaced again.
  std::function<void(uint32_t, std::vector<uint8_t>&)> edit;
  void ReplyToRequest(uint32_t msgId, int32_t errorCode, const void* data, uint32_t length) override {
    const auto* p = static_cast<const uint8_t*>(data);
    std::vector<uint8_t> body(p, p + length);
    // Only ids 416 to 425 are edited, so opening the session and other engine traffic still get
    // intact replies while an edit is set.
    if (edit && msgId >= 416 && msgId <= 425) edit(msgId, body);
    // The length is taken from the edited body, not from the argument, so a cut or grown reply
    // goes out as a well-formed message with a wrong-sized body. An emptied body is sent as null
    // with length 0.
    TqrWinsockTransport::ReplyToRequest(msgId, errorCode, body.empty() ? nullptr : body.data(),
                                        static_cast<uint32_t>(body.size()));
  }
};

// A session component over an engine session, as the client's session is:
// it forwards the plug-in requests.
class RequestingSession : public TqrStateComponent, public IqrSessionRequests {
 public:
  explicit RequestingSession(TqrAbstractSession* session) : TqrStateComponent(nullptr), session_(session) {}
  int32_t Request(void* requester, int32_t priority, uint32_t msgId, const void* data, uint32_t length,
                  std::vector<uint8_t>& reply, uint32_t timeout) override {
    // The reference cast throws std::bad_cast if the engine session does not implement
    // IqrSessionRequests, so a wrong session fails loudly instead of dereferencing null.
    return dynamic_cast<IqrSessionRequests&>(*session_).Request(requester, priority, msgId, data, length, reply,
                                                                timeout);
  }
  int32_t RequestToStream(void* requester, int32_t priority, uint32_t msgId, const void* data, uint32_t length,
                          TStream& reply, uint8_t mode, uint32_t timeout) override {
    return dynamic_cast<IqrSessionRequests&>(*session_).RequestToStream(requester, priority, msgId, data, length,
                                                                        reply, mode, timeout);
  }
  void Post(void* requester, int32_t priority, uint32_t msgId, const void* data, uint32_t length,
            uint32_t timeout) override {
    dynamic_cast<IqrSessionRequests&>(*session_).Post(requester, priority, msgId, data, length, timeout);
  }

 private:
  // Borrowed, not owned: the fixture frees the session itself and must destroy this component
  // first.
  TqrAbstractSession* session_;
};

// A request runs from client through sessionComponent and session to the remote side, then through
// the server transport and its command handler to pluginHandler, which asks local. Tests can
// therefore call client and local with the same arguments and compare the two answers.
struct InfoPluginWire : test::RemotePair<EditingServer> {
  qrOwned<TqrServerInfoPlugin> local{create<TqrServerInfoPlugin>()};
  qrOwned<TqrServerInfoPluginCommandHandler> pluginHandler{create<TqrServerInfoPluginCommandHandler>()};
  qrOwned<TqrRemoteServerInfoPlugin> client{create<TqrRemoteServerInfoPlugin>()};
  // Stays null until SessionOpen succeeds, and TearDown relies on that to know whether there is
  // something to free.
  TqrAbstractSession* session = nullptr;
  std::unique_ptr<RequestingSession> sessionComponent;

  void SetUp() override {
    test::RemotePair<EditingServer>::SetUp();
    served->SetName("MemoryEngine");
    local->SetName("ServerInfoPlugin");
    // The link is what makes the served engine appear in the plug-in's component lists, under the
    // name "MemoryEngine" that the tests ask for.
    local->LinkTo(served.get());
    pluginHandler->SetName("ServerInfoPluginCommandHandler");
    pluginHandler->SetPluginEngine(local.get());
    handler.LinkPlugin(pluginHandler.get());
    pluginHandler->SetActive(true);
    // The client needs an open session before it can be activated. A failure here leaves SetUp
    // early, with sessionComponent still empty, and TearDown copes with that.
    ASSERT_EQ(remote->SessionOpen(session, "", "", "", 0), 0);
    sessionComponent = std::make_unique<RequestingSession>(session);
    client->SetSession(sessionComponent.get());
    client->SetActive(true);
  }
  void TearDown() override {
    // The order follows the pointers: client refers to sessionComponent, which refers to session,
    // and the session has to be freed while the base fixture's connection still exists.
    client.reset();
    sessionComponent.reset();
    if (session != nullptr) TqrAbstractServerObject::SafeFree(session);
    test::RemotePair<EditingServer>::TearDown();
    // The command handler belongs to the base fixture and outlives pluginHandler, which is a
    // member of this one. Without the unlink it would be left with a plug-in that is about to be
    // destroyed.
    handler.UnlinkPlugin(pluginHandler.get());
  }
};

TEST_F(InfoPluginWire, AnswersWhatTheServerPluginAnswers) {
  // A display name of 255 characters: a longer name asked for is cut to it.
  const std::string long255(255, 'L');
  TqrNamedStats longName(long255);
  longName.LinkTo(local.get());

  int32_t version = 0;
  std::string text;
  ASSERT_EQ(client->GetServerVersion(version), 0);
  ASSERT_EQ(client->GetServerVersionText(text), 0);
  EXPECT_EQ(version, 20705);
  EXPECT_EQ(text, "2.07Release (Lnx)");

  TqrGUID a, b, instance, localInstance;
  ASSERT_EQ(client->GetNewGUID(a), 0);
  ASSERT_EQ(client->GetNewGUID(b), 0);
  // Two requests must give two different values and neither may be all zero, so an answer that is
  // constant or never filled in fails. The instance GUID below must instead match the local one.
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(a == TqrGUID{});
  ASSERT_EQ(client->GetServerInstanceGUID(instance), 0);
  ASSERT_EQ(local->GetServerInstanceGUID(localInstance), 0);
  EXPECT_EQ(instance.ToText(), localInstance.ToText());

  TqrSystemTime utc, localUtc;
  ASSERT_EQ(local->GetServerSystemTime(localUtc), 0);
  ASSERT_EQ(client->GetServerSystemTime(utc), 0);
  EXPECT_EQ(utc.Year, localUtc.Year);
  EXPECT_GE(utc.Month, 1);
  TDateTime now = 0, localNow = 0;
  ASSERT_EQ(local->GetServerDateTime(localNow), 0);
  ASSERT_EQ(client->GetServerDateTime(now), 0);
  // A TDateTime counts days, so 1.0 / 24 allows one hour between the two readings.
  EXPECT_NEAR(now, localNow, 1.0 / 24);

  // The lists: the remote answer replaces what the list held.
  struct Case {
    const char* what;
    std::function<int32_t(TqrBaseServerInfoPlugin&, std::vector<std::string>&)> call;
  };
  // 255 + 4 = 259 characters. Cut to 255, it equals the display name of longName, so the lookup
  // below still finds that component and returns its "7".
  const std::string longer = long255 + "MORE";
  const Case cases[] = {
      {"names", [](auto& p, auto& l) { return p.GetComponentNames(l); }},
      {"stats in another case", [](auto& p, auto& l) { return p.GetComponentStatisticsNames("memoryengine", l); }},
      {"values", [](auto& p, auto& l) { return p.GetComponentStatisticsValues("MemoryEngine", l); }},
      {"all", [](auto& p, auto& l) { return p.GetAllComponentInfo(l); }},
  };
  for (const Case& c : cases) {
    // The stale entry would survive if the client appended to the list instead of replacing it.
    // The local answer to the same call serves as the expected value.
    std::vector<std::string> expected, got = {"stale"};
    ASSERT_EQ(c.call(*local, expected), 0) << c.what;
    ASSERT_EQ(c.call(*client, got), 0) << c.what;
    EXPECT_EQ(got, expected) << c.what;
  }
  std::vector<std::string> got;
  ASSERT_EQ(client->GetComponentStatisticsValues(longer, got), 0);
  EXPECT_EQ(got, std::vector<std::string>{"7"});
  // An unknown name and an empty one end the same way: the error code comes back and the old list
  // content is cleared.
  for (const std::string& name : {std::string("NoSuchThing"), std::string()}) {
    got = {"stale"};
    EXPECT_EQ(client->GetComponentStatisticsNames(name, got), qrErrObjectNotFound) << name;
    EXPECT_TRUE(got.empty()) << name;
  }
  // The component is a local of this test while the plug-in lives on in the fixture, so the link
  // is removed before the component goes out of scope.
  longName.UnlinkFrom(local.get());
}

// Replies cut short or grown: a list ends in 11276, a fixed-size value in the
// consistency check; the out values stay neutral, nothing is read outside.
TEST_F(InfoPluginWire, RepliesOfAnotherLengthAreRefused) {
  for (const int delta : {-1, 1}) {
    server.edit = [delta](uint32_t, std::vector<uint8_t>& body) {
      // The empty check matters because pop_back on an empty vector is undefined.
      if (delta < 0 && !body.empty()) body.pop_back();
      if (delta > 0) body.push_back(0);
    };
    // The out values start away from their neutral state (5, 5 and "x"), so finding 0 and "" after
    // the throw shows that the client cleared them and did not just leave them alone.
    TDateTime t = 5;
    TqrSystemTime st;
    TqrGUID g;
    int32_t v = 5;
    std::string text = "x";
    EXPECT_THROW((void)client->GetServerDateTime(t), EAssertionFailed) << delta;
    EXPECT_THROW((void)client->GetServerSystemTime(st), EAssertionFailed) << delta;
    EXPECT_THROW((void)client->GetNewGUID(g), EAssertionFailed) << delta;
    EXPECT_THROW((void)client->GetServerInstanceGUID(g), EAssertionFailed) << delta;
    EXPECT_THROW((void)client->GetServerVersion(v), EAssertionFailed) << delta;
    EXPECT_THROW((void)client->GetServerVersionText(text), EAssertionFailed) << delta;
    EXPECT_EQ(t, 0);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(text, "");
    try {
      (void)client->GetServerVersion(v);
    } catch (const EAssertionFailed& e) {
      // The message has to name the client unit, which shows that the check failed there and not
      // in some other layer the reply passed through.
      EXPECT_NE(std::string(e.what()).find("qrsiServerInfoPluginClient"), std::string::npos) << e.what();
    }
  }
  // Every cut of a list reply, and one byte more.
  std::vector<uint8_t> whole;
  // The first request only records an intact reply. The rounds below build their bodies from this
  // copy, so each cut is exact whatever the server answers at that moment.
  server.edit = [&whole](uint32_t, std::vector<uint8_t>& body) { whole = body; };
  std::vector<std::string> list;
  ASSERT_EQ(client->GetAllComponentInfo(list), 0);
  ASSERT_GT(whole.size(), 2u);
  // The bound is inclusive on purpose. With a reply of 10 bytes, rounds 0 to 9 send that many
  // bytes, and round 10 sends all of them plus a zero, 11 in total.
  for (size_t keep = 0; keep <= whole.size(); ++keep) {
    server.edit = [keep, &whole](uint32_t, std::vector<uint8_t>& body) {
      body.assign(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(keep));
      if (keep == whole.size()) body.push_back(0);
    };
    list = {"stale"};
    EXPECT_EQ(client->GetAllComponentInfo(list), qrErrLostConnection) << keep;
    EXPECT_TRUE(list.empty()) << keep;
  }
  for (uint32_t id : {421u, 422u, 423u}) {
    // Halving makes any non-empty body shorter, so the three remaining list calls get one cut each
    // instead of the full sweep above.
    server.edit = [](uint32_t, std::vector<uint8_t>& body) { body.resize(body.size() / 2); };
    list = {"stale"};
    const int32_t r = id == 421 ? client->GetComponentNames(list)
                    : id == 422 ? client->GetComponentStatisticsNames("MemoryEngine", list)
                                : client->GetComponentStatisticsValues("MemoryEngine", list);
    EXPECT_EQ(r, qrErrLostConnection) << id;
    EXPECT_TRUE(list.empty()) << id;
  }
}

TEST(InfoPluginClient, NeedsAStartedPluginOnASessionThatSendsRequests) {
  // Timeout handling runs around the inner block, so the engine is created after it starts and
  // destroyed before it stops.
  qrStartTimeoutHandling();
  {
    qrOwned<memory_engine::TqrMemoryServerEngine> engine(create<memory_engine::TqrMemoryServerEngine>());
    engine->SetActive(true);
    // A component that offers no plug-in requests.
    qrOwned<TqrStateComponent> plain(create<TqrStateComponent>(nullptr));
    struct Case {
      TqrComponent* session;
      const char* text;
    };
    for (const Case& c : {Case{nullptr, "No Session assigend"},
                          Case{plain.get(), "The Session must support IqrSessionRequests"}}) {
      qrOwned<TqrRemoteServerInfoPlugin> p(create<TqrRemoteServerInfoPlugin>());
      p->SetSession(c.session);
      try {
        p->SetActive(true);
        // ADD_FAILURE does not throw, so the checks after the try block still run when activation
        // wrongly succeeds.
        ADD_FAILURE() << "activated without a requesting session: " << c.text;
      } catch (const EqrBaseException& e) {
        EXPECT_NE(e.GetErrorText().find(c.text), std::string::npos) << e.GetErrorText();
      }
      // A refused activation must not leave the plug-in half started: it stays inactive, and later
      // calls throw instead of returning an error code.
      EXPECT_FALSE(p->GetActive());
      int32_t v = 5;
      EXPECT_THROW((void)p->GetServerVersion(v), EqrBaseException) << "not started";
      std::vector<std::string> list = {"stale"};
      EXPECT_THROW((void)p->GetComponentNames(list), EqrBaseException) << "not started";
    }
  }
  qrStopTimeoutHandling();
}

// The handler on its own: what it answers, and what it leaves to others.
class CaptureTransport : public TqrBaseTransport {
 public:
  std::string GetTransportName() const override { return "capture"; }
  // Records the reply instead of sending it. code and body hold the last reply only, while replies
  // counts up until a test resets it.
  void ReplyToRequest(uint32_t msgId, int32_t errorCode, const void* data, uint32_t length) override {
    ++replies;
    code = errorCode;
    const auto* p = static_cast<const uint8_t*>(data);
    body.assign(p, p + length);
  }
  int replies = 0;
  int32_t code = 0;
  std::vector<uint8_t> body;
};

TEST(InfoPluginCommandHandler, RefusesBodiesItCannotReadAndWorksOnlyWithAnEngine) {
  CaptureTransport transport;
  // The command handler is never given this transport directly. Its replies arrive here because
  // the transport is made the current one before Process is called.
  transport.SetCurrentTransport();
  qrOwned<TqrServerInfoPluginCommandHandler> h(create<TqrServerInfoPluginCommandHandler>());
  qrOwned<TqrServerInfoPlugin> plugin(create<TqrServerInfoPlugin>());
  plugin->SetName("ServerInfoPlugin");
  h->SetPluginEngine(plugin.get());
  // Builds a request body of exactly `size` bytes: the length byte first, then as much text as
  // fits, then zeros. nameBody(8, 200, "abc") gives 8 bytes whose first claims 200 characters.
  auto nameBody = [](size_t size, uint8_t length, const std::string& text) {
    std::vector<uint8_t> b(size, 0);
    if (size > 0) b[0] = length;
    for (size_t i = 0; i < text.size() && 1 + i < size; ++i) b[1 + i] = static_cast<uint8_t>(text[i]);
    return b;
  };
  struct Case {
    const char* what;
    uint32_t id;
    std::vector<uint8_t> body;
    bool handled;
    int32_t code;
  };
  // Ids 415 and 426 sit just outside the range of 416 to 425. A name body needs at least 256
  // bytes, 1 for the length and 255 for the text, so 17 bytes are refused although they hold all
  // 16 characters of the name.
  const Case cases[] = {
      {"below the range", 415, {}, false, 0},
      {"above the range", 426, {}, false, 0},
      {"a whole name body", 422, nameBody(256, 16, "ServerInfoPlugin"), true, 0},
      {"a name in a longer body", 423, nameBody(300, 16, "ServerInfoPlugin"), true, 0},
      {"no body", 422, {}, true, qrErrInvalidParameter},
      {"a body short of 256", 423, nameBody(255, 3, "abc"), true, qrErrInvalidParameter},
      {"a short body holding its name", 422, nameBody(17, 16, "ServerInfoPlugin"), true, qrErrInvalidParameter},
      {"a length byte past a short body", 422, nameBody(8, 200, "abc"), true, qrErrInvalidParameter},
      {"an unknown name", 422, nameBody(256, 1, "x"), true, qrErrObjectNotFound},
      {"a version", 420, {}, true, 0},
  };
  for (const Case& c : cases) {
    transport.replies = 0;
    TqrDataMessage m;
    m.MessageId = c.id;
    m.Data = c.body.empty() ? nullptr : c.body.data();
    m.DataLength = static_cast<int32_t>(c.body.size());
    // Starts as the opposite of what is expected, so Process has to set the flag in both
    // directions and cannot pass by leaving it untouched.
    bool handled = !c.handled;
    h->Process(m, handled);
    EXPECT_EQ(handled, c.handled) << c.what;
    EXPECT_EQ(transport.replies, c.handled ? 1 : 0) << c.what;
    // Without a reply, code and body would still be those of an earlier case, so they are not
    // compared.
    if (!c.handled) continue;
    EXPECT_EQ(transport.code, c.code) << c.what;
    if (c.code != 0) {
      EXPECT_TRUE(transport.body.empty()) << c.what;
    }
  }
  // The engine destroyed, the handler forgets it and answers 12289.
  plugin.reset();
  EXPECT_EQ(h->GetPluginEngine(), nullptr);
  // Covers the whole range: once the engine is gone each id still gets exactly one reply, so a
  // waiting client is not left without an answer.
  for (uint32_t id = 416; id <= 425; ++id) {
    transport.replies = 0;
    TqrDataMessage m;
    m.MessageId = id;
    bool handled = false;
    h->Process(m, handled);
    EXPECT_TRUE(handled) << id;
    EXPECT_EQ(transport.replies, 1) << id;
    EXPECT_EQ(transport.code, qrErrNotSupported) << id;
    EXPECT_TRUE(transport.body.empty()) << id;
  }
}

TEST(InfoPluginClasses, RegisterAsComponentClasses) {
  // The classes can be looked up by name only between this call and the matching unregister at the
  // end.
  qrRegisterServerInfoPluginTransport();
  const TqrClassRegistry* classes = TqrRegisterableComponent::ComponentClasses();
  ASSERT_NE(classes, nullptr);
  for (const char* name : {"TqrRemoteServerInfoPlugin", "TqrServerInfoPluginCommandHandler"})
    EXPECT_NE(classes->Find(name), nullptr) << name;
  qrUnregisterServerInfoPluginTransport();
}

}  // namespace
}  // namespace qr
