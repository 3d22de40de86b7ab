// The on-disk layout: the marks cleared from disks that were not chosen, the four GPT partitions
// of a chosen disk, and the two RAID1 arrays across the chosen disks (/dev/md8 swap, /dev/md9
// core). Every command line is formed from fixed text, numbers and device paths that the disk
// enumeration reported.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/installModel.h"
#include "service/disk/diskTools.h"
#include "service/machine/env.h"
#include "service/machine/paths.h"
#include "utils/utils/device.h"
#include "utils/utils/error.h"
#include "utils/utils/process.h"

namespace zan::service {

inline constexpr std::string_view kSwapArray = "/dev/md8";
inline constexpr std::string_view kCoreArray = "/dev/md9";

// How long the core array's resync may show the same progress (its sync_completed) before the
// wait for it fails.
inline constexpr std::chrono::milliseconds kResyncStallLimit = std::chrono::minutes(10);

using utils::IsDiskDevicePath;
using utils::NotADiskDevice;

// A run of bytes of a device that is zeroed; offsets and lengths are multiples of 512.
struct ByteSpan {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const ByteSpan&) const = default;
};

// Where the old signatures of a disk of `diskBytes` are zeroed before the layout with a core of
// `coreSize` MB is written: the start and the end of the disk, where the md superblocks of every
// version live (1.1 at the start, 1.2 at 4 KiB, 0.90 and 1.0 in the last 128 KiB), and the
// places where the new partitions will meet, so that each new partition begins and ends on zeros.
std::vector<ByteSpan> SignatureAreas(std::uint64_t diskBytes, std::int64_t coreSize);

// The first and the last 8 MiB of a new array of `bytes` (all of a smaller one), where an old file
// system or array over the same partitions would still be found.
std::vector<ByteSpan> ArrayEnds(std::uint64_t bytes);

// Clears the layout marks of every enumerated disk whose path is not among `selected`. The
// enumeration's error is returned unchanged.
Status ClearUnCheckDiskLabel(Env& env, const std::vector<model::DiskStatus>& selected);

// Clears the marks of partitions 1 to 3 of one disk; partition 4 is never touched. The arrays
// holding a partition whose mark is cleared are stopped first (with what stands on them): an
// assembled member cannot be written.
void checkDiskLabel(Env& env, const std::string& path);

// Writes the four-partition GPT layout with a core partition of `coreSize` megabytes. Once the
// calling thread's CancelScope is cancelled (its waiter gave up at the time limit) no further
// command runs, and the step that would have run fails: another run may be preparing the same
// disk by then.
Status partitionDisk(Env& env, const std::string& path, std::int64_t coreSize);

// The member list of partition `n` of every path, joined with single blanks.
std::string getSwapAndCore(const std::vector<std::string>& paths, int n);

// Builds both arrays and their file systems, then waits for the core array's resync, as long as
// it makes progress.
Status StartCreatMd8AndMd9(Env& env, const std::vector<std::string>& paths);

}  // namespace zan::service
