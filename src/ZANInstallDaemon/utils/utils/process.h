// The one module that starts external programs. Every child gets /dev/null as standard input and
// the daemon's own copy of the environment; no descriptor of the daemon leaks into it; both
// output pipes are drained together so neither can fill and block the child; the daemon waits for
// exactly the child it started, and a time limit bounds the whole call.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "fd.h"

namespace zan::utils {

// What "abandoned" work fails with when it tries to start one more program.
inline constexpr std::string_view kAbandoned = "abandoned: no program starts any more";

// Lets one thread abandon the work of another that runs programs under it (see CancelScope):
// from Cancel() on, the program running under it is killed together with its process group,
// and no further program starts under it. Work whose waiter has given up on it must not go on
// writing a disk that another run may be preparing by then.
class Cancellation {
 public:
  Cancellation();
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  void Cancel();
  bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // Readable from Cancel() on (for poll); invalid when no descriptor could be had, in which case
  // the runner looks at Cancelled() at short intervals instead.
  int WakeFd() const { return wake_.get(); }

 private:
  std::atomic<bool> cancelled_{false};
  UniqueFd wake_;
};

// While it lives, every program that the constructing thread starts runs under `cancellation`.
class CancelScope {
 public:
  explicit CancelScope(std::shared_ptr<Cancellation> cancellation);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  std::shared_ptr<Cancellation> previous_;
};

// Whether the calling thread runs under a CancelScope whose Cancellation has been cancelled.
bool AbandonedHere();

struct ProcessOptions {
  // Bounds the whole call: at the limit the program is killed (SIGKILL, with every process of
  // its process group, which it leads) and the call returns at once as timed out, whether or not
  // the program has ended yet. No limit when absent. A cancelled CancelScope of the calling
  // thread ends the call the same way, as abandoned.
  std::optional<std::chrono::milliseconds> timeout;
  // Standard error goes into the same pipe as standard output (into `out`).
  bool mergeOutput = false;
};

// What a program that started did.
struct ProcessRun {
  std::string out;  // standard output (and standard error when merged)
  std::string err;  // standard error when not merged
  int exitCode = -1;
  int signal = 0;  // SIGKILL for a program killed at its time limit or abandoned
  bool timedOut = false;
  bool abandoned = false;  // killed because its Cancellation was cancelled

  bool ok() const { return !timedOut && !abandoned && signal == 0 && exitCode == 0; }
  // "exit status N" / "signal: NAME", with the standard error kept in the detail when
  // `keepStderr`.
  Error failure(bool keepStderr) const;
};

// argv[0] is looked up on the PATH of the daemon's environment when it holds no slash. The error
// says why the program could not start ("exec: \"x\": executable file not found in $PATH",
// "fork/exec /x: permission denied", an argument holding a NUL byte, kAbandoned under a cancelled
// scope) or that its end could not be learnt; a program that ran always gives its run.
Result<ProcessRun> RunProcess(const std::vector<std::string>& argv,
                              const ProcessOptions& options = {});

// What a runner hands back of a program that failed, and how long the program may run.
struct RunPolicy {
  // The output survives a failure (else the failure comes with an empty text).
  bool keepOutputOnFailure = false;
  // The error's detail carries the program's standard error (never its text).
  bool stderrInDetail = true;
  // Bounds the whole call (see ProcessOptions::timeout); a program killed at the limit fails
  // with "signal: killed". No limit when absent.
  std::optional<std::chrono::milliseconds> timeLimit;
};

// The policies of the runners below, for a caller that starts the program another way (the
// machine seam of the services) and must judge its run the same.
RunPolicy CommandPolicy(std::optional<std::chrono::milliseconds> limit);
RunPolicy ShellPolicy(std::optional<std::chrono::milliseconds> limit);
RunPolicy KeepOutputPolicy();

// The argv of a program `name` with `args`.
std::vector<std::string> CommandArgv(const std::string& name, const std::vector<std::string>& args);
// The argv of a /bin/bash -c line.
std::vector<std::string> ShellArgv(const std::string& line);
// Whether `argv` is a /bin/bash -c line; its line then.
std::optional<std::string> ShellLineOf(const std::vector<std::string>& argv);

// A program's run as `policy` hands it back: standard output and no error on success; on failure
// the error ("exit status N", "signal: NAME" or the start error) and the output the policy keeps.
Outcome<std::string> Judge(Result<ProcessRun> run, const RunPolicy& policy);

// The one runner behind the four below: RunProcess judged by Judge.
Outcome<std::string> Run(const std::vector<std::string>& argv, RunPolicy policy);

// No shell. Standard output on success; on failure an empty text and an error whose detail
// carries no standard error.
// `limit` bounds the call as RunPolicy::timeLimit does.
Result<std::string> RunCommand(const std::string& name, const std::vector<std::string>& args,
                               std::optional<std::chrono::milliseconds> limit = std::nullopt);

// "/bin/bash" "-c" line. Standard output in every case; on failure the error keeps the program's
// standard error in its detail (never in its text).
// `limit` bounds the call (the shell and every program it started) as RunPolicy::timeLimit does.
Outcome<std::string> ShellExec(const std::string& line,
                               std::optional<std::chrono::milliseconds> limit = std::nullopt);

// No shell; standard output on success, the error (standard error in its detail) and no text on
// failure.
Result<std::string> Exec(const std::string& name, const std::vector<std::string>& args);

// No shell; standard output kept even when the program fails (for label checks that search the
// output whatever the exit status), the error with standard error in its detail.
Outcome<std::string> RunKeepOutput(const std::string& name, const std::vector<std::string>& args);

// Starts a program and does not wait for it; the process's one background reaper collects it
// when it ends, so it never lingers as a zombie. Its standard streams are the null device; it
// runs in `workingDirectory` when one is given; the descriptors of `passOn` become its
// descriptors 3, 4, ... in that order, and no other descriptor reaches it. The error is the start
// error.
Status StartDetached(const std::string& name, const std::vector<std::string>& args,
                     const std::string& workingDirectory = {}, const std::vector<int>& passOn = {});

// Every program started with a time limit or waited for (not the detached ones, which are meant
// to outlive the daemon) carries this variable, set to RunMarkValue(); its own children inherit
// it. A daemon killed while a tool runs leaves the tool running; the next one finds it by it.
inline constexpr std::string_view kRunMark = "ZAN_INSTALLER_RUN";

// "PID:START:TOKEN" of this image of the daemon: its process, that process's start time (clock
// ticks since boot), and random bits that tell it from an earlier image of the same process.
const std::string& RunMarkValue();

struct OrphanSweep {
  std::size_t ended = 0;         // programs killed
  std::size_t stillRunning = 0;  // of them, still not gone when the wait ended
};

// Kills (SIGKILL) every process whose environment sets `variable` to the mark of a daemon image
// that no longer runs, and of an earlier image of this process, and waits a few seconds for them
// to be gone. Programs of this image and of a daemon still running beside it stay. The daemon
// calls it with kRunMark before it does anything, so that no tool of a killed run overlaps its
// own (a test passes a variable of its own).
OrphanSweep EndOrphanedPrograms(std::string_view variable = kRunMark);

// The value of a variable of the environment that programs started from now on receive (the
// daemon's copy, taken from the process environment once at start); "" when it is unset.
std::string GetEnv(const std::string& name);

// Sets a variable of that copy, which every program started afterwards receives and whose PATH
// finds them. The process environment itself is never changed after start, so libraries reading
// it on other threads never race with this. "setenv: invalid argument" for a name that is empty
// or holds "=", or a name or value holding a NUL byte.
Status SetEnv(const std::string& name, const std::string& value);

}  // namespace zan::utils
