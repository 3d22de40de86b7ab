/*
 * Prepares installation disks by composing shell command lines and running them one after another
 * through Env. Disks outside the selection only lose their marks, while a chosen disk is
 * repartitioned from scratch and then joined with the others into two RAID1 arrays. The array step
 * uses partitions 2 and 3, so partitioning must have finished on each chosen disk before it
 * starts. Failures that spoil the layout come back as a Status at once; clearing old labels and
 * superblocks is best effort and does not stop the run.
 */
#include "service/writeLayout.h"

#include <optional>
#include <unordered_set>

#include "service/getDiskListFunc.h"
#include "utils/syslog/logger.h"
#include "utils/utils/text.h"
#include "utils/utils/utils.h"

namespace zan::service {

namespace {

using utils::Fill;

// These numbers reach parted without a unit, and parted then reads them as megabytes.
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

constexpr std::string_view kAnswerLine = "echo -e \"y\\n\" >/tmp/mdadm.io";
// The answer file feeds standard input because mdadm may ask for confirmation before creating an
// array, and --force lets it accept an array of a single member.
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

std::string Partition(const std::string& path, int n) { return path + std::to_string(n); }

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

// Erases a partition's superblock only after mdadm's own examination shows the expected mark, so a
// partition belonging to some other array is left as it is. A failed erase is printed, not
// returned, which lets the caller go on to the next partition.
void ClearArrayMark(Env& env, const std::string& partition, std::string_view mark,
                    std::string_view failed) {
  if (!env.Exists(partition)) return;
  if (!OutputHas(env, "mdadm", {"-E", partition}, mark, kDiskToolTimeLimit)) return;
  auto cleared = env.Shell(Fill(kZeroSuperblockLine, {partition}), kDiskToolTimeLimit);
  if (cleared.err) env.Print(std::string(failed) + " " + cleared.err->message());
}

}  // namespace

Status ClearUnCheckDiskLabel(Env& env, const std::vector<model::DiskStatus>& selected) {
  // The listing is complete before the first disk is cleared, so an enumeration error leaves every
  // disk unchanged.
  auto listed = ListDisks(env);
  if (listed.err) return Fail(std::move(*listed.err));
  std::unordered_set<std::string> chosen;
  for (const auto& disk : selected) chosen.insert(disk.Path);
  for (const auto& disk : listed.value) {
    // Paths are compared as exact strings, and an empty selection means that every listed disk is
    // cleared.
    if (!chosen.contains(disk.Path)) checkDiskLabel(env, disk.Path);
  }
  return {};
}

void checkDiskLabel(Env& env, const std::string& path) {
  // The path is pasted into shell lines below, so anything but a plain device name ends the call
  // here.
  if (!IsDiskDevicePath(path)) return;
  const std::string part1 = Partition(path, 1);
  if (env.Exists(part1)) {
    std::string blkid;
    if (OutputHas(env, "blkid", {part1}, kDiskMark, std::nullopt, &blkid)) {
      // The match is on a substring: blkid's TYPE="vfat" contains "fat" and selects dosfslabel,
      // while any other type goes to tune2fs.
      const std::string_view line = utils::Contains(blkid, kFat) ? kFatLabelLine : kExtLabelLine;
      auto cleared = env.Shell(Fill(line, {part1}));
      if (cleared.err) env.Print(std::string(kClearLabel1Failed) + " " + cleared.err->message());
    }
  }
  // Partition 2 is expected to carry the core mark and partition 3 the swap mark, the same order
  // in which partitionDisk creates them.
  ClearArrayMark(env, Partition(path, 2), kCoreMark, kClearLabel2Failed);
  ClearArrayMark(env, Partition(path, 3), kSwapMark, kClearLabel3Failed);
}

Status partitionDisk(Env& env, const std::string& path, std::int64_t coreSize) {
  log::Info("[ForceCoreSize] partitionDisk START", {{"disk", path}, {"coreSize", coreSize}});
  if (!IsDiskDevicePath(path)) return Fail(NotADiskDevice(path));
  // With coreSize 8192 the core partition ends at 8192 + 300 = 8492 and swap at 8492 + 2048 =
  // 10540; the rest of the disk goes to the user partition.
  const std::int64_t coreEnd = coreSize + kBootEnd;
  const std::int64_t swapEnd = coreSize + kBootEnd + kSwapSize;

  if (auto r = env.Shell(Fill(kClearDiskLine, {path})); r.err) {
    // Replaced drops the cause's message and keeps its detail, whereas WithPrefix in the next step
    // keeps the message behind the fixed text.
    return Fail(Replaced(kClearDiskFailed, *r.err));
  }
  if (auto r = env.Shell(Fill(kMktableLine, {path})); r.err) {
    return Fail(r.err->WithPrefix(kMktableFailed));
  }
  // The order of the rows decides the partition numbers: boot 1, core 2, swap 3, user 4. Each row
  // starts where the one before it ends, so moving a boundary means changing both neighbours.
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
  // A superblock of an earlier array can survive repartitioning inside the new partitions. Results
  // are ignored, since a partition may well have none to erase.
  for (int n = 1; n <= 4; ++n) {
    (void)env.Shell(Fill(kZeroSuperblockLine, {Partition(path, n)}));
  }
  return {};
}

std::string getSwapAndCore(const std::vector<std::string>& paths, int n) {
  std::string members;
  for (const auto& path : paths) {
    if (!members.empty()) members.push_back(' ');
    members += Partition(path, n);
  }
  return members;
}

Status StartCreatMd8AndMd9(Env& env, const std::vector<std::string>& paths) {
  if (paths.empty() || paths.size() > kMaxArrayMembers) return Fail(std::string(kBadLength));
  // All paths are checked before the first command, so a bad one at the end of the list still
  // leaves the disks untouched.
  for (const auto& path : paths) {
    if (!IsDiskDevicePath(path)) return Fail(NotADiskDevice(path));
  }
  const std::string mountPoint(kCoreMountPoint);
  if (!env.Exists(mountPoint)) {
    if (auto cleared = env.ClearPaths(mountPoint); !cleared) {
      return Fail(cleared.error().WithPrefix(kClearCoreFailed));
    }
  }
  // Partition 3 feeds /dev/md8 and partition 2 feeds /dev/md9; swapping the two numbers would
  // build the arrays from partitions of the wrong size.
  const std::string swapMembers = getSwapAndCore(paths, 3);
  const std::string coreMembers = getSwapAndCore(paths, 2);
  // The device count given to mdadm has to equal the number of members listed, so both come from
  // the same paths.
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
  if (auto r = env.Shell(Fill(kMkfsLine, {kSwapArray})); r.err) {
    return Fail(r.err->WithPrefix(kSwapFsFailed));
  }
  if (auto r = env.Shell(Fill(kMkfsLine, {kCoreArray})); r.err) {
    return Fail(Replaced(kCoreFsFailed, *r.err));
  }
  // Installing onto the core array while its first resync runs would slow both for no gain. A
  // resync whose progress stands still (a member that stopped answering) is waited for no
  // longer than kResyncStallLimit: the run fails and frees the install lock.
  const std::string md = std::string(utils::LastElement(kCoreArray));
  // Sysfs wants the bare kernel name, so /dev/md9 becomes md9 and the file is
  // /sys/block/md9/md/sync_action.
  const std::string syncAction = Fill(kSyncActionFormat, {md});
  const std::string syncCompleted = Fill(kSyncCompletedFormat, {md});
  // Starts without a value, so the first reading differs from it and begins the stall count at
  // zero.
  std::optional<std::string> progress;
  std::chrono::milliseconds unchanged{0};
  for (;;) {
    env.Sleep(kResyncPoll);
    auto state = env.ReadFile(syncAction);
    // Only a successful read of "idle" ends the wait with success; an unreadable state counts as
    // still busy.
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
    // Only the pauses are added up, not the time spent reading: after a changed reading, 300 equal
    // ones at 2 s each reach the 600 s limit.
    if (unchanged >= kResyncStallLimit) {
      return Fail(Fill(kResyncStalled,
                       {std::chrono::duration_cast<std::chrono::seconds>(kResyncStallLimit).count(),
                        *progress}));
    }
  }
}

}  // namespace zan::service
