// Background tasks: status, progress, cancellation and the task's thread.
#include "server/maintenance/server_task.h"
#include "contract/object_call.h"
#include "contract/qrsrTimeoutHandling.h"
#include "foundation/qrllErrors.h"
#include "mapping/mapper_services.h"
#include "server/cursor/server_cursor.h"
#include <chrono>
#include <exception>
#include <vector>

namespace qr {

namespace {

thread_local bool onTaskThread = false;

// A server cursor of a task's work, reached through its inner operations
// with the objects the task holds.
class TaskCursorAccess : public TqrMapperCursorAccess {
  QR_CLASS(TaskCursorAccess, TqrMapperCursorAccess)
 public:
  explicit TaskCursorAccess(TqrServerBaseCursor* cursor) : cursor_(cursor) {}
  int32_t BlobGetLength(int32_t field, uint64_t number, int64_t& length) override {
    length = 0;
    return Inner([&](const SessionLockHeld& held) {
      return cursor_->InternalBlobGetLength(held, field, number, length, false);
    });
  }
  int32_t BlobRead(int32_t field, uint64_t number, int64_t offset, int32_t length, TStream* stream) override {
    return Inner([&](const SessionLockHeld& held) {
      return cursor_->InternalBlobRead(held, field, number, offset, length, stream, false);
    });
  }
  int32_t BlobCreate(int32_t field, uint64_t& number) override {
    number = 0;
    return Inner([&](const SessionLockHeld& held) { return cursor_->InternalBlobCreate(held, field, number); });
  }
  int32_t BlobWrite(int32_t field, uint64_t number, int64_t offset, int32_t length, const void* data) override {
    return Inner([&](const SessionLockHeld& held) {
      return cursor_->InternalBlobWrite(held, field, number, offset, length, data);
    });
  }
  int32_t BlobDelete(int32_t field, uint64_t number) override {
    return Inner([&](const SessionLockHeld& held) { return cursor_->InternalBlobDelete(held, field, number); });
  }
  int32_t AutoIncGet(int64_t& value) override {
    value = 0;
    return Inner([&](const SessionLockHeld& held) { return cursor_->InternalAutoIncGet(held, value); });
  }
  int32_t AutoIncRestore(int64_t value) override {
    return Inner([&](const SessionLockHeld& held) { return cursor_->InternalAutoIncSet(held, value); });
  }

 private:
  // Exceptions to codes, as the public frame would.
  template <class F>
  int32_t Inner(F&& f) {
    try {
      return f(qrTaskObjectsHeld());
    } catch (...) {
      return cursor_->HandleCurrentException();
    }
  }
  TqrServerBaseCursor* cursor_;
};

}  // namespace

TqrMapperCursorAccess* qrServerMapperCursorAccess(TqrAbstractCursor* cursor) {
  if (auto* server = dynamic_cast<TqrServerBaseCursor*>(cursor); server && onTaskThread)
    return create<TaskCursorAccess>(server);
  return create<TqrContractCursorAccess>(cursor);
}

uint32_t qrTickCount() {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

TqrServerTaskInfo::TqrServerTaskInfo(TqrAbstractSession* session, uint8_t priority, uint32_t total)
    : TqrAbstractTaskInfo(session), priority_(priority) {
  padlock_.reset(qr::create<TqrPadlock>(TqrLockLevel::TaskStatus));
  started_.reset(qr::create<TqrEvent>());
  status_.StartTick = status_.LastTick = qrTickCount();
  status_.Total = total;
}

int32_t TqrServerTaskInfo::GetStatus(bool& finished, TqrTaskStatus& status) {
  try {
    PadlockGuard g(*padlock_);
    finished = status_.Finished;
    status_.ToBytes(status);
    return 0;
  } catch (...) {
    return HandleCurrentException();
  }
}

int32_t TqrServerTaskInfo::Cancel() {
  if (cancel_.load()) return 0;
  PadlockGuard g(*padlock_);
  // Past its final step the work completes: `qrErrUpdateAborted` (13062) would tell
  // the caller a table was left alone that is already being replaced.
  if (final_) return 0;
  cancel_ = true;
  // A task that already ended keeps its result: the work it reports done
  // (a table restructured, a count made) was not aborted.
  if (status_.Finished) return 0;
  status_.Result = qrErrUpdateAborted;
  status_.LastTick = qrTickCount();
  status_.Finished = true;
  return 0;
}

bool TqrServerTaskInfo::UpdateProgress(uint32_t read, uint32_t written, int32_t result) {
  PadlockGuard g(*padlock_);
  if (cancel_.load()) return true;
  status_.Read = read;
  status_.Written = written;
  status_.Result = result;
  status_.LastTick = qrTickCount();
  status_.Percent = qrTaskPercent(status_.Percent, read, status_.Total);
  return false;
}

bool TqrServerTaskInfo::EnterFinalStep() {
  PadlockGuard g(*padlock_);
  if (cancel_.load()) return false;
  final_ = true;
  return true;
}

void TqrServerTaskInfo::MarkFinished() {
  PadlockGuard g(*padlock_);
  status_.Finished = true;
}

void TqrServerTaskInfo::Start() {
  running_ = true;
  thread_ = std::thread([this] { Run(); });
  (void)started_->Wait(2000);
}

void TqrServerTaskInfo::Run() {
  onTaskThread = true;
  qrSetThreadTimeout(0, true);
  qrEnterTimeoutScope();
  const std::shared_ptr<std::atomic<bool>> alive = alive_;
  bool ready = true;
  try {
    BeforeStart();
  } catch (...) {
    const int32_t code = HandleCurrentException();
    PadlockGuard g(*padlock_);
    if (!cancel_.load()) status_.Result = code;
    ready = false;
  }
  started_->Signal();
  if (ready) {
    // The work never becomes the thread that ends its own session (see the
    // header's invariant 4): that would free the task under Execute.
    const TaskWorkScope work(GetSession()->GetLock());
    try {
      Execute();
    } catch (...) {
      const int32_t code = HandleCurrentException();
      if (!alive->load()) return;
      PadlockGuard g(*padlock_);
      if (!cancel_.load()) status_.Result = code;
    }
    if (!alive->load()) {
      qrLeaveTimeoutScope();
      return;
    }
  }
  qrLeaveTimeoutScope();
  MarkFinished();
  running_ = false;
}

void TqrServerTaskInfo::StopThread() {
  if (!thread_.joinable()) return;
  (void)Cancel();
  if (thread_.get_id() == std::this_thread::get_id()) {
    *alive_ = false;
    thread_.detach();
    return;
  }
  thread_.join();
}

void TqrServerTaskInfo::Stop() {
  StopThread();
  origin_ = context_ = nullptr;
}

void qrStopTasksUsing(TqrAbstractSession* session, const TqrAbstractServerObject* object) {
  if (!session || !object) return;
  // Collected under the list's padlock, stopped outside it: a stopping
  // task's thread may free databases of the session, which takes other
  // padlocks of the session.
  std::vector<TqrServerTaskInfo*> users;
  session->Tasks().ForEach([&](TqrAbstractTaskInfo* task) {
    auto* t = dynamic_cast<TqrServerTaskInfo*>(task);
    if (t && !t->GetDestroying() && t->Uses(object)) users.push_back(t);
  });
  for (TqrServerTaskInfo* t : users) t->Stop();
}

void TqrServerTaskInfo::DoDestroy() {
  // A running task is cancelled and its thread joined: nothing of it runs on.
  StopThread();
  TqrAbstractTaskInfo::DoDestroy();
}

}  // namespace qr
