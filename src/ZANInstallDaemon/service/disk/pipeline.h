// Disk initialisation (/disk/initDisk): the marks of the disks not chosen cleared, the old arrays
// stopped, the chosen disks prepared in parallel, /dev/md8 and /dev/md9 built, the core array
// mounted on /mnt/core and emptied. Each step writes its phase to the state file; a failed step
// writes its failure phase and ends the run, and the next call collects its error (see
// PipelineState). The disk service owns the pipeline and gives it the disks and the install lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "model/installModel.h"
#include "service/api/api.h"
#include "service/disk/initDiskState.h"
#include "service/disk/prepareDisks.h"
#include "service/machine/env.h"

namespace zan::service {

// The pipeline's waits. Production uses the defaults; tests shorten them.
struct PipelineTiming {
  // How often a call that finds a run under way looks again.
  std::chrono::milliseconds pollInterval = std::chrono::seconds(2);
  // How long one disk's partitioning may take before the disk is dropped.
  std::chrono::milliseconds partitionLimit = kPartitionTimeLimit;
};

// The disks a run works on: the stored selection, and the paths whose NeedPartition the daemon's
// own partition check set.
struct PipelineDisks {
  std::vector<model::DiskStatus> disks;
  std::set<std::string> checked;
};

// What a run needs of the service that owns the disks.
class PipelineOwner {
 public:
  // The stored selection as it is now; a run reads it once, at its start.
  virtual PipelineDisks PipelineSelection() const = 0;
  // The install lock, waiting while an installation holds it.
  virtual api::InstallHold HoldInstallLock() = 0;
  // The core size forced now; 0 when none is.
  virtual std::int64_t ForceCoreSize() const = 0;
  // The prepared disks, in the order in which they finished, become the stored selection.
  virtual void StorePrepared(std::vector<model::DiskStatus> prepared) = 0;

 protected:
  ~PipelineOwner() = default;
};

class DiskPipeline {
 public:
  DiskPipeline(Env& env, model::ProgressServer& log, PipelineTiming timing, PipelineOwner& owner)
      : env_(env), log_(log), timing_(timing), owner_(owner) {}

  // The answer of /disk/initDisk: (true, none or the note naming the disks left out) once the
  // disks are prepared, now or by an earlier run; (false, error) for the run that failed, and
  // (true, that error) for the next call.
  Outcome<bool> Run();
  // Stops the md arrays, releases what holds the chosen disks and prepares them in parallel; the
  // prepared disks are stored, and the nodes of their partitions made.
  Result<PreparedDisks> Partition(const std::vector<model::DiskStatus>& disks,
                                  const std::set<std::string>& checked);

  const PipelineState& State() const { return state_; }

 private:
  // The steps of one run, from the phase "InitDisk" to "End".
  Outcome<bool> steps();

  Env& env_;
  model::ProgressServer& log_;
  const PipelineTiming timing_;
  PipelineOwner& owner_;
  PipelineState state_;
};

}  // namespace zan::service
