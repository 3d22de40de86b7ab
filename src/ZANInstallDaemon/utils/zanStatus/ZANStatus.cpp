#include "utils/zanStatus/ZANStatus.h"

#include <sys/types.h>

#include <cerrno>
#include <iostream>

#include "utils/utils/mutex.h"
#include "utils/utils/utils.h"

namespace zan::zanStatus {

namespace {

constexpr mode_t kMode = 0644;

// Writes the phase on the descriptor; with no open file the write fails the way a write on a
// closed file handle does.
Status WritePhase(const Result<utils::UniqueFd>& fd, const std::string& path,
                  std::string_view phase) {
  if (!fd) return Fail(Error::FromErrno(EINVAL));
  return utils::WriteAll(fd->get(), phase, path);
}

// Serialises every write of the state file, including the boot-image module's silent copy, so
// that the file never holds a mixture of two phases.
utils::Mutex& StateFileLock() {
  static utils::Mutex lock;
  return lock;
}

}  // namespace

void SetStateAt(const std::string& path, std::string_view phase, std::ostream& out) {
  utils::MutexLock lock(StateFileLock());
  const auto fd = utils::CreateForWrite(path, kMode);
  if (!fd) out << "打开错误\n" << fd.error().message() << '\n';
  out << "写入 " << phase << '\n';
  if (auto written = WritePhase(fd, path, phase); !written) {
    out << "错误\n" << written.error().message() << '\n';
  }
  out.flush();
}

void SetStateSilentAt(const std::string& path, std::string_view phase) {
  utils::MutexLock lock(StateFileLock());
  (void)WritePhase(utils::CreateForWrite(path, kMode), path, phase);
}

Result<std::string> GetStatusAt(const std::string& path) {
  auto fd = utils::OpenForRead(path);
  if (!fd) return Fail(fd.error());
  // A read error is ignored: what was read before it is used.
  return utils::TrimSpace(utils::ReadAll(fd->get(), path).value);
}

void SetState(std::string_view phase) { SetStateAt(std::string(kStateFile), phase, std::cout); }

Result<std::string> GetStatus() { return GetStatusAt(std::string(kStateFile)); }

}  // namespace zan::zanStatus
