// A multipart/form-data reader that parses the body as it arrives: text fields in memory, file
// parts in memory while the whole form stays within its memory limit, otherwise in temporary
// files that are removed when the last reference to the part goes (at the latest when the
// request ends, whichever way it ends).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/minGin/url.h"
#include "utils/utils/error.h"
#include "utils/utils/fd.h"

namespace zan::minGin {

// Bytes of one form held in memory by FormFile's default; file parts beyond go to files.
inline constexpr std::int64_t kMultipartMemory = 52428800;  // 50 MiB

// Where a file part's bytes go when the route places them itself (a chunk written straight into
// its place in a part file) instead of the form holding them in memory or a temporary file.
class PartSink {
 public:
  virtual ~PartSink() = default;
  // The part's next bytes, in order.
  virtual void Write(std::string_view data) = 0;
  // Every byte of the part has been given; not called for a part cut off, which is dropped.
  virtual void Close() = 0;
};

// Asked when file part `key` with the client's file name `filename` (its last element) begins,
// with the text fields read before it: where its bytes go, or nullptr for the form to hold them.
// A chooser that waits asks `clientGone` whether the request's client has left meanwhile.
using SinkChooser = std::function<std::shared_ptr<PartSink>(
    const Values& fields, const std::string& key, const std::string& filename,
    const std::function<bool()>& clientGone)>;

// How one form may be held.
struct FormLimits {
  // Every byte the form holds in memory: text fields, names, part headers, the bookkeeping of
  // each part and the reserved blocks of in-memory file parts.
  std::int64_t memory = kMultipartMemory;
  // Where file parts that do not fit go; "" keeps the form in memory or fails it. The part
  // being spilled is written through a buffer of 256 KiB beside the limit.
  std::string tempDir;
  // Unset: every file part is held by the form.
  SinkChooser sink = nullptr;
  // Set by the server for each request: whether its client has gone.
  std::function<bool()> clientGone = nullptr;
};

struct PartData;
class UploadedFile;

// An uploaded file part.
struct FileHeader {
  // The client's name, its last path component only: "" for a name that ends in a slash.
  std::string Filename;
  std::int64_t Size = 0;
  std::multimap<std::string, std::string> Header;  // the part's own headers, canonical names

  std::shared_ptr<const PartData> data;  // where the bytes are, or
  std::shared_ptr<PartSink> Sink;        // where they went (the form holds none of them)

  // Opens the part for reading; fails when the spilled part's temporary file is gone or was
  // moved away.
  Result<UploadedFile> Open() const;
  // Makes a spilled part's temporary file the file `dst` by rename, with exactly the permission
  // bits `mode` (no umask applies), replacing what `dst` named; the part can then no longer be
  // opened and nothing is removed for it at the end of the request. false, with nothing changed,
  // when the part is held in memory or `dst` is on another file system (copy it instead); the
  // chmod or rename error otherwise.
  Result<bool> MoveTo(const std::string& dst, mode_t mode) const;
};

// An opened part. Closed by its destructor.
class UploadedFile {
 public:
  // Copies every byte of the part to `fd`, from the descriptor's current offset (an O_APPEND
  // descriptor appends); errors name `dstName` or the part's temporary file.
  Status CopyTo(int fd, const std::string& dstName) const;

 private:
  friend struct FileHeader;
  std::shared_ptr<const PartData> data_;
  utils::UniqueFd fd_;  // the spilled part's file
};

class MultipartForm {
 public:
  Values values;  // text fields in arrival order
  std::vector<std::pair<std::string, FileHeader>> files;

  // The first file part called `name`, or nullptr.
  const FileHeader* File(std::string_view name) const;
};

// A form as far as it could be read: the parts before a failure stay usable (PostForm ignores
// parse errors); `err` says why the body could not be read to its closing boundary.
using FormOutcome = Outcome<std::shared_ptr<MultipartForm>>;

// The boundary of a multipart/form-data Content-Type; the error when the type is another one or
// names no boundary of 1 to 70 valid characters.
Result<std::string> FormBoundary(std::string_view contentType);

// Parses one form from the bytes of its body, fed in any pieces.
class FormReader {
 public:
  // `boundary` as FormBoundary returns it.
  FormReader(std::string boundary, FormLimits limits);
  ~FormReader();
  FormReader(const FormReader&) = delete;
  FormReader& operator=(const FormReader&) = delete;

  // The next bytes of the body; after the first error the rest is ignored.
  void Feed(std::string_view data);
  // The form once the body has ended; its error when the body broke the multipart rules, passed
  // a limit or ended before the closing boundary (a part cut off there is dropped).
  FormOutcome Finish();
  // Bytes the reader and its form hold in memory now: what the limit counts, the unparsed input
  // and the write buffer of a part being spilled.
  std::size_t MemoryHeld() const;
  // The most MemoryHeld() says within `limits`, beside the last piece of input fed.
  static std::size_t MostHeld(const FormLimits& limits);

  // Reads a whole body at once.
  static FormOutcome Parse(std::string_view body, std::string boundary, FormLimits limits);

 private:
  struct Part;
  enum class State { kPreamble, kAfterDelimiter, kHeaders, kBody, kEpilogue, kFailed };

  void Fail(Error err);
  bool Step();
  Status HeaderLine(std::string_view line);
  Status BeginPart();
  Status Data(std::string_view data);
  Status Hold(std::int64_t bytes);
  Status Spill();
  Status Spilled(std::string_view data);
  Status EndPart();

  std::string delimiter_;  // CR LF "--" boundary
  FormLimits limits_;
  State state_ = State::kPreamble;
  std::string buf_;  // bytes not yet parsed
  std::int64_t held_ = 0;
  std::size_t parts_ = 0;
  std::size_t headerBytes_ = 0;
  std::multimap<std::string, std::string> headers_;  // of the part being read
  std::string lastHeader_;
  std::unique_ptr<Part> cur_;  // null while a nameless part is skipped
  std::shared_ptr<MultipartForm> form_;
  std::optional<Error> err_;
};

}  // namespace zan::minGin
