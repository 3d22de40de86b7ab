#include "service/diskService.h"

#include "utils/syslog/logger.h"

namespace zan::service {

namespace {
Error NotImplemented() { return Error(std::string(api::kNotImplemented)); }
}  // namespace

Result<model::DiskStatusList> DiskService::CheckPartitionDisk() { return Fail(NotImplemented()); }

model::DiskCheckResult DiskService::DiskHealth(const std::string& device) {
  return model::DiskCheckResult{device, "", 3};
}

Result<std::vector<model::DiskStatus>> DiskService::GetAllDiskList() { return Fail(NotImplemented()); }

void DiskService::GetUserSelectDiskToInitService(const model::DiskStatusList&) {
  log::Warn("GetUserSelectDiskToInitService: not implemented");
}

void DiskService::Install() { log::Warn("Install: not implemented"); }

Outcome<bool> DiskService::PartedDiskAndCreateRaid() { return {false, NotImplemented()}; }

Status DiskService::SetForceCoreSize(std::int64_t) { return Fail(NotImplemented()); }

}  // namespace zan::service
