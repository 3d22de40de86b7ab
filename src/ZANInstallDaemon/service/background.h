// The one way the daemon starts work that nobody waits for (installations, downloads, the
// release-information request, the delayed reboot, an abandoned partitioning): a detached
// thread whose top catches whatever escapes the work. An exception there would otherwise end the
// whole daemon (std::terminate), taking the installer's pages and any run with it.
#pragma once

#include <functional>
#include <string>

#include "utils/utils/error.h"

namespace zan::service {

// Starts `task` on a detached thread. An exception escaping it is logged as an error that names
// `what` and is then handed to `failed`, when given, which records it where the task reports (the
// progress record of a run, say); nothing escapes further. The error: no thread could be started
// (the task then never runs and `failed` is not called).
Status StartBackground(std::string what, std::function<void()> task,
                       std::function<void(const Error&)> failed = {});

}  // namespace zan::service
