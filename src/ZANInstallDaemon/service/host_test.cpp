/*
 * Checks SystemHost's directory listing, stat results and file removal on real files that each
 * test creates in a temporary directory.
 */
#include "service/host.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "service/testSupport.h"

namespace zan::service {
namespace {

using testing::TempDir;

// Only file-system queries on a temporary directory: nothing here runs a program or touches a disk.
TEST(SystemHost, ReadDirListsNamesInByteOrder) {
  TempDir dir;
  // Created out of order on purpose. Byte order puts capitals first and compares digit by digit,
  // so md127 comes before md8.
  for (const char* name : {"md9", "sda", "md127", "md", "Zed"}) dir.Write(name, "");
  dir.Mkdir("md8");
  SystemHost host;
  auto names = host.ReadDir(dir.path());
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"Zed", "md", "md127", "md8", "md9", "sda"}));

  auto missing = host.ReadDir(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + (dir / "none") + ": no such file or directory");
}

TEST(SystemHost, StatErrnoTellsAbsentFromPresent) {
  TempDir dir;
  dir.Mkdir("efi");
  SystemHost host;
  EXPECT_EQ(host.StatErrno(dir / "efi"), 0);
  EXPECT_EQ(host.StatErrno(dir / "none"), ENOENT);
  // A path below a regular file yields ENOTDIR, which callers can tell from ENOENT.
  EXPECT_EQ(host.StatErrno(dir.Write("file", "") + "/below"), ENOTDIR);
}

TEST(SystemHost, RemoveDeletesAFileAndIgnoresAMissingOne) {
  TempDir dir;
  const std::string file = dir.Write("bzImage", "old");
  SystemHost host;
  host.Remove(file);
  EXPECT_FALSE(host.Exists(file));
  // The file is already gone, so this call must simply return.
  host.Remove(file);
}

}  // namespace
}  // namespace zan::service
