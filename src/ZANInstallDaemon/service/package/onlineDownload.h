// The online download of the system package: the release information asked for once at start,
// then on request the package, checked against its digests, with the local package of the boot
// device as the fallback.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "model/installModel.h"
#include "service/machine/env.h"
#include "service/package/releaseInfo.h"
#include "utils/httpClient/httpClient.h"
#include "utils/signature/signature.h"

namespace zan::service {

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

// Module start, before the daemon's start-up code: empties /mnt/core and /mnt/target, reads the
// CPU model and the kernel release once (kept escaped for the release-information query) and
// prints both. Call once, before any other thread exists.
void InitInstallModule(Env& env);

namespace detail {
// The query values K and C of the module start: kernel release and CPU model, escaped.
const std::string& EscapedRelease();
const std::string& EscapedCpuModel();
// Resets /mnt/core and then /mnt/target (ClearPaths), ignoring failures: at the module start and
// after a download that did not match its digests, nothing of an earlier package may be left.
void ClearPackageTrees(Env& env);
}  // namespace detail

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

// How a transfer reaches its server: the HTTP client on the machine; a test's own answers.
using Fetch = std::function<Result<long>(const httpClient::Request&, httpClient::BodySink&)>;

// The download's two parts: the release information, requested once on a thread of its own, and
// the package, fetched on the run's task once that information is there (or given up).
class OnlineDownloader {
 public:
  // `remote` must outlive the downloader.
  OnlineDownloader(Env& env, model::ProgressServer& progress, const RemotePolicy& remote,
                   Fetch fetch = httpClient::Get)
      : env_(env), log_(progress), remote_(remote), fetch_(std::move(fetch)) {}

  // Requests, decodes and stores the release information; runs once.
  void FetchReleaseInfo();
  // The request will not be made: the wait ends as after a transport failure, without
  // information, so that a download fails at once and falls back to the local package.
  void GiveUpReleaseInfo() { success_.store(true, std::memory_order_release); }
  // The download's steps before the install lock: status and phase, then the wait for the
  // release information (`info` receives it). False when the download ends there.
  bool AwaitReleaseInfo(ZANInfo& info);
  // Saves the package at `url` as dir/system.ins and checks it against `md5`; on failure it
  // reports to the progress record (and lays out the local package when there is one). Under a
  // release key the package must also match `sha256`.
  Result<std::string> DownloadPackage(const std::string& url, const std::string& dir,
                                      const std::string& md5, const std::string& sha256);

 private:
  Env& env_;
  model::ProgressServer& log_;
  const RemotePolicy& remote_;
  const Fetch fetch_;
  // Written once by FetchReleaseInfo before `success_` is stored true (release); read only after
  // `success_` was loaded true (acquire), so it needs no lock.
  ZANInfo zanInfo_;
  std::atomic<bool> success_{false};
};

}  // namespace zan::service
