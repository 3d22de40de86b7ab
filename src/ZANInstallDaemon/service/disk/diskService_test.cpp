#include "service/disk/diskService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "service/testing/fakeEnv.h"
#include "service/testing/gptTestUtil.h"
#include "testing/support.h"

namespace zan::service {
namespace {

using test::LogCapture;
using test::TempDir;
using testing::SgdiskImages;
using testing::WriteGpt;

model::DiskStatus Disk(const std::string& name, const std::string& path) {
  model::DiskStatus d;
  d.Name = name;
  d.Path = path;
  d.Serial = "serial of " + name;
  return d;
}

class DiskServiceTest : public ::testing::Test {
 protected:
  model::ProgressRecord progress_;
  DiskService service_{progress_};
};

TEST_F(DiskServiceTest, SetForceCoreSizeAcceptsOnlyTheTwoSizes) {
  EXPECT_EQ(service_.ForceCoreSize(), 0);
  for (const std::int64_t bad : {16384, 0, -1, 8193, 32767}) {
    LogCapture logs;
    auto set = service_.SetForceCoreSize(bad);
    ASSERT_FALSE(set) << bad;
    EXPECT_EQ(set.error().message(), "invalid core size: must be 8192 (8G) or 32768 (32G)");
    EXPECT_EQ(service_.ForceCoreSize(), 0);
    EXPECT_TRUE(logs.Records().empty());
  }
  for (const std::int64_t good : {8192, 32768}) {
    LogCapture logs;
    ASSERT_TRUE(service_.SetForceCoreSize(good));
    EXPECT_EQ(service_.ForceCoreSize(), good);
    const auto records = logs.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "[ForceCoreSize] SetForceCoreSize called");
    EXPECT_EQ(records[0].level, log::Level::Info);
    EXPECT_EQ(records[0].Keys(), (std::vector<std::string>{"ForceCoreSize"}));
    EXPECT_EQ(records[0].Attr("ForceCoreSize"), std::to_string(good));
  }
  // A refused size leaves the forced one in force.
  ASSERT_FALSE(service_.SetForceCoreSize(0));
  EXPECT_EQ(service_.ForceCoreSize(), 32768);
}

TEST_F(DiskServiceTest, EffectiveCoreSizeFollowsTheForcedSize) {
  const model::DiskStatus disk = Disk("A", SgdiskImages().core32);
  LogCapture logs;
  EXPECT_EQ(service_.effectiveCoreSize(disk), 32768);
  ASSERT_TRUE(service_.SetForceCoreSize(8192));
  EXPECT_EQ(service_.effectiveCoreSize(disk), 8192);
}

TEST_F(DiskServiceTest, CheckPartitionDiskBeforeAndWithAnEmptySelection) {
  auto before = service_.CheckPartitionDisk();
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->DiskList.has_value());
  model::Json json;
  to_json(json, *before);
  EXPECT_EQ(json.dump(), R"({"diskList":null})");

  service_.SetDiskList(model::DiskStatusList{std::vector<model::DiskStatus>{}});
  auto empty = service_.CheckPartitionDisk();
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->DiskList.has_value());
  EXPECT_TRUE(empty->DiskList->empty());
}

// Image files stand in for the disks: their paths are not below /dev/, so the layout marks are
// never looked for (no program runs) and only the GPT decides the detected size.
TEST_F(DiskServiceTest, CheckPartitionDiskFillsEveryStoredEntry) {
  TempDir dir;
  const std::string blank = dir / "blank.img";
  WriteGpt(blank, 0, 0, 0, {}, 1 << 20);
  std::vector<model::DiskStatus> stored = {Disk("A", SgdiskImages().core32),
                                           Disk("B", SgdiskImages().core8), Disk("C", blank),
                                           Disk("D", dir / "missing.img")};
  stored[0].NeedPartition = 1;  // stale values from the client are replaced
  stored[2].DetectedCoreSize = 32768;
  service_.SetDiskList(model::DiskStatusList{stored});

  LogCapture logs;
  auto checked = service_.CheckPartitionDisk();
  ASSERT_TRUE(checked);
  ASSERT_TRUE(checked->DiskList.has_value());
  const auto& disks = *checked->DiskList;
  ASSERT_EQ(disks.size(), 4u);
  const std::int64_t expected[] = {32768, 8192, 0, 0};
  for (std::size_t i = 0; i < disks.size(); ++i) {
    EXPECT_EQ(disks[i].Name, stored[i].Name);
    EXPECT_EQ(disks[i].Path, stored[i].Path);
    EXPECT_EQ(disks[i].Serial, stored[i].Serial);
    EXPECT_EQ(disks[i].NeedPartition, 0) << disks[i].Name;
    EXPECT_EQ(disks[i].DetectedCoreSize, expected[i]) << disks[i].Name;
  }
  // The stored selection itself carries the results for the pipeline.
  const auto again = service_.DiskList();
  ASSERT_TRUE(again.DiskList.has_value());
  EXPECT_EQ((*again.DiskList)[1].DetectedCoreSize, 8192);
  EXPECT_EQ((*again.DiskList)[2].DetectedCoreSize, 0);
}

// A selection replaced while a check runs: every answer is a selection that was stored, never a
// mixture and never with entries brought back.
TEST_F(DiskServiceTest, CheckPartitionDiskWhileTheSelectionIsReplaced) {
  const std::vector<model::DiskStatus> first = {Disk("A", SgdiskImages().core32),
                                                Disk("B", SgdiskImages().core8)};
  const std::vector<model::DiskStatus> second = {Disk("B", SgdiskImages().core8)};
  service_.SetDiskList(model::DiskStatusList{first});
  LogCapture logs;
  std::atomic<bool> done{false};
  std::thread replacer([&] {
    for (int i = 0; !done.load(); ++i)
      service_.SetDiskList(model::DiskStatusList{i % 2 ? first : second});
  });
  for (int round = 0; round < 20; ++round) {
    auto checked = service_.CheckPartitionDisk();
    ASSERT_TRUE(checked);
    ASSERT_TRUE(checked->DiskList.has_value());
    const auto& disks = *checked->DiskList;
    ASSERT_TRUE(disks.size() == 1 || disks.size() == 2);
    if (disks.size() == 2) {
      EXPECT_EQ(disks[0].Name, "A");
    }
    EXPECT_EQ(disks.back().Name, "B");
    for (const auto& d : disks) {
      // Each entry holds either nothing yet or the results of its own disk.
      const std::int64_t own = d.Name == "A" ? 32768 : 8192;
      EXPECT_TRUE(d.DetectedCoreSize == 0 || d.DetectedCoreSize == own)
          << d.Name << " " << d.DetectedCoreSize;
    }
  }
  done.store(true);
  replacer.join();
}

// Runs a callback on every record, on the thread that logs it.
class CallbackHandler final : public log::Handler {
 public:
  explicit CallbackHandler(std::function<void(const log::Record&)> fn) : fn_(std::move(fn)) {}
  bool Enabled(log::Level) const override { return true; }
  Status Handle(const log::Record& record) override {
    fn_(record);
    return {};
  }

 private:
  std::function<void(const log::Record&)> fn_;
};

// The check logs while it probes a disk; a selection stored at that moment is the one the results
// go into. The record is the hook that makes the interleaving certain.
TEST_F(DiskServiceTest, ResultsGoIntoTheSelectionStoredWhenTheCheckEnds) {
  const std::string& core32 = SgdiskImages().core32;
  const std::string& core8 = SgdiskImages().core8;
  service_.SetDiskList(
      model::DiskStatusList{std::vector<model::DiskStatus>{Disk("A", core32), Disk("B", core8)}});
  model::DiskStatus stale = Disk("C", "/tmp/zan-not-checked");
  stale.DetectedCoreSize = 99;
  const std::vector<model::DiskStatus> replacement = {Disk("B2", core8), stale};

  std::once_flag once;
  const auto previous = log::Default();
  log::SetDefault(std::make_shared<CallbackHandler>([&](const log::Record& record) {
    for (const auto& attr : record.attrs) {
      if (attr.key == "disk" && std::get_if<std::string>(&attr.value) &&
          std::get<std::string>(attr.value) == core32) {
        std::call_once(once, [&] { service_.SetDiskList(model::DiskStatusList{replacement}); });
      }
    }
  }));
  auto checked = service_.CheckPartitionDisk();
  log::SetDefault(previous);

  ASSERT_TRUE(checked);
  ASSERT_TRUE(checked->DiskList.has_value());
  const auto& disks = *checked->DiskList;
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0].Name, "B2");
  EXPECT_EQ(disks[0].DetectedCoreSize, 8192);
  EXPECT_EQ(disks[1].Name, "C");
  EXPECT_EQ(disks[1].DetectedCoreSize, 99);  // not part of the check, left as stored
  const auto stored = service_.DiskList();
  ASSERT_TRUE(stored.DiskList.has_value());
  EXPECT_EQ(stored.DiskList->size(), 2u);
  EXPECT_EQ((*stored.DiskList)[0].DetectedCoreSize, 8192);
}

// The runs over the recording machine: the package has no kernel, so an installation ends right
// after its extraction.
class InstallRunTest : public ::testing::Test {
 protected:
  InstallRunTest() { env_.AddPath("/mnt/core"); }
  void AwaitRunsGone() {
    for (int i = 0; i < 2000 && !service_.TryHold(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  testing::Journal journal_;
  testing::FakeEnv env_{journal_};
  testing::RecordingProgress progress_{journal_};
  DiskService service_{progress_, env_};
};

TEST_F(InstallRunTest, AnInstallationStartsOnlyWhenTheLockIsFreeAndItsFirstStepRunsUnderIt) {
  {
    const api::InstallHold busy = service_.TryHold();
    ASSERT_TRUE(busy);
    bool ran = false;
    EXPECT_FALSE(service_.TryStartInstall([&] { ran = true; }));
    EXPECT_FALSE(ran);
  }
  std::atomic<bool> heldInFirst{false};
  ASSERT_TRUE(service_.TryStartInstall([&] {
    heldInFirst = service_.InstallBusy();
    journal_.Add("first step");
  }));
  EXPECT_TRUE(heldInFirst);
  AwaitRunsGone();
  const auto lines = journal_.Lines();
  const auto first = std::find(lines.begin(), lines.end(), "first step");
  const auto extraction = std::find(
      lines.begin(), lines.end(), "run: tar -xf /mnt/core/system.ins -C /mnt/core --no-same-owner");
  ASSERT_NE(first, lines.end());
  ASSERT_NE(extraction, lines.end());
  EXPECT_LT(first, extraction);
}

TEST_F(InstallRunTest, AnInstallationRemovesWhatUploadsLeftBeforeItExtracts) {
  env_.SetDir("/mnt/core", std::vector<std::string>{"system.ins", "e1.ins.part", "multipart-Ab12Cd",
                                                    "keep", "part", "big.ins.part"});
  service_.Install(service_.TryHold());
  const auto lines = journal_.Lines();
  const auto extraction = std::find(
      lines.begin(), lines.end(), "run: tar -xf /mnt/core/system.ins -C /mnt/core --no-same-owner");
  ASSERT_NE(extraction, lines.end());
  std::vector<std::string> removed;
  for (auto it = lines.begin(); it != extraction; ++it) {
    if (it->starts_with("remove: ")) removed.push_back(*it);
  }
  EXPECT_EQ(removed, (std::vector<std::string>{"remove: /mnt/core/e1.ins.part",
                                               "remove: /mnt/core/multipart-Ab12Cd",
                                               "remove: /mnt/core/big.ins.part"}));
}

}  // namespace
}  // namespace zan::service
