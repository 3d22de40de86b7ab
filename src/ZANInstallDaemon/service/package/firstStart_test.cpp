#include "service/package/firstStart.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/support.h"
#include "utils/utils/utils.h"

namespace zan::service {
namespace {

using zan::test::TempDir;

// The machine's own Env: these cases write only below a temporary directory.
TEST(LanguageFileTest, CodesWithoutTheirOwnFileGetEnglish) {
  TempDir root;
  root.Write("en-us/lang.lang", "a=1\n");
  root.Write("zh-cn/lang.lang", "a=2\n");
  root.Write("zh/lang.lang", "a=3\n");
  const std::string english = root / "en-us/lang.lang";
  const struct {
    std::string code, file;
  } cases[] = {
      {"zh-cn", root / "zh-cn/lang.lang"},
      {"en-us", english},
      {"fr-fr", english},
      {"", english},
      {"..", english},
      {"../en-us", english},
      {"zh-cn/..", english},
      {"/zh-cn", english},
      // Cut at the NUL the path would name zh's file: the code is treated as one without a file.
      {std::string("zh\0/../zh-cn", 12), english},
      {std::string("zh\0", 3), english},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LanguageFile(MachineEnv(), root.path(), c.code), c.file) << c.code;
}

std::string ReadOr(const std::string& path, const std::string& missing = "<missing>") {
  auto content = utils::ReadContent(path);
  return content ? *content : missing;
}

TEST(FirstStartMarkersTest, FilesAsTheFlagAndLanguageSay) {
  const struct {
    bool autoInstall;
    bool etcBase;  // the installed tree has etc/base
    std::string lang;
    std::string autoFile, langFile;
  } cases[] = {
      {true, true, "zh-cn", "", "zh-cn"},
      {false, true, "fr-fr", "<missing>", "fr-fr"},
      {false, true, "", "<missing>", ""},
      {true, false, "zh-cn", "", "<missing>"},  // no etc/base: the language is skipped
  };
  for (const auto& c : cases) {
    TempDir core;
    if (c.etcBase) core.Mkdir("etc/base");
    core.Write(".eraseAcl", "old content");
    ASSERT_TRUE(WriteFirstStartMarkers(MachineEnv(), core.path(), c.autoInstall, c.lang)) << c.lang;
    EXPECT_EQ(ReadOr(core / ".autoInstall"), c.autoFile);
    EXPECT_EQ(ReadOr(core / "etc/base/.systemlang"), c.langFile);
    EXPECT_EQ(ReadOr(core / ".eraseAcl"), "");  // truncated
  }
}

TEST(FirstStartMarkersTest, FailuresOfTheTwoMarkersAreReturned) {
  TempDir core;
  const std::string missing = core / "gone";
  auto marked = WriteFirstStartMarkers(MachineEnv(), missing, true, "x");
  ASSERT_FALSE(marked);
  EXPECT_EQ(marked.error().message(),
            "open " + missing + "/.autoInstall: no such file or directory");

  marked = WriteFirstStartMarkers(MachineEnv(), missing, false, "x");
  ASSERT_FALSE(marked);
  EXPECT_EQ(marked.error().message(), "open " + missing + "/.eraseAcl: no such file or directory");
}

}  // namespace
}  // namespace zan::service
