#include "service/machine/env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <variant>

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
