#include "utils/utils/mutex.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

namespace zan::utils {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

struct Shared {
  Mutex mu;
  CondVar cv;
  long count ZAN_GUARDED_BY(mu) = 0;
  bool ready ZAN_GUARDED_BY(mu) = false;
};

TEST(MutexTest, HoldersTakeTurns) {
  Shared s;
  constexpr int kThreads = 4;
  constexpr int kRounds = 5000;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&s, &start] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        MutexLock lock(s.mu);
        // A read, a yield and a write: two holders at once would lose increments.
        const long seen = s.count;
        std::this_thread::yield();
        s.count = seen + 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  MutexLock lock(s.mu);
  EXPECT_EQ(s.count, long{kThreads} * kRounds);
}

TEST(CondVarTest, WaitGivesTheMutexUpAndWakesOnNotify) {
  Shared s;
  long seen = -1;
  std::thread waiter([&s, &seen] {
    MutexLock lock(s.mu);
    while (!s.ready) s.cv.Wait(s.mu);
    seen = s.count;
  });
  {
    // Taken while the waiter waits: only possible when its wait gave the mutex up.
    MutexLock lock(s.mu);
    s.count = 7;
    s.ready = true;
  }
  s.cv.NotifyAll();
  waiter.join();
  EXPECT_EQ(seen, 7);
}

TEST(CondVarTest, NotifyOneWakesAWaiterEachTime) {
  Shared s;
  constexpr int kWaiters = 3;
  std::vector<std::thread> waiters;
  for (int w = 0; w < kWaiters; ++w) {
    waiters.emplace_back([&s] {
      MutexLock lock(s.mu);
      while (s.count == 0) s.cv.Wait(s.mu);
      --s.count;  // each waiter takes one token
    });
  }
  for (int w = 0; w < kWaiters; ++w) {
    {
      MutexLock lock(s.mu);
      ++s.count;
    }
    s.cv.NotifyOne();
  }
  for (auto& t : waiters) t.join();
  MutexLock lock(s.mu);
  EXPECT_EQ(s.count, 0);
}

TEST(CondVarTest, TimedWaitsEndAtTheirDeadline) {
  Shared s;
  MutexLock lock(s.mu);
  EXPECT_FALSE(s.cv.WaitUntil(s.mu, steady_clock::now() - milliseconds(1)));
  const auto began = steady_clock::now();
  // Nobody notifies: a wake-up before the limit can only be spurious, and the next wait ends.
  while (s.cv.WaitFor(s.mu, milliseconds(5))) {
  }
  EXPECT_GE(steady_clock::now() - began, milliseconds(5));
}

TEST(CondVarTest, TimedWaitSeesANotifyBeforeItsDeadline) {
  Shared s;
  bool woken = false;
  std::thread waiter([&s, &woken] {
    MutexLock lock(s.mu);
    const auto deadline = steady_clock::now() + std::chrono::minutes(5);
    while (!s.ready && s.cv.WaitUntil(s.mu, deadline)) {
    }
    woken = s.ready;
  });
  {
    MutexLock lock(s.mu);
    s.ready = true;
  }
  s.cv.NotifyAll();
  waiter.join();
  EXPECT_TRUE(woken);
}

}  // namespace
}  // namespace zan::utils
