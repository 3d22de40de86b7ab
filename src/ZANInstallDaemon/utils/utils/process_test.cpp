#include "utils/utils/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "utils/utils/fd.h"

namespace zan::utils {
namespace {

using ::testing::HasSubstr;

const ExitDetail& Exit(const Error& e) { return std::get<ExitDetail>(e.detail()); }

std::filesystem::path MakeTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zan-process-XXXXXX").string();
  EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
  return pattern;
}

std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The descriptors a child of this process may legitimately hold besides 0, 1 and 2: those that
// this test process itself inherited without close-on-exec from whoever started it.
std::set<int> InheritableFds() {
  std::set<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    if (fd > 2 && flags >= 0 && !(flags & FD_CLOEXEC)) fds.insert(fd);
  }
  return fds;
}

// The descriptors of `ls -l /proc/self/fd` except the directory it reads while listing.
std::set<int> ChildFds(const std::string& listing) {
  std::set<int> fds;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const std::string target = line.substr(arrow + 4);
    if (target.starts_with("/proc/") && target.ends_with("/fd")) continue;
    const auto space = line.rfind(' ', arrow - 1);
    fds.insert(std::stoi(line.substr(space + 1, arrow - space - 1)));
  }
  return fds;
}

TEST(ShellExec, FailureKeepsOutputAndStderrInDetailOnly) {
  auto r = ShellExec("echo printed; echo complaint >&2; exit 2");
  EXPECT_EQ(r.value, "printed\n");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "exit status 2");
  EXPECT_EQ(Exit(*r.err).code, 2);
  EXPECT_EQ(Exit(*r.err).stderrText, "complaint\n");
}

TEST(ShellExec, SuccessHasNoErrorAndNoStderrInOutput) {
  auto r = ShellExec("echo a | tr a b; echo noise >&2");
  EXPECT_EQ(r.value, "b\n");
  EXPECT_FALSE(r.err);
}

TEST(RunCommand, FailureDropsStderrAndOutput) {
  auto r = RunCommand("bash", {"-c", "echo printed; echo complaint >&2; exit 3"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exit status 3");
  EXPECT_EQ(Exit(r.error()).code, 3);
  EXPECT_FALSE(Exit(r.error()).stderrText.has_value());
}

TEST(RunCommand, PassesArgumentsUntouchedWithoutShell) {
  auto r = RunCommand("printf", {"%s|", "a b", "*", "$HOME", ""});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "a b|*|$HOME||");
}

TEST(RunCommand, KilledProgramReportsSignal) {
  auto r = RunCommand("bash", {"-c", "kill -TERM $$"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "signal: terminated");
  EXPECT_EQ(Exit(r.error()).code, -1);
  EXPECT_EQ(Exit(r.error()).signal, SIGTERM);
}

TEST(Exec, FailureKeepsStderrInDetail) {
  auto r = Exec("bash", {"-c", "echo out; echo why >&2; exit 1"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exit status 1");
  EXPECT_EQ(Exit(r.error()).stderrText, "why\n");
}

TEST(RunKeepOutput, KeepsOutputOfFailingProgram) {
  auto r = RunKeepOutput("bash", {"-c", "echo label=UZANDISK; exit 1"});
  EXPECT_EQ(r.value, "label=UZANDISK\n");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "exit status 1");
}

TEST(RunProcess, ProgramsThatCannotStart) {
  const auto dir = MakeTempDir();
  const std::string plain = dir / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\n";
  ::chmod(plain.c_str(), 0644);
  struct Case {
    std::string name;
    std::string message;
  };
  const Case cases[] = {
      {"zan-no-such-program", "exec: \"zan-no-such-program\": executable file not found in $PATH"},
      {"/nonexistent/zan-tool", "fork/exec /nonexistent/zan-tool: no such file or directory"},
      {plain, "fork/exec " + plain + ": permission denied"},
      {"", "exec: no command"},
  };
  for (const auto& c : cases) {
    auto r = RunProcess({c.name, "arg"});
    EXPECT_FALSE(r.started) << c.name;
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.failure(true).message(), c.message);
    auto cmd = RunCommand(c.name, {});
    ASSERT_FALSE(cmd);
    EXPECT_EQ(cmd.error().message(), c.message);
  }
  std::filesystem::remove_all(dir);
}

TEST(RunProcess, TimeoutKillsAndReportsKilled) {
  auto r = RunProcess({"sleep", "30"}, {.timeout = std::chrono::milliseconds(100)});
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.failure(false).message(), "signal: killed");
}

TEST(RunProcess, TimeoutReturnsWhileGrandchildHoldsPipes) {
  // The shell is killed, but its background sleep keeps the output pipes open; waiting for their
  // end would last as long as the sleep.
  auto r = RunProcess({"bash", "-c", "sleep 30 & echo $!; wait"},
                      {.timeout = std::chrono::milliseconds(300)});
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.failure(false).message(), "signal: killed");
  ASSERT_FALSE(r.out.empty());
  ::kill(std::stoi(r.out), SIGKILL);
}

TEST(RunProcess, FastProgramUnderTimeoutIsNotKilled) {
  auto r = RunProcess({"echo", "quick"}, {.timeout = std::chrono::seconds(30)});
  EXPECT_TRUE(r.ok());
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, "quick\n");
}

TEST(RunProcess, StdinIsDevNull) {
  auto r = RunProcess({"bash", "-c", "readlink /proc/self/fd/0; cat; echo end"});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out, "/dev/null\nend\n");
}

TEST(RunProcess, LargeOutputOnBothStreamsDoesNotBlock) {
  // Standard error fills first: a runner reading standard output to its end before standard error
  // would wait forever on a child blocked writing to a full pipe.
  const std::string line =
      "head -c 8388608 /dev/zero | tr '\\0' e >&2; head -c 8388608 /dev/zero | tr '\\0' o";
  auto r = RunProcess({"bash", "-c", line});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.out, std::string(8 << 20, 'o'));
  EXPECT_EQ(r.err, std::string(8 << 20, 'e'));
}

TEST(RunProcess, MergedOutputCollectsBothStreams) {
  auto r = RunProcess({"bash", "-c", "echo one; echo two >&2; echo three"},
                      {.timeout = std::nullopt, .mergeOutput = true});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.out, "one\ntwo\nthree\n");
  EXPECT_EQ(r.err, "");
}

TEST(RunProcess, ExitCodeAndOutputAreReported) {
  auto r = RunProcess({"bash", "-c", "echo o; echo e >&2; exit 7"});
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.exitCode, 7);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.out, "o\n");
  EXPECT_EQ(r.err, "e\n");
  EXPECT_EQ(Exit(r.failure(true)).stderrText, "e\n");
  EXPECT_FALSE(Exit(r.failure(false)).stderrText.has_value());
}

TEST(RunProcess, DescriptorsOpenedWithoutCloseOnExecStayOutOfChildren) {
  // Libraries do this (libcurl's internal socket pair): the runner must not rely on the flag.
  UniqueFd careless(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(careless.valid());
  ASSERT_FALSE(::fcntl(careless.get(), F_GETFD) & FD_CLOEXEC);
  auto r = RunProcess({"ls", "-l", "/proc/self/fd"});
  ASSERT_TRUE(r.ok()) << r.err;
  for (int fd : ChildFds(r.out)) EXPECT_LE(fd, 2) << r.out;
}

TEST(RunProcess, ConcurrentRunsGetTheirOwnOutputAndNoForeignDescriptors) {
  const std::set<int> inheritable = InheritableFds();
  // Opened the way the daemon opens descriptors, after the snapshot: it must stay out of children.
  UniqueFd own(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(own.valid());

  constexpr int kThreads = 8;
  constexpr int kRuns = 20;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures, &inheritable] {
      for (int i = 0; i < kRuns; ++i) {
        const std::string tag = std::to_string(t) + "-" + std::to_string(i);
        auto r = RunProcess({"bash", "-c", "echo " + tag + "; ls -l /proc/self/fd"});
        // The first fault of a thread is enough to tell what went wrong.
        if (!r.ok() || !r.out.starts_with(tag + "\n")) {
          failures[t] = "run " + tag + " gave: " + r.out;
          return;
        }
        for (int fd : ChildFds(r.out.substr(tag.size() + 1))) {
          if (fd > 2 && !inheritable.contains(fd)) {
            failures[t] = "run " + tag + " holds fd " + std::to_string(fd) + ":\n" + r.out;
            return;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
}

TEST(SetEnv, ChildrenSeeTheDaemonsEnvironment) {
  ASSERT_TRUE(SetEnv("ZAN_PROCESS_TEST", "a value"));
  auto r = RunCommand("printenv", {"ZAN_PROCESS_TEST"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "a value\n");
  ::unsetenv("ZAN_PROCESS_TEST");
}

TEST(SetEnv, RejectsInvalidName) {
  auto r = SetEnv("A=B", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "setenv: invalid argument");
}

// Waits for a condition that the detached program brings about in its own time.
template <class F>
bool Eventually(F condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

std::string ProcState(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  std::getline(stat, all);
  const auto paren = all.rfind(')');
  return paren == std::string::npos ? "" : all.substr(paren + 2, 1);
}

TEST(StartDetached, RunsInDirectoryWithNullStreamsAndIsReaped) {
  const auto dir = MakeTempDir();
  const auto report = dir / "report";
  const std::string line =
      "echo $$ $(pwd) $(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) "
      "$(readlink /proc/$$/fd/2) > report.tmp && mv report.tmp report";
  ASSERT_TRUE(StartDetached("bash", {"-c", line}, dir.string()));
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(report); }));

  std::istringstream fields(Slurp(report));
  int pid = 0;
  std::string cwd, in, out, err;
  fields >> pid >> cwd >> in >> out >> err;
  EXPECT_EQ(cwd, dir.string());
  EXPECT_EQ(in, "/dev/null");
  EXPECT_EQ(out, "/dev/null");
  EXPECT_EQ(err, "/dev/null");
  // A reaped child disappears from /proc; an unreaped one stays there as a zombie ("Z").
  EXPECT_TRUE(Eventually([&] { return ProcState(pid).empty(); })) << "state " << ProcState(pid);
  std::filesystem::remove_all(dir);
}

TEST(StartDetached, MissingProgramIsAnError) {
  auto r = StartDetached("zan-no-such-program", {});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("executable file not found"));
}

}  // namespace
}  // namespace zan::utils
