// Which start of the installer daemon may serve: exactly one at a time in an appliance. A start
// while another serves (the boot image's fallback starting the installer program beside the
// running one, an init script run twice) must touch nothing, because the daemon's own start
// empties /mnt/core and /mnt/target, stops the sibling boot service and ends the programs of
// earlier runs. The serving daemon holds a lock for its whole life: a Unix socket bound to a name
// in the abstract namespace, which the kernel frees when the holder ends, however it ends.
//
// A refreshed boot image starts its successor, which is no intruder: the serving daemon passes
// the lock itself on (an open descriptor can only be inherited, never guessed), together with a
// descriptor of its own process and a pipe on which the successor confirms. The successor then
// waits for the predecessor to end, so that the two never run their start-up or port 80 at once.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "utils/utils/error.h"

namespace earlyrun::service {

// The lock's name, in the abstract namespace of the network namespace the daemon runs in.
inline constexpr std::string_view kServingLockName = "ZANInstallDaemon.serving";

// Where a successor finds what its predecessor passed on: the lock, a process descriptor of the
// predecessor, and the write end of the confirmation pipe.
inline constexpr int kHandedLockFd = 3;
inline constexpr int kPredecessorFd = 4;
inline constexpr int kConfirmFd = 5;

// How long a successor waits for its predecessor to end once it has confirmed; the predecessor
// ends right after the confirmation, so only a hung predecessor takes this long, and it still
// serves.
inline constexpr std::chrono::seconds kPredecessorWait{30};
// How long the predecessor waits for the confirmation: the time for bash to start the successor
// and for that to reach the first lines of its start.
inline constexpr std::chrono::seconds kConfirmWait{30};

// The outcome of the decision: serve, or end at once with `refusal` as the one log line.
struct ServingClaim {
  bool serve = false;
  std::string refusal;
};

// Takes the lock, or adopts the one a predecessor passed on and waits for that predecessor to
// end. Called first of all at start; nothing else is done before it decides. `name` is the lock's
// name (tests use their own).
ServingClaim ClaimServing(std::string_view name = kServingLockName);

// Starts `shellLine` through /bin/bash in `workingDirectory` with the lock passed on, and waits
// for the program it starts to confirm that it took the lock over. Then ends this process with
// status 0 and does not return. The error when no lock is held or no successor confirmed; this
// process goes on serving then.
zan::Status HandOver(const std::string& shellLine, const std::string& workingDirectory,
                     std::chrono::seconds confirmWait = kConfirmWait);

// `text` as one word of a bash command line.
std::string ShellWord(std::string_view text);

}  // namespace earlyrun::service
