// The two abstract interfaces through which the handlers reach the services.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/installModel.h"
#include "utils/minGin/context.h"
#include "utils/utils/error.h"

namespace zan::service::api {

// Operations not built yet answer with this text.
inline constexpr std::string_view kNotImplemented = "not implemented";

class DiskService {
 public:
  virtual ~DiskService() = default;
  virtual Result<model::DiskStatusList> CheckPartitionDisk() = 0;
  virtual model::DiskCheckResult DiskHealth(const std::string& device) = 0;
  virtual Result<std::vector<model::DiskStatus>> GetAllDiskList() = 0;
  virtual void GetUserSelectDiskToInitService(const model::DiskStatusList& list) = 0;
  // Runs the installation; the caller holds the install lock (see InstallLock()).
  virtual void Install() = 0;
  virtual Outcome<bool> PartedDiskAndCreateRaid() = 0;
  virtual Status SetForceCoreSize(std::int64_t size) = 0;

  // Held around every installation and the main part of disk initialisation.
  virtual std::mutex& InstallLock() = 0;
};

class InstallService {
 public:
  virtual ~InstallService() = default;
  virtual bool GetAutoInstall() = 0;
  virtual Result<std::unordered_map<std::string, std::string>> GetLanguage(const std::string& lang) = 0;
  virtual Status GetMobileBootLoader() = 0;
  virtual std::string GetVersion() = 0;
  virtual void OnlineDownload() = 0;
  virtual Status Reboot() = 0;
  virtual void UploadPackage(minGin::Context& c) = 0;
};

}  // namespace zan::service::api
