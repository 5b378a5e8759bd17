// The server-information plug-in answering in process: clocks, GUIDs, the
// version, and the walk over the components linked to it.
#include "foundation/hex.h"
#include "foundation/state_component.h"
#include "server/settings/qrsiServerInfoPluginServer.h"
#include "server_world.h"
#include <cstdlib>
#include <ctime>
#include <set>

namespace qr::server_test {
namespace {

// A component with statistics of its own; `extraValue` makes its names and
// values differ in number.
class TqrStatsComponent : public TqrComponent {
  QR_CLASS(TqrStatsComponent, TqrComponent)
 public:
  TqrStatsComponent(std::string_view name, std::string_view display, std::string_view category)
      : TqrComponent(nullptr) {
    SetName(name);
    SetDisplayName(display);
    SetDisplayCategory(category);
  }
  std::vector<std::string> names, values;
  bool extraValue = false;
  // Appends and does not clear, so lines already in the caller's list survive.
  void GetStatisticsNames(std::vector<std::string>& list) override { list.insert(list.end(), names.begin(), names.end()); }
  void GetStatisticsValues(std::vector<std::string>& list) override {
    list.insert(list.end(), values.begin(), values.end());
    if (extraValue) list.push_back("extra");
  }
};

// Members are destroyed in reverse order: the parts go first, then the plug-in they are linked to,
// then the classes. Keep the declarations in this order.
class InfoPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    plugin.reset(qr::create<TqrServerInfoPlugin>());
    plugin->SetName("ServerInfoPlugin");
  }
  // The fixture owns the component and the caller only borrows the pointer, which stays good while
  // the vector grows because the components themselves do not move.
  TqrStatsComponent* Add(std::string_view name, std::string_view display, std::string_view category = "") {
    parts.emplace_back(qr::create<TqrStatsComponent>(name, display, category));
    parts.back()->LinkTo(plugin.get());
    return parts.back().get();
  }
  ServerClasses classes;
  qrOwned<TqrServerInfoPlugin> plugin;
  std::vector<qrOwned<TqrStatsComponent>> parts;
};

TEST_F(InfoPlugin, VersionAndGuids) {
  int32_t version = 0;
  std::string text;
  EXPECT_EQ(plugin->GetServerVersion(version), 0);
  EXPECT_EQ(version, 20705);
  EXPECT_EQ(plugin->GetServerVersionText(text), 0);
  // The 13 characters compared below and the closing bracket leave three in between, which are not
  // checked.
  ASSERT_EQ(text.size(), 17u);
  EXPECT_EQ(text.substr(0, 13), "2.07Release (");
  EXPECT_EQ(text.back(), ')');

  std::set<std::string> fresh;
  TqrGUID g, instance1, instance2;
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(plugin->GetNewGUID(g), 0);
    fresh.insert(g.ToText());
    // Position 15 is the first digit of the third group: one brace, eight digits, a dash, four
    // digits and a dash come before it.
    EXPECT_EQ(g.ToText()[15], '4') << "a random GUID keeps its version digit in place: " << g.ToText();
  }
  EXPECT_EQ(fresh.size(), 50u);
  // The instance GUID belongs to the plug-in object: asking twice gives the same value, while a
  // second plug-in in the same process has another.
  EXPECT_EQ(plugin->GetServerInstanceGUID(instance1), 0);
  EXPECT_EQ(plugin->GetServerInstanceGUID(instance2), 0);
  EXPECT_TRUE(instance1 == instance2);
  qrOwned<TqrServerInfoPlugin> restarted(qr::create<TqrServerInfoPlugin>());
  EXPECT_EQ(restarted->GetServerInstanceGUID(instance2), 0);
  EXPECT_FALSE(instance1 == instance2);

  // The travelling form: fields little-endian, the text upper-case.
  TqrGUID known;
  known.Data1 = 0x01020304;
  known.Data2 = 0x0506;
  known.Data3 = 0x0708;
  // These eight bytes, A0 to A7, keep their order in both forms. Only the first three fields are
  // swapped in the byte form, so 0x01020304 becomes 04030201.
  for (int i = 0; i < 8; ++i) known.Data4[i] = static_cast<uint8_t>(0xA0 + i);
  uint8_t bytes[16];
  known.ToBytes(bytes);
  EXPECT_EQ(qrBytesToHex(bytes, 16), "0403020106050807A0A1A2A3A4A5A6A7");
  EXPECT_EQ(known.ToText(), "{01020304-0506-0708-A0A1-A2A3A4A5A6A7}");
}

// A fixed moment in a fixed zone: local and universal time, the weekday and
// the milliseconds.
TEST(InfoPluginClock, LocalAndUniversalTimeOfAMoment) {
  const char* old = std::getenv("TZ");
  // Copied before TZ is changed, because setenv may invalidate the text getenv returned.
  // Afterwards the old pointer only tells whether TZ was set.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "CET-1", 1);
  ::tzset();
  const int64_t moment = 1709210096;  // 2024-02-29 12:34:56 UTC, a Thursday
  const TqrSystemTime utc = qrSystemTimeOf(moment, 789'000'000);
  EXPECT_EQ(utc.Year, 2024);
  EXPECT_EQ(utc.Month, 2);
  EXPECT_EQ(utc.Day, 29);
  EXPECT_EQ(utc.DayOfWeek, 4);
  EXPECT_EQ(utc.Hour, 12);
  EXPECT_EQ(utc.Minute, 34);
  EXPECT_EQ(utc.Second, 56);
  EXPECT_EQ(utc.Milliseconds, 789);
  uint8_t bytes[16];
  utc.ToBytes(bytes);
  // Eight little-endian 16-bit words, with the weekday between month and day: E807 is 2024, 0200
  // the month, 0400 Thursday, 1D00 the 29th, and 1503 at the end is 0x0315, or 789 milliseconds.
  EXPECT_EQ(qrBytesToHex(bytes, 16), "E807020004001D000C00220038001503");
  const TDateTime local = qrLocalDateTimeOf(moment, 789'000'000);
  int y, mo, d, h, mi, s, ms;
  DecodeDate(local, y, mo, d);
  DecodeTime(local, h, mi, s, ms);
  EXPECT_EQ(y * 10000 + mo * 100 + d, 20240229);
  // POSIX zone offsets count westward, so CET-1 lies one hour east of UTC and 12:34:56 becomes
  // 13:34:56.
  EXPECT_EQ(h * 10000 + mi * 100 + s, 133456) << "one hour east";
  EXPECT_EQ(ms, 789);
  // The zone is shared by the whole process, so it must be put back for later tests, and unset if
  // it was unset before. The checks above are all EXPECT, which do not return early, so a failed
  // one still gets here.
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

// Two components share a display name apart from case, with two statistics in one and one in the
// other, so the number of lines returned tells which of them answered.
TEST_F(InfoPlugin, NamesAndStatisticsFollowTheWalk) {
  TqrStatsComponent* b = Add("b", "Bravo", "Transports");
  b->names = {"Open", "Sent"};
  b->values = {"1", "2"};
  Add("a", "alpha");
  TqrStatsComponent* twin = Add("z", "BRAVO");
  twin->names = {"Twin"};
  twin->values = {"t"};

  std::vector<std::string> list = {"kept"};
  EXPECT_EQ(plugin->GetComponentNames(list), 0);
  // Display-name order without case; the plug-in itself is part of it.
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0], "kept") << "the list is not cleared";
  EXPECT_EQ(list[1], "alpha");
  EXPECT_EQ(list[4], "ServerInfoPlugin");
  // The order of two equal names is not fixed here. The test notes which came first and derives
  // the expected statistics from it.
  const std::string firstBravo = list[2];

  // The first of two equal names in the walk answers, in any case.
  std::vector<std::string> names, values;
  EXPECT_EQ(plugin->GetComponentStatisticsNames("bRaVo", names), 0);
  EXPECT_EQ(plugin->GetComponentStatisticsValues("BRAVO", values), 0);
  EXPECT_EQ(names, firstBravo == "Bravo" ? (std::vector<std::string>{"Open", "Sent"}) : std::vector<std::string>{"Twin"});
  // Equal sizes show that both calls chose the same component: 2 and 2 for Bravo, 1 and 1 for its
  // twin.
  EXPECT_EQ(values.size(), names.size());

  // An unknown name reports an error and must leave the caller's list as it was.
  for (const char* missing : {"", "nobody"}) {
    std::vector<std::string> untouched = {"x"};
    EXPECT_EQ(plugin->GetComponentStatisticsNames(missing, untouched), qrErrObjectNotFound) << missing;
    EXPECT_EQ(plugin->GetComponentStatisticsValues(missing, untouched), qrErrObjectNotFound) << missing;
    EXPECT_EQ(untouched, std::vector<std::string>{"x"});
  }
}

TEST_F(InfoPlugin, AllComponentInfoAndAMismatchedComponent) {
  TqrStatsComponent* b = Add("b", "Bravo", "Transports");
  b->names = {"Open"};
  b->values = {"3"};
  Add("a", "Alpha");
  std::vector<std::string> list;
  EXPECT_EQ(plugin->GetAllComponentInfo(list), 0);
  // Each component gives its display name, category and number of statistics, then the statistics
  // themselves. A component without a category still has its empty line, which keeps the positions
  // regular.
  EXPECT_EQ(list, (std::vector<std::string>{"Alpha", "", "0", "Bravo", "Transports", "1", "Open", "3",
                                            "ServerInfoPlugin", "Plugins", "0"}));
  // Bravo now has one name but two values. The walk stops there with an error, after its name and
  // category but before its count, and the plug-in's own lines are never reached.
  b->extraValue = true;
  list.clear();
  EXPECT_EQ(plugin->GetAllComponentInfo(list), qrErrObjectNotFound);
  EXPECT_EQ(list, (std::vector<std::string>{"Alpha", "", "0", "Bravo", "Transports"})) << "lines so far stay";
}

// Linked to an engine, the walk reaches the engine and its alias handler.
TEST_F(InfoPlugin, LinkedToAnEngine) {
  qrOwned<TqrServerEngine> engine(qr::create<TqrServerEngine>(nullptr));
  engine->SetName("ServerEngine");
  // Here the plug-in links to the engine, whereas in the other tests the parts link to the
  // plug-in; the walk finds components in both directions.
  plugin->LinkTo(engine.get());
  std::vector<std::string> list;
  EXPECT_EQ(plugin->GetComponentNames(list), 0);
  EXPECT_EQ(list, (std::vector<std::string>{"Aliases", "ServerEngine", "ServerInfoPlugin"}));
  std::vector<std::string> names;
  EXPECT_EQ(plugin->GetComponentStatisticsNames("serverengine", names), 0);
  // Must be an ASSERT, as the next lines index into the list.
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names[0], "Uptime");
  EXPECT_EQ(names[1], "Sessions");
}

}  // namespace
}  // namespace qr::server_test
