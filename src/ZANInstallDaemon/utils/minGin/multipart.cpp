#include "utils/minGin/multipart.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace zan::minGin {

namespace {

constexpr std::size_t kBlockSize = 1 << 20;          // memory parts grow in blocks, never by copying
constexpr std::int64_t kMaxValueBytes = 10 << 20;    // text fields of one form together
constexpr std::size_t kCopyChunk = 1 << 30;          // bytes per copy_file_range/sendfile call
constexpr std::size_t kReadWriteBuffer = 1 << 20;    // the last-resort copy loop
constexpr const char* kTempPattern = "/multipart-XXXXXX";
constexpr const char* kDefaultTempDir = "/tmp";
constexpr const char* kTooLarge = "multipart: message too large";

Status WriteAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::FromErrno("write", name, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The last path component, as file names of clients may carry their directories along.
std::string LastComponent(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  const std::size_t slash = name.rfind('/');
  if (slash != std::string_view::npos && name.size() > 1) name.remove_prefix(slash + 1);
  return std::string(name);
}

std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// Copy strategies from the fastest down; each later one works where the earlier is refused.
enum class CopyMode { kCopyFileRange, kSendfile, kReadWrite };

bool Refused(int err) {
  return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF;
}

}  // namespace

struct PartData {
  std::vector<std::string> blocks;  // in memory, or
  std::string tempPath;             // the spilled part's file

  PartData() = default;
  PartData(const PartData&) = delete;
  PartData& operator=(const PartData&) = delete;
  ~PartData() {
    if (!tempPath.empty()) ::unlink(tempPath.c_str());
  }
};

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  return (dir != nullptr && *dir != '\0') ? dir : kDefaultTempDir;
}

Result<UploadedFile> FileHeader::Open() const {
  if (data == nullptr) return Fail("multipart: file part holds no data");
  UploadedFile f;
  f.data_ = data;
  if (!data->tempPath.empty()) {
    f.fd_.Reset(::open(data->tempPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!f.fd_.valid()) return std::unexpected(Error::FromErrno("open", data->tempPath, errno));
  }
  return f;
}

Status UploadedFile::CopyTo(int fd, const std::string& dstName) const {
  if (!fd_.valid()) {
    for (const std::string& block : data_->blocks) {
      if (auto w = WriteAll(fd, block, dstName); !w) return w;
    }
    return {};
  }
  CopyMode mode = CopyMode::kCopyFileRange;
  loff_t offset = 0;
  std::string buffer;
  while (true) {
    ssize_t n = 0;
    if (mode == CopyMode::kCopyFileRange) {
      n = ::copy_file_range(fd_.get(), &offset, fd, nullptr, kCopyChunk, 0);
    } else if (mode == CopyMode::kSendfile) {
      n = ::sendfile(fd, fd_.get(), &offset, kCopyChunk);
    } else {
      buffer.resize(kReadWriteBuffer);
      n = ::pread(fd_.get(), buffer.data(), buffer.size(), offset);
      if (n < 0 && errno != EINTR) return std::unexpected(Error::FromErrno("read", data_->tempPath, errno));
      if (n > 0) {
        if (auto w = WriteAll(fd, std::string_view(buffer.data(), static_cast<std::size_t>(n)), dstName); !w) {
          return w;
        }
        offset += n;
      }
    }
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      if (mode != CopyMode::kReadWrite && Refused(errno)) {
        mode = mode == CopyMode::kCopyFileRange ? CopyMode::kSendfile : CopyMode::kReadWrite;
        continue;
      }
      return std::unexpected(Error::FromErrno("write", dstName, errno));
    }
  }
}

const FileHeader* MultipartForm::File(std::string_view name) const {
  for (const auto& [k, f] : files) {
    if (k == name) return &f;
  }
  return nullptr;
}

struct FormBuilder::Current {
  std::string key;
  std::optional<std::string> filename;  // absent: a text field
  std::string contentType;
  std::string value;
  std::shared_ptr<PartData> data;
  utils::UniqueFd fd;
  std::int64_t size = 0;
};

FormBuilder::FormBuilder(std::int64_t memoryLimit, std::string tempDir)
    : memoryLimit_(memoryLimit), tempDir_(std::move(tempDir)), form_(std::make_shared<MultipartForm>()) {}

FormBuilder::~FormBuilder() = default;

Status FormBuilder::Piece(std::string_view key, const char* filename, const char* contentType,
                          std::string_view data, std::uint64_t offset) {
  const bool isFile = filename != nullptr && *filename != '\0';
  const bool sameStart = cur_ && cur_->size == 0 && cur_->key == key && cur_->filename.has_value() == isFile &&
                         (!isFile || *cur_->filename == filename);
  if (!cur_ || (offset == 0 && !sameStart)) {
    Close();
    cur_ = std::make_unique<Current>();
    cur_->key = std::string(key);
    if (isFile) {
      cur_->filename = filename;
      cur_->data = std::make_shared<PartData>();
    }
    if (contentType != nullptr) cur_->contentType = contentType;
  }
  return Append(data);
}

Status FormBuilder::Append(std::string_view data) {
  Current& c = *cur_;
  c.size += static_cast<std::int64_t>(data.size());
  if (!c.filename) {
    valueBytes_ += static_cast<std::int64_t>(data.size());
    if (valueBytes_ > kMaxValueBytes) return Fail(kTooLarge);
    c.value.append(data);
    return {};
  }
  if (!c.fd.valid() && memoryUsed_ + static_cast<std::int64_t>(data.size()) > memoryLimit_) {
    if (auto s = Spill(); !s) return s;
  }
  if (c.fd.valid()) return WriteAll(c.fd.get(), data, c.data->tempPath);
  memoryUsed_ += static_cast<std::int64_t>(data.size());
  auto& blocks = c.data->blocks;
  while (!data.empty()) {
    if (blocks.empty() || blocks.back().size() == kBlockSize) {
      blocks.emplace_back();
      blocks.back().reserve(kBlockSize);
    }
    const std::size_t n = std::min(data.size(), kBlockSize - blocks.back().size());
    blocks.back().append(data.substr(0, n));
    data.remove_prefix(n);
  }
  return {};
}

Status FormBuilder::Spill() {
  Current& c = *cur_;
  std::string path = tempDir_ + kTempPattern;
  utils::UniqueFd fd(::mkostemp(path.data(), O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(Error::FromErrno("open", path, errno));
  c.data->tempPath = path;  // removed with the part from here on
  for (const std::string& block : c.data->blocks) {
    if (auto w = WriteAll(fd.get(), block, path); !w) return w;
    memoryUsed_ -= static_cast<std::int64_t>(block.size());
  }
  c.data->blocks.clear();
  c.data->blocks.shrink_to_fit();
  c.fd = std::move(fd);
  return {};
}

void FormBuilder::Close() {
  if (!cur_) return;
  Current& c = *cur_;
  if (!c.filename) {
    form_->values.emplace_back(std::move(c.key), std::move(c.value));
  } else {
    FileHeader h;
    h.Filename = LastComponent(*c.filename);
    h.Size = c.size;
    h.Header.emplace("Content-Disposition", "form-data; name=" + Quoted(c.key) + "; filename=" + Quoted(*c.filename));
    if (!c.contentType.empty()) h.Header.emplace("Content-Type", c.contentType);
    h.data = c.data;
    form_->files.emplace_back(std::move(c.key), std::move(h));
  }
  cur_.reset();
}

void FormBuilder::Failed(Error err) {
  if (!form_->err) form_->err = std::move(err);
}

std::shared_ptr<MultipartForm> FormBuilder::Finish() {
  Close();
  return form_;
}

}  // namespace zan::minGin
