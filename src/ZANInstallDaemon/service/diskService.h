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

 private:
  model::ProgressServer& log_;
  std::mutex installLock_;  // held around every installation and the main part of initialisation
  std::atomic<std::int64_t> forceCoreSize_{0};
};

}  // namespace zan::service
