/*
 * Runs DiskService, and through it the disk pipeline and the background installations and
 * downloads, against a fake machine. Commands, phases, status and percentages all land in one
 * journal, so a test scripts replies by the exact command line and then compares the order of the
 * lines. Tests of concurrency hold a scripted command at a Gate, wait until the journal shows that
 * the run has reached it, and then let it go. Background runs must have ended before the service
 * and the objects they refer to are destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "service/disk/diskService.h"
#include "service/disk/layoutCheck.h"
#include "service/disk/writeLayout.h"
#include "service/testing/fakeEnv.h"
#include "service/testing/gptTestUtil.h"
#include "testing/support.h"
#include "utils/utils/mutex.h"

namespace zan::service {
namespace {

using namespace std::chrono_literals;
using testing::FakeEnv;
using testing::InstallerGptBytes;
using testing::Journal;
using testing::RecordingProgress;
using testing::Reply;
using testing::SataPort;
using testing::SetSysBlock;
using zan::test::LogCapture;
using Lines = std::vector<std::string>;

// A door that a held call waits at until the test opens it.
class Gate {
 public:
  // Opening is final: open_ is not reset, so a caller that arrives later passes at once. This
  // matters where the same scripted command is run twice, as with two extractions behind one gate.
  void Open() {
    utils::MutexLock lock(mu_);
    open_ = true;
    cv_.NotifyAll();
  }
  // The flag is tested under the mutex and again after each wake-up, so an Open that came first is
  // not missed and a spurious wake-up does not let the caller through.
  void Wait() {
    utils::MutexLock lock(mu_);
    while (!open_) cv_.Wait(mu_);
  }

 private:
  utils::Mutex mu_;
  utils::CondVar cv_;
  bool open_ ZAN_GUARDED_BY(mu_) = false;
};

// Only the disk service makes a hold, and a hold is never shared.
static_assert(!std::is_default_constructible_v<api::InstallHold>);
static_assert(!std::is_constructible_v<api::InstallHold, DiskService&>);
// The traits judge access from outside the class, so a constructor that is private counts as
// absent here even if a friend may call it.
static_assert(!std::is_copy_constructible_v<api::InstallHold>);

// Gives the hold up before the end of its scope.
void Release(api::InstallHold& hold) { const api::InstallHold gone = std::move(hold); }

// Waits until the journal holds the line; false after a generous time.
bool WaitFor(const Journal& journal, const std::string& line) {
  // The limit is 2000 rounds of 5 ms, at least 10 seconds, and is reached only when the line does
  // not appear. A test that passes waits no longer than about one round after the line is written.
  for (int i = 0; i < 2000; ++i) {
    if (journal.Has(line)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Waits until `n` lines of the journal contain `part`; false after a generous time.
bool WaitForCount(const Journal& journal, const std::string& part, std::size_t n) {
  // Reaching the count is enough, so lines beyond `n` do not make it fail. Tests that need an
  // exact number compare the journal's size afterwards.
  for (int i = 0; i < 2000; ++i) {
    if (journal.Containing(part).size() >= n) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

model::DiskStatus Disk(const std::string& path, std::int8_t needPartition = 0,
                       std::int64_t detected = 0) {
  model::DiskStatus d;
  // Dropping the five characters of "/dev/" turns "/dev/sda" into the name "HDD-sda", which the
  // messages about disks in use or left out show. The path must therefore begin with "/dev/".
  d.Name = "HDD-" + path.substr(5);
  d.Path = path;
  d.NeedPartition = needPartition;
  d.DetectedCoreSize = detected;
  return d;
}

// What the partition check finds on a disk: the installer's marks (with a GPT) or none, and a
// partition 2 of `coreMB` megabytes (0: no table at all).
void GiveLayout(FakeEnv& env, const std::string& path, bool marks, std::int64_t coreMB) {
  // The disk and core marks suffice, because one mark of the four is enough for the check. The
  // marks and the table bytes are independent, so a test can describe a disk with marks but no
  // table, or with a table but no marks.
  if (marks) {
    env.On("run: blkid " + path + "1", Reply{"LABEL=\"UZANDISK\" TYPE=\"vfat\"", {}, {}});
    env.On("run: mdadm -E " + path + "2", Reply{"Name : UZANCORE-X86-S64", {}, {}});
    env.On("run: parted " + path + " print", Reply{"Partition Table: gpt\n", {}, {}});
  }
  if (coreMB > 0) env.SetBytes(path, InstallerGptBytes(static_cast<std::uint64_t>(coreMB)));
}

// The disks sda, sdb, sdc, ... on SATA ports 1, 2, 3, ...
void SataDisks(FakeEnv& env, const Lines& names) {
  std::vector<std::pair<std::string, std::string>> disks;
  // The port comes from the last letter: for "sdc", 'c' - 'a' + 1 gives 3. This holds for names
  // with a single lower-case letter after "sd".
  for (const auto& name : names) disks.emplace_back(name, SataPort(name.back() - 'a' + 1));
  SetSysBlock(env, disks);
}

Lines PathsOf(const model::DiskStatusList& list) {
  // A list whose DiskList is absent gives the same empty result as one that holds no disks.
  Lines out;
  for (const auto& d : list.DiskList.value_or(std::vector<model::DiskStatus>{}))
    out.push_back(d.Path);
  return out;
}

// The sizes of the new arrays, whose ends are cleared before their file systems are made.
void NewArrays(FakeEnv& env) {
  // The sizes are in sectors of 512 bytes and fix the offsets at which the ends are cleared. For
  // md8 the last 16384 sectors begin at 4000000 - 16384 = 3983616, for md9 at 64000000 - 16384 =
  // 63983616; both numbers appear in the expected commands of the successful run.
  env.SetReads("/sys/block/md8/size", {std::string("4000000\n")});
  env.SetReads("/sys/block/md9/size", {std::string("64000000\n")});
}

// The phases of a run that reaches its end, in order. Comparing the whole list also proves that no
// failure phase was written in between and that no second run has added its own.
const Lines kPhases = {"InitDisk",
                       "Setting Progress",
                       "Disk operations are prohibited",
                       "Erase Disk",
                       "Disk Clear",
                       "Partition Error",
                       "Md8 and Md9 Add",
                       "Md8 and Md9",
                       "Mount",
                       "Rm",
                       "End"};

// A machine with three enumerated disks, two old arrays and a core array that is in sync.
class PipelineTest : public ::testing::Test {
 protected:
  PipelineTest() {
    SataDisks(env_, {"sda", "sdb", "sdc"});
    // The entries console and null, like the disks, stand for what a stop of the arrays has to
    // pass over. The three md entries are the ones that the successful run is expected to unmount
    // and stop.
    env_.SetDir("/dev", Lines{"console", "md", "md8", "md9", "null", "sda", "sdb", "sdc"});
    env_.AddPath("/mnt/core");
    env_.SetReads("/sys/block/md9/md/sync_action", {std::string("idle\n")});
    NewArrays(env_);
  }

  Lines States() const {
    Lines out;
    // Seven characters, "state: ", precede the phase in the journal line.
    for (const auto& line : journal_.Starting("state: ")) out.push_back(line.substr(7));
    return out;
  }
  // The selection as the daemon's own check left it.
  void SelectChecked(std::vector<model::DiskStatus> disks) {
    // The selection is stored first because the check works on the stored disks, and storing
    // another one afterwards would discard its result. The layout is scripted to match the values
    // in each disk, so the check confirms what the caller passed in. A failed assertion here
    // leaves this helper but not the test that called it.
    service_.SetDiskList(model::DiskStatusList{disks});
    for (const auto& d : disks) GiveLayout(env_, d.Path, d.NeedPartition == 1, d.DetectedCoreSize);
    ASSERT_TRUE(service_.CheckPartitionDisk());
  }
  bool InstallLockIsFree() { return !service_.InstallBusy(); }
  // Waits until the runs started in the background have let go of the lock, so that none
  // outlives the service.
  void AwaitRunsGone() {
    // A hold won by TryHold is a temporary and is given back at the end of the condition, so the
    // lock is free again when the loop ends. After 10 seconds the wait gives up without reporting
    // a failure.
    for (int i = 0; i < 2000 && !service_.TryHold(); ++i) std::this_thread::sleep_for(5ms);
  }

  // The order of these members matters: the environment and the progress record write to the
  // journal, and the service uses both. Being declared last, the service is destroyed first.
  Journal journal_;
  FakeEnv env_{journal_};
  RecordingProgress progress_{journal_};
  // Waiting calls look again after 1 ms instead of the default 2 seconds, and a disk has 5
  // seconds, far more than the scripted pauses of the tests that use this service.
  DiskService service_{progress_, env_, PipelineTiming{1ms, 5s}};
};

TEST_F(PipelineTest, ASuccessfulRunInOrder) {
  // sdb keeps its layout and so finishes first; sda is partitioned after a pause.
  env_.AddPath("/dev/sdc1");
  // The check finds marks and a 32768 core on sdb, so it is kept, while sda has neither and is
  // partitioned. Both are chosen; sdc is enumerated but left out, and that is why its first
  // partition is examined in the erase phase.
  SelectChecked({Disk("/dev/sda"), Disk("/dev/sdb", 1, 32768)});
  env_.On("shell: dd if=/dev/zero of=/dev/sda bs=1024 count=1",
          Reply{"", {}, [] { std::this_thread::sleep_for(100ms); }});
  // The check has already run blkid and mdadm. Clearing the journal leaves just the lines of the
  // pipeline for the comparison.
  journal_.Clear();

  const Outcome<bool> r = service_.PartedDiskAndCreateRaid();
  EXPECT_TRUE(r.value);
  EXPECT_FALSE(r.err.has_value());
  Lines main;
  for (const auto& line : journal_.Lines()) {
    // The disks are prepared in parallel, so the lines that name sda have no fixed place among the
    // others and are taken out. The commands that create the arrays also name its partitions, but
    // they come after the preparation in a fixed order and must stay.
    const bool partitioning =
        line.find("/dev/sda") != std::string::npos && line.find("mdadm -C") == std::string::npos;
    if (!partitioning && line != "sleep: 1000ms") main.push_back(line);
  }
  // In both creation commands sdb stands before sda although sda was selected first: the members
  // follow the order in which the disks finished. The journal also shows that the percentage rises
  // to 8 and 10 only after the partitioning, and to 16 once the arrays are built.
  const Lines want = {
      "state: InitDisk",
      "state: Setting Progress",
      "status: 1",
      "state: Disk operations are prohibited",
      "state: Erase Disk",
      "run: blkid /dev/sdc1",
      "percent: 5",
      "state: Disk Clear",
      "run: umount /dev/md",
      "shell: mdadm -S /dev/md",
      "run: umount /dev/md8",
      "shell: mdadm -S /dev/md8",
      "run: umount /dev/md9",
      "shell: mdadm -S /dev/md9",
      "run: mdev -s",
      "state: Partition Error",
      "percent: 8",
      "state: Md8 and Md9 Add",
      "percent: 10",
      "state: Md8 and Md9",
      R"(shell: echo -e "y\n" >/tmp/mdadm.io)",
      "shell: mdadm -C /dev/md8 -l1 -n2 -NUZANSWAP-X86-S64 /dev/sdb3 /dev/sda3 --force  "
      "</tmp/mdadm.io",
      "shell: mdadm -C /dev/md9 -l1 -n2 -NUZANCORE-X86-S64 /dev/sdb2 /dev/sda2 --force  "
      "</tmp/mdadm.io",
      "shell: dd if=/dev/zero of=/dev/md8 bs=512 seek=0 count=16384 conv=fsync",
      "shell: dd if=/dev/zero of=/dev/md8 bs=512 seek=3983616 count=16384 conv=fsync",
      "shell: mke2fs -t ext4 /dev/md8",
      "shell: dd if=/dev/zero of=/dev/md9 bs=512 seek=0 count=16384 conv=fsync",
      "shell: dd if=/dev/zero of=/dev/md9 bs=512 seek=63983616 count=16384 conv=fsync",
      "shell: mke2fs -t ext4 /dev/md9",
      "sleep: 2000ms",
      "percent: 16",
      "state: Mount",
      "shell: mount /dev/md9 /mnt/core",
      "state: Rm",
      "shell: rm -rf /mnt/core/*",
      "percent: 18",
      "state: End",
      "percent: 20",
  };
  EXPECT_EQ(main, want);
  // sda was partitioned with the default core size between the stop of the arrays and mdev.
  const Lines sda = journal_.Containing("parted -s /dev/sda");
  EXPECT_EQ(sda.size(), 5u);
  // The trailing blank limits the search to commands on the whole disk; "/dev/sdb2" and
  // "/dev/sdb3" in the array commands do not match.
  EXPECT_EQ(journal_.Containing("/dev/sdb ").size(), 0u);  // the kept disk is not written
  // The core partition starts at 300 and ends at 300 + 32768 = 33068, so its size is the default
  // one.
  EXPECT_TRUE(journal_.Has("shell: parted -s /dev/sda mkpart primary 300 33068"));
  EXPECT_EQ(PathsOf(service_.DiskList()), (Lines{"/dev/sdb", "/dev/sda"}));
  EXPECT_TRUE(service_.State().IsHandle());
  EXPECT_FALSE(service_.State().IsHandleState());
  EXPECT_TRUE(InstallLockIsFree());

  // Done lasts: later calls answer at once and touch nothing.
  journal_.Clear();
  for (int i = 0; i < 2; ++i) {
    const Outcome<bool> again = service_.PartedDiskAndCreateRaid();
    EXPECT_TRUE(again.value);
    EXPECT_FALSE(again.err.has_value());
  }
  EXPECT_TRUE(journal_.Lines().empty());
}

TEST_F(PipelineTest, AnEmptySelectionLeavesNoRunUnderWay) {
  // A list without a value and a list with no elements must behave alike, so both are tried on the
  // same service.
  for (const auto& list :
       {model::DiskStatusList{}, model::DiskStatusList{std::vector<model::DiskStatus>{}}}) {
    service_.SetDiskList(list);
    journal_.Clear();
    const Outcome<bool> r = service_.PartedDiskAndCreateRaid();
    EXPECT_FALSE(r.value);
    ASSERT_TRUE(r.err.has_value());
    EXPECT_EQ(r.err->message(), "disk List is empty");
    // The first phase is written before the selection is read, hence this single line. The status,
    // the lock and the tools come later and remain untouched.
    EXPECT_EQ(journal_.Lines(), Lines{"state: InitDisk"});
    EXPECT_FALSE(service_.State().IsHandleState());
  }
  // The same service now gets a disk and must run through. Had the empty attempts been recorded as
  // failures, this call would collect an old error instead of starting.
  service_.SetDiskList(model::DiskStatusList{std::vector<model::DiskStatus>{Disk("/dev/sda")}});
  journal_.Clear();
  EXPECT_TRUE(service_.PartedDiskAndCreateRaid().value);
  EXPECT_EQ(States(), kPhases);
}

TEST_F(PipelineTest, FailureRows) {
  // One row for each place where a run can break, with the error, the last phase and the
  // percentages written up to there. The percentages locate the failure: 5 follows the clearing of
  // the marks, 8 needs at least one prepared disk, 10 comes before the arrays and 16 before the
  // mount.
  const struct {
    std::string name;
    std::function<void(FakeEnv&)> setUp;
    std::string error;
    std::string phase;
    std::vector<std::int64_t> percents;
  } rows[] = {
      {"enumeration",
       [](FakeEnv& h) {
         SetSysBlock(h, {{"sda", SataPort(1)}, {"sdb", "virtual/block"}});
       },
       "read slot error,err:not support current device",
       "InitDisk-ClearDiskLabel",
       {}},
      {"/dev unreadable",
       [](FakeEnv& h) { h.SetDir("/dev", Fail(Error::FromErrno("open", "/dev", EACCES))); },
       "failed to read /dev directory: open /dev: permission denied",
       "InitDisk-PartitionDisk",
       {5}},
      {"every disk fails",
       [](FakeEnv& h) {
         // The two disks fail at different steps, and neither failure ends the partitioning as a
         // whole. The run ends afterwards because the list of prepared disks is empty, so its
         // error is the general one and not that of a disk.
         h.FailOn("shell: parted -s /dev/sda mktable gpt");
         h.FailOn("shell: parted -s /dev/sdb mkpart primary 0% 300");
       },
       "no disk is heath,please check your disk",
       "InitDisk-PleaseCheckYourDisk",
       {5}},
      {"arrays",
       [](FakeEnv& h) {
         // sdb is made to fail as well, so the core array is created from sda alone. That is why
         // the scripted line says -n1 and names one member; a line for two disks would not match
         // and the failure would not occur.
         h.FailOn(
             "shell: mdadm -C /dev/md9 -l1 -n1 -NUZANCORE-X86-S64 /dev/sda2 --force  "
             "</tmp/mdadm.io");
         h.FailOn("shell: parted -s /dev/sdb mkpart primary 0% 300");
       },
       "create core raid failed,err is exit status 1",
       "InitDisk-MD8AndMD9",
       {5, 8, 10}},
      {"mount",
       [](FakeEnv& h) { h.FailOn("shell: mount /dev/md9 /mnt/core", "exit status 32"); },
       "exit status 32",
       "InitDisk-Mount",
       {5, 8, 10, 16}},
      {"emptying",
       [](FakeEnv& h) { h.FailOn("shell: rm -rf /mnt/core/*"); },
       "exit status 1",
       "InitDisk-RMFile",
       {5, 8, 10, 16}},
  };
  for (const auto& row : rows) {
    // Each row needs its own service: after a failure the next call on the same one would collect
    // the stored error and run nothing.
    Journal journal;
    FakeEnv env(journal);
    SataDisks(env, {"sda", "sdb"});
    env.SetDir("/dev", Lines{"md9"});
    env.AddPath("/mnt/core");
    env.SetReads("/sys/block/md9/md/sync_action", {std::string("idle")});
    NewArrays(env);
    row.setUp(env);
    RecordingProgress progress(journal);
    DiskService service(progress, env, PipelineTiming{1ms, 5s});
    service.SetDiskList(
        model::DiskStatusList{std::vector<model::DiskStatus>{Disk("/dev/sda"), Disk("/dev/sdb")}});

    const Outcome<bool> r = service.PartedDiskAndCreateRaid();
    EXPECT_FALSE(r.value) << row.name;
    ASSERT_TRUE(r.err.has_value()) << row.name;
    EXPECT_EQ(r.err->message(), row.error) << row.name;
    // The failure phase must be the last one written, so that whoever reads the state file after
    // the error finds the step that failed.
    EXPECT_EQ(journal.Starting("state: ").back(), "state: " + row.phase) << row.name;
    std::vector<std::int64_t> percents;
    for (const auto& line : journal.Starting("percent: "))
      percents.push_back(std::stoll(line.substr(9)));
    EXPECT_EQ(percents, row.percents) << row.name;
    // Failures reach the caller and the state file, never the progress record's status.
    EXPECT_TRUE(journal.Starting("error:").empty()) << row.name;
    EXPECT_EQ(progress.Get().Status, 1) << row.name;
    // The run has returned its error, but the state still holds it for the next call, so the
    // pipeline does not count as idle yet.
    EXPECT_TRUE(service.State().IsHandleState()) << row.name;
    ASSERT_TRUE(service.State().HandleDiskError().has_value()) << row.name;
    EXPECT_EQ(service.State().HandleDiskError()->message(), row.error) << row.name;
    EXPECT_FALSE(service.InstallBusy()) << row.name;
  }
}

// sda's partition 2 is a member of md127, on which the volume group vg0 has a volume mounted on
// /srv (the sysfs entries and the mount table as the kernel shows them).
void StackAGroupOnSda(FakeEnv& env) {
  // The sysfs entries form a chain to be followed upwards through the holders directories: sda2 is
  // held by md127, and md127 by dm-0. Releasing the disk means undoing this chain from dm-0 down.
  env.SetDir("/sys/block/sda", Lines{"dev", "holders", "sda1", "sda2", "size"});
  env.SetDir("/sys/block/sda/sda2", Lines{"dev", "holders", "partition"});
  env.SetDir("/sys/block/sda/sda2/holders", Lines{"md127"});
  env.SetDir("/sys/block/md127", Lines{"dev", "holders", "md", "slaves"});
  env.SetDir("/sys/block/md127/holders", Lines{"dm-0"});
  env.SetDir("/sys/block/dm-0", Lines{"dev", "dm", "holders", "slaves"});
  // The device number links the volume to its mount: 253:0 is also the third field of the mount
  // table's second line, whose mount point is /srv. The root file system has 254:1 and so does not
  // belong to the chain.
  env.SetReads("/sys/block/dm-0/dev", {std::string("253:0\n")});
  // Device-mapper joins group and volume with a hyphen, so vg0-data is the volume data of the
  // group vg0. The LVM- prefix of the uuid marks the mapping as a logical volume.
  env.SetReads("/sys/block/dm-0/dm/name", {std::string("vg0-data\n")});
  env.SetReads("/sys/block/dm-0/dm/uuid", {std::string("LVM-Xq3kz\n")});
  env.SetReads("/proc/self/mountinfo",
               {std::string("22 1 254:1 / / rw - ext4 /dev/vda1 rw\n"
                            "60 22 253:0 / /srv rw - ext4 /dev/mapper/vg0-data rw\n")});
}

TEST_F(PipelineTest, WhatHoldsAChosenDiskGoesFromTheTopDownBeforeItIsWritten) {
  StackAGroupOnSda(env_);
  // The scripted commands change the fake system as they run: the unmount takes /srv out of the
  // mount table, the removal of the mapping empties the holders of md127, and its stop empties
  // those of sda2. Without these changes the chain would still look occupied after each step.
  env_.On("umount2: /srv", Reply{"", {}, [this] {
                                   env_.SetReads("/proc/self/mountinfo",
                                                 {std::string("22 1 254:1 / / rw - ext4 x rw\n")});
                                 }});
  env_.On("dm-remove: vg0-data",
          Reply{"", {}, [this] { env_.SetDir("/sys/block/md127/holders", Lines{}); }});
  env_.On("shell: mdadm -S /dev/md127",
          Reply{"", {}, [this] { env_.SetDir("/sys/block/sda/sda2/holders", Lines{}); }});
  service_.SetDiskList(
      model::DiskStatusList{std::vector<model::DiskStatus>{Disk("/dev/sda"), Disk("/dev/sdb")}});
  const Outcome<bool> r = service_.PartedDiskAndCreateRaid();
  EXPECT_TRUE(r.value);
  EXPECT_FALSE(r.err.has_value());
  const Lines lines = journal_.Lines();
  // The position of a line stands for its time. A line that is missing yields the length of the
  // journal, so it fails as the left side of the comparisons below.
  const auto at = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
  };
  // The stop of every array comes first and cannot stop md127 (/dev lists md8 and md9 only).
  EXPECT_LT(at("shell: mdadm -S /dev/md9"), at("umount2: /srv"));
  EXPECT_LT(at("umount2: /srv"), at("dm-remove: vg0-data"));
  EXPECT_LT(at("dm-remove: vg0-data"), at("shell: mdadm -S /dev/md127"));
  EXPECT_LT(at("shell: mdadm -S /dev/md127"),
            at("shell: dd if=/dev/zero of=/dev/sda bs=1024 count=1"));
  // Nothing holds sdb, yet its first write must wait too: all chosen disks are released before the
  // preparation of any of them begins.
  EXPECT_LT(at("shell: mdadm -S /dev/md127"),
            at("shell: dd if=/dev/zero of=/dev/sdb bs=1024 count=1"));
  EXPECT_EQ(States(), kPhases);
}

TEST_F(PipelineTest, AHolderThatStaysEndsTheRunBeforeAnyDiskIsWritten) {
  StackAGroupOnSda(env_);
  env_.On("umount2: /srv", Reply{"", {}, [this] {
                                   env_.SetReads("/proc/self/mountinfo",
                                                 {std::string("22 1 254:1 / / rw - ext4 x rw\n")});
                                 }});
  env_.FailOn("dm-remove: vg0-data", "remove mapping vg0-data: device or resource busy");
  // The free disk comes first in the selection. A release and preparation done disk by disk would
  // already have written sdb when the busy sda was found.
  service_.SetDiskList(
      model::DiskStatusList{std::vector<model::DiskStatus>{Disk("/dev/sdb"), Disk("/dev/sda")}});
  LogCapture logs;
  const Outcome<bool> r = service_.PartedDiskAndCreateRaid();
  EXPECT_FALSE(r.value);
  ASSERT_TRUE(r.err.has_value());
  // The volume is no longer mounted; the group holds the disk still.
  EXPECT_EQ(r.err->message(), "HDD-sda is in use by the volume group vg0");
  EXPECT_EQ(States().back(), "InitDisk-PartitionDisk");
  // The three searched texts cover the commands that alter a disk: overwriting with dd,
  // partitioning and wiping array metadata. None may appear for either disk, so a refused run
  // leaves both as they were.
  for (const auto& line : journal_.Lines()) {
    EXPECT_EQ(line.find("dd if="), std::string::npos) << line;
    EXPECT_EQ(line.find("parted"), std::string::npos) << line;
    EXPECT_EQ(line.find("zero-superblock"), std::string::npos) << line;
  }
  bool recorded = false;
  // The log must name the disk by its path beside the same error that the caller receives, so the
  // two records can be matched.
  for (const auto& rec : logs.Records()) {
    if (rec.level == log::Level::Error && rec.Attr("error") == r.err->message()) {
      recorded = rec.Attr("disk") == "/dev/sda";
    }
  }
  EXPECT_TRUE(recorded);
  EXPECT_FALSE(service_.InstallBusy());
  // The failure is reported once, as every failure is.
  const Outcome<bool> report = service_.PartedDiskAndCreateRaid();
  ASSERT_TRUE(report.err.has_value());
  EXPECT_EQ(report.err->message(), "HDD-sda is in use by the volume group vg0");
}

TEST_F(PipelineTest, TheDisksLeftOutAreNamedByTheRunAndEveryLaterCall) {
  // Two disks fail at different steps, sdb at once and sdc after 200 ms. The pause fixes the order
  // in which the failures arrive, which the log comparison below relies on.
  env_.FailOn("shell: parted -s /dev/sdb mktable gpt");
  env_.On("shell: parted -s /dev/sdc mkpart primary 0% 300",
          Reply{"", "exit status 1", [] { std::this_thread::sleep_for(200ms); }});
  service_.SetDiskList(model::DiskStatusList{
      std::vector<model::DiskStatus>{Disk("/dev/sda"), Disk("/dev/sdb"), Disk("/dev/sdc")}});
  LogCapture logs;
  const std::string said =
      "HDD-sdb left out: create gpt label failed:exit status 1; "
      "HDD-sdc left out: create boot partition failed";
  const Outcome<bool> r = service_.PartedDiskAndCreateRaid();
  // The run still counts as a success because sda is ready; the error slot carries the note
  // instead. A caller that looks at the error alone would take this for a failure.
  EXPECT_TRUE(r.value);
  ASSERT_TRUE(r.err.has_value());
  EXPECT_EQ(r.err->message(), said);
  EXPECT_TRUE(journal_.Has(
      "shell: mdadm -C /dev/md9 -l1 -n1 -NUZANCORE-X86-S64 /dev/sda2 --force  </tmp/mdadm.io"));
  Lines dropped;
  for (const auto& rec : logs.Records()) {
    if (rec.level == log::Level::Error)
      dropped.push_back(rec.Attr("disk") + " " + rec.Attr("error"));
  }
  EXPECT_EQ(dropped, (Lines{"/dev/sdb create gpt label failed:exit status 1",
                            "/dev/sdc create boot partition failed"}));
  // The note is kept with the recorded success and, unlike a failure, is not used up by reading
  // it. Both repeated calls therefore return it while the journal stays empty.
  journal_.Clear();
  for (int i = 0; i < 2; ++i) {
    const Outcome<bool> again = service_.PartedDiskAndCreateRaid();
    EXPECT_TRUE(again.value);
    ASSERT_TRUE(again.err.has_value());
    EXPECT_EQ(again.err->message(), said);
  }
  EXPECT_TRUE(journal_.Lines().empty());
}

TEST_F(PipelineTest, AFailureIsReportedOnceThenTheNextCallRunsAgain) {
  env_.FailOn("shell: mount /dev/md9 /mnt/core");
  service_.SetDiskList(model::DiskStatusList{std::vector<model::DiskStatus>{Disk("/dev/sda")}});
  const Outcome<bool> first = service_.PartedDiskAndCreateRaid();
  EXPECT_FALSE(first.value);
  ASSERT_TRUE(first.err);
  EXPECT_EQ(first.err->message(), "exit status 1");

  // With an empty journal it can be shown that collecting the error is all the next call does.
  journal_.Clear();
  const Outcome<bool> report = service_.PartedDiskAndCreateRaid();
  // True with an error is how a collected failure looks, while the run that failed answers false
  // with the same error. Collecting clears both the error and the busy state, which the checks
  // below confirm.
  EXPECT_TRUE(report.value);
  ASSERT_TRUE(report.err);
  EXPECT_EQ(report.err->message(), "exit status 1");
  EXPECT_TRUE(journal_.Lines().empty());
  EXPECT_FALSE(service_.State().IsHandleState());
  EXPECT_FALSE(service_.State().HandleDiskError().has_value());

  // The new reply replaces the scripted failure, so the third call can succeed. It goes through
  // the complete list of phases from the start rather than resuming at the mount.
  env_.On("shell: mount /dev/md9 /mnt/core", Reply{});
  const Outcome<bool> rerun = service_.PartedDiskAndCreateRaid();
  EXPECT_TRUE(rerun.value);
  EXPECT_FALSE(rerun.err.has_value());
  EXPECT_EQ(States(), kPhases);
  // The new run stops the arrays the failed one left assembled.
  EXPECT_TRUE(journal_.Has("shell: mdadm -S /dev/md9"));
}

TEST_F(PipelineTest, ARunEndedByAnExceptionIsAFailureAndFreesTheLock) {
  env_.On("shell: mount /dev/md9 /mnt/core",
          Reply{"", {}, [] { throw std::runtime_error("no memory"); }});
  service_.SetDiskList(model::DiskStatusList{std::vector<model::DiskStatus>{Disk("/dev/sda")}});
  // The exception leaves the mount step and is caught in Run. The install hold is a local of the
  // steps, so it is already given up when the failure is recorded, and the text of the exception
  // becomes the error.
  const Outcome<bool> r = service_.PartedDiskAndCreateRaid();
  EXPECT_FALSE(r.value);
  ASSERT_TRUE(r.err.has_value());
  EXPECT_EQ(r.err->message(), "no memory");
  EXPECT_TRUE(InstallLockIsFree());
  // The exception must have been recorded like an ordinary failure. Otherwise the state would
  // still say that a run is under way and this call would wait without end.
  const Outcome<bool> report = service_.PartedDiskAndCreateRaid();
  EXPECT_TRUE(report.value);
  ASSERT_TRUE(report.err.has_value());
  EXPECT_EQ(report.err->message(), "no memory");
}

// A second call during a run waits for it and reports its outcome; a failure it collects itself.
TEST_F(PipelineTest, ASecondCallDuringARunWaitsAndReports) {
  for (const bool fails : {false, true}) {
    Journal journal;
    FakeEnv env(journal);
    SataDisks(env, {"sda"});
    env.SetDir("/dev", Lines{});
    env.AddPath("/mnt/core");
    env.SetReads("/sys/block/md9/md/sync_action", {std::string("idle")});
    NewArrays(env);
    // The gate stops the run inside the mount command, late enough that the state says a run is
    // under way and early enough that the outcome is still open. The environment and the service
    // refer to it, so it is declared before the service.
    Gate gate;
    env.On("shell: mount /dev/md9 /mnt/core",
           Reply{"", fails ? std::optional<std::string>("exit status 32") : std::nullopt,
                 [&gate] { gate.Wait(); }});
    RecordingProgress progress(journal);
    DiskService service(progress, env, PipelineTiming{1ms, 5s});
    service.SetDiskList(model::DiskStatusList{std::vector<model::DiskStatus>{Disk("/dev/sda")}});

    auto run = std::async(std::launch::async, [&] { return service.PartedDiskAndCreateRaid(); });
    // The second call may start only when the first is known to be inside the run; otherwise it
    // might become the run itself.
    ASSERT_TRUE(WaitFor(journal, "shell: mount /dev/md9 /mnt/core"));
    auto second = std::async(std::launch::async, [&] { return service.PartedDiskAndCreateRaid(); });
    // The waiting call looks again every millisecond, so in 50 ms it has had many chances to
    // answer too early.
    EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout) << fails;
    gate.Open();
    const Outcome<bool> ran = run.get();
    const Outcome<bool> waited = second.get();
    EXPECT_EQ(ran.value, !fails);
    // The waiting call answers true in both passes. When the run failed, it receives the error as
    // the next caller would, and so the state is free afterwards.
    EXPECT_TRUE(waited.value);
    if (fails) {
      ASSERT_TRUE(waited.err.has_value());
      EXPECT_EQ(waited.err->message(), "exit status 32");
      EXPECT_FALSE(service.State().IsHandleState());  // collected: Idle again
    } else {
      EXPECT_FALSE(waited.err.has_value());
    }
    const Lines lines = journal.Lines();
    // A single first phase proves that the second call did not start a run of its own, not even
    // after the failure.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "state: InitDisk"), 1) << fails;
  }
}

TEST_F(PipelineTest, CallsAtTheSameTimeRunThePipelineOnce) {
  Gate gate;
  env_.On("shell: mount /dev/md9 /mnt/core", Reply{"", {}, [&gate] { gate.Wait(); }});
  service_.SetDiskList(model::DiskStatusList{std::vector<model::DiskStatus>{Disk("/dev/sda")}});
  std::vector<std::future<Outcome<bool>>> calls;
  // Whichever call enters first does the work. The others may arrive while it is held at the gate
  // or after it has finished, and both ways must lead to the same answer.
  for (int i = 0; i < 4; ++i) {
    calls.push_back(
        std::async(std::launch::async, [this] { return service_.PartedDiskAndCreateRaid(); }));
  }
  ASSERT_TRUE(WaitFor(journal_, "shell: mount /dev/md9 /mnt/core"));
  gate.Open();
  for (auto& call : calls) {
    const Outcome<bool> r = call.get();
    EXPECT_TRUE(r.value);
    EXPECT_FALSE(r.err.has_value());
  }
  const Lines lines = journal_.Lines();
  // Both the first phase and the mount must occur exactly once; a second run would repeat them,
  // because the pipeline starts from the beginning.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "state: InitDisk"), 1);
  EXPECT_EQ(journal_.Starting("shell: mount").size(), 1u);
}

TEST_F(PipelineTest, TheRunWaitsForAnInstallationAndHoldsTheLock) {
  service_.SetDiskList(model::DiskStatusList{std::vector<model::DiskStatus>{Disk("/dev/sda")}});
  // Holding the lock here plays the part of an installation in progress.
  api::InstallHold installing = service_.TryHold();
  ASSERT_TRUE(installing);
  bool heldDuringRun = false;
  // The flag is set on the thread of the run, from inside a late step. It is read after run.get()
  // has returned, which orders the two accesses.
  env_.On("shell: mount /dev/md9 /mnt/core",
          Reply{"", {}, [&] { heldDuringRun = !InstallLockIsFree(); }});
  auto run = std::async(std::launch::async, [this] { return service_.PartedDiskAndCreateRaid(); });
  // This phase is the last one written before the run asks for the lock, so seeing it means that
  // the run is about to wait. The erase phase follows the lock and must not show up in the next 50
  // ms.
  ASSERT_TRUE(WaitFor(journal_, "state: Disk operations are prohibited"));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(journal_.Has("state: Erase Disk"));
  Release(installing);
  EXPECT_TRUE(run.get().value);
  EXPECT_TRUE(heldDuringRun);
  EXPECT_TRUE(InstallLockIsFree());
}

TEST_F(PipelineTest, OnlyPlainMdArraysAreStoppedAndAllBeforeAnyPartitioning) {
  // The names mix arrays with things that merely resemble them. Three qualify: md127, md_d0 and
  // md9. The name with a semicolon starts with md as well, but must not reach the shell.
  env_.SetDir("/dev", Lines{"md127", "dm-0", "md;reboot", "nvme0", "md_d0", "md9"});
  ASSERT_TRUE(service_.StartPartitionDisk({Disk("/dev/sda")}));
  const Lines lines = journal_.Lines();
  // Three arrays give two lines each, an unmount and a stop, hence the first six lines. As they
  // open the journal in one block, no partitioning command can have come before or between them.
  const Lines head(lines.begin(), lines.begin() + 6);
  EXPECT_EQ(head, (Lines{"run: umount /dev/md127", "shell: mdadm -S /dev/md127",
                         "run: umount /dev/md_d0", "shell: mdadm -S /dev/md_d0",
                         "run: umount /dev/md9", "shell: mdadm -S /dev/md9"}));
  EXPECT_EQ(journal_.Containing("mdadm -S").size(), 3u);
  EXPECT_EQ(lines.back(), "run: mdev -s");
  // A stop that hangs is killed at the disk tools' limit; the unmounts run as long as they take.
  EXPECT_EQ(env_.LimitOf("shell: mdadm -S /dev/md9"), kDiskToolTimeLimit);
  EXPECT_EQ(env_.LimitOf("run: umount /dev/md9"), std::nullopt);
}

TEST_F(PipelineTest, AnAbandonedPartitioningNeverBlocksAndItsLateResultIsDropped) {
  // The gate keeps sdb inside its very first write for longer than the limit, which stands for a
  // disk that hangs.
  Gate gate;
  env_.On("shell: dd if=/dev/zero of=/dev/sdb bs=1024 count=1",
          Reply{"", {}, [&gate] { gate.Wait(); }});
  env_.FailOn("shell: parted -s /dev/sdc mkpart primary 0% 300");
  LogCapture logs;
  // This test needs a service of its own with a limit of 500 ms; with the fixture's 5 seconds it
  // would wait ten times as long.
  DiskService service(progress_, env_, PipelineTiming{1ms, 500ms});
  // The call succeeds while sdb is still stuck, since a disk that times out is dropped like one
  // that fails. What remains is sda alone.
  ASSERT_TRUE(service.StartPartitionDisk({Disk("/dev/sda"), Disk("/dev/sdb"), Disk("/dev/sdc")}));
  EXPECT_EQ(PathsOf(service.DiskList()), Lines{"/dev/sda"});
  std::vector<std::string> prints = journal_.Starting("print: ");
  // The messages are sorted because their order is not what this test is about: the error of sdc
  // is immediate, the one of sdb comes with the timeout.
  std::sort(prints.begin(), prints.end());
  EXPECT_EQ(prints, (Lines{"print: partition disk /dev/sdb timeout",
                           "print: partition disk /dev/sdc error: create boot partition failed"}));
  EXPECT_EQ(journal_.Lines().back(), "run: mdev -s");

  // Given up at the limit, the partitioning runs no further step once its command returns: a
  // later run may be preparing the disk by then. Its next step comes at once, run or refused.
  gate.Open();
  // This is the command that would follow the blocked write. The fake journals it with the prefix
  // "abandoned: " when it is refused, and since the prefixed line still contains the command, the
  // wait ends either way.
  const std::string next =
      "shell: dd if=/dev/zero of=/dev/sdb bs=512 seek=0 count=16384 conv=fsync";
  ASSERT_TRUE(WaitForCount(journal_, next, 1));
  EXPECT_EQ(journal_.Containing(next), Lines{"abandoned: " + next});
  // The refusal must stop the whole sequence. One refused clearing command and no parted or
  // superblock command afterwards show that the remaining steps were not even attempted.
  EXPECT_EQ(journal_.Containing("of=/dev/sdb bs=512"), Lines{"abandoned: " + next});
  EXPECT_EQ(journal_.Containing("shell: parted -s /dev/sdb"), Lines{});
  EXPECT_EQ(journal_.Containing("mdadm --zero-superblock /dev/sdb"), Lines{});
  // The late return of the blocked thread must not add sdb to the stored selection, which by now
  // belongs to the finished call.
  EXPECT_EQ(PathsOf(service.DiskList()), Lines{"/dev/sda"});
}

TEST_F(PipelineTest, WhichDisksKeepTheirLayout) {
  const std::string kForcedAtRun =
      "[ForceCoreSize] disk NeedPartition=1 but ForceCoreSize != DetectedCoreSize, force "
      "repartition";
  const std::string kForcedAtCheck = "[ForceCoreSize] needPartition force repartition";
  // The rows combine what the client claims, whether the daemon has checked it, what the disk
  // really holds and which size is forced. In the row where the own check agrees, the client sends
  // a size of 0 and the layout is still kept, because the size is read from the disk. In the row
  // for a new disk the client's 8192 is ignored and 32768 is used.
  const struct {
    std::string name;
    std::int8_t needPartition;  // what the client sent
    std::int64_t detected;
    bool checkedByDaemon;  // the daemon checked the selection before the size was forced
    bool marks;            // what the disk holds
    std::int64_t diskCoreMB;
    std::int64_t force;
    bool kept;
    std::int64_t coreSize;  // when repartitioned
    bool runsCheck;
    std::string forcedLog;  // the record that tells of a forced repartition, if any
  } cases[] = {
      {"checked keep", 1, 32768, true, true, 32768, 0, true, 0, false, ""},
      {"checked, forced other size", 1, 8192, true, true, 8192, 32768, false, 32768, false,
       kForcedAtRun},
      {"checked, forced same size", 1, 8192, true, true, 8192, 8192, true, 0, false, ""},
      {"client's 1, own check says 0", 1, 32768, false, false, 0, 0, false, 32768, true, ""},
      {"client's 1, own check agrees", 1, 0, false, true, 8192, 0, true, 0, true, ""},
      {"client's 1, own check, forced other", 1, 8192, false, true, 8192, 32768, false, 32768, true,
       kForcedAtCheck},
      {"client's 1, no table", 1, 8192, false, true, 0, 0, false, 32768, true, ""},
      {"needs partitioning, an 8G table", 0, 0, false, false, 8192, 0, false, 8192, false, ""},
      {"needs partitioning, a new disk", 0, 8192, false, false, 0, 0, false, 32768, false, ""},
  };
  for (const auto& c : cases) {
    Journal journal;
    FakeEnv env(journal);
    env.SetDir("/dev", Lines{});
    // In sectors of 512 bytes this is about 4 TB, which leaves room for the layout with either
    // core size.
    env.SetReads("/sys/block/sdb/size", {std::string("7814037168\n")});
    GiveLayout(env, "/dev/sdb", c.marks, c.diskCoreMB);
    RecordingProgress progress(journal);
    DiskService service(progress, env, PipelineTiming{1ms, 5s});
    const model::DiskStatus disk = Disk("/dev/sdb", c.needPartition, c.detected);
    service.SetDiskList(model::DiskStatusList{std::vector<model::DiskStatus>{disk}});
    // The check comes before the size is forced, on purpose: its answer was right at the time and
    // is overtaken later. The conflict then has to be noticed when the disk is prepared, which
    // gives the other one of the two log messages.
    if (c.checkedByDaemon) {
      ASSERT_TRUE(service.CheckPartitionDisk());
    }
    if (c.force > 0) {
      ASSERT_TRUE(service.SetForceCoreSize(c.force));
    }
    journal.Clear();
    LogCapture logs;
    // The stored list is passed on rather than the original disk, because the check may have
    // replaced the client's values in it.
    ASSERT_TRUE(service.StartPartitionDisk(service.DiskList().DiskList.value()));
    EXPECT_EQ(PathsOf(service.DiskList()), Lines{"/dev/sdb"}) << c.name;
    // The disk is examined again just when the client says 1 and the daemon has not confirmed it.
    // A 0 leads to partitioning anyway and needs no confirmation.
    EXPECT_EQ(journal.Starting("run: blkid /dev/sdb1").size(), c.runsCheck ? 1u : 0u) << c.name;
    const bool partitioned = journal.Has("shell: parted -s /dev/sdb mktable gpt");
    EXPECT_EQ(partitioned, !c.kept) << c.name;
    if (!c.kept) {
      // The end of the core partition reveals the size used: 8192 + 300 = 8492, or 32768 + 300 =
      // 33068.
      EXPECT_TRUE(journal.Has("shell: parted -s /dev/sdb mkpart primary 300 " +
                              std::to_string(c.coreSize + 300)))
          << c.name;
    }
    std::string forcedLog;
    for (const auto& r : logs.Records()) {
      if (r.message == kForcedAtRun || r.message == kForcedAtCheck) {
        // An empty string at this point means that no such record came before, so a repartition
        // that is logged at both places would fail here.
        EXPECT_EQ(forcedLog, "") << c.name;
        forcedLog = r.message;
      }
      if (r.message == kForcedAtRun) {
        EXPECT_EQ(r.Keys(), (Lines{"disk", "ForceCoreSize", "DetectedCoreSize"}));
        EXPECT_EQ(r.Attr("ForceCoreSize"), std::to_string(c.force));
      }
      if (r.message == "[ForceCoreSize] partitionDisk with coreSize") {
        EXPECT_EQ(r.Keys(), (Lines{"disk", "coreSize", "ForceCoreSize", "DetectedCoreSize"}));
        EXPECT_EQ(r.Attr("coreSize"), std::to_string(c.coreSize));
      }
    }
    EXPECT_EQ(forcedLog, c.forcedLog) << c.name;
  }
}

// The client's values count only until the daemon has checked the selection that is stored.
TEST_F(PipelineTest, ANewSelectionLosesTheDaemonsCheck) {
  env_.SetDir("/dev", Lines{});
  // The first half shows the checked state: the disk is kept and blkid does not run again, since
  // the stored result is relied on.
  SelectChecked({Disk("/dev/sda", 1, 32768)});
  journal_.Clear();
  ASSERT_TRUE(service_.StartPartitionDisk(service_.DiskList().DiskList.value()));
  EXPECT_TRUE(journal_.Starting("run: blkid").empty());
  EXPECT_FALSE(journal_.Has("shell: parted -s /dev/sda mktable gpt"));

  // The disk has lost its marks since; the client still says it keeps its layout.
  env_.On("run: blkid /dev/sda1", Reply{});
  env_.On("run: mdadm -E /dev/sda2", Reply{});
  // The values are identical to the stored ones, but storing them again makes them the client's
  // word once more. The single blkid line below proves that the disk was examined anew, and the
  // new table that its answer won.
  service_.SetDiskList(
      model::DiskStatusList{std::vector<model::DiskStatus>{Disk("/dev/sda", 1, 32768)}});
  journal_.Clear();
  ASSERT_TRUE(service_.StartPartitionDisk(service_.DiskList().DiskList.value()));
  EXPECT_EQ(journal_.Starting("run: blkid"), Lines{"run: blkid /dev/sda1"});
  EXPECT_TRUE(journal_.Has("shell: parted -s /dev/sda mktable gpt"));
}

TEST_F(PipelineTest, StoringASelection) {
  // /dev/sdx is not among the enumerated disks, so it drops out while the order of the others
  // stays as sent. /dev/sdc is enumerated but not chosen, and this puts its boot sector under
  // examination.
  model::DiskStatusList sent{
      std::vector<model::DiskStatus>{Disk("/dev/sdb"), Disk("/dev/sdx"), Disk("/dev/sda")}};
  // The disk left out still boots into an old system: its boot code goes.
  env_.On("run: dd if=/dev/sdc bs=512 count=1",
          Reply{std::string("\xeb\x63\x90GRUB \0Geom", 13), {}, {}});
  service_.GetUserSelectDiskToInitService(sent);
  EXPECT_EQ(PathsOf(service_.DiskList()), (Lines{"/dev/sdb", "/dev/sda"}));
  // The names are written to the file one after another without a separator. Clearing stops at 446
  // bytes because the partition table of an MBR begins right there; the disk loses its boot code
  // but keeps its partitions.
  EXPECT_EQ(journal_.Lines(), (Lines{"write: /tmp/updateDisk.txt 0666 HDD-sdbHDD-sda",
                                     "run: dd if=/dev/sdc bs=512 count=1",
                                     "run: dd if=/dev/zero of=/dev/sdc bs=1 count=446"}));
}

TEST_F(PipelineTest, InstallUsesThePreparedDisksInTheirOrder) {
  // With a kernel image in place the installation gets past its kernel check and reaches the steps
  // that write to the disks.
  env_.AddPath("/mnt/core/boot/bzImage");
  service_.SetDiskList(
      model::DiskStatusList{std::vector<model::DiskStatus>{Disk("/dev/sdc"), Disk("/dev/sda")}});
  service_.Install(service_.TryHold());
  // The boot partitions are formatted in the order of the stored selection, sdc before sda, and
  // not in the order of their names.
  EXPECT_EQ(journal_.Starting("shell: mke2fs"),
            (Lines{"shell: mke2fs -t ext4 /dev/sdc1", "shell: mke2fs -t ext4 /dev/sda1"}));
  EXPECT_EQ(progress_.Get().Status, 6);
}

// A hold that proves nothing (the empty one of a busy lock, or one of another service) lets the
// installation write nothing: the disks may be another run's.
TEST_F(PipelineTest, AnInstallationWithoutTheLockWritesNothing) {
  env_.AddPath("/mnt/core/boot/bzImage");
  service_.SetDiskList(model::DiskStatusList{std::vector<model::DiskStatus>{Disk("/dev/sda")}});
  // A second service has a lock of its own, so its hold is real but belongs to something else. It
  // shares the environment and the progress record, so anything it caused would be seen in the
  // same journal.
  DiskService other{progress_, env_, PipelineTiming{1ms, 5s}};
  const api::InstallHold running = service_.TryHold();
  ASSERT_TRUE(running);
  struct Row {
    const char* name;
    api::InstallHold hold;
  };
  // The first TryHold comes back empty since the lock is taken by the hold above. The other
  // service's lock is free, so that one succeeds; the two assertions make sure the rows are what
  // they claim to be.
  Row rows[] = {{"empty", service_.TryHold()}, {"another service's", other.TryHold()}};
  ASSERT_FALSE(rows[0].hold);
  ASSERT_TRUE(rows[1].hold);
  for (const Row& row : rows) {
    journal_.Clear();
    service_.Install(row.hold);
    EXPECT_TRUE(journal_.Starting("shell: ").empty()) << row.name;
    EXPECT_TRUE(journal_.Starting("run: ").empty()) << row.name;
    EXPECT_TRUE(journal_.Has("error: -1 install error | the install lock is not held")) << row.name;
    // Refusing the call must not release the lock either, because it still belongs to the holder
    // that was there first.
    EXPECT_TRUE(service_.InstallBusy()) << row.name;
  }
}

TEST_F(PipelineTest, ASelectionStoredAfterTheRunIsNotWhereTheBootLoadersGo) {
  // The disk goes through a complete run, so sda is recorded as prepared before the selection
  // changes.
  SelectChecked({Disk("/dev/sda")});
  ASSERT_TRUE(service_.PartedDiskAndCreateRaid().value);
  // sdc never had its layout written: formatting its partition 1 would destroy what it holds.
  service_.GetUserSelectDiskToInitService(
      model::DiskStatusList{std::vector<model::DiskStatus>{Disk("/dev/sdc")}});
  env_.AddPath("/mnt/core/boot/bzImage");
  journal_.Clear();
  service_.Install(service_.TryHold());
  // The selection stored last names sdc, yet the formatted partition is that of sda: the
  // installation follows the disks that the run prepared.
  EXPECT_EQ(journal_.Starting("shell: mke2fs"), (Lines{"shell: mke2fs -t ext4 /dev/sda1"}));
  // The tool may be called by its bare name or by its path under /sbin. The sum must be 1, so
  // exactly one call was made for the one prepared disk.
  EXPECT_EQ(journal_.Starting("shell: grub-install").size() +
                journal_.Starting("shell: /sbin/grub-install").size(),
            1u);
  EXPECT_EQ(progress_.Get().Status, 6);
}

TEST_F(PipelineTest, AnInstallationEndedByAnExceptionIsAFailedInstallation) {
  env_.On("shell: /mnt/core/usr/sbin/CheckSystem",
          Reply{"", {}, [] { throw std::runtime_error("no memory"); }});
  env_.AddPath("/mnt/core/boot/bzImage");
  service_.SetDiskList(model::DiskStatusList{std::vector<model::DiskStatus>{Disk("/dev/sda")}});
  // StartInstall returns while the installation goes on in the background, so the test has to wait
  // for the error line instead of reading a result. The exception cannot reach the caller; it is
  // turned into the message after the bar.
  ASSERT_TRUE(service_.StartInstall());
  ASSERT_TRUE(WaitFor(journal_, "error: -1 install error | no memory"));
  // The run's lock is given up on the exception's way out, before the failure is recorded.
  AwaitRunsGone();
  EXPECT_TRUE(service_.TryHold());
  const model::Progress p = progress_.Get();
  EXPECT_EQ(p.Status, -1);
  EXPECT_EQ(p.Message, "install error");
  EXPECT_EQ(p.Percent, 81);
}

// --- the runs the install lock's owner starts -------------------------------------------------

// The package of these runs has no kernel: each installation ends right after its extraction.
constexpr const char* kRunEnded = "error: -1 check kernel error ,error is :kernel not found";

// Runs a download whose preparation gives up, once the waiting place is free: after it, every
// download asked for before has left the place. Returns when its preparation has run.
void AwaitDownloadPlace(DiskService& service) {
  for (int i = 0; i < 2000; ++i) {
    // The promise is shared with the task because the preparation runs on another thread and may
    // still hold it after this function has given up waiting.
    auto prepared = std::make_shared<std::promise<void>>();
    // The comma expression signals the promise and then yields false, so this download ends after
    // its preparation. The second function satisfies the signature and is not meant to run.
    if (service.StartDownload([prepared] { return prepared->set_value(), false; },
                              [](const api::InstallHold&) { return true; })) {
      if (prepared->get_future().wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "the download that found the place free never prepared";
        return;
      }
      // Its task still gives the place up after the preparation returns.
      std::this_thread::sleep_for(20ms);
      return;
    }
    // A refusal means that another download occupies the place. Trying again up to 2000 times
    // allows at least 10 seconds for it to leave.
    std::this_thread::sleep_for(5ms);
  }
  ADD_FAILURE() << "the download place never came free";
}

TEST_F(PipelineTest, OnlyOneInstallationWaitsForTheLock) {
  // With the lock held by the test, the first installation cannot begin and stays in the waiting
  // place, so the following hundred requests all meet an occupied place.
  api::InstallHold busy = service_.TryHold();
  ASSERT_TRUE(busy);
  EXPECT_TRUE(service_.StartInstall());
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(service_.StartInstall());
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(journal_.Starting("state: InstallZAN").empty());  // it waits for the lock
  Release(busy);
  ASSERT_TRUE(WaitForCount(journal_, kRunEnded, 1));
  // One start and one extraction show that the refused requests left nothing behind that would run
  // later.
  EXPECT_EQ(journal_.Starting("state: InstallZAN").size(), 1u);
  EXPECT_EQ(journal_.Starting("run: tar -xf /mnt/core/system.ins ").size(), 1u);
  AwaitRunsGone();
}

TEST_F(PipelineTest, AnInstallationMayWaitBehindARunningOne) {
  // The gate keeps the first installation inside its extraction. The second one runs the same
  // command later and passes straight through, because the gate is open by then.
  Gate extracting;
  env_.On("run: tar -xf /mnt/core/system.ins -C /mnt/core --no-same-owner",
          Reply{"", {}, [&] { extracting.Wait(); }});
  ASSERT_TRUE(service_.StartInstall());
  // Reaching the extraction proves that the first installation has the lock. Before that it might
  // still occupy the waiting place, and the second request could be refused.
  ASSERT_TRUE(WaitFor(journal_, "run: tar -xf /mnt/core/system.ins -C /mnt/core --no-same-owner"));
  // The first one holds the lock and no longer waits: the place is free for one more.
  EXPECT_TRUE(service_.StartInstall());
  // The place now belongs to the second installation, so a third is turned away: one running and
  // one waiting is the limit.
  EXPECT_FALSE(service_.StartInstall());
  extracting.Open();
  ASSERT_TRUE(WaitForCount(journal_, kRunEnded, 2));
  EXPECT_EQ(journal_.Starting("state: InstallZAN").size(), 2u);
  AwaitRunsGone();
}

TEST_F(PipelineTest, OnlyOneDownloadWaitsForTheLock) {
  api::InstallHold busy = service_.TryHold();
  ASSERT_TRUE(busy);
  // The counters are atomic because the downloads change them on other threads while the test
  // reads them.
  std::atomic<int> prepared{0};
  std::atomic<int> ran{0};
  auto prepare = [&] { return ++prepared, true; };
  // The locked part receives the hold and must find it valid, and the service must report the lock
  // as taken for as long as it runs.
  auto locked = [&](const api::InstallHold& held) {
    EXPECT_TRUE(held);
    EXPECT_TRUE(service_.InstallBusy());
    return ++ran, true;
  };
  EXPECT_TRUE(service_.StartDownload(prepare, locked));
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(service_.StartDownload(prepare, locked));
  Release(busy);
  AwaitDownloadPlace(service_);
  // A download leaves the waiting place before its locked part has ended, so the free place alone
  // does not prove that the part has run. The loop waits for that separately.
  for (int i = 0; i < 2000 && ran < 1; ++i) std::this_thread::sleep_for(5ms);
  AwaitRunsGone();
  // The refused requests must not even prepare, so one preparation belongs to the one accepted
  // download.
  EXPECT_EQ(prepared, 1);
  EXPECT_EQ(ran, 1);
}

// What a package address leading back to /ZAN/defaultInstall does: each run asks for the next
// one while it runs, and fails on what it receives.
TEST_F(PipelineTest, ADownloadAskedForDuringOneThatFailsIsDropped) {
  for (const bool firstSucceeds : {false, true}) {
    std::atomic<int> ran{0};
    std::atomic<int> secondPrepared{0};
    std::atomic<bool> asked{false};
    auto second = std::make_shared<std::promise<void>>();
    // The promise is captured by value, so it lives as long as the task that holds the function.
    // The counter is captured by reference, which is why the loop body waits for the runs before
    // it ends.
    auto secondRun = [&ran, second](const api::InstallHold&) {
      ++ran;
      second->set_value();
      return true;
    };
    auto askedOnce = std::make_shared<std::promise<void>>();
    // The request comes from inside the locked part, when the first download has left the waiting
    // place but not yet finished. Its own return value then decides what becomes of the second
    // one.
    auto first = [&, askedOnce](const api::InstallHold&) {
      ++ran;
      asked = service_.StartDownload([&] { return ++secondPrepared, true; }, secondRun);
      askedOnce->set_value();
      return firstSucceeds;
    };
    ASSERT_TRUE(service_.StartDownload([] { return true; }, first)) << firstSucceeds;
    // Nothing else may take the waiting place before the running one has asked.
    ASSERT_EQ(askedOnce->get_future().wait_for(10s), std::future_status::ready);
    // After a success the second download really runs and sets its promise. After a failure it is
    // dropped, so waiting for it would last the full 10 seconds and fail.
    if (firstSucceeds) {
      ASSERT_EQ(second->get_future().wait_for(10s), std::future_status::ready);
    }
    AwaitDownloadPlace(service_);
    AwaitRunsGone();
    EXPECT_TRUE(asked) << firstSucceeds;  // it may wait behind the running one
    // Two runs are expected when the first succeeds, one when it fails. The request itself was
    // accepted in both passes, so the difference comes from the outcome of the first and not from
    // a refusal.
    EXPECT_EQ(ran, firstSucceeds ? 2 : 1) << firstSucceeds;
    // It prepares (status, phase) only once the first has ended well: a dropped one leaves the
    // first one's failure in the record.
    EXPECT_EQ(secondPrepared, firstSucceeds ? 1 : 0) << firstSucceeds;
  }
}

TEST_F(PipelineTest, TheBoundsOfTheTwoKindsAreApart) {
  api::InstallHold busy = service_.TryHold();
  ASSERT_TRUE(busy);
  std::promise<void> downloaded;
  // While the lock is busy, one installation and one download are both accepted. With a common
  // waiting place the second request would be refused.
  EXPECT_TRUE(service_.StartInstall());
  EXPECT_TRUE(service_.StartDownload([] { return true; },
                                     [&](const api::InstallHold&) {
                                       downloaded.set_value();
                                       return true;
                                     }));
  Release(busy);
  // Both tasks must finish, in whichever order they get the lock. The promise is a local of this
  // test and is used by the download, so the test may not end before it is set.
  downloaded.get_future().wait();
  EXPECT_TRUE(WaitForCount(journal_, kRunEnded, 1));
  AwaitRunsGone();
}

}  // namespace
}  // namespace zan::service
