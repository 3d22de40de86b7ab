#include "earlyrun/utils/utils/utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/support.h"

namespace earlyrun::utils {
namespace {

using zan::test::TempDir;

TEST(ArchitectureTest, ArmOnlyWithTheBoardMarker) {
  EXPECT_EQ(ArchitectureOf("console=ttyS0 RtkSFC: root=/dev/x"), "arm");
  EXPECT_EQ(ArchitectureOf("RtkSFC:"), "arm");
  EXPECT_EQ(ArchitectureOf("console=ttyS0 rtksfc:"), "x86");
  EXPECT_EQ(ArchitectureOf(""), "x86");
}

}  // namespace
}  // namespace earlyrun::utils
