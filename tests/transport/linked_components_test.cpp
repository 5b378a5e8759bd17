// Transports, command handlers and plug-in command handlers as linked state
// components: what each follows, what it forgets, and a base server that
// sees a real listening transport through its engine's links.
#include "contract/qrsrTimeoutHandling.h"
#include "foundation/qrllMemoryManager.h"
#include "memory_engine/memory_engine.h"
#include "server/qrServerManager.h"
#include "tests/support/echo_handler.h"
#include "tests/support/scoped_env.h"
#include "transport/handler/qrchCommandHandler.h"
#include "transport/media/qrtcCOMTransport.h"
#include "transport/media/qrtmSharedMemoryTransport.h"
#include "transport/media/qrtwWinsockTransport.h"
#include "transport/qrllPluginBase.h"
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>
#include <gtest/gtest.h>

namespace qr {
namespace {

// Whether something accepts TCP connections at "A:P".
bool Accepts(const std::string& address) {
  const size_t colon = address.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoul(address.substr(colon + 1))));
  // Only dotted IPv4 text is accepted. inet_pton returns 1 on success alone, so anything else
  // counts as not accepting.
  if (::inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr) != 1) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// Spreads test processes over different ports in steps of 4. Process id 4321 gives 50000 + 1321 *
// 4 = 55284, and the largest result, 50000 + 2999 * 4 = 61996, still fits 16 bits.
uint16_t ShmPort() { return static_cast<uint16_t>(50000 + (::getpid() % 3000) * 4); }

void ListenOnLoopback(TqrWinsockTransport& t) {
  t.Mode = qrtmListen;
  t.ListenAddresses = {"127.0.0.1"};
  // Port 0 lets the system choose a free port, so the real one is known only after the start,
  // through BoundAddresses.
  t.Port = 0;
}

// One listening transport of each medium.
struct Medium {
  const char* name;
  // Returns a new transport that is configured but not started, and the caller has to take
  // ownership of it.
  std::function<TqrBaseTransport*()> make;
};

const Medium kMedia[] = {
    {"tcp",
     [] {
       auto* t = create<TqrWinsockTransport>(nullptr);
       ListenOnLoopback(*t);
       return static_cast<TqrBaseTransport*>(t);
     }},
    {"shared memory",
     [] {
       auto* t = create<TqrSharedMemoryTransport>(nullptr);
       t->Mode = qrtmListen;
       t->Port = ShmPort();
       t->ServerName = "Linked" + std::to_string(::getpid());
       return static_cast<TqrBaseTransport*>(t);
     }},
    {"object interface",
     [] {
       auto* t = create<TqrCustomCOMTransport>(nullptr);
       t->Mode = qrtmListen;
       return static_cast<TqrBaseTransport*>(t);
     }},
};

TEST(LinkedTransports, ATransportFollowsItsCommandHandler) {
  for (const Medium& m : kMedia) {
    SCOPED_TRACE(m.name);
    qrOwned<TqrBaseTransport> t(m.make());
    // Held as a plain pointer because the test frees it by hand halfway through, while the
    // transport is still linked to it.
    auto* handler = create<test::TqrEchoCommandHandler>();
    t->SetCommandHandler(handler);
    EXPECT_TRUE(t->IsLinkedTo(handler));

    // Only the transport is started. The handler has to come up through the link.
    t->Start();
    EXPECT_EQ(handler->State(), qrcsStarted) << "what the transport depends on starts first";
    EXPECT_EQ(t->State(), qrcsStarted);
    EXPECT_TRUE(t->IsStarted());
    std::vector<std::string> names, values;
    t->GetStatisticsNames(names);
    t->GetStatisticsValues(values);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names[0], "Uptime");
    EXPECT_EQ(values.size(), names.size());
    EXPECT_FALSE(values[0].empty()) << "a started transport has an uptime";
    std::string address;
    // Only the TCP transport has an address to probe. For the other media the string stays empty
    // and the connection checks are skipped.
    if (auto* tcp = dynamic_cast<TqrWinsockTransport*>(t.get())) address = tcp->BoundAddresses().at(0);
    if (!address.empty()) {
      EXPECT_TRUE(Accepts(address));
    }

    handler->SetActive(false);
    EXPECT_EQ(t->State(), qrcsInactive) << "the handler's stop stops the transport";
    EXPECT_FALSE(t->IsStarted()) << "and closes its medium";
    if (!address.empty()) {
      EXPECT_FALSE(Accepts(address));
    }

    // A stop through the handler is not final: starting the transport brings both up again. The
    // saved address is not probed after this, since with port 0 the restart may bind a different
    // one.
    t->Start();
    EXPECT_EQ(handler->State(), qrcsStarted);
    EXPECT_TRUE(t->IsStarted());

    qr::free(handler);
    EXPECT_EQ(t->GetCommandHandler(), nullptr) << "a freed handler is forgotten";
    EXPECT_EQ(t->State(), qrcsInactive);
    EXPECT_FALSE(t->IsStarted());
  }
}

// A handler of automatic storage ends without BeforeDestruction; its
// transport must not keep a pointer to it.
TEST(LinkedTransports, AHandlerLeavingScopeFirstStopsItsTransport) {
  // Declared outside the inner block so that it outlives the handler, which is destroyed while the
  // transport is still started.
  TqrWinsockTransport t;
  ListenOnLoopback(t);
  std::string address;
  {
    test::TqrEchoCommandHandler handler;
    t.SetCommandHandler(&handler);
    t.Start();
    // Copied out so that the same port can be probed again after the transport has stopped.
    address = t.BoundAddresses().at(0);
    ASSERT_TRUE(Accepts(address));
  }
  EXPECT_EQ(t.GetCommandHandler(), nullptr);
  EXPECT_EQ(t.NotifyLinkCount(), 0u);
  EXPECT_FALSE(t.IsStarted());
  EXPECT_FALSE(Accepts(address));
}

TEST(LinkedTransports, AStartedTransportStartsAHandlerItIsGiven) {
  TqrWinsockTransport t;
  ListenOnLoopback(t);
  test::TqrEchoCommandHandler first, second;
  t.SetCommandHandler(&first);
  t.Start();
  // Replacing the handler of a running transport drops the old link, starts the new handler and
  // leaves the transport running, so stopping the first one afterwards has no effect on it.
  t.SetCommandHandler(&second);
  EXPECT_FALSE(t.IsLinkedTo(&first));
  EXPECT_EQ(second.State(), qrcsStarted);
  first.SetActive(false);
  EXPECT_TRUE(t.IsStarted()) << "the old handler no longer matters";
  t.Stop();
}

class ListedPlugin : public TqrBasePluginCommandHandler {
 public:
  ListedPlugin() : TqrBasePluginCommandHandler(nullptr) {}
  // Claims whatever it is offered, which makes ProcessPlugins return true, and the counter shows
  // that the message arrived once.
  void Process(TqrDataMessage&, bool& handled) override {
    ++offered;
    handled = true;
  }
  int offered = 0;
};

class PluginEngine : public TqrBasePluginEngine {
 public:
  PluginEngine() : TqrBasePluginEngine(nullptr) {}
};

// The plug-in list is the set of linked plug-in command handlers: linking
// enters it, unlinking and either side's end take it out.
TEST(LinkedTransports, APluginIsOfferedMessagesExactlyWhileLinked) {
  TqrDataMessage m;
  m.MessageId = 7;
  qrOwned<PluginEngine> engine(create<PluginEngine>());
  // The engine is shared by the three rounds, while handler and plug-in are new in each, so a
  // count of 1 cannot come from an earlier round.
  for (const char* end : {"unlinked", "plug-in freed", "handler freed"}) {
    SCOPED_TRACE(end);
    auto* handler = create<test::TqrEchoCommandHandler>();
    auto* plugin = create<ListedPlugin>();
    // Engine and handler are set before activation, because an active plug-in refuses to change
    // its handler, as checked below.
    plugin->SetPluginEngine(engine.get());
    plugin->SetCommandHandler(handler);
    plugin->SetActive(true);
    EXPECT_EQ(engine->State(), qrcsStarted);
    EXPECT_EQ(handler->PluginCount(), 1u);
    EXPECT_TRUE(handler->ProcessPlugins(m));
    EXPECT_EQ(plugin->offered, 1);
    EXPECT_THROW(plugin->SetCommandHandler(nullptr), EqrPluginCommandHandlerException)
        << "a change needs an inactive plug-in";
    if (std::string(end) == "unlinked") {
      plugin->SetActive(false);
      plugin->SetCommandHandler(nullptr);
      EXPECT_EQ(handler->PluginCount(), 0u);
      EXPECT_FALSE(handler->ProcessPlugins(m));
      qr::free(plugin);
      qr::free(handler);
    } else if (std::string(end) == "plug-in freed") {
      // Freed while still active and linked, so its own destruction has to take it off the
      // handler's list.
      qr::free(plugin);
      EXPECT_EQ(handler->PluginCount(), 0u);
      EXPECT_FALSE(handler->ProcessPlugins(m));
      qr::free(handler);
    } else {
      // Here the two kinds of link differ: a transport stops when its handler is freed, but a
      // plug-in only loses the pointer and stays started.
      qr::free(handler);
      EXPECT_EQ(plugin->GetCommandHandler(), nullptr);
      EXPECT_EQ(plugin->State(), qrcsStarted) << "the handler's end only makes it forget";
      qr::free(plugin);
    }
  }
}

using test::ScopedEnv;

// A memory engine, the server command handler linked to it and a TCP/IP
// transport on that handler make one server; the base server reaches the
// transport only through those links.
TEST(LinkedTransports, TheBaseServerSeesALinkedTransportAndNamesIt) {
  // mkdtemp writes the generated name over the X characters, so this must be a writable array and
  // not a pointer to a literal.
  char folder[] = "/tmp/qr_linked_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  ScopedEnv config("XDG_CONFIG_HOME", std::string(folder) + "/config");
  qrStartTimeoutHandling();
  {
    // The objects are destroyed in reverse order, manager first and engine last, and all of them
    // before timeout handling stops.
    qrOwned<memory_engine::TqrMemoryServerEngine> engine(create<memory_engine::TqrMemoryServerEngine>());
    engine->SetName("ServerEngine");
    engine->SetActive(true);
    qrOwned<TqrServerCommandHandler> handler(create<TqrServerCommandHandler>());
    handler->SetServerEngine(engine.get());
    qrOwned<TqrWinsockTransport> tcp(create<TqrWinsockTransport>(nullptr));
    tcp->SetName("Tcp");
    ListenOnLoopback(*tcp);
    tcp->SetCommandHandler(handler.get());
    qrOwned<TqrServerManager> manager(create<TqrServerManager>(nullptr));
    // The manager is told about the engine only. Whatever it knows of the transport it finds
    // through engine, handler and transport links.
    manager->SetServerEngine(engine.get());
    // The engine is already active here, so an active engine alone does not make an active server.
    EXPECT_FALSE(manager->IsServerActive()) << "no transport is active";

    const std::string file = std::string(folder) + "/server.ini";
    // The section names match the component names set above. The temporary stream closes at the
    // end of the statement, so the file is complete before LoadConfig reads it.
    std::ofstream(file) << "[ServerEngine]\nServerName_Value=Kestrel\n[Tcp]\nActive_Value=true\n";
    manager->LoadConfig(file);
    EXPECT_EQ(tcp->ServerName, "Kestrel") << "the engine's server name reaches the transport";
    EXPECT_EQ(tcp->State(), qrcsStarted) << "the file's active flag started it";
    ASSERT_FALSE(tcp->BoundAddresses().empty());
    const std::string address = tcp->BoundAddresses().at(0);
    EXPECT_TRUE(Accepts(address));
    EXPECT_TRUE(manager->IsServerActive());

    // Stopping the middle of the chain takes down the transport but not the engine, and
    // StartServer then has to bring the stopped part back.
    handler->SetActive(false);
    EXPECT_FALSE(manager->IsServerActive()) << "the transport followed its handler";
    EXPECT_EQ(engine->State(), qrcsStarted);
    manager->StartServer();
    EXPECT_TRUE(manager->IsServerActive());
    EXPECT_EQ(tcp->State(), qrcsStarted);

    // The engine's stop reaches the transport through the handler.
    engine->SetActive(false);
    // The stop passes down the chain one link at a time, from engine to handler to transport, and
    // closes the listening port as well.
    EXPECT_EQ(handler->State(), qrcsInactive);
    EXPECT_EQ(tcp->State(), qrcsInactive);
    EXPECT_FALSE(manager->IsServerActive());
    EXPECT_FALSE(Accepts(address));

    // This time the engine is stopped too, so StartServer has to raise the whole chain and not
    // just the transport.
    manager->StartServer();
    EXPECT_TRUE(manager->IsServerActive());
    manager->StopServer();
    EXPECT_FALSE(manager->IsServerActive());
    EXPECT_FALSE(tcp->IsStarted());
  }
  qrStopTimeoutHandling();
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace qr
