#include "service/disk/pipeline.h"

#include <exception>

#include "model/progressCodes.h"
#include "service/disk/writeLayout.h"
#include "service/machine/paths.h"
#include "utils/utils/text.h"
#include "utils/utils/utils.h"

namespace zan::service {

namespace {

using utils::Fill;

constexpr std::string_view kPhaseInitDisk = "InitDisk";
constexpr std::string_view kPhaseSettingProgress = "Setting Progress";
constexpr std::string_view kPhaseProhibited = "Disk operations are prohibited";
constexpr std::string_view kPhaseErase = "Erase Disk";
constexpr std::string_view kPhaseClearLabelFailed = "InitDisk-ClearDiskLabel";
constexpr std::string_view kPhaseDiskClear = "Disk Clear";
constexpr std::string_view kPhasePartitionFailed = "InitDisk-PartitionDisk";
// Written when partitioning succeeded, despite its wording.
constexpr std::string_view kPhasePartitioned = "Partition Error";
constexpr std::string_view kPhaseNoDisk = "InitDisk-PleaseCheckYourDisk";
constexpr std::string_view kPhaseArraysAdd = "Md8 and Md9 Add";
constexpr std::string_view kPhaseArrays = "Md8 and Md9";
constexpr std::string_view kPhaseArraysFailed = "InitDisk-MD8AndMD9";
constexpr std::string_view kPhaseMount = "Mount";
constexpr std::string_view kPhaseMountFailed = "InitDisk-Mount";
constexpr std::string_view kPhaseRm = "Rm";
constexpr std::string_view kPhaseRmFailed = "InitDisk-RMFile";
constexpr std::string_view kPhaseEnd = "End";

constexpr std::string_view kEmptySelection = "disk List is empty";
constexpr std::string_view kNoHealthyDisk = "no disk is heath,please check your disk";
constexpr std::string_view kMountLine = "mount %s %s";

}  // namespace

Outcome<bool> DiskPipeline::Run() {
  PipelineState::Entry entry = state_.Enter(timing_.pollInterval);
  if (!entry.run) return entry.report;
  try {
    return steps();
  } catch (const std::exception& e) {
    // A run that ends without its state recorded would leave every later call waiting forever.
    Error err(e.what());
    state_.Fail(err);
    return {false, std::move(err)};
  }
}

Outcome<bool> DiskPipeline::steps() {
  env_.SetState(kPhaseInitDisk);
  // One copy of the selection serves the whole run: a selection stored meanwhile counts from the
  // next run on.
  const PipelineDisks selection = owner_.PipelineSelection();
  const std::vector<model::DiskStatus>& disks = selection.disks;
  if (disks.empty()) {
    state_.Abandon();
    return {false, Error(std::string(kEmptySelection))};
  }
  env_.SetState(kPhaseSettingProgress);
  log_.SetStatus(model::status::kInitialisingDisks);
  env_.SetState(kPhaseProhibited);

  const api::InstallHold installing = owner_.HoldInstallLock();
  // The failure phase is written before the error becomes visible, so a caller that collects
  // the error finds the phase of its step in the state file.
  auto fail = [this](std::string_view phase, Error err) -> Outcome<bool> {
    env_.SetState(phase);
    state_.Fail(err);
    return {false, std::move(err)};
  };

  env_.SetState(kPhaseErase);
  if (auto cleared = ClearUnCheckDiskLabel(env_, disks); !cleared) {
    return fail(kPhaseClearLabelFailed, cleared.error());
  }
  log_.SetPercent(model::percent::kDisksStart);
  env_.SetState(kPhaseDiskClear);
  // The prepared disks as this run stored them, whatever a selection stored since.
  auto prepared = Partition(disks, selection.checked);
  if (!prepared) return fail(kPhasePartitionFailed, prepared.error());
  env_.SetState(kPhasePartitioned);
  if (prepared->prepared.empty()) return fail(kPhaseNoDisk, Error(std::string(kNoHealthyDisk)));

  log_.SetPercent(8);
  env_.SetState(kPhaseArraysAdd);
  std::vector<std::string> paths;
  for (const auto& disk : prepared->prepared) paths.push_back(disk.Path);
  log_.SetPercent(10);
  env_.SetState(kPhaseArrays);
  if (auto built = StartCreatMd8AndMd9(env_, paths); !built) {
    return fail(kPhaseArraysFailed, built.error());
  }

  log_.SetPercent(16);
  env_.SetState(kPhaseMount);
  if (auto r = env_.Shell(Fill(kMountLine, {kCoreArray, kCoreMountPoint})); r.err) {
    return fail(kPhaseMountFailed, std::move(*r.err));
  }
  env_.SetState(kPhaseRm);
  if (auto r = env_.Shell(utils::EmptyDirectoryLine(kCoreMountPoint)); r.err) {
    return fail(kPhaseRmFailed, std::move(*r.err));
  }
  log_.SetPercent(18);
  env_.SetState(kPhaseEnd);
  // The arrays stand without the disks left out: the person is told which and why, now and by
  // every later call.
  std::optional<Error> note;
  if (!prepared->leftOut.empty()) note = Error(LeftOutMessage(prepared->leftOut));
  state_.Succeed(note);
  log_.SetPercent(model::percent::kDisksEnd);
  return {true, std::move(note)};
}

Result<PreparedDisks> DiskPipeline::Partition(const std::vector<model::DiskStatus>& disks,
                                              const std::set<std::string>& checked) {
  if (auto stopped = StopArrays(env_); !stopped) return Fail(stopped.error());
  // What the stop of every array left standing on a chosen disk goes now, from the top down, or
  // the run ends before the first write.
  if (auto released = ReleaseDisks(env_, disks); !released) return Fail(released.error());
  PreparedDisks prepared =
      PrepareDisks(env_, disks, checked, owner_.ForceCoreSize(), timing_.partitionLimit);
  owner_.StorePrepared(prepared.prepared);
  // The nodes of the new partitions must exist before the arrays are built on them.
  (void)env_.Run("mdev", {"-s"});
  return prepared;
}

}  // namespace zan::service
