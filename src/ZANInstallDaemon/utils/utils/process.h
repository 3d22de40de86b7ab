// The one module that starts external programs. Every child gets /dev/null as standard input and
// the daemon's whole environment; no descriptor of the daemon leaks into it; both output pipes
// are drained together so neither can fill and block the child; the daemon waits for exactly the
// child it started.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "error.h"

namespace zan::utils {

struct ProcessOptions {
  // Killed (SIGKILL) when it runs longer; no limit when absent.
  std::optional<std::chrono::milliseconds> timeout;
  // Standard error goes into the same pipe as standard output (into `out`).
  bool mergeOutput = false;
};

struct ProcessResult {
  bool started = false;  // false: `startError` says why (not found, not executable, ...)
  Error startError;
  std::string out;  // standard output (and standard error when merged)
  std::string err;  // standard error when not merged
  int exitCode = -1;
  int signal = 0;
  bool timedOut = false;

  bool ok() const { return started && signal == 0 && exitCode == 0; }
  // The failure as an error: the start error, or "exit status N" / "signal: NAME" with the
  // standard error kept in the detail when `keepStderr`.
  Error failure(bool keepStderr) const;
};

// argv[0] is looked up on PATH when it holds no slash.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// No shell, no time limit. Standard output on success; on failure an empty text and an error whose
// detail carries no standard error.
Result<std::string> RunCommand(const std::string& name, const std::vector<std::string>& args);

// "/bin/bash" "-c" line. Standard output in every case; on failure the error keeps the program's
// standard error in its detail (never in its text).
Outcome<std::string> ShellExec(const std::string& line);

// No shell; standard output on success, the error (standard error in its detail) and no text on
// failure.
Result<std::string> Exec(const std::string& name, const std::vector<std::string>& args);

// No shell; standard output kept even when the program fails (for label checks that search the
// output whatever the exit status).
Outcome<std::string> RunKeepOutput(const std::string& name, const std::vector<std::string>& args);

// Starts a program and does not wait for it; it is reaped in the background so it never lingers
// as a zombie. Its standard streams are the null device; it runs in `workingDirectory` when one is
// given.
Status StartDetached(const std::string& name, const std::vector<std::string>& args,
                     const std::string& workingDirectory = {});

// The value of a variable of the environment that programs started from now on receive; "" when
// it is unset.
std::string GetEnv(const std::string& name);

// Sets a variable of the daemon's environment, which every program started afterwards inherits.
// Use this instead of setenv: it is safe while other threads start programs.
Status SetEnv(const std::string& name, const std::string& value);

}  // namespace zan::utils
