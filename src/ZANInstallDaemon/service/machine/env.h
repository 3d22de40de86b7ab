// What the services do to the machine, behind one small interface: the programs they run, the
// files and disks they read and write, the environment, the phase file, the lines printed on
// standard output, the pauses and the clock. The services' rules stay above it, so tests record the
// exact command lines, answer every read and make any step fail while the production rules run;
// SystemEnv is the machine itself.
//
// A thread whose CancelScope (utils/process.h) has been cancelled starts no program through an
// Env any more: the program running then is killed and every later one fails at once with
// utils::kAbandoned. The partitioning runner is abandoned this way, in tests as on the machine.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/utils/error.h"
#include "utils/utils/fd.h"
#include "utils/utils/process.h"

namespace zan::service {

// How long a program may run; none: as long as it takes.
using ToolLimit = std::optional<std::chrono::milliseconds>;

class Env {
 public:
  virtual ~Env() = default;

  // The one way a program runs: argv[0] is the program (a /bin/bash -c line is utils::ShellArgv's
  // argv). The run as it went, for a caller that judges it (exit status, time-out) itself; the
  // error when the program could not start.
  virtual Result<utils::ProcessRun> RunProcess(const std::vector<std::string>& argv,
                                               const utils::ProcessOptions& options) = 0;

  // The forms the services use, judged as utils/process.h judges its runners' programs.
  // A line for /bin/bash -c: its standard output in every case, the error on failure. With a
  // `limit`, the shell and what it started are killed when the line still runs at the limit,
  // which is then its failure.
  Outcome<std::string> Shell(const std::string& line, ToolLimit limit = std::nullopt);
  // A program without a shell: its standard output, or an empty text and the error; `limit` as
  // for Shell.
  Result<std::string> Run(const std::string& name, const std::vector<std::string>& args,
                          ToolLimit limit = std::nullopt);
  // A program without a shell whose standard output counts whatever its exit status: the output
  // in every case, the error on failure.
  Outcome<std::string> RunKeepOutput(const std::string& name, const std::vector<std::string>& args);
  // Unpacks an archive into a directory as the installer's files (utils::UnzipArgv).
  Status Unzip(const std::string& archive, const std::string& directory);
  // The processor's model name as /proc/cpuinfo gives it (utils::CpuModelFromText); "" when it
  // cannot be read.
  std::string CpuModel();

  virtual bool Exists(const std::string& path) = 0;
  // 0 when the path can be examined, otherwise the errno of the failure.
  virtual int StatErrno(const std::string& path) = 0;
  virtual Result<std::string> ReadFile(const std::string& path) = 0;
  // Exactly `size` bytes at `offset` of a file or a disk; a short read fails like a failed one.
  // An error from opening has the op "open".
  virtual Result<std::string> ReadAt(const std::string& path, std::uint64_t offset,
                                     std::size_t size) = 0;
  // The entry names of a directory, in byte order, without "." and "..".
  virtual Result<std::vector<std::string>> ReadDir(const std::string& path) = 0;
  // The target of a symbolic link, as stored.
  virtual Result<std::string> ReadLink(const std::string& path) = 0;
  // The absolute path with every link resolved.
  virtual Result<std::string> Resolve(const std::string& path) = 0;
  // Replaces the file's content, creating it with `mode` (before the umask).
  virtual Status WriteFile(const std::string& path, std::string_view data, mode_t mode) = 0;
  virtual Status ClearPaths(const std::string& path) = 0;
  virtual Status CopyFile(const std::string& source, const std::string& destination) = 0;
  // Removes a file; a failure is of no interest to any caller.
  virtual void Remove(const std::string& path) = 0;
  // Detaches the file system mounted on `target` (umount2 without flags: one in use stays).
  virtual Status Unmount(const std::string& target) = 0;
  // Removes the device-mapper device of this name through the control device (DM_DEV_REMOVE):
  // needs no LVM or cryptsetup tools; one that is open stays.
  virtual Status RemoveMapping(const std::string& name) = 0;

  virtual std::string GetEnv(const std::string& name) = 0;
  virtual Status SetEnv(const std::string& name, const std::string& value) = 0;
  // The running kernel's release; "" when it cannot be learnt.
  virtual std::string KernelRelease() = 0;

  virtual void SetState(std::string_view phase) = 0;
  // One line on standard output.
  virtual void Print(const std::string& line) = 0;
  virtual void Sleep(std::chrono::milliseconds duration) = 0;
  // The wall clock.
  virtual std::chrono::system_clock::time_point Now() = 0;

  // Files by directory descriptor: the package and its part files are reached through the
  // directory that holds them, so that a name another program swapped for a link, a FIFO or a
  // device is never followed, waited on or written. `shown` is the path the errors name.
  static constexpr int kWorkingDirectory = AT_FDCWD;  // as `dir`: `name` is a path
  struct OpenedFile {
    utils::UniqueFd fd;
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
  };
  // The directory, for the operations below; a link is not followed. The error's op is "open".
  virtual Result<utils::UniqueFd> OpenDirectory(const std::string& path) = 0;
  // `name` in `dir`, open for reading and writing; `flags` adds O_CREAT, O_TRUNC or O_EXCL
  // (created with `mode` before the umask). Regular files only: no link is followed, no FIFO
  // waited on, and anything else fails as EINVAL with the op "open".
  virtual Result<OpenedFile> OpenAt(int dir, const std::string& name, int flags, mode_t mode,
                                    const std::string& shown) = 0;
  // Every byte of `data` at `offset`; the error's op is "write".
  virtual Status WriteAt(int fd, std::string_view data, off_t offset, const std::string& shown) = 0;
  // Up to `size` bytes at `offset` into `buffer`: how many (0 past the end); the op is "read".
  virtual Result<std::size_t> ReadInto(int fd, char* buffer, std::size_t size, off_t offset,
                                       const std::string& shown) = 0;
  // The descriptor's offset, where a copy that writes through it begins; the op is "seek".
  virtual Status SeekTo(int fd, off_t offset, const std::string& shown) = 0;
  virtual Status RenameAt(int dir, const std::string& from, const std::string& to) = 0;
  virtual Status UnlinkAt(int dir, const std::string& name) = 0;
  // The bytes an unprivileged writer may still put into the directory's file system; -1 when
  // that cannot be told.
  virtual std::int64_t FreeBytes(const std::string& dir) = 0;
  // True when `dir` is the root of a mounted file system, not a directory of the one it lies in
  // (nor a link to a mount point).
  virtual bool IsMountPoint(const std::string& dir) = 0;
};

// The machine.
class SystemEnv final : public Env {
 public:
  Result<utils::ProcessRun> RunProcess(const std::vector<std::string>& argv,
                                       const utils::ProcessOptions& options) override;
  bool Exists(const std::string& path) override;
  int StatErrno(const std::string& path) override;
  Result<std::string> ReadFile(const std::string& path) override;
  Result<std::string> ReadAt(const std::string& path, std::uint64_t offset,
                             std::size_t size) override;
  Result<std::vector<std::string>> ReadDir(const std::string& path) override;
  Result<std::string> ReadLink(const std::string& path) override;
  Result<std::string> Resolve(const std::string& path) override;
  Status WriteFile(const std::string& path, std::string_view data, mode_t mode) override;
  Status ClearPaths(const std::string& path) override;
  Status CopyFile(const std::string& source, const std::string& destination) override;
  void Remove(const std::string& path) override;
  Status Unmount(const std::string& target) override;
  Status RemoveMapping(const std::string& name) override;
  std::string GetEnv(const std::string& name) override;
  Status SetEnv(const std::string& name, const std::string& value) override;
  std::string KernelRelease() override;
  void SetState(std::string_view phase) override;
  void Print(const std::string& line) override;
  void Sleep(std::chrono::milliseconds duration) override;
  std::chrono::system_clock::time_point Now() override;

  // Files by directory descriptor.
  Result<utils::UniqueFd> OpenDirectory(const std::string& path) override;
  Result<OpenedFile> OpenAt(int dir, const std::string& name, int flags, mode_t mode,
                            const std::string& shown) override;
  Status WriteAt(int fd, std::string_view data, off_t offset, const std::string& shown) override;
  Result<std::size_t> ReadInto(int fd, char* buffer, std::size_t size, off_t offset,
                               const std::string& shown) override;
  Status SeekTo(int fd, off_t offset, const std::string& shown) override;
  Status RenameAt(int dir, const std::string& from, const std::string& to) override;
  Status UnlinkAt(int dir, const std::string& name) override;
  std::int64_t FreeBytes(const std::string& dir) override;
  bool IsMountPoint(const std::string& dir) override;
};

// The one SystemEnv of the process.
Env& MachineEnv();

}  // namespace zan::service
