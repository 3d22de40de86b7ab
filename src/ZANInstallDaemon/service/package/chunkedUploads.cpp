#include "service/package/chunkedUploads.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace zan::service {

namespace {

constexpr const char* kOpenError = "open %s error";
constexpr const char* kCopyError = "copy %s error";
// Followed by the package's size (chunk 0's length × the count) and the free space.
const std::string kTooLarge =
    "upload refused: the package is larger than the free space of the system disk: ";
constexpr mode_t kPartMode = 0744;
// The most chunks one upload may have: its record keeps a bit per chunk. A package of 64 GiB in
// the smallest chunks browser libraries send by default (1 MiB) stays below it.
constexpr std::int64_t kMaxChunks = 1 << 16;
// A chunk is written in pieces of this size whatever sizes the connection reads in (a write per
// small read makes uploads a third slower); one buffer per chunk on its way.
constexpr std::size_t kWriteBuffer = 256 << 10;
// A chunk sent again is read back and compared in pieces of this size, on the request's stack.
constexpr std::size_t kCompareBuffer = 64 << 10;

// The message with its one %s replaced by `path`.
std::string WithPath(std::string_view format, const std::string& path) {
  std::string out(format);
  if (const std::size_t at = out.find("%s"); at != std::string::npos) out.replace(at, 2, path);
  return out;
}

std::string Describe(std::int64_t index, std::int64_t chunks) {
  return "chunk " + std::to_string(index) + " of " + std::to_string(chunks);
}

}  // namespace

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
  if (rest.empty() || error_) return;
  if (auto wrote = env_->WriteAt(fd_.get(), rest, place_ + written_, path_); !wrote) {
    error_ = wrote.error();
    return;
  }
  written_ += static_cast<off_t>(rest.size());
}

void ChunkWriter::compare(std::string_view rest) {
  char buffer[kCompareBuffer];
  while (!rest.empty() && !differs_ && !error_) {
    const std::size_t want = std::min(rest.size(), sizeof buffer);
    auto read = env_->ReadInto(fd_.get(), buffer, want, place_ + written_, path_);
    if (!read) {
      error_ = read.error();
      break;
    }
    const std::size_t got = *read;
    if (got == 0 || rest.substr(0, got) != std::string_view(buffer, got)) differs_ = true;
    written_ += static_cast<off_t>(got);
    rest.remove_prefix(got);
  }
}

void ChunkWriter::CopyFrom(const api::HeldPart& file) {
  length_ = file.Size();
  // A copy held by the form cannot be compared as it streams: taken for another upload's.
  if (verify_) differs_ = true;
  if (resend_ || verify_ || (room_ >= 0 && length_ > room_) || tooLarge()) return;
  auto copied = [&]() -> Status {
    if (auto at = env_->SeekTo(fd_.get(), place_, path_); !at) return Fail(at.error());
    return file.CopyTo(fd_.get(), path_);
  }();
  if (!copied) error_ = copied.error();
}

// --- the uploads ----------------------------------------------------------------------------

namespace {

// A chunk refused for its length or its place: the record's error says why.
Error LengthCause(std::string cause) { return Error(cause, TrustDetail{cause}); }

}  // namespace

ChunkedUploads::ChunkedUploads(Env& env, std::string dir, std::string package, UploadTiming timing,
                               UploadHooks hooks)
    : env_(env),
      dir_(std::move(dir)),
      package_(std::move(package)),
      timing_(timing),
      hooks_(std::move(hooks)) {}

bool ChunkedUploads::inProgress(Clock::time_point now) const {
  return active_ && (active_->writingCount > 0 || now - active_->lastEnd < timing_.quiet);
}

void ChunkedUploads::removePart(const std::string& name) {
  if (auto dir = env_.OpenDirectory(dir_)) (void)env_.UnlinkAt(dir->get(), name);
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
  auto dir = env_.OpenDirectory(dir_);
  if (!dir) return {WithPath(kOpenError, path), dir.error()};
  auto fd = env_.OpenAt(dir->get(), name, 0, 0, path);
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
                      w->env_ = &env_;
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
    auto dir = env_.OpenDirectory(dir_);
    if (!dir) return Fail(UploadFailure{WithPath(kOpenError, path), dir.error()});
    auto fd = env_.OpenAt(dir->get(), name, 0, 0, path);
    if (!fd) return Fail(UploadFailure{WithPath(kOpenError, path), fd.error()});
    if (fd->device != active_->dev || fd->inode != active_->ino) {
      // Another file took the name (/mnt/core was emptied): the upload's beginning is gone.
      active_.reset();
      changed_.NotifyAll();
      return Fail(UploadFailure{WithPath(kOpenError, path),
                                Error("open " + path + ": not the upload's part file")});
    }
    return std::move(fd->fd);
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
      auto w = writer(0, utils::UniqueFd(), 0, -1);
      w->resentSize_ = completed_->sizes[static_cast<std::size_t>(index)];
      return w;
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
      Env::OpenedFile part;
      std::int64_t free = -1;
      // Run at once, under the lock held here.
      const bool ran = hooks_.exclusive([&]() ZAN_REQUIRES(mu_) {
        auto dir = env_.OpenDirectory(dir_);
        if (!dir) {
          failed = UploadFailure{WithPath(kOpenError, path), dir.error()};
          return;
        }
        if (active_) (void)env_.UnlinkAt(dir->get(), active_->name);
        (void)env_.UnlinkAt(dir->get(), name);
        (void)env_.UnlinkAt(dir->get(), package_);
        auto opened = env_.OpenAt(dir->get(), name, O_CREAT, kPartMode, path);
        if (!opened) {
          failed = UploadFailure{WithPath(kOpenError, path), opened.error()};
          return;
        }
        part = std::move(*opened);
        free = env_.FreeBytes(dir_);
      });
      if (!ran) return Fail(BusyRefusal());
      active_.reset();
      completed_.reset();
      changed_.NotifyAll();
      if (failed) return Fail(std::move(*failed));
      const Upload& fresh = active_.emplace(name, nextGeneration_++, chunks, now, part);
      auto w = writer(fresh.generation, std::move(part.fd), 0, -1);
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
    // Begin took it for the completed upload's chunk sent again; only its length can say
    // otherwise.
    if (w.length_ == w.resentSize_) return ChunkEnd::kResent;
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
    if (auto dir = env_.OpenDirectory(dir_)) (void)env_.RenameAt(dir->get(), part, package_);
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

}  // namespace zan::service
