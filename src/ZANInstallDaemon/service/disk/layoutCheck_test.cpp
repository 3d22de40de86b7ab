/*
 * Checks the layout decisions at two levels: the text and size rules with literal inputs, and
 * needPartition and effectiveCoreSize with an Env. The needPartition test uses a fake whose
 * journal shows which tools were run and in which order. The effectiveCoreSize test reads image
 * files through the real machine Env instead. Log records are compared too, since they tell apart
 * branches that return the same size.
 */
#include "service/disk/layoutCheck.h"

#include <gtest/gtest.h>

#include "service/disk/gpt.h"
#include "service/testing/fakeEnv.h"
#include "service/testing/gptTestUtil.h"
#include "testing/support.h"

namespace zan::service {
namespace {

using test::LogCapture;
using test::TempDir;
using testing::FakeEnv;
using testing::Journal;
using testing::SgdiskImages;
using testing::WriteGpt;

// The outputs are told apart by their argument position, so swapping them must yield no mark even
// though each text holds one. The last two checks show that the marks differ in length: the core
// mark is found in a name ending in ARM, the user mark is not.
TEST(MarksFromOutputs, EachMarkFromItsOwnOutput) {
  const std::string blkid = "/dev/sda1: LABEL=\"UZANDISK\" UUID=\"1234-ABCD\" TYPE=\"vfat\"\n";
  const std::string core = "          Name : UZANCORE-X86-S64\n     Raid Level : raid1\n";
  const std::string swap = "          Name : UZANSWAP-X86-S64\n";
  const std::string user = "          Name : UZANUSER-X86-S64\n";

  LayoutMarks all = MarksFromOutputs(blkid, core, swap, user);
  EXPECT_TRUE(all.disk && all.core && all.swap && all.user);
  EXPECT_FALSE(MarksFromOutputs("", "", "", "").any());
  // A mark counts only in the output of its own partition.
  EXPECT_FALSE(MarksFromOutputs(core, blkid, user, swap).any());
  LayoutMarks onlyUser = MarksFromOutputs("", "", "", user);
  EXPECT_TRUE(onlyUser.any());
  EXPECT_FALSE(onlyUser.disk || onlyUser.core || onlyUser.swap);
  // The user mark needs its full name.
  EXPECT_FALSE(MarksFromOutputs("", "", "", "Name : UZANUSER-ARM-S64").any());
  EXPECT_TRUE(MarksFromOutputs("", "Name : UZANCORE-ARM", "", "").core);
}

TEST(PartedShowsGpt, OnlyThePartitionTableLineCounts) {
  const std::string gpt =
      "Model: ATA WDC WD40EFRX-68N (scsi)\nDisk /dev/sda: 4001GB\nSector size (logical/physical): "
      "512B/4096B\n"
      "Partition Table: gpt\nDisk Flags: \n\nNumber  Start   End     Size    File system  Name     "
      "Flags\n"
      " 1      1049kB  300MB   299MB   fat32        primary  msftdata\n";
  // Here the table is msdos and the word gpt is merely the type column of a partition row.
  // Searching the whole output for gpt would take this disk for a GPT one.
  const std::string msdosNamedGpt =
      "Model: ATA WDC (scsi)\nPartition Table: msdos\nDisk Flags: \n\nNumber  Start   End     Size "
      "   Type\n"
      " 1      1049kB  300MB   299MB   primary  gpt\n";
  EXPECT_TRUE(PartedShowsGpt(gpt));
  EXPECT_FALSE(PartedShowsGpt(msdosNamedGpt));
  EXPECT_FALSE(PartedShowsGpt("Model: x\nPartition Table: unknown\n"));
  EXPECT_FALSE(PartedShowsGpt(""));
  EXPECT_TRUE(PartedShowsGpt("Partition Table: gpt"));  // no final line feed
}

TEST(KeepsCoreSize, ForcedSizeDecides) {
  struct Case {
    std::int64_t detected;
    std::int64_t forced;
    bool keep;
  };
  // A detected size of 0 loses whatever is forced, and a forced 0 or -1 leaves the detected size
  // alone. The last two rows differ in both directions, so neither a smaller nor a larger forced
  // size is tolerated.
  const Case cases[] = {{0, 0, false},        {0, 32768, false},    {32768, 0, true},
                        {32768, -1, true},    {32768, 32768, true}, {8192, 8192, true},
                        {32768, 8192, false}, {8192, 32768, false}};
  for (const auto& c : cases) {
    LogCapture logs;
    EXPECT_EQ(KeepsCoreSize("/dev/sda", c.detected, c.forced), c.keep)
        << c.detected << " " << c.forced;
    const auto records = logs.Records();
    // Just the mismatch of two known sizes is logged. A detected size of 0 also answers false, but
    // without a record, because no forced size caused it.
    const bool forcedOut = c.detected != 0 && !c.keep;
    ASSERT_EQ(records.size(), forcedOut ? 1u : 0u);
    if (!forcedOut) continue;
    EXPECT_EQ(records[0].level, log::Level::Info);
    EXPECT_EQ(records[0].message, "[ForceCoreSize] needPartition force repartition");
    EXPECT_EQ(records[0].Keys(),
              (std::vector<std::string>{"disk", "detectedSize", "ForceCoreSize"}));
    EXPECT_EQ(records[0].Attr("disk"), "/dev/sda");
    EXPECT_EQ(records[0].Attr("detectedSize"), std::to_string(c.detected));
    EXPECT_EQ(records[0].Attr("ForceCoreSize"), std::to_string(c.forced));
  }
}

// The checks put the path and its partitions on tools' command lines: only a plain device path is
// examined, and anything else never reaches a tool.
TEST(needPartition, OnlyAPlainDevicePathIsExamined) {
  for (const std::string path : {"/dev/../dev/sdb", "/dev/sdb;reboot", "/dev/-h", "/dev/sd b"}) {
    Journal journal;
    FakeEnv env(journal);
    EXPECT_FALSE(needPartition(env, path, 0)) << path;
    EXPECT_TRUE(journal.Lines().empty()) << path;
  }
  // With no replies scripted the outputs carry no marks. The four lines show that an empty first
  // answer does not cut the later checks short, and the missing parted line shows that the table
  // is not read once all marks are absent.
  Journal journal;
  FakeEnv env(journal);
  EXPECT_FALSE(needPartition(env, "/dev/sdb", 0));  // no marks anywhere: nothing to keep
  EXPECT_EQ(journal.Lines(),
            (std::vector<std::string>{"run: blkid /dev/sdb1", "run: mdadm -E /dev/sdb2",
                                      "run: mdadm -E /dev/sdb3", "run: mdadm -E /dev/sdb4"}));
}

TEST(effectiveCoreSize, ForcedThenDetectedThenDefault) {
  TempDir dir;
  const std::string& core32 = SgdiskImages().core32;
  const std::string& core8 = SgdiskImages().core8;
  const std::string blank = dir / "blank.img";
  WriteGpt(blank, 0, 0, 0, {}, 1 << 20);

  struct Case {
    std::string path;
    std::int64_t forced;
    std::int64_t expected;
    std::string message;
  };
  // The forced 32768 on the blank image equals the default, so the returned size alone could not
  // show which branch ran; the message does. The 8192 forced on the 32G image shows that a forced
  // size beats a detected one.
  const Case cases[] = {
      {core32, 8192, 8192, "[ForceCoreSize] effectiveCoreSize using ForceCoreSize"},
      {blank, 32768, 32768, "[ForceCoreSize] effectiveCoreSize using ForceCoreSize"},
      {core8, 0, 8192, "[ForceCoreSize] effectiveCoreSize using detected 8G"},
      {core32, 0, 32768, "[ForceCoreSize] effectiveCoreSize using detected 32G"},
      {blank, 0, 32768, "[ForceCoreSize] effectiveCoreSize defaulting to 32G (new disk)"},
  };
  for (const auto& c : cases) {
    model::DiskStatus disk;
    disk.Path = c.path;
    LogCapture logs;
    EXPECT_EQ(effectiveCoreSize(MachineEnv(), disk, c.forced), c.expected) << c.message;
    const auto records = logs.Records();
    ASSERT_FALSE(records.empty());
    // The message of the decision comes last. Without a forced size the detection runs first, so
    // earlier records are tolerated there.
    const auto& last = records.back();
    EXPECT_EQ(last.message, c.message);
    EXPECT_EQ(last.level, log::Level::Info);
    EXPECT_EQ(last.Attr("disk"), c.path);
    if (c.forced > 0) {
      // A forced size does not look at the disk at all.
      EXPECT_EQ(records.size(), 1u);
      EXPECT_EQ(last.Keys(), (std::vector<std::string>{"ForceCoreSize", "disk"}));
      EXPECT_EQ(last.Attr("ForceCoreSize"), std::to_string(c.forced));
    } else {
      EXPECT_EQ(last.Keys(), (std::vector<std::string>{"disk"}));
    }
  }
}

}  // namespace
}  // namespace zan::service
