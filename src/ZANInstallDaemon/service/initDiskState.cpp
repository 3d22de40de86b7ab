#include "service/initDiskState.h"

namespace zan::service {

// A call that finds a run under way waits for it to end and then acts on the state it finds, so
// it never reports a success that did not happen: a run that had nothing to do leaves Idle (this
// call then runs itself), and of several calls waiting on a failure one reports it and the next
// one runs again.
PipelineState::Entry PipelineState::Enter(std::chrono::milliseconds pollInterval) {
  std::unique_lock lock(mu_);
  while (isHandleState_ && !handleDiskError_) changed_.wait_for(lock, pollInterval);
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
  std::lock_guard lock(mu_);
  isHandleState_ = false;
  changed_.notify_all();
}

void PipelineState::Fail(const Error& err) {
  std::lock_guard lock(mu_);
  handleDiskError_ = err;
  changed_.notify_all();
}

void PipelineState::Succeed(std::optional<Error> note) {
  std::lock_guard lock(mu_);
  doneNote_ = std::move(note);
  isHandle_ = true;
  isHandleState_ = false;
  changed_.notify_all();
}

bool PipelineState::IsHandle() const {
  std::lock_guard lock(mu_);
  return isHandle_;
}

bool PipelineState::IsHandleState() const {
  std::lock_guard lock(mu_);
  return isHandleState_;
}

std::optional<Error> PipelineState::HandleDiskError() const {
  std::lock_guard lock(mu_);
  return handleDiskError_;
}

}  // namespace zan::service
