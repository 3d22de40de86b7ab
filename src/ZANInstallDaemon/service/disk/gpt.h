// The GPT partition entries of a disk and the core size class of its partition 2. Nothing here
// writes a disk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/installModel.h"
#include "service/machine/env.h"
#include "utils/utils/error.h"

namespace zan::service {

inline constexpr std::int64_t kCoreSize8G = 8192;
inline constexpr std::int64_t kCoreSize32G = 32768;

// The largest entry array accepted (count x entry size). The standard array is 128 entries of 128
// bytes (16 KiB); 1 MiB leaves room for any table a partitioning tool writes while keeping a
// hostile header from making the daemon allocate or read without limit.
inline constexpr std::uint64_t kMaxEntryArrayBytes = 1u << 20;

// Every entry of the array, used or not, in array order. Sectors are taken to be 512 bytes; the
// header's signature, CRCs and the backup header are not examined.
Result<std::vector<model::GPTPartitionEntry>> getGPTPartitionEntries(Env& env,
                                                                     const std::string& path);

// The core size class of a partition 2 of this many megabytes (10^6 bytes): 32768 or 8192 within
// 499 MB of it, else 0.
std::int64_t CoreSizeClass(std::int64_t part2MB);

// 8192, 32768, or 0 when the disk has no readable GPT with a partition 2 of either size.
std::int64_t detectExistingCoreSize(Env& env, const std::string& path);

}  // namespace zan::service
