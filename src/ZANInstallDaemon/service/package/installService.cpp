#include "service/package/installService.h"

#include <chrono>
#include <memory>

#include "earlyrun/service/bootloaderService.h"
#include "model/progressCodes.h"
#include "service/machine/background.h"
#include "service/machine/env.h"
#include "service/machine/paths.h"
#include "service/package/firstStart.h"
#include "service/package/versionString.h"
#include "utils/syslog/logger.h"
#include "utils/utils/text.h"
#include "utils/utils/utils.h"

namespace zan::service {

namespace {
constexpr const char* kLangRoot = "/www/lang";
constexpr const char* kOsRelease = "/usr/lib/os-release";
constexpr const char* kSync = "sync";
constexpr const char* kReboot = "reboot";
constexpr auto kRebootDelay = std::chrono::seconds(3);
constexpr const char* kMobileStart = "Mobile Start";
constexpr const char* kMobileKeyPrefix = "mobile-";
constexpr const char* kOsReleaseError = "get os-release error";
constexpr const char* kInstallRunning = "an installation is in progress";
constexpr const char* kDownloadRefused =
    "download refused: an installation or disk preparation is in progress";
constexpr const char* kReleaseInfoTask = "release information request";
constexpr const char* kRebootTask = "delayed reboot";
}  // namespace

std::unique_ptr<InstallService> NewInstallService(Env& env, model::ProgressServer& progress,
                                                  api::DiskService& disks, RemotePolicy remote,
                                                  Fetch fetch) {
  std::unique_ptr<InstallService> svc(
      new InstallService(env, progress, disks, std::move(remote), std::move(fetch)));
  OnlineDownloader& download = svc->download_;
  // Without the request the release information stays empty, as after a transport failure: a
  // download then fails at once and falls back to the local package instead of waiting.
  auto started = StartBackground(
      kReleaseInfoTask, [&download] { download.FetchReleaseInfo(); },
      [&download](const Error&) { download.GiveUpReleaseInfo(); });
  if (!started) {
    log::Error(started.error().message());
    download.GiveUpReleaseInfo();
  }
  return svc;
}

std::string InstallService::GetVersion() { return VersionString(env_); }

bool InstallService::GetAutoInstall() {
  return env_.Exists(std::string(model::kAutoInstallMarker));
}

Result<std::unordered_map<std::string, std::string>> InstallService::GetLanguage(
    const std::string& lang) {
  {
    utils::MutexLock lock(langMu_);
    lang_ = lang;
  }
  const std::string file = LanguageFile(env_, kLangRoot, lang);
  auto content = env_.ReadFile(file);
  if (!content) return Fail(content.error());
  return utils::ParseINI(*content, file);
}

std::string InstallService::currentLang() {
  utils::MutexLock lock(langMu_);
  return lang_;
}

Status InstallService::OnlineDownload() {
  // A download empties /mnt/core and installs: never under a run, whose record it would
  // overwrite, and never queued behind one to replace what that run installed.
  if (diskSvc_->InstallBusy()) return Fail(kDownloadRefused);
  // Written by the preparation and read by the locked part, one after the other on the run's
  // task.
  auto info = std::make_shared<ZANInfo>();
  (void)diskSvc_->StartDownload(
      [this, info] { return download_.AwaitReleaseInfo(*info); },
      [this, info](const api::InstallHold& held) {
        if (!download_.DownloadPackage(info->Fireware, kCoreMountPoint, info->Md5, info->Sha256)) {
          return false;
        }
        diskSvc_->Install(held);
        return true;
      });
  return {};
}

Status InstallService::Reboot() {
  if (auto marked = WriteFirstStartMarkers(env_, kCoreMountPoint, GetAutoInstall(), currentLang());
      !marked) {
    return marked;
  }
  if (auto synced = env_.Run(kSync, {}); !synced) return Fail(synced.error());
  // The answer goes out while this task waits.
  return StartBackground(kRebootTask, [&env = env_] {
    env.Sleep(kRebootDelay);
    (void)env.Run(kReboot, {});
  });
}

Status InstallService::GetMobileBootLoader() {
  log::Info(kMobileStart);
  auto content = env_.ReadFile(kOsRelease);
  const std::string key = content ? utils::TrimSpace(*content) : "";
  if (key.empty()) return Fail(kOsReleaseError);
  // A second refresh waits for the first rather than finding the disks taken by it.
  utils::MutexLock serial(earlyrun::service::RefreshLock());
  // A successful refresh replaces this process: never while disks are being prepared or a
  // package installed, and no installation may begin until the refresh is over.
  const api::InstallHold busy = diskSvc_->TryHold();
  if (!busy) return Fail(kInstallRunning);
  return earlyrun::service::GetRelease(kMobileKeyPrefix + key, remote_.stallLimit,
                                       remote_.releaseKey);
}

PackageUpload InstallService::newUpload() {
  UploadHooks hooks;
  hooks.exclusive = [this](const std::function<void()>& step) {
    const api::InstallHold held = diskSvc_->TryHold();
    if (!held) return false;
    step();
    return true;
  };
  hooks.install = [this](const std::function<void()>& step) {
    return diskSvc_->TryStartInstall([this, &step] {
      log_.SetStatus(model::status::kObtainingPackage);
      step();
    });
  };
  hooks.busy = [this] { return diskSvc_->InstallBusy(); };
  // After these failures the package sent again is installed again.
  hooks.installFailed = [this] {
    const std::int8_t status = log_.Get().Status;
    return status == model::status::kInstallFailed || status == model::status::kNoBootDisk;
  };
  return PackageUpload(env_, log_, std::move(hooks), UploadPlaces{kCoreMountPoint, kPackageName});
}

}  // namespace zan::service
