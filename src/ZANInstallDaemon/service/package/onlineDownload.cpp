#include "service/package/onlineDownload.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "model/progressCodes.h"
#include "service/machine/paths.h"
#include "utils/httpClient/httpClient.h"
#include "utils/signature/signature.h"
#include "utils/utils/digest.h"
#include "utils/utils/encoding.h"
#include "utils/utils/fd.h"
#include "utils/utils/mutex.h"
#include "utils/utils/utils.h"

namespace zan::service {

namespace {

constexpr const char* kDashes = "----------";
// The reply is a few hundred bytes of Base64; a larger one is refused rather than held.
constexpr std::size_t kMaxReleaseReply = 1024 * 1024;
constexpr const char* kDownloadInfoError = "download info error";
constexpr const char* kJsonParseError = "json parse error";
constexpr const char* kNetworkError = "network error";
constexpr const char* kDownloadError = "downloadZANFile error";
constexpr const char* kMd5Mismatch = "md5 check failed";
constexpr const char* kSha256Mismatch = "sha256 check failed";
constexpr const char* kSha256Missing = "release information names no sha256";
constexpr const char* kDownloadPhase = "DownloadZAN";
const std::string kLocalPackage = std::string("/mnt/bootdev/system/") + kPackageName;
constexpr std::int64_t kLogPeriod = 31457280;  // 30 MiB
constexpr std::size_t kHashInFlight = 16 * 1024 * 1024;
constexpr int kLocalPackagePass = 4;
constexpr int kLastPass = 5;
constexpr auto kPassInterval = std::chrono::seconds(1);
constexpr const char* kBanner = "==========";

// A digest on a thread of its own, so that receiving and writing overlap with hashing as in a
// pipeline of programs; at most kHashInFlight bytes wait for it. Without a thread it hashes on
// the caller's.
class BackgroundDigest {
 public:
  explicit BackgroundDigest(const char* algorithm) : digest_(algorithm) {}
  ~BackgroundDigest() { Stop(); }

  Status Init() {
    if (auto ready = digest_.Init(); !ready) return ready;
    try {
      worker_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
    }
    return {};
  }

  Status Update(std::string_view data) {
    if (!worker_.joinable()) return digest_.Update(data);
    utils::MutexLock lock(mu_);
    while (inFlight_ != 0 && inFlight_ + data.size() > kHashInFlight) space_.Wait(mu_);
    if (failed_) return Fail("digest failed");
    queue_.emplace_back(data);
    inFlight_ += data.size();
    ready_.NotifyOne();
    return {};
  }

  Result<std::string> Hex() {
    Stop();
    if (Failed()) return Fail("digest failed");
    return digest_.Hex();
  }

 private:
  void Run() {
    for (;;) {
      std::string piece;
      {
        utils::MutexLock lock(mu_);
        while (queue_.empty() && !done_) ready_.Wait(mu_);
        if (queue_.empty()) return;
        piece = std::move(queue_.front());
        queue_.pop_front();
      }
      const bool hashed = digest_.Update(piece).has_value();
      {
        utils::MutexLock lock(mu_);
        inFlight_ -= piece.size();
        if (!hashed) failed_ = true;
      }
      space_.NotifyOne();
    }
  }

  // Hashes what is queued, then ends the thread.
  void Stop() {
    if (!worker_.joinable()) return;
    {
      utils::MutexLock lock(mu_);
      done_ = true;
    }
    ready_.NotifyOne();
    worker_.join();
  }

  bool Failed() {
    utils::MutexLock lock(mu_);
    return failed_;
  }

  utils::StreamingDigest digest_;  // used by the worker while it runs, by Hex after it ended
  utils::Mutex mu_;
  utils::CondVar ready_;  // a piece was queued, or done_ set (with mu_)
  utils::CondVar space_;  // a piece was hashed: inFlight_ went down (with mu_)
  std::deque<std::string> queue_ ZAN_GUARDED_BY(mu_);
  std::size_t inFlight_ ZAN_GUARDED_BY(mu_) = 0;
  bool done_ ZAN_GUARDED_BY(mu_) = false;
  bool failed_ ZAN_GUARDED_BY(mu_) = false;
  std::thread worker_;
};

// The download's body as it arrives: the directory emptied and the file created
// when the reply begins, then every piece written, hashed and counted.
class PackageSink final : public httpClient::BodySink {
 public:
  // With `sha256` the SHA-256 is taken beside the MD5, on a thread of its own.
  PackageSink(Env& env, model::ProgressServer& log, std::string dir, bool sha256)
      : env_(env), log_(log), dir_(std::move(dir)) {
    if (sha256) sha256_.emplace("SHA256");
  }

  Status Begin(long, std::int64_t declaredLength) override {
    auto emptied = env_.Shell(utils::EmptyDirectoryLine(dir_));
    if (emptied.err) return Fail(*emptied.err);
    auto file = env_.OpenAt(Env::kWorkingDirectory, path(), O_CREAT | O_TRUNC, 0666, path());
    if (!file) return Fail(file.error());
    file_ = std::move(file->fd);
    written_ = 0;
    created_ = true;
    if (auto ready = md5_.Init(); !ready) return ready;
    if (sha256_) {
      if (auto ready = sha256_->Init(); !ready) return ready;
    }
    reader_.emplace(log_, declaredLength, kLogPeriod);
    return {};
  }

  Status Write(std::string_view data) override {
    if (auto written = env_.WriteAt(file_.get(), data, written_, path()); !written) return written;
    written_ += static_cast<off_t>(data.size());
    if (auto hashed = md5_.Update(data); !hashed) return hashed;
    if (sha256_) {
      if (auto hashed = sha256_->Update(data); !hashed) return hashed;
    }
    reader_->Read(static_cast<std::int64_t>(data.size()));
    return {};
  }

  struct Digests {
    std::string md5, sha256;  // sha256 empty when not taken
  };
  // The body has ended: the final read, then the file closed (a close error loses data).
  Result<Digests> Finish() {
    reader_->Read(0);
    if (::close(file_.release()) != 0) return Fail(Error::FromErrno("close", path(), errno));
    Digests digests;
    auto md5 = md5_.Hex();
    if (!md5) return Fail(md5.error());
    digests.md5 = std::move(*md5);
    if (sha256_) {
      auto sha256 = sha256_->Hex();
      if (!sha256) return Fail(sha256.error());
      digests.sha256 = std::move(*sha256);
    }
    return digests;
  }

  void Close() { file_.Reset(); }
  // After a failure: the package this transfer began is removed, so that no part of it is ever
  // taken for a whole package (by /disk/install, or as a base for the local package's copy). A
  // transfer refused before its body began leaves what lay there.
  void Discard() {
    Close();
    if (created_) env_.Remove(path());
  }
  std::string path() const { return dir_ + "/" + kPackageName; }

 private:
  Env& env_;
  model::ProgressServer& log_;
  std::string dir_;
  bool created_ = false;  // Begin created the package file
  utils::UniqueFd file_;
  off_t written_ = 0;  // the bytes of the body in the file, where the next piece goes
  BackgroundDigest md5_{"MD5"};
  std::optional<BackgroundDigest> sha256_;
  std::optional<ProgressReader> reader_;
};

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

void ClearPackageTrees(Env& env) {
  (void)env.ClearPaths(kCoreMountPoint);
  (void)env.ClearPaths(kTargetMountPoint);
}
}  // namespace detail

void InitInstallModule(Env& env) {
  detail::ClearPackageTrees(env);
  const std::string model = env.CpuModel();
  const std::string release = env.KernelRelease();
  Module() = {utils::PathSegmentEscape(release), utils::PathSegmentEscape(model)};
  env.Print(std::string(kBanner) + ' ' + model + ' ' + kBanner);
  env.Print(std::string(kBanner) + ' ' + release + ' ' + kBanner);
}

// --- progress -------------------------------------------------------------------------------

std::int64_t DownloadPercent(std::int64_t current, std::int64_t total) {
  return model::percent::kDownloadStart + ((current * 100) / total) / 4;
}

void ProgressReader::Read(std::int64_t n) {
  Current += n;
  BufferPos += n;
  if (Total <= 0) {
    // No length to divide by: the end of the body is the only report.
    if (n == 0 && !endReported_) {
      endReported_ = true;
      log_.SetPercent(model::percent::kDownloadEnd);
    }
    return;
  }
  if (Total - Current <= 0 || BufferPos >= LogPeriod) {
    log_.SetPercent(DownloadPercent(Current, Total));
    BufferPos = 0;
  }
}

// --- the download ---------------------------------------------------------------------------

void OnlineDownloader::FetchReleaseInfo() {
  const std::string url =
      ReleaseInfoURL(kReleaseHost, detail::EscapedRelease(), detail::EscapedCpuModel());
  env_.Print(std::string(kDashes) + ' ' + url + ' ' + kDashes);
  // The body of a 200 reply, empty for any other status.
  auto body = [&]() -> Result<std::string> {
    httpClient::MemorySink sink(kMaxReleaseReply);
    auto status = fetch_({url, httpClient::kUserAgent}, sink);
    if (!status) return Fail(status.error());
    return std::move(sink.body());
  }();
  if (body && remote_.releaseKey.on()) {
    // Unsigned information could name any package: it is refused as a reply that does not
    // decode, and nothing is downloaded on its word.
    if (auto signedBody = signature::VerifyFetched(remote_.releaseKey, *body, url, {});
        !signedBody) {
      log_.SetError(model::status::kObtainFailed, kDownloadInfoError, signedBody.error());
      success_.store(false, std::memory_order_release);
      return;
    }
  }
  if (!body) {
    // Finished without information: a download fails at once and falls back to the local package.
    success_.store(true, std::memory_order_release);
    return;
  }
  auto decoded = utils::DecodeBase64(*body);
  if (!decoded) {
    log_.SetError(model::status::kObtainFailed, kDownloadInfoError, decoded.error());
    success_.store(false, std::memory_order_release);
    return;
  }
  auto info = ParseZANInfo(*decoded);
  if (!info) {
    log_.SetError(model::status::kObtainFailed, kJsonParseError, info.error());
    success_.store(false, std::memory_order_release);
    return;
  }
  if (remote_.releaseKey.on()) {
    // A signature says who made the reply, not for whom or when: information signed for another
    // machine or an earlier release must not choose this installation's package.
    if (auto answers = signature::CheckAnswers(*decoded, signature::RequestTarget(url), env_.Now());
        !answers) {
      log_.SetError(model::status::kObtainFailed, kDownloadInfoError, answers.error());
      success_.store(false, std::memory_order_release);
      return;
    }
  }
  zanInfo_ = std::move(*info);
  success_.store(true, std::memory_order_release);
}

bool OnlineDownloader::AwaitReleaseInfo(ZANInfo& info) {
  log_.SetStatus(model::status::kObtainingPackage);
  env_.SetState(kDownloadPhase);
  bool haveInfo = false;
  for (int pass = 0;; ++pass) {
    if (success_.load(std::memory_order_acquire)) {
      haveInfo = true;
      break;
    }
    if (pass >= kLocalPackagePass && env_.Exists(kLocalPackage)) break;
    if (pass == kLastPass) {
      log_.SetError(model::status::kDownloadFailed, kNetworkError, Error(kNetworkError));
      return false;
    }
    env_.Sleep(kPassInterval);
  }
  // Without published information the record may still be being written: use an empty one.
  if (haveInfo) info = zanInfo_;
  return true;
}

Result<std::string> OnlineDownloader::DownloadPackage(const std::string& url,
                                                      const std::string& dir,
                                                      const std::string& md5,
                                                      const std::string& sha256) {
  log_.SetStatus(model::status::kObtainingPackage);
  const bool verified = remote_.releaseKey.on();
  PackageSink sink(env_, log_, dir, verified);
  auto saved = [&]() -> Result<std::string> {
    // Signed information that does not bind the package's bytes leaves them unchecked.
    if (verified && !signature::IsSha256Hex(sha256)) return Fail(Error::Untrusted(kSha256Missing));
    auto status = fetch_({url, "", remote_.stallLimit}, sink);
    if (!status) return Fail(status.error());
    auto digests = sink.Finish();
    if (!digests) return Fail(digests.error());
    const bool md5Ok = digests->md5 == md5;
    if (md5Ok && (!verified || digests->sha256 == sha256)) return sink.path();
    detail::ClearPackageTrees(env_);
    if (!md5Ok) return Fail(kMd5Mismatch);
    return Fail(Error::Untrusted(kSha256Mismatch));
  }();
  if (saved) {
    sink.Close();
    return saved;
  }
  sink.Discard();

  env_.Print(std::string(kDownloadError) + ": " + saved.error().message());
  const std::string& package = kPackagePath;
  if (env_.Exists(kLocalPackage)) {
    auto copied = env_.CopyFile(kLocalPackage, package);
    // A copy cut short (a full /mnt/core) is no package either.
    if (!copied) env_.Remove(package);
    log_.SetError(model::status::kDownloadFailed, kDownloadError,
                  copied ? std::nullopt : std::optional<Error>(copied.error()));
  } else {
    log_.SetError(model::status::kDownloadFailed, kDownloadError, saved.error());
  }
  return saved;
}

}  // namespace zan::service
