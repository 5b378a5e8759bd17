// A started in-memory engine with helpers to open sessions, databases and
// cursors, and a recording extender, for the contract tests.
#pragma once

#include "contract/qrsrTimeoutHandling.h"
#include "memory_engine/memory_engine.h"
#include <functional>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr::test {

using namespace qr::memory_engine;

// Records every notice it gets; answers `answer` for the actions in
// `refuse`; runs `onNotify` first when set.
class RecordingExtender : public TqrBaseEngineExtender {
  QR_CLASS(RecordingExtender, TqrBaseEngineExtender)
 public:
  // `child` stays null unless the notice's first argument is an object pointer.
  struct Notice {
    uint8_t action;
    bool before;
    TqrObject* child;
  };
  // The log is borrowed and may be shared by several extenders; the tag then tells whose line it
  // is, as in "a:20".
  RecordingExtender(TqrEngineExtenderOwner* owner, TqrExtendableServerObject* object,
                    std::vector<std::string>* log = nullptr, std::string tag = {})
      : TqrBaseEngineExtender(owner, object), log_(log), tag_(std::move(tag)) {}

  // The notice is recorded and logged before `onNotify` runs, so it is kept even when that hook
  // throws. `refuse` is matched by action alone, for notices before and after alike.
  int32_t Notify(uint8_t action, bool before, TqrNotifyArgs args) override {
    TqrObject* child = nullptr;
    if (!args.empty())
      if (auto* o = std::get_if<TqrObject*>(&args[0])) child = *o;
    notices.push_back({action, before, child});
    if (log_) log_->push_back(tag_ + ":" + std::to_string(action));
    if (onNotify) onNotify(action, before);
    for (uint8_t a : refuse)
      if (a == action) return answer;
    return 0;
  }
  void Closing() override {
    // Logged before the hook, so a closing that raises still shows in the log.
    if (log_) log_->push_back(tag_ + ":closing");
    if (onClosing) onClosing();
  }

  std::vector<Notice> notices;
  std::vector<uint8_t> refuse;
  int32_t answer = 0;
  std::function<void(uint8_t, bool)> onNotify;
  std::function<void()> onClosing;

 private:
  std::vector<std::string>* log_;
  std::string tag_;
};

struct EngineFixture : ::testing::Test {
  qrOwned<TqrMemoryServerEngine> engine{create<TqrMemoryServerEngine>()};
  TqrEngineExtenderOwner extenderOwner;

  void SetUp() override {
    // Runs before the engine becomes active and is stopped only after the engine is gone.
    qrStartTimeoutHandling();
    engine->SetActive(true);
  }
  void TearDown() override {
    // Done here rather than left to the destructor, so that the engine goes while `extenderOwner`
    // and the timeout handling still exist.
    engine.reset();
    qrStopTimeoutHandling();
  }

  TqrAbstractSession* OpenSession(const std::string& user = {}) {
    TqrAbstractSession* s = nullptr;
    EXPECT_EQ(engine->SessionOpen(s, user, "", "", 0), 0);
    return s;
  }
  // Without `tc` the database makes a transaction context of its own, which tests see in counts
  // and notices.
  TqrAbstractDatabase* OpenDatabase(TqrAbstractSession* s, TqrAbstractTransContext* tc = nullptr) {
    TqrAbstractDatabase* db = nullptr;
    EXPECT_EQ(s->DatabaseOpen(db, "Path", "/mem/db", tc, omReadWrite, smShared, 0), 0);
    return db;
  }
  // A missing table is made raw, without a dictionary. For an existing one `recordLength` is
  // ignored.
  TqrAbstractCursor* OpenCursor(TqrAbstractDatabase* db, const std::string& table = "T", int32_t recordLength = 16) {
    auto* mdb = static_cast<TqrMemoryDatabase*>(db);
    if (!mdb->FindTable(table)) {
      EXPECT_EQ(mdb->CreateRawTable(table, recordLength), 0);
    }
    TqrAbstractCursor* c = nullptr;
    EXPECT_EQ(db->CursorOpen(c, table, "", omReadWrite, smShared, 0, false), 0);
    return c;
  }
  int32_t Count(TqrServerObjectKind k) const { return engine->GetObjectCount(k); }
};

}  // namespace qr::test
