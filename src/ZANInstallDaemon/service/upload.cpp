// The package upload (/ZAN/uploadPackage): a whole package or one chunk of it per request. The
// file part arrives already streamed into a temporary file in /mnt/core (the route's form
// limits), so a whole package or a first chunk becomes its destination by rename and later
// chunks are appended by the kernel; nothing of it passes through memory.
#include "service/upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <system_error>

#include "service/installService.h"
#include "utils/syslog/logger.h"
#include "utils/utils/fd.h"
#include "utils/utils/text.h"
#include "utils/utils/utils.h"

namespace zan::service {

namespace {

constexpr const char* kCoreDir = "/mnt/core";
constexpr const char* kPackageName = "system.ins";
constexpr const char* kFileField = "file";
constexpr const char* kChunksField = "chunks";
constexpr const char* kChunkField = "chunk";
constexpr const char* kPartSuffix = ".part";
constexpr const char* kFileParseError = "file parse error";
constexpr const char* kNoValidPath = "no valid path found";
constexpr const char* kOpenError = "open %s error";
constexpr const char* kCopyError = "copy %s error";
constexpr const char* kUploadRefused =
    "upload refused: an installation or disk preparation is in progress";
constexpr mode_t kPackageMode = 0666;
constexpr mode_t kPartMode = 0744;
constexpr mode_t kPermissionBits = 07777;
constexpr std::int8_t kStatusUploading = 2;
constexpr std::int8_t kStatusUploadFailed = -5;
constexpr std::int64_t kPercentStart = 20;

// The message with its one %s replaced by `path`.
std::string WithPath(std::string_view format, const std::string& path) {
  std::string out(format);
  out.replace(out.find("%s"), 2, path);
  return out;
}

}  // namespace

// --- pieces ---------------------------------------------------------------------------------

std::int64_t FormNumber(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  // from_chars takes a minus sign but no plus sign.
  const std::string_view number = text.front() == '-' ? text : digits;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return 0;
  return value;
}

std::int64_t UploadPercent(std::int64_t chunk, std::int64_t chunks) {
  if (chunks == 0) return kPercentStart;  // a whole-file upload reports no percentage
  // Client numbers may overflow the product; it wraps instead of being undefined.
  const auto product = static_cast<std::int64_t>(static_cast<std::uint64_t>(chunk) * 100U);
  // The one quotient that does not fit: the smallest value divided by -1 wraps to itself.
  const std::int64_t share =
      chunks == -1 ? static_cast<std::int64_t>(0U - static_cast<std::uint64_t>(product))
                   : product / chunks;
  return kPercentStart + share / 3;
}

bool IsLastChunk(std::int64_t chunk, std::int64_t chunks) {
  return chunks != std::numeric_limits<std::int64_t>::min() && chunk == chunks - 1;
}

std::expected<std::string, Error> PartFileName(std::string_view clientName) {
  const std::string_view name = utils::LastElement(clientName);
  if (name.empty() || name == "." || name == ".." || !utils::SafeForSystem(name)) {
    return std::unexpected(
        Error("unusable file name \"" + utils::ShowNul(clientName) + "\" for the part file"));
  }
  return std::string(name) + kPartSuffix;
}

off_t ChunkLedger::StartOf(const std::string& part, std::int64_t index,
                           const struct stat& st) const {
  for (const Mark& m : marks_) {
    if (m.part != part) continue;
    if (m.index == index && m.dev == st.st_dev && m.ino == st.st_ino && st.st_size >= m.offset) {
      return m.offset;
    }
    break;
  }
  return st.st_size;
}

void ChunkLedger::Record(const std::string& part, std::int64_t index, off_t offset,
                         const struct stat& st) {
  Forget(part);
  if (marks_.size() == kMaxMarks) marks_.erase(marks_.begin());
  marks_.push_back(Mark{part, index, offset, st.st_dev, st.st_ino});
}

void ChunkLedger::Forget(const std::string& part) {
  std::erase_if(marks_, [&](const Mark& m) { return m.part == part; });
}

UploadStatus SaveWholePackage(const minGin::FileHeader& file, const std::string& target) {
  (void)::unlink(target.c_str());
  auto saved = [&]() -> Status {
    // Created as a saved upload is, so that the renamed file gets the same mode.
    utils::UniqueFd out(
        ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, kPackageMode));
    if (!out.valid()) return Fail(Error::FromErrno("open", target, errno));
    struct stat st {};
    if (::fstat(out.get(), &st) != 0) return Fail(Error::FromErrno("stat", target, errno));
    auto moved = file.MoveTo(target, st.st_mode & kPermissionBits);
    if (!moved) return Fail(moved.error());
    if (*moved) return {};
    auto src = file.Open();
    if (!src) return Fail(src.error());
    return src->CopyTo(out.get(), target);
  }();
  if (saved) return {};
  (void)::unlink(target.c_str());
  return std::unexpected(UploadFailure{kNoValidPath, saved.error()});
}

UploadStatus AppendChunk(const minGin::FileHeader& file, const std::string& part,
                         std::int64_t chunk, const std::string& target, ChunkLedger& ledger) {
  if (chunk == 0) {  // a new upload
    (void)::unlink(part.c_str());
    (void)::unlink(target.c_str());
    ledger.Forget(part);
  }
  // Not O_APPEND, which copy_file_range refuses: the chunk is written from an offset chosen
  // here, the end of the file unless it replaces the chunk appended last. Only chunk 0 creates
  // the part file: a later chunk without one has lost the upload's beginning (a restart emptied
  // /mnt/core, or a failed chunk removed the file), and the rest alone must not become a
  // package that is installed.
  const int create = chunk == 0 ? O_CREAT : 0;
  utils::UniqueFd out(::open(part.c_str(), O_WRONLY | create | O_CLOEXEC, kPartMode));
  if (!out.valid()) {
    return std::unexpected(
        UploadFailure{WithPath(kOpenError, part), Error::FromErrno("open", part, errno)});
  }
  auto copied = [&]() -> Status {
    struct stat st {};
    if (::fstat(out.get(), &st) != 0) return Fail(Error::FromErrno("stat", part, errno));
    if (chunk == 0 && st.st_size == 0) {
      // Renamed over the empty part file just made, with its mode.
      auto moved = file.MoveTo(part, st.st_mode & kPermissionBits);
      if (!moved) return Fail(moved.error());
      if (*moved) {
        struct stat now {};
        if (::stat(part.c_str(), &now) != 0) return Fail(Error::FromErrno("stat", part, errno));
        ledger.Record(part, chunk, 0, now);
        return {};
      }
    }
    const off_t start = ledger.StartOf(part, chunk, st);
    if (start != st.st_size && ::ftruncate(out.get(), start) != 0) {
      return Fail(Error::FromErrno("truncate", part, errno));
    }
    if (::lseek(out.get(), start, SEEK_SET) < 0) return Fail(Error::FromErrno("seek", part, errno));
    auto src = file.Open();
    if (!src) return Fail(src.error());
    if (auto written = src->CopyTo(out.get(), part); !written) return written;
    ledger.Record(part, chunk, start, st);
    return {};
  }();
  if (copied) return {};
  out.Reset();
  (void)::unlink(part.c_str());
  ledger.Forget(part);
  return std::unexpected(UploadFailure{WithPath(kCopyError, part), copied.error()});
}

// --- the operation --------------------------------------------------------------------------

// While a run holds the disks, an upload would be deleted by the installation's removal of the
// package, or emptied out of /mnt/core by a download or a disk preparation; and its status 2
// would hide the run's progress.
Status InstallService::UploadPackage(minGin::Context& c) {
  if (diskSvc_->InstallBusy()) return Fail(kUploadRefused);
  receiveUpload(c);
  return {};
}

void InstallService::receiveUpload(minGin::Context& c) {
  log_.SetStatus(kStatusUploading);
  auto file = c.FormFile(kFileField);
  if (!file) {
    log_.SetError(kStatusUploadFailed, kFileParseError, file.error());
    return;
  }
  const std::int64_t chunks = FormNumber(c.PostForm(kChunksField));
  const std::int64_t chunk = FormNumber(c.PostForm(kChunkField));
  if (!utils::Exists(kCoreDir)) {
    log_.SetError(kStatusUploadFailed, kNoValidPath, Error(kNoValidPath));
    return;
  }
  const std::string target = std::string(kCoreDir) + "/" + kPackageName;
  // One upload request writes at a time: a chunk sent again while its first copy is still being
  // written must find that copy complete and recorded before it replaces it.
  std::unique_lock writing(uploadMu_);
  if (chunks == 0) {
    if (auto saved = SaveWholePackage(*file, target); !saved) {
      log_.SetError(kStatusUploadFailed, saved.error().message, saved.error().error);
    }
    return;
  }
  auto name = PartFileName(file->Filename);
  if (!name) {
    log_.SetError(kStatusUploadFailed, kFileParseError, name.error());
    return;
  }
  const std::string part = std::string(kCoreDir) + "/" + *name;
  if (auto appended = AppendChunk(*file, part, chunk, target, chunkLedger_); !appended) {
    log_.SetError(kStatusUploadFailed, appended.error().message, appended.error().error);
    return;
  }
  if (!IsLastChunk(chunk, chunks)) {
    log_.SetPercent(UploadPercent(chunk, chunks));
    return;
  }
  (void)::rename(part.c_str(), target.c_str());  // a failure shows as the installation's
  chunkLedger_.Forget(part);
  writing.unlock();
  // When an installation waits already, it installs this package; a failure to start records
  // itself.
  (void)diskSvc_->StartInstall();
}

}  // namespace zan::service
