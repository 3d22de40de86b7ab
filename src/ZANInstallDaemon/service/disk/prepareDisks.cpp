#include "service/disk/prepareDisks.h"

#include <fnmatch.h>

#include <memory>
#include <optional>

#include "service/disk/diskHolders.h"
#include "service/disk/layoutCheck.h"
#include "service/disk/writeLayout.h"
#include "service/machine/background.h"
#include "utils/syslog/logger.h"
#include "utils/utils/mutex.h"
#include "utils/utils/text.h"

namespace zan::service {

namespace {

using utils::Fill;

constexpr std::string_view kDevDir = "/dev";
constexpr std::string_view kArrayPattern = "md*";
constexpr std::string_view kReadDevFailed = "failed to read /dev directory: %v";
constexpr const char* kPartitionTask = "disk partitioning";
constexpr std::string_view kTimedOut = "partition disk %s timeout";
constexpr std::string_view kPartitionFailed = "partition disk %s error: %s";
constexpr std::string_view kForcedRepartition =
    "[ForceCoreSize] disk NeedPartition=1 but ForceCoreSize != DetectedCoreSize, force repartition";
constexpr std::string_view kPartitionWith = "[ForceCoreSize] partitionDisk with coreSize";
constexpr std::string_view kLeftOutRecord = "disk left out of the arrays";
constexpr std::string_view kLeftOut = "%s left out: %s";
constexpr std::string_view kTimedOutReason = "partitioning did not end within %d seconds";
constexpr std::string_view kHeldRecord = "disk in use, nothing written";
constexpr std::string_view kInUse = "%s is in use by %s";
constexpr std::string_view kUnreadableStack = "%s is in use: %s";
constexpr std::string_view kJoin = "; ";

// The one-slot hand-over from a partitioning thread to the disk thread that waits for it. The
// partitioning thread never blocks on it, so one that is abandoned after the time limit still
// ends, and its result is dropped with the last reference.
class HandOver {
 public:
  void Put(Status result) {
    utils::MutexLock lock(mu_);
    result_ = std::move(result);
    ready_.NotifyOne();
  }
  std::optional<Status> WaitFor(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    utils::MutexLock lock(mu_);
    while (!result_ && ready_.WaitUntil(mu_, deadline)) {
    }
    return result_;
  }

 private:
  utils::Mutex mu_;
  utils::CondVar ready_;  // result_ was put (with mu_)
  std::optional<Status> result_ ZAN_GUARDED_BY(mu_);
};

// The prepared and the left-out disks, in the order in which their threads added them.
class Prepared {
 public:
  void Add(model::DiskStatus disk) {
    utils::MutexLock lock(mu_);
    disks_.prepared.push_back(std::move(disk));
  }
  void LeaveOut(model::DiskStatus disk, std::string reason) {
    log::Error(std::string(kLeftOutRecord),
               {{"disk", disk.Path}, {"name", disk.Name}, {"error", reason}});
    utils::MutexLock lock(mu_);
    disks_.leftOut.push_back({std::move(disk), std::move(reason)});
  }
  PreparedDisks Take() {
    utils::MutexLock lock(mu_);
    return std::move(disks_);
  }

 private:
  utils::Mutex mu_;
  PreparedDisks disks_ ZAN_GUARDED_BY(mu_);
};

// Whether the disk keeps its layout; a stored answer that the daemon did not give is replaced by
// the partition check's own.
bool KeepsLayout(Env& env, model::DiskStatus& disk, bool checked, std::int64_t force) {
  if (disk.NeedPartition == 1 && !checked) {
    const LayoutCheck check = CheckLayout(env, disk.Path, force);
    disk.NeedPartition = check.needPartition;
    disk.DetectedCoreSize = check.detectedCoreSize;
  }
  if (disk.NeedPartition != 1) return false;
  if (force < 1 || force == disk.DetectedCoreSize) return true;
  log::Info(
      std::string(kForcedRepartition),
      {{"disk", disk.Path}, {"ForceCoreSize", force}, {"DetectedCoreSize", disk.DetectedCoreSize}});
  return false;
}

void PrepareOne(Env& env, model::DiskStatus disk, bool checked, std::int64_t force,
                std::chrono::milliseconds limit, Prepared& prepared) {
  if (KeepsLayout(env, disk, checked, force)) {
    prepared.Add(std::move(disk));
    return;
  }
  const std::int64_t coreSize = effectiveCoreSize(env, disk, force);
  log::Info(std::string(kPartitionWith), {{"disk", disk.Path},
                                          {"coreSize", coreSize},
                                          {"ForceCoreSize", force},
                                          {"DetectedCoreSize", disk.DetectedCoreSize}});
  auto handOver = std::make_shared<HandOver>();
  // Given up at the limit, the partitioning must not write the disk any more: the disk is left
  // out, and a later run may be preparing it while a late step of this one would still run
  // (zeroing the superblock of what is by then a member of the new core array).
  auto abandoned = std::make_shared<utils::Cancellation>();
  auto started = StartBackground(
      kPartitionTask,
      [&env, path = disk.Path, coreSize, handOver, abandoned] {
        // From the limit on, the program running then is killed and no further one starts.
        const utils::CancelScope scope(abandoned);
        handOver->Put(partitionDisk(env, path, coreSize));
      },
      [handOver](const Error& err) { handOver->Put(Fail(err)); });
  if (!started) handOver->Put(Fail(started.error()));
  const std::optional<Status> result = handOver->WaitFor(limit);
  if (!result) {
    abandoned->Cancel();
    env.Print(Fill(kTimedOut, {disk.Path}));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    prepared.LeaveOut(std::move(disk), Fill(kTimedOutReason, {seconds}));
  } else if (!*result) {
    env.Print(Fill(kPartitionFailed, {disk.Path, result->error().message()}));
    prepared.LeaveOut(std::move(disk), result->error().message());
  } else {
    prepared.Add(std::move(disk));
  }
}

}  // namespace

Status StopArrays(Env& env) {
  auto entries = env.ReadDir(std::string(kDevDir));
  if (!entries) return Fail(Fill(kReadDevFailed, {entries.error().message()}));
  for (const auto& name : *entries) {
    if (::fnmatch(kArrayPattern.data(), name.c_str(), 0) != 0) continue;
    const std::string device = std::string(utils::kDevPrefix) + name;
    // The name goes into a shell line: only plain kernel names do.
    if (!IsDiskDevicePath(device)) continue;
    (void)env.Run("umount", {device});
    (void)env.Shell(Fill(kStopArrayLine, {device}), kDiskToolTimeLimit);
  }
  return {};
}

Status ReleaseDisks(Env& env, const std::vector<model::DiskStatus>& disks) {
  std::string held;
  for (const auto& disk : disks) {
    if (!IsDiskDevicePath(disk.Path)) return Fail(NotADiskDevice(disk.Path));
    auto left = ReleaseHolders(env, SysDirOf(disk.Path));
    std::string entry;
    if (!left) {
      entry = Fill(kUnreadableStack, {disk.Name, left.error().message()});
    } else if (!left->empty()) {
      entry = Fill(kInUse, {disk.Name, left->front().label});
    } else {
      continue;
    }
    log::Error(std::string(kHeldRecord), {{"disk", disk.Path}, {"error", entry}});
    if (!held.empty()) held += kJoin;
    held += entry;
  }
  if (!held.empty()) return Fail(held);
  return {};
}

std::string LeftOutMessage(const std::vector<LeftOut>& leftOut) {
  std::string message;
  for (const auto& out : leftOut) {
    if (!message.empty()) message += kJoin;
    message += Fill(kLeftOut, {out.disk.Name, out.reason});
  }
  return message;
}

PreparedDisks PrepareDisks(Env& env, const std::vector<model::DiskStatus>& disks,
                           const std::set<std::string>& checked, std::int64_t forceCoreSize,
                           std::chrono::milliseconds limit) {
  Prepared prepared;
  EachOnItsOwnThread(disks, [&](const model::DiskStatus& disk) {
    PrepareOne(env, disk, checked.contains(disk.Path), forceCoreSize, limit, prepared);
  });
  return prepared.Take();
}

}  // namespace zan::service
