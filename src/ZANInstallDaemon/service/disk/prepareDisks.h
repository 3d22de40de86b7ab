// Preparing the chosen disks at once: one thread per disk keeps the disk's layout or writes a new
// one, each partitioning bounded by a time limit after which it is abandoned.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "model/installModel.h"
#include "service/machine/env.h"
#include "utils/utils/error.h"

namespace zan::service {

inline constexpr std::chrono::milliseconds kPartitionTimeLimit = std::chrono::seconds(120);

// Stops every md array the /dev directory lists (unmounting it first); results are ignored.
Status StopArrays(Env& env);

// Releases what is stacked on each disk (see diskHolders.h). When something stays, the error
// names each disk still held and the topmost thing holding it ("HDD1 is in use by the volume
// group vg0", several joined by "; "), each also in a syslog error record; no disk is written
// either way.
Status ReleaseDisks(Env& env, const std::vector<model::DiskStatus>& disks);

// A disk that could not be prepared, and why: its tool's error or the time limit.
struct LeftOut {
  model::DiskStatus disk;
  std::string reason;
};

struct PreparedDisks {
  std::vector<model::DiskStatus> prepared;  // in the order in which they finished
  std::vector<LeftOut> leftOut;             // in the same order
};

// "HDD2 left out: create gpt label failed:exit status 1", several joined by "; "; empty for none.
std::string LeftOutMessage(const std::vector<LeftOut>& leftOut);

// Prepares every disk on a thread of its own. `checked` names the disks whose NeedPartition the
// daemon's own partition check set; a NeedPartition of 1 on any other disk is checked again
// before it counts. Each disk left out is named with its cause in a syslog error record.
PreparedDisks PrepareDisks(Env& env, const std::vector<model::DiskStatus>& disks,
                           const std::set<std::string>& checked, std::int64_t forceCoreSize,
                           std::chrono::milliseconds limit = kPartitionTimeLimit);

}  // namespace zan::service
