#include "earlyrun/service/bootloaderService.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <iostream>
#include <optional>
#include <vector>

#include "earlyrun/service/serving.h"
#include "earlyrun/utils/utils/utils.h"
#include "earlyrun/utils/zanStatus/ZANStatus.h"
#include "utils/httpClient/httpClient.h"
#include "utils/json/bind.h"
#include "utils/syslog/logger.h"
#include "utils/utils/digest.h"
#include "utils/utils/fd.h"
#include "utils/utils/file.h"
#include "utils/utils/text.h"

namespace earlyrun::service {

namespace {

using zan::Error;
using zan::Fail;
using zan::Result;
using zan::Status;
using zan::utils::Fill;
using zan::utils::UniqueFd;

constexpr std::string_view kScheme = "https://";
constexpr std::string_view kReleasePath = "/index-zan7.0.php";
constexpr const char* kDashes = "----------";
constexpr const char* kPhase = "InstallBootImage";
constexpr const char* kOsRelease = "/usr/lib/os-release";
constexpr const char* kMobileTest = "/usr/lib/mobileTest";
constexpr const char* kImage = "/mnt/bootloader.img";
// The image arrives here and becomes kImage by rename once it is complete.
constexpr const char* kImageDownload = "/mnt/.bootloader.img.download";
constexpr const char* kArchive = "/mnt/bootloader.bz2";
constexpr const char* kUnpackRoot = "/";
constexpr const char* kInstaller = "/www/installDaemon/installDaemon";
constexpr const char* kShell = "/bin/bash";
constexpr const char* kStartLine = "nohup %s >/tmp/installDaemon.log 2>&1 &";
constexpr const char* kSelfExe = "/proc/self/exe";
constexpr std::string_view kDeletedSuffix = " (deleted)";
constexpr const char* kOsReleaseError = "get os-release error";
constexpr const char* kDownloadFailed = "bootloader download failed";
constexpr const char* kHashFailed = "bootloader hash check failed";
constexpr const char* kSha256Failed = "bootloader sha256 check failed";
constexpr const char* kSha256Missing = "reply names no sha256";
constexpr std::size_t kHeaderSize = 1024;
constexpr std::size_t kHeaderRead = 32;
constexpr std::size_t kBlock = 1024;
// The reply is a small JSON record; a larger one is refused rather than held.
constexpr std::size_t kMaxReply = 1024 * 1024;

// The image goes to disk as it arrives; the body of a reply other than 200 is dropped, leaving
// an empty file for the digest check.
class ImageSink final : public zan::httpClient::BodySink {
 public:
  explicit ImageSink(std::string path) : path_(std::move(path)) {}
  Status Begin(long status, std::int64_t) override {
    keep_ = status == 200;
    auto file = zan::utils::CreateForWrite(path_, 0644);
    if (!file) return Store(file.error());
    file_ = std::move(*file);
    if (auto ready = sha256_.Init(); !ready) return Store(ready.error());
    return {};
  }
  Status Write(std::string_view data) override {
    if (!keep_) return {};
    if (auto w = zan::utils::WriteAll(file_.get(), data, path_); !w) return Store(w.error());
    if (auto hashed = sha256_.Update(data); !hashed) return Store(hashed.error());
    return {};
  }
  // The SHA-256 of what was kept, once the transfer is over.
  Result<std::string> Sha256() { return sha256_.Hex(); }
  // Closes the file; the first failure to store the image, if any.
  Status Close() {
    if (file_.valid() && ::close(file_.release()) != 0)
      Remember(Error::FromErrno("close", path_, errno));
    if (storeError_) return Fail(*storeError_);
    return {};
  }

 private:
  std::string path_;
  bool keep_ = false;
  UniqueFd file_;
  zan::utils::StreamingDigest sha256_{"SHA256"};
  std::optional<Error> storeError_;

  // Close reports the first failure, not the last.
  void Remember(const Error& err) {
    if (!storeError_) storeError_ = err;
  }
  Status Store(Error err) {
    Remember(err);
    return Fail(std::move(err));
  }
};

// The installer program starts; the step's own failure stands only when that start fails too.
Status Fallback(const Error& stepError) {
  if (!startBootloader()) return Fail(stepError);
  return {};
}

}  // namespace

std::string BootImageURL(std::string_view host, std::string_view key, std::string_view arch) {
  std::string url(kScheme);
  url.append(host)
      .append(kReleasePath)
      .append("?k=")
      .append(key)
      .append("&architecture=")
      .append(arch);
  return url;
}

Result<std::string> sendRequest(const std::string& url, std::chrono::seconds stallLimit) {
  zan::httpClient::MemorySink sink(kMaxReply);
  auto status = zan::httpClient::Get({url, zan::httpClient::kUserAgent, stallLimit}, sink);
  if (!status) return Fail(status.error());
  return std::move(sink.body());
}

void recycle() {
  std::error_code ec;
  std::filesystem::remove_all(kImage, ec);
  std::filesystem::remove_all(kArchive, ec);
}

namespace {
// A download cut off by a crash leaves its partial file; the next refresh starts without it.
void removePartialDownload() {
  std::error_code ec;
  std::filesystem::remove(kImageDownload, ec);
}
}  // namespace

Status decrypt(const std::string& source, const std::string& target) {
  auto in = zan::utils::OpenForRead(source);
  if (!in) {
    const Error err = in.error();
    zan::log::Error(Fill("Compressed pkg open failed: %s , statusCode", {err.message()}));
    return Fail(err);
  }
  char header[kHeaderRead];
  const ssize_t got = zan::utils::ReadSome(in->get(), header, sizeof header);
  if (got <= 0) {
    const Error err = got == 0 ? Error("EOF") : Error::FromErrno("read", source, errno);
    zan::log::Error(Fill("Compressed pkg read failed: %s , statusCode", {err.message()}));
    return Fail(err);
  }
  if (::lseek(in->get(), static_cast<off_t>(kHeaderSize), SEEK_SET) < 0) {
    const Error err = Error::FromErrno("seek", source, errno);
    zan::log::Error(Fill("Compressed pkg seek failed: %s , statusCode", {err.message()}));
    return Fail(err);
  }
  auto out = zan::utils::CreateForWrite(target, 0666);
  if (!out) {
    const Error err = out.error();
    zan::log::Error(Fill("Compressed pkg create failed: %s , statusCode", {err.message()}));
    return Fail(err);
  }
  char block[kBlock];
  for (;;) {
    const ssize_t n = zan::utils::ReadSome(in->get(), block, sizeof block);
    if (n == 0) return {};
    if (n < 0) {
      // A failed read would leave a silently truncated archive: report it instead.
      const Error err = Error::FromErrno("read", source, errno);
      zan::log::Error(Fill("Compressed pkg read failed: %s , statusCode", {err.message()}));
      return Fail(err);
    }
    if (auto w = zan::utils::WriteAll(out->get(),
                                      std::string_view(block, static_cast<std::size_t>(n)), target);
        !w) {
      zan::log::Error(Fill("Compressed pkg write failed: %s , statusCode", {w.error().message()}));
      return w;
    }
  }
}

Status unzip() {
  if (auto stripped = decrypt(kImage, kArchive); !stripped) {
    recycle();
    return stripped;
  }
  if (auto unpacked = zan::utils::Unzip(kArchive, kUnpackRoot, zan::utils::ArchiveOwners::kStored);
      !unpacked) {
    recycle();
    return unpacked;
  }
  return {};
}

Status BootDownload(const std::string&, const std::string& hash, const std::string& url,
                    const std::string& sha256, std::chrono::seconds stallLimit) {
  ImageSink sink(kImageDownload);
  auto fetched = zan::httpClient::Get({url, zan::httpClient::kUserAgent, stallLimit}, sink);
  Status closed = sink.Close();
  if (!fetched || !closed) {
    removePartialDownload();
    // A failure to store the image is the write error; a failed transfer is not passed on.
    if (!closed) return closed;
    return Fail(kDownloadFailed);
  }
  if (!sha256.empty()) {
    auto got = sink.Sha256();
    if (!got || *got != sha256) {
      // Not the image the signed reply names: none of it is kept, so nothing can unpack it.
      removePartialDownload();
      return Fail(got ? Error(kSha256Failed) : got.error());
    }
  }
  recycle();
  if (::rename(kImageDownload, kImage) != 0) {
    const Error err = Error::FromErrno("rename", kImage, errno);
    removePartialDownload();
    return Fail(err);
  }
  if (utils::CheckHash(kImage, hash)) return unzip();
  zan::log::Error(std::string("bootloader hash check failed: ") + kImage + "---" + hash +
                  " , statusCode");
  return Fail(kHashFailed);
}

Status startBootloader() {
  return zan::utils::StartDetached(kShell, {"-c", Fill(kStartLine, {kInstaller})});
}

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(kSelfExe, buf, sizeof buf);
  if (n < 0) return Fail(Error::FromErrno("readlink", kSelfExe, errno));
  std::string path(buf, static_cast<std::size_t>(n));
  if (path.ends_with(kDeletedSuffix)) path.resize(path.size() - kDeletedSuffix.size());
  return path;
}

Status HandleMobileStartBootloader() {
  auto exe = ExecutablePath();
  if (!exe) {
    zan::log::Error("bootloader restart failed: " + exe.error().message());
    return Fail(exe.error());
  }
  const std::string dir = std::filesystem::path(*exe).parent_path().string();
  auto handed = HandOver(Fill(kStartLine, {ShellWord(*exe)}), dir);
  zan::log::Error("bootloader restart failed: " + handed.error().message());
  return handed;
}

zan::utils::Mutex& RefreshLock() {
  static zan::utils::Mutex lock;
  return lock;
}

Status GetRelease(const std::string& key, std::chrono::seconds stallLimit,
                  const zan::signature::ReleaseKey& releaseKey) {
  zanStatus::SetState(kPhase);
  recycle();
  removePartialDownload();
  const std::string arch = utils::GetArchitecture();
  std::string k = key;
  if (k.empty()) {
    auto content = zan::utils::ReadContent(kOsRelease);
    k = content ? zan::utils::TrimSpace(*content) : "";
    if (k.empty()) return Fail(kOsReleaseError);
  }
  const std::string url = BootImageURL(kBootImageHost, k, arch);
  std::cout << kDashes << ' ' << url << ' ' << kDashes << std::endl;

  auto body = sendRequest(url, stallLimit);
  if (body && releaseKey.on()) {
    // An unsigned reply could name any image: it counts as no reply.
    if (auto signedBody = zan::signature::VerifyFetched(releaseKey, *body, url, stallLimit);
        !signedBody) {
      body = Fail(signedBody.error());
    }
  }
  if (!body) {
    zan::log::Error(Fill("get bootloader data failed: %s", {body.error().message()}));
    return Fallback(body.error());
  }
  FileInfo info;
  auto parsed = zan::json::BindJSON(*body, info);
  if (parsed && releaseKey.on() && !zan::signature::IsSha256Hex(info.Sha256)) {
    parsed = Fail(kSha256Missing);
  }
  if (parsed && releaseKey.on()) {
    // A reply signed for another machine, architecture or release, or an old one, is no answer.
    parsed = zan::signature::CheckAnswers(*body, zan::signature::RequestTarget(url),
                                          std::chrono::system_clock::now());
  }
  if (!parsed) {
    zan::log::Error(Fill("bootloader data parse failed: %s", {parsed.error().message()}));
    return Fallback(parsed.error());
  }
  // Without a key the image is checked as before, by its MD5 alone.
  const std::string sha256 = releaseKey.on() ? info.Sha256 : "";
  if (auto downloaded = BootDownload(info.FileName, info.Hash, info.Url, sha256, stallLimit);
      !downloaded) {
    zan::log::Error(Fill("get bootloader file failed: %s", {downloaded.error().message()}));
    return Fallback(downloaded.error());
  }
  ::unlink(kMobileTest);
  if (!key.empty()) return HandleMobileStartBootloader();
  return startBootloader();
}

}  // namespace earlyrun::service
