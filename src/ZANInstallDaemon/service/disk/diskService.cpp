#include "service/disk/diskService.h"

#include <exception>
#include <future>
#include <memory>

#include "model/progressCodes.h"
#include "service/disk/getDiskListFunc.h"
#include "service/disk/gpt.h"
#include "service/disk/install.h"
#include "service/disk/layoutCheck.h"
#include "service/disk/selection.h"
#include "service/disk/smart.h"
#include "service/machine/background.h"
#include "service/machine/paths.h"
#include "utils/syslog/logger.h"

namespace zan::service {

namespace {

constexpr std::string_view kInvalidCoreSize = "invalid core size: must be 8192 (8G) or 32768 (32G)";
constexpr std::string_view kInstallFailed = "install error";
constexpr std::string_view kDownloadFailed = "downloadZANFile error";
constexpr std::string_view kNotHeld = "the install lock is not held";
constexpr const char* kInstallTask = "installation";
constexpr const char* kDownloadTask = "online download";

}  // namespace

model::DiskStatusList DiskService::DiskList() const {
  utils::MutexLock lock(diskListMu_);
  return selection_.list;
}

void DiskService::SetDiskList(model::DiskStatusList list) {
  utils::MutexLock lock(diskListMu_);
  selection_.list = std::move(list);
  selection_.checked.clear();
  ++selection_.generation;
}

DiskService::Selection DiskService::SelectionSnapshot() const {
  utils::MutexLock lock(diskListMu_);
  return selection_;
}

PipelineDisks DiskService::PipelineSelection() const {
  const Selection stored = SelectionSnapshot();
  return {stored.list.DiskList.value_or(std::vector<model::DiskStatus>{}), stored.checked};
}

void DiskService::StorePrepared(std::vector<model::DiskStatus> prepared) {
  utils::MutexLock lock(diskListMu_);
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
  return service::effectiveCoreSize(env_, disk, ForceCoreSize());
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
  EachOnItsOwnThread(disks, [this, force](model::DiskStatus& disk) {
    const LayoutCheck found = CheckLayout(env_, disk.Path, force);
    disk.NeedPartition = found.needPartition;
    disk.DetectedCoreSize = found.detectedCoreSize;
  });
  return storeChecked(disks, stored.generation);
}

model::DiskStatusList DiskService::storeChecked(const std::vector<model::DiskStatus>& checked,
                                                std::uint64_t generation) {
  utils::MutexLock lock(diskListMu_);
  if (selection_.list.DiskList) MergeChecked(*selection_.list.DiskList, checked);
  // A check that began before the selection was replaced did not check the selection stored now.
  if (generation == selection_.generation) {
    for (const auto& disk : checked) selection_.checked.insert(disk.Path);
  }
  return selection_.list;
}

model::DiskCheckResult DiskService::DiskHealth(const std::string& device) {
  return service::DiskHealth(env_, device);
}

Result<std::vector<model::DiskStatus>> DiskService::GetAllDiskList() {
  auto disks = GetDiskList(env_);
  if (!disks) return Fail(disks.error());
  for (auto& disk : *disks) disk.DetectedCoreSize = detectExistingCoreSize(env_, disk.Path);
  return disks;
}

Outcome<bool> DiskService::PartedDiskAndCreateRaid() { return pipeline_.Run(); }

Status DiskService::StartPartitionDisk(const std::vector<model::DiskStatus>& disks) {
  auto prepared = pipeline_.Partition(disks, SelectionSnapshot().checked);
  if (!prepared) return Fail(prepared.error());
  return {};
}

void DiskService::GetUserSelectDiskToInitService(const model::DiskStatusList& list) {
  // An enumeration that fails part-way still names the disks listed before the failure.
  const std::vector<model::DiskStatus> enumerated = ListDisks(env_).value;
  const SelectionPlan plan =
      PlanSelection(list.DiskList.value_or(std::vector<model::DiskStatus>{}), enumerated);
  SetDiskList(model::DiskStatusList{plan.kept});
  WriteUpdateDiskFile(env_, std::string(kUpdateDiskFile), plan.kept);
  for (const auto& path : plan.unchosen) closeGrub(env_, path);
}

// Nothing an upload leaves in /mnt/core may become part of the installed system: part files of
// abandoned uploads, the parts of uploads still arriving (refused once they end).
void DiskService::removeUploadLeftovers() {
  auto names = env_.ReadDir(kCoreMountPoint);
  if (!names) return;
  for (const std::string& name : *names) {
    if (name.ends_with(kPartSuffix) || name.starts_with(kSpillPrefix)) {
      env_.Remove(std::string(kCoreMountPoint) + "/" + name);
    }
  }
}

void DiskService::Install(const api::InstallHold& hold) {
  // Only a hold of this service's lock keeps the pipeline and the other runs off the disks.
  if (!hold.Holds(*this)) {
    const Error err{std::string(kNotHeld)};
    log::Error(err.message());
    log_.SetError(model::status::kInstallFailed, std::string(kInstallFailed), err);
    return;
  }
  removeUploadLeftovers();
  std::vector<std::string> paths;
  {
    utils::MutexLock lock(diskListMu_);
    if (preparedPaths_) {
      paths = *preparedPaths_;
    } else {
      for (const auto& disk : selection_.list.DiskList.value_or(std::vector<model::DiskStatus>{}))
        paths.push_back(disk.Path);
    }
  }
  InstallSystem(env_, log_, paths);
}

api::InstallHold DiskService::hold() {
  utils::MutexLock lock(installMu_);
  while (installHeld_) installFreed_.Wait(installMu_);
  installHeld_ = true;
  return api::InstallHold(*this);
}

api::InstallHold DiskService::TryHold() {
  utils::MutexLock lock(installMu_);
  if (installHeld_) return {};
  installHeld_ = true;
  return api::InstallHold(*this);
}

bool DiskService::InstallBusy() const {
  utils::MutexLock lock(installMu_);
  return installHeld_;
}

void DiskService::release() {
  utils::MutexLock lock(installMu_);
  installHeld_ = false;
  installFreed_.NotifyOne();  // every waiter takes the lock once woken: one of them may
}

bool DiskService::claim(RunKind kind, std::uint64_t* behind) {
  utils::MutexLock lock(runsMu_);
  bool& waiting = kind == RunKind::kInstall ? installWaiting_ : downloadWaiting_;
  if (waiting) return false;
  waiting = true;
  if (behind != nullptr) *behind = downloadRunning_ ? downloadRuns_ : 0;
  return true;
}

void DiskService::leave(RunKind kind) {
  utils::MutexLock lock(runsMu_);
  (kind == RunKind::kInstall ? installWaiting_ : downloadWaiting_) = false;
}

// A run whose thread could not start gives its waiting place back and fails as its kind fails.
bool DiskService::notStarted(RunKind kind, const Error& err) {
  leave(kind);
  log::Error(err.message());
  if (kind == RunKind::kInstall) {
    log_.SetError(model::status::kInstallFailed, std::string(kInstallFailed), err);
  } else {
    log_.SetError(model::status::kDownloadFailed, std::string(kDownloadFailed), err);
  }
  return false;
}

// A run waits from the request until it holds the lock; one that holds it already does the work
// it was asked for with what it found, so one more of its kind may wait to do it again.
bool DiskService::StartInstall() {
  if (!claim(RunKind::kInstall)) return false;
  auto started = StartBackground(
      kInstallTask,
      [this] {
        api::InstallHold held;
        {
          const WaitingPlace place{*this, RunKind::kInstall};
          held = hold();
        }
        Install(held);
      },
      [this](const Error& err) {
        log_.SetError(model::status::kInstallFailed, std::string(kInstallFailed), err);
      });
  if (!started) return notStarted(RunKind::kInstall, started.error());
  return true;
}

bool DiskService::TryStartInstall(std::function<void()> first) {
  // The lock is taken by the task that releases it, and the caller learns whether it was free.
  auto taken = std::make_shared<std::promise<bool>>();
  std::future<bool> answer = taken->get_future();
  auto started = StartBackground(
      kInstallTask,
      [this, taken, first = std::move(first)] {
        api::InstallHold held = TryHold();
        if (!held) {
          taken->set_value(false);
          return;
        }
        struct Answer {
          std::promise<bool>& taken;
          ~Answer() { taken.set_value(true); }
        };
        {
          const Answer answer{*taken};
          first();
        }
        Install(held);
      },
      [this](const Error& err) {
        log_.SetError(model::status::kInstallFailed, std::string(kInstallFailed), err);
      });
  if (!started) {
    log::Error(started.error().message());
    log_.SetError(model::status::kInstallFailed, std::string(kInstallFailed), started.error());
    return false;
  }
  return answer.get();
}

// A download asked for while another one runs uses the same release information: it begins once
// that one has ended, and not at all when that one failed, as it would fail alike. This also ends
// the chain of a package address that leads back to /ZAN/defaultInstall, where every run asks for
// the next one.
bool DiskService::StartDownload(std::function<bool()> prepare,
                                std::function<bool(const api::InstallHold&)> locked) {
  std::uint64_t behind = 0;  // the download running now, 0 for none
  if (!claim(RunKind::kDownload, &behind)) return false;
  auto started = StartBackground(
      kDownloadTask,
      [this, behind, prepare = std::move(prepare), locked = std::move(locked)] {
        api::InstallHold held;
        {
          const WaitingPlace place{*this, RunKind::kDownload};
          if (behind != 0) {
            utils::MutexLock lock(runsMu_);
            while (downloadRunning_ && downloadRuns_ == behind) downloadEnded_.Wait(runsMu_);
            if (lastDownloadFailed_ == behind) return;
          }
          if (prepare && !prepare()) return;
          held = hold();
        }
        {
          utils::MutexLock lock(runsMu_);
          downloadRunning_ = true;
          ++downloadRuns_;
        }
        // Counted as failed until it says otherwise, also when an exception ends it.
        struct Running {
          DiskService& svc;
          bool succeeded = false;
          ~Running() {
            utils::MutexLock lock(svc.runsMu_);
            svc.downloadRunning_ = false;
            if (!succeeded) svc.lastDownloadFailed_ = svc.downloadRuns_;
            svc.downloadEnded_.NotifyAll();
          }
        } running{*this};
        running.succeeded = locked(held);
      },
      [this](const Error& err) {
        log_.SetError(model::status::kDownloadFailed, std::string(kDownloadFailed), err);
      });
  if (!started) return notStarted(RunKind::kDownload, started.error());
  return true;
}

Status DiskService::SetForceCoreSize(std::int64_t size) {
  if (size != kCoreSize8G && size != kCoreSize32G) return Fail(std::string(kInvalidCoreSize));
  forceCoreSize_.store(size);
  log::Info("[ForceCoreSize] SetForceCoreSize called", {{"ForceCoreSize", size}});
  return {};
}

}  // namespace zan::service

namespace zan::service::api {

InstallHold& InstallHold::operator=(InstallHold&& other) noexcept {
  if (this != &other) {
    if (owner_ != nullptr) owner_->release();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

InstallHold::~InstallHold() {
  if (owner_ != nullptr) owner_->release();
}

}  // namespace zan::service::api
