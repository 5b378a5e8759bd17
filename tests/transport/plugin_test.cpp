#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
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
  Plugin(uint32_t owns, bool raises) : owns_(owns), raises_(raises) {}
  void SessionAdded(TqrBaseTransport&, const std::string& user, uint32_t) override {
    if (raises_) throw EqrBaseException(qrErrInvalidParameter, "bad plugin");
    added.push_back(user);
  }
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
  Plugin raising(1, true), first(2, false), stopped(3, false), last(3, false);
  stopped.Started = false;
  for (Plugin* p : {&raising, &first, &stopped, &last}) host.LinkPlugin(p);
  host.NotifySessionAdded(t, "alice", 1);
  ASSERT_EQ(raising.log.size(), 1u);
  EXPECT_EQ(raising.log[0],
            "Exception while sending AddSession notifications to plugins: EqrBaseException: bad plugin");
  EXPECT_EQ(first.added, std::vector<std::string>{"alice"});
  EXPECT_TRUE(stopped.added.empty());
  EXPECT_EQ(last.added, std::vector<std::string>{"alice"});

  TqrDataMessage m;
  m.MessageId = 2;
  EXPECT_TRUE(host.ProcessPlugins(m));
  EXPECT_EQ(last.offered, 0) << "the first taker ends the loop";
  m.MessageId = 3;
  EXPECT_TRUE(host.ProcessPlugins(m));
  EXPECT_EQ(stopped.offered, 0);
  m.MessageId = 9;
  host.UnlinkPlugin(&last);
  EXPECT_FALSE(host.ProcessPlugins(m));
  EXPECT_EQ(last.offered, 1);
}

}  // namespace
}  // namespace qr
