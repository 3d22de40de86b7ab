// Preparing the chosen disks at once: one thread per disk keeps the disk's layout or writes a new
// one, each partitioning bounded by a time limit after which it is abandoned.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "model/installModel.h"
#include "service/env.h"
#include "utils/utils/error.h"

namespace zan::service {

inline constexpr std::chrono::milliseconds kPartitionTimeLimit = std::chrono::seconds(120);

// Stops every md array the /dev directory lists (unmounting it first); results are ignored.
Status StopArrays(Env& env);

// Prepares every disk on a thread of its own and returns the prepared ones in the order in which
// they finished. `checked` names the disks whose NeedPartition the daemon's own partition check
// set; a NeedPartition of 1 on any other disk is checked again before it counts.
std::vector<model::DiskStatus> PrepareDisks(Env& env, const std::vector<model::DiskStatus>& disks,
                                            const std::set<std::string>& checked,
                                            std::int64_t forceCoreSize,
                                            std::chrono::milliseconds limit = kPartitionTimeLimit);

}  // namespace zan::service
