#include "service/package/installService.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "service/testing/fakeEnv.h"

namespace zan::service {
namespace {

using testing::FakeEnv;
using testing::Journal;
using testing::RecordingProgress;
using testing::Reply;
using Lines = std::vector<std::string>;

// A disk service that no test here reaches.
class NoDisks final : public api::DiskService {
 public:
  Result<model::DiskStatusList> CheckPartitionDisk() override {
    return Unreached<Result<model::DiskStatusList>>();
  }
  model::DiskCheckResult DiskHealth(const std::string&) override {
    return Unreached<model::DiskCheckResult>();
  }
  Result<std::vector<model::DiskStatus>> GetAllDiskList() override {
    return Unreached<Result<std::vector<model::DiskStatus>>>();
  }
  void GetUserSelectDiskToInitService(const model::DiskStatusList&) override { Unreached<int>(); }
  void Install(const api::InstallHold&) override { Unreached<int>(); }
  Outcome<bool> PartedDiskAndCreateRaid() override { return Unreached<Outcome<bool>>(); }
  Status SetForceCoreSize(std::int64_t) override { return Unreached<Status>(); }
  bool StartInstall() override { return Unreached<bool>(); }
  bool StartDownload(std::function<bool()>, std::function<bool(const api::InstallHold&)>) override {
    return Unreached<bool>();
  }
  bool TryStartInstall(std::function<void()>) override { return Unreached<bool>(); }
  api::InstallHold TryHold() override { return Unreached<api::InstallHold>(); }
  bool InstallBusy() const override { return false; }

 private:
  template <class T>
  static T Unreached() {
    ADD_FAILURE() << "the disk service was reached";
    std::abort();
  }
};

// The service with its machine, its record and its transfers, never destroyed: the
// release-information request runs on a detached thread that may outlive a test, as it outlives
// the daemon's own objects.
struct World {
  Journal journal;
  FakeEnv env{journal};
  RecordingProgress progress{journal};
  NoDisks disks;
  std::unique_ptr<InstallService> service =
      NewInstallService(env, progress, disks, {},
                        [](const httpClient::Request&, httpClient::BodySink&) -> Result<long> {
                          return Fail("connection refused");
                        });
};

World& NewWorld() {
  static auto* worlds = new std::vector<World*>;
  worlds->push_back(new World);
  return *worlds->back();
}

// The journal without the release-information request's line, which its own thread writes at
// any moment.
Lines Effects(const Journal& journal) {
  auto lines = journal.Lines();
  std::erase_if(lines, [](const std::string& l) { return l.starts_with("print: -"); });
  return lines;
}

TEST(RebootTest, MarkersThenSyncThenTheRebootAfterItsDelay) {
  const struct {
    bool autoInstall;
    Lines markers;
  } cases[] = {
      {true,
       {"write: /mnt/core/.autoInstall 0666 ", "write: /mnt/core/etc/base/.systemlang 0666 zh-cn",
        "write: /mnt/core/.eraseAcl 0666 "}},
      {false,
       {"write: /mnt/core/etc/base/.systemlang 0666 zh-cn", "write: /mnt/core/.eraseAcl 0666 "}},
  };
  for (const auto& c : cases) {
    World& w = NewWorld();
    if (c.autoInstall) w.env.AddPath(std::string(model::kAutoInstallMarker));
    std::promise<void> rebooted;
    w.env.On("run: reboot", Reply{"", {}, [&rebooted] { rebooted.set_value(); }});
    (void)w.service->GetLanguage("zh-cn");
    w.journal.Clear();
    ASSERT_TRUE(w.service->Reboot());
    rebooted.get_future().wait();
    Lines expected = c.markers;
    expected.insert(expected.end(), {"run: sync", "sleep: 3000ms", "run: reboot"});
    EXPECT_EQ(Effects(w.journal), expected);
  }
}

TEST(RebootTest, NothingIsRebootedWhenAMarkerOrTheSyncFails) {
  const struct {
    std::string failing;
    std::string error;
  } cases[] = {
      {"write: /mnt/core/.autoInstall 0666 ", "open /mnt/core/.autoInstall: read-only file system"},
      {"write: /mnt/core/.eraseAcl 0666 ", "open /mnt/core/.eraseAcl: read-only file system"},
      {"run: sync", "exit status 1"},
  };
  for (const auto& c : cases) {
    World& w = NewWorld();
    w.env.AddPath(std::string(model::kAutoInstallMarker));
    w.env.FailOn(c.failing, c.error);
    auto rebooted = w.service->Reboot();
    ASSERT_FALSE(rebooted) << c.failing;
    EXPECT_EQ(rebooted.error().message(), c.error);
    const auto lines = Effects(w.journal);
    EXPECT_EQ(lines.back(), c.failing);
    EXPECT_FALSE(w.journal.Has("sleep: 3000ms")) << c.failing;
    EXPECT_FALSE(w.journal.Has("run: reboot")) << c.failing;
  }
}

// Without a key from os-release no refresh is asked for, and the disks are not even looked at.
TEST(InstallServiceTest, TheLanguageIsReadFromItsFileOrTheEnglishOne) {
  const std::string kGerman = "/www/lang/de-de/lang.lang";
  const std::string kEnglish = "/www/lang/en-us/lang.lang";
  const struct {
    std::string code;
    bool german;       // the German file exists
    bool english;      // the English file exists
    std::string read;  // the file read; empty: none could be
  } cases[] = {
      {"de-de", true, true, kGerman},
      {"fr-fr", true, true, kEnglish},
      {"de-de/../de-de", true, true, kEnglish},
      {"..", true, true, kEnglish},
      {std::string("de-de\0x", 7), true, true, kEnglish},
      {"de-de", false, true, kEnglish},
      {"fr-fr", true, false, ""},
  };
  for (const auto& c : cases) {
    World& w = NewWorld();
    // A code the rule refuses must not reach its own path even where a file would lie there.
    const std::string own = "/www/lang/" + c.code + "/lang.lang";
    const bool refused = c.code.find('/') != std::string::npos || c.code == ".." ||
                         c.code.find('\0') != std::string::npos;
    if (refused) {
      w.env.AddPath(own);
      w.env.SetReads(own, {std::string("title = Wrong\n")});
    }
    if (c.german) {
      w.env.AddPath(kGerman);
      w.env.SetReads(kGerman, {std::string("title = Willkommen\n")});
    }
    if (c.english) {
      w.env.AddPath(kEnglish);
      w.env.SetReads(kEnglish, {std::string("title = Welcome\n")});
    }
    auto values = w.service->GetLanguage(c.code);
    if (c.read.empty()) {
      ASSERT_FALSE(values) << c.code;
      EXPECT_EQ(values.error().message(), Error::FromErrno("open", kEnglish, ENOENT).message());
      continue;
    }
    ASSERT_TRUE(values) << c.code << ": " << values.error().message();
    EXPECT_EQ(values->at("title"), c.read == kGerman ? "Willkommen" : "Welcome") << c.code;
  }
}

TEST(MobileBootLoaderTest, RefusedWithoutAnOsRelease) {
  const std::vector<Result<std::string>> reads[] = {
      {Fail(Error("open /usr/lib/os-release: no such file or directory"))},
      {std::string("")},
      {std::string(" \n\t")},
  };
  for (const auto& read : reads) {
    World& w = NewWorld();
    w.env.SetReads("/usr/lib/os-release", read);
    auto refreshed = w.service->GetMobileBootLoader();
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error().message(), "get os-release error");
  }
}

TEST(InstallServiceTest, TheAutoInstallFlagIsTheMarkersPresence) {
  World& w = NewWorld();
  EXPECT_FALSE(w.service->GetAutoInstall());
  w.env.AddPath(std::string(model::kAutoInstallMarker));
  EXPECT_TRUE(w.service->GetAutoInstall());
}

}  // namespace
}  // namespace zan::service
