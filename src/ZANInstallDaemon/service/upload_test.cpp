#include "service/upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <thread>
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

TEST(IsMountPointTest, AMountedRootOnlyNotADirectoryOfIt) {
  TempDir dir;
  EXPECT_TRUE(IsMountPoint("/"));
  EXPECT_TRUE(IsMountPoint("/proc"));
  EXPECT_FALSE(IsMountPoint(dir.Mkdir("core")));
  EXPECT_FALSE(IsMountPoint(dir / "missing"));
  EXPECT_FALSE(IsMountPoint(dir.Symlink("/proc", "link")));  // a link is not followed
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
  std::vector<std::shared_ptr<minGin::MultipartForm>> forms_;
};

// A chunk's bytes: `size` copies of its letter.
std::string Bytes(char letter, std::size_t size) { return std::string(size, letter); }

// The chunked uploads over a temporary /mnt/core, with a short wait for a missing chunk 0.
class ChunkedUploadsTest : public UploadTest {
 protected:
  static constexpr std::chrono::milliseconds kWait{100};
  ChunkedUploads uploads_{core(), "system.ins", kWait, [this] { ++completions_; }};
  std::atomic<int> completions_{0};

  using Outcome = Result<ChunkEnd, UploadFailure>;

  // Chunk `index` of `chunks` sent whole, fed in pieces as the form reader feeds a sink.
  Outcome Send(std::int64_t index, std::int64_t chunks, const std::string& bytes,
               const std::string& name = "pkg.ins.part") {
    auto w = uploads_.Begin(name, index, chunks);
    if (!w) return Fail(w.error());
    Feed(**w, bytes);
    return uploads_.End(**w);
  }
  static void Feed(ChunkWriter& w, const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size(); at += 100000)
      w.Write(std::string_view(bytes).substr(at, 100000));
    w.Close();
  }
};

// Chunks of 300,000 bytes (more than the write buffer), the last one shorter.
const std::string kA = Bytes('a', 300000), kB = Bytes('b', 300000), kC = Bytes('c', 300000),
                  kD = Bytes('d', 1000);

TEST_F(ChunkedUploadsTest, ChunksArePlacedByIndexAndThePackageIsMadeOnceWhenAllAreIn) {
  struct Sent {
    std::int64_t index;
    std::string bytes;
  };
  const std::string a2 = Bytes('A', 300000);
  const struct {
    const char* what;
    std::vector<Sent> sent;
  } cases[] = {
      {"in order", {{0, kA}, {1, kB}, {2, kC}, {3, kD}}},
      {"out of order after chunk 0", {{0, kA}, {3, kD}, {1, kB}, {2, kC}}},
      {"a middle chunk sent again", {{0, kA}, {2, kC}, {2, kC}, {1, kB}, {3, kD}}},
      {"chunk 0 sent again begins anew", {{0, a2}, {1, kB}, {0, kA}, {1, kB}, {2, kC}, {3, kD}}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    completions_ = 0;
    for (std::size_t i = 0; i < row.sent.size(); ++i) {
      const Sent& s = row.sent[i];
      auto r = Send(s.index, 4, s.bytes);
      ASSERT_TRUE(r.has_value()) << r.error().message << ": " << r.error().error.message();
      EXPECT_EQ(*r, i + 1 == row.sent.size() ? ChunkEnd::kComplete : ChunkEnd::kStored) << i;
    }
    EXPECT_EQ(completions_, 1);
    EXPECT_TRUE(ReadFile(target()) == kA + kB + kC + kD);
    EXPECT_FALSE(std::filesystem::exists(part()));
    EXPECT_EQ(ModeOf(target()), 0744 & ~Umask());
  }
}

TEST_F(ChunkedUploadsTest, AGapInstallsNothing) {
  ASSERT_EQ(Send(0, 3, kA), ChunkEnd::kStored);
  ASSERT_EQ(Send(2, 3, kD), ChunkEnd::kStored);
  EXPECT_EQ(completions_, 0);
  EXPECT_FALSE(std::filesystem::exists(target()));
  ASSERT_EQ(Send(1, 3, kB), ChunkEnd::kComplete);
  EXPECT_TRUE(ReadFile(target()) == kA + kB + kD);
}

TEST_F(ChunkedUploadsTest, ChunksSentSideBySideWaitForChunkZeroAndLandInTheirPlaces) {
  auto zero = uploads_.Begin("pkg.ins.part", 0, 3);
  ASSERT_TRUE(zero.has_value());
  // Chunks 2 and 1 start while chunk 0 is still on its way, longer than the wait for a chunk 0
  // that never started: they wait for its length.
  std::vector<std::thread> others;
  std::vector<Outcome> ends(3, Outcome(ChunkEnd::kStale));
  for (const std::int64_t i : {2, 1}) {
    others.emplace_back(
        [&, i] { ends[static_cast<std::size_t>(i)] = Send(i, 3, i == 1 ? kB : kD); });
  }
  std::this_thread::sleep_for(3 * kWait);
  (*zero)->Write(kA);
  (*zero)->Close();
  ends[0] = uploads_.End(**zero);
  for (auto& t : others) t.join();
  for (const Outcome& e : ends) ASSERT_TRUE(e.has_value()) << e.error().error.message();
  EXPECT_EQ(std::count_if(ends.begin(), ends.end(),
                          [](const Outcome& e) { return e == ChunkEnd::kComplete; }),
            1);
  EXPECT_EQ(completions_, 1);
  EXPECT_TRUE(ReadFile(target()) == kA + kB + kD);
}

TEST_F(ChunkedUploadsTest, TheCompletedUploadsChunkSentAgainChangesNothing) {
  for (const std::int64_t chunks : {1, 3}) {
    SCOPED_TRACE(chunks);
    completions_ = 0;
    const std::vector<std::string> sent =
        chunks == 1 ? std::vector<std::string>{kD} : std::vector<std::string>{kA, kB, kD};
    for (std::int64_t i = 0; i < chunks; ++i) ASSERT_TRUE(Send(i, chunks, sent[i]).has_value());
    ASSERT_EQ(completions_, 1);
    const std::string package = ReadFile(target());
    EXPECT_EQ(Send(chunks - 1, chunks, kD), ChunkEnd::kResent);
    EXPECT_EQ(completions_, 1);
    EXPECT_TRUE(ReadFile(target()) == package);
    EXPECT_FALSE(std::filesystem::exists(part()));
    // With another length it is no resend: the part file it names is gone.
    auto other = Send(chunks - 1, chunks, kD + "x");
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().message, "open " + part() + " error");
    EXPECT_EQ(other.error().error.message(), "open " + part() + ": no such file or directory");
    EXPECT_TRUE(ReadFile(target()) == package);
    // That upload is forgotten then: the same chunk again is no resend either, but a chunk 0
    // begins a new upload.
    auto again = Send(chunks - 1, chunks, kD);
    if (chunks == 1) {
      EXPECT_EQ(again, ChunkEnd::kComplete);
      EXPECT_EQ(completions_, 2);
    } else {
      EXPECT_FALSE(again.has_value());
      EXPECT_EQ(completions_, 1);
    }
  }
}

TEST_F(ChunkedUploadsTest, AContradictingChunkEndsTheUploadAndRemovesThePartFile) {
  const struct {
    const char* what;
    std::int64_t index, chunks;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"a middle chunk of another length", 1, 3, kD,
       "chunk 1 of 3 holds 1000 bytes, the upload's chunks 300000"},
      {"a last chunk longer than chunk 0", 2, 3, kA + "x",
       "chunk 2 of 3 holds 300001 bytes, the upload's chunks 300000"},
      {"an empty last chunk", 2, 3, "", "chunk 2 of 3 holds 0 bytes, the upload's chunks 300000"},
      {"another count", 1, 4, kB, "chunk 1 of 4: the upload has 3"},
      {"an index past the count", 3, 3, kB,
       "chunk 3 of 3: not a chunk of an upload of at most 65536 chunks"},
      {"a negative index", -1, 3, kB,
       "chunk -1 of 3: not a chunk of an upload of at most 65536 chunks"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(Send(0, 3, kA), ChunkEnd::kStored);
    auto r = Send(row.index, row.chunks, row.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "copy " + part() + " error");
    EXPECT_EQ(r.error().error.message(), row.error);
    EXPECT_FALSE(std::filesystem::exists(part()));
    // The rest of that upload is refused; nothing is ever installed.
    auto rest = Send(1, 3, kB);
    ASSERT_FALSE(rest.has_value());
    EXPECT_EQ(rest.error().message, "open " + part() + " error");
    EXPECT_EQ(completions_, 0);
    EXPECT_FALSE(std::filesystem::exists(target()));
  }
}

TEST_F(ChunkedUploadsTest, AChunkOfAnUploadBegunAgainIsNotKept) {
  ASSERT_EQ(Send(0, 2, kA), ChunkEnd::kStored);
  auto old = uploads_.Begin("pkg.ins.part", 1, 2);
  ASSERT_TRUE(old.has_value());
  ASSERT_EQ(Send(0, 2, kB), ChunkEnd::kStored);
  Feed(**old, kD);
  EXPECT_EQ(uploads_.End(**old), ChunkEnd::kStale);
  EXPECT_TRUE(ReadFile(part()) == kB);
  ASSERT_EQ(Send(1, 2, kC), ChunkEnd::kComplete);
  EXPECT_TRUE(ReadFile(target()) == kB + kC);
}

TEST_F(ChunkedUploadsTest, AChunkWhoseUploadLostItsBeginningIsRefused) {
  // No chunk 0 came (a restart emptied /mnt/core), or chunk 0 was cut off on its way.
  auto r = Send(1, 3, kB);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "open " + part() + " error");
  EXPECT_EQ(r.error().error.message(), "open " + part() + ": no such file or directory");
  {
    auto cut = uploads_.Begin("pkg.ins.part", 0, 3);
    ASSERT_TRUE(cut.has_value());
    (*cut)->Write(kA.substr(0, 1000));
  }  // dropped without its end
  r = Send(1, 3, kB);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().error.message(), "open " + part() + ": the upload's chunk 0 is missing");
  EXPECT_EQ(completions_, 0);
  EXPECT_FALSE(std::filesystem::exists(target()));
}

TEST_F(ChunkedUploadsTest, ALinkOrANonRegularFileIsNeverWrittenThrough) {
  const std::string page = dir_.Write("www/index.html", "the installer's page");
  dir_.Symlink(page, "pkg.ins.part");
  auto r = Send(1, 2, kB);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "open " + part() + " error");
  EXPECT_EQ(r.error().error.message(), "open " + part() + ": too many levels of symbolic links");
  EXPECT_TRUE(std::filesystem::is_symlink(part()));
  EXPECT_EQ(ReadFile(page), "the installer's page");
  // Chunk 0 removes what had the part file's name first, the link itself.
  ASSERT_EQ(Send(0, 2, kA), ChunkEnd::kStored);
  EXPECT_FALSE(std::filesystem::is_symlink(part()));
  EXPECT_EQ(ReadFile(page), "the installer's page");
  // Nor is anything else in the part file's place: a FIFO would block, a device be written.
  ::unlink(part().c_str());
  ASSERT_EQ(::mkfifo(part().c_str(), 0600), 0);
  r = Send(1, 2, kB);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "open " + part() + " error");
  std::filesystem::create_directory(dir_ / "dir.part");
  r = Send(0, 2, kA, "dir.part");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().error.message(), "open " + (dir_ / "dir.part") + ": is a directory");
  EXPECT_EQ(completions_, 0);
}

TEST_F(ChunkedUploadsTest, AChunkHeldByTheFormIsCopiedIntoItsPlace) {
  for (const std::size_t size : {std::size_t{10}, std::size_t{20000}}) {  // in memory, spilled
    SCOPED_TRACE(size);
    auto zero = uploads_.Begin("pkg.ins.part", 0, 2);
    ASSERT_TRUE(zero.has_value());
    (*zero)->CopyFrom(Upload(Bytes('x', size)));
    ASSERT_EQ(uploads_.End(**zero), ChunkEnd::kStored);
    auto one = uploads_.Begin("pkg.ins.part", 1, 2);
    ASSERT_TRUE(one.has_value());
    (*one)->CopyFrom(Upload(Bytes('y', 7)));
    ASSERT_EQ(uploads_.End(**one), ChunkEnd::kComplete);
    EXPECT_TRUE(ReadFile(target()) == Bytes('x', size) + Bytes('y', 7));
    forms_.clear();
    EXPECT_TRUE(TempFiles().empty());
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
  // A link in the package's place is replaced, its target left alone.
  const std::string page = dir_.Write("www/index.html", "page");
  ::unlink(target().c_str());
  dir_.Symlink(page, "system.ins");
  ASSERT_TRUE(SaveWholePackage(Upload(Bytes('p', 10)), target()).has_value());
  EXPECT_FALSE(std::filesystem::is_symlink(target()));
  EXPECT_EQ(ReadFile(page), "page");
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
