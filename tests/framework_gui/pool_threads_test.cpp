// The wait for Qt's pool threads at a program's end: it returns once the
// threads of a deleted pool have left the process, and says so when one is
// still there at the limit.  No application here: nothing else starts pool
// threads in this test's process.
#include "framework/gui/vxQtDialogs.h"
#include <QtCore/QSemaphore>
#include <QtCore/QThreadPool>
#include <gtest/gtest.h>

namespace {

TEST(PoolThreadsAtExit, GoneOnceTheDeletedPoolsThreadsHaveEnded) {
  for (int round = 0; round < 3; ++round) {
    {
      QThreadPool pool;
      pool.setMaxThreadCount(4);
      QSemaphore ran;
      for (int i = 0; i < 4; ++i) pool.start([&ran] { ran.release(); });
      ran.acquire(4);
    }  // the destructor stops the threads and deletes them
    EXPECT_TRUE(vx::AwaitPoolThreadsGone(10000)) << "round " << round;
  }
}

TEST(PoolThreadsAtExit, AThreadStillRunningIsWaitedForUpToTheLimit) {
  QThreadPool pool;
  QSemaphore release;
  QSemaphore started;
  pool.start([&] {
    started.release();
    release.acquire();
  });
  started.acquire();
  EXPECT_FALSE(vx::AwaitPoolThreadsGone(50));
  release.release();
  pool.waitForDone();
}

}  // namespace
