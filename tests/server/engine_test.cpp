// The engine component: sizes computed at activation, properties that only
// change while inactive, statistics, the binary settings block, sessions.
#include "foundation/memory_stream.h"
#include "foundation/reader_writer.h"
#include "foundation/settings_store.h"
#include "foundation/variant.h"
#include "server_world.h"
#include <algorithm>
#include <map>
#include <vector>

namespace qr::server_test {
namespace {

// Drives a server engine through its states and compares what it reports with what was set. The
// fixture hands over an engine that is not yet active, so a test can set properties first, then
// stop or start it and read the results. Settings travel two ways: through a memory stream into a
// second engine, and as named text values in a map back into the same engine. The size test feeds
// its table rows to the engine in place of the real machine's memory and disk. The last test needs
// no engine.
struct SizeCase {
  // In megabytes. Both -1 and 0 leave the choice to the engine, which takes half the physical
  // memory: 1073741824 bytes give a cache of 512.
  int32_t maxRam;
  int32_t tempStoreSize;
  uint64_t physical;
  int64_t freeBytes;  // -1: unreadable
  uint32_t cacheMB;
  uint32_t tempMB;
};

// Temporary storage is the smaller of a third of the free space and ten times the cache. With
// 62914560 bytes (60 MB) free and a 512 MB cache the bounds are 20 and 5120, so 20 is expected.
// Unreadable free space gives 0, unless TempStoreSize is given, like the 7 in the last row.
TEST_F(ServerWorld, ActivationSizesCacheAndTemporaryStorageFromTheMachine) {
  const SizeCase cases[] = {
      {-1, -1, 1073741824ull, 62914560, 512, 20},     // a third of the free space wins
      {0, -1, 2147483648ull, int64_t{1} << 40, 1024, 10240},  // ten times the cache wins
      {100, -1, 2147483648ull, 30 << 20, 100, 10},   // MaxRAM given
      {100, -1, 2147483648ull, -1, 100, 0},          // free space unknown
      {-1, 7, 1073741824ull, -1, 512, 7},            // TempStoreSize given
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.cacheMB);
    engine->SetMaxRAM(c.maxRam);
    engine->SetTempStoreSize(c.tempStoreSize);
    // Both sources must be in place before Activate, where the sizes are computed; the returned
    // bool says whether the reading succeeded.
    engine->PhysicalMemorySource = [&](uint64_t& b) {
      b = c.physical;
      return true;
    };
    engine->FreeSpaceSource = [&](const std::string&, uint64_t& b) {
      b = c.freeBytes < 0 ? 0 : static_cast<uint64_t>(c.freeBytes);
      return c.freeBytes >= 0;
    };
    engine->Activate();
    engine->ChangeState(qrcsStopped);
    EXPECT_EQ(engine->State(), qrcsStopped);
    EXPECT_EQ(engine->GetCacheMegabytes(), c.cacheMB);
    EXPECT_EQ(engine->GetTempStoreMegabytes(), c.tempMB);
    EXPECT_NE(engine->GetBufferManager(), nullptr);
    // Needed before the next row, since SetMaxRAM throws on a changed value while the engine is
    // active.
    engine->Deactivate();
    EXPECT_EQ(engine->GetBufferManager(), nullptr);
  }
}

TEST_F(ServerWorld, PropertiesChangeOnlyWhileInactive) {
  // For the property checks a stopped engine already counts as active.
  engine->ChangeState(qrcsStopped);
  EXPECT_NO_THROW(engine->SetMaxRAM(16));  // unchanged: no check
  EXPECT_THROW(engine->SetMaxRAM(17), EqrBaseException);
  EXPECT_THROW(engine->SetTableExtension("dat"), EqrBaseException);
  // Inactive again, so the exception expected next comes from the extension check and not from the
  // state check.
  engine->Deactivate();
  try {
    engine->SetTableExtension("no/slash");
    FAIL() << "an extension with a slash was taken";
  } catch (const EqrBaseException& e) {
    EXPECT_EQ(e.ErrorCode, qrErrInvalidFileExtension);
  }
  engine->SetTableExtension("$dat");
  EXPECT_EQ(engine->GetTableExtension(), "$dat");
}

TEST_F(ServerWorld, SettingsBlockRoundTripsAndSkipsUnknownOptions) {
  engine->SetServerName("Main");
  engine->SetTempStorePath("/var/tmp");
  engine->SetOptions(qrEngineOption(seoCloseInactiveTables) | qrEngineOption(seoIsSecure));
  qrOwned<TqrMemoryStream> stream(qr::create<TqrMemoryStream>());
  {
    qrOwned<TqrWriter> w(qr::create<TqrWriter>(stream.get()));
    engine->WriteSettings(*w);
  }
  TqrServerEngine* other = qr::create<TqrServerEngine>(nullptr);
  other->SetName("ServerEngine");
  // Writing left the position at the end of the stream; the reader must start at the first byte.
  stream->SetPosition(0);
  {
    qrOwned<TqrReader> r(qr::create<TqrReader>(stream.get()));
    other->ReadSettings(*r);
  }
  EXPECT_EQ(other->GetServerName(), "Main");
  // Not set in this test: 16 is the fixture's value, carried over in the block.
  EXPECT_EQ(other->GetMaxRAM(), 16);
  EXPECT_EQ(other->GetTempStorePath(), "/var/tmp");
  EXPECT_EQ(other->GetOptions(), engine->GetOptions());
  qr::free(other);
}

// A configuration section held in a map.
class MapConfiguration : public TqrBaseComponentConfiguration {
  QR_CLASS(MapConfiguration, TqrBaseComponentConfiguration)
 public:
  void WriteValue(std::string_view name, const Variant& value) override { values[std::string(name)] = value.AsString(); }
  // A missing name yields the caller's default. A stored one comes back as text, so a number such
  // as "77" is converted by the code that loads it.
  void ReadValue(std::string_view name, const Variant& defaultValue, Variant& value) override {
    auto it = values.find(std::string(name));
    value = it == values.end() ? defaultValue : Variant(it->second);
  }
  std::map<std::string, std::string> values;
};

TEST_F(ServerWorld, NamedSettingsEmptyTheOptionsOfALongerEarlierList) {
  qrOwned<MapConfiguration> c(qr::create<MapConfiguration>());
  // Four bits set, so four option names are written, Options1 to Options4.
  engine->SetOptions(0x0F);
  engine->SaveSettings(*c);
  EXPECT_EQ(c->values["OptionsCount"], "4");
  engine->SetOptions(qrEngineOption(seoCloseInactiveFolders) | qrEngineOption(seoIsSecure));
  engine->SaveSettings(*c);
  EXPECT_EQ(c->values["Options1"], "seoCloseInactiveFolders");
  EXPECT_EQ(c->values["Options2"], "seoIsSecure");
  // The shorter list overwrites two slots and blanks the other two, so no name of the earlier list
  // lingers.
  EXPECT_EQ(c->values["Options3"], "");
  EXPECT_EQ(c->values["Options4"], "");
  EXPECT_EQ(c->values["OptionsCount"], "2");
  // The count is raised to 3 so that loading reaches the unknown name, which must add no bit to
  // the options.
  c->values["Options3"] = "seoNoSuchOption";
  c->values["OptionsCount"] = "3";
  c->values["MaxRAM"] = "77";
  // Cleared first, so the options checked below can only come from the section.
  engine->SetOptions(0);
  engine->LoadSettings(*c);
  EXPECT_EQ(engine->GetOptions(), qrEngineOption(seoCloseInactiveFolders) | qrEngineOption(seoIsSecure));
  EXPECT_EQ(engine->GetMaxRAM(), 77);
}

TEST_F(ServerWorld, SecureEngineRefusesSessionsNobodyAuthenticated) {
  engine->SetOptions(qrEngineOption(seoIsSecure));
  Start();
  TqrAbstractSession* s = nullptr;
  EXPECT_EQ(engine->SessionOpen(s, "u", "p", "", 1000), qrErrUnknownUser);
  EXPECT_EQ(s, nullptr);
  // A refused open leaves no session behind in the engine's count.
  EXPECT_EQ(engine->GetObjectCount(skSessions), 0);
}

TEST_F(ServerWorld, SessionsOpenOnlyWhileStarted) {
  engine->ChangeState(qrcsStopped);
  TqrAbstractSession* s = nullptr;
  EXPECT_NE(engine->SessionOpen(s, "", "", "", 1000), 0);
  EXPECT_EQ(s, nullptr);
}

TEST_F(ServerWorld, StatisticsNameFoldersAndTablesBesideTheCache) {
  TqrStrings names, values;
  engine->GetStatisticsNames(names);
  engine->GetStatisticsValues(values);
  ASSERT_EQ(names.size(), values.size());
  const auto folders = std::find(names.begin(), names.end(), "Folders");
  ASSERT_NE(folders, names.end());
  EXPECT_EQ(*(folders + 1), "Tables");
  Start();
  TqrServerSession* s = Session();
  TqrServerDatabase* db = Open(s, dir.path);
  // Reads the statistics afresh on each call. The list is emptied first so that a position found
  // in names still points at the matching value.
  const auto value = [&](std::ptrdiff_t at) {
    values.clear();
    engine->GetStatisticsValues(values);
    return values[static_cast<size_t>(at)];
  };
  const std::ptrdiff_t tables = folders - names.begin() + 1;
  EXPECT_EQ(value(folders - names.begin()), "1");
  EXPECT_EQ(value(tables), "0");
  // A table counts while it is open, once whatever its cursors; an open
  // that fails counts nothing.
  for (const char* name : {"A", "B"}) ASSERT_EQ(db->TableBuild(false, name, "", Dictionary().get(), tsPersistent, false), 0);
  TqrAbstractCursor* a1 = nullptr;
  TqrAbstractCursor* a2 = nullptr;
  TqrAbstractCursor* b = nullptr;
  TqrAbstractCursor* missing = nullptr;
  ASSERT_EQ(db->CursorOpen(a1, "A", "", omReadWrite, smShared, 1000, false), 0);
  // A and B were both built, yet only the opened one counts: building leaves no table open.
  EXPECT_EQ(value(tables), "1");
  ASSERT_EQ(db->CursorOpen(a2, "A", "", omReadWrite, smShared, 1000, false), 0);
  EXPECT_NE(db->CursorOpen(missing, "C", "", omReadWrite, smShared, 1000, false), 0);
  EXPECT_EQ(value(tables), "1");
  ASSERT_EQ(db->CursorOpen(b, "B", "", omReadWrite, smShared, 1000, false), 0);
  EXPECT_EQ(value(tables), "2");
  for (TqrAbstractCursor* c : {a1, a2, b}) TqrAbstractServerObject::SafeFree(c);
  // Without seoCloseInactiveTables the tables stay open until asked to close.
  EXPECT_EQ(value(tables), "2");
  EXPECT_EQ(s->CloseInactiveTables(), 0);
  EXPECT_EQ(value(tables), "0");
}

// A total of 0 returns the first argument, 7 here, instead of dividing. In the last check
// 0x2000000 times 100 is 3355443200, more than a signed 32-bit integer holds, and the result must
// still be 50.
TEST(ServerTask, ProgressPercentIsClampedAndScaled) {
  EXPECT_EQ(qrTaskPercent(0, 250, 1000), 25);
  EXPECT_EQ(qrTaskPercent(7, 250, 0), 7);
  EXPECT_EQ(qrTaskPercent(0, 2000, 1000), 100);
  EXPECT_EQ(qrTaskPercent(0, 0x2000000u, 0x4000000u), 50);
}

}  // namespace
}  // namespace qr::server_test
