#include "utils/utils/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "testing/support.h"
#include "utils/utils/fd.h"

namespace zan::utils {
namespace {

using ::testing::HasSubstr;

const ExitDetail& Exit(const Error& e) { return std::get<ExitDetail>(e.detail()); }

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

// Waits for a condition that the program brings about in its own time.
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

// The detail never shows what RunCommand drops, yet the failure's log record can say why.
TEST(RunCommand, FailureKeepsTheEndOfStderrForItsLogRecordOnly) {
  auto r = RunCommand("bash",
                      {"-c", "echo printed; echo first >&2; echo 'bzip2: not found' >&2; exit 2"});
  ASSERT_FALSE(r);
  EXPECT_FALSE(Exit(r.error()).stderrText.has_value());
  EXPECT_EQ(r.error().StderrTail(), "first\nbzip2: not found");
  EXPECT_EQ(r.error().WithPrefix("tar package error ,error is :").StderrTail(),
            "first\nbzip2: not found");
  EXPECT_EQ(Error("no program").StderrTail(), "");
}

TEST(TailOfStderr, KeepsTheLastWholeLinesWithinTheBound) {
  const std::string line(100, 'x');
  std::string many;
  for (int i = 0; i < 30; ++i) many += line + std::to_string(i % 10) + "\n";  // 3030 bytes
  const std::string longLine(5000, 'y');
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"\n\n", ""},
      {"one line\n", "one line"},
      {"a\r\nb\r\n", "a\r\nb"},
      // 30 lines of 102 bytes: the last ten whole ones fit in 1024 bytes (1020), not eleven.
      {many, many.substr(20 * 102, 10 * 102 - 1)},
      // One line longer than the bound: its end, since no line starts within it.
      {longLine, longLine.substr(5000 - kStderrTailBytes)},
  };
  for (const auto& c : cases) {
    const std::string tail = TailOfStderr(c.in);
    EXPECT_EQ(tail, c.want) << c.in.size() << " bytes";
    EXPECT_LE(tail.size(), kStderrTailBytes);
  }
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
  const test::TempDir dir;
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
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message);
    auto cmd = RunCommand(c.name, {});
    ASSERT_FALSE(cmd);
    EXPECT_EQ(cmd.error().message(), c.message);
  }
}

TEST(RunProcess, TimeoutKillsAndReportsKilled) {
  auto r = RunProcess({"sleep", "30"}, {.timeout = std::chrono::milliseconds(100)});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timedOut);
  EXPECT_FALSE(r->ok());
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_EQ(r->failure(false).message(), "signal: killed");
}

// Whether a process runs (a zombie no longer does).
bool Running(int pid) {
  const std::string state = ProcState(pid);
  return !state.empty() && state != "Z";
}

TEST(RunProcess, TimeoutReturnsWhileGrandchildHoldsPipes) {
  // The shell's background sleep keeps the output pipes open; waiting for their end would last
  // as long as the sleep. It is killed with the shell, as a member of the shell's group.
  auto r = RunProcess({"bash", "-c", "sleep 30 & echo $!; wait"},
                      {.timeout = std::chrono::milliseconds(300)});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timedOut);
  EXPECT_EQ(r->failure(false).message(), "signal: killed");
  ASSERT_FALSE(r->out.empty());
  const int grandchild = std::stoi(r->out);
  EXPECT_TRUE(Eventually([&] { return !Running(grandchild); })) << ProcState(grandchild);
}

// The runners of the disk services pass their tools' time limit down: the shell and the tool it
// started both go at the limit, and the failure is the one of a killed program.
TEST(ShellExec, ALimitKillsTheLineWithWhatItStarted) {
  auto shell = ShellExec("sleep 30 & echo $!; wait", std::chrono::milliseconds(300));
  ASSERT_TRUE(shell.err);
  EXPECT_EQ(shell.err->message(), "signal: killed");
  ASSERT_FALSE(shell.value.empty());
  const int tool = std::stoi(shell.value);
  EXPECT_TRUE(Eventually([&] { return !Running(tool); })) << ProcState(tool);

  auto run = RunCommand("sleep", {"30"}, std::chrono::milliseconds(100));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), "signal: killed");
  // Without a limit the same runners wait for the program's end.
  EXPECT_EQ(ShellExec("sleep 0.2; echo done").value, "done\n");
}

TEST(RunProcess, CancelKillsTheRunningProgramWithItsGroup) {
  auto cancellation = std::make_shared<Cancellation>();
  auto run = std::async(std::launch::async, [cancellation] {
    const CancelScope scope(cancellation);
    return RunProcess({"bash", "-c", "sleep 30 & echo $!; wait"});
  });
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  const auto began = std::chrono::steady_clock::now();
  cancellation->Cancel();
  auto r = run.get();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->abandoned);
  EXPECT_FALSE(r->timedOut);
  EXPECT_FALSE(r->ok());
  EXPECT_EQ(r->failure(false).message(), "signal: killed");
  ASSERT_FALSE(r->out.empty());
  const int grandchild = std::stoi(r->out);
  EXPECT_TRUE(Eventually([&] { return !Running(grandchild); })) << ProcState(grandchild);
}

TEST(RunProcess, CancelEndsTheWaitForAProgramThatClosedItsOutput) {
  auto cancellation = std::make_shared<Cancellation>();
  auto run = std::async(std::launch::async, [cancellation] {
    const CancelScope scope(cancellation);
    return RunProcess({"bash", "-c", "echo $$; exec >&- 2>&-; exec sleep 30"});
  });
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  cancellation->Cancel();
  auto r = run.get();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->abandoned);
  ASSERT_FALSE(r->out.empty());
  const int pid = std::stoi(r->out);
  EXPECT_TRUE(Eventually([&] { return ProcState(pid).empty(); })) << ProcState(pid);
}

TEST(RunProcess, NothingStartsUnderACancelledScopeAndOtherThreadsAreFree) {
  const test::TempDir dir;
  const std::string marker = dir / "ran";
  auto cancellation = std::make_shared<Cancellation>();
  cancellation->Cancel();
  {
    const CancelScope scope(cancellation);
    auto r = RunProcess({"touch", marker});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kAbandoned);
    auto shell = ShellExec("touch " + marker);
    ASSERT_TRUE(shell.err);
    EXPECT_EQ(shell.err->message(), kAbandoned);
    // Another thread runs outside the scope.
    EXPECT_TRUE(std::async(std::launch::async, [] { return RunCommand("true", {}); }).get());
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  // Once the scope ends, the thread runs programs again.
  EXPECT_TRUE(RunCommand("true", {}));
}

TEST(RunProcess, TimeLimitBoundsTheWholeCall) {
  // Each program outlives its limit in a way that once escaped it: by closing its output and
  // running on, by ignoring the polite signals, or before writing anything at all.
  const char* lines[] = {
      "echo $$; exec >&- 2>&-; exec sleep 30",
      "trap '' TERM INT HUP; echo $$; exec >&- 2>&-; exec sleep 30",
      "echo $$; exec sleep 30",
  };
  for (const char* line : lines) {
    const auto began = std::chrono::steady_clock::now();
    auto r = RunProcess({"bash", "-c", line}, {.timeout = std::chrono::milliseconds(500)});
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(r) << line;
    EXPECT_TRUE(r->timedOut) << line;
    EXPECT_FALSE(r->ok()) << line;
    EXPECT_EQ(r->failure(false).message(), "signal: killed") << line;
    // Far below the program's 30 s: the call ended at its limit, not when the program did.
    EXPECT_LT(took, std::chrono::seconds(10)) << line;
    ASSERT_FALSE(r->out.empty()) << line;
    const int pid = std::stoi(r->out);
    // Killed, and collected in the background: no zombie is left behind.
    EXPECT_TRUE(Eventually([&] { return ProcState(pid).empty(); }))
        << line << ": " << ProcState(pid);
  }
}

TEST(RunProcess, NeverReapsAChildItDidNotStart) {
  // A child of this process that the runner knows nothing about ends while the runner is busy
  // with time limits and detached programs; its status must still be there for its own waiter.
  const pid_t own = ::fork();
  ASSERT_GE(own, 0);
  if (own == 0) {
    ::usleep(200 * 1000);
    ::_exit(7);
  }
  for (int i = 0; i < 3; ++i) {
    auto r = RunProcess({"sleep", "5"}, {.timeout = std::chrono::milliseconds(150)});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timedOut);
    EXPECT_TRUE(StartDetached("true", {}));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int status = 0;
  ASSERT_EQ(::waitpid(own, &status, 0), own);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(RunProcess, ArgumentsWithANulByteNeverStart) {
  // Cut at the NUL by the system call, each would run another program or pass another argument.
  const std::vector<std::vector<std::string>> argvs = {
      {"printf", std::string("%s\0x", 4), "a"},
      {std::string("true\0", 5)},
      {"echo", "ok", std::string("/dev/sda\0x", 10)},
  };
  for (const auto& argv : argvs) {
    auto r = RunProcess(argv);
    ASSERT_FALSE(r) << r->out;
    EXPECT_EQ(r.error().message(), "exec: an argument holds a NUL byte");
  }
}

TEST(RunProcess, FastProgramUnderTimeoutIsNotKilled) {
  auto r = RunProcess({"echo", "quick"}, {.timeout = std::chrono::seconds(30)});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok());
  EXPECT_FALSE(r->timedOut);
  EXPECT_EQ(r->out, "quick\n");
}

TEST(RunProcess, StdinIsDevNull) {
  auto r = RunProcess({"bash", "-c", "readlink /proc/self/fd/0; cat; echo end"});
  ASSERT_TRUE(r && r->ok());
  EXPECT_EQ(r->out, "/dev/null\nend\n");
}

TEST(RunProcess, LargeOutputOnBothStreamsDoesNotBlock) {
  // Standard error fills first: a runner reading standard output to its end before standard error
  // would wait forever on a child blocked writing to a full pipe.
  const std::string line =
      "head -c 8388608 /dev/zero | tr '\\0' e >&2; head -c 8388608 /dev/zero | tr '\\0' o";
  auto r = RunProcess({"bash", "-c", line});
  ASSERT_TRUE(r && r->ok());
  EXPECT_EQ(r->out, std::string(8 << 20, 'o'));
  EXPECT_EQ(r->err, std::string(8 << 20, 'e'));
}

TEST(RunProcess, MergedOutputCollectsBothStreams) {
  auto r = RunProcess({"bash", "-c", "echo one; echo two >&2; echo three"},
                      {.timeout = std::nullopt, .mergeOutput = true});
  ASSERT_TRUE(r && r->ok());
  EXPECT_EQ(r->out, "one\ntwo\nthree\n");
  EXPECT_EQ(r->err, "");
}

TEST(RunProcess, ExitCodeAndOutputAreReported) {
  auto r = RunProcess({"bash", "-c", "echo o; echo e >&2; exit 7"});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok());
  EXPECT_EQ(r->exitCode, 7);
  EXPECT_EQ(r->signal, 0);
  EXPECT_EQ(r->out, "o\n");
  EXPECT_EQ(r->err, "e\n");
  EXPECT_EQ(Exit(r->failure(true)).stderrText, "e\n");
  EXPECT_FALSE(Exit(r->failure(false)).stderrText.has_value());
}

TEST(RunProcess, DescriptorsOpenedWithoutCloseOnExecStayOutOfChildren) {
  // Libraries do this (libcurl's internal socket pair): the runner must not rely on the flag.
  UniqueFd careless(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(careless.valid());
  ASSERT_FALSE(::fcntl(careless.get(), F_GETFD) & FD_CLOEXEC);
  auto r = RunProcess({"ls", "-l", "/proc/self/fd"});
  ASSERT_TRUE(r && r->ok());
  for (int fd : ChildFds(r->out)) EXPECT_LE(fd, 2) << r->out;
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
        if (!r || !r->ok() || !r->out.starts_with(tag + "\n")) {
          failures[t] = "run " + tag + " gave: " + (r ? r->out : r.error().message());
          return;
        }
        for (int fd : ChildFds(r->out.substr(tag.size() + 1))) {
          if (fd > 2 && !inheritable.contains(fd)) {
            failures[t] = "run " + tag + " holds fd " + std::to_string(fd) + ":\n" + r->out;
            return;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
}

TEST(SetEnv, ChildrenSeeTheCopyAndTheProcessEnvironmentStaysAsItWas) {
  ASSERT_EQ(::getenv("ZAN_PROCESS_TEST"), nullptr);
  ASSERT_TRUE(SetEnv("ZAN_PROCESS_TEST", "a value"));
  auto r = RunCommand("printenv", {"ZAN_PROCESS_TEST"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "a value\n");
  EXPECT_EQ(GetEnv("ZAN_PROCESS_TEST"), "a value");
  // Libraries read the process environment on other threads: it is never written after start.
  EXPECT_EQ(::getenv("ZAN_PROCESS_TEST"), nullptr);
  ASSERT_TRUE(SetEnv("ZAN_PROCESS_TEST", "replaced"));
  EXPECT_EQ(RunCommand("printenv", {"ZAN_PROCESS_TEST"}).value_or("?"), "replaced\n");
  EXPECT_EQ(GetEnv("ZAN_NOT_SET_ANYWHERE"), "");
}

TEST(SetEnv, ProgramsAreFoundOnTheChangedPath) {
  const test::TempDir dir;
  const std::string tool = dir / "zan-only-here";
  std::ofstream(tool) << "#!/bin/sh\necho found \"$@\"\n";
  ::chmod(tool.c_str(), 0755);
  const std::string oldPath = GetEnv("PATH");
  auto before = RunCommand("zan-only-here", {"x"});
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(),
            "exec: \"zan-only-here\": executable file not found in $PATH");

  ASSERT_TRUE(SetEnv("PATH", dir.path() + ":" + oldPath));
  EXPECT_EQ(RunCommand("zan-only-here", {"x"}).value_or("not found"), "found x\n");
  EXPECT_EQ(ShellExec("zan-only-here y").value, "found y\n");
  ASSERT_TRUE(SetEnv("PATH", oldPath));
  EXPECT_FALSE(RunCommand("zan-only-here", {}));
}

TEST(SetEnv, ARelativePathElementNamesTheProgramFoundFromTheDaemon) {
  // The program is looked up from the daemon's directory; a child started elsewhere runs that
  // same program.
  const test::TempDir bin;
  const test::TempDir elsewhere;
  const std::string tool = bin / "zan-writer";
  std::ofstream(tool) << "#!/bin/sh\necho ran > here.tmp && mv here.tmp here\n";
  ::chmod(tool.c_str(), 0755);
  const std::string oldPath = GetEnv("PATH");
  const auto relative = std::filesystem::relative(bin.path(), std::filesystem::current_path());
  ASSERT_TRUE(SetEnv("PATH", relative.string() + ":" + oldPath));
  // Deeper than the daemon's directory, so that the relative name cannot reach the program from
  // there (".." stops at the root).
  const auto here = std::filesystem::current_path();
  std::string deep = "d";
  for (auto it = here.begin(); it != here.end(); ++it) deep += "/d";
  const std::string child = elsewhere.Mkdir(deep);
  auto started = StartDetached("zan-writer", {}, child);
  ASSERT_TRUE(SetEnv("PATH", oldPath));
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_TRUE(Eventually([&] { return test::ReadFile(child + "/here") == "ran\n"; }));
}

TEST(SetEnv, ChangesWhileOtherThreadsStartProgramsAndRead) {
  // Run under the thread sanitizer: the copy is the only environment that changes.
  std::atomic<bool> stop = false;
  std::vector<std::string> failures(3);
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      if (!SetEnv("ZAN_RACE", std::to_string(i % 10))) failures[0] = "SetEnv failed";
    }
  });
  std::thread reader([&] {
    while (!stop) {
      const std::string v = GetEnv("ZAN_RACE");
      if (v.size() > 1) failures[1] = "read " + v;
    }
  });
  for (int i = 0; i < 40; ++i) {
    auto r = RunCommand("printenv", {"ZAN_RACE"});
    // Set before the first run or not yet: either way a whole value or nothing.
    if (r && (r->size() != 2 || (*r)[1] != '\n')) failures[2] = "child saw " + *r;
  }
  stop = true;
  writer.join();
  reader.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
}

TEST(SetEnv, RejectsInvalidNamesAndValues) {
  const std::pair<std::string, std::string> cases[] = {
      {"A=B", "x"}, {"", "x"}, {std::string("A\0B", 3), "x"}, {"ZAN_NUL", std::string("a\0b", 3)}};
  for (const auto& [name, value] : cases) {
    auto r = SetEnv(name, value);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "setenv: invalid argument");
  }
  EXPECT_EQ(GetEnv("ZAN_NUL"), "");
}

TEST(StartDetached, RunsInDirectoryWithNullStreamsAndIsReaped) {
  const test::TempDir dir;
  const auto report = dir / "report";
  const std::string line =
      "echo $$ $(pwd) $(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) "
      "$(readlink /proc/$$/fd/2) > report.tmp && mv report.tmp report";
  ASSERT_TRUE(StartDetached("bash", {"-c", line}, dir.path()));
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(report); }));

  std::istringstream fields(test::ReadFile(report));
  int pid = 0;
  std::string cwd, in, out, err;
  fields >> pid >> cwd >> in >> out >> err;
  EXPECT_EQ(cwd, dir.path());
  EXPECT_EQ(in, "/dev/null");
  EXPECT_EQ(out, "/dev/null");
  EXPECT_EQ(err, "/dev/null");
  // A reaped child disappears from /proc; an unreaped one stays there as a zombie ("Z").
  EXPECT_TRUE(Eventually([&] { return ProcState(pid).empty(); })) << "state " << ProcState(pid);
}

TEST(StartDetached, PassesTheGivenDescriptorsAsThreeAndUpAndNoOther) {
  const test::TempDir dir;
  // Sources at 3 and 4 themselves: placing the first must not overwrite the second.
  UniqueFd first(::open((dir / "a").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  UniqueFd second(::open((dir / "b").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  UniqueFd third(::open((dir / "c").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(first.valid() && second.valid() && third.valid());
  const std::string line =
      "for fd in 3 4 5 6; do readlink /proc/$$/fd/$fd >> report.tmp || echo none >> report.tmp;"
      " done; mv report.tmp report";
  ASSERT_TRUE(StartDetached("bash", {"-c", line}, dir.path(), {second.get(), first.get()}));
  const auto report = dir / "report";
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(report); }));
  EXPECT_EQ(test::ReadFile(report), (dir / "b") + "\n" + (dir / "a") + "\nnone\nnone\n");
}

TEST(StartDetached, OneReaperForEveryDetachedProgram) {
  const test::TempDir dir;
  auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                         std::filesystem::directory_iterator());
  };
  // The reaper may already run from an earlier test; start it in any case.
  ASSERT_TRUE(StartDetached("true", {}));
  ASSERT_TRUE(Eventually([&] { return threads() > 1; }));
  const auto before = threads();
  constexpr int kPrograms = 6;
  for (int i = 0; i < kPrograms; ++i) {
    const std::string line = "echo $$ > pid" + std::to_string(i) + ".tmp && mv pid" +
                             std::to_string(i) + ".tmp pid" + std::to_string(i) +
                             " && exec sleep 30";
    ASSERT_TRUE(StartDetached("bash", {"-c", line}, dir.path()));
  }
  std::vector<int> pids;
  for (int i = 0; i < kPrograms; ++i) {
    const auto file = dir / ("pid" + std::to_string(i));
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(file); }));
    pids.push_back(std::stoi(test::ReadFile(file)));
  }
  // Six programs still running, and no thread waits for each of them.
  EXPECT_EQ(threads(), before);
  for (int pid : pids) ::kill(pid, SIGKILL);
  for (int pid : pids)
    EXPECT_TRUE(Eventually([&] { return ProcState(pid).empty(); })) << ProcState(pid);
}

// Starts `argv` directly (not through the runner), its environment PATH and `entry` if any.
pid_t SpawnWith(const std::vector<std::string>& argv, const std::string& entry) {
  std::string path = std::string("PATH=") + (::getenv("PATH") ? ::getenv("PATH") : "/bin");
  std::vector<char*> envp{path.data()};
  std::string e = entry;
  if (!entry.empty()) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), envp.data()), 0);
  return pid;
}

std::string StartOf(const std::string& statPath) {
  std::string stat = test::ReadFile(statPath);
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) rest >> field;  // field 22: the start time
  return field;
}

TEST(EndOrphanedPrograms, EndsWhatAnEndedRunLeftAndNothingElse) {
  // A variable of this test's own, so that no other process on the machine can match it.
  const std::string var = "ZAN_TEST_RUN_" + std::to_string(::getpid());
  const std::string self = std::to_string(::getpid()) + ":" + StartOf("/proc/self/stat");
  const std::string init = "1:" + StartOf("/proc/1/stat");
  struct Case {
    const char* what;
    std::string mark;  // "" for none
    bool ended;
  };
  const std::vector<Case> cases = {
      {"a daemon that is gone", "4194305:12345:00", true},  // beyond the largest PID
      {"an earlier image of this process", self + ":0011223344556677", true},
      {"a damaged mark", "garbage", true},
      {"this image", RunMarkValue(), false},
      {"a daemon that still runs", init + ":00", false},
      {"no mark", "", false},
  };
  std::vector<pid_t> pids;
  for (const auto& c : cases) {
    pids.push_back(SpawnWith({"sleep", "60"}, c.mark.empty() ? "" : var + "=" + c.mark));
  }
  // A shell of an ended run with a tool of its own: the mark is inherited, both end.
  const test::TempDir dir;
  const auto toolPid = dir / "tool";
  const pid_t shell = SpawnWith(
      {"sh", "-c",
       "sleep 60 & echo $! > " + toolPid + ".tmp && mv " + toolPid + ".tmp " + toolPid + "; wait"},
      var + "=garbage");
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(toolPid); }));
  const int tool = std::stoi(test::ReadFile(toolPid));

  const OrphanSweep sweep = EndOrphanedPrograms(var);
  EXPECT_EQ(sweep.stillRunning, 0U);
  EXPECT_EQ(sweep.ended, 5U);  // three sleeps, the shell and its sleep

  for (std::size_t i = 0; i < cases.size(); ++i) {
    int status = 0;
    const pid_t r = ::waitpid(pids[i], &status, WNOHANG);
    if (cases[i].ended) {
      EXPECT_EQ(r, pids[i]) << cases[i].what;
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << cases[i].what;
    } else {
      EXPECT_EQ(r, 0) << cases[i].what << " was ended";
      ::kill(pids[i], SIGKILL);
      ::waitpid(pids[i], &status, 0);
    }
  }
  int status = 0;
  EXPECT_EQ(::waitpid(shell, &status, 0), shell);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // Not this test's child: whoever adopted it reaps it.
  EXPECT_TRUE(Eventually([&] {
    const std::string state = ProcState(tool);
    return state.empty() || state == "Z";
  })) << ProcState(tool);
}

TEST(EndOrphanedPrograms, TheRunnerMarksWhatItWaitsForAndNotDetachedPrograms) {
  auto marked = RunCommand("printenv", {std::string(kRunMark)});
  ASSERT_TRUE(marked) << marked.error().message();
  EXPECT_EQ(*marked, RunMarkValue() + "\n");
  EXPECT_THAT(RunMarkValue(), ::testing::MatchesRegex("[0-9]+:[0-9]+:[0-9a-f]{16}"));
  // The variable is not part of the environment the daemon reads or sets.
  EXPECT_EQ(GetEnv(std::string(kRunMark)), "");

  const test::TempDir dir;
  const std::string line = "printenv " + std::string(kRunMark) +
                           " > out; echo $? > done.tmp; "
                           "mv done.tmp done";
  ASSERT_TRUE(StartDetached("sh", {"-c", line}, dir.path()));
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(dir / "done"); }));
  EXPECT_EQ(test::ReadFile(dir / "out"), "");
  EXPECT_EQ(test::ReadFile(dir / "done"), "1\n");  // printenv: not set
}

TEST(StartDetached, MissingProgramIsAnError) {
  auto r = StartDetached("zan-no-such-program", {});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("executable file not found"));
}

}  // namespace
}  // namespace zan::utils
