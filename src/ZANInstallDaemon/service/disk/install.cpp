/*
 * Takes the prepared disks from the unpacked package to a finished, bootable system. InstallSystem
 * runs the stages in a fixed order and records each in the progress record; a stage that fails
 * sets the error there and ends the run, leaving the percentage where it stood. It calls
 * StartInitSdx1 for the boot loaders, where one success among the disks is enough, and
 * StartInitZAN for owners and modes. The caches are flushed once before the boot loaders and once
 * before success is reported.
 */
#include "service/disk/install.h"

#include "model/progressCodes.h"
#include "service/disk/grub.h"
#include "service/disk/writeLayout.h"
#include "service/machine/paths.h"
#include "utils/syslog/logger.h"
#include "utils/utils/text.h"
#include "utils/utils/utils.h"

namespace zan::service {

namespace {

using utils::Fill;

constexpr std::string_view kInstallPhase = "InstallZAN";
constexpr std::string_view kRemoveLine = "rm -rf %s";
constexpr std::string_view kBzImageFormat = "%s/boot/bzImage";
constexpr std::string_view kVmlinuzFormat = "%s/boot/vmlinuz";
constexpr std::string_view kInitrdFormat = "%s/boot/initrd.img";
constexpr std::string_view kCheckSystemLine = "%s/usr/sbin/CheckSystem";
// Filled twice with the core mount point: once to find the tool inside the installed tree, once as
// the tree it works on. InstallSystem ignores its result.
constexpr std::string_view kSpclabelLine = "%s/usr/bin/spclabel -tag / %s";
constexpr std::string_view kTarFailed = "tar package error ,error is :";
constexpr std::string_view kRemoveFailed = "rm package error ,error is :";
constexpr std::string_view kNoKernel = "kernel not found";
constexpr std::string_view kKernelFailed = "check kernel error ,error is :";
constexpr std::string_view kCheckFailed = "check Hash error ,error is :";
constexpr std::string_view kSyncTool = "sync";
constexpr std::string_view kSyncFailed = "sync error ,error is :";
constexpr std::string_view kNoBootDisk = "init sdx1 fail, success disk list is empty ,error is %v";
// Takes the place of the cause when there is no error to show, which happens when the disk list
// was empty.
constexpr std::string_view kNil = "<nil>";
constexpr std::string_view kFinishFailed = "install error";
constexpr auto kFinishedPause = std::chrono::seconds(5);

constexpr std::string_view kClearBootPartsFailed = "remove old ZANCoreRaidPath failed,err is ";
constexpr std::string_view kNewGrubFailed = "new grub failed,err is ";
constexpr std::string_view kBootLoaderFailed = "[InstallGrub] boot loader not installed";

// The order matters: on Linux a change of owner clears the set-user-ID bit of an executable, so
// the chown has to come before the chmods. Mode 4755 is that bit plus 755.
constexpr std::string_view kFinishLines[] = {
    "chown -R root:root %s/*",
    "chmod 4755 %s/usr/bin/sudo",
    "chmod 4755 %s/bin/busybox",
};

const std::string kCore(kCoreMountPoint);

// Accepts either a bzImage on its own or vmlinuz together with initrd.img; a vmlinuz without its
// initrd does not count.
bool KernelPresent(Env& env) {
  if (env.Exists(Fill(kBzImageFormat, {kCore}))) return true;
  return env.Exists(Fill(kVmlinuzFormat, {kCore})) && env.Exists(Fill(kInitrdFormat, {kCore}));
}

// A disk without a boot loader does not boot; the progress record shows only whether any disk
// got one, so each one that did not is named here.
void LogNoBootLoader(const std::string& path, const Error& err) {
  log::Error(std::string(kBootLoaderFailed), {{"disk", path}, {"error", err}});
}

// For a failure before the loop over the disks: none was tried, so every one is logged with the
// same error.
void FailPreparation(const std::vector<std::string>& paths, const Error& err) {
  for (const auto& path : paths) LogNoBootLoader(path, err);
}

// Writes every file system's cached changes to the disks; a failure is the installation's.
bool Flushed(Env& env, model::ProgressServer& progress) {
  // On failure the error is already in the progress record when false comes back, so the callers
  // just return.
  auto synced = env.Run(std::string(kSyncTool), {});
  if (synced) return true;
  progress.SetError(model::status::kInstallFailed,
                    std::string(kSyncFailed) + synced.error().message(), synced.error());
  return false;
}

}  // namespace

// The two preparations serve all disks, so a failure of either returns an empty list at once.
// After them a failing disk is logged and the loop goes on to the next.
Outcome<std::vector<std::string>> StartInitSdx1(Env& env, model::ProgressServer& progress,
                                                const std::vector<std::string>& paths) {
  if (auto r = env.Shell(utils::EmptyDirectoryLine(kBootPartsMountPoint)); r.err) {
    Error err = r.err->WithPrefix(kClearBootPartsFailed);
    FailPreparation(paths, err);
    return {{}, std::move(err)};
  }
  progress.SetPercent(86);
  // Created once and used for every disk, because on a UEFI machine each NewGrub call appends to
  // PATH again.
  auto tool = NewGrub(env);
  if (!tool) {
    Error err = tool.error().WithPrefix(kNewGrubFailed);
    FailPreparation(paths, err);
    return {{}, std::move(err)};
  }
  Outcome<std::vector<std::string>> result;
  const auto n = static_cast<std::int64_t>(paths.size());
  for (std::int64_t i = 0; i < n; ++i) {
    const std::string& path = paths[static_cast<std::size_t>(i)];
    // Spreads 12 points over the disks in whole numbers, set before each installation: two disks
    // give 92 and 98, four give 89, 92, 95 and 98. The last is always 98, just below the finishing
    // stage. With no disks the loop is not entered, so nothing is divided by zero.
    progress.SetPercent((12 * i + 12) / n + 86);
    auto installed = (*tool)->InstallGrub(path);
    if (installed) {
      result.value.push_back(path);
      // Drops the error of an earlier disk, so that the returned error speaks for the last attempt
      // alone.
      result.err.reset();
    } else {
      LogNoBootLoader(path, installed.error());
      result.err = installed.error();
    }
  }
  return result;
}

Status StartInitZAN(Env& env) {
  for (const auto line : kFinishLines) {
    if (auto r = env.Shell(Fill(line, {kCore})); r.err) return Fail(std::move(*r.err));
  }
  return {};
}

// Nothing is rolled back on failure: an early return leaves the tree and the disks as the last
// stage left them.
void InstallSystem(Env& env, model::ProgressServer& progress,
                   const std::vector<std::string>& paths) {
  env.SetState(kInstallPhase);
  progress.SetPercent(model::percent::kInstallStart);
  progress.SetStatus(model::status::kInstalling);

  progress.SetPercent(60);
  if (auto unzipped = env.Unzip(kPackagePath, kCore); !unzipped) {
    progress.SetError(model::status::kInstallFailed,
                      std::string(kTarFailed) + unzipped.error().message(), unzipped.error());
    return;
  }
  progress.SetPercent(70);
  // The package lies inside the tree it was unpacked into, so without this step it would remain in
  // the installed system.
  if (auto r = env.Shell(Fill(kRemoveLine, {kPackagePath})); r.err) {
    progress.SetError(model::status::kInstallFailed, std::string(kRemoveFailed) + r.err->message(),
                      *r.err);
    return;
  }
  progress.SetPercent(80);
  if (!KernelPresent(env)) {
    progress.SetError(model::status::kInstallFailed,
                      std::string(kKernelFailed) + std::string(kNoKernel),
                      Error(std::string(kNoKernel)));
    return;
  }
  progress.SetPercent(81);
  if (auto r = env.Shell(Fill(kCheckSystemLine, {kCore})); r.err) {
    progress.SetError(model::status::kInstallFailed, std::string(kCheckFailed) + r.err->message(),
                      *r.err);
    return;
  }
  progress.SetPercent(82);
  // Puts the checked tree on the disks before any boot partition is touched.
  if (!Flushed(env, progress)) return;
  progress.SetPercent(model::percent::kBootLoadersStart);
  progress.SetStatus(model::status::kBootLoaders);
  progress.SetPercent(86);

  auto booted = StartInitSdx1(env, progress, paths);
  // The list decides and not the error: when an earlier disk succeeded and the last one failed,
  // the error is set but the installation goes on.
  if (booted.value.empty()) {
    // With at least one disk and no success, the last attempt has left its error, so the cause is
    // missing only for an empty list.
    const std::string cause = booted.err ? booted.err->message() : std::string(kNil);
    progress.SetError(model::status::kNoBootDisk, Fill(kNoBootDisk, {cause}), booted.err);
    return;
  }
  progress.SetStatus(model::status::kFinishing);
  progress.SetPercent(model::percent::kFinishing);
  if (auto finished = StartInitZAN(env); !finished) {
    progress.SetError(model::status::kInstallFailed, std::string(kFinishFailed), finished.error());
    return;
  }
  (void)env.Shell(Fill(kSpclabelLine, {kCore, kCore}));
  // The owners and set-user-ID bits just set, and the labels, sit in the page cache until they
  // are written: success is reported only once the core array and the boot partitions hold the
  // finished tree, so that a power cut after status 6 cannot leave a sudo of mode 644.
  if (!Flushed(env, progress)) return;
  progress.SetStatus(model::status::kDone);
  progress.SetPercent(model::percent::kDone);
  // The caller keeps the install lock through this pause, so the finished state is what the
  // pages see before anything else may start.
  env.Sleep(kFinishedPause);
}

}  // namespace zan::service
