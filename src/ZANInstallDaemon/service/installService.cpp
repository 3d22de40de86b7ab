#include "service/installService.h"

#include "utils/syslog/logger.h"
#include "utils/utils/utils.h"

namespace zan::service {

namespace {
Error NotImplemented() { return Error(std::string(api::kNotImplemented)); }
}  // namespace

std::unique_ptr<InstallService> NewInstallService(model::ProgressServer& progress,
                                                  api::DiskService& disks) {
  return std::unique_ptr<InstallService>(new InstallService(progress, disks));
}

bool InstallService::GetAutoInstall() { return utils::Exists(std::string(kAutoInstallFile)); }

Result<std::unordered_map<std::string, std::string>> InstallService::GetLanguage(const std::string&) {
  return Fail(NotImplemented());
}

Status InstallService::GetMobileBootLoader() { return Fail(NotImplemented()); }

std::string InstallService::GetVersion() { return ""; }

void InstallService::OnlineDownload() { log::Warn("OnlineDownload: not implemented"); }

Status InstallService::Reboot() { return Fail(NotImplemented()); }

void InstallService::UploadPackage(minGin::Context&) { log::Warn("UploadPackage: not implemented"); }

}  // namespace zan::service
