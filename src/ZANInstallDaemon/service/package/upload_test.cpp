#include "service/package/upload.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/progressCodes.h"
#include "service/testing/uploadTestUtil.h"

namespace zan::service {
namespace {

using zan::test::ReadFile;
using namespace zan::service::testing;

// --- the component: the chooser's sinks and the request's form --------------------------------

// The upload as the install service holds it, over a temporary /mnt/core that is mounted.
class PackageUploadTest : public ChunkedUploadsTest {
 protected:
  PackageUploadTest() {
    env_.AddPath(core());
    env_.On("mountpoint: " + core(), {"yes", {}, {}});
  }

  // The form of one request as the handler hands it on; `numbersFirst` as the page sends it,
  // otherwise the form holds the part (its numbers came after it).
  Status Post(std::optional<std::int64_t> index, std::int64_t chunks, const std::string& bytes,
              bool numbersFirst = true) {
    api::UploadForm form;
    minGin::Values fields;
    if (chunks != 0 || index) {
      form.chunks = std::to_string(chunks);
      fields.emplace_back("chunks", form.chunks);
    }
    if (index) {
      form.chunk = std::to_string(*index);
      fields.emplace_back("chunk", form.chunk);
    }
    std::shared_ptr<minGin::PartSink> sink;
    if (numbersFirst) sink = upload_.Sinks()(fields, "file", "pkg.ins", {});
    if (sink != nullptr) {
      sink->Write(bytes);
      sink->Close();
      form.file = api::PlacedPart{sink};
    } else {
      form.file = std::make_shared<const FormPart>(Upload(bytes));
    }
    return upload_.Receive(form);
  }
  // The record's line of the upload's failure.
  static std::string Failed(const std::string& what) {
    return "error: " + std::to_string(model::status::kObtainFailed) + " " + what;
  }
  std::vector<std::string> Record() const {
    std::vector<std::string> lines;
    for (const std::string& line : journal_.Lines()) {
      if (line.starts_with("status: ") || line.starts_with("percent: ") ||
          line.starts_with("error: "))
        lines.push_back(line);
    }
    return lines;
  }

  testing::RecordingProgress progress_{journal_};
  PackageUpload upload_{env_, progress_, Hooks(), UploadPlaces{core(), "system.ins"}, Timing()};
};

TEST_F(PackageUploadTest, ChunksAndAWholePackageReportTheirSteps) {
  for (const bool numbersFirst : {true, false}) {
    SCOPED_TRACE(numbersFirst);
    journal_.Clear();
    ASSERT_TRUE(Post(0, 2, kA, numbersFirst).has_value());
    ASSERT_TRUE(Post(1, 2, kD, numbersFirst).has_value());
    EXPECT_TRUE(ReadFile(target()) == kA + kD);
    EXPECT_EQ(Record(), (std::vector<std::string>{"status: 2", "percent: 20"}));
  }
  journal_.Clear();
  ASSERT_TRUE(Post(std::nullopt, 0, kB).has_value());
  EXPECT_TRUE(ReadFile(target()) == kB);
  EXPECT_EQ(Record(), std::vector<std::string>{"status: 2"});
  EXPECT_EQ(completions_, 2);
}

TEST_F(PackageUploadTest, ARefusedPartAnswersWhatWasDecidedWhenItBegan) {
  busy_ = true;
  api::UploadForm form{"2", "0", {}};
  auto sink = upload_.Sinks()({{"chunks", "2"}, {"chunk", "0"}}, "file", "pkg.ins", {});
  ASSERT_NE(sink, nullptr);
  sink->Write(kA);
  sink->Close();
  form.file = api::PlacedPart{sink};
  // The run has ended by the time the body is in: the part was refused all the same, and
  // nothing of it was written.
  busy_ = false;
  auto r = upload_.Receive(form);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "upload refused: an installation or disk preparation is in progress");
  EXPECT_TRUE(Record().empty());
  EXPECT_FALSE(std::filesystem::exists(part()));
}

TEST_F(PackageUploadTest, ACoreThatIsNotMountedIsRecordedAsTheUploadsFailure) {
  env_.On("mountpoint: " + core(), {"no", {}, {}});
  for (const bool numbersFirst : {true, false}) {
    SCOPED_TRACE(numbersFirst);
    journal_.Clear();
    auto r = Post(0, 2, kA, numbersFirst);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "no core array mounted on /mnt/core: prepare the disks first");
    const std::string text = "no core array mounted on /mnt/core: prepare the disks first";
    EXPECT_EQ(Record().back(), Failed(text + " | " + text));
    EXPECT_TRUE(journal_.Starting("openat: ").empty());
  }
}

TEST_F(PackageUploadTest, APackageLargerThanTheFreeSpaceIsTheUploadsFailure) {
  env_.On("statvfs: " + core(), {"1000000", {}, {}});
  auto r = Post(0, 4, kA);
  ASSERT_FALSE(r.has_value());
  const std::string text =
      "upload refused: the package is larger than the free space of the system disk: "
      "1200000 bytes, 1000000 bytes free";
  EXPECT_EQ(r.error().message(), text);
  EXPECT_EQ(Record(), (std::vector<std::string>{"status: 2", Failed(text + " | " + text)}));
  EXPECT_TRUE(journal_.Starting("pwrite: ").empty());
  EXPECT_FALSE(std::filesystem::exists(part()));
}

TEST_F(PackageUploadTest, APartTheUploadDidNotPlaceIsRefused) {
  struct Elsewhere final : minGin::PartSink {
    void Write(std::string_view) override {}
    void Close() override {}
  };
  api::UploadForm form{"2", "0", api::PlacedPart{std::make_shared<Elsewhere>()}};
  auto r = upload_.Receive(form);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "file parse error");
  EXPECT_FALSE(std::filesystem::exists(part()));
}

TEST_F(PackageUploadTest, AFormWithoutItsFileIsRefusedUnderARunAndRecordedOtherwise) {
  api::UploadForm form{"", "", Error("http: no such file")};
  busy_ = true;
  auto r = upload_.Receive(form);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "upload refused: an installation or disk preparation is in progress");
  EXPECT_TRUE(Record().empty());
  busy_ = false;
  r = upload_.Receive(form);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "file parse error");
  EXPECT_EQ(Record(), (std::vector<std::string>{"status: 2",
                                                Failed("file parse error | http: no such file")}));
}

}  // namespace
}  // namespace zan::service
