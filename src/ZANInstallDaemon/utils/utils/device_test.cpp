#include "utils/utils/device.h"

#include <gtest/gtest.h>

#include <string>

#include "utils/utils/text.h"

namespace zan::utils {
namespace {

using namespace std::string_literals;

// Every kind of path the daemon acts on: the disks it lists, their partitions, the arrays.
TEST(DevicePath, DisksPartitionsAndArraysPass) {
  for (const char* good : {"/dev/sda", "/dev/sdza", "/dev/sdA1", "/dev/nvme0n1", "/dev/nvme0n1p1",
                           "/dev/sda1", "/dev/md8", "/dev/md9", "/dev/md127", "/dev/md_d0"}) {
    EXPECT_TRUE(IsDiskDevicePath(good)) << good;
    EXPECT_TRUE(CheckDevicePath(good)) << good;
  }
}

TEST(DevicePath, AnythingElseIsRefused) {
  for (const std::string& bad :
       {""s, "sda"s, "dev/sda"s, "/devsda"s, "/tmp/sda"s, "/dev/"s, "/dev/."s, "/dev/.."s,
        "/dev//sda"s, "/dev/sda/x"s, "/dev/../sda"s, "/dev/../etc/passwd"s,
        // options of the tools
        "/dev/-h"s, "/dev/-sda"s, "/dev/--scan"s,
        // what a shell line would change
        "/dev/sda;reboot"s, "/dev/sd a"s, "/dev/$(x)"s, "/dev/sdb`x`"s, "/dev/sda\n"s,
        // names the kernel gives other devices
        "/dev/dm-0"s, "/dev/sr0:"s,
        // the system would see /dev/sda in each of these
        "/dev/sda\0x"s, "/dev/sda\0"s, "/dev/sda\0/../sdb"s}) {
    EXPECT_FALSE(IsDiskDevicePath(bad)) << ShowNul(bad);
    EXPECT_FALSE(CheckDevicePath(bad)) << ShowNul(bad);
  }
}

TEST(DevicePath, TheErrorShowsThePathWholeAndReadable) {
  const struct {
    std::string path, message;
  } cases[] = {
      {"/dev/sd a", R"(not a disk device path: "/dev/sd a")"},
      {"", R"(not a disk device path: "")"},
      {"/dev/sda\0x"s, R"(not a disk device path: "/dev/sda\x00x" holds a NUL byte)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NotADiskDevice(c.path).message(), c.message) << ShowNul(c.path);
    const auto checked = CheckDevicePath(c.path);
    ASSERT_FALSE(checked) << ShowNul(c.path);
    EXPECT_EQ(checked.error().message(), c.message);
  }
}

// The disk's path followed by the number, whatever the disk's kind: the layout's partitions and
// the arrays' members are named so.
TEST(PartitionPath, TheDiskPathFollowedByTheNumber) {
  const struct {
    const char* disk;
    int n;
    const char* partition;
  } cases[] = {
      {"/dev/sda", 1, "/dev/sda1"},   {"/dev/sdb", 4, "/dev/sdb4"},
      {"/dev/sdza", 2, "/dev/sdza2"}, {"/dev/vdc", 3, "/dev/vdc3"},
      {"/dev/sda", 10, "/dev/sda10"}, {"/dev/nvme0n1", 1, "/dev/nvme0n11"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PartitionPath(c.disk, c.n), c.partition) << c.disk << ' ' << c.n;
    EXPECT_TRUE(IsDiskDevicePath(PartitionPath(c.disk, c.n))) << c.disk << ' ' << c.n;
  }
}

}  // namespace
}  // namespace zan::utils
