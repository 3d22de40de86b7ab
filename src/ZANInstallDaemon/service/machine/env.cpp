#include "service/machine/env.h"

#include <fcntl.h>
#include <linux/dm-ioctl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <thread>

#include "utils/utils/fd.h"
#include "utils/utils/file.h"
#include "utils/utils/text.h"
#include "utils/utils/utils.h"
#include "utils/zanStatus/ZANStatus.h"

namespace zan::service {

Outcome<std::string> Env::Shell(const std::string& line, ToolLimit limit) {
  return utils::Judge(RunProcess(utils::ShellArgv(line), {.timeout = limit, .mergeOutput = false}),
                      utils::ShellPolicy(limit));
}

Result<std::string> Env::Run(const std::string& name, const std::vector<std::string>& args,
                             ToolLimit limit) {
  auto judged = utils::Judge(
      RunProcess(utils::CommandArgv(name, args), {.timeout = limit, .mergeOutput = false}),
      utils::CommandPolicy(limit));
  if (judged.err) return Fail(std::move(*judged.err));
  return std::move(judged.value);
}

Outcome<std::string> Env::RunKeepOutput(const std::string& name,
                                        const std::vector<std::string>& args) {
  return utils::Judge(RunProcess(utils::CommandArgv(name, args), {}), utils::KeepOutputPolicy());
}

Status Env::Unzip(const std::string& archive, const std::string& directory) {
  auto argv = utils::UnzipArgv(archive, directory);
  if (!argv) return Fail(argv.error());
  auto unpacked = Run(argv->front(), {argv->begin() + 1, argv->end()});
  if (!unpacked) return Fail(unpacked.error());
  return {};
}

std::string Env::CpuModel() {
  auto text = ReadFile(utils::kCpuInfoPath);
  return text ? utils::CpuModelFromText(*text) : "";
}

Result<utils::ProcessRun> SystemEnv::RunProcess(const std::vector<std::string>& argv,
                                                const utils::ProcessOptions& options) {
  return utils::RunProcess(argv, options);
}

bool SystemEnv::Exists(const std::string& path) { return utils::Exists(path); }

int SystemEnv::StatErrno(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

Result<std::string> SystemEnv::ReadFile(const std::string& path) {
  return utils::ReadContent(path);
}

Result<std::string> SystemEnv::ReadAt(const std::string& path, std::uint64_t offset,
                                      std::size_t size) {
  constexpr auto kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  if (size > kMaxOffset || offset > kMaxOffset - size) {
    return Fail(Error::FromErrno("read", path, EINVAL));
  }
  auto fd = utils::OpenForRead(path);
  if (!fd) return Fail(fd.error());
  std::string bytes(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n =
        ::pread(fd->get(), bytes.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read", path, errno));
    }
    if (n == 0) return Fail("read " + path + ": unexpected EOF");
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

// Sorted by name, so that the arrays are stopped in the same order on every machine.
Result<std::vector<std::string>> SystemEnv::ReadDir(const std::string& path) {
  return utils::ReadDir(path);
}

Result<std::string> SystemEnv::ReadLink(const std::string& path) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(path, ec);
  if (ec) return Fail(Error::FromErrno("readlink", path, ec.value()));
  return target.string();
}

Result<std::string> SystemEnv::Resolve(const std::string& path) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(path, ec);
  if (ec) return Fail(Error::FromErrno("lstat", path, ec.value()));
  return resolved.string();
}

Status SystemEnv::WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  return utils::WriteFile(path, data, mode);
}

Status SystemEnv::ClearPaths(const std::string& path) { return utils::ClearPaths(path); }

Status SystemEnv::CopyFile(const std::string& source, const std::string& destination) {
  return utils::CopyFile(source, destination);
}

void SystemEnv::Remove(const std::string& path) { (void)::unlink(path.c_str()); }

Status SystemEnv::Unmount(const std::string& target) {
  if (!utils::SafeForSystem(target)) return Fail(Error::FromErrno("umount", target, EINVAL));
  if (::umount2(target.c_str(), 0) != 0) return Fail(Error::FromErrno("umount", target, errno));
  return {};
}

namespace {
constexpr const char* kMapperControl = "/dev/mapper/control";
}  // namespace

Status SystemEnv::RemoveMapping(const std::string& name) {
  // The name travels in a fixed field that must keep its terminating NUL.
  if (name.empty() || name.size() >= DM_NAME_LEN || !utils::SafeForSystem(name)) {
    return Fail(Error::FromErrno("remove mapping", name, EINVAL));
  }
  const int raw = ::open(kMapperControl, O_RDWR | O_CLOEXEC);
  if (raw < 0) return Fail(Error::FromErrno("open", kMapperControl, errno));
  const utils::UniqueFd control(raw);
  struct dm_ioctl io {};
  io.version[0] = DM_VERSION_MAJOR;
  io.version[1] = DM_VERSION_MINOR;
  io.version[2] = DM_VERSION_PATCHLEVEL;
  io.data_size = sizeof io;
  io.data_start = sizeof io;
  std::memcpy(io.name, name.data(), name.size());
  if (::ioctl(control.get(), DM_DEV_REMOVE, &io) != 0) {
    return Fail(Error::FromErrno("remove mapping", name, errno));
  }
  return {};
}

std::string SystemEnv::GetEnv(const std::string& name) { return utils::GetEnv(name); }

Status SystemEnv::SetEnv(const std::string& name, const std::string& value) {
  return utils::SetEnv(name, value);
}

std::string SystemEnv::KernelRelease() { return utils::GetRelease(); }

void SystemEnv::SetState(std::string_view phase) { zanStatus::SetState(phase); }

// One write per line, so that the lines of disks handled at once do not interleave.
void SystemEnv::Print(const std::string& line) {
  const std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

void SystemEnv::Sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

std::chrono::system_clock::time_point SystemEnv::Now() { return std::chrono::system_clock::now(); }

// --- files by directory descriptor ------------------------------------------------------------

namespace {
// What an open of something other than a regular file fails with.
constexpr int kNotRegular = EINVAL;
}  // namespace

Result<utils::UniqueFd> SystemEnv::OpenDirectory(const std::string& path) {
  utils::UniqueFd dir(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return Fail(Error::FromErrno("open", path, errno));
  return dir;
}

Result<Env::OpenedFile> SystemEnv::OpenAt(int dir, const std::string& name, int flags, mode_t mode,
                                          const std::string& shown) {
  if (!utils::SafeForSystem(name)) return Fail(Error::FromErrno("open", shown, EINVAL));
  OpenedFile file;
  file.fd = utils::UniqueFd(
      ::openat(dir, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | flags, mode));
  if (!file.fd.valid()) return Fail(Error::FromErrno("open", shown, errno));
  struct stat st {};
  if (::fstat(file.fd.get(), &st) != 0) return Fail(Error::FromErrno("stat", shown, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error::FromErrno("open", shown, kNotRegular));
  file.device = st.st_dev;
  file.inode = st.st_ino;
  file.mode = st.st_mode;
  return file;
}

Status SystemEnv::WriteAt(int fd, std::string_view data, off_t offset, const std::string& shown) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("write", shown, errno));
    }
    offset += n;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::size_t> SystemEnv::ReadInto(int fd, char* buffer, std::size_t size, off_t offset,
                                        const std::string& shown) {
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, size, offset);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Fail(Error::FromErrno("read", shown, errno));
  }
}

Status SystemEnv::SeekTo(int fd, off_t offset, const std::string& shown) {
  if (::lseek(fd, offset, SEEK_SET) < 0) return Fail(Error::FromErrno("seek", shown, errno));
  return {};
}

Status SystemEnv::RenameAt(int dir, const std::string& from, const std::string& to) {
  if (!utils::SafeForSystem(from) || !utils::SafeForSystem(to)) {
    return Fail(Error::FromErrno("rename", from, EINVAL));
  }
  if (::renameat(dir, from.c_str(), dir, to.c_str()) != 0) {
    return Fail(Error::FromErrno("rename", from, errno));
  }
  return {};
}

Status SystemEnv::UnlinkAt(int dir, const std::string& name) {
  if (!utils::SafeForSystem(name)) return Fail(Error::FromErrno("remove", name, EINVAL));
  if (::unlinkat(dir, name.c_str(), 0) != 0) return Fail(Error::FromErrno("remove", name, errno));
  return {};
}

std::int64_t SystemEnv::FreeBytes(const std::string& dir) {
  struct statvfs fs {};
  if (!utils::SafeForSystem(dir) || ::statvfs(dir.c_str(), &fs) != 0) return -1;
  return static_cast<std::int64_t>(fs.f_bavail) * static_cast<std::int64_t>(fs.f_frsize);
}

bool SystemEnv::IsMountPoint(const std::string& dir) {
  if (!utils::SafeForSystem(dir)) return false;
  struct statx here {};
  if (::statx(AT_FDCWD, dir.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &here) != 0 ||
      !S_ISDIR(here.stx_mode)) {
    return false;
  }
  // The kernel says so itself since 5.8, bind mounts of a directory included.
  if ((here.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (here.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  struct stat self {
  }, parent{};
  if (::stat(dir.c_str(), &self) != 0 || ::stat((dir + "/..").c_str(), &parent) != 0) return false;
  return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

Env& MachineEnv() {
  static SystemEnv env;
  return env;
}

}  // namespace zan::service
