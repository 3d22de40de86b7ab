// The installation of the system package lying at /mnt/core/system.ins onto the prepared disks:
// extraction, the package's own checks, a boot loader on every disk, the finishing of the tree,
// each stage reported through the progress record (status 3 and 50 percent to status 6 and 100).
#pragma once

#include <string>
#include <vector>

#include "model/installModel.h"
#include "service/machine/env.h"
#include "utils/utils/error.h"

namespace zan::service {

// Installs onto the disks `paths`, in order. The caller holds the install lock.
void InstallSystem(Env& env, model::ProgressServer& progress,
                   const std::vector<std::string>& paths);

// The paths that received a boot loader, in the order of `paths`, with the error of the last
// attempt (absent when it succeeded).
Outcome<std::vector<std::string>> StartInitSdx1(Env& env, model::ProgressServer& progress,
                                                const std::vector<std::string>& paths);

// Owners and set-user-ID bits of the installed tree.
Status StartInitZAN(Env& env);

}  // namespace zan::service
