#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/package/installService.h"

namespace zan::service {
namespace {

TEST(ParseZANInfoTest, LenientRecord) {
  auto info =
      ParseZANInfo(R"({"coresize":8192,"SwapSize":2048,"FIREWARE":"https://h/p.ins",)"
                   R"("md5":"0123456789abcdef0123456789abcdef","version":"7.0.1","extra":[1]})");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Coresize, 8192);
  EXPECT_EQ(info->Swapsize, 2048);
  EXPECT_EQ(info->Fireware, "https://h/p.ins");
  EXPECT_EQ(info->Md5, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(info->Version, "7.0.1");

  auto empty = ParseZANInfo("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Fireware, "");
  EXPECT_EQ(empty->Md5, "");
  EXPECT_EQ(empty->Coresize, 0);
}

TEST(ParseZANInfoTest, NotTheRecord) {
  for (const char* body : {"", "not json", "{\"md5\":", "{\"coresize\":\"8192\"}", "[1]"}) {
    EXPECT_FALSE(ParseZANInfo(body)) << body;
  }
}

TEST(DownloadPercentTest, FromTwentyToFortyFive) {
  const struct {
    std::int64_t current, total, percent;
  } cases[] = {
      {0, 1000, 20},
      {500, 1000, 32},
      {1000, 1000, 45},
      {1, 3, 28},  // 33 / 4 = 8, both divisions truncate
      {31457280, 3LL << 30, 20},
      {(3LL << 30) - 1, 3LL << 30, 44},
      {3LL << 30, 3LL << 30, 45},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DownloadPercent(c.current, c.total), c.percent) << c.current << "/" << c.total;
  }
}

class RecordingProgress final : public model::ProgressServer {
 public:
  model::Progress Get() const override { return {}; }
  void SetError(std::int8_t, std::string, std::optional<Error>) override { ADD_FAILURE(); }
  void SetPercent(std::int64_t percent) override { percents.push_back(percent); }
  void SetStatus(std::int8_t) override { ADD_FAILURE(); }
  std::vector<std::int64_t> percents;
};

constexpr std::int64_t MiB = 1024 * 1024;

TEST(ProgressReaderTest, ReportsPerPeriodAndOnEveryReadOnceComplete) {
  const struct {
    std::string name;
    std::int64_t total;
    std::vector<std::int64_t> reads;  // the last 0 is the end of the body
    std::vector<std::int64_t> percents;
  } cases[] = {
      {"100 MiB in 10 MiB reads",
       100 * MiB,
       {10 * MiB, 10 * MiB, 10 * MiB, 10 * MiB, 10 * MiB, 10 * MiB, 10 * MiB, 10 * MiB, 10 * MiB,
        10 * MiB, 0},
       {27, 35, 42, 45, 45}},
      {"uneven reads carry the count over",
       100 * MiB,
       {25 * MiB, 25 * MiB, 25 * MiB, 25 * MiB, 0},
       {32, 45, 45}},
      {"smaller than a period", 1000, {400, 600, 0}, {45, 45}},
      {"no length declared", -1, {40 * MiB, 40 * MiB, 0, 0}, {45}},
      {"a declared length of 0", 0, {0}, {45}},
      {"length 0 with a body anyway", 0, {10, 0}, {45}},
  };
  for (const auto& c : cases) {
    RecordingProgress log;
    ProgressReader reader(log, c.total, 30 * MiB);
    for (auto n : c.reads) reader.Read(n);
    EXPECT_EQ(log.percents, c.percents) << c.name;
  }
}

TEST(ProgressReaderTest, CountsEveryByte) {
  RecordingProgress log;
  ProgressReader reader(log, 100, 30);
  reader.Read(29);
  EXPECT_EQ(reader.BufferPos, 29);
  EXPECT_TRUE(log.percents.empty());
  reader.Read(1);
  EXPECT_EQ(reader.Current, 30);
  EXPECT_EQ(reader.BufferPos, 0);
  EXPECT_EQ(log.percents, std::vector<std::int64_t>{27});
}

}  // namespace
}  // namespace zan::service
