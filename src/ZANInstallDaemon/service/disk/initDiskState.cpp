#include "service/disk/initDiskState.h"

namespace zan::service {

// A call that finds a run under way waits for it to end and then acts on the state it finds, so
// it never reports a success that did not happen: a run that had nothing to do leaves Idle (this
// call then runs itself), and of several calls waiting on a failure one reports it and the next
// one runs again.
PipelineState::Entry PipelineState::Enter(std::chrono::milliseconds pollInterval) {
  utils::MutexLock lock(mu_);
  while (std::holds_alternative<Running>(state_)) (void)changed_.WaitFor(mu_, pollInterval);
  if (auto* failed = std::get_if<Failed>(&state_)) {
    Error err = std::move(failed->err);
    state_ = Idle{};
    return {false, {true, std::move(err)}};
  }
  if (const auto* done = std::get_if<Done>(&state_)) return {false, {true, done->note}};
  state_ = Running{};
  return {true, {}};
}

template <typename End>
void PipelineState::end(End next) {
  utils::MutexLock lock(mu_);
  if (!std::holds_alternative<Running>(state_)) return;
  state_ = std::move(next);
  changed_.NotifyAll();
}

void PipelineState::Abandon() { end(Idle{}); }

void PipelineState::Fail(const Error& err) { end(Failed{err}); }

void PipelineState::Succeed(std::optional<Error> note) { end(Done{std::move(note)}); }

bool PipelineState::IsHandle() const {
  utils::MutexLock lock(mu_);
  return std::holds_alternative<Done>(state_);
}

bool PipelineState::IsHandleState() const {
  utils::MutexLock lock(mu_);
  return std::holds_alternative<Running>(state_) || std::holds_alternative<Failed>(state_);
}

std::optional<Error> PipelineState::HandleDiskError() const {
  utils::MutexLock lock(mu_);
  if (const auto* failed = std::get_if<Failed>(&state_)) return failed->err;
  return std::nullopt;
}

}  // namespace zan::service
