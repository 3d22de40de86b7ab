#include "service/package/installService.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "testing/support.h"
#include "utils/utils/utils.h"

namespace zan::service {
namespace {

using zan::test::TempDir;

TEST(ReleaseInfoURLTest, PathAndQuery) {
  EXPECT_EQ(ReleaseInfoURL("rel.test", "6.1.0%2B1", "Intel%28R%29"),
            "http://rel.test/zan7.php?k=6.1.0%2B1&c=Intel%28R%29&v=zan7");
}

TEST(VersionWordTest, WordPositionRules) {
  const struct {
    std::string model, word;
  } cases[] = {
      {"Intel(R) Xeon(R) E-2224G CPU", "E-2224G"},
      {"Intel(R) Xeon(R) E-2236 CPU", "E-2236"},
      {"Intel(R) Celeron(R) N5105", "N5105"},
      // "E-2224G" takes the third word wherever the model name puts it.
      {"Xeon E-2224G", "E-2224G"},  // no third word: the last one
      {"A B C E-2224G D", "C"},
      {"E-2288G Xeon", "E-2288G"},  // E-22: the last word but one
      {"E-2276", "E-2276"},         // one word, no word before the last: the last
      {"Intel(R)  N100", "N100"},   // two blanks make an empty word, not a shift
      {"Intel(R) N5105 ", ""},      // a trailing blank makes the last word empty
      {"Intel(R) Pentium(R) Gold Processor", "Intel(R)_Pentium(R)_Gold"},
      {"Genuine Processor", "Genuine_Processor"},  // fewer than three words: all of them
      {"Processor", "Processor"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(VersionWord(c.model), c.word) << c.model;
}

TEST(SystemPartTest, SplitAtUnderscore) {
  const struct {
    std::string content, part;
  } cases[] = {
      {"ZAN_7.0.1", "7.0.1"}, {"ZAN_7.0.1\n", "7.0.1\n"},  // not trimmed
      {"7.0.1", "7.0.1"},     {"a_b_c", "a_b_c"},         {"_", ""}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SystemPart(c.content), c.part) << c.content;
}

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
  for (const auto& c : cases) EXPECT_EQ(LanguageFile(root.path(), c.code), c.file) << c.code;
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
    ASSERT_TRUE(WriteFirstStartMarkers(core.path(), c.autoInstall, c.lang)) << c.lang;
    EXPECT_EQ(ReadOr(core / ".autoInstall"), c.autoFile);
    EXPECT_EQ(ReadOr(core / "etc/base/.systemlang"), c.langFile);
    EXPECT_EQ(ReadOr(core / ".eraseAcl"), "");  // truncated
  }
}

TEST(FirstStartMarkersTest, FailuresOfTheTwoMarkersAreReturned) {
  TempDir core;
  const std::string missing = core / "gone";
  auto marked = WriteFirstStartMarkers(missing, true, "x");
  ASSERT_FALSE(marked);
  EXPECT_EQ(marked.error().message(),
            "open " + missing + "/.autoInstall: no such file or directory");

  marked = WriteFirstStartMarkers(missing, false, "x");
  ASSERT_FALSE(marked);
  EXPECT_EQ(marked.error().message(), "open " + missing + "/.eraseAcl: no such file or directory");
}

}  // namespace
}  // namespace zan::service
