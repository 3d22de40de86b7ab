#include "utils/zanStatus/ZANStatus.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/support.h"

namespace zan::zanStatus {
namespace {

namespace fs = std::filesystem;

class StateFileTest : public ::testing::Test {
 protected:
  std::string ReadRaw() const { return test::ReadFile(path_); }

  test::TempDir dir_;
  const std::string path_ = dir_ / "stateFile";
};

TEST_F(StateFileTest, WritesExactlyThePhaseAndReadsItBack) {
  std::ostringstream out;
  SetStateAt(path_, "Md8 and Md9 Add", out);
  // The second phase is shorter on purpose: without truncation the file would read "End and Md9
  // Add".
  SetStateAt(path_, "End", out);
  EXPECT_EQ(ReadRaw(), "End");
  EXPECT_EQ(out.str(), "写入 Md8 and Md9 Add\n写入 End\n");
  auto status = GetStatusAt(path_);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, "End");
  // The file is created with 0644, which reaches the disk unchanged under a usual umask such as
  // 022.
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

TEST_F(StateFileTest, SurroundingWhiteSpaceWrittenByOthersIsRemoved) {
  std::ofstream(path_) << "  InstallZAN \n";
  EXPECT_EQ(GetStatusAt(path_).value(), "InstallZAN");
}

TEST_F(StateFileTest, MissingFileIsTheOpenError) {
  auto status = GetStatusAt(path_);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "open " + path_ + ": no such file or directory");
}

TEST_F(StateFileTest, MissingDirectoryPrintsEveryFailureAndReturns) {
  const std::string missing = dir_ / "nodir/stateFile";
  std::ostringstream out;
  SetStateAt(missing, "End", out);
  // A failed open does not end the call. The phase line still follows, and the write without a
  // descriptor then reports EINVAL.
  EXPECT_EQ(out.str(), "打开错误\nopen " + missing +
                           ": no such file or directory\n写入 End\n错误\ninvalid argument\n");
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(StateFileTest, ConcurrentWritersNeverMixTwoPhases) {
  const std::vector<std::string> phases = {"Disk operations are prohibited", "Rm", "DownloadZAN",
                                           "InstallBootImage"};
  std::vector<std::thread> threads;
  for (const auto& phase : phases) {
    threads.emplace_back([&, phase] {
      std::ostringstream out;
      for (int i = 0; i < 200; ++i) {
        if (phase == "InstallBootImage") {
          SetStateSilentAt(path_, phase);
        } else {
          SetStateAt(path_, phase, out);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Which phase wins is open, but it must be a whole one. Without the shared lock, "Rm" written
  // over "DownloadZAN" could leave "RmwnloadZAN".
  EXPECT_NE(std::find(phases.begin(), phases.end(), ReadRaw()), phases.end()) << ReadRaw();
}

}  // namespace
}  // namespace zan::zanStatus
