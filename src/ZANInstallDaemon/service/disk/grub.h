// The boot loader of each prepared disk: partition 1 gets its file system and the label UZANDISK,
// GRUB from the installed system's own files, the installed system's GRUB archive and its kernel
// files. UEFI or legacy BIOS is decided once per installation.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "service/machine/env.h"
#include "utils/utils/error.h"

namespace zan::service {

inline constexpr std::string_view kBootPartsMountPoint = "/mnt/bootparts";

class GrubTool {
 public:
  virtual ~GrubTool() = default;
  // Makes partition 1 of the disk bootable; absent on success.
  virtual Status InstallGrub(const std::string& device) = 0;
};

// The commands and error prefixes of one firmware's boot partition (grub.cpp).
struct Firmware;

// One install sequence for both firmwares; each subclass only names its firmware.
class FirmwareInstall : public GrubTool {
 public:
  Status InstallGrub(const std::string& device) final;

 protected:
  FirmwareInstall(Env& env, const Firmware& firmware) : env_(env), firmware_(firmware) {}

 private:
  Env& env_;
  const Firmware& firmware_;
};

class UEFIInstall final : public FirmwareInstall {
 public:
  explicit UEFIInstall(Env& env);
};

class BIOSInstall final : public FirmwareInstall {
 public:
  explicit BIOSInstall(Env& env);
};

// Processors whose boards boot only in legacy mode, whatever the firmware offers.
bool ForcedLegacy(Env& env);
bool isUEFI(Env& env);

// The tool for this machine; on UEFI machines the installer's environment first learns to find
// the installed system's EFI tools and libraries.
Result<std::unique_ptr<GrubTool>> NewGrub(Env& env);

// Mounts partition 1 of the disk on /mnt/bootparts, trying up to five times.
bool mountSdx1Success(Env& env, const std::string& device);

// Copies one kernel file from the installed system's boot directory to the boot partition's;
// a file the system does not have is no error.
Status copyKernelFile(Env& env, const std::string& name);

}  // namespace zan::service
