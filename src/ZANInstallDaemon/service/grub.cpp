#include "service/grub.h"

#include <cerrno>
#include <vector>

#include "service/layout.h"
#include "utils/utils/text.h"

namespace zan::service {

namespace {

using utils::Fill;

constexpr std::string_view kForcedLegacyCpus[] = {"C3558R"};
constexpr std::string_view kEfiFirmware = "/sys/firmware/efi";
constexpr std::string_view kKernelFiles[] = {"bzImage", "vmlinuz", "initrd.img"};
constexpr std::string_view kDiskLabel = "UZANDISK";
constexpr std::string_view kGrubArchiveFormat = "%s/boot/grub.bz2";
constexpr std::string_view kBootDir = "/boot";

constexpr std::string_view kPathVar = "PATH";
constexpr std::string_view kLibraryPathVar = "LD_LIBRARY_PATH";
constexpr std::string_view kJoinFormat = "%s:%s";
constexpr std::string_view kInstalledSbin = "/mnt/core/sbin";
constexpr std::string_view kInstallerLibraries = "/lib:/lib64:/usr/lib:/usr/lib64/:/usr/local/lib";
constexpr std::string_view kInstalledLib = "/mnt/core/lib";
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

// The 1 directly follows the device path, so /dev/sda becomes /dev/sda1.
constexpr std::string_view kMountLine = "mount %s1 %s";
constexpr int kMountAttempts = 5;
constexpr std::string_view kUmountPartitionLine = "umount %s1";
constexpr std::string_view kUmountLine = "umount %s";
constexpr std::string_view kCopyKernelFailed = "copy kernel file failed,err is ";
constexpr std::string_view kMountFailed = "mount sdx1 failed";

constexpr std::string_view kMkfsFatLine = "mkfs.fat -F32 %s1";
constexpr std::string_view kFatlabelLine = "fatlabel %s1 %s";
constexpr std::string_view kUefiGrubLine =
    "/sbin/grub-install --target=x86_64-efi --directory=\"%s/lib/grub/x86_64-efi\" "
    "--efi-directory=%s "
    "--boot-directory=\"%s/boot\" --bootloader-id=boot    \"%s\" --force";
constexpr std::string_view kMkfsFatFailed = "mkfs.fat -F32 failed,err is ";
constexpr std::string_view kFatlabelFailed = "fatlabel failed,err is ";
constexpr std::string_view kClearBootPartsFailed = "clear sdx1 mount failed,err is ";
constexpr std::string_view kGrubInstallFailed = "grub-install failed,err is ";
constexpr std::string_view kUnzipGrubFailed = "unzip grub.bz2 failed,err is ";
constexpr std::string_view kUmountFailed = "umount sdx1 failed,err is ";

constexpr std::string_view kMkfsExtLine = "mke2fs -t ext4 %s1";
constexpr std::string_view kE2labelLine = "e2label %s1 %s";
constexpr std::string_view kBiosGrubLine =
    "/sbin/grub-install --directory=\"%s/lib/grub/i386-pc\" --root-directory=\"%s\" \"%s\" --force";

const std::string kCore(kCoreMountPoint);
const std::string kBootParts(kBootPartsMountPoint);

// Partition 1 mounted on /mnt/bootparts. Leaving it mounted after a failure would make the next
// disk's reset of /mnt/bootparts delete this disk's boot files and fail, so every way out that
// does not unmount it on purpose unmounts it here.
class MountedBootPart {
 public:
  // Create this only after a mount has succeeded, since mounted_ starts out true. The host must
  // outlive it.
  explicit MountedBootPart(Env& host) : host_(host) {}
  ~MountedBootPart() {
    // The result is dropped because the function is already returning the error that ended the
    // install.
    if (mounted_) (void)host_.Shell(Fill(kUmountLine, {kBootParts}));
  }
  MountedBootPart(const MountedBootPart&) = delete;
  MountedBootPart& operator=(const MountedBootPart&) = delete;

  // The unmount of the way that succeeded; its error is the caller's to report.
  std::optional<Error> Unmount() {
    // Cleared before the command runs, so a failed unmount is reported once and the destructor
    // does not try again.
    mounted_ = false;
    return host_.Shell(Fill(kUmountLine, {kBootParts})).err;
  }

 private:
  Env& host_;
  bool mounted_ = true;
};

Status CopyKernelFiles(Env& host) {
  for (const auto name : kKernelFiles) {
    if (auto copied = copyKernelFile(host, std::string(name)); !copied) return copied;
  }
  return {};
}

// Prints the variable even when setting it failed; the caller learns of the failure from the
// returned status.
Status SetAndPrint(Env& host, std::string_view name, const std::string& value) {
  auto set = host.SetEnv(std::string(name), value);
  host.Print(std::string(name) + " " + value);
  return set;
}

}  // namespace

bool ForcedLegacy(Env& host) {
  const std::string model = host.CpuModel();
  for (const auto cpu : kForcedLegacyCpus) {
    if (utils::Contains(model, cpu)) return true;
  }
  return false;
}

// Any stat result other than ENOENT, including a permission error, counts as UEFI unless the CPU
// is on the forced legacy list.
bool isUEFI(Env& host) {
  if (ForcedLegacy(host)) return false;
  // Only a firmware directory known to be absent means legacy BIOS.
  return host.StatErrno(std::string(kEfiFirmware)) != ENOENT;
}

// For UEFI this changes the process environment and copies files into the running system, so it
// has to come before InstallGrub. Failing to set a variable is an error; failed copies are
// ignored.
Result<std::unique_ptr<GrubTool>> NewGrub(Env& host) {
  if (!isUEFI(host)) return std::make_unique<BIOSInstall>(host);
  // The installed system's sbin is searched last, so the installer's own tools still win.
  const std::string path = Fill(kJoinFormat, {host.GetEnv(std::string(kPathVar)), kInstalledSbin});
  if (auto set = SetAndPrint(host, kPathVar, path); !set) return Fail(set.error());
  const std::string libraries = Fill(kJoinFormat, {kInstallerLibraries, kInstalledLib});
  if (auto set = SetAndPrint(host, kLibraryPathVar, libraries); !set) return Fail(set.error());

  (void)host.CopyFile(kCore + std::string(kEfibootmgr), std::string(kEfibootmgrDestination));
  // The libraries are copied only when the installed system contains systemd at this path.
  if (host.Exists(kCore + std::string(kSystemdMarker))) {
    for (const auto& lib : kEfiLibraries) {
      (void)host.CopyFile(kCore + std::string(lib.source), std::string(lib.destination));
    }
  }
  return std::make_unique<UEFIInstall>(host);
}

// Tries up to five times with no pause in between and stops at the first success. The individual
// errors are discarded, so the caller reports one fixed message.
bool mountSdx1Success(Env& host, const std::string& device) {
  const std::string line = Fill(kMountLine, {device, kBootParts});
  for (int attempt = 0; attempt < kMountAttempts; ++attempt) {
    if (!host.Shell(line).err) return true;
  }
  return false;
}

Status copyKernelFile(Env& host, const std::string& name) {
  const std::string source = kCore + std::string(kBootDir) + "/" + name;
  // A missing kernel file is a success, so an installed system need not have all the names in
  // kKernelFiles.
  if (!host.Exists(source)) return {};
  const std::string destination = kBootParts + std::string(kBootDir) + "/" + name;
  // Clears any file of the same name first, so that the copy does not write over an old one.
  host.Remove(destination);
  if (auto copied = host.CopyFile(source, destination); !copied) {
    return Fail(copied.error().WithPrefix(kCopyKernelFailed));
  }
  return {};
}

Status UEFIInstall::InstallGrub(const std::string& device) {
  if (!IsDiskDevicePath(device)) return Fail(NotADiskDevice(device));
  (void)host_.Shell(Fill(kUmountPartitionLine, {device}));
  if (auto r = host_.Shell(Fill(kMkfsFatLine, {device})); r.err) {
    return Fail(r.err->WithPrefix(std::string(kMkfsFatFailed) + r.value));
  }
  if (auto r = host_.Shell(Fill(kFatlabelLine, {device, kDiskLabel})); r.err) {
    return Fail(r.err->WithPrefix(std::string(kFatlabelFailed) + r.value));
  }
  if (auto cleared = host_.ClearPaths(kBootParts); !cleared) {
    return Fail(cleared.error().WithPrefix(kClearBootPartsFailed));
  }
  if (!mountSdx1Success(host_, device)) return Fail(std::string(kMountFailed));
  MountedBootPart mounted(host_);
  if (auto r = host_.Shell(Fill(kUefiGrubLine, {kCore, kBootParts, kBootParts, device}),
                            kDiskToolTimeLimit); r.err) {
    return Fail(r.err->WithPrefix(kGrubInstallFailed));
  }
  if (auto unzipped = host_.Unzip(Fill(kGrubArchiveFormat, {kCore}), kBootParts); !unzipped) {
    return Fail(unzipped.error().WithPrefix(kUnzipGrubFailed));
  }
  if (auto copied = CopyKernelFiles(host_); !copied) return copied;
  (void)host_.Run("sync", {});
  if (auto err = mounted.Unmount()) return Fail(err->WithPrefix(kUmountFailed));
  return {};
}

Status BIOSInstall::InstallGrub(const std::string& device) {
  if (!IsDiskDevicePath(device)) return Fail(NotADiskDevice(device));
  if (auto r = host_.Shell(Fill(kMkfsExtLine, {device})); r.err) return Fail(std::move(*r.err));
  if (auto r = host_.Shell(Fill(kE2labelLine, {device, kDiskLabel})); r.err) {
    return Fail(std::move(*r.err));
  }
  if (auto cleared = host_.ClearPaths(kBootParts); !cleared) return cleared;
  if (!mountSdx1Success(host_, device)) return Fail(std::string(kMountFailed));
  MountedBootPart mounted(host_);
  if (auto r = host_.Shell(Fill(kBiosGrubLine, {kCore, kBootParts, device}), kDiskToolTimeLimit); r.err) {
    return Fail(std::move(*r.err));
  }
  if (auto unzipped = host_.Unzip(Fill(kGrubArchiveFormat, {kCore}), kBootParts); !unzipped) {
    return unzipped;
  }
  if (auto copied = CopyKernelFiles(host_); !copied) return copied;
  (void)host_.Run("sync", {});
  if (auto err = mounted.Unmount()) return Fail(std::move(*err));
  return {};
}

}  // namespace zan::service
