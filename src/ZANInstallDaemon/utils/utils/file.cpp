#include "file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zan::utils {

namespace {

// Room for the first read when the size is unknown (pipes, /proc) or the file is empty; sysfs
// attributes report 4096 and hold a few bytes.
constexpr std::size_t kFirstRead = 4096;
constexpr std::size_t kMaxRead = 1 << 20;

}  // namespace

Result<UniqueFd> OpenForRead(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(Error::FromErrno("open", path, errno));
  return fd;
}

Result<UniqueFd> CreateForWrite(const std::string& path, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return Fail(Error::FromErrno("open", path, errno));
  return fd;
}

ssize_t ReadSome(int fd, char* buf, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

Status WriteAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("write", name, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Outcome<std::string> ReadAll(int fd, std::string_view name) {
  Outcome<std::string> out;
  std::string& text = out.value;
  struct stat st;
  std::size_t room = kFirstRead;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // One byte more than the size, so that the read that sees the end needs no larger buffer.
    room = std::min(static_cast<std::size_t>(st.st_size) + 1, kMaxRead);
  }
  for (;;) {
    const std::size_t old = text.size();
    ssize_t got = 0;
    // Unlike resize, this leaves the new room unwritten until the read fills it.
    text.resize_and_overwrite(old + room, [&](char* buf, std::size_t) {
      do {
        got = ::read(fd, buf + old, room);
      } while (got < 0 && errno == EINTR);
      return old + static_cast<std::size_t>(std::max<ssize_t>(got, 0));
    });
    if (got < 0) {
      out.err = Error::FromErrno("read", name, errno);
      return out;
    }
    if (got == 0) return out;
    // The room left over is used first; only a full buffer grows, by its own size.
    room = text.capacity() - text.size();
    if (room == 0) room = std::min(text.size(), kMaxRead);
  }
}

Result<std::string> ReadContent(const std::string& path) {
  auto fd = OpenForRead(path);
  if (!fd) return Fail(fd.error());
  auto read = ReadAll(fd->get(), path);
  if (read.err) return Fail(std::move(*read.err));
  return std::move(read.value);
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  auto fd = CreateForWrite(path, mode);
  if (!fd) return Fail(fd.error());
  auto written = WriteAll(fd->get(), data, path);
  // A full disk may show only at the close of some file systems.
  if (::close(fd->release()) != 0 && written) return Fail(Error::FromErrno("close", path, errno));
  return written;
}

}  // namespace zan::utils
