#include "service/env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <thread>

#include "service/getDiskListFunc.h"
#include "service/gpt.h"
#include "service/partitionState.h"
#include "service/selection.h"
#include "utils/utils/utils.h"
#include "utils/zanStatus/ZANStatus.h"

namespace zan::service {

Outcome<std::string> SystemEnv::Shell(const std::string& line, ToolLimit limit) {
  return utils::ShellExec(line, limit);
}

Result<std::string> SystemEnv::Run(const std::string& name, const std::vector<std::string>& args,
                                    ToolLimit limit) {
  return utils::RunCommand(name, args, limit);
}

bool SystemEnv::Exists(const std::string& path) { return utils::Exists(path); }

// stat follows links, so a link whose target is gone gives ENOENT although the link itself exists.
int SystemEnv::StatErrno(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

Result<std::string> SystemEnv::ReadFile(const std::string& path) {
  return utils::ReadContent(path);
}

// Sorted by name, so that the arrays are stopped in the same order on every machine.
Result<std::vector<std::string>> SystemEnv::ReadDir(const std::string& path) {
  return utils::ReadDir(path);
}

Status SystemEnv::ClearPaths(const std::string& path) { return utils::ClearPaths(path); }

Status SystemEnv::CopyFile(const std::string& source, const std::string& destination) {
  return utils::CopyFile(source, destination);
}

// unlink removes a symbolic link itself and leaves its target alone.
void SystemEnv::Remove(const std::string& path) { (void)::unlink(path.c_str()); }

Status SystemEnv::Unzip(const std::string& archive, const std::string& directory) {
  return utils::Unzip(archive, directory);
}

std::string SystemEnv::GetEnv(const std::string& name) { return utils::GetEnv(name); }

Status SystemEnv::SetEnv(const std::string& name, const std::string& value) {
  return utils::SetEnv(name, value);
}

std::string SystemEnv::CpuModel() { return utils::GetCpuModel(); }

void SystemEnv::CloseGrub(const std::string& path) { closeGrub(path); }

void SystemEnv::WriteSelectionFile(const std::vector<model::DiskStatus>& disks) {
  WriteUpdateDiskFile(std::string(kUpdateDiskFile), disks);
}

Outcome<std::vector<model::DiskStatus>> SystemEnv::ListDisks() {
  return service::ListDisks(SlotEnv::System());
}

LayoutCheck SystemEnv::CheckLayout(const std::string& path, std::int64_t forceCoreSize) {
  LayoutCheck check;
  check.needPartition = service::needPartition(path, forceCoreSize) ? 1 : 0;
  check.detectedCoreSize = detectExistingCoreSize(path);
  return check;
}

std::int64_t SystemEnv::EffectiveCoreSize(const model::DiskStatus& disk,
                                           std::int64_t forceCoreSize) {
  return service::effectiveCoreSize(disk, forceCoreSize);
}

void SystemEnv::SetState(std::string_view phase) { zanStatus::SetState(phase); }

// One write per line, so that the lines of disks handled at once do not interleave.
void SystemEnv::Print(const std::string& line) {
  const std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  // Standard output is usually fully buffered when it is a pipe or a file, so without the flush a
  // line could stay unseen for long.
  std::fflush(stdout);
}

void SystemEnv::Sleep(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

// The instance is built on the first call, which C++ makes safe even when several threads arrive
// at once.
Env& MachineEnv() {
  static SystemEnv env;
  return env;
}

}  // namespace zan::service
