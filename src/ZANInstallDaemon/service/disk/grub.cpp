#include "service/disk/grub.h"

#include <cerrno>
#include <vector>

#include "service/disk/writeLayout.h"
#include "service/machine/paths.h"
#include "utils/utils/device.h"
#include "utils/utils/text.h"

namespace zan::service {

namespace {

using utils::Fill;

constexpr std::string_view kForcedLegacyCpus[] = {"C3558R"};
constexpr std::string_view kEfiFirmware = "/sys/firmware/efi";
constexpr std::string_view kKernelFiles[] = {"bzImage", "vmlinuz", "initrd.img"};
constexpr std::string_view kGrubArchiveFormat = "%s/boot/grub.bz2";
constexpr std::string_view kBootDir = "/boot";

constexpr std::string_view kPathVar = "PATH";
constexpr std::string_view kLibraryPathVar = "LD_LIBRARY_PATH";
constexpr std::string_view kJoinFormat = "%s:%s";
constexpr std::string_view kInstallerLibraries = "/lib:/lib64:/usr/lib:/usr/lib64/:/usr/local/lib";
constexpr std::string_view kEfibootmgr = "/usr/bin/efibootmgr";
constexpr std::string_view kEfibootmgrDestination = "/sbin/efibootmgr";
constexpr std::string_view kSystemdMarker = "/lib/systemd/systemd";
constexpr struct {
  std::string_view source, destination;
} kEfiLibraries[] = {
    {"/usr/lib/x86_64-linux-gnu/libefivar.so.1", "/usr/lib/libefivar.so.1"},
    {"/usr/lib/x86_64-linux-gnu/libefivar.so.1.37", "/usr/lib/libefivar.so.1.37"},
    {"/usr/lib/x86_64-linux-gnu/libefiboot.so.1", "/usr/lib/libefiboot.so.1"},
    {"/usr/lib/x86_64-linux-gnu/libefiboot.so.1.37", "/usr/lib/libefiboot.so.1.37"},
};

constexpr std::string_view kMountLine = "mount %s %s";
constexpr int kMountAttempts = 5;
constexpr std::string_view kUmountLine = "umount %s";
constexpr std::string_view kCopyKernelFailed = "copy kernel file failed,err is ";
constexpr std::string_view kMountFailed = "mount sdx1 failed";

constexpr std::string_view kMkfsFatFailed = "mkfs.fat -F32 failed,err is ";
constexpr std::string_view kFatlabelFailed = "fatlabel failed,err is ";
constexpr std::string_view kClearBootPartsFailed = "clear sdx1 mount failed,err is ";
constexpr std::string_view kGrubInstallFailed = "grub-install failed,err is ";
constexpr std::string_view kUnzipGrubFailed = "unzip grub.bz2 failed,err is ";
constexpr std::string_view kUmountFailed = "umount sdx1 failed,err is ";

}  // namespace

// What the two firmwares' boot partitions need; the install runs the same steps for both. An empty
// prefix passes the tool's own error on unchanged: a BIOS install's failures name no step, so the
// record shows the tool's words alone.
struct Firmware {
  bool unmountsFirst;  // partition 1 may still be mounted from an earlier try
  std::string_view formatLine, formatFailed;
  std::string_view labelLine, labelFailed;
  // grub-install's line for the disk, from the installed system's own GRUB files
  std::string (*grubLine)(std::string_view core, std::string_view bootParts,
                          std::string_view device);
  std::string_view grubFailed, clearFailed, unzipFailed, umountFailed;
};

constexpr Firmware kUefi = {
    .unmountsFirst = true,
    .formatLine = "mkfs.fat -F32 %s",
    .formatFailed = kMkfsFatFailed,
    .labelLine = "fatlabel %s %s",
    .labelFailed = kFatlabelFailed,
    .grubLine =
        [](std::string_view core, std::string_view bootParts, std::string_view device) {
          return Fill(
              "/sbin/grub-install --target=x86_64-efi "
              "--directory=\"%s/lib/grub/x86_64-efi\" --efi-directory=%s "
              "--boot-directory=\"%s/boot\" --bootloader-id=boot    \"%s\" --force",
              {core, bootParts, bootParts, device});
        },
    .grubFailed = kGrubInstallFailed,
    .clearFailed = kClearBootPartsFailed,
    .unzipFailed = kUnzipGrubFailed,
    .umountFailed = kUmountFailed,
};

constexpr Firmware kBios = {
    .unmountsFirst = false,
    .formatLine = "mke2fs -t ext4 %s",
    .formatFailed = "",
    .labelLine = "e2label %s %s",
    .labelFailed = "",
    .grubLine =
        [](std::string_view core, std::string_view bootParts, std::string_view device) {
          return Fill(
              "/sbin/grub-install --directory=\"%s/lib/grub/i386-pc\" "
              "--root-directory=\"%s\" \"%s\" --force",
              {core, bootParts, device});
        },
    .grubFailed = "",
    .clearFailed = "",
    .unzipFailed = "",
    .umountFailed = "",
};

namespace {

const std::string kCore(kCoreMountPoint);
const std::string kInstalledSbin = kCore + "/sbin";
const std::string kInstalledLib = kCore + "/lib";
const std::string kBootParts(kBootPartsMountPoint);

// Partition 1 mounted on /mnt/bootparts. Leaving it mounted after a failure would make the next
// disk's reset of /mnt/bootparts delete this disk's boot files and fail, so every way out that
// does not unmount it on purpose unmounts it here.
class MountedBootPart {
 public:
  explicit MountedBootPart(Env& env) : env_(env) {}
  ~MountedBootPart() {
    if (mounted_) (void)env_.Shell(Fill(kUmountLine, {kBootParts}));
  }
  MountedBootPart(const MountedBootPart&) = delete;
  MountedBootPart& operator=(const MountedBootPart&) = delete;

  // The unmount of the way that succeeded; its error is the caller's to report.
  std::optional<Error> Unmount() {
    mounted_ = false;
    return env_.Shell(Fill(kUmountLine, {kBootParts})).err;
  }

 private:
  Env& env_;
  bool mounted_ = true;
};

Status CopyKernelFiles(Env& env) {
  for (const auto name : kKernelFiles) {
    if (auto copied = copyKernelFile(env, std::string(name)); !copied) return copied;
  }
  return {};
}

Status SetAndPrint(Env& env, std::string_view name, const std::string& value) {
  auto set = env.SetEnv(std::string(name), value);
  env.Print(std::string(name) + " " + value);
  return set;
}

// The step's error under the firmware's prefix, followed by the tool's output where it has one.
Error Prefixed(Error err, std::string_view prefix, std::string_view output = {}) {
  if (prefix.empty()) return err;
  return err.WithPrefix(std::string(prefix) + std::string(output));
}

// Formats and labels partition 1, then puts GRUB, its archive and the kernel files on it.
Status InstallOn(Env& env, const Firmware& firmware, const std::string& device) {
  if (!IsDiskDevicePath(device)) return Fail(NotADiskDevice(device));
  const std::string bootPart = utils::PartitionPath(device, 1);
  if (firmware.unmountsFirst) (void)env.Shell(Fill(kUmountLine, {bootPart}));
  if (auto r = env.Shell(Fill(firmware.formatLine, {bootPart})); r.err) {
    return Fail(Prefixed(std::move(*r.err), firmware.formatFailed, r.value));
  }
  if (auto r = env.Shell(Fill(firmware.labelLine, {bootPart, kDiskMark})); r.err) {
    return Fail(Prefixed(std::move(*r.err), firmware.labelFailed, r.value));
  }
  if (auto cleared = env.ClearPaths(kBootParts); !cleared) {
    return Fail(Prefixed(std::move(cleared.error()), firmware.clearFailed));
  }
  if (!mountSdx1Success(env, device)) return Fail(std::string(kMountFailed));
  MountedBootPart mounted(env);
  if (auto r = env.Shell(firmware.grubLine(kCore, kBootParts, device), kDiskToolTimeLimit); r.err) {
    return Fail(Prefixed(std::move(*r.err), firmware.grubFailed));
  }
  if (auto unzipped = env.Unzip(Fill(kGrubArchiveFormat, {kCore}), kBootParts); !unzipped) {
    return Fail(Prefixed(std::move(unzipped.error()), firmware.unzipFailed));
  }
  if (auto copied = CopyKernelFiles(env); !copied) return copied;
  (void)env.Run("sync", {});
  if (auto err = mounted.Unmount()) return Fail(Prefixed(std::move(*err), firmware.umountFailed));
  return {};
}

}  // namespace

bool ForcedLegacy(Env& env) {
  const std::string model = env.CpuModel();
  for (const auto cpu : kForcedLegacyCpus) {
    if (utils::Contains(model, cpu)) return true;
  }
  return false;
}

bool isUEFI(Env& env) {
  if (ForcedLegacy(env)) return false;
  // Only a firmware directory known to be absent means legacy BIOS.
  return env.StatErrno(std::string(kEfiFirmware)) != ENOENT;
}

Result<std::unique_ptr<GrubTool>> NewGrub(Env& env) {
  if (!isUEFI(env)) return std::make_unique<BIOSInstall>(env);
  // The installed system's sbin is searched last, so the installer's own tools still win.
  const std::string path = Fill(kJoinFormat, {env.GetEnv(std::string(kPathVar)), kInstalledSbin});
  if (auto set = SetAndPrint(env, kPathVar, path); !set) return Fail(set.error());
  const std::string libraries = Fill(kJoinFormat, {kInstallerLibraries, kInstalledLib});
  if (auto set = SetAndPrint(env, kLibraryPathVar, libraries); !set) return Fail(set.error());

  (void)env.CopyFile(kCore + std::string(kEfibootmgr), std::string(kEfibootmgrDestination));
  if (env.Exists(kCore + std::string(kSystemdMarker))) {
    for (const auto& lib : kEfiLibraries) {
      (void)env.CopyFile(kCore + std::string(lib.source), std::string(lib.destination));
    }
  }
  return std::make_unique<UEFIInstall>(env);
}

bool mountSdx1Success(Env& env, const std::string& device) {
  const std::string line = Fill(kMountLine, {utils::PartitionPath(device, 1), kBootParts});
  for (int attempt = 0; attempt < kMountAttempts; ++attempt) {
    if (!env.Shell(line).err) return true;
  }
  return false;
}

Status copyKernelFile(Env& env, const std::string& name) {
  const std::string source = kCore + std::string(kBootDir) + "/" + name;
  if (!env.Exists(source)) return {};
  const std::string destination = kBootParts + std::string(kBootDir) + "/" + name;
  env.Remove(destination);
  if (auto copied = env.CopyFile(source, destination); !copied) {
    return Fail(copied.error().WithPrefix(kCopyKernelFailed));
  }
  return {};
}

Status FirmwareInstall::InstallGrub(const std::string& device) {
  return InstallOn(env_, firmware_, device);
}

UEFIInstall::UEFIInstall(Env& env) : FirmwareInstall(env, kUefi) {}

BIOSInstall::BIOSInstall(Env& env) : FirmwareInstall(env, kBios) {}

}  // namespace zan::service
