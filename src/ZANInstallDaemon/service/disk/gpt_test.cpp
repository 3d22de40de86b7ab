#include "service/disk/gpt.h"

#include <gtest/gtest.h>

#include "service/testing/gptTestUtil.h"
#include "testing/support.h"

namespace zan::service {
namespace {

using test::LogCapture;
using test::TempDir;
using testing::GptEntry;
using testing::SgdiskImages;
using testing::WriteGpt;

std::string Utf16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

TEST(getGPTPartitionEntries, ReadsWhatSgdiskWrote) {
  auto entries = getGPTPartitionEntries(MachineEnv(), SgdiskImages().core32);
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 128u);  // the whole array, used or not
  EXPECT_EQ((*entries)[0].StartSector, 2048u);
  EXPECT_EQ((*entries)[0].EndSector, 585727u);
  EXPECT_EQ((*entries)[1].StartSector, 585728u);
  EXPECT_EQ((*entries)[1].EndSector, 585728u + 64000000u - 1);
  EXPECT_EQ((*entries)[1].Size, 1u << 2);  // the attribute flags: legacy BIOS bootable
  EXPECT_EQ((*entries)[0].Size, 0u);
  ASSERT_EQ((*entries)[1].Name.size(), 72u);
  EXPECT_EQ((*entries)[1].Name, Utf16("core") + std::string(64, '\0'));
  EXPECT_EQ((*entries)[4].StartSector, 0u);
  EXPECT_EQ((*entries)[127].EndSector, 0u);
}

TEST(getGPTPartitionEntries, EntriesFollowTheHeadersEntrySize) {
  TempDir dir;
  const std::string image = dir / "wide.img";
  WriteGpt(image, 4, 3, 256, {{10, 20, 1, "a"}, {30, 40, 2, "b"}, {50, 60, 3, "c"}}, 1 << 20);
  auto entries = getGPTPartitionEntries(MachineEnv(), image);
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[2].StartSector, 50u);
  EXPECT_EQ((*entries)[2].EndSector, 60u);
  EXPECT_EQ((*entries)[2].Size, 3u);
  EXPECT_EQ((*entries)[2].Name[0], 'c');
}

TEST(getGPTPartitionEntries, NoTableIsAnEmptyList) {
  TempDir dir;
  const std::string image = dir / "blank.img";
  WriteGpt(image, 0, 0, 0, {}, 1 << 20);  // a zero header: no entries, whatever the entry size
  auto entries = getGPTPartitionEntries(MachineEnv(), image);
  ASSERT_TRUE(entries) << entries.error().message();
  EXPECT_TRUE(entries->empty());
}

TEST(getGPTPartitionEntries, ArrayBound) {
  TempDir dir;
  const std::string atBound = dir / "bound.img";
  WriteGpt(atBound, 2, kMaxEntryArrayBytes / 128, 128, {}, 1024 + kMaxEntryArrayBytes);
  auto entries = getGPTPartitionEntries(MachineEnv(), atBound);
  ASSERT_TRUE(entries) << entries.error().message();
  EXPECT_EQ(entries->size(), kMaxEntryArrayBytes / 128);

  const std::string beyond = dir / "beyond.img";
  WriteGpt(beyond, 2, kMaxEntryArrayBytes / 128 + 1, 128, {}, 2048 + kMaxEntryArrayBytes);
  EXPECT_FALSE(getGPTPartitionEntries(MachineEnv(), beyond));
}

TEST(getGPTPartitionEntries, HostileHeadersAreErrors) {
  struct Case {
    const char* name;
    std::uint64_t arrayLba;
    std::uint32_t count;
    std::uint32_t entrySize;
  };
  const Case cases[] = {
      {"entry size 0", 2, 4, 0},
      {"entry size below 128", 2, 4, 127},
      {"absurd count x size", 2, 0xffffffffu, 0xffffffffu},
      {"array past the end", 1000000, 128, 128},
      {"array offset beyond any file", 0x7fffffffffffffffull, 128, 128},
      {"array offset that overflows 64 bits", 0xffffffffffffffffull, 1, 128},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const std::string image = dir / "hostile.img";
    WriteGpt(image, c.arrayLba, c.count, c.entrySize, {}, 1 << 20);
    auto entries = getGPTPartitionEntries(MachineEnv(), image);
    EXPECT_FALSE(entries) << c.name;
  }
}

TEST(getGPTPartitionEntries, OpenAndHeaderFailuresAreLogged) {
  TempDir dir;
  {
    LogCapture logs;
    const std::string missing = dir / "missing.img";
    auto entries = getGPTPartitionEntries(MachineEnv(), missing);
    ASSERT_FALSE(entries);
    EXPECT_EQ(entries.error().message(), "open " + missing + ": no such file or directory");
    const auto records = logs.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].message, "[getGPTPartitionEntries] failed to open device");
    EXPECT_EQ(records[0].Keys(), (std::vector<std::string>{"disk", "error"}));
    EXPECT_EQ(records[0].Attr("disk"), missing);
    EXPECT_EQ(records[0].Attr("error"), entries.error().message());
  }
  {
    LogCapture logs;
    const std::string shortImage = dir / "short.img";
    WriteGpt(shortImage, 2, 128, 128, {}, 1 << 20);
    std::filesystem::resize_file(shortImage, 512 + 300);  // the header itself is cut off
    ASSERT_FALSE(getGPTPartitionEntries(MachineEnv(), shortImage));
    const auto records = logs.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message,
              "[getGPTPartitionEntries] failed to read GPT header at offset 512");
    EXPECT_EQ(records[0].Keys(), (std::vector<std::string>{"disk", "error"}));
  }
  {
    LogCapture logs;
    const std::string image = dir / "hostile.img";
    WriteGpt(image, 2, 4, 0, {}, 1 << 20);
    ASSERT_FALSE(getGPTPartitionEntries(MachineEnv(), image));
    EXPECT_TRUE(logs.Records().empty());  // an unusable array is the caller's to report
  }
}

TEST(CoreSizeClass, Windows) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {32768, 32768}, {32269, 32768}, {32268, 0}, {33267, 32768}, {33268, 0},
      {8192, 8192},   {8691, 8192},   {8692, 0},  {7693, 8192},   {7692, 0},
      {0, 0},         {-1, 0},        {16384, 0},
  };
  for (const auto& [mb, expected] : cases) EXPECT_EQ(CoreSizeClass(mb), expected) << mb;
}

// A partition 2 whose (last - first + 1) x 512 / 10^6 is exactly `mb`.
GptEntry Part2OfMB(std::int64_t mb) {
  const auto sectors = static_cast<std::uint64_t>((mb * 1000000 + 511) / 512);
  return GptEntry{585728, 585728 + sectors - 1, 0, ""};
}

TEST(detectExistingCoreSize, SizesFromHandMadeEntries) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {32269, 32768}, {32268, 0}, {8691, 8192}, {8692, 0}, {32768, 32768}, {8192, 8192}};
  TempDir dir;
  for (const auto& [mb, expected] : cases) {
    const std::string image = dir / ("p2-" + std::to_string(mb) + ".img");
    WriteGpt(image, 2, 128, 128, {{2048, 585727, 0, ""}, Part2OfMB(mb)}, 1 << 20);
    LogCapture logs;
    EXPECT_EQ(detectExistingCoreSize(MachineEnv(), image), expected) << mb;
    const auto records = logs.Records();
    ASSERT_GE(records.size(), 1u);
    EXPECT_EQ(records[0].message, "[detectExistingCoreSize] detected partition2");
    EXPECT_EQ(records[0].level, log::Level::Info);
    EXPECT_EQ(records[0].Keys(),
              (std::vector<std::string>{"disk", "part2MB", "startSector", "endSector"}));
    EXPECT_EQ(records[0].Attr("part2MB"), std::to_string(mb));
    EXPECT_EQ(records[0].Attr("startSector"), "585728");
    EXPECT_EQ(records.size(), expected == 0 ? 2u : 1u);
  }
}

TEST(detectExistingCoreSize, TablesWrittenBySgdisk) {
  for (const std::int64_t size : {kCoreSize32G, kCoreSize8G}) {
    const std::string& image = size == kCoreSize32G ? SgdiskImages().core32 : SgdiskImages().core8;
    LogCapture logs;
    EXPECT_EQ(detectExistingCoreSize(MachineEnv(), image), size);
    ASSERT_EQ(logs.Records().size(), 1u);
    EXPECT_EQ(logs.Records()[0].Attr("part2MB"), std::to_string(size));
    EXPECT_EQ(logs.Records()[0].Attr("disk"), image);
  }
}

TEST(detectExistingCoreSize, FailuresLogTheirReason) {
  TempDir dir;
  const std::string missing = dir / "missing.img";
  const std::string blank = dir / "blank.img";
  WriteGpt(blank, 0, 0, 0, {}, 1 << 20);
  const std::string one = dir / "one.img";
  WriteGpt(one, 2, 1, 128, {{2048, 585727, 0, ""}}, 1 << 20);
  const std::string hostile = dir / "hostile.img";
  WriteGpt(hostile, 2, 128, 0, {}, 1 << 20);
  const std::string emptySecond = dir / "empty-second.img";
  WriteGpt(emptySecond, 2, 2, 128, {{2048, 585727, 0, ""}}, 1 << 20);
  const std::string backwards = dir / "backwards.img";
  WriteGpt(backwards, 2, 2, 128, {{2048, 585727, 0, ""}, {100, 0, 0, ""}}, 1 << 20);

  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {missing,
       {"[getGPTPartitionEntries] failed to open device",
        "[detectExistingCoreSize] getGPTPartitionEntries failed"}},
      {blank, {"[detectExistingCoreSize] too few GPT entries"}},
      {one, {"[detectExistingCoreSize] too few GPT entries"}},
      {hostile, {"[detectExistingCoreSize] getGPTPartitionEntries failed"}},
      {emptySecond,
       {"[detectExistingCoreSize] detected partition2",
        "[detectExistingCoreSize] partition2 size doesn't match 8G or 32G"}},
      {backwards,
       {"[detectExistingCoreSize] detected partition2",
        "[detectExistingCoreSize] partition2 size doesn't match 8G or 32G"}},
  };
  for (const auto& [image, messages] : cases) {
    LogCapture logs;
    EXPECT_EQ(detectExistingCoreSize(MachineEnv(), image), 0) << image;
    EXPECT_EQ(logs.Messages(), messages) << image;
  }

  LogCapture logs;
  detectExistingCoreSize(MachineEnv(), one);
  ASSERT_EQ(logs.Records().size(), 1u);
  EXPECT_EQ(logs.Records()[0].level, log::Level::Warn);
  EXPECT_EQ(logs.Records()[0].Keys(), (std::vector<std::string>{"disk", "numEntries"}));
  EXPECT_EQ(logs.Records()[0].Attr("numEntries"), "1");
  LogCapture mismatch;
  detectExistingCoreSize(MachineEnv(), emptySecond);
  ASSERT_EQ(mismatch.Records().size(), 2u);
  EXPECT_EQ(mismatch.Records()[1].Keys(), (std::vector<std::string>{"disk", "part2MB"}));
  EXPECT_EQ(mismatch.Records()[1].Attr("part2MB"), "0");
  LogCapture failed;
  detectExistingCoreSize(MachineEnv(), hostile);
  ASSERT_EQ(failed.Records().size(), 1u);
  EXPECT_EQ(failed.Records()[0].Keys(), (std::vector<std::string>{"disk", "error"}));
}

}  // namespace
}  // namespace zan::service
