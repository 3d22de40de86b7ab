#include "earlyrun/utils/utils/utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testSupport/testSupport.h"

namespace earlyrun::utils {
namespace {

using zan::test::TempDir;

TEST(ArchitectureTest, ArmOnlyWithTheBoardMarker) {
  EXPECT_EQ(ArchitectureOf("console=ttyS0 RtkSFC: root=/dev/x"), "arm");
  EXPECT_EQ(ArchitectureOf("RtkSFC:"), "arm");
  EXPECT_EQ(ArchitectureOf("console=ttyS0 rtksfc:"), "x86");
  EXPECT_EQ(ArchitectureOf(""), "x86");
}

TEST(UnzipTest, EmptyDirectoryIsRefused) {
  auto r = Unzip("/nonexistent.tar", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "decompressionAddress is empty");
}

TEST(UnzipTest, UnpacksAndReportsTarFailures) {
  TempDir dir;
  dir.Write("src/etc/boot.cfg", "boot\n");
  ASSERT_TRUE(zan::utils::RunCommand("tar", {"-czf", dir / "a.bz2", "-C", dir / "src", "etc"}));
  dir.Mkdir("root");
  ASSERT_TRUE(Unzip(dir / "a.bz2", dir / "root"));
  EXPECT_EQ(*zan::utils::ReadContent(dir / "root/etc/boot.cfg"), "boot\n");

  const std::string empty = dir.Write("empty.bz2", "");
  auto r = Unzip(empty, dir / "root");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exit status 2");
}

}  // namespace
}  // namespace earlyrun::utils
