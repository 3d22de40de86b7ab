// What disk preparation and installation do to the machine, behind one small interface: the
// programs they run, the files they touch, the environment, the phase file, the lines printed on
// standard output and the pauses. The pipeline's logic stays pure above it, so tests record the
// exact command lines and make any step fail; SystemEnv is the machine itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/installModel.h"
#include "utils/utils/error.h"

namespace zan::service {

// What the partition check finds on one disk.
struct LayoutCheck {
  std::int8_t needPartition = 0;  // 1: the layout can be kept
  std::int64_t detectedCoreSize = 0;
};

// How long a program may run; none: as long as it takes.
using ToolLimit = std::optional<std::chrono::milliseconds>;

class Env {
 public:
  virtual ~Env() = default;

  // A line for /bin/bash -c: its standard output in every case, the error on failure. With a
  // `limit`, the shell and what it started are killed when the line still runs at the limit,
  // which is then its failure.
  virtual Outcome<std::string> Shell(const std::string& line, ToolLimit limit = std::nullopt) = 0;
  // A program without a shell: its standard output, or an empty text and the error; `limit` as
  // for Shell.
  virtual Result<std::string> Run(const std::string& name, const std::vector<std::string>& args,
                                  ToolLimit limit = std::nullopt) = 0;

  virtual bool Exists(const std::string& path) = 0;
  // 0 when the path can be examined, otherwise the errno of the failure.
  virtual int StatErrno(const std::string& path) = 0;
  virtual Result<std::string> ReadFile(const std::string& path) = 0;
  // The entry names of a directory, in the directory's own order, without "." and "..".
  virtual Result<std::vector<std::string>> ReadDir(const std::string& path) = 0;
  virtual Status ClearPaths(const std::string& path) = 0;
  virtual Status CopyFile(const std::string& source, const std::string& destination) = 0;
  // Removes a file; a failure is of no interest to any caller.
  virtual void Remove(const std::string& path) = 0;
  virtual Status Unzip(const std::string& archive, const std::string& directory) = 0;

  virtual std::string GetEnv(const std::string& name) = 0;
  virtual Status SetEnv(const std::string& name, const std::string& value) = 0;
  virtual std::string CpuModel() = 0;

  // Zeroes GRUB's boot code in the disk's first sector, if it holds any.
  virtual void CloseGrub(const std::string& path) = 0;
  // Records the stored selection's bay names in /tmp/updateDisk.txt.
  virtual void WriteSelectionFile(const std::vector<model::DiskStatus>& disks) = 0;
  // The disks the enumeration reports, up to its first failure, together with that failure.
  virtual Outcome<std::vector<model::DiskStatus>> ListDisks() = 0;
  // The partition check of one disk under the forced core size.
  virtual LayoutCheck CheckLayout(const std::string& path, std::int64_t forceCoreSize) = 0;
  // The core size to partition the disk with under the forced core size.
  virtual std::int64_t EffectiveCoreSize(const model::DiskStatus& disk,
                                         std::int64_t forceCoreSize) = 0;

  virtual void SetState(std::string_view phase) = 0;
  // One line on standard output.
  virtual void Print(const std::string& line) = 0;
  virtual void Sleep(std::chrono::milliseconds duration) = 0;
};

// The machine: the utilities, the disk enumeration and partition check, the phase file.
class SystemEnv final : public Env {
 public:
  Outcome<std::string> Shell(const std::string& line, ToolLimit limit = std::nullopt) override;
  Result<std::string> Run(const std::string& name, const std::vector<std::string>& args,
                          ToolLimit limit = std::nullopt) override;
  bool Exists(const std::string& path) override;
  int StatErrno(const std::string& path) override;
  Result<std::string> ReadFile(const std::string& path) override;
  Result<std::vector<std::string>> ReadDir(const std::string& path) override;
  Status ClearPaths(const std::string& path) override;
  Status CopyFile(const std::string& source, const std::string& destination) override;
  void Remove(const std::string& path) override;
  Status Unzip(const std::string& archive, const std::string& directory) override;
  std::string GetEnv(const std::string& name) override;
  Status SetEnv(const std::string& name, const std::string& value) override;
  std::string CpuModel() override;
  void CloseGrub(const std::string& path) override;
  void WriteSelectionFile(const std::vector<model::DiskStatus>& disks) override;
  Outcome<std::vector<model::DiskStatus>> ListDisks() override;
  LayoutCheck CheckLayout(const std::string& path, std::int64_t forceCoreSize) override;
  std::int64_t EffectiveCoreSize(const model::DiskStatus& disk,
                                 std::int64_t forceCoreSize) override;
  void SetState(std::string_view phase) override;
  void Print(const std::string& line) override;
  void Sleep(std::chrono::milliseconds duration) override;
};

// The one SystemEnv of the process.
Env& MachineEnv();

}  // namespace zan::service
