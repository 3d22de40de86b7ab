#include "utils/utils/device.h"

#include <string>

#include "utils/utils/text.h"

namespace zan::utils {

bool IsDiskDevicePath(std::string_view path) {
  if (!path.starts_with(kDevPrefix)) return false;
  const std::string_view name = path.substr(kDevPrefix.size());
  if (name.empty()) return false;
  for (const char c : name) {
    // Explicit ASCII ranges, so the answer does not vary with the locale.
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!plain) return false;
  }
  return true;
}

Error NotADiskDevice(std::string_view path) {
  if (!SafeForSystem(path)) {
    return Error("not a disk device path: \"" + ShowNul(path) + "\" holds a NUL byte");
  }
  return Error("not a disk device path: \"" + std::string(path) + "\"");
}

Status CheckDevicePath(std::string_view path) {
  if (!IsDiskDevicePath(path)) return Fail(NotADiskDevice(path));
  return {};
}

std::string PartitionPath(std::string_view disk, int n) {
  return std::string(disk) + std::to_string(n);
}

}  // namespace zan::utils
