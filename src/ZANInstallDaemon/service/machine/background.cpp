#include "service/machine/background.h"

#include <exception>
#include <thread>

#include "utils/syslog/logger.h"

namespace zan::service {

namespace {

constexpr std::string_view kEnded = " ended by an exception: ";
constexpr std::string_view kUnknown = "unknown exception";
constexpr std::string_view kNotStarted = " not started: ";

// The rule at the top of every background task. Reporting may itself run out of memory: then
// the report is lost, never the daemon.
void Report(const std::string& what, const std::string& cause,
            const std::function<void(const Error&)>& failed) noexcept {
  try {
    log::Error(what + std::string(kEnded) + cause);
  } catch (...) {
  }
  if (!failed) return;
  try {
    failed(Error(cause));
  } catch (...) {
  }
}

}  // namespace

Status StartBackground(std::string what, std::function<void()> task,
                       std::function<void(const Error&)> failed) {
  try {
    std::thread([what = std::move(what), task = std::move(task),
                 failed = std::move(failed)]() noexcept {
      try {
        task();
      } catch (const std::exception& e) {
        Report(what, e.what(), failed);
      } catch (...) {
        Report(what, std::string(kUnknown), failed);
      }
    }).detach();
  } catch (const std::exception& e) {
    // std::system_error without a thread to be had, std::bad_alloc for the task's copy.
    return Fail(what + std::string(kNotStarted) + e.what());
  }
  return {};
}

}  // namespace zan::service
