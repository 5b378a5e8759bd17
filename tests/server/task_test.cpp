// Background tasks: progress, cancellation, and a running task freed with
// its session.
#include "server/server_database.h"
#include "server_world.h"
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace qr::server_test {
namespace {

// Reports progress until it is cancelled or has read `total`.
class CountingTask : public TqrServerTaskInfo {
  QR_CLASS(CountingTask, TqrServerTaskInfo)
 public:
  CountingTask(TqrAbstractSession* s, uint32_t total, std::atomic<int>* ended)
      : TqrServerTaskInfo(s, 0, total), total_(total), ended_(ended) {}

 protected:
  void Execute() override {
    for (uint32_t read = 0; read <= total_; ++read) {
      if (UpdateProgress(read, 0, 0)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ++*ended_;
  }

 private:
  uint32_t total_;
  std::atomic<int>* ended_;
};

// Calls a public operation of a database of its own session (which would
// enter the session's lock), then reports progress until it is cancelled.
class SessionEnteringTask : public TqrServerTaskInfo {
  QR_CLASS(SessionEnteringTask, TqrServerTaskInfo)
 public:
  SessionEnteringTask(TqrServerDatabase* database, std::atomic<int32_t>* entry, std::atomic<int>* ended)
      : TqrServerTaskInfo(database->GetSession(), 0, 1), database_(database), entry_(entry), ended_(ended) {}

 protected:
  void Execute() override {
    int32_t level = 0;
    try {
      *entry_ = database_->TransactionGetLevel(level);
    } catch (...) {
      *entry_ = HandleCurrentException();
    }
    while (!UpdateProgress(0, 0, 0)) std::this_thread::yield();
    ++*ended_;
  }

 private:
  TqrServerDatabase* database_;
  std::atomic<int32_t>* entry_;
  std::atomic<int>* ended_;
};

class Tasks : public ServerWorld {};

TEST_F(Tasks, ProgressAndCancellationShowInTheStatus) {
  TqrServerSession* s = Session();
  std::atomic<int> ended{0};
  auto* task = qr::create<CountingTask>(s, 1000, &ended);
  EXPECT_FALSE(task->UpdateProgress(250, 3, 0));
  bool finished = true;
  TqrTaskStatus status;
  ASSERT_EQ(task->GetStatus(finished, status), 0);
  EXPECT_FALSE(finished);
  EXPECT_EQ(status.Bytes[24], 25);
  EXPECT_EQ(status.Bytes[8] | status.Bytes[9] << 8, 1000);
  EXPECT_EQ(task->Cancel(), 0);
  EXPECT_EQ(task->Cancel(), 0);
  EXPECT_TRUE(task->UpdateProgress(500, 0, 0));
  ASSERT_EQ(task->GetStatus(finished, status), 0);
  EXPECT_TRUE(finished);
  EXPECT_EQ(status.Bytes[20] | status.Bytes[21] << 8, qrErrUpdateAborted);
  EXPECT_EQ(status.Bytes[24], 25);
  TqrAbstractServerObject::SafeFree(task);
}

TEST_F(Tasks, FreeingARunningTaskCancelsItAndJoinsItsThread) {
  TqrServerSession* s = Session();
  std::atomic<int> ended{0};
  auto* task = qr::create<CountingTask>(s, 1000000, &ended);
  task->Start();
  EXPECT_TRUE(task->IsRunning());
  TqrAbstractServerObject::SafeFree(s);  // the session frees its tasks
  EXPECT_EQ(ended, 1);
}

// A task's work that tried to enter its own session's lock would become the
// thread that runs the session's clean-up when its client is lost, freeing
// the task under its own work: the entry is refused, the lock stays free,
// and the session lost meanwhile is cleaned up on the thread that saw the
// loss, which stops the work first.
TEST_F(Tasks, ATaskNeverEntersItsOwnSession) {
  TqrServerSession* s = Session();
  TempDir dir;
  TqrServerDatabase* database = Open(s, dir.path);
  std::atomic<int32_t> entry{-1};
  std::atomic<int> ended{0};
  auto* task = qr::create<SessionEnteringTask>(database, &entry, &ended);
  task->Start();
  while (entry.load() == -1) std::this_thread::yield();
  EXPECT_EQ(entry.load(), qrErrUnexpected) << "the work entered its session";
  EXPECT_EQ(s->GetLock()->GetOwnerThreadId(), 0u);
  qrMarkSessionFailed(s, true);
  EXPECT_TRUE(s->GetLock()->GetCleanupDone());
  EXPECT_EQ(ended, 1);
  EXPECT_FALSE(s->GetFirstTask());
  TqrAbstractServerObject::SafeFree(s);
}

TEST_F(Tasks, AFinishedTaskSaysSo) {
  TqrServerSession* s = Session();
  std::atomic<int> ended{0};
  auto* task = qr::create<CountingTask>(s, 3, &ended);
  task->Start();
  for (int i = 0; i < 60000 && task->IsRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  bool finished = false;
  TqrTaskStatus status;
  ASSERT_EQ(task->GetStatus(finished, status), 0);
  EXPECT_TRUE(finished);
  EXPECT_EQ(status.Bytes[24], 100);
  // A cancel that comes too late changes nothing of what the task reports.
  EXPECT_EQ(task->Cancel(), 0);
  TqrTaskStatus after;
  ASSERT_EQ(task->GetStatus(finished, after), 0);
  EXPECT_TRUE(finished);
  EXPECT_EQ(std::vector<uint8_t>(after.Bytes + 8, after.Bytes + 26), std::vector<uint8_t>(status.Bytes + 8, status.Bytes + 26))
      << "counts, result and percent";
  TqrAbstractServerObject::SafeFree(task);
}

}  // namespace
}  // namespace qr::server_test
