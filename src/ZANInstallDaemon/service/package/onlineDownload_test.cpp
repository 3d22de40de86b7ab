#include "service/package/onlineDownload.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "service/testing/fakeEnv.h"
#include "testing/support.h"
#include "utils/utils/encoding.h"

namespace zan::service {
namespace {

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

class PercentLog final : public model::ProgressServer {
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
    PercentLog log;
    ProgressReader reader(log, c.total, 30 * MiB);
    for (auto n : c.reads) reader.Read(n);
    EXPECT_EQ(log.percents, c.percents) << c.name;
  }
}

TEST(ProgressReaderTest, CountsEveryByte) {
  PercentLog log;
  ProgressReader reader(log, 100, 30);
  reader.Read(29);
  EXPECT_EQ(reader.BufferPos, 29);
  EXPECT_TRUE(log.percents.empty());
  reader.Read(1);
  EXPECT_EQ(reader.Current, 30);
  EXPECT_EQ(reader.BufferPos, 0);
  EXPECT_EQ(log.percents, std::vector<std::int64_t>{27});
}

using testing::FakeEnv;
using testing::Journal;
using testing::RecordingProgress;
using testing::Reply;
using Lines = std::vector<std::string>;

constexpr const char* kPackageURL = "http://pkg.test/system.ins";
constexpr const char* kPackageBytes = "the package";
constexpr const char* kPackageMd5 = "3c2b37c8fe170986ed7a4c96476371e9";
constexpr const char* kLocalPackage = "/mnt/bootdev/system/system.ins";

// The download with every machine effect, every transfer and every progress call in one journal.
// The transfers are the test's: a body for each address it knows ("fetch: " and the address),
// a transport failure for the others.
class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() {
    SetCpuModel(env_, "Intel(R) Xeon(R) E-2236 CPU @ 3.40GHz");
    env_.SetKernelRelease("6.1.0+1");
    InitInstallModule(env_);
    journal_.Clear();
  }

  std::string ReleaseURL() const {
    return "http://release.zan.example/"
           "zan7.php?k=6.1.0+1&c=Intel%28R%29%20Xeon%28R%29%20E-2236%20CPU"
           "&v=zan7";
  }
  void PublishInfo(const std::string& json) { bodies_[ReleaseURL()] = utils::EncodeBase64(json); }
  std::string Info(const std::string& md5) const {
    return std::string(R"({"fireware":")") + kPackageURL + R"(","md5":")" + md5 +
           R"(","version":"7.0.1"})";
  }
  std::string PackageIn() const { return dir_ / "system.ins"; }

  Journal journal_;
  FakeEnv env_{journal_};
  RecordingProgress progress_{journal_};
  RemotePolicy remote_;
  zan::test::TempDir dir_;
  std::map<std::string, std::string> bodies_;
  OnlineDownloader download_{
      env_, progress_, remote_,
      [this](const httpClient::Request& request, httpClient::BodySink& sink) -> Result<long> {
        journal_.Add("fetch: " + request.url);
        const auto it = bodies_.find(request.url);
        if (it == bodies_.end()) return Fail("connection refused");
        const auto size = static_cast<std::int64_t>(it->second.size());
        if (auto began = sink.Begin(200, size); !began) return Fail(began.error());
        if (auto written = sink.Write(it->second); !written) return Fail(written.error());
        return 200L;
      }};
};

TEST_F(DownloadTest, TheModuleStartEmptiesTheTreesAndPrintsTheMachine) {
  InitInstallModule(env_);
  EXPECT_EQ(journal_.Lines(), (Lines{"clear: /mnt/core", "clear: /mnt/target",
                                     "print: ========== Intel(R) Xeon(R) E-2236 CPU ==========",
                                     "print: ========== 6.1.0+1 =========="}));
  EXPECT_EQ(detail::EscapedRelease(), "6.1.0+1");
  EXPECT_EQ(detail::EscapedCpuModel(), "Intel%28R%29%20Xeon%28R%29%20E-2236%20CPU");
}

TEST_F(DownloadTest, ThePublishedPackageIsSavedWithItsProgress) {
  PublishInfo(Info(kPackageMd5));
  bodies_[kPackageURL] = kPackageBytes;
  download_.FetchReleaseInfo();
  ZANInfo info;
  ASSERT_TRUE(download_.AwaitReleaseInfo(info));
  EXPECT_EQ(info.Fireware, kPackageURL);
  auto saved = download_.DownloadPackage(info.Fireware, dir_.path(), info.Md5, info.Sha256);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(*saved, PackageIn());
  EXPECT_EQ(zan::test::ReadFile(PackageIn()), kPackageBytes);
  EXPECT_EQ(
      journal_.Lines(),
      (Lines{"print: ---------- " + ReleaseURL() + " ----------", "fetch: " + ReleaseURL(),
             "status: 2", "state: DownloadZAN", "status: 2", "fetch: " + std::string(kPackageURL),
             "shell: rm -rf " + dir_.path() + "/*", "openat: " + PackageIn(),
             // the whole body in one piece, then its end
             "pwrite: " + PackageIn(), "percent: 45", "percent: 45"}));
}

// How the wait for the release information ends: with it, late, or without it, with or without
// the boot device's own package to fall back on.
TEST_F(DownloadTest, TheWaitForTheReleaseInformation) {
  const struct {
    const char* name;
    bool published;     // the request ends with information
    int arrivesAfter;   // pauses before the request ends; -1: it never does
    bool localPackage;  // the boot device holds a package
    bool proceeds;
    int pauses;
  } cases[] = {
      {"at once", true, 0, false, true, 0},
      {"late", true, 3, false, true, 3},
      {"failed request", false, 2, false, true, 2},  // ends without information: no more waiting
      {"never, nothing local", false, -1, false, false, 5},
      {"never, a local package", false, -1, true, true, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Journal journal;
    FakeEnv env(journal);
    RecordingProgress progress(journal);
    if (c.localPackage) env.AddPath(kLocalPackage);
    const std::string body = utils::EncodeBase64(Info(kPackageMd5));
    OnlineDownloader download(
        env, progress, remote_,
        [&](const httpClient::Request&, httpClient::BodySink& sink) -> Result<long> {
          if (!c.published) return Fail("connection refused");
          if (auto began = sink.Begin(200, -1); !began) return Fail(began.error());
          if (auto written = sink.Write(body); !written) return Fail(written.error());
          return 200L;
        });
    if (c.arrivesAfter == 0) download.FetchReleaseInfo();
    if (c.arrivesAfter > 0) {
      std::vector<Reply> pauses(static_cast<std::size_t>(c.arrivesAfter));
      pauses.back().hook = [&download] { download.FetchReleaseInfo(); };
      pauses.emplace_back();
      env.OnEach("sleep: 1000ms", pauses);
    }
    journal.Clear();
    ZANInfo info;
    EXPECT_EQ(download.AwaitReleaseInfo(info), c.proceeds);
    EXPECT_EQ(info.Fireware, c.published && c.proceeds ? kPackageURL : "");
    Lines expected{"status: 2", "state: DownloadZAN"};
    expected.insert(expected.end(), static_cast<std::size_t>(c.pauses), "sleep: 1000ms");
    if (!c.proceeds) expected.push_back("error: -3 network error | network error");
    // The request made during a pause journals its own line there.
    auto lines = journal.Lines();
    std::erase_if(lines, [](const std::string& l) { return l.starts_with("print: -"); });
    EXPECT_EQ(lines, expected);
  }
}

TEST_F(DownloadTest, ATransferFailureFallsBackToTheLocalPackage) {
  const struct {
    const char* name;
    bool localPackage;
    bool copyFails;
    Lines tail;  // after the transfer
  } cases[] = {
      {"nothing local",
       false,
       false,
       {"print: downloadZANFile error: connection refused",
        "error: -3 downloadZANFile error | connection refused"}},
      {"a local package",
       true,
       false,
       {"print: downloadZANFile error: connection refused",
        "copy: /mnt/bootdev/system/system.ins -> /mnt/core/system.ins",
        "error: -3 downloadZANFile error | <none>"}},
      {"a copy cut short",
       true,
       true,
       {"print: downloadZANFile error: connection refused",
        "copy: /mnt/bootdev/system/system.ins -> /mnt/core/system.ins",
        "remove: /mnt/core/system.ins", "error: -3 downloadZANFile error | no space left"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Journal journal;
    FakeEnv env(journal);
    RecordingProgress progress(journal);
    if (c.localPackage) env.AddPath(kLocalPackage);
    if (c.copyFails) {
      env.FailOn("copy: /mnt/bootdev/system/system.ins -> /mnt/core/system.ins", "no space left");
    }
    OnlineDownloader download(
        env, progress, remote_,
        [&journal](const httpClient::Request& request, httpClient::BodySink&) -> Result<long> {
          journal.Add("fetch: " + request.url);
          return Fail("connection refused");
        });
    auto saved = download.DownloadPackage(kPackageURL, dir_.path(), kPackageMd5, "");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "connection refused");
    Lines expected{"status: 2", "fetch: " + std::string(kPackageURL)};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    // Refused before its body began: nothing of the directory was emptied or removed.
    EXPECT_EQ(journal.Lines(), expected);
  }
}

TEST_F(DownloadTest, ADigestMismatchClearsThePackageTreesAndRemovesTheTransfer) {
  bodies_[kPackageURL] = kPackageBytes;
  auto saved =
      download_.DownloadPackage(kPackageURL, dir_.path(), "00000000000000000000000000000000", "");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "md5 check failed");
  EXPECT_EQ(journal_.Lines(),
            (Lines{"status: 2", "fetch: " + std::string(kPackageURL),
                   "shell: rm -rf " + dir_.path() + "/*", "openat: " + PackageIn(),
                   "pwrite: " + PackageIn(), "percent: 45", "percent: 45", "clear: /mnt/core",
                   "clear: /mnt/target", "remove: " + PackageIn(),
                   "print: downloadZANFile error: md5 check failed",
                   "error: -3 downloadZANFile error | md5 check failed"}));
}

TEST_F(DownloadTest, ADirectoryThatCannotBeEmptiedTakesNoTransfer) {
  bodies_[kPackageURL] = kPackageBytes;
  env_.FailOn("shell: rm -rf " + dir_.path() + "/*", "exit status 1");
  auto saved = download_.DownloadPackage(kPackageURL, dir_.path(), kPackageMd5, "");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "exit status 1");
  EXPECT_FALSE(journal_.Has("percent: 45"));
  EXPECT_EQ(zan::test::ReadFile(PackageIn()), "");
}

TEST_F(DownloadTest, ReleaseInformationThatDoesNotDecodeEndsTheWaitWithItsError) {
  const struct {
    const char* name;
    std::string body;
    std::string error;
  } cases[] = {
      {"not Base64", "%%%", "error: -5 download info error | "},
      {"not the record", utils::EncodeBase64("[1]"), "error: -5 json parse error | "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Journal journal;
    FakeEnv env(journal);
    RecordingProgress progress(journal);
    OnlineDownloader download(
        env, progress, remote_,
        [&](const httpClient::Request&, httpClient::BodySink& sink) -> Result<long> {
          if (auto began = sink.Begin(200, -1); !began) return Fail(began.error());
          if (auto written = sink.Write(c.body); !written) return Fail(written.error());
          return 200L;
        });
    download.FetchReleaseInfo();
    const auto errors = journal.Starting("error: ");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with(c.error)) << errors[0];
    // The wait goes on as if nothing had come, and ends without a download.
    ZANInfo info;
    EXPECT_FALSE(download.AwaitReleaseInfo(info));
  }
}

}  // namespace
}  // namespace zan::service
