// What is stacked on a disk or one of its partitions, and its release from the top down: the file
// systems mounted from it or from a device built on it, the device-mapper mappings on it (volume
// groups, encrypted volumes) and the md arrays with it as a member. The kernel's own interfaces
// find them (the holders directories of /sys/block and the mount table), so no LVM or cryptsetup
// tool is needed, and every effect goes through the Env.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/disk/diskTools.h"
#include "service/machine/env.h"
#include "utils/utils/error.h"

namespace zan::service {

struct Holder {
  enum class Kind { kMount, kMapping, kArray, kOther };
  Kind kind = Kind::kOther;
  // The mount point of a mount, the device-mapper name of a mapping, the device path of an
  // array, the kernel name of anything else.
  std::string name;
  // What the person is told holds the disk: "the volume group vg0".
  std::string label;
};

// One line of /proc/self/mountinfo: the device's number as the kernel gives it ("9:127") and the
// mount point with its escapes undone.
struct MountEntry {
  std::string device;
  std::string mountPoint;
};

// The entries of a mountinfo text in its order; a line that does not have their shape is skipped.
std::vector<MountEntry> ParseMountInfo(std::string_view text);

// The volume group of an LVM mapping's device-mapper name: LVM joins group and volume with one
// hyphen and doubles the hyphens inside each ("vg--data-lv0" is a volume of vg-data).
std::string VolumeGroupOf(std::string_view dmName);

// What holds the block device of this sysfs directory ("/sys/block/sda", "/sys/block/sdc/sdc2"),
// in the order of its release: the mounts first, the latest first, then the stacked devices from
// the top down. A device's partitions count as the device.
Result<std::vector<Holder>> FindHolders(Env& env, const std::string& sysDir);

// Releases what holds the device (FindHolders), each step's failure left to the look that
// follows: what still holds the device afterwards, empty when everything went.
Result<std::vector<Holder>> ReleaseHolders(Env& env, const std::string& sysDir);

// The sysfs directory of a disk path's kernel name, or of its partition n (n > 0).
std::string SysDirOf(const std::string& diskPath, int partition = 0);

}  // namespace zan::service
