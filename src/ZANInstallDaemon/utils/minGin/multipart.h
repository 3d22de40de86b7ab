// A multipart form as it is parsed while the body arrives: text fields in memory, file parts in
// memory while all file data of the form stays within the memory limit, otherwise in temporary
// files that are removed when the last reference to the part goes (at the latest when the
// request ends).
#pragma once

#include <cstdint>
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

struct PartData;
class UploadedFile;

// An uploaded file part.
struct FileHeader {
  std::string Filename;  // the client's name, its last path component only
  std::int64_t Size = 0;
  std::multimap<std::string, std::string> Header;  // the part's own headers

  std::shared_ptr<const PartData> data;  // where the bytes are

  // Opens the part for reading; the temporary file of a spilled part must still exist.
  Result<UploadedFile> Open() const;
};

// An opened part. Closed by its destructor.
class UploadedFile {
 public:
  // Copies every byte of the part to `fd`, starting at the descriptor's current offset (an
  // O_APPEND descriptor appends). `dstName` names the destination in error texts.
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
  std::optional<Error> err;  // why the form could not be read to its end

  // The first file part called `name`, or nullptr.
  const FileHeader* File(std::string_view name) const;
};

// Collects the pieces of parts that the multipart parser reports, in order.
class FormBuilder {
 public:
  // `memoryLimit`: file bytes of the whole form kept in memory; `tempDir`: where spilled parts go.
  FormBuilder(std::int64_t memoryLimit, std::string tempDir);
  ~FormBuilder();
  FormBuilder(const FormBuilder&) = delete;
  FormBuilder& operator=(const FormBuilder&) = delete;

  // One piece of a part; a piece at offset 0 starts the next part (the parser may announce a
  // part with an empty piece before its first bytes). `filename` null: a text field.
  Status Piece(std::string_view key, const char* filename, const char* contentType, std::string_view data,
               std::uint64_t offset);
  // Records why reading stopped; the first reason is kept.
  void Failed(Error err);
  std::shared_ptr<MultipartForm> Finish();

 private:
  struct Current;
  Status Append(std::string_view data);
  Status Spill();
  void Close();

  std::int64_t memoryLimit_;
  std::int64_t memoryUsed_ = 0;
  std::int64_t valueBytes_ = 0;
  std::string tempDir_;
  std::shared_ptr<MultipartForm> form_;
  std::unique_ptr<Current> cur_;
};

// $TMPDIR, or /tmp when it is unset or empty.
std::string TempDir();

}  // namespace zan::minGin
