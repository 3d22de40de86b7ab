#include "service/disk/writeLayout.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <unordered_set>

#include "service/disk/diskHolders.h"
#include "service/disk/getDiskListFunc.h"
#include "utils/syslog/logger.h"
#include "utils/utils/device.h"
#include "utils/utils/text.h"
#include "utils/utils/utils.h"

namespace zan::service {

namespace {

using utils::Fill;

constexpr std::int64_t kBootEnd = 300;
constexpr std::int64_t kSwapSize = 2048;

constexpr std::string_view kFat = "fat";
constexpr std::string_view kFatLabelLine = "dosfslabel %s \"_\"";
constexpr std::string_view kExtLabelLine = "tune2fs -L \"\" %s";
constexpr std::string_view kZeroSuperblockLine = "mdadm --zero-superblock %s";
constexpr std::string_view kClearLabel1Failed = "clear disk sdx1 label error";
constexpr std::string_view kClearLabel2Failed = "clear disk sdx2 label error";
constexpr std::string_view kClearLabel3Failed = "clear disk sdx3 label error";

constexpr std::string_view kClearDiskLine = "dd if=/dev/zero of=%s bs=1024 count=1";
constexpr std::string_view kMktableLine = "parted -s %s mktable gpt";
constexpr std::string_view kMkpartBootLine = "parted -s %s mkpart primary %s %d";
constexpr std::string_view kMkpartMiddleLine = "parted -s %s mkpart primary %d %d";
constexpr std::string_view kMkpartUserLine = "parted -s %s mkpart primary %d %s";
constexpr std::string_view kDiskStart = "0%";
constexpr std::string_view kDiskEnd = "100%";
constexpr std::string_view kClearDiskFailed = "clear disk data failed";
constexpr std::string_view kMktableFailed = "create gpt label failed:";
constexpr std::string_view kBootFailed = "create boot partition failed";
constexpr std::string_view kCoreFailed = "create core partition failed";
constexpr std::string_view kSwapFailed = "create swap partition failed";
constexpr std::string_view kUserFailed = "create user partition failed";
constexpr auto kSettleTime = std::chrono::seconds(1);

constexpr std::uint64_t kSectorBytes = 512;
constexpr std::uint64_t kMegabyte = 1000 * 1000;
// Parted places each partition boundary at the megabyte position it is given, moved to the disk's
// 1 MiB alignment within half a megabyte, or to the nearest aligned sector when none lies there:
// a boundary falls less than 2 MiB from its position. Zeroing 8 MiB on either side therefore
// leaves at least the first and the last 6 MiB of every new partition zero, which holds every
// signature a tool looks for there (md 1.1 and 1.2 superblocks, LVM labels, ext4 and btrfs
// superblocks within the first 64 KiB, both LUKS2 headers within 4 MiB and 4 KiB; md 0.90 and
// 1.0 superblocks and ZFS labels within the last 512 KiB). It is done before the table exists,
// through the whole disk, so no partition's cache holds the old bytes.
constexpr std::uint64_t kSignatureReach = 8 << 20;
constexpr std::string_view kZeroLine = "dd if=/dev/zero of=%s bs=512 seek=%d count=%d conv=fsync";
constexpr std::string_view kSysSizeFormat = "/sys/block/%s/size";
constexpr std::string_view kBadSize = "%s: unusable size %s";

constexpr std::string_view kAnswerLine = "echo -e \"y\\n\" >/tmp/mdadm.io";
constexpr std::string_view kCreateArrayLine =
    "mdadm -C %s -l1 -n%d -N%s %s --force  </tmp/mdadm.io";
constexpr std::string_view kMkfsLine = "mke2fs -t ext4 %s";
constexpr std::string_view kSyncActionFormat = "/sys/block/%s/md/sync_action";
constexpr std::string_view kSyncCompletedFormat = "/sys/block/%s/md/sync_completed";
constexpr std::string_view kResyncStalled =
    "core raid resync failed,err is no progress for %d seconds, sync_completed: %s";
constexpr std::string_view kIdle = "idle";
constexpr auto kResyncPoll = std::chrono::seconds(2);
constexpr std::size_t kMaxArrayMembers = 4;
constexpr std::string_view kBadLength = "diskList length is not right";
constexpr std::string_view kClearCoreFailed = "clear /mnt/core failed,err is ";
constexpr std::string_view kSwapRaidFailed = "create swap raid failed,err is ";
constexpr std::string_view kCoreRaidFailed = "create core raid failed,err is ";
constexpr std::string_view kSwapFsFailed = "create swap file system failed,err is ";
constexpr std::string_view kCoreFsFailed = "create core file system failed";

// The fixed text in place of the cause's, keeping the cause's detail for the progress record.
Error Replaced(std::string_view message, const Error& cause) {
  return Error(std::string(message), cause.detail());
}

// Searches a runner's output: a failed examination yields no output and so no mark.
bool OutputHas(Env& env, const std::string& name, const std::vector<std::string>& args,
               std::string_view mark, ToolLimit limit, std::string* output = nullptr) {
  auto out = env.Run(name, args, limit);
  const std::string text = out ? *out : std::string();
  if (output) *output = text;
  return utils::Contains(text, mark);
}

void ClearArrayMark(Env& env, const std::string& disk, int n, std::string_view mark,
                    std::string_view failed) {
  const std::string partition = utils::PartitionPath(disk, n);
  if (!env.Exists(partition)) return;
  if (!OutputHas(env, "mdadm", {"-E", partition}, mark, kDiskToolTimeLimit)) return;
  // What is left holding it shows in the superblock clear's failure.
  (void)ReleaseHolders(env, SysDirOf(disk, n));
  auto cleared = env.Shell(Fill(kZeroSuperblockLine, {partition}), kDiskToolTimeLimit);
  if (cleared.err) env.Print(std::string(failed) + " " + cleared.err->message());
}

// The device's size from its sysfs "size" (512-byte sectors, whatever the device's own).
Result<std::uint64_t> DeviceBytes(Env& env, const std::string& path) {
  const std::string file = Fill(kSysSizeFormat, {utils::LastElement(path)});
  auto text = env.ReadFile(file);
  if (!text) return Fail(text.error());
  const std::string trimmed = utils::TrimSpace(*text);
  std::uint64_t sectors = 0;
  const auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), sectors);
  if (ec != std::errc() || end != trimmed.data() + trimmed.size() || sectors == 0 ||
      sectors > UINT64_MAX / kSectorBytes) {
    return Fail(Fill(kBadSize, {file, trimmed}));
  }
  return sectors * kSectorBytes;
}

Status Zero(Env& env, const std::string& path, const std::vector<ByteSpan>& spans) {
  for (const auto& span : spans) {
    const auto seek = static_cast<std::int64_t>(span.offset / kSectorBytes);
    const auto count = static_cast<std::int64_t>(span.length / kSectorBytes);
    if (auto r = env.Shell(Fill(kZeroLine, {path, seek, count})); r.err) return Fail(*r.err);
  }
  return {};
}

// The span of `reach` bytes on either side of `at`, within the device, on whole sectors.
ByteSpan Around(std::uint64_t at, std::uint64_t reach, std::uint64_t size) {
  const std::uint64_t from = (at > reach ? at - reach : 0) / kSectorBytes * kSectorBytes;
  const std::uint64_t to = std::min(size, at + reach) / kSectorBytes * kSectorBytes;
  return {from, to > from ? to - from : 0};
}

Status ZeroArrayEnds(Env& env, std::string_view array) {
  const std::string path(array);
  auto bytes = DeviceBytes(env, path);
  if (!bytes) return Fail(bytes.error());
  return Zero(env, path, ArrayEnds(*bytes));
}

}  // namespace

std::vector<ByteSpan> SignatureAreas(std::uint64_t diskBytes, std::int64_t coreSize) {
  const std::uint64_t size = diskBytes / kSectorBytes * kSectorBytes;
  const auto core = static_cast<std::uint64_t>(std::max<std::int64_t>(coreSize, 0));
  std::vector<ByteSpan> spans = {Around(0, kSignatureReach, size)};
  for (const std::uint64_t mb :
       {static_cast<std::uint64_t>(kBootEnd), core + kBootEnd, core + kBootEnd + kSwapSize}) {
    if (mb * kMegabyte < size) spans.push_back(Around(mb * kMegabyte, kSignatureReach, size));
  }
  spans.push_back(Around(size, kSignatureReach, size));
  // Spans that meet become one, so no byte is written twice.
  std::vector<ByteSpan> merged;
  for (const auto& span : spans) {
    if (span.length == 0) continue;
    if (!merged.empty() && merged.back().offset + merged.back().length >= span.offset) {
      auto& last = merged.back();
      last.length = std::max(last.offset + last.length, span.offset + span.length) - last.offset;
    } else {
      merged.push_back(span);
    }
  }
  return merged;
}

std::vector<ByteSpan> ArrayEnds(std::uint64_t bytes) {
  const std::uint64_t size = bytes / kSectorBytes * kSectorBytes;
  if (size <= 2 * kSignatureReach) return {{0, size}};
  return {{0, kSignatureReach}, {size - kSignatureReach, kSignatureReach}};
}

Status ClearUnCheckDiskLabel(Env& env, const std::vector<model::DiskStatus>& selected) {
  auto listed = ListDisks(env);
  if (listed.err) return Fail(std::move(*listed.err));
  std::unordered_set<std::string> chosen;
  for (const auto& disk : selected) chosen.insert(disk.Path);
  for (const auto& disk : listed.value) {
    if (!chosen.contains(disk.Path)) checkDiskLabel(env, disk.Path);
  }
  return {};
}

void checkDiskLabel(Env& env, const std::string& path) {
  if (!IsDiskDevicePath(path)) return;
  const std::string part1 = utils::PartitionPath(path, 1);
  if (env.Exists(part1)) {
    std::string blkid;
    if (OutputHas(env, "blkid", {part1}, kDiskMark, std::nullopt, &blkid)) {
      const std::string_view line = utils::Contains(blkid, kFat) ? kFatLabelLine : kExtLabelLine;
      auto cleared = env.Shell(Fill(line, {part1}));
      if (cleared.err) env.Print(std::string(kClearLabel1Failed) + " " + cleared.err->message());
    }
  }
  ClearArrayMark(env, path, 2, kCoreMark, kClearLabel2Failed);
  ClearArrayMark(env, path, 3, kSwapMark, kClearLabel3Failed);
}

Status partitionDisk(Env& env, const std::string& path, std::int64_t coreSize) {
  log::Info("[ForceCoreSize] partitionDisk START", {{"disk", path}, {"coreSize", coreSize}});
  if (!IsDiskDevicePath(path)) return Fail(NotADiskDevice(path));
  const std::int64_t coreEnd = coreSize + kBootEnd;
  const std::int64_t swapEnd = coreSize + kBootEnd + kSwapSize;

  if (auto r = env.Shell(Fill(kClearDiskLine, {path})); r.err) {
    return Fail(Replaced(kClearDiskFailed, *r.err));
  }
  auto diskBytes = DeviceBytes(env, path);
  if (!diskBytes) return Fail(Replaced(kClearDiskFailed, diskBytes.error()));
  if (auto r = Zero(env, path, SignatureAreas(*diskBytes, coreSize)); !r) {
    return Fail(Replaced(kClearDiskFailed, r.error()));
  }
  if (auto r = env.Shell(Fill(kMktableLine, {path})); r.err) {
    return Fail(r.err->WithPrefix(kMktableFailed));
  }
  const struct {
    std::string line;
    std::string_view failed;
  } parts[] = {
      {Fill(kMkpartBootLine, {path, kDiskStart, kBootEnd}), kBootFailed},
      {Fill(kMkpartMiddleLine, {path, kBootEnd, coreEnd}), kCoreFailed},
      {Fill(kMkpartMiddleLine, {path, coreEnd, swapEnd}), kSwapFailed},
      {Fill(kMkpartUserLine, {path, swapEnd, kDiskEnd}), kUserFailed},
  };
  for (const auto& part : parts) {
    if (auto r = env.Shell(part.line); r.err) return Fail(Replaced(part.failed, *r.err));
  }
  // The kernel needs a moment to create the new partitions' nodes before they are cleared.
  env.Sleep(kSettleTime);
  for (int n = 1; n <= 4; ++n) {
    (void)env.Shell(Fill(kZeroSuperblockLine, {utils::PartitionPath(path, n)}));
  }
  return {};
}

std::string getSwapAndCore(const std::vector<std::string>& paths, int n) {
  std::string members;
  for (const auto& path : paths) {
    if (!members.empty()) members.push_back(' ');
    members += utils::PartitionPath(path, n);
  }
  return members;
}

Status StartCreatMd8AndMd9(Env& env, const std::vector<std::string>& paths) {
  if (paths.empty() || paths.size() > kMaxArrayMembers) return Fail(std::string(kBadLength));
  for (const auto& path : paths) {
    if (!IsDiskDevicePath(path)) return Fail(NotADiskDevice(path));
  }
  const std::string mountPoint(kCoreMountPoint);
  if (!env.Exists(mountPoint)) {
    if (auto cleared = env.ClearPaths(mountPoint); !cleared) {
      return Fail(cleared.error().WithPrefix(kClearCoreFailed));
    }
  }
  const std::string swapMembers = getSwapAndCore(paths, 3);
  const std::string coreMembers = getSwapAndCore(paths, 2);
  const auto count = static_cast<std::int64_t>(paths.size());
  (void)env.Shell(std::string(kAnswerLine));

  if (auto r = env.Shell(Fill(kCreateArrayLine, {kSwapArray, count, kSwapArrayName, swapMembers}),
                         kDiskToolTimeLimit);
      r.err) {
    return Fail(r.err->WithPrefix(kSwapRaidFailed));
  }
  if (auto r = env.Shell(Fill(kCreateArrayLine, {kCoreArray, count, kCoreArrayName, coreMembers}),
                         kDiskToolTimeLimit);
      r.err) {
    return Fail(r.err->WithPrefix(kCoreRaidFailed));
  }
  // A new array over the same partitions as an old one would show the old one's file system.
  if (auto r = ZeroArrayEnds(env, kSwapArray); !r) return Fail(r.error().WithPrefix(kSwapFsFailed));
  if (auto r = env.Shell(Fill(kMkfsLine, {kSwapArray})); r.err) {
    return Fail(r.err->WithPrefix(kSwapFsFailed));
  }
  if (auto r = ZeroArrayEnds(env, kCoreArray); !r) return Fail(Replaced(kCoreFsFailed, r.error()));
  if (auto r = env.Shell(Fill(kMkfsLine, {kCoreArray})); r.err) {
    return Fail(Replaced(kCoreFsFailed, *r.err));
  }
  // Installing onto the core array while its first resync runs would slow both for no gain. A
  // resync whose progress stands still (a member that stopped answering) is waited for no
  // longer than kResyncStallLimit: the run fails and frees the install lock.
  const std::string md = std::string(utils::LastElement(kCoreArray));
  const std::string syncAction = Fill(kSyncActionFormat, {md});
  const std::string syncCompleted = Fill(kSyncCompletedFormat, {md});
  std::optional<std::string> progress;
  std::chrono::milliseconds unchanged{0};
  for (;;) {
    env.Sleep(kResyncPoll);
    auto state = env.ReadFile(syncAction);
    if (state && utils::TrimSpace(*state) == kIdle) return {};
    auto done = env.ReadFile(syncCompleted);
    // An unreadable attribute is a reading too: it stalls when it stays so.
    std::string now = done ? utils::TrimSpace(*done) : done.error().message();
    if (now != progress) {
      progress = std::move(now);
      unchanged = std::chrono::milliseconds{0};
      continue;
    }
    unchanged += kResyncPoll;
    if (unchanged >= kResyncStallLimit) {
      return Fail(Fill(kResyncStalled,
                       {std::chrono::duration_cast<std::chrono::seconds>(kResyncStallLimit).count(),
                        *progress}));
    }
  }
}

}  // namespace zan::service
