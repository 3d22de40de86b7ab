// What the disk steps share about the tools they run on arrays and boot loaders.
#pragma once

#include <chrono>
#include <string_view>

namespace zan::service {

// How long mdadm or grub-install may run before it is killed with its process group and its step
// fails: these tools do their work in seconds, and one that hangs (a member that stops answering)
// would otherwise hold the install lock for good.
inline constexpr std::chrono::milliseconds kDiskToolTimeLimit = std::chrono::minutes(10);

inline constexpr std::string_view kStopArrayLine = "mdadm -S %s";

}  // namespace zan::service
