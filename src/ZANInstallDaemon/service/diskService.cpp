#include "service/diskService.h"

#include <system_error>
#include <thread>

#include "service/getDiskListFunc.h"
#include "service/gpt.h"
#include "service/partitionState.h"
#include "service/selection.h"
#include "service/smart.h"
#include "utils/syslog/logger.h"

namespace zan::service {

namespace {

constexpr std::string_view kInvalidCoreSize = "invalid core size: must be 8192 (8G) or 32768 (32G)";

Error NotImplemented() { return Error(std::string(api::kNotImplemented)); }

}  // namespace

model::DiskStatusList DiskService::DiskList() const {
  std::lock_guard lock(diskListMu_);
  return diskList_;
}

void DiskService::SetDiskList(model::DiskStatusList list) {
  std::lock_guard lock(diskListMu_);
  diskList_ = std::move(list);
}

std::int64_t DiskService::effectiveCoreSize(const model::DiskStatus& disk) const {
  return service::effectiveCoreSize(disk, ForceCoreSize());
}

// The disks are checked on a copy of the selection, without its lock: a check takes seconds per
// disk, and a concurrent /disk/selectDisk must neither wait for it nor see a half-checked list.
// Afterwards the results go into the entries that are stored then, matched by Path, so a disk
// that the new selection dropped is not brought back.
Result<model::DiskStatusList> DiskService::CheckPartitionDisk() {
  model::DiskStatusList snapshot = DiskList();
  if (!snapshot.DiskList || snapshot.DiskList->empty()) return snapshot;
  std::vector<model::DiskStatus>& disks = *snapshot.DiskList;

  const std::int64_t force = ForceCoreSize();
  // Each thread writes only its own element; the vector is not resized while they run.
  auto check = [force](model::DiskStatus& disk) {
    disk.NeedPartition = service::needPartition(disk.Path, force) ? 1 : 0;
    disk.DetectedCoreSize = detectExistingCoreSize(disk.Path);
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
  return storeChecked(disks);
}

model::DiskStatusList DiskService::storeChecked(const std::vector<model::DiskStatus>& checked) {
  std::lock_guard lock(diskListMu_);
  if (diskList_.DiskList) MergeChecked(*diskList_.DiskList, checked);
  return diskList_;
}

model::DiskCheckResult DiskService::DiskHealth(const std::string& device) { return service::DiskHealth(device); }

Result<std::vector<model::DiskStatus>> DiskService::GetAllDiskList() {
  auto disks = GetDiskList();
  if (!disks) return Fail(disks.error());
  for (auto& disk : *disks) disk.DetectedCoreSize = detectExistingCoreSize(disk.Path);
  return disks;
}

void DiskService::GetUserSelectDiskToInitService(const model::DiskStatusList& list) {
  // An enumeration that fails part-way still names the disks listed before the failure.
  const std::vector<model::DiskStatus> enumerated = ListDisks(SlotEnv::System()).value;
  const SelectionPlan plan =
      PlanSelection(list.DiskList.value_or(std::vector<model::DiskStatus>{}), enumerated);
  SetDiskList(model::DiskStatusList{plan.kept});
  WriteUpdateDiskFile(std::string(kUpdateDiskFile), plan.kept);
  for (const auto& path : plan.unchosen) closeGrub(path);
}

void DiskService::Install() { log::Warn("Install: not implemented"); }

Outcome<bool> DiskService::PartedDiskAndCreateRaid() { return {false, NotImplemented()}; }

Status DiskService::SetForceCoreSize(std::int64_t size) {
  if (size != kCoreSize8G && size != kCoreSize32G) return Fail(std::string(kInvalidCoreSize));
  forceCoreSize_.store(size);
  log::Info("[ForceCoreSize] SetForceCoreSize called", {{"ForceCoreSize", size}});
  return {};
}

}  // namespace zan::service
