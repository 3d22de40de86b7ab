#include "earlyrun/service/bootloaderService.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/support.h"
#include "utils/utils/utils.h"

namespace earlyrun::service {
namespace {

using zan::test::LogCapture;
using zan::test::TempDir;

std::string Bytes(std::size_t n, char seed) {
  std::string s(n, '\0');
  // Byte i is seed + 7 * i modulo 256. As 7 is odd, 256 neighbouring bytes all differ, so output
  // shifted by fewer than 256 bytes cannot match.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7);
  return s;
}

TEST(DecryptTest, CopiesEverythingAfterTheHeader) {
  const struct {
    std::string name;
    std::size_t size;
  } cases[] = {
      {"header only", 1024},
      {"shorter than the header", 500},
      {"one byte of archive", 1025},
      {"several blocks and a rest", 1024 + 3 * 1024 + 17},
      {"32 bytes", 32},
      {"1 byte", 1},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string image = Bytes(c.size, 'a');
    const std::string src = dir.Write("img", image);
    // The target exists beforehand, so a copy that failed to truncate it would leave old text
    // behind.
    dir.Write("out", "old content that must go");
    LogCapture logs;
    ASSERT_TRUE(decrypt(src, dir / "out")) << c.name;
    auto out = zan::utils::ReadContent(dir / "out");
    ASSERT_TRUE(out);
    // An image of 1024 bytes or fewer still succeeds and leaves an empty target; 4113 bytes leave
    // 3089.
    EXPECT_EQ(*out, c.size > 1024 ? image.substr(1024) : "") << c.name;
    EXPECT_TRUE(logs.Messages().empty()) << c.name;
  }
}

TEST(DecryptTest, FailuresLogTheirCompressedPkgLine) {
  TempDir dir;
  const std::string empty = dir.Write("empty", "");
  const std::string good = dir.Write("good", Bytes(2048, 'x'));
  const std::string missing = dir / "missing";
  const std::string noDir = dir / "no/such/out";
  // A zero-byte image fails with EOF, whereas one byte is enough to succeed above. A directory can
  // be opened for reading, so its failure comes from the read step.
  const struct {
    std::string name, source, target, error, line;
  } cases[] = {
      {"missing image", missing, dir / "out", "open " + missing + ": no such file or directory",
       "Compressed pkg open failed: open " + missing + ": no such file or directory , statusCode"},
      {"empty image", empty, dir / "out", "EOF", "Compressed pkg read failed: EOF , statusCode"},
      {"directory as image", dir.path(), dir / "out", "read " + dir.path() + ": is a directory",
       "Compressed pkg read failed: read " + dir.path() + ": is a directory , statusCode"},
      {"target not creatable", good, noDir, "open " + noDir + ": no such file or directory",
       "Compressed pkg create failed: open " + noDir + ": no such file or directory , statusCode"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    auto r = decrypt(c.source, c.target);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    const auto records = logs.Records();
    // Exactly one record: a failure must not be logged again on its way out.
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0].message, c.line) << c.name;
    EXPECT_EQ(records[0].level, zan::log::Level::Error) << c.name;
  }
}

TEST(DecryptTest, AWriteFailureIsLogged) {
  TempDir dir;
  const std::string good = dir.Write("good", Bytes(4096, 'x'));
  LogCapture logs;
  // /dev/full opens normally but refuses every write with "no space left". The image must exceed
  // 1024 bytes, or there would be nothing to write; here 3072 bytes remain.
  auto r = decrypt(good, "/dev/full");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "write /dev/full: no space left on device");
  ASSERT_EQ(logs.Messages().size(), 1u);
  EXPECT_EQ(logs.Messages()[0],
            "Compressed pkg write failed: write /dev/full: no space left on device , statusCode");
}

TEST(BootImageURLTest, KeyAndArchitectureAsTheyAre) {
  // The space in the key stays a space: nothing is percent-encoded.
  EXPECT_EQ(BootImageURL("boot.test", "mobile-ZAN 7.0", "x86"),
            "https://boot.test/index-zan7.0.php?k=mobile-ZAN 7.0&architecture=x86");
}

TEST(ExecutablePathTest, TheRunningTestBinary) {
  auto path = ExecutablePath();
  ASSERT_TRUE(path) << path.error().message();
  // Only the ending is compared, since the build directory varies.
  EXPECT_TRUE(path->ends_with("/earlyrun_test")) << *path;
}

}  // namespace
}  // namespace earlyrun::service
