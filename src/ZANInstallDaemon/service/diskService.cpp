#include "service/diskService.h"

#include <exception>
#include <system_error>
#include <thread>

#include "service/background.h"
#include "service/getDiskListFunc.h"
#include "service/gpt.h"
#include "service/install.h"
#include "service/partitionState.h"
#include "service/selection.h"
#include "service/smart.h"
#include "utils/syslog/logger.h"

namespace zan::service {

namespace {

constexpr std::string_view kInvalidCoreSize = "invalid core size: must be 8192 (8G) or 32768 (32G)";
constexpr std::string_view kInstallFailed = "install error";
constexpr std::int8_t kInstallFailedStatus = -1;
constexpr std::string_view kDownloadFailed = "downloadZANFile error";
constexpr std::int8_t kDownloadFailedStatus = -3;
constexpr const char* kInstallTask = "installation";
constexpr const char* kDownloadTask = "online download";

}  // namespace

model::DiskStatusList DiskService::DiskList() const {
  std::lock_guard lock(diskListMu_);
  return selection_.list;
}

void DiskService::SetDiskList(model::DiskStatusList list) {
  std::lock_guard lock(diskListMu_);
  selection_.list = std::move(list);
  selection_.checked.clear();
  ++selection_.generation;
}

DiskService::Selection DiskService::SelectionSnapshot() const {
  std::lock_guard lock(diskListMu_);
  return selection_;
}

void DiskService::storePrepared(std::vector<model::DiskStatus> prepared) {
  std::lock_guard lock(diskListMu_);
  std::set<std::string> checked;
  for (const auto& disk : prepared) {
    if (selection_.checked.contains(disk.Path)) checked.insert(disk.Path);
  }
  std::vector<std::string> paths;
  for (const auto& disk : prepared) paths.push_back(disk.Path);
  preparedPaths_ = std::move(paths);
  selection_.list = model::DiskStatusList{std::move(prepared)};
  selection_.checked = std::move(checked);
  // A check still running began before these disks were written: it vouches for none of them.
  ++selection_.generation;
}

std::int64_t DiskService::effectiveCoreSize(const model::DiskStatus& disk) const {
  return service::effectiveCoreSize(disk, ForceCoreSize());
}

// The disks are checked on a copy of the selection, without its lock: a check takes seconds per
// disk, and a concurrent /disk/selectDisk must neither wait for it nor see a half-checked list.
// Afterwards the results go into the entries that are stored then, matched by Path, so a disk
// that the new selection dropped is not brought back.
Result<model::DiskStatusList> DiskService::CheckPartitionDisk() {
  const Selection stored = SelectionSnapshot();
  model::DiskStatusList snapshot = stored.list;
  if (!snapshot.DiskList || snapshot.DiskList->empty()) return snapshot;
  std::vector<model::DiskStatus>& disks = *snapshot.DiskList;

  const std::int64_t force = ForceCoreSize();
  // Each thread writes only its own element; the vector is not resized while they run.
  auto check = [this, force](model::DiskStatus& disk) {
    const LayoutCheck found = host_.CheckLayout(disk.Path, force);
    disk.NeedPartition = found.needPartition;
    disk.DetectedCoreSize = found.detectedCoreSize;
  };
  std::vector<std::thread> threads;
  threads.reserve(disks.size());
  for (auto& disk : disks) {
    try {
      threads.emplace_back(check, std::ref(disk));
    } catch (const std::system_error&) {
      // No thread to be had: the disk is checked here instead of being left unchecked.
      check(disk);
    }
  }
  for (auto& thread : threads) thread.join();
  return storeChecked(disks, stored.generation);
}

model::DiskStatusList DiskService::storeChecked(const std::vector<model::DiskStatus>& checked,
                                                std::uint64_t generation) {
  std::lock_guard lock(diskListMu_);
  if (selection_.list.DiskList) MergeChecked(*selection_.list.DiskList, checked);
  // A check that began before the selection was replaced did not check the selection stored now.
  if (generation == selection_.generation) {
    for (const auto& disk : checked) selection_.checked.insert(disk.Path);
  }
  return selection_.list;
}

model::DiskCheckResult DiskService::DiskHealth(const std::string& device) {
  return service::DiskHealth(device);
}

Result<std::vector<model::DiskStatus>> DiskService::GetAllDiskList() {
  auto disks = GetDiskList();
  if (!disks) return Fail(disks.error());
  for (auto& disk : *disks) disk.DetectedCoreSize = detectExistingCoreSize(disk.Path);
  return disks;
}

void DiskService::GetUserSelectDiskToInitService(const model::DiskStatusList& list) {
  // An enumeration that fails part-way still names the disks listed before the failure.
  const std::vector<model::DiskStatus> enumerated = host_.ListDisks().value;
  const SelectionPlan plan =
      PlanSelection(list.DiskList.value_or(std::vector<model::DiskStatus>{}), enumerated);
  SetDiskList(model::DiskStatusList{plan.kept});
  host_.WriteSelectionFile(plan.kept);
  for (const auto& path : plan.unchosen) host_.CloseGrub(path);
}

void DiskService::Install(const api::InstallHold&) {
  std::vector<std::string> paths;
  {
    std::lock_guard lock(diskListMu_);
    if (preparedPaths_) {
      paths = *preparedPaths_;
    } else {
      for (const auto& disk : selection_.list.DiskList.value_or(std::vector<model::DiskStatus>{}))
        paths.push_back(disk.Path);
    }
  }
  InstallSystem(host_, log_, paths);
}

api::InstallHold DiskService::hold() {
  return api::InstallHold(std::unique_lock(installLock_), installHeld_);
}

api::InstallHold DiskService::TryHold() {
  std::unique_lock lock(installLock_, std::try_to_lock);
  if (!lock.owns_lock()) return {};
  return api::InstallHold(std::move(lock), installHeld_);
}

bool DiskService::claim(RunKind kind) {
  std::lock_guard lock(runsMu_);
  bool& pending = kind == RunKind::kInstall ? installPending_ : downloadPending_;
  if (pending) return false;
  pending = true;
  return true;
}

void DiskService::leave(RunKind kind) {
  std::lock_guard lock(runsMu_);
  (kind == RunKind::kInstall ? installPending_ : downloadPending_) = false;
}

// An installation is pending only while it waits: one that runs already installs the package
// that was there when it began, so one more may wait to install the next.
bool DiskService::StartInstall() {
  if (!claim(RunKind::kInstall)) return false;
  auto started = StartBackground(
      kInstallTask,
      [this] {
        api::InstallHold held;
        {
          const PendingPlace place{*this, RunKind::kInstall};
          held = hold();
        }
        Install(held);
      },
      [this](const Error& err) {
        log_.SetError(kInstallFailedStatus, std::string(kInstallFailed), err);
      });
  if (!started) {
    leave(RunKind::kInstall);
    log::Error(started.error().message());
    log_.SetError(kInstallFailedStatus, std::string(kInstallFailed), started.error());
    return false;
  }
  return true;
}

// A download is pending until it ends: a download asked for while one runs would only empty
// /mnt/core again after the first one's installation, and one whose package address is the
// daemon's own /ZAN/defaultInstall would start the next run from every run for good.
bool DiskService::StartDownload(std::function<bool()> prepare,
                                std::function<void(const api::InstallHold&)> locked) {
  if (!claim(RunKind::kDownload)) return false;
  auto started = StartBackground(
      kDownloadTask,
      [this, prepare = std::move(prepare), locked = std::move(locked)] {
        // Given up after the lock is released, on every way out.
        const PendingPlace place{*this, RunKind::kDownload};
        if (prepare && !prepare()) return;
        const api::InstallHold held = hold();
        locked(held);
      },
      [this](const Error& err) {
        log_.SetError(kDownloadFailedStatus, std::string(kDownloadFailed), err);
      });
  if (!started) {
    leave(RunKind::kDownload);
    log::Error(started.error().message());
    log_.SetError(kDownloadFailedStatus, std::string(kDownloadFailed), started.error());
    return false;
  }
  return true;
}

Status DiskService::SetForceCoreSize(std::int64_t size) {
  if (size != kCoreSize8G && size != kCoreSize32G) return Fail(std::string(kInvalidCoreSize));
  forceCoreSize_.store(size);
  log::Info("[ForceCoreSize] SetForceCoreSize called", {{"ForceCoreSize", size}});
  return {};
}

}  // namespace zan::service
