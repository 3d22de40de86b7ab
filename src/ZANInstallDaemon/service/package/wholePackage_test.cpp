#include "service/package/wholePackage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "service/testing/uploadTestUtil.h"

namespace zan::service {
namespace {

using zan::test::ReadFile;
using namespace zan::service::testing;

TEST_F(UploadTest, AWholePackageBecomesTheTargetWithTheModeOfASavedFile) {
  for (const std::size_t size : {std::size_t{10}, std::size_t{20000}}) {  // copied, renamed
    SCOPED_TRACE(size);
    dir_.Write("system.ins", "an older and longer package");
    ASSERT_TRUE(SaveWholePackage(env_, FormPart(Upload(Bytes('p', size))), target()).has_value());
    EXPECT_TRUE(ReadFile(target()) == Bytes('p', size));
    EXPECT_EQ(ModeOf(target()), 0666 & ~Umask());
    EXPECT_TRUE(TempFiles().empty());
  }
  // A link in the package's place is replaced, its target left alone.
  const std::string page = dir_.Write("www/index.html", "page");
  ::unlink(target().c_str());
  dir_.Symlink(page, "system.ins");
  ASSERT_TRUE(SaveWholePackage(env_, FormPart(Upload(Bytes('p', 10))), target()).has_value());
  EXPECT_FALSE(std::filesystem::is_symlink(target()));
  EXPECT_EQ(ReadFile(page), "page");
}

TEST_F(UploadTest, AWholePackageThatCannotBeSavedLeavesNoTarget) {
  const std::string missing = dir_ / "gone/system.ins";
  auto r = SaveWholePackage(env_, FormPart(Upload(Bytes('p', 20000))), missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "no valid path found");
  EXPECT_EQ(r.error().error.message(), "open " + missing + ": no such file or directory");

  // The part vanished before it could be renamed: the target made for it goes again.
  const minGin::FileHeader& file = Upload(Bytes('p', 20000));
  for (const std::string& name : TempFiles()) ::unlink((dir_ / name).c_str());
  dir_.Write("system.ins", "old");
  r = SaveWholePackage(env_, FormPart(file), target());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "no valid path found");
  EXPECT_FALSE(std::filesystem::exists(target()));
}

}  // namespace
}  // namespace zan::service
