#include "service/env.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "testSupport/testSupport.h"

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
  // Bytes decide, not numbers or letter case: "Zed" comes before the lowercase names, and "md127"
  // before "md8" because '1' is less than '8'.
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
  // A path below a regular file gives ENOTDIR, so a caller that tests for ENOENT alone would not
  // count it as absent.
  EXPECT_EQ(env.StatErrno(dir.Write("file", "") + "/below"), ENOTDIR);
}

TEST(SystemEnv, RemoveDeletesAFileAndIgnoresAMissingOne) {
  TempDir dir;
  const std::string file = dir.Write("bzImage", "old");
  SystemEnv env;
  env.Remove(file);
  EXPECT_FALSE(env.Exists(file));
  env.Remove(file);
}

}  // namespace
}  // namespace zan::service
