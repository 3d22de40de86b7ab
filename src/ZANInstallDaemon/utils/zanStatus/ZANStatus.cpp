#include "utils/zanStatus/ZANStatus.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "utils/utils/utils.h"

namespace zan::zanStatus {

namespace {

constexpr mode_t kMode = 0644;

// Opens for writing, creating or truncating; -1 and errno on failure.
int OpenForWrite(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kMode);
}

Status WriteAll(int fd, const std::string& path, std::string_view data) {
  // With no open file the write fails the way a write on a closed file handle does.
  if (fd < 0) return Fail(Error::FromErrno(EINVAL));
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::mutex& StateFileLock() {
  static std::mutex lock;
  return lock;
}

void SetStateAt(const std::string& path, std::string_view phase, std::ostream& out) {
  std::lock_guard lock(StateFileLock());
  const int fd = OpenForWrite(path);
  if (fd < 0) {
    out << "打开错误\n" << Error::FromErrno("open", path, errno).message() << '\n';
  }
  out << "写入 " << phase << '\n';
  if (auto written = WriteAll(fd, path, phase); !written) {
    out << "错误\n" << written.error().message() << '\n';
  }
  out.flush();
  if (fd >= 0) ::close(fd);
}

void SetStateSilentAt(const std::string& path, std::string_view phase) {
  std::lock_guard lock(StateFileLock());
  const int fd = OpenForWrite(path);
  (void)WriteAll(fd, path, phase);
  if (fd >= 0) ::close(fd);
}

Result<std::string> GetStatusAt(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open", path, errno));
  std::string content;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a read error is ignored: what was read is used
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return utils::TrimSpace(content);
}

void SetState(std::string_view phase) { SetStateAt(std::string(kStateFile), phase, std::cout); }

Result<std::string> GetStatus() { return GetStatusAt(std::string(kStateFile)); }

}  // namespace zan::zanStatus
