#include "service/package/installService.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iostream>
#include <system_error>
#include <thread>
#include <vector>

#include "earlyrun/service/bootloaderService.h"
#include "model/progressCodes.h"
#include "service/machine/background.h"
#include "service/machine/env.h"
#include "service/machine/paths.h"
#include "utils/syslog/logger.h"
#include "utils/utils/encoding.h"
#include "utils/utils/fd.h"
#include "utils/utils/file.h"
#include "utils/utils/text.h"
#include "utils/utils/utils.h"

namespace zan::service {

namespace {

constexpr const char* kVersionFile = "/www/version";
constexpr const char* kLangRoot = "/www/lang";
constexpr const char* kLangFileName = "lang.lang";
constexpr const char* kDefaultLang = "en-us";
constexpr const char* kOsRelease = "/usr/lib/os-release";
constexpr const char* kBiosVersionCmd = "dmidecode -s bios-version";
constexpr const char* kSystemVersionCmd = "dmidecode -s system-version";
constexpr std::string_view kFirmwareReplaced = "5.26";
constexpr std::string_view kThirdWordModel = "E-2224G";
constexpr std::string_view kSecondLastWordModel = "E-22";
constexpr std::string_view kProcessorWord = "Processor";
constexpr const char* kAutoInstallMarker = ".autoInstall";
constexpr const char* kSystemLangMarker = "etc/base/.systemlang";
constexpr const char* kEraseAclMarker = ".eraseAcl";
constexpr const char* kSync = "sync";
constexpr const char* kReboot = "reboot";
constexpr auto kRebootDelay = std::chrono::seconds(3);
constexpr const char* kMobileStart = "Mobile Start";
constexpr const char* kMobileKeyPrefix = "mobile-";
constexpr const char* kOsReleaseError = "get os-release error";
constexpr const char* kInstallRunning = "an installation is in progress";
constexpr const char* kBanner = "==========";
constexpr const char* kReleaseInfoTask = "release information request";
constexpr const char* kRebootTask = "delayed reboot";

// Creates or truncates the file and writes `content` (mode 0666 before the umask).
Status WriteWhole(const std::string& path, std::string_view content) {
  return utils::WriteFile(path, content, 0666);
}

}  // namespace

// --- module start ---------------------------------------------------------------------------

namespace {
// Set once by InitInstallModule before any other thread starts; only read afterwards.
struct ModuleValues {
  std::string escapedRelease;   // K
  std::string escapedCpuModel;  // C
};
ModuleValues& Module() {
  // Never destroyed: the detached release-information thread may still read it while the
  // process exits.
  static ModuleValues* values = new ModuleValues;
  return *values;
}
}  // namespace

namespace detail {
const std::string& EscapedRelease() { return Module().escapedRelease; }
const std::string& EscapedCpuModel() { return Module().escapedCpuModel; }

void ClearPackageTrees() {
  (void)utils::ClearPaths(kCoreMountPoint);
  (void)utils::ClearPaths(kTargetMountPoint);
}
}  // namespace detail

void InitInstallModule() {
  detail::ClearPackageTrees();
  const std::string model = utils::GetCpuModel();
  const std::string release = utils::GetRelease();
  Module() = {utils::PathSegmentEscape(release), utils::PathSegmentEscape(model)};
  std::cout << kBanner << ' ' << model << ' ' << kBanner << '\n'
            << kBanner << ' ' << release << ' ' << kBanner << std::endl;
}

// --- construction ---------------------------------------------------------------------------

std::unique_ptr<InstallService> NewInstallService(model::ProgressServer& progress,
                                                  api::DiskService& disks, RemotePolicy remote) {
  std::unique_ptr<InstallService> svc(new InstallService(progress, disks, std::move(remote)));
  // Without the request the release information stays empty, as after a transport failure: a
  // download then fails at once and falls back to the local package instead of waiting.
  auto noInfo = [s = svc.get()] { s->success_.store(true, std::memory_order_release); };
  auto started = StartBackground(
      kReleaseInfoTask, [s = svc.get()] { s->GetZANInfo(); }, [noInfo](const Error&) { noInfo(); });
  if (!started) {
    log::Error(started.error().message());
    noInfo();
  }
  return svc;
}

// --- version --------------------------------------------------------------------------------

std::string VersionWord(std::string_view cpuModel) {
  const auto words = utils::Split(cpuModel, " ");
  const auto count = static_cast<std::ptrdiff_t>(words.size());
  std::ptrdiff_t p = count - 1;
  if (utils::Contains(cpuModel, kThirdWordModel)) {
    p = 2;
  } else if (utils::Contains(cpuModel, kSecondLastWordModel)) {
    p = count - 2;
  }
  // A position the name does not reach falls back to the general rule: the last word.
  if (p < 0 || p >= count) p = count - 1;
  std::string_view word = words[static_cast<std::size_t>(p)];
  if (word != kProcessorWord) return std::string(word);
  std::string joined;
  for (std::size_t i = 0; i < words.size() && i < 3; ++i) {
    if (i > 0) joined += '_';
    joined += words[i];
  }
  return joined;
}

std::string SystemPart(std::string_view versionFile) {
  const auto parts = utils::Split(versionFile, "_");
  return std::string(parts.size() == 2 ? parts[1] : versionFile);
}

std::string InstallService::GetVersion() {
  const std::string word = VersionWord(utils::GetCpuModel());
  auto bios = utils::ShellExec(kBiosVersionCmd);
  if (bios.err) return "";
  std::string firmware = std::move(bios.value);
  if (utils::Contains(firmware, kFirmwareReplaced)) {
    firmware = utils::ShellExec(kSystemVersionCmd).value;  // its failure is not checked
  }
  auto content = utils::ReadContent(kVersionFile);
  const std::string system = SystemPart(content ? *content : "");
  return word + "_" + utils::TrimSpace(firmware) + "_" + system;
}

// --- auto-install flag and language ---------------------------------------------------------

bool InstallService::GetAutoInstall() {
  return utils::Exists(std::string(model::kAutoInstallMarker));
}

std::string LanguageFile(const std::string& langRoot, const std::string& code) {
  const std::string fallback = langRoot + "/" + kDefaultLang + "/" + kLangFileName;
  // A NUL byte would cut the path short at the system call, so such a code has no file.
  if (utils::Contains(code, "/") || code == ".." || !utils::SafeForSystem(code)) return fallback;
  std::string path = langRoot + "/" + code + "/" + kLangFileName;
  return utils::Exists(path) ? path : fallback;
}

Result<std::unordered_map<std::string, std::string>> InstallService::GetLanguage(
    const std::string& lang) {
  {
    utils::MutexLock lock(langMu_);
    lang_ = lang;
  }
  return utils::ParseINIFile(LanguageFile(kLangRoot, lang));
}

std::string InstallService::currentLang() {
  utils::MutexLock lock(langMu_);
  return lang_;
}

// --- reboot ---------------------------------------------------------------------------------

Status WriteFirstStartMarkers(const std::string& coreDir, bool autoInstall,
                              const std::string& lang) {
  if (autoInstall) {
    if (auto made = WriteWhole(coreDir + "/" + kAutoInstallMarker, ""); !made) return made;
  }
  (void)WriteWhole(coreDir + "/" + kSystemLangMarker, lang);  // the installed system has a default
  return WriteWhole(coreDir + "/" + kEraseAclMarker, "");
}

Status InstallService::Reboot() {
  if (auto marked = WriteFirstStartMarkers(kCoreMountPoint, GetAutoInstall(), currentLang());
      !marked) {
    return marked;
  }
  if (auto synced = utils::RunCommand(kSync, {}); !synced) return Fail(synced.error());
  // The answer goes out while this task waits.
  return StartBackground(kRebootTask, [] {
    std::this_thread::sleep_for(kRebootDelay);
    (void)utils::RunCommand(kReboot, {});
  });
}

// --- mobile boot image ----------------------------------------------------------------------

Status InstallService::GetMobileBootLoader() {
  log::Info(kMobileStart);
  auto content = utils::ReadContent(kOsRelease);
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
  return PackageUpload(MachineEnv(), log_, std::move(hooks),
                       UploadPlaces{kCoreMountPoint, kPackageName});
}

}  // namespace zan::service
