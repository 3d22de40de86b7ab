// The lock of shared state that the compiler checks: a std::mutex that Clang's thread-safety
// analysis knows as a capability, the scoped hold of it, and a condition variable that waits on
// it. Members marked ZAN_GUARDED_BY(mu_) of a Mutex mu_ are then read and written only under a
// MutexLock of it (or in a function marked ZAN_REQUIRES(mu_)), or -Wthread-safety says where not.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "utils/utils/threadSafety.h"

namespace zan::utils {

class ZAN_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ZAN_ACQUIRE() { mu_.lock(); }
  void Unlock() ZAN_RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds the mutex from its construction to the end of its scope.
class ZAN_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ZAN_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() ZAN_RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// A condition variable waiting on a Mutex the caller holds. There is no form taking a predicate:
// the analysis cannot see that a predicate runs under the lock, so the caller writes the loop,
// where every read of the guarded state is checked:
//   MutexLock lock(mu_);
//   while (!done_) cv_.Wait(mu_);
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Gives the mutex up until woken (or woken spuriously), then holds it again.
  void Wait(Mutex& mu) ZAN_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    (void)lock.release();  // the caller's hold goes on
  }

  // As Wait, but for no later than `deadline`; false when it passed before a wake-up.
  template <class Clock, class Duration>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline)
      ZAN_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const bool woken = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    (void)lock.release();
    return woken;
  }

  // As Wait, but for at most `timeout`; false when it passed before a wake-up.
  template <class Rep, class Period>
  bool WaitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout) ZAN_REQUIRES(mu) {
    return WaitUntil(mu, std::chrono::steady_clock::now() + timeout);
  }

  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace zan::utils
