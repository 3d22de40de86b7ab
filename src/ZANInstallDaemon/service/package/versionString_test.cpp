#include "service/package/versionString.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "service/testing/fakeEnv.h"

namespace zan::service {
namespace {

using testing::FakeEnv;
using testing::Journal;
using testing::Reply;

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

// The string from what the machine answers: the CPU model, the BIOS version (the system version
// for a firmware that reports 5.26), the system part of /www/version.
TEST(VersionStringTest, FromTheMachinesAnswers) {
  const std::string bios = "shell: dmidecode -s bios-version";
  const std::string system = "shell: dmidecode -s system-version";
  const struct {
    const char* name;
    std::function<void(FakeEnv&)> setUp;
    std::string version;
    bool asksSystemVersion;
  } cases[] = {
      {"BIOS version",
       [&](FakeEnv& e) {
         e.On(bios, Reply{" 1.2\n", {}, {}});
       },
       "E-2236_1.2_7.0.1", false},
      {"replaced firmware",
       [&](FakeEnv& e) {
         e.On(bios, Reply{"5.26\n", {}, {}});
         e.On(system, Reply{"S2\n", {}, {}});
       },
       "E-2236_S2_7.0.1", true},
      {"replaced firmware, no system version",
       [&](FakeEnv& e) {
         e.On(bios, Reply{"5.26\n", {}, {}});
         e.FailOn(system, "exit status 1", "partial");
       },
       "E-2236_partial_7.0.1", true},
      {"no BIOS version", [&](FakeEnv& e) { e.FailOn(bios, "exit status 1", "1.2"); }, "", false},
      {"no version file",
       [&](FakeEnv& e) {
         e.On(bios, Reply{"1.2", {}, {}});
         e.SetReads("/www/version", {Fail(Error("open /www/version: no such file"))});
       },
       "E-2236_1.2_", false},
  };
  for (const auto& c : cases) {
    Journal journal;
    FakeEnv env(journal);
    SetCpuModel(env, "Intel(R) Xeon(R) E-2236 CPU @ 3.40GHz");
    env.SetReads("/www/version", {std::string("ZAN_7.0.1")});
    c.setUp(env);
    EXPECT_EQ(VersionString(env), c.version) << c.name;
    EXPECT_EQ(journal.Has(system), c.asksSystemVersion) << c.name;
  }
}

}  // namespace
}  // namespace zan::service
