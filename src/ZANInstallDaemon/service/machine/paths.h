// The fixed places and marks of an installation, each named once: where the core array is
// mounted and the package lies in it, and the labels by which a disk, its partitions and its
// arrays are known as this installer's own.
#pragma once

#include <string>
#include <string_view>

namespace zan::service {

// The core array's file system: the package arrives here and the system is unpacked over it.
inline constexpr const char* kCoreMountPoint = "/mnt/core";
// Emptied with the core mount point at start and after a download that fails its check.
inline constexpr const char* kTargetMountPoint = "/mnt/target";
inline constexpr const char* kPackageName = "system.ins";
inline const std::string kPackagePath = std::string(kCoreMountPoint) + "/" + kPackageName;
// What uploads leave in the core while they arrive: a chunked upload's part file (the client's
// file name followed by this), and a part the upload route's form reader spilled into its
// temporary directory, the core (named with this prefix by minGin's form reader).
inline constexpr std::string_view kPartSuffix = ".part";
inline constexpr std::string_view kSpillPrefix = "multipart-";

// Partition 1's file-system label, which grub writes and the layout checks look for.
inline constexpr const char* kDiskMark = "UZANDISK";
// Found in mdadm's report of partitions 2, 3 and 4.
inline constexpr const char* kCoreMark = "UZANCORE";
inline constexpr const char* kSwapMark = "UZANSWAP";
inline constexpr const char* kUserMark = "UZANUSER-X86-S64";
// The names the two arrays are created with; each holds its partition's mark.
inline constexpr const char* kCoreArrayName = "UZANCORE-X86-S64";
inline constexpr const char* kSwapArrayName = "UZANSWAP-X86-S64";

}  // namespace zan::service
