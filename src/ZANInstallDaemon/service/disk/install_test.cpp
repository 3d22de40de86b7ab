/*
 * Runs the installation against a FakeEnv and a RecordingProgress that write into the same
 * Journal, so commands and progress points can be compared in one order. One test fixes the
 * complete journal of a successful run; the others vary the number of disks, the failing stage or
 * the kernel files. Log records are captured separately, as a disk that got no boot loader may
 * show up only there. The expected commands include those of the boot loader tools, so a change in
 * those tools also shows here.
 */
#include "service/disk/install.h"

#include <gtest/gtest.h>

#include "service/testing/fakeEnv.h"
#include "testing/support.h"

namespace zan::service {
namespace {

using testing::FakeEnv;
using testing::Journal;
using testing::RecordingProgress;
using zan::test::LogCapture;
using Lines = std::vector<std::string>;

// A legacy BIOS machine whose package holds a bzImage.
class InstallTest : public ::testing::Test {
 protected:
  // Supplies the kernel that the installation insists on; a test that needs a machine without
  // bzImage has to build its own environment.
  InstallTest() { env_.AddPath("/mnt/core/boot/bzImage"); }

  // The progress calls of the journal, in order.
  Lines ProgressLines() const {
    Lines out;
    for (const auto& line : journal_.Lines()) {
      if (line.starts_with("percent:") || line.starts_with("status:") ||
          line.starts_with("error:")) {
        out.push_back(line);
      }
    }
    return out;
  }
  // Reads the numbers back from the journal text; the 9 skips the prefix "percent: " with its
  // blank.
  std::vector<std::int64_t> Percents() const {
    std::vector<std::int64_t> out;
    for (const auto& line : journal_.Starting("percent: "))
      out.push_back(std::stoll(line.substr(9)));
    return out;
  }

  // Has to stay the first member: members are built in the order of declaration, and the two below
  // take a reference to it.
  Journal journal_;
  FakeEnv env_{journal_};
  RecordingProgress progress_{journal_};
};

// The reference run for a single disk on a legacy machine. Because the whole journal is compared,
// an added, missing or moved command makes it fail.
TEST_F(InstallTest, OneDiskFromPackageToFinishedTree) {
  InstallSystem(env_, progress_, {"/dev/sdb"});
  // 86 stands here twice, once from InstallSystem and once after the boot mount point was emptied;
  // 98 is (12 * 0 + 12) / 1 + 86. Of the three syncs, the first follows the system check, the
  // second belongs to the boot partition and the third writes the finished tree.
  const Lines want = {
      "state: InstallZAN",
      "percent: 50",
      "status: 3",
      "percent: 60",
      "run: tar -xf /mnt/core/system.ins -C /mnt/core --no-same-owner",
      "percent: 70",
      "shell: rm -rf /mnt/core/system.ins",
      "percent: 80",
      "percent: 81",
      "shell: /mnt/core/usr/sbin/CheckSystem",
      "percent: 82",
      "run: sync",
      "percent: 85",
      "status: 4",
      "percent: 86",
      "shell: rm -rf /mnt/bootparts/*",
      "percent: 86",
      "percent: 98",
      "shell: mke2fs -t ext4 /dev/sdb1",
      "shell: e2label /dev/sdb1 UZANDISK",
      "clear: /mnt/bootparts",
      "shell: mount /dev/sdb1 /mnt/bootparts",
      "shell: /sbin/grub-install --directory=\"/mnt/core/lib/grub/i386-pc\" "
      "--root-directory=\"/mnt/bootparts\" "
      "\"/dev/sdb\" --force",
      "run: tar -xf /mnt/core/boot/grub.bz2 -C /mnt/bootparts --no-same-owner",
      "remove: /mnt/bootparts/boot/bzImage",
      "copy: /mnt/core/boot/bzImage -> /mnt/bootparts/boot/bzImage",
      "run: sync",
      "shell: umount /mnt/bootparts",
      "status: 5",
      "percent: 99",
      "shell: chown -R root:root /mnt/core/*",
      "shell: chmod 4755 /mnt/core/usr/bin/sudo",
      "shell: chmod 4755 /mnt/core/bin/busybox",
      "shell: /mnt/core/usr/bin/spclabel -tag / /mnt/core",
      "run: sync",
      "status: 6",
      "percent: 100",
      "sleep: 5000ms",
  };
  EXPECT_EQ(journal_.Lines(), want);
  const model::Progress p = progress_.Get();
  EXPECT_EQ(p.Status, 6);
  EXPECT_EQ(p.Percent, 100);
  EXPECT_EQ(p.Message, "");
}

// The points between 86 and 99 depend on the number of disks: three disks give 12 / 3 = 4 points
// each, so 90, 94 and 98.
TEST_F(InstallTest, PercentPointsOfTheBootLoadersPerDiskCount) {
  const struct {
    Lines disks;
    std::vector<std::int64_t> loaders;
  } cases[] = {
      {{"/dev/sda"}, {98}},
      {{"/dev/sda", "/dev/sdb"}, {92, 98}},
      {{"/dev/sda", "/dev/sdb", "/dev/sdc"}, {90, 94, 98}},
      {{"/dev/sda", "/dev/sdb", "/dev/sdc", "/dev/sdd"}, {89, 92, 95, 98}},
  };
  for (const auto& c : cases) {
    // The environment is shared by all cases, so the lines of the previous one have to go before
    // the percentages are collected.
    journal_.Clear();
    InstallSystem(env_, progress_, c.disks);
    std::vector<std::int64_t> want = {50, 60, 70, 80, 81, 82, 85, 86, 86};
    want.insert(want.end(), c.loaders.begin(), c.loaders.end());
    want.insert(want.end(), {99, 100});
    EXPECT_EQ(Percents(), want) << c.disks.size();
    // Each disk's installation follows its own percent point.
    const Lines lines = journal_.Lines();
    for (std::size_t i = 0; i < c.disks.size(); ++i) {
      const auto point =
          std::find(lines.begin(), lines.end(), "percent: " + std::to_string(c.loaders[i]));
      ASSERT_NE(point, lines.end());
      // The line right after the point must format partition 1 of the same disk, which ties each
      // percentage to its disk and shows that the point is set before the work starts.
      EXPECT_EQ(*(point + 1), "shell: mke2fs -t ext4 " + c.disks[i] + "1");
    }
  }
}

// Each row breaks one stage, or leaves out what it needs, and states the progress record that must
// remain. Status -1 stands for a failed installation and -2 for a run in which no disk received a
// boot loader.
TEST_F(InstallTest, FailureRows) {
  const struct {
    std::string name;
    // Prepares the row's own environment before the run, by a failing command or by extra paths.
    std::function<void(FakeEnv&)> setUp;
    Lines disks;
    std::int8_t status;
    std::string message;
    std::string error;  // the error object's text, "<none>" when absent
    // The last point set before the failure. It tells the stages apart: 82 is the flush after the
    // system check, while 99 is anything in the finishing.
    std::int64_t percent;
  } rows[] = {
      {"extraction",
       [](FakeEnv& h) {
         h.FailOn("run: tar -xf /mnt/core/system.ins -C /mnt/core --no-same-owner");
       },
       {"/dev/sda"},
       -1,
       "tar package error ,error is :exit status 1",
       "exit status 1",
       60},
      {"package removal",
       [](FakeEnv& h) { h.FailOn("shell: rm -rf /mnt/core/system.ins"); },
       {"/dev/sda"},
       -1,
       "rm package error ,error is :exit status 1",
       "exit status 1",
       70},
      {"no kernel",
       [](FakeEnv&) {},
       {"/dev/sda"},
       -1,
       "check kernel error ,error is :kernel not found",
       "kernel not found",
       80},
      {"vmlinuz alone",
       [](FakeEnv& h) { h.AddPath("/mnt/core/boot/vmlinuz"); },
       {"/dev/sda"},
       -1,
       "check kernel error ,error is :kernel not found",
       "kernel not found",
       80},
      {"system check",
       [](FakeEnv& h) { h.FailOn("shell: /mnt/core/usr/sbin/CheckSystem"); },
       {"/dev/sda"},
       -1,
       "check Hash error ,error is :exit status 1",
       "exit status 1",
       81},
      {"flush",
       [](FakeEnv& h) { h.FailOn("run: sync", "signal: killed"); },
       {"/dev/sda"},
       -1,
       "sync error ,error is :signal: killed",
       "signal: killed",
       82},
      {"no disks",
       [](FakeEnv&) {},
       {},
       -2,
       "init sdx1 fail, success disk list is empty ,error is <nil>",
       "<none>",
       86},
      {"boot partition reset",
       [](FakeEnv& h) { h.FailOn("shell: rm -rf /mnt/bootparts/*"); },
       {"/dev/sda"},
       -2,
       "init sdx1 fail, success disk list is empty ,error is remove old ZANCoreRaidPath failed,err "
       "is exit "
       "status 1",
       "remove old ZANCoreRaidPath failed,err is exit status 1",
       86},
      {"every disk fails",
       [](FakeEnv& h) {
         h.FailOn("shell: mke2fs -t ext4 /dev/sda1", "exit status 1");
         // The two disks fail with different errors so that the row can show which one survives:
         // the message carries "exit status 2", that of the last disk.
         h.FailOn("shell: e2label /dev/sdb1 UZANDISK", "exit status 2");
       },
       {"/dev/sda", "/dev/sdb"},
       -2,
       "init sdx1 fail, success disk list is empty ,error is exit status 2",
       "exit status 2",
       98},
      {"flush of the finished tree",
       // The flush after CheckSystem and the one of the boot partition succeed, the last fails.
       [](FakeEnv& h) {
         // The replies are used in call order, and with one disk there are exactly three syncs. A
         // second disk would add a sync of its own before the last, and the failure would then hit
         // a boot partition.
         h.OnEach("run: sync",
                  {testing::Reply{}, testing::Reply{}, testing::Reply{"", "exit status 1", {}}});
       },
       {"/dev/sda"},
       -1,
       "sync error ,error is :exit status 1",
       "exit status 1",
       99},
      {"finishing",
       [](FakeEnv& h) { h.FailOn("shell: chmod 4755 /mnt/core/usr/bin/sudo"); },
       {"/dev/sda"},
       -1,
       "install error",
       "exit status 1",
       99},
  };
  for (const auto& row : rows) {
    Journal journal;
    FakeEnv env(journal);
    RecordingProgress progress(journal);
    // The choice hangs on the row names, so renaming either of these two rows would give it a
    // bzImage and turn its failure into a success.
    const bool kernel = row.name != "no kernel" && row.name != "vmlinuz alone";
    if (kernel) env.AddPath("/mnt/core/boot/bzImage");
    row.setUp(env);
    InstallSystem(env, progress, row.disks);
    const model::Progress p = progress.Get();
    EXPECT_EQ(p.Status, row.status) << row.name;
    EXPECT_EQ(p.Message, row.message) << row.name;
    // The message and the error object are checked apart because they can differ: the finishing
    // row reports just "install error" and keeps "exit status 1" in the object.
    EXPECT_EQ(p.Error ? p.Error->message() : std::string("<none>"), row.error) << row.name;
    EXPECT_EQ(p.Percent, row.percent) << row.name;
    // A failure ends the installation: nothing after the error, no finished state.
    EXPECT_TRUE(journal.Lines().back().starts_with("error: ")) << row.name;
    EXPECT_FALSE(journal.Has("status: 6")) << row.name;
  }
}

// The chown is the first of three commands; when it fails, neither chmod may run, and the error
// comes back without a prefix.
TEST_F(InstallTest, TheFinishingStopsAtItsFirstFailure) {
  env_.FailOn("shell: chown -R root:root /mnt/core/*", "exit status 4");
  auto r = StartInitZAN(env_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exit status 4");
  EXPECT_EQ(journal_.Lines(), Lines{"shell: chown -R root:root /mnt/core/*"});
}

TEST_F(InstallTest, AKernelAsVmlinuzAndInitrdInstalls) {
  // Local objects in place of the fixture's, whose environment already has a bzImage and would
  // pass the kernel check without these two files.
  Journal journal;
  FakeEnv env(journal);
  RecordingProgress progress(journal);
  env.AddPath("/mnt/core/boot/vmlinuz");
  env.AddPath("/mnt/core/boot/initrd.img");
  InstallSystem(env, progress, {"/dev/sda"});
  EXPECT_EQ(progress.Get().Status, 6);
}

// One disk without a boot loader does not fail the installation, but it is named in the log.
TEST_F(InstallTest, ADiskWithoutBootLoaderIsLoggedWhileTheOthersInstall) {
  // The failure holds for every attempt at this mount, so the retries do not help and the first
  // disk is left out while the other two install.
  env_.FailOn("shell: mount /dev/sda1 /mnt/bootparts", "exit status 32");
  LogCapture logs;
  InstallSystem(env_, progress_, {"/dev/sda", "/dev/sdb", "/dev/sdc"});
  EXPECT_EQ(progress_.Get().Status, 6);
  EXPECT_EQ(progress_.Get().Message, "");
  std::vector<zan::test::LoggedRecord> errors;
  for (const auto& r : logs.Records()) {
    // Keeps only records of level Error, so that records of other levels do not disturb the count.
    if (r.level == log::Level::Error) errors.push_back(r);
  }
  // An ASSERT and not an EXPECT, because the lines below index the first element.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "[InstallGrub] boot loader not installed");
  EXPECT_EQ(errors[0].Attr("disk"), "/dev/sda");
  // The tool reports its own text for a failed mount, so the "exit status 32" of the command does
  // not appear in the log.
  EXPECT_EQ(errors[0].Attr("error"), "mount sdx1 failed");
}

// The same failure on either side of a success: when /dev/sda fails first, the success of /dev/sdb
// clears the error; when /dev/sdb fails last, its error stays, although /dev/sda is in the list.
TEST_F(InstallTest, StartInitSdx1RemembersOnlyTheLastAttempt) {
  const struct {
    std::string failing;
    Lines installed;
    std::string error;
  } cases[] = {
      {"shell: mke2fs -t ext4 /dev/sda1", {"/dev/sdb"}, "<none>"},
      {"shell: mke2fs -t ext4 /dev/sdb1", {"/dev/sda"}, "exit status 1"},
  };
  for (const auto& c : cases) {
    Journal journal;
    FakeEnv env(journal);
    RecordingProgress progress(journal);
    env.FailOn(c.failing);
    LogCapture logs;
    // Calls the boot loader stage directly. No kernel file is added, so the copies are skipped,
    // and a disk still counts as installed.
    auto r = StartInitSdx1(env, progress, {"/dev/sda", "/dev/sdb"});
    EXPECT_EQ(r.value, c.installed) << c.failing;
    EXPECT_EQ(r.err ? r.err->message() : std::string("<none>"), c.error) << c.failing;
    // One record for two disks: the failed one is logged and the successful one leaves nothing.
    ASSERT_EQ(logs.Records().size(), 1u);
    EXPECT_EQ(logs.Records()[0].level, log::Level::Error);
  }
}

// The failure strikes before any disk is tried, yet both must be named in the log, since neither
// received a boot loader.
TEST_F(InstallTest, EveryDiskIsLoggedWhenThePreparationFails) {
  env_.AddPath("/sys/firmware/efi");
  // PATH has no value in this environment, so the appended directory follows a bare colon; the
  // line has to match that exactly.
  env_.FailOn("setenv: PATH=:/mnt/core/sbin", "setenv: invalid argument");
  LogCapture logs;
  InstallSystem(env_, progress_, {"/dev/sda", "/dev/sdb"});
  EXPECT_EQ(progress_.Get().Status, -2);
  // Two layers around the cause: the stage adds "new grub failed,err is " and InstallSystem places
  // the result in its message about the empty disk list.
  EXPECT_EQ(progress_.Get().Message,
            "init sdx1 fail, success disk list is empty ,error is new grub failed,err is setenv: "
            "invalid argument");
  Lines disks;
  for (const auto& r : logs.Records()) {
    if (r.level == log::Level::Error) disks.push_back(r.Attr("disk"));
  }
  EXPECT_EQ(disks, (Lines{"/dev/sda", "/dev/sdb"}));
}

}  // namespace
}  // namespace zan::service
