#include "process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "utils/utils/fd.h"
#include "utils/utils/file.h"
#include "utils/utils/mutex.h"
#include "utils/utils/text.h"

extern char** environ;

namespace zan::utils {

namespace {

constexpr const char* kDevNull = "/dev/null";
constexpr const char* kShell = "/bin/bash";
constexpr const char* kShellFlag = "-c";
constexpr std::string_view kPathVariable = "PATH";
// The search path when the environment has none, as the C library's exec functions use it.
constexpr std::string_view kDefaultSearchPath = "/bin:/usr/bin";
constexpr std::size_t kReadChunk = 64 * 1024;
// Without a process descriptor to wait on (kernels before 5.3), the end of a child is polled.
constexpr std::chrono::milliseconds kExitPollStep{10};
constexpr int kReaperFallbackPollMs = 1000;
// Without a descriptor to wake on, a cancellation is looked at this often.
constexpr int kCancelPollMs = 50;
constexpr const char* kProcDir = "/proc";
constexpr const char* kSelfStat = "/proc/self/stat";
// Programs killed at start are looked for again this often until they are gone, for at most the
// bound: a tool stuck in the kernel on a failing disk ends only when its wait there does, and the
// daemon must still come up to say so.
constexpr std::chrono::milliseconds kOrphanPollStep{10};
constexpr std::chrono::seconds kOrphanWait{5};
// Bits of randomness that tell this image of the daemon from an earlier one of the same process
// (a boot-image refresh replaces the image by exec, keeping the PID and its start time).
constexpr std::size_t kTokenBytes = 8;

using SteadyClock = std::chrono::steady_clock;

Error SysError(std::string_view op, int err) {
  return Error(std::string(op) + ": " + ErrnoText(err));
}

// Whether `entry` ("NAME=value") is a value of the variable `name`.
bool Defines(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry[name.size()] == '=' && entry.starts_with(name);
}

// When a process started, in clock ticks since boot (field 22 of its stat file); "" when it is
// gone. With the PID it names one process for the life of the machine.
std::string StartTime(const std::string& statPath) {
  auto stat = ReadContent(statPath);
  if (!stat) return "";
  // The command name in parentheses may hold spaces and parentheses itself.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return "";
  const auto fields = Split(std::string_view(*stat).substr(close + 1), " ");
  // fields[0] is empty (the space after the name), fields[1] is field 3, the state.
  constexpr std::size_t kStartField = 22 - 2;
  return fields.size() > kStartField ? std::string(fields[kStartField]) : "";
}

// "PID:START:TOKEN" of this image of the daemon.
std::string MakeRunMark() {
  unsigned char token[kTokenBytes] = {};
  if (::getrandom(token, sizeof token, 0) != static_cast<ssize_t>(sizeof token)) {
    // Without randomness the clock tells images apart as well.
    const auto now = SteadyClock::now().time_since_epoch().count();
    std::memcpy(token, &now, std::min(sizeof token, sizeof now));
  }
  std::string hex;
  for (unsigned char b : token) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return std::to_string(::getpid()) + ":" + StartTime(kSelfStat) + ":" + hex;
}

const std::string& RunMarkEntry() {
  static const std::string& entry = *new std::string(std::string(kRunMark) + "=" + RunMarkValue());
  return entry;
}

// The environment programs receive, as one immutable block: a change publishes a new block, and
// a spawn keeps the block it took alive until it is done with it.
class EnvBlock {
 public:
  explicit EnvBlock(std::vector<std::string> vars) : vars_(std::move(vars)) {
    envp_.reserve(vars_.size() + 1);
    for (auto& v : vars_) envp_.push_back(v.data());
    markedEnvp_ = envp_;
    markedEnvp_.push_back(const_cast<char*>(RunMarkEntry().c_str()));
    envp_.push_back(nullptr);
    markedEnvp_.push_back(nullptr);
  }
  EnvBlock(const EnvBlock&) = delete;
  EnvBlock& operator=(const EnvBlock&) = delete;

  // The first entry of the name, as getenv finds it.
  std::optional<std::string_view> Get(std::string_view name) const {
    for (const auto& v : vars_) {
      if (Defines(v, name)) {
        return std::string_view(v).substr(name.size() + 1);
      }
    }
    return std::nullopt;
  }
  const std::vector<std::string>& vars() const { return vars_; }
  char* const* envp() const { return envp_.data(); }
  // The same with this image's run mark added.
  char* const* markedEnvp() const { return markedEnvp_.data(); }

 private:
  std::vector<std::string> vars_;  // "NAME=value"
  std::vector<char*> envp_;        // into vars_, ending in a null pointer
  std::vector<char*> markedEnvp_;
};

class Environment {
 public:
  Environment() {
    std::vector<std::string> vars;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      // A mark this process inherited names another run, never this one.
      if (!Defines(*e, kRunMark)) vars.emplace_back(*e);
    }
    current_ = std::make_shared<const EnvBlock>(std::move(vars));
  }

  std::shared_ptr<const EnvBlock> Current() const {
    MutexLock lock(mu_);
    return current_;
  }

  void Set(std::string_view name, std::string_view value) {
    MutexLock lock(mu_);
    std::vector<std::string> vars;
    vars.reserve(current_->vars().size() + 1);
    std::string entry = std::string(name) + "=" + std::string(value);
    bool placed = false;
    for (const auto& v : current_->vars()) {
      if (!Defines(v, name)) {
        vars.push_back(v);
      } else if (!placed) {
        // The first entry takes the new value in its place; later duplicates would hide nothing
        // from getenv but could from other readers of the block, so they go.
        vars.push_back(entry);
        placed = true;
      }
    }
    if (!placed) vars.push_back(std::move(entry));
    current_ = std::make_shared<const EnvBlock>(std::move(vars));
  }

 private:
  mutable Mutex mu_;  // the pointer only: a published block never changes
  std::shared_ptr<const EnvBlock> current_ ZAN_GUARDED_BY(mu_);
};

// Never destroyed: detached threads may start programs while the process exits.
Environment& ChildEnvironment() {
  static Environment& env = *new Environment;
  return env;
}

// Taken while the process is still single-threaded, before main runs.
[[maybe_unused]] const bool kEnvironmentCaptured = (ChildEnvironment(), true);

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

bool Executable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The program a name stands for: itself when it holds a slash, else the first executable file of
// that name along the search path of the environment the child receives (an empty element is
// the daemon's working directory).
Result<std::string> LookPath(const std::string& name, const EnvBlock& env) {
  if (Contains(name, "/")) return name;
  std::string_view dirs = env.Get(kPathVariable).value_or(kDefaultSearchPath);
  for (;;) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    const std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
    if (Executable(candidate)) {
      // The program found here is the one run, also when the child starts in another directory.
      std::error_code ec;
      const auto absolute = std::filesystem::absolute(candidate, ec);
      return ec ? candidate : absolute.string();
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Fail(Error("exec: \"" + name + "\": executable file not found in $PATH"));
}

// The child's standard streams and, optionally, its working directory.
struct ChildSetup {
  int in = -1;
  int out = -1;
  int err = -1;
  std::string workingDirectory;
  // The child leads a process group of its own, so that killing it reaches the programs it
  // started too (a shell's tool, a tool's helper), which would otherwise run on.
  bool ownGroup = false;
  // The child carries this image's run mark: a later daemon ends it if this one dies first.
  bool marked = false;
  // Become descriptors 3, 4, ... of the child, in this order; each must be above the last of
  // them, so that placing one cannot overwrite another before it is placed.
  std::vector<int> passOn;
};

// Starts argv with exactly the descriptors of `setup` as 0, 1 and 2 (and its passOn as 3 and
// up): every other descriptor of the daemon is close-on-exec. Signal dispositions the daemon
// ignores and signals it blocks would otherwise be inherited by the program; it starts with the
// defaults instead.
Result<pid_t> Spawn(const std::vector<std::string>& argv, const ChildSetup& setup) {
  if (argv.empty() || argv[0].empty()) return Fail(Error("exec: no command"));
  // The system call would see each text only up to its first NUL byte: another program or
  // another argument than the one asked for.
  for (const auto& a : argv) {
    if (!SafeForSystem(a)) return Fail(Error("exec: an argument holds a NUL byte"));
  }
  const auto env = ChildEnvironment().Current();
  auto program = LookPath(argv[0], *env);
  if (!program) return Fail(program.error());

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
  const int firstClosed = STDERR_FILENO + 1 + static_cast<int>(setup.passOn.size());
  for (std::size_t i = 0; rc == 0 && i < setup.passOn.size(); ++i) {
    if (setup.passOn[i] < firstClosed) rc = EINVAL;
    if (rc == 0) {
      rc = posix_spawn_file_actions_adddup2(&actions, setup.passOn[i],
                                            STDERR_FILENO + 1 + static_cast<int>(i));
    }
  }
  // Descriptors a library opened without close-on-exec (libcurl's internal socket pair, for one)
  // must not reach the program either.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, firstClosed);
  if (rc == 0 && !setup.workingDirectory.empty()) {
    rc = posix_spawn_file_actions_addchdir_np(&actions, setup.workingDirectory.c_str());
  }
  sigset_t defaults;
  sigset_t mask;
  sigfillset(&defaults);
  sigemptyset(&mask);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &mask);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (setup.ownGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
  }
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  pid_t pid = -1;
  int startErr = 0;
  // posix_spawn, not posix_spawnp: the search above used the child's PATH, not the process's.
  if (rc == 0)
    startErr = posix_spawn(&pid, program->c_str(), &actions, &attr, cargv.data(),
                           setup.marked ? env->markedEnvp() : env->envp());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Fail(SysError("posix_spawn", rc));
  if (startErr != 0) return Fail(Error("fork/exec " + *program + ": " + ErrnoText(startErr)));
  return pid;
}

// A descriptor that becomes readable when the child ends (close-on-exec, as every process
// descriptor is); invalid where the kernel has none. The C library's wrapper is not declared for
// C++ in every version, so the system call is made directly.
UniqueFd OpenPidfd(pid_t pid) {
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

// The one reaper of the process: it collects the children handed to it (detached programs, and
// programs killed at their time limit that had not ended yet, such as a tool stuck in the kernel
// on a failing disk) as each ends. It waits for exactly those children, never for others.
class Reaper {
 public:
  void Adopt(pid_t pid, UniqueFd pidfd) {
    MutexLock lock(mu_);
    children_.push_back({pid, std::move(pidfd)});
    if (!running_) {
      try {
        std::thread([this] { Loop(); }).detach();
        running_ = true;
      } catch (const std::system_error&) {
        // No thread now: the child waits, as a zombie after it ends, for the next adoption.
      }
    }
    if (wake_.valid()) {
      const std::uint64_t one = 1;
      (void)!::write(wake_.get(), &one, sizeof one);
    }
  }

 private:
  struct Child {
    pid_t pid;
    UniqueFd pidfd;
  };

  [[noreturn]] void Loop() {
    std::vector<pollfd> fds;
    for (;;) {
      bool blind = !wake_.valid();
      fds.clear();
      if (wake_.valid()) fds.push_back({wake_.get(), POLLIN, 0});
      {
        MutexLock lock(mu_);
        std::erase_if(children_, [](const Child& c) {
          int status = 0;
          const pid_t r = ::waitpid(c.pid, &status, WNOHANG);
          return r == c.pid || (r < 0 && errno == ECHILD);
        });
        for (const auto& c : children_) {
          if (c.pidfd.valid()) {
            fds.push_back({c.pidfd.get(), POLLIN, 0});
          } else {
            blind = true;
          }
        }
      }
      // The poll sleeps until a child ends or a new one arrives; a child without a process
      // descriptor is looked at again each second.
      (void)::poll(fds.data(), fds.size(), blind ? kReaperFallbackPollMs : -1);
      if (wake_.valid()) {
        std::uint64_t count = 0;
        (void)!::read(wake_.get(), &count, sizeof count);
      }
    }
  }

  UniqueFd wake_{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};  // a new child to watch
  Mutex mu_;
  std::vector<Child> children_ ZAN_GUARDED_BY(mu_);
  bool running_ ZAN_GUARDED_BY(mu_) = false;
};

// Never destroyed: its thread runs until the process ends.
Reaper& TheReaper() {
  static Reaper& reaper = *new Reaper;
  return reaper;
}

// The Cancellation of the calling thread's CancelScope, if any.
thread_local std::shared_ptr<Cancellation> tCancellation;

struct Stream {
  UniqueFd fd;
  std::string* sink;
};

// Adds the cancellation's descriptor to a poll set; returns the poll timeout to use, shortened
// when the cancellation has no descriptor and must be looked at from time to time.
int WatchCancellation(const Cancellation* cancel, std::vector<pollfd>& fds, int timeout) {
  if (cancel == nullptr) return timeout;
  if (cancel->WakeFd() >= 0) {
    fds.push_back({cancel->WakeFd(), POLLIN, 0});
    return timeout;
  }
  return timeout < 0 ? kCancelPollMs : std::min(timeout, kCancelPollMs);
}

// Milliseconds until the deadline for poll, rounded up; -1 for no deadline.
int PollTimeout(SteadyClock::time_point deadline) {
  if (deadline == SteadyClock::time_point::max()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return static_cast<int>(std::clamp<decltype(left.count())>(left.count(), 0, INT_MAX));
}

enum class Waited { kEnded, kDeadline, kCancelled, kFailed };

// Reads every open stream as data arrives until all have ended (kEnded), the deadline comes
// (kDeadline) or the cancellation does (kCancelled); the streams still open are then left to the
// caller. time_point::max() stands for no deadline.
Waited Drain(std::vector<Stream>& streams, SteadyClock::time_point deadline,
             const Cancellation* cancel) {
  std::vector<pollfd> fds;
  for (;;) {
    if (cancel != nullptr && cancel->Cancelled()) return Waited::kCancelled;
    fds.clear();
    for (const auto& s : streams) {
      if (s.fd.valid()) fds.push_back({s.fd.get(), POLLIN, 0});
    }
    if (fds.empty()) return Waited::kEnded;
    if (deadline != SteadyClock::time_point::max() && SteadyClock::now() >= deadline)
      return Waited::kDeadline;
    const std::size_t streamCount = fds.size();
    const int timeout = WatchCancellation(cancel, fds, PollTimeout(deadline));
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      // Closing the pipes makes the program's further writes fail instead of blocking it, so
      // the wait that follows still ends.
      for (auto& s : streams) s.fd.Reset();
      return Waited::kEnded;
    }
    fds.resize(streamCount);
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      auto it = std::find_if(streams.begin(), streams.end(),
                             [&](const Stream& s) { return s.fd.get() == p.fd; });
      std::string& sink = *it->sink;
      const std::size_t old = sink.size();
      ssize_t n = 0;
      sink.resize_and_overwrite(old + kReadChunk, [&](char* buf, std::size_t) {
        n = ::read(p.fd, buf + old, kReadChunk);
        return old + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
      });
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) it->fd.Reset();
    }
  }
}

// Waits for exactly this child (never any other of the daemon's children) until the deadline
// or the cancellation.
Waited WaitUntil(pid_t pid, const UniqueFd& pidfd, SteadyClock::time_point deadline,
                 const Cancellation* cancel, int& status) {
  const bool bounded = deadline != SteadyClock::time_point::max() || cancel != nullptr;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, bounded ? WNOHANG : 0);
    if (r == pid) return Waited::kEnded;
    if (r < 0) {
      if (errno == EINTR) continue;
      return Waited::kFailed;
    }
    if (SteadyClock::now() >= deadline) return Waited::kDeadline;
    if (cancel != nullptr && cancel->Cancelled()) return Waited::kCancelled;
    if (pidfd.valid()) {
      std::vector<pollfd> fds{{pidfd.get(), POLLIN, 0}};
      const int timeout = WatchCancellation(cancel, fds, PollTimeout(deadline));
      (void)::poll(fds.data(), fds.size(), timeout);
    } else {
      std::this_thread::sleep_for(
          std::min<SteadyClock::duration>(kExitPollStep, deadline - SteadyClock::now()));
    }
  }
}

// The value of `variable` in the environment a process started with; nullopt when it has none
// or is gone (a zombie's is empty). The kernel bounds the block by the limits of exec.
std::optional<std::string> MarkOf(const std::string& pid, std::string_view variable) {
  auto environ = ReadContent(std::string(kProcDir) + "/" + pid + "/environ");
  if (!environ) return std::nullopt;
  for (std::string_view entry : Split(*environ, std::string_view("\0", 1))) {
    if (Defines(entry, variable)) return std::string(entry.substr(variable.size() + 1));
  }
  return std::nullopt;
}

// Whether the daemon image that gave a program the mark `mark` is gone: it is not this image,
// and it is neither an earlier image of this process nor a daemon that still runs beside it.
bool MarkedByAnEndedRun(const std::string& mark) {
  const std::string& own = RunMarkValue();
  if (mark == own) return false;
  const auto parts = Split(mark, ":");
  if (parts.size() != 3) return true;  // only the runner writes it: a damaged one is no daemon's
  const std::string pid(parts[0]);
  const std::string start(parts[1]);
  const auto ownParts = Split(own, ":");
  // This process under an earlier image: the exec ended that image and its work.
  if (pid == ownParts[0] && start == ownParts[1]) return true;
  return StartTime(std::string(kProcDir) + "/" + pid + "/stat") != start;
}

// Kills every process that carries a mark of an ended run; how many it found still running.
std::size_t KillMarked(std::string_view variable, std::set<pid_t>& ended) {
  const std::string self = std::to_string(::getpid());
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(kProcDir), &::closedir);
  if (!dir) return 0;
  std::size_t found = 0;
  while (const dirent* e = ::readdir(dir.get())) {
    pid_t pid = 0;
    const std::string_view name = e->d_name;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid <= 1 || name == self) continue;
    // The descriptor pins the process: the mark read next and the signal are for the same one,
    // even if the number is given to another process meanwhile.
    UniqueFd pidfd = OpenPidfd(pid);
    auto mark = MarkOf(std::string(name), variable);
    if (!mark || !MarkedByAnEndedRun(*mark)) continue;
    ++found;
    if (pidfd.valid()) {
      (void)::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
    } else {
      (void)::kill(pid, SIGKILL);
    }
    ended.insert(pid);
  }
  return found;
}

void Record(ProcessRun& run, int status) {
  if (WIFEXITED(status)) {
    run.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    run.exitCode = -1;
    run.signal = WTERMSIG(status);
  }
}

Result<std::string> ValueOrError(Outcome<std::string> out) {
  if (out.err) return Fail(std::move(*out.err));
  return std::move(out.value);
}

}  // namespace

Cancellation::Cancellation() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Cancellation::Cancel() {
  cancelled_.store(true, std::memory_order_release);
  if (wake_.valid()) {
    // Never read: the descriptor stays readable for every later poll.
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }
}

CancelScope::CancelScope(std::shared_ptr<Cancellation> cancellation)
    : previous_(std::exchange(tCancellation, std::move(cancellation))) {}

CancelScope::~CancelScope() { tCancellation = std::move(previous_); }

bool AbandonedHere() { return tCancellation && tCancellation->Cancelled(); }

Error ProcessRun::failure(bool keepStderr) const {
  return Error::FromExit(exitCode, signal,
                         keepStderr ? std::optional<std::string>(err) : std::nullopt, err);
}

Result<ProcessRun> RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  const auto deadline =
      options.timeout ? SteadyClock::now() + *options.timeout : SteadyClock::time_point::max();
  // Held for the whole call, so a scope that ends meanwhile cannot take it away.
  const std::shared_ptr<Cancellation> cancel = tCancellation;
  if (cancel && cancel->Cancelled()) return Fail(Error(std::string(kAbandoned)));
  auto devNull = OpenDevNull(O_RDONLY);
  if (!devNull) return Fail(devNull.error());
  auto outPipe = MakePipe();
  if (!outPipe) return Fail(outPipe.error());
  Pipe errPipe;
  if (!options.mergeOutput) {
    auto made = MakePipe();
    if (!made) return Fail(made.error());
    errPipe = std::move(*made);
  }

  ChildSetup setup{devNull->get(),
                   outPipe->write.get(),
                   options.mergeOutput ? outPipe->write.get() : errPipe.write.get(),
                   {},
                   true,
                   true,
                   {}};
  auto pid = Spawn(argv, setup);
  // The parent's copies of the write ends must go, or the pipes never reach end of file.
  outPipe->write.Reset();
  errPipe.write.Reset();
  devNull->Reset();
  if (!pid) return Fail(pid.error());
  UniqueFd pidfd = OpenPidfd(*pid);

  ProcessRun run;
  std::vector<Stream> streams;
  streams.push_back({std::move(outPipe->read), &run.out});
  if (!options.mergeOutput) streams.push_back({std::move(errPipe.read), &run.err});
  int status = 0;
  // A program may close its output and run on: the wait for its end has the same deadline.
  Waited waited = Drain(streams, deadline, cancel.get());
  if (waited == Waited::kEnded) waited = WaitUntil(*pid, pidfd, deadline, cancel.get(), status);
  if (waited == Waited::kFailed) {
    // The outcome cannot be known (the child was reaped elsewhere); it must not pass as success.
    return Fail(SysError("wait", errno));
  }
  if (waited == Waited::kDeadline || waited == Waited::kCancelled) {
    // Not reaped yet, so neither number can belong to another process: the group goes with the
    // program (a shell's tool, a tool's helpers), else they would run on after it.
    ::kill(-*pid, SIGKILL);
    ::kill(*pid, SIGKILL);
    run.timedOut = waited == Waited::kDeadline;
    run.abandoned = waited == Waited::kCancelled;
    run.signal = SIGKILL;
    // A program in an uninterruptible wait in the kernel ends only when that wait does; the call
    // returns now and the reaper collects it then. A grandchild may still hold the pipes open:
    // what was read so far is all there is.
    if (::waitpid(*pid, &status, WNOHANG) != *pid) TheReaper().Adopt(*pid, std::move(pidfd));
    return run;
  }
  Record(run, status);
  return run;
}

RunPolicy CommandPolicy(std::optional<std::chrono::milliseconds> limit) {
  return {.keepOutputOnFailure = false, .stderrInDetail = false, .timeLimit = limit};
}

RunPolicy ShellPolicy(std::optional<std::chrono::milliseconds> limit) {
  return {.keepOutputOnFailure = true, .stderrInDetail = true, .timeLimit = limit};
}

RunPolicy KeepOutputPolicy() {
  return {.keepOutputOnFailure = true, .stderrInDetail = true, .timeLimit = {}};
}

std::vector<std::string> CommandArgv(const std::string& name,
                                     const std::vector<std::string>& args) {
  std::vector<std::string> argv{name};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::vector<std::string> ShellArgv(const std::string& line) { return {kShell, kShellFlag, line}; }

std::optional<std::string> ShellLineOf(const std::vector<std::string>& argv) {
  if (argv.size() != 3 || argv[0] != kShell || argv[1] != kShellFlag) return std::nullopt;
  return argv[2];
}

Outcome<std::string> Judge(Result<ProcessRun> run, const RunPolicy& policy) {
  if (!run) return {"", run.error()};
  if (run->ok()) return {std::move(run->out), std::nullopt};
  return {policy.keepOutputOnFailure ? std::move(run->out) : std::string(),
          run->failure(policy.stderrInDetail)};
}

Outcome<std::string> Run(const std::vector<std::string>& argv, RunPolicy policy) {
  return Judge(RunProcess(argv, {.timeout = policy.timeLimit, .mergeOutput = false}), policy);
}

Result<std::string> RunCommand(const std::string& name, const std::vector<std::string>& args,
                               std::optional<std::chrono::milliseconds> limit) {
  return ValueOrError(Run(CommandArgv(name, args), CommandPolicy(limit)));
}

Outcome<std::string> ShellExec(const std::string& line,
                               std::optional<std::chrono::milliseconds> limit) {
  return Run(ShellArgv(line), ShellPolicy(limit));
}

Result<std::string> Exec(const std::string& name, const std::vector<std::string>& args) {
  return ValueOrError(Run(CommandArgv(name, args),
                          {.keepOutputOnFailure = false, .stderrInDetail = true, .timeLimit = {}}));
}

Outcome<std::string> RunKeepOutput(const std::string& name, const std::vector<std::string>& args) {
  return Run(CommandArgv(name, args), KeepOutputPolicy());
}

Status StartDetached(const std::string& name, const std::vector<std::string>& args,
                     const std::string& workingDirectory, const std::vector<int>& passOn) {
  auto devNull = OpenDevNull(O_RDWR);
  if (!devNull) return Fail(devNull.error());
  ChildSetup setup{
      devNull->get(), devNull->get(), devNull->get(), workingDirectory, false, false, {}};
  // Copies above every target number, so that no placement overwrites a source still to come.
  std::vector<UniqueFd> copies;
  const int lowest = STDERR_FILENO + 1 + static_cast<int>(passOn.size());
  for (const int fd : passOn) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, lowest);
    if (copy < 0) return Fail(SysError("fcntl", errno));
    copies.emplace_back(copy);
    setup.passOn.push_back(copy);
  }
  auto pid = Spawn(CommandArgv(name, args), setup);
  if (!pid) return Fail(pid.error());
  TheReaper().Adopt(*pid, OpenPidfd(*pid));
  return {};
}

const std::string& RunMarkValue() {
  static const std::string& mark = *new std::string(MakeRunMark());
  return mark;
}

OrphanSweep EndOrphanedPrograms(std::string_view variable) {
  std::set<pid_t> ended;
  const auto deadline = SteadyClock::now() + kOrphanWait;
  std::size_t left = 0;
  // Each look kills what it finds: a program gone is a zombie without an environment, and one
  // started between a look and a kill is found by the next look.
  while ((left = KillMarked(variable, ended)) > 0 && SteadyClock::now() < deadline) {
    std::this_thread::sleep_for(kOrphanPollStep);
  }
  return {ended.size(), left};
}

std::string GetEnv(const std::string& name) {
  return std::string(ChildEnvironment().Current()->Get(name).value_or(""));
}

Status SetEnv(const std::string& name, const std::string& value) {
  if (name.empty() || Contains(name, "=") || !SafeForSystem(name) || !SafeForSystem(value)) {
    return Fail(SysError("setenv", EINVAL));
  }
  ChildEnvironment().Set(name, value);
  return {};
}

}  // namespace zan::utils
