#include "service/package/chunkedUploads.h"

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

#include "service/testing/uploadTestUtil.h"

namespace zan::service {
namespace {

using ::testing::HasSubstr;
using zan::test::ReadFile;
using namespace zan::service::testing;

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

}  // namespace
}  // namespace zan::service
