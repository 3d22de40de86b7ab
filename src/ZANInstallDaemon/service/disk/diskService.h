// The one disk service: enumeration, health, partition state, the stored selection, disk
// initialisation (by the pipeline it owns) and the installation, and the install lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "model/installModel.h"
#include "service/api/api.h"
#include "service/disk/pipeline.h"
#include "service/machine/env.h"
#include "utils/utils/mutex.h"

namespace zan::service {

class DiskService final : public api::DiskService, private PipelineOwner {
 public:
  explicit DiskService(model::ProgressServer& progress, Env& env = MachineEnv(),
                       PipelineTiming timing = {})
      : log_(progress), env_(env), pipeline_(env, progress, timing, *this) {}

  Result<model::DiskStatusList> CheckPartitionDisk() override;
  model::DiskCheckResult DiskHealth(const std::string& device) override;
  Result<std::vector<model::DiskStatus>> GetAllDiskList() override;
  void GetUserSelectDiskToInitService(const model::DiskStatusList& list) override;
  // Installs the package at /mnt/core/system.ins onto the disks of diskList, or, once a run has
  // partitioned disks, onto exactly those disks. Runs of StartInstall and the download's locked
  // part call this.
  void Install(const api::InstallHold& hold) override;
  Outcome<bool> PartedDiskAndCreateRaid() override;
  Status SetForceCoreSize(std::int64_t size) override;
  bool StartInstall() override;
  bool TryStartInstall(std::function<void()> first) override;
  bool StartDownload(std::function<bool()> prepare,
                     std::function<bool(const api::InstallHold&)> locked) override;
  api::InstallHold TryHold() override ZAN_EXCLUDES(installMu_);
  bool InstallBusy() const override ZAN_EXCLUDES(installMu_);

  // Stops the md arrays and prepares the disks in parallel; diskList becomes the prepared ones.
  Status StartPartitionDisk(const std::vector<model::DiskStatus>& disks);

  // The stored selection: a copy of it, and its replacement as a whole. A replacement keeps
  // nothing of the daemon's partition check.
  model::DiskStatusList DiskList() const;
  void SetDiskList(model::DiskStatusList list);

  // 0 until the user forces 8192 or 32768.
  std::int64_t ForceCoreSize() const override { return forceCoreSize_.load(); }
  // The core size to partition this disk with, under the size in force.
  std::int64_t effectiveCoreSize(const model::DiskStatus& disk) const;

  const PipelineState& State() const { return pipeline_.State(); }

 private:
  struct Selection {
    model::DiskStatusList list;
    std::set<std::string> checked;  // paths whose check fields the daemon itself set
    std::uint64_t generation = 0;
  };
  Selection SelectionSnapshot() const;
  // Copies the two checked fields into the stored entries with the same Path and returns the
  // stored selection as it then is. They count as the daemon's own only while the selection that
  // was checked is still the stored one.
  model::DiskStatusList storeChecked(const std::vector<model::DiskStatus>& checked,
                                     std::uint64_t generation);
  // What the pipeline asks of its owner.
  PipelineDisks PipelineSelection() const override;
  api::InstallHold HoldInstallLock() override ZAN_EXCLUDES(installMu_) { return hold(); }
  // diskList after partitioning: the prepared disks, their checks kept.
  void StorePrepared(std::vector<model::DiskStatus> prepared) override;
  void removeUploadLeftovers();
  // The install lock, waiting while a run holds it.
  api::InstallHold hold() ZAN_EXCLUDES(installMu_);
  // The end of a hold (InstallHold's destructor).
  friend class api::InstallHold;
  void release() ZAN_EXCLUDES(installMu_);
  // The kinds of background run of which at most one waits for the lock (see StartInstall).
  enum class RunKind { kInstall, kDownload };
  // Claims the kind's one waiting place; false when it is taken. `behind` receives the number of
  // the download running now (0 for none).
  bool claim(RunKind kind, std::uint64_t* behind = nullptr) ZAN_EXCLUDES(runsMu_);
  void leave(RunKind kind) ZAN_EXCLUDES(runsMu_);
  bool notStarted(RunKind kind, const Error& err) ZAN_EXCLUDES(runsMu_);
  // A claimed place, given up when this goes (an exception's way out included).
  struct WaitingPlace {
    DiskService& svc;
    RunKind kind;
    ~WaitingPlace() { svc.leave(kind); }
  };

  model::ProgressServer& log_;
  Env& env_;
  // The install lock: held around every installation (with the download before it) and the main
  // part of disk initialisation; it guards the disks, the arrays and what /mnt/core holds, not
  // members. A run holds it for minutes and its proof may change scope, so it is a mark set and
  // cleared under installMu_, taken only through hold() and TryHold().
  mutable utils::Mutex installMu_;
  bool installHeld_ ZAN_GUARDED_BY(installMu_) = false;
  utils::CondVar installFreed_;  // installHeld_ became false
  utils::Mutex runsMu_;  // guards the waiting places of the bounded runs and the download counts
  bool installWaiting_ ZAN_GUARDED_BY(runsMu_) = false;
  bool downloadWaiting_ ZAN_GUARDED_BY(runsMu_) = false;
  bool downloadRunning_ ZAN_GUARDED_BY(runsMu_) = false;
  std::uint64_t downloadRuns_ ZAN_GUARDED_BY(runsMu_) = 0;  // downloads that took the lock
  // The number of the last failed one.
  std::uint64_t lastDownloadFailed_ ZAN_GUARDED_BY(runsMu_) = 0;
  utils::CondVar downloadEnded_;  // a running download ended (with runsMu_)
  std::atomic<std::int64_t> forceCoreSize_{0};
  mutable utils::Mutex diskListMu_;  // guards selection_ (never held while a disk is probed)
  Selection selection_ ZAN_GUARDED_BY(diskListMu_);  // its list is absent until the first selection
  // The disks the last run prepared, in finishing order. A selection
  // stored after a run is never prepared (a successful run is never repeated), so the boot
  // partitions are made on these and never on a disk whose partition 1 the daemon did not create.
  std::optional<std::vector<std::string>> preparedPaths_ ZAN_GUARDED_BY(diskListMu_);
  // Disk initialisation; its state lasts as long as the service.
  DiskPipeline pipeline_;
};

}  // namespace zan::service
