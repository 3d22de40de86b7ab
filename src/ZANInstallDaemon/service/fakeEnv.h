// A Env for tests: every effect becomes one line of a journal ("shell: mount /dev/md9 /mnt/core",
// "run: mdev -s", "state: End", "print: ...", "sleep: 1000ms"), answers come from rules keyed by
// that line, and the file-system queries come from tables the test fills. A progress record that
// writes its calls into the same journal shows phases, commands and percent points in one order.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "model/installModel.h"
#include "service/env.h"

namespace zan::service::testing {

class Journal {
 public:
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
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
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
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
    std::lock_guard lock(mu_);
    replies_[line] = std::deque<Reply>(replies.begin(), replies.end());
  }
  void FailOn(const std::string& line, const std::string& error = "exit status 1",
              std::string out = {}) {
    On(line, Reply{std::move(out), error, {}});
  }
  void AddPath(const std::string& path) {
    std::lock_guard lock(mu_);
    existing_.insert(path);
  }
  void SetStatErrno(const std::string& path, int err) {
    std::lock_guard lock(mu_);
    statErrno_[path] = err;
  }
  // Successive reads answer in turn; the last answer repeats.
  void SetReads(const std::string& path, std::vector<Result<std::string>> reads) {
    std::lock_guard lock(mu_);
    reads_[path] = std::deque<Result<std::string>>(reads.begin(), reads.end());
  }
  void SetDir(const std::string& path, Result<std::vector<std::string>> entries) {
    std::lock_guard lock(mu_);
    dirs_.insert_or_assign(path, std::move(entries));
  }
  void SetEnvValue(const std::string& name, const std::string& value) {
    std::lock_guard lock(mu_);
    env_[name] = value;
  }
  void SetCpuModel(const std::string& model) {
    std::lock_guard lock(mu_);
    cpu_ = model;
  }
  void SetDisks(std::vector<model::DiskStatus> disks, std::optional<Error> err = {}) {
    std::lock_guard lock(mu_);
    disks_ = std::move(disks);
    listErr_ = std::move(err);
  }
  void SetLayout(const std::string& path, LayoutCheck check) {
    std::lock_guard lock(mu_);
    layouts_[path] = check;
  }
  void SetDetectedCoreSize(const std::string& path, std::int64_t size) {
    std::lock_guard lock(mu_);
    detected_[path] = size;
  }
  std::string EnvValue(const std::string& name) {
    std::lock_guard lock(mu_);
    return env_[name];
  }

  // The time limit of the last call journaled as `line`; none when it had none or never came.
  ToolLimit LimitOf(const std::string& line) {
    std::lock_guard lock(mu_);
    const auto it = limits_.find(line);
    return it == limits_.end() ? std::nullopt : it->second;
  }

  // --- the Env
  Outcome<std::string> Shell(const std::string& line, ToolLimit limit = std::nullopt) override {
    NoteLimit("shell: " + line, limit);
    const Reply r = Answer("shell: " + line);
    if (r.error) return {r.out, ExitError(*r.error)};
    return {r.out, {}};
  }
  Result<std::string> Run(const std::string& name, const std::vector<std::string>& args,
                          ToolLimit limit = std::nullopt) override {
    std::string line = "run: " + name;
    for (const auto& a : args) line += " " + a;
    NoteLimit(line, limit);
    const Reply r = Answer(line);
    if (r.error) return Fail(Error(*r.error, ExitDetail{1, 0, std::nullopt, {}}));
    return r.out;
  }
  bool Exists(const std::string& path) override {
    std::lock_guard lock(mu_);
    return existing_.contains(path);
  }
  int StatErrno(const std::string& path) override {
    std::lock_guard lock(mu_);
    if (auto it = statErrno_.find(path); it != statErrno_.end()) return it->second;
    return existing_.contains(path) ? 0 : ENOENT;
  }
  Result<std::string> ReadFile(const std::string& path) override {
    std::lock_guard lock(mu_);
    auto it = reads_.find(path);
    if (it == reads_.end() || it->second.empty())
      return Fail(Error::FromErrno("open", path, ENOENT));
    Result<std::string> read = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return read;
  }
  Result<std::vector<std::string>> ReadDir(const std::string& path) override {
    std::lock_guard lock(mu_);
    auto it = dirs_.find(path);
    if (it == dirs_.end()) return Fail(Error::FromErrno("open", path, ENOENT));
    return it->second;
  }
  Status ClearPaths(const std::string& path) override { return Effect("clear: " + path); }
  Status CopyFile(const std::string& source, const std::string& destination) override {
    return Effect("copy: " + source + " -> " + destination);
  }
  void Remove(const std::string& path) override { (void)Effect("remove: " + path); }
  Status Unzip(const std::string& archive, const std::string& directory) override {
    return Effect("unzip: " + archive + " -> " + directory);
  }
  std::string GetEnv(const std::string& name) override {
    std::lock_guard lock(mu_);
    return env_[name];
  }
  Status SetEnv(const std::string& name, const std::string& value) override {
    auto set = Effect("setenv: " + name + "=" + value);
    if (set) {
      std::lock_guard lock(mu_);
      env_[name] = value;
    }
    return set;
  }
  std::string CpuModel() override {
    std::lock_guard lock(mu_);
    return cpu_;
  }
  void CloseGrub(const std::string& path) override { journal_.Add("closegrub: " + path); }
  void WriteSelectionFile(const std::vector<model::DiskStatus>& disks) override {
    std::string line = "selectionfile:";
    for (const auto& d : disks) line += " " + d.Name;
    journal_.Add(line);
  }
  Outcome<std::vector<model::DiskStatus>> ListDisks() override {
    std::lock_guard lock(mu_);
    return {disks_, listErr_};
  }
  LayoutCheck CheckLayout(const std::string& path, std::int64_t forceCoreSize) override {
    journal_.Add("check: " + path + " force=" + std::to_string(forceCoreSize));
    std::lock_guard lock(mu_);
    return layouts_[path];
  }
  std::int64_t EffectiveCoreSize(const model::DiskStatus& disk,
                                 std::int64_t forceCoreSize) override {
    if (forceCoreSize > 0) return forceCoreSize;
    std::lock_guard lock(mu_);
    const auto it = detected_.find(disk.Path);
    return it == detected_.end() || it->second == 0 ? 32768 : it->second;
  }
  void SetState(std::string_view phase) override { journal_.Add("state: " + std::string(phase)); }
  void Print(const std::string& line) override { journal_.Add("print: " + line); }
  // A wait that never ends in the code under test ends the test instead of hanging it.
  void Sleep(std::chrono::milliseconds duration) override {
    if (++sleeps_ > kMaxSleeps) {
      std::fprintf(stderr, "FakeEnv: more than %d pauses, the code waits forever\n", kMaxSleeps);
      std::abort();
    }
    journal_.Add("sleep: " + std::to_string(duration.count()) + "ms");
  }

 private:
  // The line is journaled before the hook runs; nothing of this object is touched after the
  // hook, so a call that a test held may still return after the test has moved on.
  Reply Answer(const std::string& line) {
    Reply r;
    {
      std::lock_guard lock(mu_);
      if (auto it = replies_.find(line); it != replies_.end() && !it->second.empty()) {
        r = it->second.front();
        if (it->second.size() > 1) it->second.pop_front();
      }
    }
    journal_.Add(line);
    if (r.hook) r.hook();
    return r;
  }
  void NoteLimit(const std::string& line, ToolLimit limit) {
    std::lock_guard lock(mu_);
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
  std::mutex mu_;  // guards every table below
  std::map<std::string, std::deque<Reply>> replies_;
  std::map<std::string, ToolLimit> limits_;
  std::set<std::string> existing_;
  std::map<std::string, int> statErrno_;
  std::map<std::string, std::deque<Result<std::string>>> reads_;
  std::map<std::string, Result<std::vector<std::string>>> dirs_;
  std::map<std::string, std::string> env_;
  std::string cpu_;
  std::vector<model::DiskStatus> disks_;
  std::optional<Error> listErr_;
  std::map<std::string, LayoutCheck> layouts_;
  std::map<std::string, std::int64_t> detected_;
};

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
