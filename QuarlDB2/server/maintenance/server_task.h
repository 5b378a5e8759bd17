// The base of the engine's background tasks (restructure, pack, rebuild an
// index, count records, recover, back up) and the thread that runs one.
//
// A task's status is the 26-byte record the wire carries; it is read and
// written only under the task's padlock.  A cancel is a request the task's
// work sees at its next progress report; the status says `qrErrUpdateAborted` (13062) at once.
// Owns: its thread (joined before the task goes), its padlock and start event.
// Invariants:
//   1. Freeing a task whose work still runs cancels it and waits for its
//      thread to end; no thread outlives its task.
//   2. The percent never exceeds 100.
//   3. The database that started a task, and a transaction context its work
//      borrowed, stop the task (cancel and join) before they go: the work
//      never outlives what it runs in.
//   4. The work reaches the objects handed to it through their inner
//      operations, never through the session lock (the count task excepted,
//      which enters it before its work and holds it for its whole walk): a
//      session that ends while the work runs would otherwise clean up on the
//      work's thread, freeing the task and its objects under its own work.
//      Execute runs in a TaskWorkScope, so an entry fails a consistency
//      check instead (contract/object_call.h).
#pragma once

#include "contract/server_contract.h"
#include "foundation/qrllSync.h"
#include "server/server_engine.h"
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

namespace qr {

class TqrMapperCursorAccess;

class TqrServerTaskInfo : public TqrAbstractTaskInfo {
  QR_CLASS(TqrServerTaskInfo, TqrAbstractTaskInfo)
 public:
  TqrServerTaskInfo(TqrAbstractSession* session, uint8_t priority, uint32_t total);

  [[nodiscard]] int32_t GetStatus(bool& finished, TqrTaskStatus& status) override;
  // Asks the work to stop; the status reads `qrErrUpdateAborted` (13062) and finished from now on,
  // unless the work already ended or entered its final step.
  [[nodiscard]] int32_t Cancel() override;

  // Runs Execute on a thread of its own; waits at most 2000 ms for the work
  // to begin.
  void Start();
  // True when the work must stop (a cancel was asked); else stores the
  // counts and the result and recomputes the percent.
  bool UpdateProgress(uint32_t read, uint32_t written, int32_t result);
  // Called before the step that cannot be undone (a table swapped into
  // place): false when a cancel came first; otherwise a later cancel changes
  // nothing and the status reports what the work really did.
  [[nodiscard]] bool EnterFinalStep();
  void MarkFinished();
  bool IsRunning() const { return running_.load(); }
  // The objects the work uses without owning them: the database that
  // started the task and a transaction context borrowed from it (either may
  // be null).  Set before Start.
  void SetUsers(const TqrAbstractServerObject* origin, const TqrAbstractServerObject* context) {
    origin_ = origin;
    context_ = context;
  }
  bool Uses(const TqrAbstractServerObject* object) const {
    return object && (object == origin_ || object == context_);
  }
  // Cancels the work and waits for its thread; the task forgets its users.
  void Stop();
  bool CancelRequested() const { return cancel_.load(); }

 protected:
  // Runs on the task's thread before the start event is signalled (the
  // starter waits for it): what the task must hold before its starter goes
  // on.  An exception is the task's result and Execute is skipped.
  virtual void BeforeStart() {}
  // The task's work, on the task's thread.
  virtual void Execute() = 0;
  void DoDestroy() override;
  // Cancels a running task and waits for its thread.  On the task's own
  // thread (a deferred release that frees the task as its work ends) the
  // thread is let go instead, and nothing of the task is touched after
  // Execute returns.
  void StopThread();

 private:
  void Run();
  uint8_t priority_;
  qrOwned<TqrPadlock> padlock_;
  qrOwned<TqrEvent> started_;
  std::atomic<bool> cancel_{false};
  std::atomic<bool> running_{false};
  bool final_ = false;  // under padlock_
  const TqrAbstractServerObject* origin_ = nullptr;
  const TqrAbstractServerObject* context_ = nullptr;
  TqrTaskStatusRecord status_;
  std::thread thread_;
  // False once the task was freed on its own thread.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

// Stops (cancels and joins) every task of the session whose work uses the
// object; called by a database or transaction context before it goes.
void qrStopTasksUsing(TqrAbstractSession* session, const TqrAbstractServerObject* object);

// The mapper engines' access to a cursor (the server engine's maker, see
// mapping/mapper_services.h): on a task's thread a server cursor's inner
// operations (invariant 4), elsewhere the contract's public ones.
TqrMapperCursorAccess* qrServerMapperCursorAccess(TqrAbstractCursor* cursor);

// Milliseconds of a monotonic clock, truncated to 32 bits as tick counts are.
uint32_t qrTickCount();

}  // namespace qr
