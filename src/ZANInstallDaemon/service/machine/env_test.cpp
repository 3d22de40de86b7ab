#include "service/machine/env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <variant>

#include "service/testing/fakeEnv.h"
#include "testing/support.h"

namespace zan::service {
namespace {

using zan::test::TempDir;

// Only file-system queries on a temporary directory: nothing here runs a program or touches a disk.
TEST(SystemEnv, ReadDirListsNamesInByteOrder) {
  TempDir dir;
  for (const char* name : {"md9", "sda", "md127", "md", "Zed"}) dir.Write(name, "");
  dir.Mkdir("md8");
  SystemEnv env;
  auto names = env.ReadDir(dir.path());
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"Zed", "md", "md127", "md8", "md9", "sda"}));

  auto missing = env.ReadDir(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + (dir / "none") + ": no such file or directory");
}

TEST(SystemEnv, StatErrnoTellsAbsentFromPresent) {
  TempDir dir;
  dir.Mkdir("efi");
  SystemEnv env;
  EXPECT_EQ(env.StatErrno(dir / "efi"), 0);
  EXPECT_EQ(env.StatErrno(dir / "none"), ENOENT);
  EXPECT_EQ(env.StatErrno(dir.Write("file", "") + "/below"), ENOTDIR);
}

// Remove takes away the named entry itself: a link goes and its target stays, and a path that
// is not there leaves the directory as it was.
TEST(SystemEnv, RemoveDeletesTheNamedEntryOnly) {
  const struct {
    std::string removed;
    std::vector<std::string> left;
  } cases[] = {
      {"bzImage", {"System.map", "link", "target"}},
      {"link", {"System.map", "bzImage", "target"}},
      {"none", {"System.map", "bzImage", "link", "target"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.Write("bzImage", "old");
    dir.Write("System.map", "old");
    dir.Write("target", "kept");
    ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
    SystemEnv env;
    EXPECT_NO_THROW(env.Remove(dir / c.removed)) << c.removed;
    auto names = env.ReadDir(dir.path());
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, c.left) << c.removed;
  }
}

TEST(SystemEnv, ReadAtReadsExactlyTheBytesAsked) {
  TempDir dir;
  const std::string disk = dir.Write("disk.img", "0123456789");
  SystemEnv env;
  EXPECT_EQ(env.ReadAt(disk, 2, 5).value_or("?"), "23456");
  EXPECT_EQ(env.ReadAt(disk, 10, 0).value_or("?"), "");
  const auto shortRead = env.ReadAt(disk, 8, 3);
  ASSERT_FALSE(shortRead);
  EXPECT_EQ(shortRead.error().message(), "read " + disk + ": unexpected EOF");
  const auto missing = env.ReadAt(dir / "none", 0, 1);
  ASSERT_FALSE(missing);
  const auto* detail = std::get_if<PathDetail>(&missing.error().detail());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->op, "open");
}

// Names that cannot reach the kernel whole are refused before any system call is made.
TEST(SystemEnv, UnmountAndMappingRemovalRefuseWhatCannotReachTheKernelWhole) {
  SystemEnv env;
  auto unmount = env.Unmount(std::string("/mnt/old\0/x", 11));
  ASSERT_FALSE(unmount);
  EXPECT_NE(unmount.error().message().find("invalid argument"), std::string::npos);
  for (const std::string& name :
       {std::string(), std::string(128, 'v'), std::string("vg0-data\0x", 10)}) {
    auto removed = env.RemoveMapping(name);
    ASSERT_FALSE(removed) << name.size();
    EXPECT_NE(removed.error().message().find("invalid argument"), std::string::npos)
        << removed.error().message();
  }
}

// The forms of running a program are built on the one run method and judge its run as the
// process runner judges its own: which output survives a failure, and what the error says.
TEST(EnvRunForms, EachFormJudgesTheOneRun) {
  using testing::FakeEnv;
  using testing::Journal;
  const struct {
    const char* name;
    std::string failure;  // the reply's failure; empty: success
    std::string shellOut, runOut, keepOut;
    std::string error;
  } cases[] = {
      {"success", "", "out", "out", "out", ""},
      {"exit status", "exit status 2", "out", "", "out", "exit status 2"},
      {"killed", "signal: killed", "out", "", "out", "signal: killed"},
      {"could not start", "fork/exec /x: permission denied", "", "", "",
       "fork/exec /x: permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Journal journal;
    FakeEnv env(journal);
    for (const char* line : {"shell: tool --x", "run: tool --x"}) {
      if (c.failure.empty()) {
        env.On(line, testing::Reply{"out", {}, {}});
      } else {
        env.FailOn(line, c.failure, "out");
      }
    }
    auto shell = env.Shell("tool --x", std::chrono::milliseconds(5));
    EXPECT_EQ(shell.value, c.shellOut);
    EXPECT_EQ(shell.err ? shell.err->message() : "", c.error);
    EXPECT_EQ(env.LimitOf("shell: tool --x"), std::chrono::milliseconds(5));
    auto run = env.Run("tool", {"--x"});
    EXPECT_EQ(run.value_or(""), c.runOut);
    EXPECT_EQ(run ? "" : run.error().message(), c.error);
    auto keep = env.RunKeepOutput("tool", {"--x"});
    EXPECT_EQ(keep.value, c.keepOut);
    EXPECT_EQ(keep.err ? keep.err->message() : "", c.error);
    EXPECT_EQ(journal.Lines(),
              (std::vector<std::string>{"shell: tool --x", "run: tool --x", "run: tool --x"}));
  }
}

// The archive command and the CPU model are rules above the seam: a run of tar, a read of
// /proc/cpuinfo.
TEST(EnvRunForms, UnzipRunsTarAndCpuModelReadsCpuinfo) {
  using testing::FakeEnv;
  using testing::Journal;
  Journal journal;
  FakeEnv env(journal);
  ASSERT_TRUE(env.Unzip("/mnt/core/system.ins", "/mnt/core"));
  env.FailOn("run: tar -xf /a.tar -C /b --no-same-owner", "exit status 2");
  auto failed = env.Unzip("/a.tar", "/b");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "exit status 2");
  auto nowhere = env.Unzip("/a.tar", "");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message(), "decompressionAddress is empty");
  EXPECT_EQ(journal.Lines(), (std::vector<std::string>{
                                 "run: tar -xf /mnt/core/system.ins -C /mnt/core --no-same-owner",
                                 "run: tar -xf /a.tar -C /b --no-same-owner"}));

  EXPECT_EQ(env.CpuModel(), "");  // unreadable
  env.SetReads(
      "/proc/cpuinfo",
      {std::string("processor\t: 0\nmodel name\t: Intel(R) Celeron(R) N5105 @ 2.00GHz\n")});
  EXPECT_EQ(env.CpuModel(), "Intel(R) Celeron(R) N5105");
}

// Files by directory descriptor.
TEST(IsMountPointTest, AMountedRootOnlyNotADirectoryOfIt) {
  TempDir dir;
  SystemEnv machine;
  EXPECT_TRUE(machine.IsMountPoint("/"));
  EXPECT_TRUE(machine.IsMountPoint("/proc"));
  EXPECT_FALSE(machine.IsMountPoint(dir.Mkdir("core")));
  EXPECT_FALSE(machine.IsMountPoint(dir / "missing"));
  EXPECT_FALSE(machine.IsMountPoint(dir.Symlink("/proc", "link")));  // a link is not followed
}

}  // namespace
}  // namespace zan::service
