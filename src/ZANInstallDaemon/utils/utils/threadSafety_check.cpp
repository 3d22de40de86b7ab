// Compiled by clang with -Wthread-safety by the unit tests, with one MISUSE_* defined at a time:
// each must draw the analysis's warning, so that an access to guarded state without its lock
// cannot pass the tree's check unseen. Built with none defined, it must compile without a word.
#include <chrono>

#include "utils/utils/mutex.h"

namespace {

class Counter {
 public:
  void Add() ZAN_EXCLUDES(mu_) {
    zan::utils::MutexLock lock(mu_);
    addLocked();
    cv_.NotifyAll();
  }

  int WaitForOne() ZAN_EXCLUDES(mu_) {
    zan::utils::MutexLock lock(mu_);
    while (count_ == 0) cv_.Wait(mu_);
    return count_;
  }

  bool WaitBriefly() ZAN_EXCLUDES(mu_) {
    zan::utils::MutexLock lock(mu_);
    return count_ > 0 || cv_.WaitFor(mu_, std::chrono::milliseconds(1));
  }

  int Misuse() {
#if defined(MISUSE_UNGUARDED_READ)
    return count_;
#elif defined(MISUSE_UNGUARDED_WRITE)
    count_ = 1;
#elif defined(MISUSE_REQUIRED_NOT_HELD)
    addLocked();
#elif defined(MISUSE_WAIT_NOT_HELD)
    cv_.Wait(mu_);
#elif defined(MISUSE_LOCKED_TWICE)
    zan::utils::MutexLock lock(mu_);
    zan::utils::MutexLock again(mu_);
#elif defined(MISUSE_NEVER_UNLOCKED)
    mu_.Lock();
#endif
    return 0;
  }

 private:
  void addLocked() ZAN_REQUIRES(mu_) { ++count_; }

  zan::utils::Mutex mu_;
  zan::utils::CondVar cv_;
  int count_ ZAN_GUARDED_BY(mu_) = 0;
};

}  // namespace

int main() {
  Counter c;
  c.Add();
  return c.WaitForOne() == 1 && c.WaitBriefly() && c.Misuse() == 0 ? 0 : 1;
}
