// An Env for tests: every effect becomes one line of a journal ("shell: mount /dev/md9 /mnt/core",
// "run: mdev -s", "write: /tmp/updateDisk.txt HDD0", "umount2: /mnt/old", "dm-remove: vg0-lv0",
// "state: End", "print: ...", "sleep: 1000ms"),
// answers come from rules keyed by that line, and the file-system and disk reads come from tables
// the test fills. It knows no rule of the services: what they conclude from the answers is their
// own code's. A progress record that writes its calls into the same journal shows phases,
// commands and percent points in one order.
//
// Like the machine's runner, it starts nothing for a thread whose CancelScope was cancelled: the
// call fails with utils::kAbandoned, is journaled as "abandoned: " and its line, and is not
// answered.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model/installModel.h"
#include "service/machine/env.h"
#include "utils/utils/mutex.h"
#include "utils/utils/process.h"
#include "utils/utils/utils.h"

namespace zan::service::testing {

class Journal {
 public:
  void Add(std::string line) {
    utils::MutexLock lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> Lines() const {
    utils::MutexLock lock(mu_);
    return lines_;
  }
  // The lines that contain `part`, in journal order.
  std::vector<std::string> Containing(const std::string& part) const {
    std::vector<std::string> out;
    for (auto& line : Lines()) {
      if (line.find(part) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  // The lines that begin with `prefix`, in journal order.
  std::vector<std::string> Starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& line : Lines()) {
      if (line.starts_with(prefix)) out.push_back(line);
    }
    return out;
  }
  bool Has(const std::string& line) const {
    const auto lines = Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  void Clear() {
    utils::MutexLock lock(mu_);
    lines_.clear();
  }

 private:
  mutable utils::Mutex mu_;
  std::vector<std::string> lines_ ZAN_GUARDED_BY(mu_);
};

// How the fake answers one journal line.
struct Reply {
  std::string out;
  // The failure's text ("exit status 1"); absent: success.
  std::optional<std::string> error;
  // Runs after the line is journaled and before the answer, on the caller's thread (to hold a
  // call until the test releases it, or to change the world as the real tool would).
  std::function<void()> hook;
};

inline Error ExitError(const std::string& text) {
  return Error(text, ExitDetail{1, 0, std::string("stderr"), "stderr"});
}

class FakeEnv final : public Env {
 public:
  explicit FakeEnv(Journal& journal) : journal_(journal) {}

  // --- what the test sets up; `line` is the journal line ("shell: ...", "run: ...")
  void On(const std::string& line, Reply reply) { OnEach(line, {std::move(reply)}); }
  // Successive calls answer in turn; the last answer repeats.
  void OnEach(const std::string& line, std::vector<Reply> replies) {
    utils::MutexLock lock(mu_);
    replies_[line] = std::deque<Reply>(replies.begin(), replies.end());
  }
  void FailOn(const std::string& line, const std::string& error = "exit status 1",
              std::string out = {}) {
    On(line, Reply{std::move(out), error, {}});
  }
  void AddPath(const std::string& path) {
    utils::MutexLock lock(mu_);
    existing_.insert(path);
  }
  void SetStatErrno(const std::string& path, int err) {
    utils::MutexLock lock(mu_);
    statErrno_[path] = err;
  }
  // Successive reads answer in turn; the last answer repeats.
  void SetReads(const std::string& path, std::vector<Result<std::string>> reads) {
    utils::MutexLock lock(mu_);
    reads_[path] = std::deque<Result<std::string>>(reads.begin(), reads.end());
  }
  void SetDir(const std::string& path, Result<std::vector<std::string>> entries) {
    utils::MutexLock lock(mu_);
    dirs_.insert_or_assign(path, std::move(entries));
  }
  void SetEnvValue(const std::string& name, const std::string& value) {
    utils::MutexLock lock(mu_);
    env_[name] = value;
  }
  void SetKernelRelease(const std::string& release) {
    utils::MutexLock lock(mu_);
    release_ = release;
  }
  void SetNow(std::chrono::system_clock::time_point now) {
    utils::MutexLock lock(mu_);
    now_ = now;
  }
  // The bytes of a disk or file that ReadAt reads; a read beyond them fails as a short read.
  void SetBytes(const std::string& path, std::string bytes) {
    utils::MutexLock lock(mu_);
    bytes_[path] = std::move(bytes);
  }
  void SetLink(const std::string& path, const std::string& target) {
    utils::MutexLock lock(mu_);
    links_[path] = target;
  }
  void SetResolved(const std::string& path, const std::string& resolved) {
    utils::MutexLock lock(mu_);
    resolved_[path] = resolved;
  }
  std::string EnvValue(const std::string& name) {
    utils::MutexLock lock(mu_);
    return env_[name];
  }

  // The time limit of the last call journaled as `line`; none when it had none or never came.
  ToolLimit LimitOf(const std::string& line) {
    utils::MutexLock lock(mu_);
    const auto it = limits_.find(line);
    return it == limits_.end() ? std::nullopt : it->second;
  }

  // --- the Env
  // A /bin/bash -c line is journaled as "shell: " and the line, any other program as "run: " and
  // its argv. A failing reply's "exit status N" or "signal: NAME" is the program's end, with
  // "stderr" as its standard error, so that the runner's judgement gives the same text back; any
  // other text is a program that could not start.
  Result<utils::ProcessRun> RunProcess(const std::vector<std::string>& argv,
                                       const utils::ProcessOptions& options) override {
    const auto shellLine = utils::ShellLineOf(argv);
    const std::string line =
        shellLine ? "shell: " + *shellLine
                  : RunLine(argv.at(0), std::vector<std::string>(argv.begin() + 1, argv.end()));
    if (Refused(line)) return Fail(Error(std::string(utils::kAbandoned)));
    NoteLimit(line, options.timeout);
    const Reply r = Answer(line);
    utils::ProcessRun run;
    run.out = r.out;
    run.exitCode = 0;
    if (r.error) {
      run.err = "stderr";
      if (!EndedAs(*r.error, run)) return Fail(Error(*r.error));
    }
    return run;
  }
  bool Exists(const std::string& path) override {
    utils::MutexLock lock(mu_);
    return existing_.contains(path);
  }
  int StatErrno(const std::string& path) override {
    utils::MutexLock lock(mu_);
    if (auto it = statErrno_.find(path); it != statErrno_.end()) return it->second;
    return existing_.contains(path) ? 0 : ENOENT;
  }
  Result<std::string> ReadFile(const std::string& path) override {
    utils::MutexLock lock(mu_);
    auto it = reads_.find(path);
    if (it == reads_.end() || it->second.empty())
      return Fail(Error::FromErrno("open", path, ENOENT));
    Result<std::string> read = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return read;
  }
  Result<std::string> ReadAt(const std::string& path, std::uint64_t offset,
                             std::size_t size) override {
    utils::MutexLock lock(mu_);
    auto it = bytes_.find(path);
    if (it == bytes_.end()) return Fail(Error::FromErrno("open", path, ENOENT));
    if (offset > it->second.size() || size > it->second.size() - offset)
      return Fail("read " + path + ": unexpected EOF");
    return it->second.substr(offset, size);
  }
  Result<std::vector<std::string>> ReadDir(const std::string& path) override {
    utils::MutexLock lock(mu_);
    auto it = dirs_.find(path);
    if (it == dirs_.end()) return Fail(Error::FromErrno("open", path, ENOENT));
    return it->second;
  }
  Result<std::string> ReadLink(const std::string& path) override {
    utils::MutexLock lock(mu_);
    auto it = links_.find(path);
    if (it == links_.end()) return Fail(Error::FromErrno("readlink", path, ENOENT));
    return it->second;
  }
  Result<std::string> Resolve(const std::string& path) override {
    utils::MutexLock lock(mu_);
    auto it = resolved_.find(path);
    if (it == resolved_.end()) return Fail(Error::FromErrno("lstat", path, ENOENT));
    return it->second;
  }
  Status WriteFile(const std::string& path, std::string_view data, mode_t mode) override {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
    return Effect("write: " + path + " " + octal + " " + std::string(data));
  }
  Status ClearPaths(const std::string& path) override { return Effect("clear: " + path); }
  Status CopyFile(const std::string& source, const std::string& destination) override {
    return Effect("copy: " + source + " -> " + destination);
  }
  void Remove(const std::string& path) override { (void)Effect("remove: " + path); }
  Status Unmount(const std::string& target) override { return Effect("umount2: " + target); }
  Status RemoveMapping(const std::string& name) override { return Effect("dm-remove: " + name); }
  std::string GetEnv(const std::string& name) override {
    utils::MutexLock lock(mu_);
    return env_[name];
  }
  Status SetEnv(const std::string& name, const std::string& value) override {
    auto set = Effect("setenv: " + name + "=" + value);
    if (set) {
      utils::MutexLock lock(mu_);
      env_[name] = value;
    }
    return set;
  }
  std::string KernelRelease() override {
    utils::MutexLock lock(mu_);
    return release_;
  }
  void SetState(std::string_view phase) override { journal_.Add("state: " + std::string(phase)); }
  void Print(const std::string& line) override { journal_.Add("print: " + line); }
  // Answered like a program, so that a hook can change the world during a pause. A wait that
  // never ends in the code under test ends the test instead of hanging it.
  void Sleep(std::chrono::milliseconds duration) override {
    if (++sleeps_ > kMaxSleeps) {
      std::fprintf(stderr, "FakeEnv: more than %d pauses, the code waits forever\n", kMaxSleeps);
      std::abort();
    }
    (void)Answer("sleep: " + std::to_string(duration.count()) + "ms");
  }
  std::chrono::system_clock::time_point Now() override {
    utils::MutexLock lock(mu_);
    return now_;
  }

 private:
  // The line is journaled before the hook runs; nothing of this object is touched after the
  // hook, so a call that a test held may still return after the test has moved on.
  Reply Answer(const std::string& line) {
    Reply r;
    {
      utils::MutexLock lock(mu_);
      if (auto it = replies_.find(line); it != replies_.end() && !it->second.empty()) {
        r = it->second.front();
        if (it->second.size() > 1) it->second.pop_front();
      }
    }
    journal_.Add(line);
    if (r.hook) r.hook();
    return r;
  }
  bool Refused(const std::string& line) {
    if (!utils::AbandonedHere()) return false;
    journal_.Add("abandoned: " + line);
    return true;
  }
  // Whether `text` is how a program that ran ends ("exit status 2", "signal: killed"); sets the
  // run's end to it.
  static bool EndedAs(const std::string& text, utils::ProcessRun& run) {
    for (int code = 1; code < 256; ++code) {
      if (Error::FromExit(code, 0, std::nullopt, {}).message() == text) {
        run.exitCode = code;
        return true;
      }
    }
    for (int sig = 1; sig < NSIG; ++sig) {
      if (Error::FromExit(-1, sig, std::nullopt, {}).message() == text) {
        run.exitCode = -1;
        run.signal = sig;
        return true;
      }
    }
    return false;
  }
  static std::string RunLine(const std::string& name, const std::vector<std::string>& args) {
    std::string line = "run: " + name;
    for (const auto& a : args) line += " " + a;
    return line;
  }
  void NoteLimit(const std::string& line, ToolLimit limit) {
    utils::MutexLock lock(mu_);
    limits_[line] = limit;
  }
  Status Effect(const std::string& line) {
    const Reply r = Answer(line);
    if (r.error) return Fail(Error(*r.error));
    return {};
  }

  static constexpr int kMaxSleeps = 1000;
  Journal& journal_;
  std::atomic<int> sleeps_{0};
  utils::Mutex mu_;
  std::map<std::string, std::deque<Reply>> replies_ ZAN_GUARDED_BY(mu_);
  std::map<std::string, ToolLimit> limits_ ZAN_GUARDED_BY(mu_);
  std::set<std::string> existing_ ZAN_GUARDED_BY(mu_);
  std::map<std::string, int> statErrno_ ZAN_GUARDED_BY(mu_);
  std::map<std::string, std::deque<Result<std::string>>> reads_ ZAN_GUARDED_BY(mu_);
  std::map<std::string, Result<std::vector<std::string>>> dirs_ ZAN_GUARDED_BY(mu_);
  std::map<std::string, std::string> env_ ZAN_GUARDED_BY(mu_);
  std::string release_ ZAN_GUARDED_BY(mu_);
  std::chrono::system_clock::time_point now_ ZAN_GUARDED_BY(mu_);
  std::map<std::string, std::string> bytes_ ZAN_GUARDED_BY(mu_);
  std::map<std::string, std::string> links_ ZAN_GUARDED_BY(mu_);
  std::map<std::string, std::string> resolved_ ZAN_GUARDED_BY(mu_);

 public:
  // Files by directory descriptor: done for real (tests give real temporary directories), each
  // journaled first ("opendir: DIR", "openat: SHOWN", "pwrite: SHOWN", "pread: SHOWN",
  // "lseek: SHOWN", "renameat: DIR/FROM -> DIR/TO", "unlinkat: DIR/NAME", "statvfs: DIR",
  // "mountpoint: DIR"; DIR is the directory's path as opened, nothing for the working
  // directory), and failed without being done when a rule for the line has an error. A rule's
  // output answers FreeBytes (a number) and IsMountPoint ("yes"); without one they ask the
  // machine.
  Result<utils::UniqueFd> OpenDirectory(const std::string& path) override {
    if (auto failed = Refusal("opendir: " + path)) return Fail(std::move(*failed));
    auto dir = machine_.OpenDirectory(path);
    if (dir) {
      utils::MutexLock lock(mu_);
      dirNames_[dir->get()] = path;
    }
    return dir;
  }
  Result<OpenedFile> OpenAt(int dir, const std::string& name, int flags, mode_t mode,
                            const std::string& shown) override {
    if (auto failed = Refusal("openat: " + shown)) return Fail(std::move(*failed));
    return machine_.OpenAt(dir, name, flags, mode, shown);
  }
  Status WriteAt(int fd, std::string_view data, off_t offset, const std::string& shown) override {
    if (auto failed = Refusal("pwrite: " + shown)) return Fail(std::move(*failed));
    return machine_.WriteAt(fd, data, offset, shown);
  }
  Result<std::size_t> ReadInto(int fd, char* buffer, std::size_t size, off_t offset,
                               const std::string& shown) override {
    if (auto failed = Refusal("pread: " + shown)) return Fail(std::move(*failed));
    return machine_.ReadInto(fd, buffer, size, offset, shown);
  }
  Status SeekTo(int fd, off_t offset, const std::string& shown) override {
    if (auto failed = Refusal("lseek: " + shown)) return Fail(std::move(*failed));
    return machine_.SeekTo(fd, offset, shown);
  }
  Status RenameAt(int dir, const std::string& from, const std::string& to) override {
    if (auto failed = Refusal("renameat: " + AtPath(dir, from) + " -> " + AtPath(dir, to)))
      return Fail(std::move(*failed));
    return machine_.RenameAt(dir, from, to);
  }
  Status UnlinkAt(int dir, const std::string& name) override {
    if (auto failed = Refusal("unlinkat: " + AtPath(dir, name))) return Fail(std::move(*failed));
    return machine_.UnlinkAt(dir, name);
  }
  std::int64_t FreeBytes(const std::string& dir) override {
    const Reply r = Answer("statvfs: " + dir);
    if (r.error) return -1;
    if (r.out.empty()) return machine_.FreeBytes(dir);
    return std::stoll(r.out);
  }
  bool IsMountPoint(const std::string& dir) override {
    const Reply r = Answer("mountpoint: " + dir);
    if (r.error) return false;
    if (r.out.empty()) return machine_.IsMountPoint(dir);
    return r.out == "yes";
  }

 private:
  std::optional<Error> Refusal(const std::string& line) {
    const Reply r = Answer(line);
    if (r.error) return Error(*r.error);
    return std::nullopt;
  }
  std::string AtPath(int dir, const std::string& name) {
    if (dir == kWorkingDirectory) return name;
    utils::MutexLock lock(mu_);
    return dirNames_[dir] + "/" + name;
  }
  SystemEnv machine_;
  std::map<int, std::string> dirNames_ ZAN_GUARDED_BY(mu_);  // by descriptor, as opened
};

// The sysfs device directory of the disk behind SATA port `port` (its bay HDD<port>).
inline std::string SataPort(int port) {
  const std::string host = std::to_string(port - 1);
  return "pci0000:00/0000:00:17.0/ata" + std::to_string(port) + "/host" + host + "/target" + host +
         ":0:0/" + host + ":0:0:0";
}

// Disks as /sys/block shows them: each name with the sysfs device directory it hangs off, a size
// and a model. The list replaces any earlier one.
inline void SetSysBlock(FakeEnv& env,
                        const std::vector<std::pair<std::string, std::string>>& disks) {
  env.AddPath("/sys/block");
  std::vector<std::string> names;
  for (const auto& [name, device] : disks) {
    names.push_back(name);
    const std::string entry = "/sys/block/" + name;
    env.SetLink(entry, "../devices/" + device + "/block/" + name);
    env.SetResolved(entry, "/sys/devices/" + device + "/block/" + name);
    env.AddPath(entry + "/device/model");
    env.SetReads(entry + "/device/model", {std::string("WDC WD40EFRX\n")});
    env.SetReads(entry + "/size", {std::string("7814037168\n")});
  }
  std::sort(names.begin(), names.end());
  env.SetDir("/sys/block", names);
}

// A processor of this model name, as /proc/cpuinfo shows it.
inline void SetCpuModel(FakeEnv& env, const std::string& model) {
  env.SetReads(utils::kCpuInfoPath, {"processor\t: 0\nmodel name\t: " + model + "\n"});
}

// The progress record, with every call also written into the journal.
class RecordingProgress final : public model::ProgressServer {
 public:
  explicit RecordingProgress(Journal& journal) : journal_(journal) {}
  model::Progress Get() const override { return record_.Get(); }
  void SetError(std::int8_t status, std::string message, std::optional<zan::Error> err) override {
    journal_.Add("error: " + std::to_string(status) + " " + message + " | " +
                 (err ? err->message() : std::string("<none>")));
    record_.SetError(status, std::move(message), std::move(err));
  }
  void SetPercent(std::int64_t percent) override {
    journal_.Add("percent: " + std::to_string(percent));
    record_.SetPercent(percent);
  }
  void SetStatus(std::int8_t status) override {
    journal_.Add("status: " + std::to_string(status));
    record_.SetStatus(status);
  }

 private:
  Journal& journal_;
  model::ProgressRecord record_;
};

}  // namespace zan::service::testing
