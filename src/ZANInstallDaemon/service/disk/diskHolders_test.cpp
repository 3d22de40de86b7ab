#include "service/disk/diskHolders.h"

#include <gtest/gtest.h>

#include "service/disk/writeLayout.h"
#include "service/testing/fakeEnv.h"

namespace zan::service {
namespace {

using testing::FakeEnv;
using testing::Journal;
using testing::Reply;
using Lines = std::vector<std::string>;

// A /sys/block as the kernel shows a disk sda with the stacks a test puts on it.
class Sys {
 public:
  explicit Sys(FakeEnv& env) : env_(env) {
    Dir("/sys/block/sda", {"dev", "holders", "sda1", "sda2", "size"});
    Dir("/sys/block/sda/holders", {});
    for (const char* part : {"sda1", "sda2"}) {
      Dir(std::string("/sys/block/sda/") + part, {"dev", "holders", "partition"});
      Dir(std::string("/sys/block/sda/") + part + "/holders", {});
    }
    File("/sys/block/sda/dev", "8:0\n");
    File("/sys/block/sda/sda1/dev", "8:1\n");
    File("/sys/block/sda/sda2/dev", "8:2\n");
  }
  void Dir(const std::string& path, Lines entries) { env_.SetDir(path, std::move(entries)); }
  void File(const std::string& path, const std::string& text) { env_.SetReads(path, {text}); }
  // A device stacked on `under` (a sysfs directory).
  void Stack(const std::string& under, const std::string& name, const std::string& number) {
    holdersOf_[under].push_back(name);
    Dir(under + "/holders", holdersOf_[under]);
    Dir("/sys/block/" + name, {"dev", "holders", "slaves"});
    Dir("/sys/block/" + name + "/holders", {});
    File("/sys/block/" + name + "/dev", number + "\n");
  }
  void Mapping(const std::string& under, const std::string& kname, const std::string& number,
               const std::string& dmName, const std::string& uuid) {
    Stack(under, kname, number);
    File("/sys/block/" + kname + "/dm/name", dmName + "\n");
    File("/sys/block/" + kname + "/dm/uuid", uuid + "\n");
  }
  // What releasing a holder does to the tree: it is gone from under.
  void Unstack(const std::string& under, const std::string& name) {
    auto& list = holdersOf_[under];
    list.erase(std::remove(list.begin(), list.end(), name), list.end());
    Dir(under + "/holders", list);
  }
  void Mounts(const std::string& text) { File("/proc/self/mountinfo", text); }

 private:
  FakeEnv& env_;
  std::map<std::string, Lines> holdersOf_;
};

constexpr const char* kRootMount = "22 1 8:3 / / rw,relatime - ext4 /dev/sdb3 rw\n";

Lines Labels(const std::vector<Holder>& holders) {
  Lines out;
  for (const auto& h : holders) out.push_back(h.label);
  return out;
}

TEST(DiskHoldersTest, WhatHoldsADiskFromTheTopDown) {
  const struct {
    std::string name;
    std::function<void(Sys&)> stack;
    Lines labels;
  } cases[] = {
      {"nothing", [](Sys& s) { s.Mounts(kRootMount); }, {}},
      {"a file system on a partition, its mount point escaped",
       [](Sys& s) {
         s.Mounts(std::string(kRootMount) +
                  "40 22 8:1 / /mnt/old\\040disk rw - ext4 /dev/sda1 rw\n");
       },
       {"the file system mounted on /mnt/old disk"}},
      {"the whole disk mounted twice: the later mount goes first",
       [](Sys& s) {
         s.Mounts(
             "40 22 8:0 / /mnt/a rw - ext4 /dev/sda rw\n"
             "41 22 8:0 / /mnt/b rw - ext4 /dev/sda rw\n");
       },
       {"the file system mounted on /mnt/b", "the file system mounted on /mnt/a"}},
      {"a mounted volume of a group on an array of a partition",
       [](Sys& s) {
         s.Stack("/sys/block/sda/sda2", "md127", "9:127");
         s.Mapping("/sys/block/md127", "dm-0", "253:0", "vg--old-data", "LVM-abcdef");
         s.Mounts(std::string(kRootMount) + "50 22 253:0 / /srv rw - ext4 /dev/mapper/x rw\n");
       },
       {"the file system mounted on /srv", "the volume group vg-old", "the array /dev/md127"}},
      {"an open encrypted volume on a partition",
       [](Sys& s) {
         s.Mapping("/sys/block/sda/sda1", "dm-1", "253:1", "luks-old", "CRYPT-LUKS2-0123-luks-old");
         s.Mounts(kRootMount);
       },
       {"the encrypted volume luks-old"}},
      {"a holder of a partition comes before one of the whole disk",
       [](Sys& s) {
         s.Mapping("/sys/block/sda", "dm-2", "253:2", "mpatha", "mpath-3600");
         s.Stack("/sys/block/sda/sda1", "bcache0", "250:0");
       },
       {"the device bcache0", "the device-mapper device mpatha"}},
      {"an array on two partitions of the disk is met once",
       [](Sys& s) {
         s.Stack("/sys/block/sda/sda1", "md126", "9:126");
         s.Stack("/sys/block/sda/sda2", "md126", "9:126");
       },
       {"the array /dev/md126"}},
  };
  for (const auto& c : cases) {
    Journal journal;
    FakeEnv env(journal);
    Sys sys(env);
    c.stack(sys);
    auto found = FindHolders(env, "/sys/block/sda");
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(Labels(*found), c.labels) << c.name;
    EXPECT_TRUE(journal.Lines().empty()) << c.name;  // finding writes nothing
  }
}

TEST(DiskHoldersTest, AStackThatNeverEndsIsRefused) {
  Journal journal;
  FakeEnv env(journal);
  Sys sys(env);
  std::string under = "/sys/block/sda";
  for (int i = 0; i < 12; ++i) {
    const std::string name = "md" + std::to_string(100 + i);
    sys.Stack(under, name, "9:" + std::to_string(100 + i));
    under = "/sys/block/" + name;
  }
  auto found = FindHolders(env, "/sys/block/sda");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(),
            "the devices stacked on /sys/block/sda go deeper than 8 levels");
}

TEST(DiskHoldersTest, ReleasedTopDownAndLookedAtAgain) {
  for (const bool mappingStays : {false, true}) {
    Journal journal;
    FakeEnv env(journal);
    Sys sys(env);
    sys.Stack("/sys/block/sda/sda2", "md127", "9:127");
    sys.Mapping("/sys/block/md127", "dm-0", "253:0", "vg0-lv0", "LVM-abcdef");
    const std::string mounted = std::string(kRootMount) + "50 22 253:0 / /srv rw - ext4 x rw\n";
    sys.Mounts(mounted);
    env.On("umount2: /srv", Reply{"", {}, [&] { sys.Mounts(kRootMount); }});
    if (mappingStays) {
      env.FailOn("dm-remove: vg0-lv0", "remove mapping vg0-lv0: device or resource busy");
    } else {
      env.On("dm-remove: vg0-lv0", Reply{"", {}, [&] { sys.Unstack("/sys/block/md127", "dm-0"); }});
      env.On("shell: mdadm -S /dev/md127",
             Reply{"", {}, [&] { sys.Unstack("/sys/block/sda/sda2", "md127"); }});
    }
    // An array with a volume open on it does not stop.
    auto left = ReleaseHolders(env, "/sys/block/sda");
    ASSERT_TRUE(left) << mappingStays;
    EXPECT_EQ(journal.Lines(),
              (Lines{"umount2: /srv", "dm-remove: vg0-lv0", "shell: mdadm -S /dev/md127"}))
        << mappingStays;
    const Lines stays =
        mappingStays ? Lines{"the volume group vg0", "the array /dev/md127"} : Lines{};
    EXPECT_EQ(Labels(*left), stays) << mappingStays;
    EXPECT_EQ(env.LimitOf("shell: mdadm -S /dev/md127"), kDiskToolTimeLimit);
  }
}

TEST(DiskHoldersTest, MountInfoLines) {
  const auto mounts = ParseMountInfo(
      "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw\n"
      "\n"
      "short line\n"
      "37 36 8:1 / relative rw - ext4 /dev/sda1 rw\n"
      "38 36 8:2 / /a\\134b\\011c rw - ext4 /dev/sda2 rw\n"
      "39 36 8:3 / /cut\\000here rw - ext4 /dev/sda3 rw\n"
      "40 36 nonumber / /x rw - ext4 /dev/sda3 rw");
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_EQ(mounts[0].device, "98:0");
  EXPECT_EQ(mounts[0].mountPoint, "/mnt/parent");
  EXPECT_EQ(mounts[1].device, "8:2");
  EXPECT_EQ(mounts[1].mountPoint, "/a\\b\tc");
}

TEST(DiskHoldersTest, VolumeGroupNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"vg0-lv0", "vg0"},          {"vg--data-lv--home", "vg-data"},
      {"vg0-lv0-real", "vg0"},     {"plain", "plain"},
      {"a----b-c", "a--b"},        {"", ""},
      {"trailing--", "trailing-"},
  };
  for (const auto& [name, group] : cases) EXPECT_EQ(VolumeGroupOf(name), group) << name;
}

TEST(DiskHoldersTest, SysfsDirectories) {
  EXPECT_EQ(SysDirOf("/dev/sda"), "/sys/block/sda");
  EXPECT_EQ(SysDirOf("/dev/sdc", 2), "/sys/block/sdc/sdc2");
}

}  // namespace
}  // namespace zan::service
