#include "service/disk/selection.h"

#include <sys/types.h>

#include <algorithm>
#include <unordered_set>

#include "utils/utils/text.h"

namespace zan::service {

namespace {

constexpr std::string_view kGrubMark = "GRUB";
constexpr mode_t kUpdateDiskMode = 0666;

}  // namespace

SelectionPlan PlanSelection(const std::vector<model::DiskStatus>& requested,
                            const std::vector<model::DiskStatus>& enumerated) {
  std::unordered_set<std::string> enumeratedPaths;
  for (const auto& disk : enumerated) enumeratedPaths.insert(disk.Path);
  SelectionPlan plan;
  std::unordered_set<std::string> keptPaths;
  for (const auto& disk : requested) {
    if (!enumeratedPaths.contains(disk.Path)) continue;
    // A disk named twice would later be partitioned by two threads at once and enter each array
    // twice: only its first entry counts.
    if (!keptPaths.insert(disk.Path).second) continue;
    plan.kept.push_back(disk);
  }
  for (const auto& disk : enumerated) {
    if (!keptPaths.contains(disk.Path)) plan.unchosen.push_back(disk.Path);
  }
  return plan;
}

void MergeChecked(std::vector<model::DiskStatus>& stored,
                  const std::vector<model::DiskStatus>& checked) {
  for (auto& entry : stored) {
    const auto it =
        std::find_if(checked.begin(), checked.end(),
                     [&](const model::DiskStatus& result) { return result.Path == entry.Path; });
    if (it == checked.end()) continue;
    entry.NeedPartition = it->NeedPartition;
    entry.DetectedCoreSize = it->DetectedCoreSize;
  }
}

void WriteUpdateDiskFile(Env& env, const std::string& path,
                         const std::vector<model::DiskStatus>& disks) {
  std::string names;
  for (const auto& disk : disks) names += disk.Name;
  (void)env.WriteFile(path, names, kUpdateDiskMode);
}

bool SectorHasGrub(std::string_view sector) { return utils::Contains(sector, kGrubMark); }

void closeGrub(Env& env, const std::string& path) {
  auto sector = env.Run("dd", {"if=" + path, "bs=512", "count=1"});
  if (!sector || !SectorHasGrub(*sector)) return;
  (void)env.Run("dd", {"if=/dev/zero", "of=" + path, "bs=1", "count=446"});
}

}  // namespace zan::service
