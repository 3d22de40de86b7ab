#include "earlyrun/utils/zanStatus/ZANStatus.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/support.h"
#include "utils/utils/utils.h"

namespace earlyrun::zanStatus {
namespace {

using zan::test::TempDir;

TEST(EarlyrunSetStateTest, ReplacesTheFileSilently) {
  TempDir dir;
  const std::string file = dir.Write("stateFile", "Md8 and Md9 Add");
  ::testing::internal::CaptureStdout();
  SetStateAt(file, "InstallBootImage");
  // The parent directories are missing, so this write fails while stdout is still captured; any
  // message would break the check below.
  SetStateAt(dir / "no/such/stateFile", "InstallBootImage");  // ignored
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(*zan::utils::ReadContent(file), "InstallBootImage");
}

}  // namespace
}  // namespace earlyrun::zanStatus
