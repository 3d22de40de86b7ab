// The one rule for a device path the daemon acts on, whoever sent it.
#pragma once

#include <string>
#include <string_view>

#include "utils/utils/error.h"

namespace zan::utils {

// True for "/dev/" followed by one kernel name of letters, digits and underscores: the disks
// (sda, nvme0n1), their partitions (sda1, nvme0n1p1) and the arrays (md8). Device paths reach
// shell lines and tools' arguments, so nothing in one may change what a shell runs, start an
// option ("-h") or lead to another file ("..", a second element, a NUL byte that cuts the text
// short on its way to the system).
bool IsDiskDevicePath(std::string_view path);
// The error for a path that IsDiskDevicePath refuses; a NUL byte is shown as \x00 and named, so
// that the message is not cut short either.
Error NotADiskDevice(std::string_view path);
// IsDiskDevicePath with its error.
Status CheckDevicePath(std::string_view path);

// Partition `n` of the disk at `disk`: the disk's path followed by the number ("/dev/sda", 2 gives
// "/dev/sda2"), as the arrays and boot partitions of this layout are named.
std::string PartitionPath(std::string_view disk, int n);

}  // namespace zan::utils
