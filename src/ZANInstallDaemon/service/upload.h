// The package upload's steps with their inputs as parameters: the form numbers, the percentage,
// the whole-file save, and the chunked uploads, each chunk written once, straight into its place
// in the part file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/minGin/multipart.h"
#include "utils/utils/error.h"
#include "utils/utils/fd.h"

namespace zan::service {

// "chunks" and "chunk": a signed decimal integer (an optional sign, then digits, nothing else,
// within 64 bits); anything else, the empty text included, counts as 0.
std::int64_t FormNumber(std::string_view text);

// The upload's share of the progress bar after chunk `chunk` of `chunks` (not 0):
// 20 + ((chunk × 100) ÷ chunks) ÷ 3, both divisions truncating, in 64 bits that wrap as two's
// complement where client numbers overflow them.
std::int64_t UploadPercent(std::int64_t chunk, std::int64_t chunks);

// The part file's name from the client's file name (as the form reader gives it, its last path
// component): that name followed by ".part"; none for a name that is empty (the client's ended in
// a slash), begins with a dot ("." and "..", and names whose part file would be a dot file that
// "rm -rf /mnt/core/*" misses), or holds a slash or a NUL byte.
Result<std::string> PartFileName(std::string_view clientName);

// True when `dir` is the root of a mounted file system (the core array on /mnt/core), not a
// directory of the file system it lies in (the installer's RAM root).
bool IsMountPoint(const std::string& dir);

// A failed step: the progress record's message and the error it carries.
struct UploadFailure {
  std::string message;
  Error error;
};
using UploadStatus = Result<void, UploadFailure>;

// A whole-file upload: the target removed, then the uploaded file made the target
// (renamed when it lies on the target's file system, copied otherwise), with the mode a file
// created with 0666 gets; the target is opened without following a link. On failure the target
// is removed again; the failure says "no valid path found" with the save error.
UploadStatus SaveWholePackage(const minGin::FileHeader& file, const std::string& target);

// A file part that is refused before any of it is written (the core not mounted, a chunk that
// cannot be placed): its bytes are only passed over.
class RefusedPart final : public minGin::PartSink {
 public:
  explicit RefusedPart(UploadFailure failure) : failure_(std::move(failure)) {}
  void Write(std::string_view) override {}
  void Close() override {}
  const UploadFailure& failure() const { return failure_; }

 private:
  UploadFailure failure_;
};

class ChunkedUploads;

// One chunk on its way into its place in the part file: index × chunk size, written from the
// request's bytes as they come, through a buffer. Nothing past the chunk's place is written.
// Dropped without End (the client went), it is simply not counted as in.
class ChunkWriter final : public minGin::PartSink {
 public:
  ~ChunkWriter() override;
  void Write(std::string_view data) override;
  void Close() override;
  // The same for a part the form held (its numbers came after it): copied to the chunk's place.
  void CopyFrom(const minGin::FileHeader& file);

  std::int64_t index() const { return index_; }
  std::int64_t chunks() const { return chunks_; }
  // A chunk of the upload that just completed, sent again: counted, never written.
  bool resend() const { return resend_; }

 private:
  friend class ChunkedUploads;
  ChunkWriter() = default;
  void writeOut(std::string_view bytes);

  ChunkedUploads* book_ = nullptr;
  std::string name_;  // the part file's name in the book's directory
  std::string path_;  // and its path, for messages
  std::int64_t index_ = 0;
  std::int64_t chunks_ = 0;
  std::uint64_t generation_ = 0;  // of the upload it belongs to
  bool resend_ = false;
  utils::UniqueFd fd_;
  off_t place_ = 0;
  std::int64_t room_ = -1;      // the bytes its place holds; -1 unbounded (chunk 0)
  std::int64_t length_ = 0;     // bytes received
  std::int64_t written_ = 0;    // bytes written at place_
  std::string pending_;         // received, not yet written
  std::optional<Error> error_;  // the first write error
  bool ended_ = false;
};

// What End made of a chunk that arrived whole.
enum class ChunkEnd {
  kStored,    // in its place; chunks are missing still
  kComplete,  // the last missing one: the part file is the package, the installation started
  kResent,    // a chunk of the upload just completed, sent again with its length: nothing changed
  kStale,     // of an upload that chunk 0 has begun again since: not part of the new one
};

// The chunked uploads in progress, one per part file, and the one just completed. Each chunk is
// written into its place (index × chunk size, the chunk size being chunk 0's length) while it
// arrives; the part file becomes the package, and `complete` is called, once every chunk
// 0 … chunks−1 is in and none is still being written. A chunk that contradicts what is known
// (another count, a length other than the chunk size, an index outside the count) ends the upload:
// the part file is removed and the failure returned. Thread-safe: chunks of one upload arrive
// side by side.
class ChunkedUploads {
 public:
  // `dir` holds the part files and `package`; a chunk other than 0 that finds its upload not begun
  // waits up to `beginningWait` for chunk 0 to start before it is refused.
  ChunkedUploads(std::string dir, std::string package, std::chrono::milliseconds beginningWait,
                 std::function<void()> complete);

  // Chunk `index` of `chunks` of the part file `name` (a PartFileName) begins to arrive. Chunk 0
  // begins the upload anew: the part file and the package are removed and the part file created
  // (0744 before the umask). A later chunk waits until chunk 0 is in, which gives its place; while
  // no chunk 0 is on its way it waits at most the beginning wait and is then refused as its part
  // file cannot be opened ("open <part> error"): its upload lost its beginning (a restart of the
  // daemon emptied /mnt/core, a failed chunk removed the part file). Part files are opened without
  // following a link and must be regular files.
  Result<std::shared_ptr<ChunkWriter>, UploadFailure> Begin(const std::string& name,
                                                            std::int64_t index,
                                                            std::int64_t chunks);
  // The writer's chunk has arrived whole.
  Result<ChunkEnd, UploadFailure> End(ChunkWriter& w);
  // The package was replaced otherwise: no chunk counts as a resend of the last completion.
  void ForgetCompleted();
  // Whether chunk `index` of `chunks` of the name would be a resend of the last chunk of the
  // upload just completed (which writes nothing). Changes nothing.
  bool IsResend(const std::string& name, std::int64_t index, std::int64_t chunks);

 private:
  friend class ChunkWriter;
  struct Upload {
    std::string name;
    std::uint64_t generation = 0;
    std::int64_t chunks = 0;
    std::int64_t chunkSize = -1;  // chunk 0's length, once it is in
    std::int64_t lastSize = -1;   // the last chunk's, once it is in
    std::vector<bool> in;         // by index
    std::int64_t inCount = 0;
    std::map<std::int64_t, int> writing;  // index -> writers on their way
    int writingCount = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    bool completed = false;  // the part file became the package
  };

  Upload* find(const std::string& name);
  void erase(const std::string& name);
  // Ends the upload `u` for a contradiction or a write error: its part file removed.
  UploadFailure endUpload(Upload& u, std::string format, Error err);
  // When every chunk is in and none is being written: renames and marks it completed.
  bool completeIfDone(Upload& u);
  UploadFailure refusedBeginning(const std::string& name);
  void abandon(ChunkWriter& w);
  std::string pathOf(const std::string& name) const { return dir_ + "/" + name; }

  const std::string dir_;
  const std::string package_;
  const std::chrono::milliseconds beginningWait_;
  const std::function<void()> complete_;
  std::mutex mu_;                    // guards uploads_ and nextGeneration_
  std::condition_variable changed_;  // a chunk began, ended or was dropped
  std::vector<Upload> uploads_;      // oldest first
  std::uint64_t nextGeneration_ = 1;
};

}  // namespace zan::service
