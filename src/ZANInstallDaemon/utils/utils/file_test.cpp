/*
 * Runs the file helpers against the real kernel: temporary files, /proc, a pipe and device files.
 * Reads are checked for their bytes and, for small files, for the buffer they leave behind; writes
 * for mode, content and exact error text.
 */
#include "utils/utils/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "testing/support.h"

namespace zan::utils {
namespace {

namespace fs = std::filesystem;

// The pattern repeats every 251 bytes, which divides none of the reader's buffer sizes, so a block
// lost, doubled or moved shows as a mismatch.
std::string Bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  return bytes;
}

TEST(ReadContent, EveryByteAtTheSizesAroundItsBuffers) {
  test::TempDir dir;
  // A regular file is first read with room for its size plus one, capped at 1 MiB, so only the
  // last size makes the buffer grow.
  for (const std::size_t size : {0u, 1u, 4095u, 4096u, 4097u, (3u << 20) + 7u}) {
    const std::string bytes = Bytes(size);
    auto read = ReadContent(dir.Write(std::to_string(size), bytes));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, bytes) << size;
  }
}

TEST(ReadContent, ASmallFileHoldsASmallBuffer) {
  // A disk list reads several small sysfs files per disk; each once kept 256 KiB.
  test::TempDir dir;
  auto read = ReadContent(dir.Write("size", "1953525168\n"));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "1953525168\n");
  EXPECT_LE(read->capacity(), 4096u);
  // A file whose size the kernel does not tell (as in /proc) still reads whole.
  auto status = ReadContent("/proc/self/status");
  ASSERT_TRUE(status);
  // The leading line feed keeps PPid and TracerPid from matching.
  EXPECT_NE(status->find("\nPid:"), std::string::npos);
  EXPECT_LE(status->capacity(), 64u * 1024);
}

TEST(ReadAll, StreamThatArrivesInPiecesUntilItsEnd) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd in(fds[0]);
  const std::string bytes = Bytes(300 * 1024 + 3);
  // The thread owns the write end, whose closing gives the reader its end of file. Reading must
  // come before the join: 307203 bytes exceed a pipe's default 64 KiB, so the writer blocks until
  // they are drained.
  std::thread writer([&, out = UniqueFd(fds[1])] {
    for (std::size_t at = 0; at < bytes.size(); at += 10000) {
      ASSERT_TRUE(WriteAll(out.get(), std::string_view(bytes).substr(at, 10000), "pipe"));
    }
  });
  auto read = ReadAll(in.get(), "pipe");
  writer.join();
  EXPECT_FALSE(read.err);
  EXPECT_EQ(read.value, bytes);
}

TEST(WriteFile, CreatesWithTheModeAndReplacesTheWholeContent) {
  test::TempDir dir;
  const std::string path = dir / "marker";
  ASSERT_TRUE(WriteFile(path, "a longer first content", 0600));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Shorter than the first content: without truncation the file would read "1 longer first
  // content".
  ASSERT_TRUE(WriteFile(path, "1", 0644));
  EXPECT_EQ(test::ReadFile(path), "1");
  // The mode applies to a file it creates; an existing one keeps its own.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(WriteFile, FailuresNameTheStepAndThePath) {
  test::TempDir dir;
  const std::string missing = dir / "no-dir/file";
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {missing, "open " + missing + ": no such file or directory"},
      {dir.path(), "open " + dir.path() + ": is a directory"},
      {"/dev/full", "write /dev/full: no space left on device"},
  };
  for (const auto& c : cases) {
    auto written = WriteFile(c.path, "data", 0644);
    ASSERT_FALSE(written) << c.path;
    EXPECT_EQ(written.error().message(), c.message);
  }
  UniqueFd readOnly(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  auto w = WriteAll(readOnly.get(), "x", "/dev/null");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "write /dev/null: bad file descriptor");
  // The loop in WriteAll does not run for empty data, so the read-only descriptor goes unnoticed.
  EXPECT_TRUE(WriteAll(readOnly.get(), "", "/dev/null")) << "nothing to write is no write";
}

}  // namespace
}  // namespace zan::utils
