#include "service/package/uploadForm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace zan::service {
namespace {

using ::testing::HasSubstr;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(FormNumberTest, SignedDecimalOrZero) {
  const struct {
    std::string text;
    std::int64_t value;
  } cases[] = {
      {"0", 0},
      {"41", 41},
      {"007", 7},
      {"+5", 5},
      {"-3", -3},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", 0},  // beyond 64 bits
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"+-1", 0},
      {" 1", 0},
      {"1 ", 0},
      {"1.0", 0},
      {"0x10", 0},
      {"1_000", 0},
      {std::string("1\0", 2), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(FormNumber(c.text), c.value) << '"' << c.text << '"';
}

TEST(UploadPercentTest, TwentyPlusAThirdOfTheShare) {
  const struct {
    std::int64_t chunk, chunks, percent;
  } cases[] = {
      {0, 10, 20},
      {1, 10, 23},
      {2, 10, 26},
      {3, 10, 30},
      {4, 10, 33},
      {5, 10, 36},
      {6, 10, 40},
      {7, 10, 43},
      {8, 10, 46},
      {39, 41, 51},
      {1, 3, 31},    // 100/3 = 33, 33/3 = 11
      {20, 10, 86},  // an index past the count is not checked
      {-1, 10, 17},  // (-100/10)/3 truncates towards zero
      {5, -1, -146},
      // Client numbers past 64 bits wrap as two's complement instead of being undefined.
      {kMax, 10, 17},                                     // kMax * 100 wraps to -100
      {kMin, -1, 20},                                     // kMin * 100 wraps to 0
      {std::int64_t{1} << 61, -1, -3074457345618258582},  // kMin / -1 wraps to kMin
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UploadPercent(c.chunk, c.chunks), c.percent) << c.chunk << " of " << c.chunks;
  }
}

TEST(PartFileNameTest, TheNamePlusPartUnlessADotFileOrEmpty) {
  const struct {
    std::string client, part;  // "" for a refused name
  } cases[] = {
      {"pkg.ins", "pkg.ins.part"},
      {"pkg", "pkg.part"},
      {"a..b", "a..b.part"},
      {"", ""},  // the form reader's name for one that ended in a slash ("a/", "/")
      {".", ""},
      {"..", ""},
      {"..pkg", ""},
      {".hidden", ""},
      {"..\\..\\windows\\evil", ""},
      {"a/b", ""},  // never given by the form reader, never joined
      {std::string("pkg\0.ins", 8), ""},
  };
  for (const auto& c : cases) {
    auto got = PartFileName(c.client);
    if (c.part.empty()) {
      ASSERT_FALSE(got.has_value()) << c.client;
      EXPECT_THAT(got.error().message(), HasSubstr("unusable file name"));
      EXPECT_EQ(got.error().message().find('\0'), std::string::npos);
    } else {
      ASSERT_TRUE(got.has_value()) << c.client;
      EXPECT_EQ(*got, c.part);
    }
  }
}

}  // namespace
}  // namespace zan::service
