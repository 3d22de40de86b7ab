#include "utils/utils/utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "testing/support.h"
#include "utils/utils/text.h"

namespace zan::utils {
namespace {

namespace fs = std::filesystem;

// A fresh directory for each test.
class InTempDir : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.Path(name); }
  // Returns the full path. Callers rely on missing parent directories being made, as for
  // "target/a/b/c/file", and on old content being replaced, since loops write the same name again.
  std::string Write(const std::string& name, const std::string& content) const {
    return dir_.Write(name, content);
  }

  // The bodies of TEST_F are classes derived from the fixture, so this must be at least protected
  // for them to use dir_.path() as a ready-made directory.
  test::TempDir dir_;
};

// Checks the text and the structured detail, which must agree: "open", a path and ENOENT give
// "open PATH: no such file or directory". The ASSERT guards the dereferences below it, but it
// leaves only this helper; the calling test goes on.
void ExpectPathError(const Error& e, const std::string& op, const std::string& path, int err) {
  EXPECT_EQ(e.message(), op + " " + path + ": " + ErrnoText(err));
  const auto* detail = std::get_if<PathDetail>(&e.detail());
  ASSERT_NE(detail, nullptr) << e.message();
  EXPECT_EQ(detail->op, op);
  EXPECT_EQ(detail->path, path);
  EXPECT_EQ(detail->err, err);
}

// Arguments are used up from left to right. With one argument "%s %s" becomes "only %s", and in
// "100% %s %x" neither the lone percent sign nor %x consumes one.
TEST(Fill, PutsTextAndNumbersInOrder) {
  const struct {
    std::string_view format;
    std::vector<FillArg> args;
    std::string want;
  } cases[] = {
      {"parted -s %s mkpart primary %s %d",
       {"/dev/sda", "0%", std::int64_t{300}},
       "parted -s /dev/sda mkpart primary 0% 300"},
      {"rm -rf %s/*", {"/mnt/core"}, "rm -rf /mnt/core/*"},
      {"error is %v", {"<nil>"}, "error is <nil>"},
      {"-n%d -N%s", {std::int64_t{-2}, "X"}, "-n-2 -NX"},
      {"100% %s %x", {"a"}, "100% a %x"},  // other directives stay
      {"%s %s", {"only"}, "only %s"},      // a directive without an argument stays
      {"trailing %", {"x"}, "trailing %"},
  };
  for (const auto& c : cases) EXPECT_EQ(Fill(c.format, c.args), c.want) << c.format;
}

// A text with n separators gives n + 1 pieces: "a,,b," has three commas and four pieces, two of
// them empty. The search goes on after the whole separator, so in "y\n\n\nz" the first two line
// feeds separate and the third stays with z. An empty separator leaves the text in one piece.
TEST(Split, KeepsEmptyPiecesAndTakesSeparatorsOfAnyLength) {
  using Pieces = std::vector<std::string_view>;
  const struct {
    std::string_view text, sep;
    Pieces pieces;
  } cases[] = {
      {"a,b", ",", {"a", "b"}}, {"a,,b,", ",", {"a", "", "b", ""}},           {"", ",", {""}},
      {"abc", ",", {"abc"}},    {"x\n\ny\n\n\nz", "\n\n", {"x", "y", "\nz"}}, {"a,b", "", {"a,b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Split(c.text, c.sep), c.pieces) << c.text;
}

TEST(TrimSpace, RemovesTheAsciiWhiteSpaceSetAtBothEnds) {
  // The \x01 literals are split before the a because a hex escape takes in all hex digits that
  // follow; "\x01a" would be the single byte 0x1A. The row shows that a control character outside
  // the set is kept.
  const std::pair<std::string, std::string> cases[] = {
      {" \t\n\v\f\rx y\r\n\t", "x y"},
      {"", ""},
      {" \r\n ", ""},
      {"a", "a"},
      {"\x01"
       "a ",
       "\x01"
       "a"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(TrimSpace(in), out) << in;
}

using Files = InTempDir;

TEST_F(Files, ExistsFollowsLinks) {
  const auto file = Write("file", "x");
  fs::create_symlink(file, Path("good-link"));
  // A symbolic link can be created without its target, which gives a link that exists itself but
  // whose lookup fails.
  fs::create_symlink(Path("missing"), Path("dangling-link"));
  EXPECT_TRUE(Exists(file));
  EXPECT_TRUE(Exists(dir_.path()));
  EXPECT_TRUE(Exists(Path("good-link")));
  EXPECT_FALSE(Exists(Path("dangling-link")));
  EXPECT_FALSE(Exists(Path("missing")));
  // Looking below a regular file fails with ENOTDIR instead of ENOENT, and must count as absent
  // all the same.
  EXPECT_FALSE(Exists(file + "/below-a-file"));
}

TEST_F(Files, ReadContentReturnsBytesOrPathError) {
  // The explicit length 5 keeps the NUL byte, at which a plain C string would end. Together with
  // the long tail it catches a reader that stops at a NUL or after one short read.
  const std::string bytes = std::string("a\0b\nc", 5) + std::string(300000, 'z');
  auto content = ReadContent(Write("f", bytes));
  ASSERT_TRUE(content) << content.error().message();
  EXPECT_EQ(*content, bytes);

  auto missing = ReadContent(Path("missing"));
  ASSERT_FALSE(missing);
  ExpectPathError(missing.error(), "open", Path("missing"), ENOENT);
  EXPECT_EQ(missing.error().message(), "open " + Path("missing") + ": no such file or directory");

  // Linux lets a directory be opened for reading and refuses only the read, so the operation named
  // in the error is "read".
  auto dir = ReadContent(dir_.path());
  ASSERT_FALSE(dir);
  ExpectPathError(dir.error(), "read", dir_.path(), EISDIR);
}

TEST_F(Files, FileMD5OfKnownContents) {
  // The first digest is that of zero bytes: an empty file is a success with a digest, not an
  // error.
  const std::pair<std::string, std::string> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
  };
  for (const auto& [content, digest] : cases) {
    auto md5 = FileMD5(Write("f", content));
    ASSERT_TRUE(md5) << md5.error().message();
    EXPECT_EQ(*md5, digest);
  }
}

TEST_F(Files, FileMD5AcrossManyReadsMatchesMd5sum) {
  std::string big;
  // The loop ends at the first size of at least 3 MiB + 7 bytes, so the file is far larger than a
  // usual read buffer. The rising numbers make its stretches differ, and a block skipped, repeated
  // or swapped would change the digest.
  for (int i = 0; big.size() < (3u << 20) + 7; ++i) big += std::to_string(i) + ",";
  const auto path = Write("big", big);
  auto reference = RunCommand("md5sum", {path});
  ASSERT_TRUE(reference) << reference.error().message();
  auto md5 = FileMD5(path);
  ASSERT_TRUE(md5) << md5.error().message();
  // md5sum prints the file name after the digest, so only the first 32 characters are compared.
  EXPECT_EQ(*md5, reference->substr(0, 32));
}

TEST_F(Files, FileMD5Errors) {
  auto missing = FileMD5(Path("missing"));
  ASSERT_FALSE(missing);
  ExpectPathError(missing.error(), "open", Path("missing"), ENOENT);
  auto dir = FileMD5(dir_.path());
  ASSERT_FALSE(dir);
  ExpectPathError(dir.error(), "read", dir_.path(), EISDIR);
}

TEST_F(Files, CheckHashComparesExactly) {
  const auto path = Write("pkg", "The quick brown fox jumps over the lazy dog");
  struct Case {
    std::string path;
    std::string expected;
    bool match;
  };
  // The last two rows expect the digest of empty content. A missing file or a directory must
  // therefore not be hashed as if it had been read as zero bytes.
  const Case cases[] = {
      {path, "9e107d9d372bb6826bd81d3542a419d6", true},
      {path, "9E107D9D372BB6826BD81D3542A419D6", false},
      {path, "9e107d9d372bb6826bd81d3542a419d7", false},
      {path, "9e107d9d372bb6826bd81d3542a419d6\n", false},
      {path, "", false},
      {Path("missing"), "d41d8cd98f00b204e9800998ecf8427e", false},
      {dir_.path(), "d41d8cd98f00b204e9800998ecf8427e", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CheckHash(c.path, c.expected), c.match) << c.path << " " << c.expected;
}

TEST_F(Files, CopyFileCopiesBytesAndEveryModeBit) {
  const std::string bytes = std::string(1 << 20, 'q') + "tail";
  // The kernel may clear setuid and setgid when an unprivileged process writes to a file, so 04755
  // or 06711 survives only when the mode is set after the bytes. Each mode listed leaves the owner
  // write permission, which lets the next round rewrite "src".
  for (mode_t mode : {0644, 0600, 0755, 04755, 02750, 01777, 06711}) {
    const auto source = Write("src", bytes);
    ASSERT_EQ(::chmod(source.c_str(), mode), 0);
    // An older, longer destination must be replaced, not overwritten in part.
    const auto destination = Write("dst", std::string(2 << 20, 'o'));
    ASSERT_TRUE(CopyFile(source, destination)) << std::oct << mode;
    EXPECT_EQ(test::ReadFile(destination), bytes);
    struct stat st;
    ASSERT_EQ(::stat(destination.c_str(), &st), 0);
    // The mask drops the file type bits, which st_mode also holds, and keeps the twelve mode bits.
    EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << mode;
    // The next round starts from a new file, so a mode left over from this one cannot make it
    // pass.
    fs::remove(destination);
  }
}

TEST_F(Files, CopyFileFailures) {
  auto missing = CopyFile(Path("missing"), Path("dst"));
  ASSERT_FALSE(missing);
  ExpectPathError(missing.error(), "open", Path("missing"), ENOENT);
  EXPECT_FALSE(fs::exists(Path("dst"))) << "the destination is not created when the source fails";

  const auto source = Write("src", "x");
  auto noDir = CopyFile(source, Path("no-dir/dst"));
  ASSERT_FALSE(noDir);
  ExpectPathError(noDir.error(), "open", Path("no-dir/dst"), ENOENT);

  // A directory as source gets past the open and fails at the first read. Whether the destination
  // exists by then is left open here.
  auto fromDir = CopyFile(dir_.path(), Path("dst"));
  ASSERT_FALSE(fromDir);
  ExpectPathError(fromDir.error(), "read", dir_.path(), EISDIR);
}

TEST_F(Files, ClearPathsEmptiesTreeWithoutFollowingLinks) {
  const auto outside = Write("outside/keep", "precious");
  const auto target = Path("target");
  Write("target/a/b/c/file", "x");
  Write("target/top", "y");
  // The links lie at different depths and point to a directory and to a file. A removal that went
  // through the first one would delete outside/keep.
  fs::create_symlink(Path("outside"), target + "/a/link-to-dir");
  fs::create_symlink(outside, target + "/link-to-file");

  ASSERT_TRUE(ClearPaths(target));
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_TRUE(fs::is_empty(target));
  EXPECT_EQ(test::ReadFile(outside), "precious");
}

TEST_F(Files, EmptyDirectoryLineKeepsTheDirectoryAndItsHiddenEntries) {
  EXPECT_EQ(EmptyDirectoryLine("/mnt/core"), "rm -rf /mnt/core/*");
  const auto outside = Write("outside/keep", "precious");
  const auto target = Path("target");
  Write("target/a/b/file", "x");
  Write("target/top", "y");
  Write("target/.hidden", "z");
  fs::create_symlink(Path("outside"), target + "/link-to-dir");

  auto r = ShellExec(EmptyDirectoryLine(target));
  ASSERT_FALSE(r.err) << r.err->message();
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(target)) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(left, ::testing::ElementsAre(".hidden"));
  EXPECT_EQ(test::ReadFile(outside), "precious");
}

TEST_F(Files, ClearPathsCreatesMissingLevelsWithUmaskedMode) {
  // umask is process-wide and returns the previous value. Fixing it at 022 makes the expected mode
  // independent of the caller's environment: 0777 without 022 is 0755.
  const mode_t mask = ::umask(022);
  const auto target = Path("x/y/z");
  auto r = ClearPaths(target);
  ::umask(mask);
  // Asserted only after the old mask is back, because a failing ASSERT returns at once and would
  // leave 022 in force for later tests.
  ASSERT_TRUE(r) << r.error().message();
  for (const auto& p : {Path("x"), Path("x/y"), target}) {
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u) << p;
  }
}

TEST_F(Files, ClearPathsReplacesFileAndLink) {
  const auto file = Write("file", "x");
  ASSERT_TRUE(ClearPaths(file));
  EXPECT_TRUE(fs::is_directory(file));

  const auto kept = Write("kept/inner", "x");
  fs::create_symlink(Path("kept"), Path("link"));
  ASSERT_TRUE(ClearPaths(Path("link")));
  // is_directory follows links and would be true for an untouched link to "kept" as well; this
  // check proves that the link itself was replaced.
  EXPECT_FALSE(fs::is_symlink(Path("link")));
  EXPECT_TRUE(fs::is_directory(Path("link")));
  EXPECT_TRUE(fs::exists(kept));
}

TEST_F(Files, ClearPathsFailsWhenItCannotCreate) {
  const auto file = Write("file", "x");
  auto r = ClearPaths(file + "/below");
  ASSERT_FALSE(r);
  // Only the end of the message is compared, which leaves open whether the removal or the creation
  // reports the failure.
  EXPECT_THAT(r.error().message(), ::testing::EndsWith(" " + file + "/below: not a directory"));
}

// A fake tar first on PATH records how it was called, so the tests see the exact command.
class UnzipTest : public InTempDir {
 protected:
  // Runs also after a failed assertion in the test body, so the fake tar does not stay on the
  // search path for later tests. oldPath_ is filled when the fixture is constructed, before a test
  // can change PATH.
  void TearDown() override { ASSERT_TRUE(SetEnv("PATH", oldPath_)); }
  // The script ends each argument with a bar, so "/a b/system.ins" can be seen to arrive as one
  // argument despite its blank. Its directory goes in front of the old path, which keeps other
  // programs findable.
  void InstallFakeTar() {
    const auto tar = Write("bin/tar", "#!/bin/bash\nprintf '%s|' \"$@\" > " + Path("calls") + "\n");
    ASSERT_EQ(::chmod(tar.c_str(), 0755), 0);
    ASSERT_TRUE(SetEnv("PATH", Path("bin") + ":" + oldPath_));
  }
  // The search path of the programs the daemon starts, which SetEnv changes.
  const std::string oldPath_ = GetEnv("PATH");
};

TEST_F(UnzipTest, EmptyDirectoryRunsNothing) {
  // Installed although no call is expected: if tar were started, it would leave the "calls" file
  // whose absence is checked below.
  InstallFakeTar();
  auto r = Unzip(Path("archive.tar"), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "decompressionAddress is empty");
  EXPECT_FALSE(fs::exists(Path("calls")));
}

// The package's owner numbers mean nothing here; the boot image restores its system's own.
TEST_F(UnzipTest, RunsTarWithExactArguments) {
  const struct {
    std::optional<ArchiveOwners> owners;  // none: the default
    std::string calls;
  } cases[] = {
      {std::nullopt, "-xf|/a b/system.ins|-C|/mnt/core|--no-same-owner|"},
      {ArchiveOwners::kInstaller, "-xf|/a b/system.ins|-C|/mnt/core|--no-same-owner|"},
      {ArchiveOwners::kStored, "-xf|/a b/system.ins|-C|/mnt/core|"},
  };
  InstallFakeTar();
  for (const auto& c : cases) {
    // Without this, a round in which tar did not run could pass on the record of the round before.
    fs::remove(Path("calls"));
    // The row without owners calls the two-argument form, so the declared default itself is tested
    // and not a copy of it.
    ASSERT_TRUE(c.owners ? Unzip("/a b/system.ins", "/mnt/core", *c.owners)
                         : Unzip("/a b/system.ins", "/mnt/core"));
    EXPECT_EQ(test::ReadFile(Path("calls")), c.calls);
  }
}

TEST_F(UnzipTest, ExtractsRealArchiveAndReportsTarFailure) {
  Write("content/etc/version", "1.2.3\n");
  // With -C the archive stores "etc/version" relative to "content", so it unpacks as
  // "out/etc/version".
  auto made = RunCommand("tar", {"-cf", Path("pkg.tar"), "-C", Path("content"), "etc"});
  ASSERT_TRUE(made) << made.error().message();
  // tar changes into the directory given with -C but does not create it.
  fs::create_directory(Path("out"));
  ASSERT_TRUE(Unzip(Path("pkg.tar"), Path("out")));
  EXPECT_EQ(test::ReadFile(Path("out/etc/version")), "1.2.3\n");

  auto broken = Unzip(Path("missing.tar"), Path("out"));
  ASSERT_FALSE(broken);
  // The real tar exits with 2 on a fatal error such as an archive it cannot open, and that status
  // is all the message carries.
  EXPECT_EQ(broken.error().message(), "exit status 2");
}

// The first usable line wins and its value is cut at the first @, so "Spaced  @ 1GHz @ x" gives
// "Spaced". A line with a second colon is passed over: "Time 10:00 @ 1GHz" is skipped and "Second"
// is taken. The key must match in full and in case, so "model names" and "Model Name" give
// nothing.
TEST(CpuModel, FromCpuinfoText) {
  const std::pair<std::string, std::string> cases[] = {
      {"processor\t: 0\nmodel name\t: Example CPU 1234 @ 2.00GHz\nflags\t: fpu\n",
       "Example CPU 1234"},
      {"model name : Plain Model\n", "Plain Model"},
      {"  model name  :   Spaced  @ 1GHz @ x\n", "Spaced"},
      {"model name\t: Time 10:00 @ 1GHz\nmodel name\t: Second\n", "Second"},
      {"model name\t: First\nmodel name\t: Second\n", "First"},
      {"model names\t: Other\nModel Name\t: Other\n", ""},
      {"model name\t:\n", ""},
      {"processor\t: 0\n", ""},
      {"", ""},
  };
  for (const auto& [text, model] : cases) EXPECT_EQ(CpuModelFromText(text), model) << text;
}

// The marker may stand anywhere in the text, but its case and its colon count.
TEST(SystemFacts, ArmCmdline) {
  EXPECT_TRUE(IsArmCmdline("console=ttyS0 RtkSFC:0x1234 root=/dev/x"));
  EXPECT_TRUE(IsArmCmdline("RtkSFC:"));
  EXPECT_FALSE(IsArmCmdline("console=ttyS0 rtksfc:1 RtkSFC=1"));
  EXPECT_FALSE(IsArmCmdline(""));
}

TEST(SystemFacts, ReleaseIsTheKernelRelease) {
  auto uname = RunCommand("uname", {"-r"});
  ASSERT_TRUE(uname) << uname.error().message();
  // uname ends its output with a line feed, which the function's result does not have.
  EXPECT_EQ(GetRelease(), TrimSpace(*uname));
  EXPECT_FALSE(GetRelease().empty());
}

// The hyphen is looked for first: without one the result is "---", even when there are brackets.
// Next comes the first closed bracket pair, whatever the index, so "ZAN-[X1]-Y" with 7 gives "X1".
// Otherwise the text is split at hyphens and the index picks a piece; a negative or too large
// index gives the whole text. An unclosed bracket is ordinary text, so "x-[open" with 1 gives
// "[open".
TEST(ParseModel, ShortForms) {
  struct Case {
    std::string text;
    int index;
    std::string model;
  };
  const Case cases[] = {
      {"WDC WD40EFRX", 1, "---"},
      {"[in brackets] without hyphen", 1, "---"},
      {"ST4000-VN008", 1, "VN008"},
      {"ST4000-VN008", 0, "ST4000"},
      {"A-B-C", 2, "C"},
      {"A-B", 2, "A-B"},
      {"A-B", 5, "A-B"},
      {"A-B", -1, "A-B"},
      {"A-", 1, ""},
      {"ZAN-[X1]-Y", 7, "X1"},
      {"[a]b-c[d]", 1, "a"},
      {"x-[a]]", 0, "a"},
      {"x-[]", 1, ""},
      {"x-[open", 1, "[open"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ParseModel(c.text, c.index), c.model) << c.text << " " << c.index;
}

TEST(IniText, ParsesLanguageFile) {
  const std::string content =
      ("; comment = not a key\n"
       "# hash=comment\n"
       "[section]\n"
       "\n"
       "  plain = value  \n"
       "twoEq=a=b\n"
       "quoted = \" inner spaces \"\n"
       "oneQuote=\"half\n"
       "manyQuotes=\"\"x\"\"\n"
       "crlf=windows\r\n"
       "comment=after ; here # too\n"
       "dup=first\n"
       "noequals\n"
       "dup=second\n"
       "empty=\n"
       "last=no line feed");
  auto map = ParseINI(content, "/www/lang/xx/lang.lang");
  ASSERT_TRUE(map) << map.error().message();
  const std::unordered_map<std::string, std::string> expected = {
      {"plain", "value"},
      {"twoEq", "a=b"},
      {"quoted", " inner spaces "},
      {"oneQuote", "half"},
      {"manyQuotes", "x"},
      {"crlf", "windows"},
      {"comment", "after ; here # too"},
      {"dup", "second"},
      {"empty", ""},
      {"last", "no line feed"},
  };
  EXPECT_EQ(*map, expected);
}

TEST(IniText, LineLimitIncludesTheLineFeed) {
  const std::size_t kLimit = 64 * 1024;
  struct Case {
    std::string content;
    bool ok;
  };
  const std::string key = "k=";
  const Case cases[] = {
      {key + std::string(kLimit - 1 - key.size(), 'v') + "\nnext=1\n", true},
      {key + std::string(kLimit - key.size(), 'v') + "\nnext=1\n", false},
      {key + std::string(kLimit - 1 - key.size(), 'v'), true},
      {key + std::string(kLimit - key.size(), 'v'), false},
  };
  for (const auto& c : cases) {
    const std::string path = "/www/lang/big/lang.lang";
    auto map = ParseINI(c.content, path);
    EXPECT_EQ(map.has_value(), c.ok) << c.content.size();
    if (map) {
      EXPECT_EQ(map->at("k").size(), kLimit - 1 - key.size());
    } else {
      EXPECT_EQ(map.error().message(), "read " + path + ": line too long");
    }
  }
}

}  // namespace
}  // namespace zan::utils
