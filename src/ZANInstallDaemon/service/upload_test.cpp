#include "service/upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "testSupport/testSupport.h"

namespace zan::service {
namespace {

using ::testing::HasSubstr;
using zan::test::ReadFile;
using zan::test::TempDir;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::string_view kBoundary = "uploadTestBoundary";
// Parts up to this size stay in memory; larger ones spill into the directory as on the route.
constexpr std::int64_t kMemory = 8 << 10;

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

TEST(IsLastChunkTest, IndexOneBelowTheCount) {
  EXPECT_TRUE(IsLastChunk(0, 1));
  EXPECT_TRUE(IsLastChunk(9, 10));
  EXPECT_TRUE(IsLastChunk(-2, -1));
  EXPECT_TRUE(IsLastChunk(kMax - 1, kMax));
  EXPECT_FALSE(IsLastChunk(8, 10));
  EXPECT_FALSE(IsLastChunk(10, 10));  // chunk >= chunks never triggers the installation
  EXPECT_FALSE(IsLastChunk(kMax, kMin));
  EXPECT_FALSE(IsLastChunk(kMin, kMin));
}

TEST(PartFileNameTest, LastComponentPlusPart) {
  const struct {
    std::string client, part;  // "" for a refused name
  } cases[] = {
      {"pkg.ins", "pkg.ins.part"},
      {"a/b/pkg.ins", "pkg.ins.part"},
      {"../../etc/passwd", "passwd.part"},
      {"..pkg", "..pkg.part"},
      {"", ""},
      {"a/", ""},
      {".", ""},
      {"..", ""},
      {"a/..", ""},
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

mode_t Umask() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// /mnt/core in a temporary directory: the uploaded parts spill into it as on the route.
class UploadTest : public ::testing::Test {
 protected:
  std::string core() const { return dir_.path(); }
  std::string target() const { return dir_ / "system.ins"; }
  std::string part() const { return dir_ / "pkg.ins.part"; }

  // The uploaded file part holding `content`, its form kept alive with the test.
  const minGin::FileHeader& Upload(const std::string& content) {
    const std::string body = "--" + std::string(kBoundary) +
                             "\r\nContent-Disposition: form-data; name=\"file\"; "
                             "filename=\"pkg.ins\"\r\n\r\n" +
                             content + "\r\n--" + std::string(kBoundary) + "--\r\n";
    auto form = minGin::FormReader::Parse(body, std::string(kBoundary),
                                          minGin::FormLimits{kMemory, core()});
    EXPECT_FALSE(form.err.has_value()) << form.err->message();
    forms_.push_back(form.value);
    return *form.value->File("file");
  }

  // Names in the directory that are not the test's own files.
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(core())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("multipart-")) names.push_back(name);
    }
    return names;
  }

  TempDir dir_;
  ChunkLedger ledger_;
  std::vector<std::shared_ptr<minGin::MultipartForm>> forms_;
};

// A chunk's bytes: `size` copies of its letter; small ones stay in memory, large ones spill.
std::string Bytes(char letter, std::size_t size) { return std::string(size, letter); }

TEST_F(UploadTest, ChunksAreAppendedAndTheSameChunkSentAgainReplacesItsCopy) {
  constexpr std::size_t kSmall = 100, kLarge = 20000;
  struct Sent {
    std::int64_t index;
    std::string bytes;
  };
  const std::string a = Bytes('a', kLarge), b = Bytes('b', kSmall), B = Bytes('B', kLarge),
                    c = Bytes('c', kLarge), d = Bytes('d', kSmall);
  const struct {
    const char* what;
    std::vector<Sent> sent;
    std::string part;
  } cases[] = {
      {"in order", {{0, a}, {1, b}, {2, c}}, a + b + c},
      {"a middle chunk sent again", {{0, a}, {1, b}, {1, B}, {2, c}}, a + B + c},
      {"the same chunk three times", {{0, a}, {1, B}, {1, b}, {1, B}}, a + B},
      {"a large chunk replaced by a small one", {{0, a}, {1, B}, {1, b}, {2, d}}, a + b + d},
      {"chunk 0 sent again restarts", {{0, a}, {0, b}}, b},
      {"a small chunk 0 sent again", {{0, d}, {0, d}, {1, c}}, d + c},
      {"a gap is not noticed", {{0, a}, {1, b}, {3, d}}, a + b + d},
      {"an earlier index is appended", {{0, a}, {1, b}, {2, c}, {1, d}}, a + b + c + d},
      {"a repeat of an earlier chunk is appended", {{0, a}, {1, b}, {2, c}, {1, b}}, a + b + c + b},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    ledger_ = ChunkLedger();
    (void)::unlink(part().c_str());
    for (const Sent& s : row.sent) {
      auto r = AppendChunk(Upload(s.bytes), part(), s.index, target(), ledger_);
      ASSERT_TRUE(r.has_value()) << r.error().message << ": " << r.error().error.message();
    }
    EXPECT_TRUE(ReadFile(part()) == row.part) << ReadFile(part()).size();
    forms_.clear();
    EXPECT_TRUE(TempFiles().empty());
  }
}

TEST_F(UploadTest, ChunkZeroStartsANewPartFileWithItsModeAndRemovesThePackage) {
  const std::string old = dir_.Write("system.ins", "old package");
  dir_.Write("pkg.ins.part", "left by an abandoned upload");
  for (const std::size_t size : {std::size_t{10}, std::size_t{20000}}) {  // copied, renamed
    SCOPED_TRACE(size);
    ASSERT_TRUE(AppendChunk(Upload(Bytes('x', size)), part(), 0, target(), ledger_).has_value());
    EXPECT_TRUE(ReadFile(part()) == Bytes('x', size));
    EXPECT_EQ(ModeOf(part()), 0744 & ~Umask());
    EXPECT_FALSE(std::filesystem::exists(target()));
    ::unlink(part().c_str());
  }
}

TEST_F(UploadTest, ARepeatDoesNotTruncateAFileThatReplacedThePartFile) {
  const std::string first = Bytes('a', 20000), second = Bytes('b', 20000);
  ASSERT_TRUE(AppendChunk(Upload(first), part(), 0, target(), ledger_).has_value());
  ASSERT_TRUE(AppendChunk(Upload(second), part(), 1, target(), ledger_).has_value());
  // Someone else emptied /mnt/core and a new file of the name began.
  ::unlink(part().c_str());
  dir_.Write("pkg.ins.part", "new");
  ASSERT_TRUE(AppendChunk(Upload(second), part(), 1, target(), ledger_).has_value());
  EXPECT_TRUE(ReadFile(part()) == "new" + second);
}

TEST_F(UploadTest, OnlyChunkZeroCreatesThePartFile) {
  // The part file is gone (a restart emptied /mnt/core, a failed chunk removed it): the chunks
  // after it are refused rather than made into a package without its beginning.
  for (const std::int64_t index : {1, 2, -1}) {
    SCOPED_TRACE(index);
    auto r = AppendChunk(Upload(Bytes('b', 20000)), part(), index, target(), ledger_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "open " + part() + " error");
    EXPECT_EQ(r.error().error.message(), "open " + part() + ": no such file or directory");
    EXPECT_FALSE(std::filesystem::exists(part()));
  }
  forms_.clear();
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(UploadTest, APartFileThatCannotBeOpenedIsReportedWithItsPath) {
  std::filesystem::create_directory(part());
  auto r = AppendChunk(Upload("x"), part(), 1, target(), ledger_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "open " + part() + " error");
  EXPECT_EQ(r.error().error.message(), "open " + part() + ": is a directory");
  EXPECT_TRUE(std::filesystem::is_directory(part()));
}

TEST_F(UploadTest, AChunkThatCannotBeReadRemovesThePartFile) {
  for (const std::int64_t index : {0, 1}) {  // renamed at chunk 0, copied after
    SCOPED_TRACE(index);
    ASSERT_TRUE(AppendChunk(Upload("first"), part(), 0, target(), ledger_).has_value());
    const minGin::FileHeader& file = Upload(Bytes('y', 20000));
    for (const std::string& name : TempFiles()) ::unlink((dir_ / name).c_str());
    auto r = AppendChunk(file, part(), index, target(), ledger_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "copy " + part() + " error");
    EXPECT_THAT(r.error().error.message(), HasSubstr(core() + "/multipart-"));
    EXPECT_THAT(r.error().error.message(), HasSubstr("no such file or directory"));
    EXPECT_FALSE(std::filesystem::exists(part()));
  }
}

TEST_F(UploadTest, AWholePackageBecomesTheTargetWithTheModeOfASavedFile) {
  for (const std::size_t size : {std::size_t{10}, std::size_t{20000}}) {  // copied, renamed
    SCOPED_TRACE(size);
    dir_.Write("system.ins", "an older and longer package");
    ASSERT_TRUE(SaveWholePackage(Upload(Bytes('p', size)), target()).has_value());
    EXPECT_TRUE(ReadFile(target()) == Bytes('p', size));
    EXPECT_EQ(ModeOf(target()), 0666 & ~Umask());
    EXPECT_TRUE(TempFiles().empty());
  }
}

TEST_F(UploadTest, AWholePackageThatCannotBeSavedLeavesNoTarget) {
  const std::string missing = dir_ / "gone/system.ins";
  auto r = SaveWholePackage(Upload(Bytes('p', 20000)), missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "no valid path found");
  EXPECT_EQ(r.error().error.message(), "open " + missing + ": no such file or directory");

  // The part vanished before it could be renamed: the target made for it goes again.
  const minGin::FileHeader& file = Upload(Bytes('p', 20000));
  for (const std::string& name : TempFiles()) ::unlink((dir_ / name).c_str());
  dir_.Write("system.ins", "old");
  r = SaveWholePackage(file, target());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "no valid path found");
  EXPECT_FALSE(std::filesystem::exists(target()));
}

}  // namespace
}  // namespace zan::service
