#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "utils/utils/fd.h"

extern char** environ;

namespace zan::utils {

namespace {

constexpr const char* kDevNull = "/dev/null";
constexpr const char* kShell = "/bin/bash";
constexpr const char* kShellFlag = "-c";
constexpr std::size_t kReadChunk = 64 * 1024;

using SteadyClock = std::chrono::steady_clock;

// posix_spawn reads `environ` (and PATH) while another thread may be replacing a variable; the
// spawns share this lock and SetEnv takes it alone.
std::shared_mutex& EnvMutex() {
  static std::shared_mutex mu;
  return mu;
}

Error SysError(std::string_view op, int err) {
  return Error(std::string(op) + ": " + ErrnoText(err));
}

// dup2 of a descriptor onto itself keeps its close-on-exec flag, so a pipe that landed on 0, 1 or 2
// (the daemon started with a closed standard stream) would be closed in the child at exec.
Result<UniqueFd> AboveStdio(UniqueFd fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return Fail(SysError("fcntl", errno));
  return UniqueFd(moved);
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(SysError("pipe2", errno));
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  auto read = AboveStdio(std::move(pipe.read));
  if (!read) return Fail(read.error());
  auto write = AboveStdio(std::move(pipe.write));
  if (!write) return Fail(write.error());
  return Pipe{std::move(*read), std::move(*write)};
}

Result<UniqueFd> OpenDevNull(int flags) {
  UniqueFd fd(::open(kDevNull, flags | O_CLOEXEC));
  if (!fd.valid()) return Fail(Error::FromErrno("open", kDevNull, errno));
  return AboveStdio(std::move(fd));
}

bool HasSlash(const std::string& name) { return name.find('/') != std::string::npos; }

Error SpawnError(const std::string& name, int err) {
  if (!HasSlash(name)) {
    const std::string cause = err == ENOENT ? "executable file not found in $PATH" : ErrnoText(err);
    return Error("exec: \"" + name + "\": " + cause);
  }
  return Error("fork/exec " + name + ": " + ErrnoText(err));
}

// The child's standard streams and, optionally, its working directory.
struct ChildSetup {
  int in = -1;
  int out = -1;
  int err = -1;
  std::string workingDirectory;
};

// Starts argv with exactly the descriptors of `setup` as 0, 1 and 2: every other descriptor of the
// daemon is close-on-exec. Signal dispositions the daemon ignores and signals it blocks would
// otherwise be inherited by the program; it starts with the defaults instead.
Result<pid_t> Spawn(const std::vector<std::string>& argv, const ChildSetup& setup) {
  if (argv.empty() || argv[0].empty()) return Fail(Error("exec: no command"));

  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0)
    return Fail(SysError("posix_spawn", rc));
  posix_spawnattr_t attr;
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return Fail(SysError("posix_spawn", rc));
  }

  int rc = posix_spawn_file_actions_adddup2(&actions, setup.in, STDIN_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, setup.out, STDOUT_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, setup.err, STDERR_FILENO);
  // Descriptors a library opened without close-on-exec (libcurl's internal socket pair, for one)
  // must not reach the program either.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  if (rc == 0 && !setup.workingDirectory.empty()) {
    rc = posix_spawn_file_actions_addchdir_np(&actions, setup.workingDirectory.c_str());
  }
  sigset_t defaults;
  sigset_t mask;
  sigfillset(&defaults);
  sigemptyset(&mask);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &mask);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  pid_t pid = -1;
  int startErr = 0;
  if (rc == 0) {
    std::shared_lock lock(EnvMutex());
    // posix_spawnp searches PATH only for a name without a slash.
    startErr = posix_spawnp(&pid, cargv[0], &actions, &attr, cargv.data(), environ);
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Fail(SysError("posix_spawn", rc));
  if (startErr != 0) return Fail(SpawnError(argv[0], startErr));
  return pid;
}

struct Stream {
  UniqueFd fd;
  std::string* sink;
};

// Reads every open stream as data arrives until all have ended. False when the deadline came
// first; the streams still open are then left to the caller.
// time_point::max() stands for no deadline.
bool Drain(std::vector<Stream>& streams, SteadyClock::time_point deadline) {
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    for (const auto& s : streams) {
      if (s.fd.valid()) fds.push_back({s.fd.get(), POLLIN, 0});
    }
    if (fds.empty()) return true;

    int timeoutMs = -1;
    if (deadline != SteadyClock::time_point::max()) {
      const auto left = deadline - SteadyClock::now();
      if (left <= SteadyClock::duration::zero()) return false;
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeoutMs = static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
    }
    const int ready = ::poll(fds.data(), fds.size(), timeoutMs);
    if (ready < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      // Closing the pipes makes the program's further writes fail instead of blocking it, so
      // the wait that follows still ends.
      for (auto& s : streams) s.fd.Reset();
      return true;
    }
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      auto it = std::find_if(streams.begin(), streams.end(),
                             [&](const Stream& s) { return s.fd.get() == p.fd; });
      std::string& sink = *it->sink;
      const std::size_t old = sink.size();
      sink.resize(old + kReadChunk);
      const ssize_t n = ::read(p.fd, sink.data() + old, kReadChunk);
      sink.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) it->fd.Reset();
    }
  }
}

// Waits for exactly this child (never any other of the daemon's children).
bool Reap(pid_t pid, int& status) {
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

Error ProcessResult::failure(bool keepStderr) const {
  if (!started) return startError;
  return Error::FromExit(exitCode, signal,
                         keepStderr ? std::optional<std::string>(err) : std::nullopt);
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult result;
  auto devNull = OpenDevNull(O_RDONLY);
  if (!devNull) {
    result.startError = devNull.error();
    return result;
  }
  auto outPipe = MakePipe();
  if (!outPipe) {
    result.startError = outPipe.error();
    return result;
  }
  Pipe errPipe;
  if (!options.mergeOutput) {
    auto made = MakePipe();
    if (!made) {
      result.startError = made.error();
      return result;
    }
    errPipe = std::move(*made);
  }

  ChildSetup setup{devNull->get(),
                   outPipe->write.get(),
                   options.mergeOutput ? outPipe->write.get() : errPipe.write.get(),
                   {}};
  const auto deadline =
      options.timeout ? SteadyClock::now() + *options.timeout : SteadyClock::time_point::max();
  auto pid = Spawn(argv, setup);
  // The parent's copies of the write ends must go, or the pipes never reach end of file.
  outPipe->write.Reset();
  errPipe.write.Reset();
  devNull->Reset();
  if (!pid) {
    result.startError = pid.error();
    return result;
  }
  result.started = true;

  std::vector<Stream> streams;
  streams.push_back({std::move(outPipe->read), &result.out});
  if (!options.mergeOutput) streams.push_back({std::move(errPipe.read), &result.err});
  if (!Drain(streams, deadline)) {
    ::kill(*pid, SIGKILL);
    result.timedOut = true;
    // A grandchild may still hold the pipes open; what was read so far is all there is.
    streams.clear();
  }

  int status = 0;
  if (!Reap(*pid, status)) {
    // The outcome cannot be known (the child was reaped elsewhere); it must not pass as success.
    result.started = false;
    result.startError = SysError("wait", errno);
    return result;
  }
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

Result<std::string> RunCommand(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> argv{name};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunProcess(argv);
  if (!r.ok()) return Fail(r.failure(false));
  return std::move(r.out);
}

Outcome<std::string> ShellExec(const std::string& line) {
  auto r = RunProcess({kShell, kShellFlag, line});
  if (r.ok()) return {std::move(r.out), std::nullopt};
  return {std::move(r.out), r.failure(true)};
}

Result<std::string> Exec(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> argv{name};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunProcess(argv);
  if (!r.ok()) return Fail(r.failure(true));
  return std::move(r.out);
}

Outcome<std::string> RunKeepOutput(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> argv{name};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunProcess(argv);
  if (r.ok()) return {std::move(r.out), std::nullopt};
  return {std::move(r.out), r.failure(true)};
}

Status StartDetached(const std::string& name, const std::vector<std::string>& args,
                     const std::string& workingDirectory) {
  auto devNull = OpenDevNull(O_RDWR);
  if (!devNull) return Fail(devNull.error());
  std::vector<std::string> argv{name};
  argv.insert(argv.end(), args.begin(), args.end());
  auto pid = Spawn(argv, {devNull->get(), devNull->get(), devNull->get(), workingDirectory});
  if (!pid) return Fail(pid.error());
  try {
    std::thread([child = *pid] {
      int status = 0;
      Reap(child, status);
    }).detach();
  } catch (const std::system_error&) {
    // No thread for the reaper: the program runs all the same and stays a zombie after it ends,
    // which costs a process-table slot and nothing else.
  }
  return {};
}

std::string GetEnv(const std::string& name) {
  std::shared_lock lock(EnvMutex());
  const char* value = ::getenv(name.c_str());
  return value ? value : "";
}

Status SetEnv(const std::string& name, const std::string& value) {
  std::unique_lock lock(EnvMutex());
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) return Fail(SysError("setenv", errno));
  return {};
}

}  // namespace zan::utils
