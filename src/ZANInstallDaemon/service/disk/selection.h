// Storing the user's choice of disks: which requested entries are kept, which enumerated disks
// lose their stale boot code, and the file that records the chosen bay names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/installModel.h"
#include "service/machine/env.h"

namespace zan::service {

inline constexpr std::string_view kUpdateDiskFile = "/tmp/updateDisk.txt";

struct SelectionPlan {
  // The requested entries whose Path is a disk the enumeration reported, in request order.
  std::vector<model::DiskStatus> kept;
  // Paths of the enumerated disks that are not kept, in enumeration order.
  std::vector<std::string> unchosen;
};

// Disks are told apart by Path: two disks may share a bay name (HDD0), and a client may send any
// name, so a name never decides which disk is written.
SelectionPlan PlanSelection(const std::vector<model::DiskStatus>& requested,
                            const std::vector<model::DiskStatus>& enumerated);

// Copies NeedPartition and DetectedCoreSize of each checked entry into the stored entries with
// the same Path. Stored entries without a checked one keep their values; checked entries that are
// no longer stored are not added.
void MergeChecked(std::vector<model::DiskStatus>& stored,
                  const std::vector<model::DiskStatus>& checked);

// The Names of the entries, one after another with nothing between, into a file created or
// truncated with mode 0666 (before the umask). Failures are ignored.
void WriteUpdateDiskFile(Env& env, const std::string& path,
                         const std::vector<model::DiskStatus>& disks);

// Whether a disk's first sector holds GRUB's boot code.
bool SectorHasGrub(std::string_view sector);

// Zeroes the boot-code area (446 bytes) of the disk's first sector when it holds GRUB; the
// partition entries and the boot signature stay.
void closeGrub(Env& env, const std::string& path);

}  // namespace zan::service
