/*
 * Decides whether a disk's present layout can stay and which core size applies, by running blkid,
 * mdadm and parted through Env and searching the text they print. needPartition goes from the path
 * check over the marks and the GPT test to KeepsCoreSize, and answers false at the first of these
 * that fails. CheckLayout pairs that answer with the detected size, while effectiveCoreSize is a
 * separate path that also yields a size for a disk with no layout. Nothing is remembered between
 * calls.
 */
#include "service/disk/layoutCheck.h"

#include "service/disk/gpt.h"
#include "service/machine/paths.h"
#include "utils/syslog/logger.h"
#include "utils/utils/device.h"
#include "utils/utils/text.h"

namespace zan::service {

namespace {

using utils::Contains;

constexpr std::string_view kPartitionTable = "Partition Table";
constexpr std::string_view kGpt = "gpt";

// Only the output counts: the marks are searched whatever the program's exit status.
std::string OutputOf(Env& env, const std::string& name, const std::vector<std::string>& args) {
  return env.RunKeepOutput(name, args).value;
}

}  // namespace

LayoutMarks MarksFromOutputs(std::string_view blkid1, std::string_view mdadm2,
                             std::string_view mdadm3, std::string_view mdadm4) {
  return LayoutMarks{Contains(blkid1, kDiskMark), Contains(mdadm2, kCoreMark),
                     Contains(mdadm3, kSwapMark), Contains(mdadm4, kUserMark)};
}

bool PartedShowsGpt(std::string_view partedOutput) {
  std::string kept;
  while (!partedOutput.empty()) {
    const auto end = partedOutput.find('\n');
    const std::string_view line = partedOutput.substr(0, end);
    if (Contains(line, kPartitionTable)) kept.append(line).push_back('\n');
    // The last line may lack a line feed and has been examined above. Going on would compute npos
    // + 1, which wraps to 0, so nothing would be removed and the loop would not end.
    if (end == std::string_view::npos) break;
    partedOutput.remove_prefix(end + 1);
  }
  return Contains(kept, kGpt);
}

bool KeepsCoreSize(const std::string& path, std::int64_t detectedSize, std::int64_t forceCoreSize) {
  if (detectedSize == 0) return false;
  // Zero and negative forced sizes both mean that none is forced. With 8192 detected, a forced
  // 8192 keeps the layout, while 32768 goes on to the log record and false.
  if (forceCoreSize <= 0 || forceCoreSize == detectedSize) return true;
  log::Info("[ForceCoreSize] needPartition force repartition",
            {{"disk", path}, {"detectedSize", detectedSize}, {"ForceCoreSize", forceCoreSize}});
  return false;
}

bool needPartition(Env& env, const std::string& path, std::int64_t forceCoreSize) {
  if (!utils::IsDiskDevicePath(path)) return false;
  // All four checks run, in this order, whatever the earlier ones found.
  const std::string blkid1 = OutputOf(env, "blkid", {utils::PartitionPath(path, 1)});
  const std::string mdadm2 = OutputOf(env, "mdadm", {"-E", utils::PartitionPath(path, 2)});
  const std::string mdadm3 = OutputOf(env, "mdadm", {"-E", utils::PartitionPath(path, 3)});
  const std::string mdadm4 = OutputOf(env, "mdadm", {"-E", utils::PartitionPath(path, 4)});
  if (!MarksFromOutputs(blkid1, mdadm2, mdadm3, mdadm4).any()) return false;
  if (!PartedShowsGpt(OutputOf(env, "parted", {path, "print"}))) return false;
  return KeepsCoreSize(path, detectExistingCoreSize(env, path), forceCoreSize);
}

std::int64_t effectiveCoreSize(Env& env, const model::DiskStatus& disk,
                               std::int64_t forceCoreSize) {
  if (forceCoreSize > 0) {
    log::Info("[ForceCoreSize] effectiveCoreSize using ForceCoreSize",
              {{"ForceCoreSize", forceCoreSize}, {"disk", disk.Path}});
    return forceCoreSize;
  }
  switch (detectExistingCoreSize(env, disk.Path)) {
    case kCoreSize8G:
      log::Info("[ForceCoreSize] effectiveCoreSize using detected 8G", {{"disk", disk.Path}});
      return kCoreSize8G;
    case kCoreSize32G:
      log::Info("[ForceCoreSize] effectiveCoreSize using detected 32G", {{"disk", disk.Path}});
      return kCoreSize32G;
    // A detected size other than the two above, 0 included, ends here.
    default:
      log::Info("[ForceCoreSize] effectiveCoreSize defaulting to 32G (new disk)",
                {{"disk", disk.Path}});
      return kCoreSize32G;
  }
}

LayoutCheck CheckLayout(Env& env, const std::string& path, std::int64_t forceCoreSize) {
  LayoutCheck check;
  check.needPartition = needPartition(env, path, forceCoreSize) ? 1 : 0;
  // Detection runs here again because needPartition may return before it gets that far; a disk
  // without marks can therefore report 0 together with a nonzero size.
  check.detectedCoreSize = detectExistingCoreSize(env, path);
  return check;
}

}  // namespace zan::service
