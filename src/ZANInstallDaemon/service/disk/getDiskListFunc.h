// Which disks the installer may use and what the user sees them called: the walk over the
// kernel's block devices and the bay name of each disk.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "model/installModel.h"
#include "service/disk/blockDb.h"
#include "service/disk/dmi.h"
#include "service/machine/env.h"
#include "utils/utils/error.h"

namespace zan::service {

inline constexpr std::string_view kSysBlock = "/sys/block";

// The facts about the board that bay naming depends on besides the disk's path and its sysfs
// files: the board's bay table, its DMI tables and whether it is an ARM board. Production code
// takes System(env); tests build their own.
struct BayFacts {
  std::string dbPath;
  const DMI* dmi = nullptr;
  bool isArm = false;

  // The fixed table file, the process-wide DMI object, and whether the kernel command line, read
  // through `env`, is an ARM board's.
  static BayFacts System(Env& env);
};

// The first "System Information" record with its "Product Name" rewritten; empty when there is
// none.
std::unordered_map<std::string, std::string> GetSystemInfo(bool parse, const DMI& dmi);
// The board model ("Product Name" of GetSystemInfo(true)), "" when unknown.
std::string GetModel(const DMI& dmi);

bool InSlice(const std::vector<Block>& rows, std::string_view path);
bool isNvme(const std::vector<Block>& rows, std::string_view path);
// (Value, Nvme) of the first row with exactly this key and model; (0, 0) when none.
std::pair<std::int64_t, std::int64_t> getSlot(const std::vector<Block>& rows, std::string_view key,
                                              std::string_view model);
// "Disk_" + the last slash-separated element of the path.
std::string GetUsbSortDisk(std::string_view path);
// The bay count of the SAS expander a device path hangs off, from the product_id of the last
// expander element the path names: 24, 12, or -1 for another product, an unreadable file or a
// path without an expander.
int ExpanderSort(Env& env, const std::string& devicePath);

// The bay name of the disk at this resolved sysfs device path; the phy and expander files below
// it are read through `env`.
Result<std::string> ReadSlot(Env& env, const std::string& path, const BayFacts& facts);

// True when the disk is left out: its model file is missing or unreadable, or holds the USB
// bridge's model text "ASMT109x". Only the last element of the path counts.
bool FilterDisk(Env& env, const std::string& path,
                const std::string& sysBlock = std::string(kSysBlock));

// The disks listed until the first failure, together with that failure. The walk reads the
// machine through `env`; the bay names come from ReadSlot under `facts` (BayFacts::System(env)
// when none are given).
Outcome<std::vector<model::DiskStatus>> ListDisks(
    Env& env, const BayFacts& facts, const std::string& sysBlock = std::string(kSysBlock));
Outcome<std::vector<model::DiskStatus>> ListDisks(Env& env);
// The usable disks in name order, or the first failure and no list.
Result<std::vector<model::DiskStatus>> GetDiskList(
    Env& env, const BayFacts& facts, const std::string& sysBlock = std::string(kSysBlock));
Result<std::vector<model::DiskStatus>> GetDiskList(Env& env);

}  // namespace zan::service
