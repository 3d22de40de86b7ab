// The state of disk initialisation across calls of /disk/initDisk:
//
//   state    IsHandle  IsHandleState  HandleDiskError   a call ...
//   Idle     false     false          absent            starts a run (Running)
//   Running  false     true           absent            waits, then acts on the state it finds
//   Failed   false     true           present           reports (true, error) and moves to Idle
//   Done     true      false          absent            reports (true, the run's note or none)
//
// Done lasts for the life of the daemon: the disks are prepared at most once.
#pragma once

#include <chrono>
#include <optional>
#include <variant>

#include "utils/utils/error.h"
#include "utils/utils/mutex.h"

namespace zan::service {

class PipelineState {
 public:
  struct Entry {
    bool run = false;      // true: this call runs the pipeline (the state is now Running)
    Outcome<bool> report;  // otherwise the answer of the call
  };

  // Deciding and starting a run are one step, so two calls never both run. A call that finds a
  // run under way is woken by its end; `pollInterval` bounds how long it sleeps between looks.
  Entry Enter(std::chrono::milliseconds pollInterval);
  // Running to Idle: there was nothing to run on.
  void Abandon();
  // Running to Failed: the error waits for the next call.
  void Fail(const Error& err);
  // Running to Done; a note (the disks left out) is the answer of every later call.
  void Succeed(std::optional<Error> note = std::nullopt);

  // The columns of the table above, as views of the one state.
  bool IsHandle() const;
  bool IsHandleState() const;
  std::optional<Error> HandleDiskError() const;

 private:
  struct Idle {};
  struct Running {};
  struct Failed {
    Error err;
  };
  struct Done {
    std::optional<Error> note;
  };
  // Only the run that Enter started ends it, and only once: an end from any other state is a
  // late one and changes nothing.
  template <typename End>
  void end(End next);

  mutable utils::Mutex mu_;  // guards state_ (never the install lock)
  utils::CondVar changed_;   // a run ended (with mu_)
  std::variant<Idle, Running, Failed, Done> state_ ZAN_GUARDED_BY(mu_);
};

}  // namespace zan::service
