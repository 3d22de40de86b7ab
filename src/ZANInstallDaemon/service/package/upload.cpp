// The package upload (/ZAN/uploadPackage): a whole package or one chunk of it per request. A
// whole package arrives streamed into a temporary file in /mnt/core (the route's form limits)
// and becomes the package by rename; a chunk is written by the form reader straight into its
// place in the part file while it arrives. Either way each byte is written once and nothing of
// it passes through more memory than a write buffer.
#include "service/package/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <system_error>

#include "model/progressCodes.h"
#include "service/machine/paths.h"
#include "service/package/installService.h"
#include "utils/minGin/url.h"
#include "utils/syslog/logger.h"
#include "utils/utils/text.h"
#include "utils/utils/utils.h"

namespace zan::service {

namespace {

constexpr const char* kFileField = "file";
constexpr const char* kChunksField = "chunks";
constexpr const char* kChunkField = "chunk";
constexpr const char* kFileParseError = "file parse error";
constexpr const char* kNoValidPath = "no valid path found";
constexpr const char* kCoreNotMounted =
    "no core array mounted on /mnt/core: prepare the disks first";
constexpr const char* kOpenError = "open %s error";
constexpr const char* kCopyError = "copy %s error";
constexpr const char* kUploadRefused =
    "upload refused: an installation or disk preparation is in progress";
constexpr const char* kAnotherUpload = "upload refused: another upload is in progress";
// Followed by the package's size (chunk 0's length × the count) and the free space.
const std::string kTooLarge =
    "upload refused: the package is larger than the free space of the system disk: ";
constexpr mode_t kPackageMode = 0666;
constexpr mode_t kPartMode = 0744;
constexpr mode_t kPermissionBits = 07777;
// The most chunks one upload may have: its record keeps a bit per chunk. A package of 64 GiB in
// the smallest chunks browser libraries send by default (1 MiB) stays below it.
constexpr std::int64_t kMaxChunks = 1 << 16;
// A chunk is written in pieces of this size whatever sizes the connection reads in (a write per
// small read makes uploads a third slower); one buffer per chunk on its way.
constexpr std::size_t kWriteBuffer = 256 << 10;
// A chunk sent again is read back and compared in pieces of this size, on the request's stack.
constexpr std::size_t kCompareBuffer = 64 << 10;
// Written into the part file's place of an open error that is no system call's.
constexpr int kNotRegular = EINVAL;

// The message with its one %s replaced by `path`.
std::string WithPath(std::string_view format, const std::string& path) {
  std::string out(format);
  if (const std::size_t at = out.find("%s"); at != std::string::npos) out.replace(at, 2, path);
  return out;
}

utils::UniqueFd OpenDir(const std::string& dir) {
  return utils::UniqueFd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// A file of the upload, opened for writing (and reading back) without following a link and without
// waiting on a FIFO; anything but a regular file is refused as if it could not be opened.
Result<utils::UniqueFd> OpenRegular(int dirFd, const std::string& name, const std::string& path,
                                    int flags, mode_t mode, struct stat& st) {
  utils::UniqueFd fd(
      ::openat(dirFd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | flags, mode));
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
  if (chunks == 0)
    return model::percent::kUploadStart;  // a whole-file upload reports no percentage
  // Client numbers may overflow the product; it wraps instead of being undefined.
  const auto product = static_cast<std::int64_t>(static_cast<std::uint64_t>(chunk) * 100U);
  // The one quotient that does not fit: the smallest value divided by -1 wraps to itself.
  const std::int64_t share =
      chunks == -1 ? static_cast<std::int64_t>(0U - static_cast<std::uint64_t>(product))
                   : product / chunks;
  return model::percent::kUploadStart + share / 3;
}

Result<std::string> PartFileName(std::string_view clientName) {
  if (clientName.empty() || clientName.front() == '.' || utils::Contains(clientName, "/") ||
      !utils::SafeForSystem(clientName)) {
    return Fail(
        Error("unusable file name \"" + utils::ShowNul(clientName) + "\" for the part file"));
  }
  return std::string(clientName) + std::string(kPartSuffix);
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
  auto create = [&](int extra) -> Result<utils::UniqueFd> {
    utils::UniqueFd out(::open(target.c_str(),
                               O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | extra,
                               kPackageMode));
    if (!out.valid()) return Fail(Error::FromErrno("open", target, errno));
    struct stat st {};
    if (::fstat(out.get(), &st) != 0) return Fail(Error::FromErrno("stat", target, errno));
    if (!S_ISREG(st.st_mode)) return Fail(Error::FromErrno("open", target, kNotRegular));
    return out;
  };
  auto saved = [&]() -> Status {
    // Created as a saved upload is, so that the renamed file gets the same mode.
    auto out = create(O_TRUNC);
    if (!out) return Fail(out.error());
    struct stat st {};
    if (::fstat(out->get(), &st) != 0) return Fail(Error::FromErrno("stat", target, errno));
    // Renamed over no file: ext4 flushes a file renamed over an existing one (a whole package's
    // worth of writes on the request), and nothing here needs it on the disk before the
    // installation's own sync.
    (void)::unlink(target.c_str());
    auto moved = file.MoveTo(target, st.st_mode & kPermissionBits);
    if (!moved) return Fail(moved.error());
    if (*moved) return {};
    auto again = create(O_EXCL);
    if (!again) return Fail(again.error());
    auto src = file.Open();
    if (!src) return Fail(src.error());
    return src->CopyTo(again->get(), target);
  }();
  if (saved) return {};
  (void)::unlink(target.c_str());
  return Fail(UploadFailure{kNoValidPath, saved.error()});
}

// --- one chunk on its way -------------------------------------------------------------------

ChunkWriter::~ChunkWriter() {
  if (!ended_ && book_ != nullptr) book_->abandon(*this);
}

bool ChunkWriter::tooLarge() const {
  return free_ >= 0 && length_ > 0 && length_ > free_ / chunks_;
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
  if (tooLarge()) return;
  if (verify_) return compare(rest);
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

void ChunkWriter::compare(std::string_view rest) {
  char buffer[kCompareBuffer];
  while (!rest.empty() && !differs_ && !error_) {
    const std::size_t want = std::min(rest.size(), sizeof buffer);
    const ssize_t n = ::pread(fd_.get(), buffer, want, place_ + written_);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = Error::FromErrno("read", path_, errno);
      break;
    }
    const auto got = static_cast<std::size_t>(n);
    if (got == 0 || rest.substr(0, got) != std::string_view(buffer, got)) differs_ = true;
    written_ += n;
    rest.remove_prefix(got);
  }
}

void ChunkWriter::CopyFrom(const minGin::FileHeader& file) {
  length_ = file.Size;
  // A copy held by the form cannot be compared as it streams: taken for another upload's.
  if (verify_) differs_ = true;
  if (resend_ || verify_ || (room_ >= 0 && length_ > room_) || tooLarge()) return;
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

namespace {

UploadFailure BusyRefusal() { return {kUploadRefused, Error(kUploadRefused), false}; }
UploadFailure AnotherUpload() { return {kAnotherUpload, Error(kAnotherUpload), false}; }

// A chunk refused for its length or its place: the record's error says why.
Error LengthCause(std::string cause) { return Error(cause, TrustDetail{cause}); }

}  // namespace

ChunkedUploads::ChunkedUploads(std::string dir, std::string package, UploadTiming timing,
                               UploadHooks hooks)
    : dir_(std::move(dir)),
      package_(std::move(package)),
      timing_(timing),
      hooks_(std::move(hooks)) {}

bool ChunkedUploads::inProgress(Clock::time_point now) const {
  return active_ && (active_->writingCount > 0 || now - active_->lastEnd < timing_.quiet);
}

void ChunkedUploads::removePart(const std::string& name) {
  if (utils::UniqueFd dir = OpenDir(dir_); dir.valid())
    (void)::unlinkat(dir.get(), name.c_str(), 0);
}

UploadFailure ChunkedUploads::endUpload(std::string message, Error err) {
  const std::string name = active_->name;
  removePart(name);
  active_.reset();
  changed_.NotifyAll();
  return UploadFailure{WithPath(message, pathOf(name)), std::move(err)};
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

void ChunkedUploads::commit(Upload& u, const ChunkWriter& w) {
  const auto k = static_cast<std::size_t>(w.index_);
  u.sizes[k] = w.length_;
  u.places[k] = w.place_;
  ++u.inCount;
  if (w.index_ != u.contiguous) {
    u.beyond.insert(w.index_);
    return;
  }
  while (u.contiguous < u.chunks && u.sizes[static_cast<std::size_t>(u.contiguous)] >= 0) {
    const auto c = static_cast<std::size_t>(u.contiguous);
    u.appendAt = u.places[c] + static_cast<off_t>(u.sizes[c]);
    u.beyond.erase(u.contiguous);
    ++u.contiguous;
  }
}

void ChunkedUploads::uncommit(Upload& u, const ChunkWriter& w) {
  const auto k = static_cast<std::size_t>(w.index_);
  u.sizes[k] = -1;
  --u.inCount;
  if (w.index_ >= u.contiguous) {
    u.beyond.erase(w.index_);
    return;
  }
  for (std::int64_t i = w.index_ + 1; i < u.contiguous; ++i) u.beyond.insert(i);
  u.contiguous = w.index_;
  u.appendAt = w.place_;
}

void ChunkedUploads::leave(Upload& u, const ChunkWriter& w) {
  if (--u.writing[w.index_] == 0) u.writing.erase(w.index_);
  --u.writingCount;
  if (w.room_ < 0) u.appending = false;
  u.lastEnd = Clock::now();
  changed_.NotifyAll();
}

Result<std::shared_ptr<ChunkWriter>, UploadFailure> ChunkedUploads::Begin(
    const std::string& name, std::int64_t index, std::int64_t chunks,
    const std::function<bool()>& clientGone) {
  const std::string path = pathOf(name);
  utils::MutexLock lock(mu_);
  auto isActive = [&]() ZAN_REQUIRES(mu_) {
    return active_ && active_->name == name && active_->chunks == chunks;
  };
  if (chunks < 1 || chunks > kMaxChunks || index < 0 || index >= chunks) {
    Error err(Describe(index, chunks) + ": not a chunk of an upload of at most " +
              std::to_string(kMaxChunks) + " chunks");
    if (isActive()) return Fail(endUpload(kCopyError, std::move(err)));
    if (inProgress(Clock::now())) return Fail(AnotherUpload());
    return Fail(UploadFailure{WithPath(kCopyError, path), std::move(err)});
  }
  // A writer of chunk `index` into its place, or (no descriptor) one that only counts a resend.
  auto writer = [&](std::uint64_t generation, utils::UniqueFd fd, off_t place, std::int64_t room)
                    ZAN_REQUIRES(mu_) {
                      std::shared_ptr<ChunkWriter> w(new ChunkWriter());
                      w->book_ = this;
                      w->name_ = name;
                      w->path_ = path;
                      w->index_ = index;
                      w->chunks_ = chunks;
                      w->generation_ = generation;
                      w->fd_ = std::move(fd);
                      w->place_ = place;
                      w->room_ = room;
                      if (!w->fd_.valid()) {
                        w->resend_ = true;
                      } else {
                        ++active_->writing[index];
                        ++active_->writingCount;
                        if (room < 0) active_->appending = true;
                      }
                      return w;
                    };
  auto reopen = [&]() ZAN_REQUIRES(mu_) -> Result<utils::UniqueFd, UploadFailure> {
    utils::UniqueFd dir = OpenDir(dir_);
    if (!dir.valid()) {
      return Fail(UploadFailure{WithPath(kOpenError, path), Error::FromErrno("open", dir_, errno)});
    }
    struct stat st {};
    auto fd = OpenRegular(dir.get(), name, path, 0, 0, st);
    if (!fd) return Fail(UploadFailure{WithPath(kOpenError, path), fd.error()});
    if (st.st_dev != active_->dev || st.st_ino != active_->ino) {
      // Another file took the name (/mnt/core was emptied): the upload's beginning is gone.
      active_.reset();
      changed_.NotifyAll();
      return Fail(UploadFailure{WithPath(kOpenError, path),
                                Error("open " + path + ": not the upload's part file")});
    }
    return std::move(*fd);
  };
  constexpr auto kUnset = Clock::time_point::max();
  auto beginning = kUnset;  // of the wait for a chunk 0 that has not started
  auto behind = kUnset;     // of the wait behind a chunk on its way
  // Waits until `deadline` or the next look at the client; false when the client has gone.
  auto waitUntil = [&](Clock::time_point deadline) ZAN_REQUIRES(mu_) {
    (void)changed_.WaitUntil(mu_, std::min(deadline, Clock::now() + timing_.look));
    return !(clientGone && clientGone());
  };
  auto gone = [&] {
    return UploadFailure{WithPath(kCopyError, path),
                         Error(Describe(index, chunks) + ": the client went while it waited"),
                         false};
  };
  for (;;) {
    const auto now = Clock::now();
    if (completed_ && completed_->name == name && completed_->chunks == chunks &&
        (index != 0 || chunks == 1) && !hooks_.installFailed()) {
      return writer(0, utils::UniqueFd(), 0, -1);
    }
    if (isActive() && index != 0) {
      Upload& u = *active_;
      const auto k = static_cast<std::size_t>(index);
      if (u.sizes[0] < 0) {
        if (u.writing.contains(0)) {  // chunk 0 is on its way: its length places this one
          beginning = kUnset;
          if (behind == kUnset) behind = now + timing_.behind;
          if (now >= behind) return Fail(refusedBeginning(name));
          if (!waitUntil(behind)) return Fail(gone());
          continue;
        }
        // Chunk 0 began and was dropped: it may still be about to come again.
      } else if (u.sizes[k] >= 0) {
        // Sent again: the answer to the first copy was lost, or it is another tab's chunk of
        // another file of the same name and size. Compared with the first copy, never written.
        auto fd = reopen();
        if (!fd) return Fail(std::move(fd.error()));
        auto w = writer(u.generation, std::move(*fd), u.places[k], u.sizes[k]);
        w->verify_ = true;
        return w;
      } else if (u.appending && index >= u.contiguous) {
        // Behind a chunk appended on its way: where that one ends is not known yet.
        if (behind == kUnset) behind = now + timing_.behind;
        if (now >= behind) {
          return Fail(UploadFailure{
              WithPath(kCopyError, path),
              Error(Describe(index, chunks) + ": the chunk before it did not arrive in time"),
              false});
        }
        if (!waitUntil(behind)) return Fail(gone());
        continue;
      } else if (index == u.contiguous && u.beyond.empty() &&
                 (u.writing.empty() || u.writing.rbegin()->first < index)) {
        auto fd = reopen();
        if (!fd) return Fail(std::move(fd.error()));
        return writer(u.generation, std::move(*fd), u.appendAt, -1);
      } else {
        // Before chunks in or on their way past it: by its index, in chunks of chunk 0's length.
        const std::int64_t size = u.sizes[0];
        if (u.appendAt != static_cast<off_t>(u.contiguous * size) || u.appending) {
          return Fail(endUpload(kCopyError, LengthCause(Describe(index, chunks) +
                                                        " came out of order after chunks of "
                                                        "other lengths than chunk 0's")));
        }
        auto fd = reopen();
        if (!fd) return Fail(std::move(fd.error()));
        return writer(u.generation, std::move(*fd), static_cast<off_t>(index * size), size);
      }
    } else if (inProgress(now)) {
      return Fail(AnotherUpload());
    }
    if (index == 0) {  // a new upload: what an earlier one left goes
      std::optional<UploadFailure> failed;
      struct stat st {};
      utils::UniqueFd fd;
      std::int64_t free = -1;
      // Run at once, under the lock held here.
      const bool ran = hooks_.exclusive([&]() ZAN_REQUIRES(mu_) {
        utils::UniqueFd dir = OpenDir(dir_);
        if (!dir.valid()) {
          failed = UploadFailure{WithPath(kOpenError, path), Error::FromErrno("open", dir_, errno)};
          return;
        }
        if (active_) (void)::unlinkat(dir.get(), active_->name.c_str(), 0);
        (void)::unlinkat(dir.get(), name.c_str(), 0);
        (void)::unlinkat(dir.get(), package_.c_str(), 0);
        auto opened = OpenRegular(dir.get(), name, path, O_CREAT, kPartMode, st);
        if (!opened) {
          failed = UploadFailure{WithPath(kOpenError, path), opened.error()};
          return;
        }
        fd = std::move(*opened);
        free = hooks_.freeSpace();
      });
      if (!ran) return Fail(BusyRefusal());
      active_.reset();
      completed_.reset();
      changed_.NotifyAll();
      if (failed) return Fail(std::move(*failed));
      const Upload& fresh = active_.emplace(name, nextGeneration_++, chunks, now, st);
      auto w = writer(fresh.generation, std::move(fd), 0, -1);
      w->free_ = free;
      return w;
    }
    // No chunk 0 in or on its way: it may still be about to start, sent side by side.
    behind = kUnset;
    if (beginning == kUnset) beginning = now + timing_.beginning;
    if (now >= beginning) return Fail(refusedBeginning(name));
    if (!waitUntil(beginning)) return Fail(gone());
  }
}

Result<ChunkEnd, UploadFailure> ChunkedUploads::End(ChunkWriter& w) {
  utils::MutexLock lock(mu_);
  w.ended_ = true;
  if (w.resend_) {
    const auto k = static_cast<std::size_t>(w.index_);
    if (completed_ && completed_->name == w.name_ && completed_->chunks == w.chunks_ &&
        w.length_ == completed_->sizes[k] && !hooks_.installFailed()) {
      return ChunkEnd::kResent;
    }
    // Not that chunk: a new upload of the name, which has to begin at chunk 0, and may now.
    if (completed_ && completed_->name == w.name_) completed_.reset();
    if (inProgress(Clock::now())) return Fail(AnotherUpload());
    return Fail(refusedBeginning(w.name_));
  }
  if (!active_ || active_->generation != w.generation_) {
    // Its upload ended, or another began after it went quiet: not part of what is in progress.
    if (inProgress(Clock::now())) return Fail(AnotherUpload());
    return Fail(UploadFailure{
        WithPath(kCopyError, w.path_),
        Error(Describe(w.index_, w.chunks_) + ": its upload ended while it was on its way")});
  }
  Upload& u = *active_;
  leave(u, w);
  // While a run holds the disks nothing is kept: the run may remove or replace what it finds.
  if (hooks_.busy()) return Fail(BusyRefusal());
  if (w.verify_) {
    if (w.differs_ || w.error_ || w.length_ != w.room_) return Fail(AnotherUpload());
    return ChunkEnd::kStored;  // the upload is as it was
  }
  if (w.error_) return Fail(endUpload(kCopyError, *w.error_));
  if (w.tooLarge()) {
    constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
    const std::int64_t declared = w.length_ > kMost / w.chunks_ ? kMost : w.length_ * w.chunks_;
    const std::string text =
        kTooLarge + std::to_string(declared) + " bytes, " + std::to_string(w.free_) + " bytes free";
    return Fail(endUpload(text, Error(text)));
  }
  const bool last = w.index_ == w.chunks_ - 1;
  bool fits = true;
  if (w.index_ == 0) {
    fits = last || w.length_ > 0;  // chunk 0 gives the length of chunks placed by index
  } else if (w.room_ >= 0) {
    const bool again = u.sizes[static_cast<std::size_t>(w.index_)] >= 0;
    fits = (last && !again) ? w.length_ > 0 && w.length_ <= w.room_ : w.length_ == w.room_;
  }
  if (!fits) {
    return Fail(endUpload(
        kCopyError,
        LengthCause(Describe(w.index_, w.chunks_) + " holds " + std::to_string(w.length_) +
                    " bytes, its place " + std::to_string(w.room_ < 0 ? u.sizes[0] : w.room_))));
  }
  const bool again = u.sizes[static_cast<std::size_t>(w.index_)] >= 0;
  if (!again) commit(u, w);
  if (u.inCount != u.chunks || u.writingCount != 0) return ChunkEnd::kStored;
  // The part file becomes the package and the installation starts as one step under the lock.
  const std::string part = u.name;
  const bool installed = hooks_.install([&] {
    // A failed rename shows as the installation's failure on the missing package.
    if (utils::UniqueFd dir = OpenDir(dir_); dir.valid()) {
      (void)::renameat(dir.get(), part.c_str(), dir.get(), package_.c_str());
    }
  });
  if (!installed) {
    if (!again) uncommit(u, w);
    return Fail(BusyRefusal());
  }
  completed_ = Completed{u.name, u.chunks, u.sizes};
  active_.reset();
  changed_.NotifyAll();
  return ChunkEnd::kComplete;
}

void ChunkedUploads::abandon(ChunkWriter& w) {
  utils::MutexLock lock(mu_);
  w.ended_ = true;
  if (w.resend_ || !active_ || active_->generation != w.generation_) return;
  leave(*active_, w);
  // Every chunk may be in and this a second copy: the next chunk sent again completes it.
}

UploadStatus ChunkedUploads::SaveWhole(const std::function<UploadStatus()>& save) {
  utils::MutexLock lock(mu_);
  if (inProgress(Clock::now())) return Fail(AnotherUpload());
  UploadStatus saved;
  std::optional<std::string> quiet;
  if (active_) quiet = active_->name;
  if (!hooks_.exclusive([&] {
        if (quiet) removePart(*quiet);
        saved = save();
      })) {
    return Fail(BusyRefusal());
  }
  active_.reset();
  completed_.reset();
  changed_.NotifyAll();
  return saved;
}

bool ChunkedUploads::InProgress() {
  utils::MutexLock lock(mu_);
  return inProgress(Clock::now());
}

bool ChunkedUploads::IsResend(const std::string& name, std::int64_t index, std::int64_t chunks) {
  utils::MutexLock lock(mu_);
  return completed_ && completed_->name == name && completed_->chunks == chunks &&
         index == chunks - 1 && !hooks_.installFailed();
}

// --- the operation --------------------------------------------------------------------------

namespace {

std::optional<UploadFailure> CoreRefusal() {
  if (!utils::Exists(kCoreMountPoint)) return UploadFailure{kNoValidPath, Error(kNoValidPath)};
  // Unmounted, /mnt/core is a directory of the installer's RAM root: what is written there
  // fills the RAM and is hidden by the mount the disk preparation makes.
  if (!IsMountPoint(kCoreMountPoint)) return UploadFailure{kCoreNotMounted, Error(kCoreNotMounted)};
  return std::nullopt;
}

std::int64_t FreeBytes(const char* dir) {
  struct statvfs fs {};
  if (::statvfs(dir, &fs) != 0) return -1;  // unknown: the writes tell
  return static_cast<std::int64_t>(fs.f_bavail) * static_cast<std::int64_t>(fs.f_frsize);
}

}  // namespace

std::unique_ptr<ChunkedUploads> InstallService::newChunkedUploads() {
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
  hooks.freeSpace = [] { return FreeBytes(kCoreMountPoint); };
  return std::make_unique<ChunkedUploads>(kCoreMountPoint, kPackageName, UploadTiming{},
                                          std::move(hooks));
}

minGin::SinkChooser InstallService::UploadSinks() {
  return [this](const minGin::Values& fields, const std::string& key, const std::string& filename,
                const std::function<bool()>& clientGone) -> std::shared_ptr<minGin::PartSink> {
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
    if (chunks == nullptr || chunk == nullptr || FormNumber(*chunks) == 0) {
      // Known to be a whole package: not taken in beside an upload in progress.
      if (chunks != nullptr && FormNumber(*chunks) == 0 && uploads_->InProgress())
        return std::make_shared<RefusedPart>(AnotherUpload());
      return nullptr;
    }
    auto name = PartFileName(filename);
    if (!name) return std::make_shared<RefusedPart>(UploadFailure{kFileParseError, name.error()});
    auto w = uploads_->Begin(*name, FormNumber(*chunk), FormNumber(*chunks), clientGone);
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
  const bool held = file && file->Sink == nullptr;  // by the form, before any check of ours
  // A form that failed while a run holds the disks is refused as any upload then is.
  if ((!file || held) && diskSvc_->InstallBusy()) return Fail(kUploadRefused);
  auto received = receiveUpload(c, file);
  if (received) return {};
  const UploadFailure& f = received.error();
  if (f.recorded) log_.SetError(model::status::kObtainFailed, f.message, f.error);
  return Fail(f.message);
}

UploadStatus InstallService::receiveUpload(minGin::Context& c, Result<minGin::FileHeader>& file) {
  if (!file) {
    log_.SetStatus(model::status::kObtainingPackage);
    return Fail(UploadFailure{kFileParseError, file.error()});
  }
  if (auto* refused = dynamic_cast<RefusedPart*>(file->Sink.get())) {
    if (refused->failure().recorded) log_.SetStatus(model::status::kObtainingPackage);
    return Fail(refused->failure());
  }
  std::shared_ptr<ChunkWriter> w = std::dynamic_pointer_cast<ChunkWriter>(file->Sink);
  if (w == nullptr) {  // the part was held by the form
    if (auto refused = CoreRefusal()) return Fail(std::move(*refused));
    const std::int64_t chunks = FormNumber(c.PostForm(kChunksField));
    const std::int64_t chunk = FormNumber(c.PostForm(kChunkField));
    if (chunks == 0) {
      auto saved = uploads_->SaveWhole([&] { return SaveWholePackage(*file, kPackagePath); });
      if (saved || saved.error().recorded) log_.SetStatus(model::status::kObtainingPackage);
      return saved;
    }
    auto name = PartFileName(file->Filename);
    if (!name) return Fail(UploadFailure{kFileParseError, name.error()});
    auto begun = uploads_->Begin(*name, chunk, chunks);
    if (!begun) return Fail(std::move(begun.error()));
    w = std::move(*begun);
    w->CopyFrom(*file);
  }
  // A resend of the completed upload's chunk leaves the record of its installation alone, as
  // does a chunk refused for a run or another upload; the chunk that completes the upload set
  // the status before its installation began.
  auto ended = uploads_->End(*w);
  if (!ended) {
    if (ended.error().recorded) log_.SetStatus(model::status::kObtainingPackage);
    return Fail(std::move(ended.error()));
  }
  if (*ended == ChunkEnd::kStored) {
    log_.SetStatus(model::status::kObtainingPackage);
    log_.SetPercent(UploadPercent(w->index(), w->chunks()));
  }
  return {};
}

}  // namespace zan::service
