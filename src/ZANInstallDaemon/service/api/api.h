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

class DiskService {
 public:
  virtual ~DiskService() = default;
  // The stored selection with NeedPartition and DetectedCoreSize filled per disk; no error.
  virtual Result<model::DiskStatusList> CheckPartitionDisk() = 0;
  // The device's SMART verdict (1 healthy, 2 warning, 3 cannot be checked, 4 damaged); never fails.
  virtual model::DiskCheckResult DiskHealth(const std::string& device) = 0;
  // The usable disks in name order with their detected core sizes, or the enumeration's error
  // ("sysblock not exists", "read slot error,err:..." and the like) and no list.
  virtual Result<std::vector<model::DiskStatus>> GetAllDiskList() = 0;
  // Stores the entries that name enumerated disks (each disk once); failures are not reported.
  virtual void GetUserSelectDiskToInitService(const model::DiskStatusList& list) = 0;
  // Runs the installation; the caller holds the install lock (see InstallLock()). Failures go
  // only into the progress record.
  virtual void Install() = 0;
  // (true, none) when the disks are prepared or were by an earlier run; (false, "disk List is
  // empty") without a selection; a failed step's error, also handed to the next caller.
  virtual Outcome<bool> PartedDiskAndCreateRaid() = 0;
  // Stores 8192 or 32768; anything else fails with "invalid core size: must be 8192 (8G) or
  // 32768 (32G)" and changes nothing.
  virtual Status SetForceCoreSize(std::int64_t size) = 0;

  // Held around every installation and the main part of disk initialisation.
  virtual std::mutex& InstallLock() = 0;
};

class InstallService {
 public:
  virtual ~InstallService() = default;
  // True when the auto-install marker exists, whatever it holds.
  virtual bool GetAutoInstall() = 0;
  // The key/value texts of the language's file (English when it has none), or the file's open or
  // read error and no map.
  virtual Result<std::unordered_map<std::string, std::string>> GetLanguage(
      const std::string& lang) = 0;
  // Refreshes the mobile boot image and restarts the daemon with it; "get os-release error"
  // without an os-release, else the refresh's error.
  virtual Status GetMobileBootLoader() = 0;
  // "model_firmware_system" from the CPU, the firmware tables and /www/version; "" when the
  // firmware cannot be read.
  virtual std::string GetVersion() = 0;
  // Downloads the package and installs it; failures go only into the progress record.
  virtual void OnlineDownload() = 0;
  // Leaves the markers for the installed system and reboots 3 seconds later; the error of a
  // marker file or of sync, and then no reboot.
  virtual Status Reboot() = 0;
  // Receives one chunk of the package (the last one starts the installation); failures go only
  // into the progress record.
  virtual void UploadPackage(minGin::Context& c) = 0;
};

}  // namespace zan::service::api
