// The package upload's steps with their inputs as parameters: the form numbers, the percentage,
// the whole-file save and the chunk append with its memory of the last chunk of each part file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "utils/minGin/multipart.h"
#include "utils/utils/error.h"

namespace zan::service {

// "chunks" and "chunk": a signed decimal integer (an optional sign, then digits, nothing else,
// within 64 bits); anything else, the empty text included, counts as 0.
std::int64_t FormNumber(std::string_view text);

// The upload's share of the progress bar after chunk `chunk` of `chunks` (not 0):
// 20 + ((chunk × 100) ÷ chunks) ÷ 3, both divisions truncating, in 64 bits that wrap as two's
// complement where client numbers overflow them.
std::int64_t UploadPercent(std::int64_t chunk, std::int64_t chunks);

// True for chunk `chunk` of `chunks` being the last one (chunk = chunks - 1).
bool IsLastChunk(std::int64_t chunk, std::int64_t chunks);

// The part file's name from the client's file name: its last path component followed by
// ".part"; none for a component that is empty, "." or "..", or holds a NUL byte (its part file
// would be a dot file that "rm -rf /mnt/core/*" misses, or cut short at the system call).
std::expected<std::string, Error> PartFileName(std::string_view clientName);

// A failed step: the progress record's message and the error it carries.
struct UploadFailure {
  std::string message;
  Error error;
};
using UploadStatus = std::expected<void, UploadFailure>;

// Where each part file's last appended chunk began, so that the same chunk sent again (its
// answer lost, the browser retrying) replaces it instead of doubling its bytes. Any other order
// is appended as it comes. Not thread-safe: the caller serialises the chunks.
class ChunkLedger {
 public:
  // The offset at which chunk `index` is to be written into the opened part file whose status is
  // `st`: where that same chunk began when it was the last one appended to this very file (same
  // inode, not shorter since), else the file's end.
  off_t StartOf(const std::string& part, std::int64_t index, const struct stat& st) const;
  // Chunk `index` was written from `offset` into the file `st` describes.
  void Record(const std::string& part, std::int64_t index, off_t offset, const struct stat& st);
  // The part file is gone (removed, renamed or failed).
  void Forget(const std::string& part);

 private:
  struct Mark {
    std::string part;
    std::int64_t index;
    off_t offset;
    dev_t dev;
    ino_t ino;
  };
  // Abandoned uploads of other names leave marks behind; a few are enough for any browser.
  static constexpr std::size_t kMaxMarks = 16;
  std::vector<Mark> marks_;  // oldest first
};

// Step 6 of a whole-file upload: the target removed, then the uploaded file made the target
// (renamed when it lies on the target's file system, copied otherwise), with the mode a file
// created with 0666 gets. On failure the target is removed again; the failure says "no valid
// path found" with the save error.
UploadStatus SaveWholePackage(const minGin::FileHeader& file, const std::string& target);

// Steps 7.2 to 7.5 for one chunk: at chunk 0 the part file and `target` removed; the part file
// opened (created with 0744 before the umask by chunk 0 only, so that a later chunk whose part
// file is missing fails; "open <part> error"); the chunk written at the end
// of the part file, or over the same chunk's earlier copy (see ChunkLedger), renamed into place
// at chunk 0; a failure to read or write it removes the part file ("copy <part> error").
UploadStatus AppendChunk(const minGin::FileHeader& file, const std::string& part,
                         std::int64_t chunk, const std::string& target, ChunkLedger& ledger);

}  // namespace zan::service
