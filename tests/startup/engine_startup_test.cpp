// The engine's start-up list: a scope starts a prefix and stops what it
// started, scopes nest and run on several threads, and a start that fails
// half way leaves nothing started.
#include "startup/engine_startup.h"
#include "client/field_mappers.h"
#include "dictionary/dictionary_item.h"
#include "dictionary/field_descriptors.h"
#include "foundation/qrllExceptions.h"
#include "mapping/qrsdFieldMapperBase.h"
#include "server/sql_engine_maker.h"
#include "sql/parse/qrSQLParse.h"
#include "sql/register_sql.h"
#include "sql/tree/qrsqlBase.h"
#include "storage/block_cache.h"
#include "storage/flush_thread.h"
#include "storage/qrsrEncryptionEngineBase.h"
#include "storage/tables/qrsrSubEngineBase.h"
#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#include <gtest/gtest.h>

namespace qr {
namespace {

#define QR_SUBSYSTEM_ROW(name, reg, unreg) Subsystem::name,
constexpr Subsystem kRows[] = {QR_ENGINE_SUBSYSTEMS(QR_SUBSYSTEM_ROW)};
#undef QR_SUBSYSTEM_ROW

// What a row leaves behind while it is started: true when its registration
// shows (a row without a probe here shows true).
bool Registered(Subsystem s) {
  switch (s) {
    case Subsystem::Storage: return TemporaryStorageClass != nullptr;
    case Subsystem::AppEncryption: {
      std::vector<std::string> names;
      ListEncryptionEngines(names, 0);
      return std::find(names.begin(), names.end(), "WrenCrypt") != names.end();
    }
    case Subsystem::Dictionary:
      return TqrDictionaryItem::FindDescriptorClass<TqrFieldDescriptor>("TqrFieldDescriptor") != nullptr;
    case Subsystem::StorageTables: return !TqrBaseSubEngine::Families().empty();
    case Subsystem::Mapping: return qrFieldMapperCellCount() > 0;
    case Subsystem::Client: return TqrBaseVclFieldMapper::ForEngineType(TqrFieldType::qrtBoolean) != nullptr;
    case Subsystem::Sql: return qrPSMFindClass("TqrSqlColumn") != nullptr;
    case Subsystem::SqlEngine: return qrGetSqlEngineMaker() != nullptr;
    case Subsystem::FlushThread: return qrGetFlushThread() != nullptr;
    default: return qrSubsystemStarts(s) > 0;
  }
}

void ExpectNothingStarted() {
  for (Subsystem s : kRows) {
    EXPECT_EQ(qrSubsystemStarts(s), 0) << qrSubsystemName(s);
    EXPECT_FALSE(Registered(s)) << qrSubsystemName(s);
  }
}

TEST(EngineStartup, StartsThePrefixThroughTheNamedRowAndStopsItAll) {
  ExpectNothingStarted();
  for (Subsystem last : kRows) {
    {
      EngineStartup startup(last);
      for (Subsystem s : kRows) {
        const bool inPrefix = static_cast<int>(s) <= static_cast<int>(last);
        EXPECT_EQ(qrSubsystemStarts(s), inPrefix ? 1 : 0) << "through " << qrSubsystemName(last) << ": " << qrSubsystemName(s);
        EXPECT_EQ(Registered(s), inPrefix) << "through " << qrSubsystemName(last) << ": " << qrSubsystemName(s);
      }
    }
    ExpectNothingStarted();
  }
}

TEST(EngineStartup, NestedScopesKeepWhatTheOuterOneStarted) {
  {
    EngineStartup outer(Subsystem::Sql);
    {
      EngineStartup inner(Subsystem::Mapping);
      EXPECT_EQ(qrSubsystemStarts(Subsystem::Dictionary), 2);
      EXPECT_EQ(qrSubsystemStarts(Subsystem::Sql), 1);
    }
    for (Subsystem s : {Subsystem::Storage, Subsystem::Dictionary, Subsystem::Mapping, Subsystem::Sql}) {
      EXPECT_EQ(qrSubsystemStarts(s), 1) << qrSubsystemName(s);
      EXPECT_TRUE(Registered(s)) << qrSubsystemName(s);
    }
    // A second start of a row whose own pair refuses a second registration
    // (the SQL classes) is counted, not repeated.
    EngineStartup again(Subsystem::Sql);
    EXPECT_EQ(qrSubsystemStarts(Subsystem::Sql), 2);
  }
  ExpectNothingStarted();
}

TEST(EngineStartup, AStartThatFailsHalfWayStopsWhatItStarted) {
  qrRegisterSqlNodeClasses();  // the Sql row's own registration now refuses
  try {
    EngineStartup startup(Subsystem::FlushThread);
    ADD_FAILURE() << "the start went through";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Class already registered");
  }
  qrUnregisterSqlNodeClasses();
  ExpectNothingStarted();
  // And the list starts normally afterwards.
  EngineStartup startup(Subsystem::Sql);
  EXPECT_TRUE(Registered(Subsystem::Sql));
}

TEST(EngineStartup, ScopesOnSeveralThreadsNeverSeeAHalfStartedEngine) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        try {
          EngineStartup startup(Subsystem::Sql);
          if (!Registered(Subsystem::Dictionary) || !Registered(Subsystem::Mapping) || !Registered(Subsystem::Sql))
            ++failures;
        } catch (...) {
          ++failures;
        }
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  ExpectNothingStarted();
}

}  // namespace
}  // namespace qr
