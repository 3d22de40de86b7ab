#include "service/selection.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "utils/utils/fd.h"
#include "utils/utils/process.h"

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
    // A path that was not enumerated is dropped without an error, so the caller sees it only as a
    // shorter kept list.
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

void MergeChecked(std::vector<model::DiskStatus>& stored, const std::vector<model::DiskStatus>& checked) {
  for (auto& entry : stored) {
    const auto it = std::find_if(checked.begin(), checked.end(),
                                 [&](const model::DiskStatus& result) { return result.Path == entry.Path; });
    if (it == checked.end()) continue;
    entry.NeedPartition = it->NeedPartition;
    entry.DetectedCoreSize = it->DetectedCoreSize;
  }
}

void WriteUpdateDiskFile(const std::string& path, const std::vector<model::DiskStatus>& disks) {
  std::string names;
  for (const auto& disk : disks) names += disk.Name;
  utils::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kUpdateDiskMode));
  if (!fd.valid()) return;
  std::string_view rest = names;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool SectorHasGrub(std::string_view sector) { return sector.find(kGrubMark) != std::string_view::npos; }

void closeGrub(const std::string& path) {
  auto sector = utils::Exec("dd", {"if=" + path, "bs=512", "count=1"});
  if (!sector || !SectorHasGrub(*sector)) return;
  (void)utils::Exec("dd", {"if=/dev/zero", "of=" + path, "bs=1", "count=446"});
}

}  // namespace zan::service
