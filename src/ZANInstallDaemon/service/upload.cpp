// The package upload (/ZAN/uploadPackage): a whole package or one chunk of it per request. A
// whole package arrives streamed into a temporary file in /mnt/core (the route's form limits)
// and becomes the package by rename; a chunk is written by the form reader straight into its
// place in the part file while it arrives. Either way each byte is written once and nothing of
// it passes through more memory than a write buffer.
#include "service/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <system_error>

#include "service/installService.h"
#include "service/paths.h"
#include "utils/minGin/url.h"
#include "utils/syslog/logger.h"
#include "utils/utils/text.h"
#include "utils/utils/utils.h"

namespace zan::service {

namespace {

constexpr const char* kFileField = "file";
constexpr const char* kChunksField = "chunks";
constexpr const char* kChunkField = "chunk";
constexpr const char* kPartSuffix = ".part";
constexpr const char* kFileParseError = "file parse error";
constexpr const char* kNoValidPath = "no valid path found";
constexpr const char* kCoreNotMounted =
    "no core array mounted on /mnt/core: prepare the disks first";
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
// The most chunks one upload may have: its record keeps a bit per chunk. A package of 64 GiB in
// the smallest chunks browser libraries send by default (1 MiB) stays below it.
constexpr std::int64_t kMaxChunks = 1 << 16;
// Uploads of different names kept at once; an abandoned one goes when this is passed. A browser
// sends one package at a time.
constexpr std::size_t kMaxUploads = 16;
// A chunk is written in pieces of this size whatever sizes the connection reads in (a write per
// small read made uploads a third slower); one buffer per chunk on its way.
constexpr std::size_t kWriteBuffer = 256 << 10;
// How long a chunk waits for chunk 0 of its upload to start when none is on its way: chunks sent
// side by side start within milliseconds of each other; a chunk whose upload lost its beginning
// is refused after it.
constexpr std::chrono::seconds kBeginningWait{5};
// Written into the part file's place of an open error that is no system call's.
constexpr int kNotRegular = EINVAL;

// The message with its one %s replaced by `path`.
std::string WithPath(std::string_view format, const std::string& path) {
  std::string out(format);
  out.replace(out.find("%s"), 2, path);
  return out;
}

utils::UniqueFd OpenDir(const std::string& dir) {
  return utils::UniqueFd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// A file of the upload, opened for writing without following a link and without waiting on a
// FIFO; anything but a regular file is refused as if it could not be opened.
Result<utils::UniqueFd> OpenRegular(int dirFd, const std::string& name, const std::string& path,
                                    int flags, mode_t mode, struct stat& st) {
  utils::UniqueFd fd(
      ::openat(dirFd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | flags, mode));
  if (!fd.valid()) return Fail(Error::FromErrno("open", path, errno));
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::FromErrno("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error::FromErrno("open", path, kNotRegular));
  return fd;
}

std::string Describe(std::int64_t index, std::int64_t chunks) {
  return "chunk " + std::to_string(index) + " of " + std::to_string(chunks);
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

Result<std::string> PartFileName(std::string_view clientName) {
  if (clientName.empty() || clientName.front() == '.' || utils::Contains(clientName, "/") ||
      !utils::SafeForSystem(clientName)) {
    return Fail(
        Error("unusable file name \"" + utils::ShowNul(clientName) + "\" for the part file"));
  }
  return std::string(clientName) + kPartSuffix;
}

bool IsMountPoint(const std::string& dir) {
  struct statx here {};
  if (::statx(AT_FDCWD, dir.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &here) != 0 ||
      !S_ISDIR(here.stx_mode)) {
    return false;
  }
  // The kernel says so itself since 5.8, bind mounts of a directory included.
  if ((here.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (here.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  struct stat self {
  }, parent{};
  if (::stat(dir.c_str(), &self) != 0 || ::stat((dir + "/..").c_str(), &parent) != 0) return false;
  return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

UploadStatus SaveWholePackage(const minGin::FileHeader& file, const std::string& target) {
  (void)::unlink(target.c_str());
  auto saved = [&]() -> Status {
    // Created as a saved upload is, so that the renamed file gets the same mode.
    utils::UniqueFd out(::open(target.c_str(),
                               O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                               kPackageMode));
    if (!out.valid()) return Fail(Error::FromErrno("open", target, errno));
    struct stat st {};
    if (::fstat(out.get(), &st) != 0) return Fail(Error::FromErrno("stat", target, errno));
    if (!S_ISREG(st.st_mode)) return Fail(Error::FromErrno("open", target, kNotRegular));
    auto moved = file.MoveTo(target, st.st_mode & kPermissionBits);
    if (!moved) return Fail(moved.error());
    if (*moved) return {};
    auto src = file.Open();
    if (!src) return Fail(src.error());
    return src->CopyTo(out.get(), target);
  }();
  if (saved) return {};
  (void)::unlink(target.c_str());
  return Fail(UploadFailure{kNoValidPath, saved.error()});
}

// --- one chunk on its way -------------------------------------------------------------------

ChunkWriter::~ChunkWriter() {
  if (!ended_ && book_ != nullptr) book_->abandon(*this);
}

void ChunkWriter::Write(std::string_view data) {
  length_ += static_cast<std::int64_t>(data.size());
  if (resend_ || error_) return;
  if (room_ >= 0 && length_ > room_) return;  // longer than its place: refused at its end
  if (pending_.size() + data.size() < kWriteBuffer) {
    pending_.append(data);
    return;
  }
  writeOut(pending_);
  pending_.clear();
  if (data.size() >= kWriteBuffer) {
    writeOut(data);
  } else {
    pending_.append(data);
  }
}

void ChunkWriter::Close() {
  if (resend_ || error_ || (room_ >= 0 && length_ > room_)) return;
  writeOut(pending_);
  std::string().swap(pending_);
}

void ChunkWriter::writeOut(std::string_view rest) {
  while (!rest.empty() && !error_) {
    const ssize_t n = ::pwrite(fd_.get(), rest.data(), rest.size(), place_ + written_);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = Error::FromErrno("write", path_, errno);
      break;
    }
    written_ += n;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void ChunkWriter::CopyFrom(const minGin::FileHeader& file) {
  length_ = file.Size;
  if (resend_ || (room_ >= 0 && length_ > room_)) return;
  auto copied = [&]() -> Status {
    if (::lseek(fd_.get(), place_, SEEK_SET) < 0)
      return Fail(Error::FromErrno("seek", path_, errno));
    auto src = file.Open();
    if (!src) return Fail(src.error());
    return src->CopyTo(fd_.get(), path_);
  }();
  if (!copied) error_ = copied.error();
}

// --- the uploads ----------------------------------------------------------------------------

ChunkedUploads::ChunkedUploads(std::string dir, std::string package,
                               std::chrono::milliseconds beginningWait,
                               std::function<void()> complete)
    : dir_(std::move(dir)),
      package_(std::move(package)),
      beginningWait_(beginningWait),
      complete_(std::move(complete)) {}

ChunkedUploads::Upload* ChunkedUploads::find(const std::string& name) {
  for (Upload& u : uploads_) {
    if (u.name == name) return &u;
  }
  return nullptr;
}

void ChunkedUploads::erase(const std::string& name) {
  std::erase_if(uploads_, [&](const Upload& u) { return u.name == name; });
  changed_.notify_all();
}

UploadFailure ChunkedUploads::endUpload(Upload& u, std::string format, Error err) {
  const std::string name = u.name;
  if (!u.completed) {
    if (utils::UniqueFd dir = OpenDir(dir_); dir.valid())
      (void)::unlinkat(dir.get(), name.c_str(), 0);
  }
  erase(name);
  return UploadFailure{WithPath(format, pathOf(name)), std::move(err)};
}

bool ChunkedUploads::completeIfDone(Upload& u) {
  if (u.completed || u.inCount != u.chunks || u.writingCount != 0) return false;
  // A failed rename shows as the installation's failure on the missing package.
  if (utils::UniqueFd dir = OpenDir(dir_); dir.valid()) {
    (void)::renameat(dir.get(), u.name.c_str(), dir.get(), package_.c_str());
  }
  u.completed = true;
  return true;
}

UploadFailure ChunkedUploads::refusedBeginning(const std::string& name) {
  const std::string path = pathOf(name);
  utils::UniqueFd dir = OpenDir(dir_);
  if (!dir.valid()) return {WithPath(kOpenError, path), Error::FromErrno("open", dir_, errno)};
  struct stat st {};
  auto fd = OpenRegular(dir.get(), name, path, 0, 0, st);
  if (!fd) return {WithPath(kOpenError, path), fd.error()};
  return {WithPath(kOpenError, path), Error("open " + path + ": the upload's chunk 0 is missing")};
}

Result<std::shared_ptr<ChunkWriter>, UploadFailure> ChunkedUploads::Begin(const std::string& name,
                                                                          std::int64_t index,
                                                                          std::int64_t chunks) {
  const std::string path = pathOf(name);
  std::unique_lock lock(mu_);
  if (chunks < 1 || chunks > kMaxChunks || index < 0 || index >= chunks) {
    Error err(Describe(index, chunks) + ": not a chunk of an upload of at most " +
              std::to_string(kMaxChunks) + " chunks");
    if (Upload* u = find(name); u != nullptr && !u->completed) {
      return Fail(endUpload(*u, kCopyError, std::move(err)));
    }
    return Fail(UploadFailure{WithPath(kCopyError, path), std::move(err)});
  }
  // A writer of chunk `index` into its place, or (no descriptor) one that only counts a resend.
  auto writer = [&](Upload& u, utils::UniqueFd fd, off_t place, std::int64_t room) {
    std::shared_ptr<ChunkWriter> w(new ChunkWriter());
    w->book_ = this;
    w->name_ = name;
    w->path_ = path;
    w->index_ = index;
    w->chunks_ = chunks;
    w->generation_ = u.generation;
    w->fd_ = std::move(fd);
    w->place_ = place;
    w->room_ = room;
    if (!w->fd_.valid()) {
      w->resend_ = true;
    } else {
      ++u.writing[index];
      ++u.writingCount;
    }
    return w;
  };
  constexpr auto kUnset = std::chrono::steady_clock::time_point::max();
  auto deadline = kUnset;  // of the wait for a chunk 0 that has not started
  for (;;) {
    Upload* u = find(name);
    if (u != nullptr && u->completed && u->chunks == chunks && (index != 0 || chunks == 1)) {
      return writer(*u, utils::UniqueFd(), 0, -1);
    }
    if (index == 0) {  // a new upload: what an earlier one of the name left goes
      erase(name);
      utils::UniqueFd dir = OpenDir(dir_);
      if (!dir.valid()) {
        return Fail(
            UploadFailure{WithPath(kOpenError, path), Error::FromErrno("open", dir_, errno)});
      }
      (void)::unlinkat(dir.get(), name.c_str(), 0);
      (void)::unlinkat(dir.get(), package_.c_str(), 0);
      struct stat st {};
      auto fd = OpenRegular(dir.get(), name, path, O_CREAT, kPartMode, st);
      if (!fd) return Fail(UploadFailure{WithPath(kOpenError, path), fd.error()});
      if (uploads_.size() >= kMaxUploads) uploads_.erase(uploads_.begin());
      Upload& fresh = uploads_.emplace_back();
      fresh.name = name;
      fresh.generation = nextGeneration_++;
      fresh.chunks = chunks;
      fresh.in.assign(static_cast<std::size_t>(chunks), false);
      fresh.dev = st.st_dev;
      fresh.ino = st.st_ino;
      changed_.notify_all();
      return writer(fresh, std::move(*fd), 0, -1);
    }
    if (u != nullptr && !u->completed) {
      if (u->chunks != chunks) {
        return Fail(endUpload(
            *u, kCopyError,
            Error(Describe(index, chunks) + ": the upload has " + std::to_string(u->chunks))));
      }
      if (u->in[0]) {
        utils::UniqueFd dir = OpenDir(dir_);
        if (!dir.valid()) {
          return Fail(
              UploadFailure{WithPath(kOpenError, path), Error::FromErrno("open", dir_, errno)});
        }
        struct stat st {};
        auto fd = OpenRegular(dir.get(), name, path, 0, 0, st);
        if (!fd) return Fail(UploadFailure{WithPath(kOpenError, path), fd.error()});
        if (st.st_dev != u->dev || st.st_ino != u->ino) {
          // Another file took the name (/mnt/core was emptied): its upload's beginning is gone.
          erase(name);
          return Fail(UploadFailure{WithPath(kOpenError, path),
                                    Error("open " + path + ": not the upload's part file")});
        }
        const std::int64_t size = u->chunkSize;
        return writer(*u, std::move(*fd), static_cast<off_t>(index * size), size);
      }
      if (u->writing.contains(0)) {  // chunk 0 is on its way: its length places this one
        deadline = kUnset;
        changed_.wait(lock);
        continue;
      }
    }
    // No chunk 0 in or on its way: it may still be about to start, sent side by side.
    const auto now = std::chrono::steady_clock::now();
    if (deadline == kUnset) deadline = now + beginningWait_;
    if (now >= deadline) return Fail(refusedBeginning(name));
    changed_.wait_until(lock, deadline);
  }
}

Result<ChunkEnd, UploadFailure> ChunkedUploads::End(ChunkWriter& w) {
  bool completed = false;
  Result<ChunkEnd, UploadFailure> result = [&]() -> Result<ChunkEnd, UploadFailure> {
    std::lock_guard lock(mu_);
    w.ended_ = true;
    Upload* u = find(w.name_);
    if (u != nullptr && u->generation != w.generation_) u = nullptr;
    if (w.resend_) {
      const std::int64_t expected =
          w.index_ == w.chunks_ - 1 ? (u ? u->lastSize : -1) : (u ? u->chunkSize : -1);
      if (u != nullptr && u->completed && w.length_ == expected) return ChunkEnd::kResent;
      // Not that chunk: a new upload of the name, which has to begin at chunk 0, and may now.
      if (u != nullptr) erase(w.name_);
      return Fail(refusedBeginning(w.name_));
    }
    if (u == nullptr) return ChunkEnd::kStale;
    if (--u->writing[w.index_] == 0) u->writing.erase(w.index_);
    --u->writingCount;
    changed_.notify_all();
    if (w.error_) return Fail(endUpload(*u, kCopyError, *w.error_));
    const bool last = w.index_ == w.chunks_ - 1;
    const std::int64_t size = u->chunkSize;
    const bool fits = w.index_ == 0 ? (last || w.length_ > 0)
                      : last        ? w.length_ > 0 && w.length_ <= size
                                    : w.length_ == size;
    if (!fits) {
      return Fail(
          endUpload(*u, kCopyError,
                    Error(Describe(w.index_, w.chunks_) + " holds " + std::to_string(w.length_) +
                          " bytes, the upload's chunks " + std::to_string(size))));
    }
    if (w.index_ == 0) u->chunkSize = w.length_;
    if (last) u->lastSize = w.length_;
    if (!u->in[static_cast<std::size_t>(w.index_)]) {
      u->in[static_cast<std::size_t>(w.index_)] = true;
      ++u->inCount;
    }
    completed = completeIfDone(*u);
    return completed ? ChunkEnd::kComplete : ChunkEnd::kStored;
  }();
  if (completed && complete_) complete_();
  return result;
}

void ChunkedUploads::abandon(ChunkWriter& w) {
  bool completed = false;
  {
    std::lock_guard lock(mu_);
    w.ended_ = true;
    Upload* u = find(w.name_);
    if (w.resend_ || u == nullptr || u->generation != w.generation_) return;
    if (--u->writing[w.index_] == 0) u->writing.erase(w.index_);
    --u->writingCount;
    changed_.notify_all();
    completed = completeIfDone(*u);  // every chunk was in and this was a second copy
  }
  if (completed && complete_) complete_();
}

bool ChunkedUploads::IsResend(const std::string& name, std::int64_t index, std::int64_t chunks) {
  std::lock_guard lock(mu_);
  const Upload* u = find(name);
  return u != nullptr && u->completed && u->chunks == chunks && index == chunks - 1;
}

void ChunkedUploads::ForgetCompleted() {
  std::lock_guard lock(mu_);
  std::erase_if(uploads_, [](const Upload& u) { return u.completed; });
}

// --- the operation --------------------------------------------------------------------------

namespace {

// Why nothing may be written into /mnt/core now, or nothing.
UploadFailure BusyRefusal() { return UploadFailure{kUploadRefused, Error(kUploadRefused)}; }

std::optional<UploadFailure> CoreRefusal() {
  if (!utils::Exists(kCoreMountPoint)) return UploadFailure{kNoValidPath, Error(kNoValidPath)};
  // Unmounted, /mnt/core is a directory of the installer's RAM root: what is written there
  // fills the RAM and is hidden by the mount the disk preparation makes.
  if (!IsMountPoint(kCoreMountPoint)) return UploadFailure{kCoreNotMounted, Error(kCoreNotMounted)};
  return std::nullopt;
}

}  // namespace

std::unique_ptr<ChunkedUploads> InstallService::newChunkedUploads() {
  return std::make_unique<ChunkedUploads>(kCoreMountPoint, kPackageName, kBeginningWait,
                                          // A failure to start records itself.
                                          [this] { (void)diskSvc_->StartInstall(); });
}

minGin::SinkChooser InstallService::UploadSinks() {
  return [this](const minGin::Values& fields, const std::string& key,
                const std::string& filename) -> std::shared_ptr<minGin::PartSink> {
    if (key != kFileField) return nullptr;
    const std::string* chunks = minGin::FirstValue(fields, kChunksField);
    const std::string* chunk = minGin::FirstValue(fields, kChunkField);
    // While a run holds the disks, an upload would be deleted by the installation's removal of
    // the package, or emptied out of /mnt/core by a download or a disk preparation: refused
    // before any of it is written. Only the resend of the completed upload's last chunk, which
    // writes nothing, is answered as before.
    if (diskSvc_->InstallBusy()) {
      auto name = PartFileName(filename);
      const bool resend = chunks != nullptr && chunk != nullptr && name &&
                          uploads_->IsResend(*name, FormNumber(*chunk), FormNumber(*chunks));
      if (!resend) return std::make_shared<RefusedPart>(BusyRefusal());
    }
    if (auto refused = CoreRefusal()) return std::make_shared<RefusedPart>(std::move(*refused));
    // A whole package is held as usual and renamed into place; so is a chunk whose numbers
    // come after it, then copied into its place.
    if (chunks == nullptr || chunk == nullptr || FormNumber(*chunks) == 0) return nullptr;
    auto name = PartFileName(filename);
    if (!name) return std::make_shared<RefusedPart>(UploadFailure{kFileParseError, name.error()});
    auto w = uploads_->Begin(*name, FormNumber(*chunk), FormNumber(*chunks));
    if (!w) return std::make_shared<RefusedPart>(std::move(w.error()));
    return *w;
  };
}

Status InstallService::UploadAdmitted() const {
  if (diskSvc_->InstallBusy()) return Fail(kUploadRefused);
  return {};
}

Status InstallService::UploadPackage(minGin::Context& c) {
  auto file = c.FormFile(kFileField);
  // A refusal while a run holds the disks leaves the run's record alone: it is the answer.
  const auto* refused = file ? dynamic_cast<RefusedPart*>(file->Sink.get()) : nullptr;
  const bool held = file && file->Sink == nullptr;  // by the form, before any check of ours
  if ((refused != nullptr && refused->failure().message == kUploadRefused) ||
      ((!file || held) && diskSvc_->InstallBusy())) {
    return Fail(kUploadRefused);
  }
  receiveUpload(c, file);
  return {};
}

void InstallService::receiveUpload(minGin::Context& c, Result<minGin::FileHeader>& file) {
  auto failed = [&](const UploadFailure& f) {
    log_.SetError(kStatusUploadFailed, f.message, f.error);
  };
  if (!file) {
    log_.SetStatus(kStatusUploading);
    log_.SetError(kStatusUploadFailed, kFileParseError, file.error());
    return;
  }
  if (auto* refused = dynamic_cast<RefusedPart*>(file->Sink.get()))
    return failed(refused->failure());
  std::shared_ptr<ChunkWriter> w = std::dynamic_pointer_cast<ChunkWriter>(file->Sink);
  if (w == nullptr) {  // the part was held by the form
    if (auto refused = CoreRefusal()) return failed(*refused);
    const std::int64_t chunks = FormNumber(c.PostForm(kChunksField));
    const std::int64_t chunk = FormNumber(c.PostForm(kChunkField));
    if (chunks == 0) {
      log_.SetStatus(kStatusUploading);
      uploads_->ForgetCompleted();
      if (auto saved = SaveWholePackage(*file, kPackagePath); !saved) {
        failed(saved.error());
      }
      return;
    }
    auto name = PartFileName(file->Filename);
    if (!name) return failed(UploadFailure{kFileParseError, name.error()});
    auto begun = uploads_->Begin(*name, chunk, chunks);
    if (!begun) return failed(begun.error());
    w = std::move(*begun);
    w->CopyFrom(*file);
  }
  // A resend of the completed upload's chunk leaves the record of its installation alone.
  if (!w->resend()) log_.SetStatus(kStatusUploading);
  auto ended = uploads_->End(*w);
  if (!ended) return failed(ended.error());
  if (*ended == ChunkEnd::kStale) {
    log::Warn("upload: " + Describe(w->index(), w->chunks()) +
              " belongs to an upload that chunk 0 began again since; not kept");
  }
  if (*ended == ChunkEnd::kStored) log_.SetPercent(UploadPercent(w->index(), w->chunks()));
}

}  // namespace zan::service
