#include "service/disk/diskHolders.h"

#include <algorithm>
#include <set>

#include "utils/utils/device.h"
#include "utils/utils/text.h"
#include "utils/utils/utils.h"

namespace zan::service {

namespace {

using utils::Fill;

constexpr std::string_view kSysBlock = "/sys/block/";
constexpr std::string_view kMountInfo = "/proc/self/mountinfo";
constexpr std::string_view kMappingPrefix = "dm-";
constexpr std::string_view kArrayPrefix = "md";
constexpr std::string_view kLvmUuid = "LVM-";
constexpr std::string_view kCryptUuid = "CRYPT-";
// The stacks met on reused disks are at most four deep (a file system on a volume of a group on an
// encrypted volume on an array); a sysfs whose holders lead in a circle ends here instead of
// taking the daemon's stack.
constexpr int kMaxStackDepth = 8;
// A disk has at most 128 GPT partitions and each device a few holders: a walk that meets more
// devices than this is not a disk's stack, and is refused rather than followed.
constexpr std::size_t kMaxStackDevices = 512;
constexpr std::string_view kTooDeep = "the devices stacked on %s go deeper than %d levels";
constexpr std::string_view kTooMany = "more than %d devices are stacked on %s";

struct Device {
  std::string name;  // kernel name
  std::string dir;   // sysfs directory
};

struct Walk {
  Env& env;
  std::string root;
  std::vector<Device> devices;  // every device of the stack, the root and its partitions included
  std::vector<Device> holders;  // the stacked devices, each after those stacked on it
  std::set<std::string> seen;

  Status Visit(const Device& device, int depth) {
    if (depth > kMaxStackDepth) return Fail(Fill(kTooDeep, {root, kMaxStackDepth}));
    if (devices.size() >= kMaxStackDevices) {
      return Fail(Fill(kTooMany, {static_cast<std::int64_t>(kMaxStackDevices), root}));
    }
    devices.push_back(device);
    // A device's partitions are the entries of its directory named after it (sda1, md127p1).
    if (auto entries = env.ReadDir(device.dir)) {
      for (const auto& entry : *entries) {
        if (entry.size() > device.name.size() && entry.starts_with(device.name)) {
          if (auto r = Visit({entry, device.dir + "/" + entry}, depth); !r) return r;
        }
      }
    }
    // A device without a holders directory holds nothing.
    auto stacked = env.ReadDir(device.dir + "/holders");
    if (!stacked) return {};
    for (const auto& name : *stacked) {
      if (!seen.insert(name).second) continue;
      const Device holder{name, std::string(kSysBlock) + name};
      if (auto r = Visit(holder, depth + 1); !r) return r;
      holders.push_back(holder);
    }
    return {};
  }
};

std::string Trimmed(Env& env, const std::string& path) {
  auto text = env.ReadFile(path);
  return text ? utils::TrimSpace(*text) : std::string();
}

Holder Describe(Env& env, const Device& device) {
  if (device.name.starts_with(kMappingPrefix)) {
    const std::string name = Trimmed(env, device.dir + "/dm/name");
    const std::string uuid = Trimmed(env, device.dir + "/dm/uuid");
    if (!name.empty()) {
      if (uuid.starts_with(kLvmUuid)) {
        return {Holder::Kind::kMapping, name, "the volume group " + VolumeGroupOf(name)};
      }
      if (uuid.starts_with(kCryptUuid)) {
        return {Holder::Kind::kMapping, name, "the encrypted volume " + name};
      }
      return {Holder::Kind::kMapping, name, "the device-mapper device " + name};
    }
  }
  const std::string path = std::string(utils::kDevPrefix) + device.name;
  // Only a plain kernel name reaches the shell line that stops an array.
  if (device.name.starts_with(kArrayPrefix) && utils::IsDiskDevicePath(path)) {
    return {Holder::Kind::kArray, path, "the array " + path};
  }
  return {Holder::Kind::kOther, device.name, "the device " + utils::ShowNul(device.name)};
}

// mountinfo writes a blank, tab, newline and backslash of a path as a backslash and three octal
// digits.
std::string Unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && text.size() - i > 3) {
      const char a = text[i + 1], b = text[i + 2], c = text[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> mounts;
  for (const auto line : utils::Split(text, "\n")) {
    // mount id, parent id, major:minor, root, mount point, ...
    std::vector<std::string_view> fields;
    for (const auto field : utils::Split(line, " ")) {
      if (!field.empty()) fields.push_back(field);
      if (fields.size() == 5) break;
    }
    if (fields.size() < 5 || !utils::Contains(fields[2], ":")) continue;
    std::string mountPoint = Unescape(fields[4]);
    if (!mountPoint.starts_with('/') || !utils::SafeForSystem(mountPoint)) continue;
    mounts.push_back({std::string(fields[2]), std::move(mountPoint)});
  }
  return mounts;
}

std::string VolumeGroupOf(std::string_view dmName) {
  std::string group;
  for (std::size_t i = 0; i < dmName.size(); ++i) {
    if (dmName[i] != '-') {
      group.push_back(dmName[i]);
    } else if (i + 1 < dmName.size() && dmName[i + 1] == '-') {
      group.push_back('-');
      ++i;
    } else {
      break;
    }
  }
  return group;
}

std::string SysDirOf(const std::string& diskPath, int partition) {
  const std::string name(utils::LastElement(diskPath));
  std::string dir = std::string(kSysBlock) + name;
  if (partition > 0) dir += "/" + name + std::to_string(partition);
  return dir;
}

Result<std::vector<Holder>> FindHolders(Env& env, const std::string& sysDir) {
  Walk walk{env, sysDir, {}, {}, {}};
  if (auto r = walk.Visit({std::string(utils::LastElement(sysDir)), sysDir}, 0); !r) {
    return Fail(r.error());
  }
  std::set<std::string> numbers;
  for (const auto& device : walk.devices) {
    const std::string number = Trimmed(env, device.dir + "/dev");
    if (!number.empty()) numbers.insert(number);
  }
  std::vector<Holder> found;
  // Without a mount table nothing mounted can be seen: every machine this runs on has one.
  if (auto table = env.ReadFile(std::string(kMountInfo))) {
    const std::vector<MountEntry> mounts = ParseMountInfo(*table);
    // A later mount may sit on an earlier one's tree: it goes first.
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
      if (numbers.contains(it->device)) {
        found.push_back(
            {Holder::Kind::kMount, it->mountPoint, "the file system mounted on " + it->mountPoint});
      }
    }
  }
  for (const auto& device : walk.holders) found.push_back(Describe(env, device));
  return found;
}

Result<std::vector<Holder>> ReleaseHolders(Env& env, const std::string& sysDir) {
  auto found = FindHolders(env, sysDir);
  if (!found) return found;
  for (const auto& holder : *found) {
    switch (holder.kind) {
      case Holder::Kind::kMount:
        (void)env.Unmount(holder.name);
        break;
      case Holder::Kind::kMapping:
        (void)env.RemoveMapping(holder.name);
        break;
      case Holder::Kind::kArray:
        (void)env.Shell(Fill(kStopArrayLine, {holder.name}), kDiskToolTimeLimit);
        break;
      case Holder::Kind::kOther:
        break;
    }
  }
  return FindHolders(env, sysDir);
}

}  // namespace zan::service
