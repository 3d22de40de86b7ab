// The one install service: version, language, auto-install flag, reboot, the mobile boot image,
// and the package acquisition by online download (release information fetched once at start)
// or by upload.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "model/installModel.h"
#include "service/api/api.h"
#include "service/package/upload.h"
#include "utils/signature/signature.h"
#include "utils/utils/mutex.h"

namespace zan::service {

// The release-information server. Tests point this name at their own server through the
// sandbox's /etc/hosts.
inline constexpr std::string_view kReleaseHost = "release.zan.example";

// Module start, before the daemon's start-up code: empties /mnt/core and /mnt/target, reads the
// CPU model and the kernel release once (kept escaped for the release-information query) and
// prints both. Call once, before any other thread exists.
void InitInstallModule();

namespace detail {
// The query values K and C of the module start: kernel release and CPU model, escaped.
const std::string& EscapedRelease();
const std::string& EscapedCpuModel();
// Resets /mnt/core and then /mnt/target (ClearPaths), ignoring failures: at the module start and
// after a download that did not match its digests, nothing of an earlier package may be left.
void ClearPackageTrees();
}  // namespace detail

// The release information as the server describes the package for this machine.
struct ZANInfo {
  std::int64_t Coresize = 0;
  std::int64_t Swapsize = 0;
  std::string Fireware;  // download address of the package
  std::string Md5;       // its digest, 32 lower-case hex digits
  std::string Version;
  std::string Sha256;  // its SHA-256, 64 lower-case hex digits; required under a release key
};

template <class V, class D>
  requires std::is_same_v<std::remove_const_t<D>, ZANInfo>
void VisitFields(V&& v, D& d) {
  v("coresize", d.Coresize);
  v("swapsize", d.Swapsize);
  v("fireware", d.Fireware);
  v("md5", d.Md5);
  v("version", d.Version);
  v("sha256", d.Sha256);
}

// How the service deals with its remote servers; the start-up code sets it.
struct RemotePolicy {
  // A package or boot-image transfer that makes no progress for this long ends as that step's
  // failure, so that a silent server cannot hold the install lock. Zero: no bound. The
  // release-information request has none: an online download gives up waiting for it on its own.
  std::chrono::seconds stallLimit{0};
  // With a key, the release information and the boot-image reply must carry its signature and
  // name the SHA-256 of what they point at.
  signature::ReleaseKey releaseKey;
};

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

  // Requests, decodes and stores the release information; runs once, on the thread that
  // NewInstallService starts.
  void GetZANInfo();

 private:
  friend std::unique_ptr<InstallService> NewInstallService(model::ProgressServer&,
                                                           api::DiskService&, RemotePolicy);
  InstallService(model::ProgressServer& progress, api::DiskService& disks, RemotePolicy remote)
      : log_(progress), diskSvc_(&disks), remote_(std::move(remote)) {}

  // Saves the package at `url` as dir/system.ins and checks it against `md5`; on failure it
  // reports to the progress record (and lays out the local package when there is one). Under a
  // release key the package must also match `sha256`.
  Result<std::string> downloadZANFile(const std::string& url, const std::string& dir,
                                      const std::string& md5, const std::string& sha256);
  std::string currentLang();
  // The download's steps before the install lock: status and phase, then the wait for the
  // release information (`info` receives it). False when the download ends there.
  bool awaitReleaseInfo(ZANInfo& info);

  // Written once by GetZANInfo before `success_` is stored true (release); read only after
  // `success_` was loaded true (acquire), so it needs no lock.
  ZANInfo zanInfo_;
  std::atomic<bool> success_{false};
  model::ProgressServer& log_;
  api::DiskService* diskSvc_;  // not owned
  const RemotePolicy remote_;
  // The upload into /mnt/core, lent the disk service's install lock.
  PackageUpload newUpload();
  PackageUpload upload_{newUpload()};  // thread-safe itself
  utils::Mutex langMu_;                // guards lang_
  std::string lang_ ZAN_GUARDED_BY(langMu_);
};

// Creates the service and starts GetZANInfo on a detached thread without waiting for it.
std::unique_ptr<InstallService> NewInstallService(model::ProgressServer& progress,
                                                  api::DiskService& disks,
                                                  RemotePolicy remote = {});

// --- pieces of the operations, with their inputs as parameters --------------------------------

// The release-information address for the escaped kernel release and CPU model.
std::string ReleaseInfoURL(std::string_view host, std::string_view k, std::string_view c);

// The word of the CPU model name that names the machine in the version string. When the chosen
// position does not exist (an "E-22" model of one word, an "E-2224G" model of fewer than three),
// the last word is used; "Processor" with fewer than three words becomes all words joined by "_".
std::string VersionWord(std::string_view cpuModel);
// The system part of the version string from the content of /www/version.
std::string SystemPart(std::string_view versionFile);

// The language file for a code: "/www/lang/<code>/lang.lang" below `langRoot`, or the English
// file when the code holds "/" or a NUL byte, is "..", or has no file.
std::string LanguageFile(const std::string& langRoot, const std::string& code);

// The three marker files of the installed system's first start below `coreDir`: .autoInstall
// (when `autoInstall`), etc/base/.systemlang holding `lang` (a failure ignored), .eraseAcl.
Status WriteFirstStartMarkers(const std::string& coreDir, bool autoInstall,
                              const std::string& lang);

// The decoded reply as JSON: keys matched without regard to case, unknown keys ignored.
Result<ZANInfo> ParseZANInfo(std::string_view json);

// The download's share of the progress bar: 20 at the start, 45 at the end.
std::int64_t DownloadPercent(std::int64_t current, std::int64_t total);

// Counts the bytes of one transfer as they pass and reports the percentage to the progress
// record: once per LogPeriod bytes and on every read once Total bytes have arrived. The body
// arrives in pieces pushed by the HTTP client; each piece is one read, and the end of the body is
// a final read of 0 bytes. Without a usable Total (none declared, or 0) nothing can be divided:
// only 45 is reported, once, when the body ends.
class ProgressReader {
 public:
  ProgressReader(model::ProgressServer& log, std::int64_t total, std::int64_t logPeriod)
      : Total(total), LogPeriod(logPeriod), log_(log) {}

  // One read of the wrapped source returned n bytes.
  void Read(std::int64_t n);

  std::int64_t Total;
  std::int64_t Current = 0;
  std::int64_t BufferPos = 0;
  std::int64_t LogPeriod;

 private:
  model::ProgressServer& log_;
  bool endReported_ = false;
};

}  // namespace zan::service
