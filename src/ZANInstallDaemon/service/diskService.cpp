#include "service/diskService.h"

#include <exception>
#include <system_error>
#include <thread>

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

void DiskService::Install() {
  std::vector<std::string> paths;
  for (const auto& disk : DiskList().DiskList.value_or(std::vector<model::DiskStatus>{})) {
    paths.push_back(disk.Path);
  }
  // Every caller runs this on a thread of its own, where an escaping exception would end the
  // daemon: it becomes the installation's failure instead.
  try {
    InstallSystem(host_, log_, paths);
  } catch (const std::exception& e) {
    log_.SetError(kInstallFailedStatus, std::string(kInstallFailed), Error(e.what()));
  }
}

Status DiskService::SetForceCoreSize(std::int64_t size) {
  if (size != kCoreSize8G && size != kCoreSize32G) return Fail(std::string(kInvalidCoreSize));
  forceCoreSize_.store(size);
  log::Info("[ForceCoreSize] SetForceCoreSize called", {{"ForceCoreSize", size}});
  return {};
}

}  // namespace zan::service
