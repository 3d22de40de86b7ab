#include "service/disk/selection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/support.h"
#include "utils/utils/utils.h"

namespace zan::service {
namespace {

using test::TempDir;

model::DiskStatus Disk(const std::string& name, const std::string& path) {
  model::DiskStatus d;
  d.Name = name;
  d.Path = path;
  return d;
}

std::vector<std::string> Paths(const std::vector<model::DiskStatus>& disks) {
  std::vector<std::string> paths;
  for (const auto& d : disks) paths.push_back(d.Path);
  return paths;
}

TEST(PlanSelection, DisksAreToldApartByPath) {
  // Two disks without a table row share the bay name HDD0.
  const std::vector<model::DiskStatus> enumerated = {
      Disk("HDD0", "/dev/sda"), Disk("HDD0", "/dev/sdb"), Disk("HDD3", "/dev/sdc")};
  const SelectionPlan plan = PlanSelection({Disk("HDD0", "/dev/sdb")}, enumerated);
  EXPECT_EQ(Paths(plan.kept), (std::vector<std::string>{"/dev/sdb"}));
  EXPECT_EQ(plan.unchosen, (std::vector<std::string>{"/dev/sda", "/dev/sdc"}));

  // A client's name never protects a disk: /dev/sdc is unchosen although its name was sent.
  const SelectionPlan named = PlanSelection({Disk("HDD3", "/dev/sda")}, enumerated);
  EXPECT_EQ(named.unchosen, (std::vector<std::string>{"/dev/sdb", "/dev/sdc"}));
}

TEST(PlanSelection, ADiskSentTwiceIsKeptOnce) {
  const std::vector<model::DiskStatus> enumerated = {Disk("HDD1", "/dev/sda"),
                                                     Disk("HDD2", "/dev/sdb")};
  const SelectionPlan plan = PlanSelection(
      {Disk("HDD2", "/dev/sdb"), Disk("HDD1", "/dev/sda"), Disk("again", "/dev/sdb")}, enumerated);
  ASSERT_EQ(Paths(plan.kept), (std::vector<std::string>{"/dev/sdb", "/dev/sda"}));
  EXPECT_EQ(plan.kept[0].Name, "HDD2");  // the first entry, as sent
  EXPECT_TRUE(plan.unchosen.empty());
}

TEST(PlanSelection, OnlyEnumeratedPathsAreKeptAsSent) {
  const std::vector<model::DiskStatus> enumerated = {Disk("HDD1", "/dev/sda"),
                                                     Disk("HDD2", "/dev/sdb")};
  model::DiskStatus sent = Disk("custom", "/dev/sdb");
  sent.Serial = "as sent";
  sent.Status = 7;
  sent.NeedPartition = 1;
  const SelectionPlan plan = PlanSelection({Disk("x", "/dev/sdz"), sent, Disk("y", "/dev/sda1"),
                                            Disk("z", "/etc/passwd"), Disk("HDD1", "/dev/sda")},
                                           enumerated);
  ASSERT_EQ(Paths(plan.kept), (std::vector<std::string>{"/dev/sdb", "/dev/sda"}));
  EXPECT_EQ(plan.kept[0].Name, "custom");
  EXPECT_EQ(plan.kept[0].Serial, "as sent");
  EXPECT_EQ(plan.kept[0].Status, 7);
  EXPECT_EQ(plan.kept[0].NeedPartition, 1);
  EXPECT_TRUE(plan.unchosen.empty());

  const SelectionPlan none = PlanSelection({}, enumerated);
  EXPECT_TRUE(none.kept.empty());
  EXPECT_EQ(none.unchosen, (std::vector<std::string>{"/dev/sda", "/dev/sdb"}));
}

TEST(MergeChecked, OnlyIntoEntriesStillStored) {
  model::DiskStatus a = Disk("A", "/dev/sda");
  a.NeedPartition = 1;
  a.DetectedCoreSize = 32768;
  model::DiskStatus c = Disk("C", "/dev/sdc");
  c.DetectedCoreSize = 8192;
  model::DiskStatus b = Disk("B", "/dev/sdb");
  b.DetectedCoreSize = 8192;  // from an earlier check

  std::vector<model::DiskStatus> stored = {b, Disk("A2", "/dev/sda")};
  MergeChecked(stored, {a, c});
  ASSERT_EQ(Paths(stored), (std::vector<std::string>{"/dev/sdb", "/dev/sda"}));
  EXPECT_EQ(stored[0].DetectedCoreSize, 8192);
  EXPECT_EQ(stored[0].NeedPartition, 0);
  EXPECT_EQ(stored[1].Name, "A2");
  EXPECT_EQ(stored[1].NeedPartition, 1);
  EXPECT_EQ(stored[1].DetectedCoreSize, 32768);
}

TEST(WriteUpdateDiskFile, NamesWithoutSeparatorsReplacingTheOldContent) {
  TempDir dir;
  const std::string file = dir.Write("updateDisk.txt", "an older and much longer selection");
  WriteUpdateDiskFile(MachineEnv(), file,
                      {Disk("HDD1", "/dev/sda"), Disk("NVMe Disk 2", "/dev/sdza")});
  EXPECT_EQ(utils::ReadContent(file).value_or("?"), "HDD1NVMe Disk 2");
  WriteUpdateDiskFile(MachineEnv(), file, {});
  EXPECT_EQ(utils::ReadContent(file).value_or("?"), "");

  const mode_t old = ::umask(0);
  const std::string fresh = dir / "fresh.txt";
  WriteUpdateDiskFile(MachineEnv(), fresh, {Disk("HDD3", "/dev/sdc")});
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(utils::ReadContent(fresh).value_or("?"), "HDD3");

  WriteUpdateDiskFile(MachineEnv(), dir / "no/such/dir/file",
                      {Disk("HDD1", "/dev/sda")});  // ignored
}

TEST(SectorHasGrub, LooksForTheFourBytes) {
  std::string sector(512, '\0');
  EXPECT_FALSE(SectorHasGrub(sector));
  sector.replace(0x180, 4, "GRUB");
  EXPECT_TRUE(SectorHasGrub(sector));
  std::string cut(512, '\0');
  cut.replace(509, 3, "GRU");
  EXPECT_FALSE(SectorHasGrub(cut));
  EXPECT_FALSE(SectorHasGrub("grub"));
  EXPECT_FALSE(SectorHasGrub(""));
}

}  // namespace
}  // namespace zan::service
