#include "service/disk/initDiskState.h"

namespace zan::service {

// A call that finds a run under way waits for it to end and then acts on the state it finds, so
// it never reports a success that did not happen: a run that had nothing to do leaves Idle (this
// call then runs itself), and of several calls waiting on a failure one reports it and the next
// one runs again.
PipelineState::Entry PipelineState::Enter(std::chrono::milliseconds pollInterval) {
  utils::MutexLock lock(mu_);
  while (isHandleState_ && !handleDiskError_) (void)changed_.WaitFor(mu_, pollInterval);
  if (isHandleState_) {
    isHandleState_ = false;
    std::optional<Error> err = std::move(handleDiskError_);
    handleDiskError_.reset();
    return {false, {true, std::move(err)}};
  }
  if (isHandle_) return {false, {true, doneNote_}};
  isHandleState_ = true;
  handleDiskError_.reset();
  return {true, {}};
}

void PipelineState::Abandon() {
  utils::MutexLock lock(mu_);
  isHandleState_ = false;
  changed_.NotifyAll();
}

void PipelineState::Fail(const Error& err) {
  utils::MutexLock lock(mu_);
  handleDiskError_ = err;
  changed_.NotifyAll();
}

void PipelineState::Succeed(std::optional<Error> note) {
  utils::MutexLock lock(mu_);
  doneNote_ = std::move(note);
  isHandle_ = true;
  isHandleState_ = false;
  changed_.NotifyAll();
}

bool PipelineState::IsHandle() const {
  utils::MutexLock lock(mu_);
  return isHandle_;
}

bool PipelineState::IsHandleState() const {
  utils::MutexLock lock(mu_);
  return isHandleState_;
}

std::optional<Error> PipelineState::HandleDiskError() const {
  utils::MutexLock lock(mu_);
  return handleDiskError_;
}

}  // namespace zan::service
