// The one disk service: enumeration, health, partition state, the stored selection and (later)
// the initialisation pipeline and the installation.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "model/installModel.h"
#include "service/api/api.h"

namespace zan::service {

class DiskService final : public api::DiskService {
 public:
  explicit DiskService(model::ProgressServer& progress) : log_(progress) {}

  Result<model::DiskStatusList> CheckPartitionDisk() override;
  model::DiskCheckResult DiskHealth(const std::string& device) override;
  Result<std::vector<model::DiskStatus>> GetAllDiskList() override;
  void GetUserSelectDiskToInitService(const model::DiskStatusList& list) override;
  void Install() override;
  Outcome<bool> PartedDiskAndCreateRaid() override;
  Status SetForceCoreSize(std::int64_t size) override;
  std::mutex& InstallLock() override { return installLock_; }

  // The stored selection: a copy of it, and its replacement as a whole.
  model::DiskStatusList DiskList() const;
  void SetDiskList(model::DiskStatusList list);

  // 0 until the user forces 8192 or 32768.
  std::int64_t ForceCoreSize() const { return forceCoreSize_.load(); }
  // The core size to partition this disk with, under the size in force.
  std::int64_t effectiveCoreSize(const model::DiskStatus& disk) const;

 private:
  // Copies the two checked fields into the stored entries with the same Path and returns the
  // stored selection as it then is.
  model::DiskStatusList storeChecked(const std::vector<model::DiskStatus>& checked);

  model::ProgressServer& log_;
  std::mutex installLock_;  // held around every installation and the main part of initialisation
  std::atomic<std::int64_t> forceCoreSize_{0};
  mutable std::mutex diskListMu_;  // guards diskList_ (never held while a disk is probed)
  model::DiskStatusList diskList_;  // absent until the first selection
};

}  // namespace zan::service
