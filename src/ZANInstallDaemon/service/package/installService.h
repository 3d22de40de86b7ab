// The one install service: version, language, auto-install flag, reboot, the mobile boot image,
// and the package acquisition by online download (onlineDownload.h) or by upload.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "model/installModel.h"
#include "service/api/api.h"
#include "service/machine/env.h"
#include "service/package/onlineDownload.h"
#include "service/package/upload.h"
#include "utils/utils/mutex.h"

namespace zan::service {

class InstallService final : public api::InstallService {
 public:
  bool GetAutoInstall() override;
  Result<std::unordered_map<std::string, std::string>> GetLanguage(
      const std::string& lang) override;
  Status GetMobileBootLoader() override;
  std::string GetVersion() override;
  Status OnlineDownload() override;
  Status Reboot() override;
  Status UploadPackage(const api::UploadForm& form) override { return upload_.Receive(form); }
  // The upload route's form reader and its check of a request's head (see PackageUpload).
  minGin::SinkChooser UploadSinks() { return upload_.Sinks(); }
  Status UploadAdmitted() const { return upload_.Admitted(); }

 private:
  friend std::unique_ptr<InstallService> NewInstallService(Env&, model::ProgressServer&,
                                                           api::DiskService&, RemotePolicy, Fetch);
  InstallService(Env& env, model::ProgressServer& progress, api::DiskService& disks,
                 RemotePolicy remote, Fetch fetch)
      : env_(env),
        log_(progress),
        diskSvc_(&disks),
        remote_(std::move(remote)),
        download_(env_, log_, remote_, std::move(fetch)) {}

  std::string currentLang();

  Env& env_;
  model::ProgressServer& log_;
  api::DiskService* diskSvc_;  // not owned
  const RemotePolicy remote_;
  OnlineDownloader download_;
  // The upload into /mnt/core, lent the disk service's install lock.
  PackageUpload newUpload();
  PackageUpload upload_{newUpload()};  // thread-safe itself
  utils::Mutex langMu_;                // guards lang_
  std::string lang_ ZAN_GUARDED_BY(langMu_);
};

// Creates the service and starts the release-information request on a detached thread without
// waiting for it; its transfers go through `fetch`.
std::unique_ptr<InstallService> NewInstallService(Env& env, model::ProgressServer& progress,
                                                  api::DiskService& disks, RemotePolicy remote = {},
                                                  Fetch fetch = httpClient::Get);

}  // namespace zan::service
