#include "utils/minGin/multipart.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "utils/minGin/http.h"
#include "utils/utils/file.h"
#include "utils/utils/text.h"

namespace zan::minGin {

namespace {

using utils::WriteAll;

// A browser form carries a handful of parts (the package upload: the file and two numbers);
// common servers stop at a thousand. The bound also bounds the temporary files of one form.
constexpr std::size_t kMaxParts = 1000;
// What each part costs beside its bytes: its entry in the form, its header map and data record,
// and the allocator's overhead on each; counted against the memory limit.
constexpr std::int64_t kPartBookkeeping = 512;
// The header block of one part; a browser writes about 150 bytes.
constexpr std::size_t kMaxPartHeaderBytes = 8 << 10;
// The longest boundary RFC 2046 allows.
constexpr std::size_t kMaxBoundary = 70;
// In-memory parts grow in blocks that double from the first to the largest size, so a small
// part reserves little and a large one is never copied to grow.
constexpr std::size_t kFirstBlock = 4 << 10;
constexpr std::size_t kLargestBlock = 1 << 20;
// A spilled part is written in pieces of this size, whatever sizes the connection reads in: a
// write per read of a small connection buffer made an upload a third slower.
constexpr std::size_t kSpillBuffer = 256 << 10;
constexpr std::size_t kCopyChunk = 1 << 30;        // bytes per copy_file_range/sendfile call
constexpr std::size_t kReadWriteBuffer = 1 << 20;  // the last-resort copy loop
constexpr const char* kTempPattern = "/multipart-XXXXXX";
constexpr std::string_view kFormData = "multipart/form-data";

constexpr const char* kNotMultipart = "http: request Content-Type isn't multipart/form-data";
constexpr const char* kNoBoundary = "multipart: the Content-Type names no usable boundary";
constexpr const char* kTooLarge = "multipart: message too large";
constexpr const char* kTooManyParts = "multipart: too many parts";
constexpr const char* kHeaderTooLarge = "multipart: part header too large";
constexpr const char* kMalformed = "multipart: malformed form data";
constexpr const char* kTruncatedForm = "multipart: the form ends before its closing boundary";

// The last path component, as file names of clients may carry their directories along; a name
// that ends in a slash ("dir/", "/") names a directory and has none, so no name holds a slash.
std::string LastComponent(std::string_view name) { return std::string(utils::LastElement(name)); }

// The characters RFC 2046 allows in a boundary (a space only inside).
bool IsBoundaryChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

using Params = std::vector<std::pair<std::string, std::string>>;

// The parameters after a media type or disposition type (`; key=value` or `; key="quoted"`),
// keys lower-case; nullopt when malformed or a key repeats.
std::optional<Params> ParseParams(std::string_view s) {
  Params out;
  auto skipSpace = [&] {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  };
  while (true) {
    skipSpace();
    if (s.empty()) return out;
    if (s.front() != ';') return std::nullopt;
    s.remove_prefix(1);
    skipSpace();
    if (s.empty()) return out;  // a trailing ";" is common and harmless
    std::string key;
    while (!s.empty() && IsTokenChar(s.front())) {
      key.push_back(Lower(s.front()));
      s.remove_prefix(1);
    }
    if (key.empty() || s.empty() || s.front() != '=') return std::nullopt;
    s.remove_prefix(1);
    std::string value;
    if (!s.empty() && s.front() == '"') {
      s.remove_prefix(1);
      while (true) {
        if (s.empty()) return std::nullopt;
        const char c = s.front();
        s.remove_prefix(1);
        if (c == '"') break;
        if (c == '\\') {
          if (s.empty()) return std::nullopt;
          value.push_back(s.front());
          s.remove_prefix(1);
        } else {
          value.push_back(c);
        }
      }
    } else {
      while (!s.empty() && IsTokenChar(s.front())) {
        value.push_back(s.front());
        s.remove_prefix(1);
      }
      if (value.empty()) return std::nullopt;
    }
    for (const auto& [k, v] : out) {
      if (k == key) return std::nullopt;
    }
    out.emplace_back(std::move(key), std::move(value));
  }
}

const std::string* Param(const Params& params, std::string_view key) {
  for (const auto& [k, v] : params) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Copy strategies from the fastest down; each later one works where the earlier is refused.
enum class CopyMode { kCopyFileRange, kSendfile, kReadWrite };

bool Refused(int err) {
  return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF;
}

}  // namespace

struct PartData {
  std::vector<std::string> blocks;  // in memory, or
  // The spilled part's file; cleared by MoveTo once the file is another's. Mutable because the
  // form's parts are shared as const and only the request's own thread moves one.
  mutable std::string tempPath;
  mutable bool moved = false;

  PartData() = default;
  PartData(const PartData&) = delete;
  PartData& operator=(const PartData&) = delete;
  ~PartData() {
    if (!tempPath.empty()) ::unlink(tempPath.c_str());
  }
};

Result<std::string> FormBoundary(std::string_view contentType) {
  const std::size_t semi = contentType.find(';');
  if (MediaType(contentType) != kFormData) return zan::Fail(kNotMultipart);
  if (semi == std::string_view::npos) return zan::Fail(kNoBoundary);
  auto params = ParseParams(contentType.substr(semi));
  const std::string* boundary = params ? Param(*params, "boundary") : nullptr;
  if (boundary == nullptr || boundary->empty() || boundary->size() > kMaxBoundary ||
      boundary->back() == ' ' || !std::all_of(boundary->begin(), boundary->end(), IsBoundaryChar)) {
    return zan::Fail(kNoBoundary);
  }
  return *boundary;
}

Result<UploadedFile> FileHeader::Open() const {
  if (Sink != nullptr) return zan::Fail("multipart: file part went to its route's sink");
  if (data == nullptr) return zan::Fail("multipart: file part holds no data");
  if (data->moved) return zan::Fail("multipart: file part was moved to its destination");
  UploadedFile f;
  f.data_ = data;
  if (!data->tempPath.empty()) {
    auto fd = utils::OpenForRead(data->tempPath);
    if (!fd) return Fail(fd.error());
    f.fd_ = std::move(*fd);
  }
  return f;
}

Result<bool> FileHeader::MoveTo(const std::string& dst, mode_t mode) const {
  if (data == nullptr || data->moved || data->tempPath.empty()) return false;
  const std::string& from = data->tempPath;
  // Changed through a descriptor of the file itself: a name is never followed to another file.
  utils::UniqueFd self(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!self.valid()) return Fail(Error::FromErrno("open", from, errno));
  if (::fchmod(self.get(), mode) != 0) return Fail(Error::FromErrno("chmod", from, errno));
  if (::rename(from.c_str(), dst.c_str()) != 0) {
    if (errno == EXDEV) return false;
    return Fail(Error::FromErrno("rename", dst, errno));
  }
  data->moved = true;
  data->tempPath.clear();
  return true;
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
      if (n < 0 && errno != EINTR) return Fail(Error::FromErrno("read", data_->tempPath, errno));
      if (n > 0) {
        if (auto w =
                WriteAll(fd, std::string_view(buffer.data(), static_cast<std::size_t>(n)), dstName);
            !w) {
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
      return Fail(Error::FromErrno("write", dstName, errno));
    }
  }
}

const FileHeader* MultipartForm::File(std::string_view name) const {
  for (const auto& [k, f] : files) {
    if (k == name) return &f;
  }
  return nullptr;
}

// The part being read.
struct FormReader::Part {
  std::string key;
  std::optional<std::string> filename;  // absent: a text field
  std::string value;
  std::shared_ptr<PartData> data;
  std::shared_ptr<PartSink> sink;  // set: the bytes go there, not to `data`
  utils::UniqueFd fd;              // the spilled part's file while it is written
  std::string unwritten;           // of a spilled part, up to kSpillBuffer
  std::int64_t size = 0;
  std::multimap<std::string, std::string> headers;
};

FormReader::FormReader(std::string boundary, FormLimits limits)
    : delimiter_("\r\n--" + boundary),
      limits_(std::move(limits)),
      // The first delimiter may open the body without a line break before it.
      buf_("\r\n"),
      form_(std::make_shared<MultipartForm>()) {}

FormReader::~FormReader() = default;

FormOutcome FormReader::Parse(std::string_view body, std::string boundary, FormLimits limits) {
  FormReader r(std::move(boundary), std::move(limits));
  r.Feed(body);
  return r.Finish();
}

void FormReader::Fail(Error err) {
  if (!err_) err_ = std::move(err);
  state_ = State::kFailed;
  cur_.reset();  // a part cut off is not part of the form
  std::string().swap(buf_);
}

void FormReader::Feed(std::string_view data) {
  if (state_ == State::kFailed || state_ == State::kEpilogue) return;
  // The bulk of a part is searched where it lies and handed on without a copy; only the seam
  // between the kept tail and the new bytes is looked at apart, once the new bytes are long
  // enough to finish any delimiter begun in the tail.
  if (state_ == State::kBody && buf_.size() < delimiter_.size() &&
      data.size() >= delimiter_.size()) {
    char seam[2 * (kMaxBoundary + 4)];
    const std::size_t more = delimiter_.size() - 1;
    std::memcpy(seam, buf_.data(), buf_.size());
    std::memcpy(seam + buf_.size(), data.data(), more);
    if (::memmem(seam, buf_.size() + more, delimiter_.data(), delimiter_.size()) == nullptr) {
      // No delimiter begins in the kept tail: it is data.
      if (auto s = Data(buf_); !s) return Fail(s.error());
      buf_.clear();
      const void* found = ::memmem(data.data(), data.size(), delimiter_.data(), delimiter_.size());
      if (found == nullptr) {
        const std::size_t safe = data.size() - delimiter_.size() + 1;
        if (auto s = Data(data.substr(0, safe)); !s) return Fail(s.error());
        buf_.assign(data.substr(safe));
        return;
      }
      const std::size_t at =
          static_cast<std::size_t>(static_cast<const char*>(found) - data.data());
      if (auto s = Data(data.substr(0, at)); !s) return Fail(s.error());
      if (auto s = EndPart(); !s) return Fail(s.error());
      data.remove_prefix(at + delimiter_.size());
      state_ = State::kAfterDelimiter;
    }
  }
  buf_.append(data);
  while (Step()) {
  }
}

// Takes what it can from buf_; false when more input is needed (or none is wanted).
bool FormReader::Step() {
  switch (state_) {
    case State::kPreamble:
    case State::kBody: {
      const void* found = ::memmem(buf_.data(), buf_.size(), delimiter_.data(), delimiter_.size());
      if (found == nullptr) {
        // Everything but a tail that could begin the delimiter is data (or preamble).
        const std::size_t safe =
            buf_.size() >= delimiter_.size() ? buf_.size() - delimiter_.size() + 1 : 0;
        if (safe == 0) return false;
        if (state_ == State::kBody) {
          if (auto s = Data(std::string_view(buf_).substr(0, safe)); !s) {
            Fail(s.error());
            return false;
          }
        }
        buf_.erase(0, safe);
        return false;
      }
      const std::size_t at =
          static_cast<std::size_t>(static_cast<const char*>(found) - buf_.data());
      if (state_ == State::kBody) {
        if (auto s = Data(std::string_view(buf_).substr(0, at)); !s) {
          Fail(s.error());
          return false;
        }
        if (auto s = EndPart(); !s) {
          Fail(s.error());
          return false;
        }
      }
      buf_.erase(0, at + delimiter_.size());
      state_ = State::kAfterDelimiter;
      return true;
    }
    case State::kAfterDelimiter: {
      if (buf_.size() < 2) return false;
      if (buf_.starts_with("--")) {  // the closing delimiter: what follows is epilogue
        state_ = State::kEpilogue;
        std::string().swap(buf_);
        return false;
      }
      // Transport padding may follow a delimiter before its line break.
      const std::size_t pad = buf_.find_first_not_of(" \t");
      if (pad == std::string::npos) {
        if (buf_.size() > kMaxPartHeaderBytes) Fail(Error(kMalformed));
        return false;
      }
      if (buf_.size() < pad + 2) return false;
      if (buf_.compare(pad, 2, "\r\n") != 0) {
        Fail(Error(kMalformed));
        return false;
      }
      buf_.erase(0, pad + 2);
      if (++parts_ > kMaxParts) {
        Fail(Error(kTooManyParts));
        return false;
      }
      headers_.clear();
      lastHeader_.clear();
      headerBytes_ = 0;
      state_ = State::kHeaders;
      return true;
    }
    case State::kHeaders: {
      const std::size_t eol = buf_.find("\r\n");
      if (eol == std::string::npos || headerBytes_ + eol > kMaxPartHeaderBytes) {
        if (headerBytes_ + buf_.size() > kMaxPartHeaderBytes) Fail(Error(kHeaderTooLarge));
        return false;
      }
      headerBytes_ += eol + 2;
      const std::string line = buf_.substr(0, eol);
      buf_.erase(0, eol + 2);
      auto s = line.empty() ? BeginPart() : HeaderLine(line);
      if (!s) {
        Fail(s.error());
        return false;
      }
      return true;
    }
    case State::kEpilogue:
    case State::kFailed:
      return false;
  }
  return false;
}

Status FormReader::HeaderLine(std::string_view line) {
  // A header holds no NUL byte; names taken from one could otherwise reach the file system cut.
  if (!utils::SafeForSystem(line)) return zan::Fail(kMalformed);
  if (line.front() == ' ' || line.front() == '\t') {  // an obsolete folded continuation
    if (lastHeader_.empty()) return zan::Fail(kMalformed);
    auto it = std::prev(headers_.upper_bound(lastHeader_));
    it->second += " ";
    it->second += TrimHeaderSpace(line);
    return {};
  }
  const std::size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos ||
      !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), IsTokenChar)) {
    return zan::Fail(kMalformed);
  }
  lastHeader_ = CanonicalHeaderKey(line.substr(0, colon));
  headers_.emplace(lastHeader_, std::string(TrimHeaderSpace(line.substr(colon + 1))));
  return {};
}

Status FormReader::BeginPart() {
  state_ = State::kBody;
  const auto disposition = headers_.find("Content-Disposition");
  if (disposition == headers_.end()) return {};  // not a form field: skipped
  const std::string& text = disposition->second;
  const std::size_t semi = text.find(';');
  std::string type(TrimHeaderSpace(std::string_view(text).substr(0, semi)));
  for (char& c : type) c = Lower(c);
  const auto params = semi == std::string::npos ? std::optional<Params>(Params{})
                                                : ParseParams(std::string_view(text).substr(semi));
  if (!params) return zan::Fail(kMalformed);
  const std::string* name = Param(*params, "name");
  if (type != "form-data" || name == nullptr || name->empty()) return {};  // skipped
  const std::string* filename = Param(*params, "filename");

  auto part = std::make_unique<Part>();
  part->key = *name;
  std::int64_t bytes = kPartBookkeeping + static_cast<std::int64_t>(name->size());
  if (filename != nullptr && !filename->empty()) {
    part->filename = *filename;
    part->data = std::make_shared<PartData>();
    part->headers = std::move(headers_);
    bytes += static_cast<std::int64_t>(filename->size() + headerBytes_);
  }
  if (auto s = Hold(bytes); !s) return s;
  if (part->filename && limits_.sink) {
    static const std::function<bool()> kStays = [] { return false; };
    part->sink = limits_.sink(form_->values, part->key, LastComponent(*part->filename),
                              limits_.clientGone ? limits_.clientGone : kStays);
    if (part->sink) part->data.reset();
  }
  cur_ = std::move(part);
  return {};
}

// Counts `bytes` more held in memory, or says they do not fit.
Status FormReader::Hold(std::int64_t bytes) {
  if (held_ + bytes > limits_.memory) return zan::Fail(kTooLarge);
  held_ += bytes;
  return {};
}

Status FormReader::Data(std::string_view data) {
  if (!cur_ || data.empty()) return {};
  Part& p = *cur_;
  p.size += static_cast<std::int64_t>(data.size());
  if (!p.filename) {
    const std::size_t before = p.value.capacity();
    if (p.value.size() + data.size() > before) {
      p.value.reserve(std::max(p.value.size() + data.size(), 2 * before));
      if (auto s = Hold(static_cast<std::int64_t>(p.value.capacity() - before)); !s) return s;
    }
    p.value.append(data);
    return {};
  }
  if (p.sink) {
    p.sink->Write(data);
    return {};
  }
  if (p.fd.valid()) return Spilled(data);
  auto& blocks = p.data->blocks;
  while (!data.empty()) {
    if (blocks.empty() || blocks.back().size() == blocks.back().capacity()) {
      const std::size_t size =
          blocks.empty() ? kFirstBlock : std::min(2 * blocks.back().capacity(), kLargestBlock);
      if (auto s = Hold(static_cast<std::int64_t>(size)); !s) {
        if (limits_.tempDir.empty()) return s;
        if (auto spilled = Spill(); !spilled) return spilled;
        return Spilled(data);
      }
      blocks.emplace_back();
      blocks.back().reserve(size);
      if (blocks.back().capacity() != size) {  // the library rounded up: count what it took
        held_ += static_cast<std::int64_t>(blocks.back().capacity() - size);
      }
    }
    const std::size_t n = std::min(data.size(), blocks.back().capacity() - blocks.back().size());
    blocks.back().append(data.substr(0, n));
    data.remove_prefix(n);
  }
  return {};
}

Status FormReader::Spill() {
  Part& p = *cur_;
  std::string path = limits_.tempDir + kTempPattern;
  utils::UniqueFd fd(::mkostemp(path.data(), O_CLOEXEC));
  if (!fd.valid()) return zan::Fail(Error::FromErrno("open", path, errno));
  p.data->tempPath = path;  // removed with the part from here on
  for (const std::string& block : p.data->blocks) {
    if (auto w = WriteAll(fd.get(), block, path); !w) return w;
    held_ -= static_cast<std::int64_t>(block.capacity());
  }
  std::vector<std::string>().swap(p.data->blocks);
  p.fd = std::move(fd);
  p.unwritten.reserve(kSpillBuffer);
  return {};
}

Status FormReader::Spilled(std::string_view data) {
  Part& p = *cur_;
  if (p.unwritten.size() + data.size() < kSpillBuffer) {
    p.unwritten.append(data);
    return {};
  }
  if (auto w = WriteAll(p.fd.get(), p.unwritten, p.data->tempPath); !w) return w;
  p.unwritten.clear();
  if (data.size() >= kSpillBuffer) return WriteAll(p.fd.get(), data, p.data->tempPath);
  p.unwritten.append(data);
  return {};
}

Status FormReader::EndPart() {
  if (!cur_) return {};
  Part& p = *cur_;
  if (p.fd.valid()) {
    if (auto w = WriteAll(p.fd.get(), p.unwritten, p.data->tempPath); !w) return w;
  }
  if (!p.filename) {
    form_->values.emplace_back(std::move(p.key), std::move(p.value));
  } else {
    if (p.sink) p.sink->Close();
    FileHeader h;
    h.Filename = LastComponent(*p.filename);
    h.Size = p.size;
    h.Header = std::move(p.headers);
    h.data = std::move(p.data);
    h.Sink = std::move(p.sink);
    form_->files.emplace_back(std::move(p.key), std::move(h));
  }
  cur_.reset();  // closes a spilled part's file; the file itself lives with the form
  return {};
}

std::size_t FormReader::MemoryHeld() const {
  std::size_t bytes = static_cast<std::size_t>(held_) + buf_.capacity();
  if (cur_) bytes += cur_->unwritten.capacity();
  return bytes;
}

std::size_t FormReader::MostHeld(const FormLimits& limits) {
  // The unparsed input is at most a part's header block, or the tail that may begin a delimiter.
  return static_cast<std::size_t>(limits.memory) + (limits.tempDir.empty() ? 0 : kSpillBuffer) +
         kMaxPartHeaderBytes + 2 * (kMaxBoundary + 4);
}

FormOutcome FormReader::Finish() {
  if (state_ != State::kEpilogue) Fail(Error(kTruncatedForm));
  std::string().swap(buf_);
  return {form_, err_};
}

}  // namespace zan::minGin
