// Whether a disk already carries the installer's layout with a core size that can be kept, and
// which core size a disk is partitioned with. The forced size (0: none) is passed in by the
// DiskService that holds it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "model/installModel.h"
#include "service/machine/env.h"

namespace zan::service {

// The layout marks found in the outputs of blkid on partition 1 and mdadm -E on partitions 2-4.
struct LayoutMarks {
  bool disk = false;
  bool core = false;
  bool swap = false;
  bool user = false;
  bool any() const { return disk || core || swap || user; }
};
LayoutMarks MarksFromOutputs(std::string_view blkid1, std::string_view mdadm2,
                             std::string_view mdadm3, std::string_view mdadm4);

// Whether the "Partition Table" lines of `parted <disk> print` name a GPT.
bool PartedShowsGpt(std::string_view partedOutput);

// With marks and a GPT present: whether the detected core size can be kept under the forced one.
bool KeepsCoreSize(const std::string& path, std::int64_t detectedSize, std::int64_t forceCoreSize);

// True when the disk's layout can be kept. A path not below /dev/ is answered false without
// running anything.
bool needPartition(Env& env, const std::string& path, std::int64_t forceCoreSize);

// The core size to partition the disk with: the forced size, else the detected one, else 32768.
std::int64_t effectiveCoreSize(Env& env, const model::DiskStatus& disk, std::int64_t forceCoreSize);

// What the partition check finds on one disk.
struct LayoutCheck {
  std::int8_t needPartition = 0;  // 1: the layout can be kept
  std::int64_t detectedCoreSize = 0;
};

// The partition check of one disk under the forced core size.
LayoutCheck CheckLayout(Env& env, const std::string& path, std::int64_t forceCoreSize);

}  // namespace zan::service
