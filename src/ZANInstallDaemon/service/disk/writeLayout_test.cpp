#include "service/disk/writeLayout.h"

#include <gtest/gtest.h>

#include "service/testing/fakeEnv.h"
#include "testing/support.h"
#include "utils/utils/text.h"

namespace zan::service {
namespace {

using testing::FakeEnv;
using testing::Journal;
using testing::SataPort;
using testing::SetSysBlock;
using zan::test::LogCapture;
using Lines = std::vector<std::string>;

model::DiskStatus Disk(const std::string& path) {
  model::DiskStatus d;
  d.Name = "bay of " + path;
  d.Path = path;
  return d;
}

TEST(IsDiskDevicePath, OnlyPlainKernelNamesBelowDev) {
  for (const char* good : {"/dev/sda", "/dev/sdza", "/dev/md9", "/dev/sdA1", "/dev/md_d0"}) {
    EXPECT_TRUE(IsDiskDevicePath(good)) << good;
  }
  for (const char* bad : {"/dev/", "sda", "/dev/sda;reboot", "/dev/sd a", "/dev/../sda",
                          "/dev/sda/x", "/dev/$(x)", "/dev/-sda", "/tmp/sda", "/dev/sda\n"}) {
    EXPECT_FALSE(IsDiskDevicePath(bad)) << bad;
  }
}

// A disk of 40 GiB (83886080 sectors), as sysfs gives its size.
constexpr const char* kDiskSectors = "83886080\n";
void DiskSize(FakeEnv& env, const std::string& d) {
  env.SetReads("/sys/block/" + d.substr(5) + "/size", {std::string(kDiskSectors)});
}

Lines PartitionLines(const std::string& d, std::int64_t c) {
  const std::string coreEnd = std::to_string(c + 300);
  const std::string swapEnd = std::to_string(c + 2348);
  const auto zero = [&](const char* seek, const char* count) {
    return "shell: dd if=/dev/zero of=" + d + " bs=512 seek=" + seek + " count=" + count +
           " conv=fsync";
  };
  // 8 MiB on either side of each place where partitions meet (300 MB is sector 585937.5), and the
  // first and last 8 MiB of the disk.
  const bool small = c == 8192;
  return {
      "shell: dd if=/dev/zero of=" + d + " bs=1024 count=1",
      zero("0", "16384"),
      zero("569553", "32768"),
      zero(small ? "16569553" : "64569553", "32768"),
      zero(small ? "20569553" : "68569553", "32768"),
      zero("83869696", "16384"),
      "shell: parted -s " + d + " mktable gpt",
      "shell: parted -s " + d + " mkpart primary 0% 300",
      "shell: parted -s " + d + " mkpart primary 300 " + coreEnd,
      "shell: parted -s " + d + " mkpart primary " + coreEnd + " " + swapEnd,
      "shell: parted -s " + d + " mkpart primary " + swapEnd + " 100%",
      "sleep: 1000ms",
      "shell: mdadm --zero-superblock " + d + "1",
      "shell: mdadm --zero-superblock " + d + "2",
      "shell: mdadm --zero-superblock " + d + "3",
      "shell: mdadm --zero-superblock " + d + "4",
  };
}

TEST(PartitionDisk, SixLinesAPauseAndFourClearedSuperblocks) {
  const Lines want8 = PartitionLines("/dev/sdb", 8192);
  EXPECT_EQ(want8[8], "shell: parted -s /dev/sdb mkpart primary 300 8492");
  EXPECT_EQ(want8[9], "shell: parted -s /dev/sdb mkpart primary 8492 10540");
  EXPECT_EQ(want8[10], "shell: parted -s /dev/sdb mkpart primary 10540 100%");
  for (const std::int64_t core : {8192, 32768}) {
    Journal journal;
    FakeEnv env(journal);
    DiskSize(env, "/dev/sdb");
    LogCapture logs;
    ASSERT_TRUE(partitionDisk(env, "/dev/sdb", core));
    EXPECT_EQ(journal.Lines(), PartitionLines("/dev/sdb", core));
    const auto records = logs.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "[ForceCoreSize] partitionDisk START");
    EXPECT_EQ(records[0].Keys(), (Lines{"disk", "coreSize"}));
    EXPECT_EQ(records[0].Attr("disk"), "/dev/sdb");
    EXPECT_EQ(records[0].Attr("coreSize"), std::to_string(core));
  }
}

TEST(PartitionDisk, TheFirstFailingLineEndsItWithItsMessage) {
  const Lines lines = PartitionLines("/dev/sda", 32768);
  const struct {
    std::size_t step;
    std::string message;
  } rows[] = {
      {0, "clear disk data failed"},
      {1, "clear disk data failed"},
      {3, "clear disk data failed"},
      {5, "clear disk data failed"},
      {6, "create gpt label failed:exit status 1"},
      {7, "create boot partition failed"},
      {8, "create core partition failed"},
      {9, "create swap partition failed"},
      {10, "create user partition failed"},
  };
  for (const auto& row : rows) {
    Journal journal;
    FakeEnv env(journal);
    DiskSize(env, "/dev/sda");
    env.FailOn(lines[row.step], "exit status 1", "some output");
    auto r = partitionDisk(env, "/dev/sda", 32768);
    ASSERT_FALSE(r) << row.step;
    EXPECT_EQ(r.error().message(), row.message);
    EXPECT_EQ(journal.Lines(),
              Lines(lines.begin(), lines.begin() + static_cast<long>(row.step) + 1));
  }
}

// Without the disk's size its end cannot be found: no table is written.
TEST(PartitionDisk, ADiskOfUnknownSizeGetsNoTable) {
  for (const char* size : {"", "12x\n", "0\n", "99999999999999999999\n"}) {
    Journal journal;
    FakeEnv env(journal);
    if (*size != '\0') env.SetReads("/sys/block/sda/size", {std::string(size)});
    auto r = partitionDisk(env, "/dev/sda", 8192);
    ASSERT_FALSE(r) << size;
    EXPECT_EQ(r.error().message(), "clear disk data failed") << size;
    EXPECT_EQ(journal.Lines(), Lines{"shell: dd if=/dev/zero of=/dev/sda bs=1024 count=1"}) << size;
  }
}

TEST(SignatureAreas, TheEndsOfTheDiskAndWherePartitionsMeet) {
  constexpr std::uint64_t MiB = 1 << 20;
  constexpr std::uint64_t kAt300 = 300000000 - 8 * MiB;  // not a whole sector: rounded down
  const struct {
    std::string name;
    std::uint64_t disk;
    std::int64_t core;
    std::vector<ByteSpan> want;
  } cases[] = {
      {"40 GiB, 8 GB core",
       40 * 1024 * MiB,
       8192,
       {{0, 8 * MiB},
        {kAt300 / 512 * 512, 16 * MiB},
        {(8492000000 - 8 * MiB) / 512 * 512, 16 * MiB},
        {(10540000000 - 8 * MiB) / 512 * 512, 16 * MiB},
        {40 * 1024 * MiB - 8 * MiB, 8 * MiB}}},
      // The swap partition would end beyond a disk this small: no place lies past its end.
      {"10 GB, 32 GB core",
       10000000000,
       32768,
       {{0, 8 * MiB},
        {kAt300 / 512 * 512, 16 * MiB},
        {(10000000000 - 8 * MiB) / 512 * 512, 8 * MiB}}},
      // A size that is no whole number of sectors ends at the last whole one.
      {"an odd size", 16 * MiB + 700, 8192, {{0, 8 * MiB}, {8 * MiB + 512, 8 * MiB}}},
      {"spans that meet are one", 16 * MiB, 8192, {{0, 16 * MiB}}},
      {"spans that overlap are one", 12 * MiB, 8192, {{0, 12 * MiB}}},
      {"smaller than one span", 3 * MiB, 8192, {{0, 3 * MiB}}},
  };
  for (const auto& c : cases) EXPECT_EQ(SignatureAreas(c.disk, c.core), c.want) << c.name;
}

TEST(ArrayEnds, TheFirstAndLastEightMiB) {
  constexpr std::uint64_t MiB = 1 << 20;
  EXPECT_EQ(ArrayEnds(2000 * MiB), (std::vector<ByteSpan>{{0, 8 * MiB}, {1992 * MiB, 8 * MiB}}));
  EXPECT_EQ(ArrayEnds(16 * MiB), (std::vector<ByteSpan>{{0, 16 * MiB}}));
  EXPECT_EQ(ArrayEnds(5 * MiB + 100), (std::vector<ByteSpan>{{0, 5 * MiB}}));
}

TEST(PartitionDisk, FailedSuperblockClearsAreIgnored) {
  Journal journal;
  FakeEnv env(journal);
  DiskSize(env, "/dev/sda");
  for (int n = 1; n <= 4; ++n)
    env.FailOn("shell: mdadm --zero-superblock /dev/sda" + std::to_string(n));
  ASSERT_TRUE(partitionDisk(env, "/dev/sda", 8192));
  EXPECT_EQ(journal.Lines(), PartitionLines("/dev/sda", 8192));
}

TEST(PartitionDisk, APathThatIsNoPlainDiskRunsNothing) {
  Journal journal;
  FakeEnv env(journal);
  auto r = partitionDisk(env, "/dev/sda; reboot", 8192);
  ASSERT_FALSE(r);
  EXPECT_TRUE(journal.Lines().empty());
}

TEST(GetSwapAndCore, MembersInListOrder) {
  EXPECT_EQ(getSwapAndCore({"/dev/sda", "/dev/sdb"}, 3), "/dev/sda3 /dev/sdb3");
  EXPECT_EQ(getSwapAndCore({"/dev/sdc"}, 2), "/dev/sdc2");
  EXPECT_EQ(getSwapAndCore({"/dev/sdd", "/dev/sda", "/dev/sdc", "/dev/sdb"}, 2),
            "/dev/sdd2 /dev/sda2 /dev/sdc2 /dev/sdb2");
  EXPECT_EQ(getSwapAndCore({}, 2), "");
}

constexpr const char* kSyncAction = "/sys/block/md9/md/sync_action";

// New arrays of 2 GB and 32 GiB, as sysfs gives their sizes.
void NewArrays(FakeEnv& env) {
  env.SetReads("/sys/block/md8/size", {std::string("3906250\n")});
  env.SetReads("/sys/block/md9/size", {std::string("67108864\n")});
}

Lines ArrayLines(const std::string& n, const std::string& swap, const std::string& core) {
  return {
      R"(shell: echo -e "y\n" >/tmp/mdadm.io)",
      "shell: mdadm -C /dev/md8 -l1 -n" + n + " -NUZANSWAP-X86-S64 " + swap +
          " --force  </tmp/mdadm.io",
      "shell: mdadm -C /dev/md9 -l1 -n" + n + " -NUZANCORE-X86-S64 " + core +
          " --force  </tmp/mdadm.io",
      // The first and the last 8 MiB of each new array, before its file system.
      "shell: dd if=/dev/zero of=/dev/md8 bs=512 seek=0 count=16384 conv=fsync",
      "shell: dd if=/dev/zero of=/dev/md8 bs=512 seek=3889866 count=16384 conv=fsync",
      "shell: mke2fs -t ext4 /dev/md8",
      "shell: dd if=/dev/zero of=/dev/md9 bs=512 seek=0 count=16384 conv=fsync",
      "shell: dd if=/dev/zero of=/dev/md9 bs=512 seek=67092480 count=16384 conv=fsync",
      "shell: mke2fs -t ext4 /dev/md9",
      "sleep: 2000ms",
  };
}

TEST(StartCreatMd8AndMd9, OneAndFourMembers) {
  {
    Journal journal;
    FakeEnv env(journal);
    NewArrays(env);
    env.AddPath("/mnt/core");
    env.SetReads(kSyncAction, {std::string("idle\n")});
    ASSERT_TRUE(StartCreatMd8AndMd9(env, {"/dev/sdc"}));
    EXPECT_EQ(journal.Lines(), ArrayLines("1", "/dev/sdc3", "/dev/sdc2"));
  }
  {
    Journal journal;
    FakeEnv env(journal);
    NewArrays(env);
    env.AddPath("/mnt/core");
    env.SetReads(kSyncAction, {std::string("idle")});
    ASSERT_TRUE(StartCreatMd8AndMd9(env, {"/dev/sdd", "/dev/sda", "/dev/sdc", "/dev/sdb"}));
    EXPECT_EQ(journal.Lines(), ArrayLines("4", "/dev/sdd3 /dev/sda3 /dev/sdc3 /dev/sdb3",
                                          "/dev/sdd2 /dev/sda2 /dev/sdc2 /dev/sdb2"));
  }
}

TEST(StartCreatMd8AndMd9, NoneOrFivePathsWriteNothing) {
  for (const auto& paths :
       {std::vector<std::string>{},
        std::vector<std::string>{"/dev/sda", "/dev/sdb", "/dev/sdc", "/dev/sdd", "/dev/sde"}}) {
    Journal journal;
    FakeEnv env(journal);
    NewArrays(env);
    auto r = StartCreatMd8AndMd9(env, paths);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "diskList length is not right");
    EXPECT_TRUE(journal.Lines().empty());
  }
}

TEST(StartCreatMd8AndMd9, AMissingMountPointIsCreatedFirst) {
  Journal journal;
  FakeEnv env(journal);
  NewArrays(env);
  env.SetReads(kSyncAction, {std::string("idle")});
  ASSERT_TRUE(StartCreatMd8AndMd9(env, {"/dev/sda"}));
  Lines want = ArrayLines("1", "/dev/sda3", "/dev/sda2");
  want.insert(want.begin(), "clear: /mnt/core");
  EXPECT_EQ(journal.Lines(), want);

  Journal failed;
  FakeEnv broken(failed);
  NewArrays(broken);
  broken.FailOn("clear: /mnt/core", "mkdir /mnt/core: read-only file system");
  auto r = StartCreatMd8AndMd9(broken, {"/dev/sda"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "clear /mnt/core failed,err is mkdir /mnt/core: read-only file system");
  EXPECT_EQ(failed.Lines(), Lines{"clear: /mnt/core"});
}

TEST(StartCreatMd8AndMd9, FailureRows) {
  const Lines lines = ArrayLines("2", "/dev/sda3 /dev/sdb3", "/dev/sda2 /dev/sdb2");
  const struct {
    std::size_t step;
    std::string message;
  } rows[] = {
      {1, "create swap raid failed,err is exit status 1"},
      {2, "create core raid failed,err is exit status 1"},
      {3, "create swap file system failed,err is exit status 1"},
      {4, "create swap file system failed,err is exit status 1"},
      {5, "create swap file system failed,err is exit status 1"},
      {7, "create core file system failed"},
      {8, "create core file system failed"},
  };
  for (const auto& row : rows) {
    Journal journal;
    FakeEnv env(journal);
    NewArrays(env);
    env.AddPath("/mnt/core");
    env.FailOn(lines[row.step]);
    auto r = StartCreatMd8AndMd9(env, {"/dev/sda", "/dev/sdb"});
    ASSERT_FALSE(r) << row.step;
    EXPECT_EQ(r.error().message(), row.message);
    EXPECT_EQ(journal.Lines(),
              Lines(lines.begin(), lines.begin() + static_cast<long>(row.step) + 1));
  }
  // The answer file's own failure does not stop the build.
  Journal journal;
  FakeEnv env(journal);
  NewArrays(env);
  env.AddPath("/mnt/core");
  env.SetReads(kSyncAction, {std::string("idle")});
  env.FailOn(R"(shell: echo -e "y\n" >/tmp/mdadm.io)");
  EXPECT_TRUE(StartCreatMd8AndMd9(env, {"/dev/sda", "/dev/sdb"}));
}

TEST(StartCreatMd8AndMd9, WaitsWhileTheCoreArrayResyncs) {
  Journal journal;
  FakeEnv env(journal);
  NewArrays(env);
  env.AddPath("/mnt/core");
  env.SetReads(kSyncAction,
               {std::string("resync\n"), Fail(std::string("read error")), std::string(" idle \n")});
  ASSERT_TRUE(StartCreatMd8AndMd9(env, {"/dev/sda"}));
  EXPECT_EQ(journal.Starting("sleep:"), (Lines{"sleep: 2000ms", "sleep: 2000ms", "sleep: 2000ms"}));
}

TEST(StartCreatMd8AndMd9, TheArraysAreBuiltUnderTheDiskToolLimit) {
  Journal journal;
  FakeEnv env(journal);
  NewArrays(env);
  env.AddPath("/mnt/core");
  env.SetReads(kSyncAction, {std::string("idle")});
  ASSERT_TRUE(StartCreatMd8AndMd9(env, {"/dev/sda", "/dev/sdb"}));
  const Lines lines = ArrayLines("2", "/dev/sda3 /dev/sdb3", "/dev/sda2 /dev/sdb2");
  ASSERT_EQ(journal.Lines(), lines);
  EXPECT_EQ(env.LimitOf(lines[1]), kDiskToolTimeLimit);
  EXPECT_EQ(env.LimitOf(lines[2]), kDiskToolTimeLimit);
  for (const std::size_t other : {0U, 3U, 4U}) EXPECT_EQ(env.LimitOf(lines[other]), std::nullopt);
  EXPECT_EQ(kDiskToolTimeLimit, std::chrono::minutes(10));

  // An mdadm killed at the limit fails its step like any other failure of it.
  Journal killed;
  FakeEnv hung(killed);
  NewArrays(hung);
  hung.AddPath("/mnt/core");
  hung.FailOn(lines[2], "signal: killed");
  auto r = StartCreatMd8AndMd9(hung, {"/dev/sda", "/dev/sdb"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "create core raid failed,err is signal: killed");
}

constexpr const char* kSyncCompleted = "/sys/block/md9/md/sync_completed";

TEST(StartCreatMd8AndMd9, AResyncWithoutProgressEndsTheWaitAfterTenMinutes) {
  ASSERT_EQ(kResyncStallLimit, std::chrono::minutes(10));
  const struct {
    std::string name;
    std::vector<Result<std::string>> completed;  // the last one repeats
    std::size_t polls;
    std::string message;
  } cases[] = {
      // 50 polls of progress, then 300 polls of 2 s (600 s) without.
      {"stalled",
       [] {
         std::vector<Result<std::string>> reads;
         for (int k = 1; k <= 50; ++k) reads.emplace_back(std::to_string(k) + " / 1000\n");
         return reads;
       }(),
       350,
       "core raid resync failed,err is no progress for 600 seconds, sync_completed: 50 / 1000"},
      {"unreadable",
       {Fail(std::string("read error"))},
       301,
       "core raid resync failed,err is no progress for 600 seconds, sync_completed: read error"},
  };
  for (const auto& c : cases) {
    Journal journal;
    FakeEnv env(journal);
    NewArrays(env);
    env.AddPath("/mnt/core");
    env.SetReads(kSyncAction, {std::string("resync\n")});
    env.SetReads(kSyncCompleted, c.completed);
    auto r = StartCreatMd8AndMd9(env, {"/dev/sda"});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    EXPECT_EQ(journal.Starting("sleep:").size(), c.polls) << c.name;
  }
}

TEST(StartCreatMd8AndMd9, AResyncThatMovesIsWaitedForHoweverLong) {
  Journal journal;
  FakeEnv env(journal);
  NewArrays(env);
  env.AddPath("/mnt/core");
  // 400 polls of 2 s, longer than the stall limit, each with more done.
  std::vector<Result<std::string>> actions(400, std::string("resync\n"));
  actions.emplace_back(std::string("idle\n"));
  std::vector<Result<std::string>> completed;
  for (int k = 1; k <= 400; ++k) completed.emplace_back(std::to_string(k) + " / 1000\n");
  env.SetReads(kSyncAction, actions);
  env.SetReads(kSyncCompleted, completed);
  ASSERT_TRUE(StartCreatMd8AndMd9(env, {"/dev/sda"}));
  EXPECT_EQ(journal.Starting("sleep:").size(), 401U);
}

TEST(CheckDiskLabel, ClearsTheMarksOfPartitionsOneToThree) {
  const struct {
    std::string name;
    std::string blkid;
    Lines want;
  } cases[] = {
      {"ext4",
       "/dev/sdb1: LABEL=\"UZANDISK\" TYPE=\"ext4\"",
       {"run: blkid /dev/sdb1", R"(shell: tune2fs -L "" /dev/sdb1)"}},
      {"fat",
       "/dev/sdb1: LABEL=\"UZANDISK\" TYPE=\"vfat\"",
       {"run: blkid /dev/sdb1", R"(shell: dosfslabel /dev/sdb1 "_")"}},
      {"other label", "/dev/sdb1: LABEL=\"DATA\" TYPE=\"ext4\"", {"run: blkid /dev/sdb1"}},
  };
  for (const auto& c : cases) {
    Journal journal;
    FakeEnv env(journal);
    for (const char* p : {"/dev/sdb1", "/dev/sdb2", "/dev/sdb3", "/dev/sdb4"}) env.AddPath(p);
    env.On("run: blkid /dev/sdb1", {c.blkid, {}, {}});
    env.On("run: mdadm -E /dev/sdb2", {"Name : x:UZANCORE-X86-S64", {}, {}});
    env.On("run: mdadm -E /dev/sdb3", {"Name : x:UZANSWAP-X86-S64", {}, {}});
    checkDiskLabel(env, "/dev/sdb");
    Lines want = c.want;
    for (const char* line :
         {"run: mdadm -E /dev/sdb2", "shell: mdadm --zero-superblock /dev/sdb2",
          "run: mdadm -E /dev/sdb3", "shell: mdadm --zero-superblock /dev/sdb3"}) {
      want.push_back(line);
    }
    EXPECT_EQ(journal.Lines(), want) << c.name;
    EXPECT_TRUE(journal.Containing("sdb4").empty()) << c.name;
    // Every mdadm runs under the disk tools' time limit, nothing else does.
    for (const auto& line : want) {
      const ToolLimit limit =
          utils::Contains(line, "mdadm") ? ToolLimit(kDiskToolTimeLimit) : std::nullopt;
      EXPECT_EQ(env.LimitOf(line), limit) << line;
    }
  }
}

// An earlier installation on a disk left out, its arrays assembled (md127 its core, mounted, md126
// its swap, md125 its user array): an assembled member cannot be written, so each array whose
// member loses its mark stops first; the user array and partition 4 stay as they are.
TEST(CheckDiskLabel, TheArraysOfTheClearedPartitionsStopFirst) {
  Journal journal;
  FakeEnv env(journal);
  for (const char* p : {"/dev/sdc1", "/dev/sdc2", "/dev/sdc3", "/dev/sdc4"}) env.AddPath(p);
  env.On("run: mdadm -E /dev/sdc2", {"Name : x:UZANCORE-X86-S64", {}, {}});
  env.On("run: mdadm -E /dev/sdc3", {"Name : x:UZANSWAP-X86-S64", {}, {}});
  env.SetDir("/sys/block/sdc/sdc2/holders", Lines{"md127"});
  env.SetDir("/sys/block/sdc/sdc3/holders", Lines{"md126"});
  env.SetDir("/sys/block/sdc/sdc4/holders", Lines{"md125"});
  for (const char* md : {"md127", "md126", "md125"}) {
    env.SetDir(std::string("/sys/block/") + md, Lines{"dev", "holders", "md"});
  }
  env.SetReads("/sys/block/md127/dev", {std::string("9:127\n")});
  env.SetReads("/proc/self/mountinfo", {std::string("30 1 9:127 / /mnt/old rw - ext4 x rw\n")});
  env.On("umount2: /mnt/old",
         {"", {}, [&] { env.SetReads("/proc/self/mountinfo", {std::string()}); }});
  env.On("shell: mdadm -S /dev/md127",
         {"", {}, [&] { env.SetDir("/sys/block/sdc/sdc2/holders", Lines{}); }});
  env.On("shell: mdadm -S /dev/md126",
         {"", {}, [&] { env.SetDir("/sys/block/sdc/sdc3/holders", Lines{}); }});
  checkDiskLabel(env, "/dev/sdc");
  EXPECT_EQ(journal.Lines(),
            (Lines{"run: blkid /dev/sdc1", "run: mdadm -E /dev/sdc2", "umount2: /mnt/old",
                   "shell: mdadm -S /dev/md127", "shell: mdadm --zero-superblock /dev/sdc2",
                   "run: mdadm -E /dev/sdc3", "shell: mdadm -S /dev/md126",
                   "shell: mdadm --zero-superblock /dev/sdc3"}));
}

TEST(CheckDiskLabel, MarksOnTheWrongPartitionOrAFailedExaminationClearNothing) {
  Journal journal;
  FakeEnv env(journal);
  for (const char* p : {"/dev/sdb1", "/dev/sdb2", "/dev/sdb3"}) env.AddPath(p);
  env.On("run: mdadm -E /dev/sdb2", {"UZANSWAP", {}, {}});  // swap mark where the core's belongs
  env.On("run: mdadm -E /dev/sdb3", {"UZANSWAP", "exit status 1", {}});  // failed: no output
  env.FailOn("run: blkid /dev/sdb1", "exit status 2", "UZANDISK");
  checkDiskLabel(env, "/dev/sdb");
  EXPECT_EQ(journal.Lines(),
            (Lines{"run: blkid /dev/sdb1", "run: mdadm -E /dev/sdb2", "run: mdadm -E /dev/sdb3"}));
}

TEST(CheckDiskLabel, ADiskWithoutPartitionNodesRunsNothing) {
  Journal journal;
  FakeEnv env(journal);
  env.AddPath("/dev/sdb");
  env.AddPath("/dev/sdb4");
  checkDiskLabel(env, "/dev/sdb");
  EXPECT_TRUE(journal.Lines().empty());
}

TEST(CheckDiskLabel, FailedClearsArePrintedAndTheOtherChecksRun) {
  Journal journal;
  FakeEnv env(journal);
  for (const char* p : {"/dev/sdc1", "/dev/sdc2", "/dev/sdc3"}) env.AddPath(p);
  env.On("run: blkid /dev/sdc1", {"LABEL=\"UZANDISK\" TYPE=\"ext4\"", {}, {}});
  env.On("run: mdadm -E /dev/sdc2", {"UZANCORE", {}, {}});
  env.On("run: mdadm -E /dev/sdc3", {"UZANSWAP", {}, {}});
  env.FailOn(R"(shell: tune2fs -L "" /dev/sdc1)");
  env.FailOn("shell: mdadm --zero-superblock /dev/sdc2", "exit status 2");
  env.FailOn("shell: mdadm --zero-superblock /dev/sdc3", "exit status 3");
  checkDiskLabel(env, "/dev/sdc");
  EXPECT_EQ(journal.Starting("print:"),
            (Lines{"print: clear disk sdx1 label error exit status 1",
                   "print: clear disk sdx2 label error exit status 2",
                   "print: clear disk sdx3 label error exit status 3"}));
}

TEST(ClearUnCheckDiskLabel, OnlyDisksOutsideTheSelection) {
  Journal journal;
  FakeEnv env(journal);
  SetSysBlock(
      env,
      {{"sda", SataPort(1)}, {"sdb", SataPort(2)}, {"sdc", SataPort(3)}, {"sdd", SataPort(4)}});
  for (const char* p : {"/dev/sda1", "/dev/sdb1", "/dev/sdc1", "/dev/sdd1"}) env.AddPath(p);
  ASSERT_TRUE(ClearUnCheckDiskLabel(env, {Disk("/dev/sdb"), Disk("/dev/sdd")}));
  EXPECT_EQ(journal.Lines(), (Lines{"run: blkid /dev/sda1", "run: blkid /dev/sdc1"}));
}

TEST(ClearUnCheckDiskLabel, AFailedEnumerationIsReturnedUnchangedAndClearsNothing) {
  Journal journal;
  FakeEnv env(journal);
  env.AddPath("/dev/sda1");
  // sda is listed before the disk whose bay cannot be named.
  SetSysBlock(env, {{"sda", SataPort(1)}, {"sdb", "virtual/block"}});
  auto r = ClearUnCheckDiskLabel(env, {Disk("/dev/sdb")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read slot error,err:not support current device");
  EXPECT_TRUE(journal.Lines().empty());
}

}  // namespace
}  // namespace zan::service
