// The one install service: version, language, auto-install flag, reboot, and (later) the package
// acquisition by download or upload.
#pragma once

#include <mutex>
#include <string>

#include "model/installModel.h"
#include "service/api/api.h"

namespace zan::service {

inline constexpr std::string_view kAutoInstallFile = "/www/autoInstall";

class InstallService final : public api::InstallService {
 public:
  bool GetAutoInstall() override;
  Result<std::unordered_map<std::string, std::string>> GetLanguage(const std::string& lang) override;
  Status GetMobileBootLoader() override;
  std::string GetVersion() override;
  void OnlineDownload() override;
  Status Reboot() override;
  void UploadPackage(minGin::Context& c) override;

 private:
  friend std::unique_ptr<InstallService> NewInstallService(model::ProgressServer&, api::DiskService&);
  InstallService(model::ProgressServer& progress, api::DiskService& disks)
      : log_(progress), diskSvc_(&disks) {}

  model::ProgressServer& log_;
  api::DiskService* diskSvc_;  // not owned
};

// Starts the one-time release-information fetch in the background once that is built.
std::unique_ptr<InstallService> NewInstallService(model::ProgressServer& progress,
                                                  api::DiskService& disks);

}  // namespace zan::service
