// The chunked uploads: each chunk written once, straight into its place in the part file, and
// the part file made the package once every chunk is in.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "service/api/api.h"
#include "service/machine/env.h"
#include "service/package/uploadFailure.h"
#include "service/package/uploadSink.h"
#include "utils/utils/error.h"
#include "utils/utils/fd.h"
#include "utils/utils/mutex.h"

namespace zan::service {

class ChunkedUploads;

// One chunk on its way into its place in the part file, written from the request's bytes as they
// come, through a buffer. Nothing past the chunk's place is written. Dropped without End (the
// client went), it is simply not counted as in.
class ChunkWriter final : public UploadSink {
 public:
  ~ChunkWriter() override;
  void Write(std::string_view data) override;
  void Close() override;
  const UploadFailure* Refusal() const override { return nullptr; }
  ChunkWriter* Chunk() override { return this; }
  // The same for a part the form held (its numbers came after it): copied to the chunk's place.
  void CopyFrom(const api::HeldPart& file);

  std::int64_t index() const { return index_; }
  std::int64_t chunks() const { return chunks_; }
  // A chunk of the upload that just completed, sent again: counted, never written.
  bool resend() const { return resend_; }

 private:
  friend class ChunkedUploads;
  ChunkWriter() = default;
  void writeOut(std::string_view bytes);
  void compare(std::string_view bytes);
  // Chunk 0 tells the package's size (its length × the count) before any of it is written: past
  // the free space of the part file's file system, nothing more is written.
  bool tooLarge() const;

  ChunkedUploads* book_ = nullptr;
  std::string name_;  // the part file's name in the book's directory
  std::string path_;  // and its path, for messages
  std::int64_t index_ = 0;
  std::int64_t chunks_ = 0;
  std::uint64_t generation_ = 0;  // of the upload it belongs to
  bool resend_ = false;
  std::int64_t resentSize_ = 0;  // a resend: the length of the completed upload's chunk
  Env* env_ = nullptr;           // the book's, through which it writes
  utils::UniqueFd fd_;
  off_t place_ = 0;
  std::int64_t room_ = -1;      // the bytes its place holds; -1 unbounded (appended in order)
  std::int64_t free_ = -1;      // chunk 0: the free bytes for the package; -1 unchecked
  std::int64_t length_ = 0;     // bytes received
  std::int64_t written_ = 0;    // bytes written at place_
  std::string pending_;         // received, not yet written
  std::optional<Error> error_;  // the first write error
  bool verify_ = false;         // a chunk that is in, sent again: compared, not written
  bool differs_ = false;        // and it is not the same
  bool ended_ = false;
};

// What End made of a chunk that arrived whole.
enum class ChunkEnd {
  kStored,    // in its place; chunks are missing still
  kComplete,  // the last missing one: the part file is the package, the installation started
  kResent,    // a chunk of the upload just completed, sent again with its length: nothing changed
};

// What the uploads need of the installation side. Each is called with the book's lock held and
// must not call back into the book.
struct UploadHooks {
  // Runs `step` holding the install lock, when no run holds it; false, with nothing run, when
  // one does. What changes the package or begins an upload goes through it, so that neither
  // happens under a run.
  std::function<bool(const std::function<void()>& step)> exclusive;
  // The same, then the installation starts, holding the lock from `step` on.
  std::function<bool(const std::function<void()>& step)> install;
  // Whether a run holds the install lock now.
  std::function<bool()> busy;
  // Whether the last installation failed: the completed upload's chunk sent again is then the
  // beginning of a new upload, not a resend.
  std::function<bool()> installFailed;
};

// The waits of the uploads. Production uses the defaults; tests shorten them.
struct UploadTiming {
  // An upload counts as in progress while a chunk of it is on its way, and for this long after
  // one ended. A page sends its next chunk (or a failed one again) as soon as an answer is in,
  // within milliseconds; five seconds without one mean its run has stopped, and a reload (the
  // file chosen again, the page retrying every 2 s) begins its own soon after.
  std::chrono::milliseconds quiet = std::chrono::seconds(5);
  // How long a chunk waits for chunk 0 of its upload to start when none is on its way.
  std::chrono::milliseconds beginning = std::chrono::seconds(5);
  // How long a chunk waits behind a chunk on its way that tells where it goes: a chunk of the
  // page's 50 MiB arrives within it at 1 MB/s. Whatever waits longer is refused and sent again.
  std::chrono::milliseconds behind = std::chrono::seconds(60);
  // How often a waiting chunk looks whether its client is still there.
  std::chrono::milliseconds look = std::chrono::seconds(1);
};

// The one upload in progress and the one just completed. One upload runs at a time, whatever its
// name: while one is in progress (see UploadTiming::quiet), a chunk of another is refused and
// changes nothing of it; once it has gone quiet, a chunk 0 begins another one, and the part file
// of the quiet one goes.
//
// Chunk 0 is written at the part file's start. A chunk whose chunks before it are all in is
// appended where they end, whatever their lengths; a chunk that comes before one of them is
// placed by its index (index × chunk 0's length), which holds only for chunks of one length
// (the last one may be shorter). The part file becomes the package, and the installation starts
// (UploadHooks::install), once every chunk is in and none is still being written. A chunk that
// contradicts what is known (a length other than its place's, an index outside the count) ends
// the upload: the part file is removed and the failure returned. Thread-safe: chunks of one
// upload arrive side by side.
class ChunkedUploads {
 public:
  using Clock = std::chrono::steady_clock;
  // Part files and the package in `dir`, reached through `env`; chunk 0 checks the package's
  // size against the free bytes of `dir`.
  ChunkedUploads(Env& env, std::string dir, std::string package, UploadTiming timing,
                 UploadHooks hooks);

  // Chunk `index` of `chunks` of the part file `name` (a PartFileName) begins to arrive. Chunk 0
  // begins an upload anew: the part file and the package are removed and the part file created
  // (0744 before the umask). A later chunk waits until it is known where it goes: behind chunk 0
  // or a chunk appended before it that are on their way (at most UploadTiming::behind); for a
  // chunk 0 that has not started, at most UploadTiming::beginning, after which it is refused as
  // its part file cannot be opened ("open <part> error"): its upload lost its beginning (a
  // restart of the daemon emptied /mnt/core, a failed chunk removed the part file). A wait ends
  // early when `clientGone` says so. Part files are opened without following a link and must be
  // regular files.
  Result<std::shared_ptr<ChunkWriter>, UploadFailure> Begin(
      const std::string& name, std::int64_t index, std::int64_t chunks,
      const std::function<bool()>& clientGone = {}) ZAN_EXCLUDES(mu_);
  // The writer's chunk has arrived whole. Begin decided what the chunk is; its end tells only
  // what could not be known before: its length, its writes' errors, whether it completes the
  // upload, and whether a run took the disks meanwhile (it is then refused and not counted).
  Result<ChunkEnd, UploadFailure> End(ChunkWriter& w) ZAN_EXCLUDES(mu_);
  // A whole package: refused while an upload is in progress; otherwise `save` runs holding the
  // install lock, and the quiet upload and the completed one are forgotten.
  UploadStatus SaveWhole(const std::function<UploadStatus()>& save) ZAN_EXCLUDES(mu_);
  // Whether an upload is in progress, so that a whole package would be refused.
  bool InProgress() ZAN_EXCLUDES(mu_);
  // Whether chunk `index` of `chunks` of the name would be a resend of the last chunk of the
  // upload just completed (which writes nothing). Changes nothing.
  bool IsResend(const std::string& name, std::int64_t index, std::int64_t chunks) ZAN_EXCLUDES(mu_);

 private:
  friend class ChunkWriter;
  struct Upload {
    // An upload whose chunk 0 begins now, into the part file `part`, with no chunk in.
    Upload(std::string name, std::uint64_t generation, std::int64_t chunks, Clock::time_point now,
           const Env::OpenedFile& part)
        : name(std::move(name)),
          generation(generation),
          chunks(chunks),
          sizes(static_cast<std::size_t>(chunks), -1),
          places(static_cast<std::size_t>(chunks), 0),
          lastEnd(now),
          dev(part.device),
          ino(part.inode) {}

    std::string name;
    std::uint64_t generation = 0;
    std::int64_t chunks = 0;
    std::vector<std::int64_t> sizes;  // by index: the length of the chunk that is in; -1 none
    std::vector<off_t> places;        // by index: where the chunk that is in lies
    std::int64_t inCount = 0;
    std::int64_t contiguous = 0;          // chunks 0 … contiguous−1 are in
    off_t appendAt = 0;                   // and end here
    std::set<std::int64_t> beyond;        // the indices in past them
    std::map<std::int64_t, int> writing;  // index -> writers on their way
    int writingCount = 0;
    bool appending = false;  // a chunk appended at appendAt is on its way
    Clock::time_point lastEnd;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  struct Completed {
    std::string name;
    std::int64_t chunks = 0;
    std::vector<std::int64_t> sizes;
  };

  bool inProgress(Clock::time_point now) const ZAN_REQUIRES(mu_);
  void removePart(const std::string& name);
  // Ends the active upload for a contradiction or a write error: its part file removed.
  UploadFailure endUpload(std::string message, Error err) ZAN_REQUIRES(mu_);
  UploadFailure refusedBeginning(const std::string& name);
  // Counts the writer's chunk as in, or (undo) takes it out again.
  void commit(Upload& u, const ChunkWriter& w);
  void uncommit(Upload& u, const ChunkWriter& w);
  void leave(Upload& u, const ChunkWriter& w);
  void abandon(ChunkWriter& w) ZAN_EXCLUDES(mu_);
  std::string pathOf(const std::string& name) const { return dir_ + "/" + name; }

  Env& env_;
  const std::string dir_;
  const std::string package_;
  const UploadTiming timing_;
  const UploadHooks hooks_;
  mutable utils::Mutex mu_;
  utils::CondVar changed_;  // a chunk began, ended or was dropped (with mu_)
  std::optional<Upload> active_ ZAN_GUARDED_BY(mu_);  // begun and not completed
  std::optional<Completed> completed_ ZAN_GUARDED_BY(mu_);
  std::uint64_t nextGeneration_ ZAN_GUARDED_BY(mu_) = 1;
};

}  // namespace zan::service
