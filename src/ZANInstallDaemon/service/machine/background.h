// The one way the daemon starts work that nobody waits for (installations, downloads, the
// release-information request, the delayed reboot, an abandoned partitioning): a detached
// thread whose top catches whatever escapes the work. An exception there would otherwise end the
// whole daemon (std::terminate), taking the installer's pages and any run with it.
#pragma once

#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "utils/utils/error.h"

namespace zan::service {

// Starts `task` on a detached thread. An exception escaping it is logged as an error that names
// `what` and is then handed to `failed`, when given, which records it where the task reports (the
// progress record of a run, say); nothing escapes further. The error: no thread could be started
// (the task then never runs and `failed` is not called).
Status StartBackground(std::string what, std::function<void()> task,
                       std::function<void(const Error&)> failed = {});

// Runs `work` on every item at once, one thread per item, and returns when all have ended. An
// item for which no thread can be had is worked on by the calling thread instead of being left
// out. Each call of `work` gets its own item; the items are not resized while they run.
template <typename Items, typename Work>
void EachOnItsOwnThread(Items& items, const Work& work) {
  std::vector<std::thread> threads;
  threads.reserve(items.size());
  for (auto& item : items) {
    try {
      threads.emplace_back([&work, &item] { work(item); });
    } catch (const std::system_error&) {
      work(item);
    }
  }
  for (auto& thread : threads) thread.join();
}

}  // namespace zan::service
