#include "service/package/upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "model/progressCodes.h"
#include "service/package/chunkedUploads.h"
#include "service/package/uploadForm.h"
#include "service/package/wholePackage.h"
#include "service/testing/fakeEnv.h"
#include "testing/support.h"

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
  SystemEnv machine;
  auto IsMountPoint = [&](const std::string& path) { return machine.IsMountPoint(path); };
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

// A part the form held, as the handler hands it on.
class FormPart final : public api::HeldPart {
 public:
  explicit FormPart(const minGin::FileHeader& file) : file_(file) {}
  const std::string& Filename() const override { return file_.Filename; }
  std::int64_t Size() const override { return file_.Size; }
  Result<bool> MoveTo(const std::string& dst, mode_t mode) const override {
    return file_.MoveTo(dst, mode);
  }
  Status CopyTo(int fd, const std::string& dstName) const override {
    auto src = file_.Open();
    if (!src) return Fail(src.error());
    return src->CopyTo(fd, dstName);
  }

 private:
  minGin::FileHeader file_;
};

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
  testing::Journal journal_;
  testing::FakeEnv env_{journal_};
};

// A chunk's bytes: `size` copies of its letter.
std::string Bytes(char letter, std::size_t size) { return std::string(size, letter); }

// The chunked uploads over a temporary /mnt/core, with short waits, no quiet time (an upload
// that has no chunk on its way gives way at once) and the run's side as the test sets it.
class ChunkedUploadsTest : public UploadTest {
 protected:
  static constexpr std::chrono::milliseconds kWait{100};
  static UploadTiming Timing(std::chrono::milliseconds quiet = std::chrono::milliseconds(0)) {
    return UploadTiming{quiet, kWait, std::chrono::seconds(30), std::chrono::milliseconds(5)};
  }
  UploadHooks Hooks() {
    UploadHooks h;
    h.exclusive = [this](const std::function<void()>& step) {
      if (busy_) return false;
      step();
      return true;
    };
    h.install = [this](const std::function<void()>& step) {
      if (busy_) return false;
      step();
      ++completions_;
      return true;
    };
    h.busy = [this] { return busy_.load(); };
    h.installFailed = [this] { return installFailed_.load(); };
    return h;
  }
  std::atomic<bool> busy_{false};
  std::atomic<bool> installFailed_{false};
  std::atomic<int> completions_{0};
  ChunkedUploads uploads_{env_, core(), "system.ins", Timing(), Hooks()};

  using Outcome = Result<ChunkEnd, UploadFailure>;

  // Chunk `index` of `chunks` sent whole, fed in pieces as the form reader feeds a sink.
  Outcome Send(std::int64_t index, std::int64_t chunks, const std::string& bytes,
               const std::string& name = "pkg.ins.part") {
    return SendTo(uploads_, index, chunks, bytes, name);
  }
  static Outcome SendTo(ChunkedUploads& book, std::int64_t index, std::int64_t chunks,
                        const std::string& bytes, const std::string& name = "pkg.ins.part") {
    auto w = book.Begin(name, index, chunks);
    if (!w) return Fail(w.error());
    Feed(**w, bytes);
    return book.End(**w);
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
  std::vector<Outcome> ends(3, Outcome(ChunkEnd::kStored));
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

TEST_F(ChunkedUploadsTest, ChunksInOrderMayHaveAnyLengths) {
  const std::vector<std::string> sent = {kD, kA, kB + "yy", "", kC};
  for (std::size_t i = 0; i < sent.size(); ++i) {
    auto r = Send(static_cast<std::int64_t>(i), 5, sent[i]);
    ASSERT_TRUE(r.has_value()) << i << ": " << r.error().error.message();
    EXPECT_EQ(*r, i + 1 == sent.size() ? ChunkEnd::kComplete : ChunkEnd::kStored) << i;
  }
  EXPECT_TRUE(ReadFile(target()) == kD + kA + kB + "yy" + kC);
}

// Chunk 0 and chunk 2 (placed by its index) are in when the row's chunk arrives.
TEST_F(ChunkedUploadsTest, AContradictingChunkEndsTheUploadAndRemovesThePartFile) {
  const struct {
    const char* what;
    std::int64_t index, chunks;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"a chunk before one placed by its index, of another length", 1, 4, kD,
       "chunk 1 of 4 holds 1000 bytes, its place 300000"},
      {"a last chunk longer than its place", 3, 4, kA + "x",
       "chunk 3 of 4 holds 300001 bytes, its place 300000"},
      {"an empty last chunk", 3, 4, "", "chunk 3 of 4 holds 0 bytes, its place 300000"},
      {"an index past the count", 4, 4, kB,
       "chunk 4 of 4: not a chunk of an upload of at most 65536 chunks"},
      {"a negative index", -1, 4, kB,
       "chunk -1 of 4: not a chunk of an upload of at most 65536 chunks"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(Send(0, 4, kA), ChunkEnd::kStored);
    ASSERT_EQ(Send(2, 4, kC), ChunkEnd::kStored);
    auto r = Send(row.index, row.chunks, row.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "copy " + part() + " error");
    EXPECT_EQ(r.error().error.message(), row.error);
    EXPECT_TRUE(r.error().recorded);
    if (row.index >= 0 && row.index < row.chunks) {  // the record says why
      const auto* cause = std::get_if<TrustDetail>(&r.error().error.detail());
      ASSERT_NE(cause, nullptr);
      EXPECT_EQ(cause->cause, row.error);
    }
    EXPECT_FALSE(std::filesystem::exists(part()));
    // The rest of that upload is refused; nothing is ever installed.
    auto rest = Send(1, 4, kB);
    ASSERT_FALSE(rest.has_value());
    EXPECT_EQ(rest.error().message, "open " + part() + " error");
    EXPECT_EQ(completions_, 0);
    EXPECT_FALSE(std::filesystem::exists(target()));
  }
}

TEST_F(ChunkedUploadsTest, AChunkSentAgainIsKeptOnlyWhenItIsTheSame) {
  ASSERT_EQ(Send(0, 3, kA), ChunkEnd::kStored);
  ASSERT_EQ(Send(1, 3, kB), ChunkEnd::kStored);
  for (const std::string& other : {kC, kD, kB + "x", kB.substr(1)}) {
    auto r = Send(1, 3, other);
    ASSERT_FALSE(r.has_value()) << other.size();
    EXPECT_EQ(r.error().message, "upload refused: another upload is in progress");
    EXPECT_FALSE(r.error().recorded);
  }
  EXPECT_TRUE(ReadFile(part()) == kA + kB);
  EXPECT_EQ(Send(1, 3, kB), ChunkEnd::kStored);  // its answer was lost
  ASSERT_EQ(Send(2, 3, kD), ChunkEnd::kComplete);
  EXPECT_TRUE(ReadFile(target()) == kA + kB + kD);
}

TEST_F(ChunkedUploadsTest, AChunkOutOfOrderAfterChunksOfOtherLengthsIsRefused) {
  ASSERT_EQ(Send(0, 4, kA), ChunkEnd::kStored);
  ASSERT_EQ(Send(1, 4, kD), ChunkEnd::kStored);  // appended: any length
  auto r = Send(3, 4, kC);                       // its index gives no place now
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().error.message(),
            "chunk 3 of 4 came out of order after chunks of other lengths than chunk 0's");
  EXPECT_NE(std::get_if<TrustDetail>(&r.error().error.detail()), nullptr);
  EXPECT_FALSE(std::filesystem::exists(part()));
  EXPECT_EQ(completions_, 0);
}

TEST_F(ChunkedUploadsTest, OneUploadAtATimeWhateverItsName) {
  ChunkedUploads book{env_, core(), "system.ins", Timing(std::chrono::hours(1)), Hooks()};
  ASSERT_EQ(SendTo(book, 0, 3, kA), ChunkEnd::kStored);
  const struct {
    const char* what;
    std::int64_t index, chunks;
    std::string name;
  } others[] = {
      {"another name", 0, 3, "other.part"},
      {"the same name begun again", 0, 3, "pkg.ins.part"},
      {"the same name, another count", 1, 4, "pkg.ins.part"},
      {"a later chunk of another name", 1, 3, "other.part"},
      {"an index past another name's count", 7, 3, "other.part"},
  };
  for (const auto& o : others) {
    SCOPED_TRACE(o.what);
    auto r = SendTo(book, o.index, o.chunks, kB, o.name);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "upload refused: another upload is in progress");
    EXPECT_FALSE(r.error().recorded);
    EXPECT_TRUE(ReadFile(part()) == kA);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "other.part"));
  }
  // A chunk of another upload that begins while one of the active upload is on its way is
  // refused as well.
  auto w = book.Begin("pkg.ins.part", 1, 3);
  ASSERT_TRUE(w.has_value());
  EXPECT_FALSE(SendTo(book, 0, 1, kB, "other.part").has_value());
  Feed(**w, kB);
  ASSERT_EQ(book.End(**w), ChunkEnd::kStored);
  ASSERT_EQ(SendTo(book, 2, 3, kC), ChunkEnd::kComplete);
  EXPECT_TRUE(ReadFile(target()) == kA + kB + kC);
  // The completed upload is no longer in progress: another may begin at once.
  ASSERT_EQ(SendTo(book, 0, 2, kB, "other.part"), ChunkEnd::kStored);
}

TEST_F(ChunkedUploadsTest, AQuietUploadGivesWayAndItsChunksAreNotKept) {
  ChunkedUploads book{env_, core(), "system.ins", Timing(std::chrono::milliseconds(30)), Hooks()};
  ASSERT_EQ(SendTo(book, 0, 3, kA), ChunkEnd::kStored);
  ASSERT_EQ(SendTo(book, 1, 3, kB), ChunkEnd::kStored);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_EQ(SendTo(book, 0, 2, kC, "other.part"), ChunkEnd::kStored);
  EXPECT_FALSE(std::filesystem::exists(part()));  // the quiet one's part file went
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  auto old = SendTo(book, 2, 3, kD);
  ASSERT_FALSE(old.has_value());
  EXPECT_EQ(old.error().message, "open " + part() + " error");
  ASSERT_EQ(SendTo(book, 1, 2, kD, "other.part"), ChunkEnd::kComplete);
  EXPECT_TRUE(ReadFile(target()) == kC + kD);
}

TEST_F(ChunkedUploadsTest, AChunkEndingUnderARunIsNotKept) {
  ASSERT_EQ(Send(0, 3, kA), ChunkEnd::kStored);
  busy_ = true;
  for (const std::int64_t i : {1, 2}) {
    auto r = Send(i, 3, i == 1 ? kB : kD);
    ASSERT_FALSE(r.has_value()) << i;
    EXPECT_EQ(r.error().message,
              "upload refused: an installation or disk preparation is in progress");
    EXPECT_FALSE(r.error().recorded);
  }
  busy_ = false;
  ASSERT_EQ(Send(1, 3, kB), ChunkEnd::kStored);
  // The chunk that completes the upload finds the lock taken: the package is not made.
  auto w = uploads_.Begin("pkg.ins.part", 2, 3);
  ASSERT_TRUE(w.has_value());
  Feed(**w, kD);
  busy_ = true;
  ASSERT_FALSE(uploads_.End(**w).has_value());
  EXPECT_FALSE(std::filesystem::exists(target()));
  EXPECT_EQ(completions_, 0);
  // Chunk 0 of a new upload changes nothing under a run either.
  auto zero = Send(0, 3, kC, "other.part");
  ASSERT_FALSE(zero.has_value());
  EXPECT_FALSE(zero.error().recorded);
  EXPECT_TRUE(std::filesystem::exists(part()));
  busy_ = false;
  ASSERT_EQ(Send(2, 3, kD), ChunkEnd::kComplete);
  EXPECT_TRUE(ReadFile(target()) == kA + kB + kD);
}

TEST_F(ChunkedUploadsTest, AfterAFailedInstallationTheSameUploadInstallsAgain) {
  ASSERT_EQ(Send(0, 1, kD), ChunkEnd::kComplete);
  EXPECT_EQ(Send(0, 1, kD), ChunkEnd::kResent);  // while it installs, or after it succeeded
  EXPECT_EQ(completions_, 1);
  installFailed_ = true;
  ::unlink(target().c_str());  // the failed installation extracted and removed it
  ASSERT_EQ(Send(0, 1, kD), ChunkEnd::kComplete);
  EXPECT_EQ(completions_, 2);
  EXPECT_TRUE(ReadFile(target()) == kD);
}

TEST_F(ChunkedUploadsTest, APackageLargerThanTheFreeSpaceIsRefusedBeforeAByteIsWritten) {
  env_.On("statvfs: " + core(), {"1000000", {}, {}});  // less than chunk 0's 300,000 bytes × 4
  auto w = uploads_.Begin("pkg.ins.part", 0, 4);
  ASSERT_TRUE(w.has_value());
  Feed(**w, kA);
  EXPECT_EQ(std::filesystem::file_size(part()), 0u);
  auto r = uploads_.End(**w);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            "upload refused: the package is larger than the free space of the system disk: "
            "1200000 bytes, 1000000 bytes free");
  EXPECT_TRUE(r.error().recorded);
  EXPECT_FALSE(std::filesystem::exists(part()));
  env_.On("statvfs: " + core(), {"1200000", {}, {}});  // room for exactly that
  ASSERT_EQ(Send(0, 4, kA), ChunkEnd::kStored);
}

TEST_F(ChunkedUploadsTest, AWaitBehindChunkZeroEndsWhenItsClientHasGone) {
  auto zero = uploads_.Begin("pkg.ins.part", 0, 3);
  ASSERT_TRUE(zero.has_value());
  std::atomic<bool> gone{false};
  std::promise<Result<std::shared_ptr<ChunkWriter>, UploadFailure>> waited;
  std::thread t(
      [&] { waited.set_value(uploads_.Begin("pkg.ins.part", 1, 3, [&] { return gone.load(); })); });
  auto result = waited.get_future();
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  gone = true;
  auto r = result.get();
  t.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().recorded);
  EXPECT_THAT(r.error().error.message(), HasSubstr("the client went while it waited"));
  // Chunk 0 goes on as if nothing happened.
  Feed(**zero, kA);
  ASSERT_EQ(uploads_.End(**zero), ChunkEnd::kStored);
}

TEST_F(ChunkedUploadsTest, AWaitBehindChunkZeroHasADeadline) {
  ChunkedUploads book{env_, core(), "system.ins",
                      UploadTiming{std::chrono::milliseconds(0), kWait,
                                   std::chrono::milliseconds(50), std::chrono::milliseconds(5)},
                      Hooks()};
  auto zero = book.Begin("pkg.ins.part", 0, 3);
  ASSERT_TRUE(zero.has_value());
  auto r = SendTo(book, 1, 3, kB);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "open " + part() + " error");
  Feed(**zero, kA);
  ASSERT_EQ(book.End(**zero), ChunkEnd::kStored);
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
    (*zero)->CopyFrom(FormPart(Upload(Bytes('x', size))));
    ASSERT_EQ(uploads_.End(**zero), ChunkEnd::kStored);
    auto one = uploads_.Begin("pkg.ins.part", 1, 2);
    ASSERT_TRUE(one.has_value());
    (*one)->CopyFrom(FormPart(Upload(Bytes('y', 7))));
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

// --- the machine's failures, through the fake -------------------------------------------------

TEST_F(ChunkedUploadsTest, AFailedWriteEndsTheUploadAndRemovesThePartFile) {
  ASSERT_EQ(Send(0, 3, kA), ChunkEnd::kStored);
  env_.FailOn("pwrite: " + part(), "write " + part() + ": no space left on device");
  auto r = Send(1, 3, kB);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "copy " + part() + " error");
  EXPECT_EQ(r.error().error.message(), "write " + part() + ": no space left on device");
  EXPECT_TRUE(r.error().recorded);
  EXPECT_TRUE(journal_.Has("unlinkat: " + core() + "/pkg.ins.part"));
  EXPECT_FALSE(std::filesystem::exists(part()));
  // Nothing of that upload goes on.
  env_.On("pwrite: " + part(), {});
  auto rest = Send(2, 3, kD);
  ASSERT_FALSE(rest.has_value());
  EXPECT_EQ(rest.error().message, "open " + part() + " error");
  EXPECT_EQ(completions_, 0);
}

TEST_F(ChunkedUploadsTest, AFailedRenameLeavesTheInstallationWithoutAPackage) {
  env_.FailOn("renameat: " + core() + "/pkg.ins.part -> " + core() + "/system.ins",
              "rename pkg.ins.part: input/output error");
  ASSERT_EQ(Send(0, 2, kA), ChunkEnd::kStored);
  // The installation starts all the same and fails on the package it does not find.
  ASSERT_EQ(Send(1, 2, kD), ChunkEnd::kComplete);
  EXPECT_EQ(completions_, 1);
  EXPECT_FALSE(std::filesystem::exists(target()));
}

TEST_F(ChunkedUploadsTest, AChunkZeroUnderARunTouchesNoFile) {
  dir_.Write("pkg.ins.part", "an earlier upload's part");
  dir_.Write("system.ins", "the package a run uses");
  busy_ = true;
  auto r = Send(0, 2, kA);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            "upload refused: an installation or disk preparation is in progress");
  EXPECT_TRUE(journal_.Starting("unlinkat: ").empty());
  EXPECT_TRUE(journal_.Starting("openat: ").empty());
  EXPECT_TRUE(journal_.Starting("pwrite: ").empty());
  EXPECT_EQ(ReadFile(part()), "an earlier upload's part");
  EXPECT_EQ(ReadFile(target()), "the package a run uses");
}

TEST_F(ChunkedUploadsTest, AResendTakenAsOneStaysOneWhateverHappensMeanwhile) {
  ASSERT_EQ(Send(0, 1, kD), ChunkEnd::kComplete);
  auto w = uploads_.Begin("pkg.ins.part", 0, 1);
  ASSERT_TRUE(w.has_value());
  // The installation fails while the copy arrives: it was taken for the resend it is, and
  // its end does not decide that again.
  installFailed_ = true;
  Feed(**w, kD);
  EXPECT_EQ(uploads_.End(**w), ChunkEnd::kResent);
  EXPECT_EQ(completions_, 1);
}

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
