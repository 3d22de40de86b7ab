/*
 * Tests the form reader at two levels. The first group builds bodies by hand with PartText and
 * Close, feeds them to FormReader whole or in pieces, and checks the form, its error and the
 * temporary files. The second, built on UploadTest, starts an Engine on a local port and sends
 * uploads over a socket, so that FormFile, PostForm and SaveUploadedFile run inside one shared
 * handler. Counting files by name prefix in a test's own directory is how both groups tell whether
 * a part spilled and whether its file was removed.
 */
#include "utils/minGin/multipart.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "testing/support.h"
#include "utils/minGin/minGin.h"
#include "utils/minGin/testing/rawClient.h"

namespace zan::minGin {
namespace {

using ::testing::ElementsAre;
using testing::FilesWithPrefix;
using ::testing::HasSubstr;
using testing::HttpResponse;
using ::testing::IsEmpty;
using testing::kBoundary;
using ::testing::Pair;
using ::testing::SizeIs;

// Must match the start of the names given to spilled parts. With another prefix the checks for an
// empty directory would pass whatever lay there, while those that expect one file would fail.
constexpr std::string_view kTempPrefix = "multipart-";
// Generous: only a hung server would take this long; nothing here measures speed.
constexpr auto kPatience = std::chrono::seconds(60);

// Polls `dir` every 5 ms until it holds a spilled part (`wanted` true) or none (`wanted` false),
// and gives up with false after kPatience. Needed where the server acts in its own time and no
// response marks the moment.
bool EventuallyHasTempFiles(const std::string& dir, bool wanted) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // Equality here means "not there yet": an empty directory while files are wanted, or a directory
  // with files while none are.
  while (FilesWithPrefix(dir, kTempPrefix).empty() == wanted) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Reads a part back the way a route would, through Open and CopyTo into a scratch file. A failure
// comes back as text instead of content, so the caller's comparison fails and shows the reason.
std::string Contents(const FileHeader& f) {
  test::TempDir dir;
  const std::string path = dir.path() + "/copy";
  utils::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  auto opened = f.Open();
  if (!opened) return "open failed: " + opened.error().message();
  if (auto s = opened->CopyTo(fd.get(), path); !s) return "copy failed: " + s.error().message();
  return test::ReadFile(path);
}

// One part of a hand-written body: its Content-Disposition parameters and content.
std::string PartText(std::string_view disposition, std::string_view content,
                     std::string_view boundary = kBoundary) {
  // The CR LF after the content belongs to the delimiter that follows, not to the content. A part
  // built here is therefore complete only once another PartText or Close comes after it.
  return "--" + std::string(boundary) + "\r\nContent-Disposition: " + std::string(disposition) +
         "\r\n\r\n" + std::string(content) + "\r\n";
}
// The closing delimiter. It brings no CR LF of its own in front because the PartText before it has
// already ended with one.
std::string Close(std::string_view boundary = kBoundary) {
  return "--" + std::string(boundary) + "--\r\n";
}

// `piece` must not be 0, or the loop would never advance on a body that has bytes. The last piece
// may be shorter: 45 bytes in pieces of 20 are fed as 20, 20 and 5.
FormOutcome ParseInPieces(std::string_view body, std::size_t piece, FormLimits limits) {
  FormReader r(std::string(kBoundary), std::move(limits));
  for (std::size_t at = 0; at < body.size(); at += piece) r.Feed(body.substr(at, piece));
  return r.Finish();
}

// What a form shows, as text: "name=value" for fields, "name:filename=content" for files.
std::vector<std::string> Shown(const MultipartForm& form) {
  std::vector<std::string> out;
  // Fields are listed before files, so a test cannot see from this text how the two kinds were
  // interleaved in the body; the order within each kind is kept.
  for (const auto& [k, v] : form.values) out.push_back(k + "=" + v);
  for (const auto& [k, f] : form.files) out.push_back(k + ":" + f.Filename + "=" + Contents(f));
  return out;
}

// Gives each test a fresh directory to spill into, so the number of temporary files in it is that
// test's own.
class FormReaderTest : public ::testing::Test {
 protected:
  test::TempDir tmp_;
};

TEST_F(FormReaderTest, TheMultipartRules) {
  // `shown` is expected whether or not the row ends in an error, because the parts completed
  // before a failure stay in the form. The row without a closing delimiter keeps a=1 and loses the
  // file part that was cut off.
  struct Row {
    const char* name;
    std::string body;
    std::vector<std::string> shown;
    const char* err;  // nullptr: read to its end
  };
  const std::string file = "form-data; name=\"f\"; filename=\"a.bin\"";
  // The row with the NUL byte passes its length, 40, explicitly: a string built from the literal
  // alone would stop at the NUL and the reader would never meet it.
  const Row rows[] = {
      {"fields and files",
       PartText("form-data; name=\"a\"", "1") + PartText(file, "xyz") + Close(),
       {"a=1", "f:a.bin=xyz"},
       nullptr},
      {"preamble and epilogue ignored",
       "This is a preamble.\r\n" + PartText("form-data; name=\"a\"", "1") + Close() +
           "epilogue\r\n" + PartText("form-data; name=\"b\"", "2"),
       {"a=1"},
       nullptr},
      {"empty parts stay apart from the next of the same name",
       PartText("form-data; name=\"a\"", "") + PartText("form-data; name=\"a\"", "second") +
           PartText(file, "") + PartText(file, "data") + Close(),
       {"a=", "a=second", "f:a.bin=", "f:a.bin=data"},
       nullptr},
      {"line breaks inside content are content",
       PartText("form-data; name=\"a\"", "l1\r\nl2\r\n--not-the-boundary\r\n") + Close(),
       {"a=l1\r\nl2\r\n--not-the-boundary\r\n"},
       nullptr},
      {"transport padding after a delimiter",
       "--" + std::string(kBoundary) +
           " \t\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n" + Close(),
       {"a=1"},
       nullptr},
      {"quoted names with escapes, case-blind disposition",
       PartText("Form-Data; name=\"q\\\"x\"", "1") + Close(),
       {"q\"x=1"},
       nullptr},
      {"a part without a form name is skipped",
       PartText("attachment; name=\"x\"", "1") + PartText("form-data; filename=\"n\"", "2") +
           PartText("form-data; name=\"a\"", "3") + Close(),
       {"a=3"},
       nullptr},
      {"an empty filename makes a text field",
       PartText("form-data; name=\"f\"; filename=\"\"", "v") + Close(),
       {"f=v"},
       nullptr},
      {"no closing delimiter",
       PartText("form-data; name=\"a\"", "1") + PartText(file, "cut"),
       {"a=1"},
       "multipart: the form ends before its closing boundary"},
      {"no delimiter at all",
       "just text",
       {},
       "multipart: the form ends before its closing boundary"},
      {"garbage after a delimiter",
       "--" + std::string(kBoundary) + "x\r\n" + PartText("form-data; name=\"a\"", "1") + Close(),
       {},
       "multipart: malformed form data"},
      {"a NUL byte in a part header",
       PartText(std::string("form-data; name=\"f\"; filename=\"pkg\0.ins\"", 40), "1") + Close(),
       {},
       "multipart: malformed form data"},
      {"file names keep their last element, which a name ending in a slash lacks",
       PartText("form-data; name=\"f\"; filename=\"C:/dir/sub/\"", "1") +
           PartText("form-data; name=\"g\"; filename=\"/\"", "2") +
           PartText("form-data; name=\"h\"; filename=\"a/b\"", "3") + Close(),
       {"f:=1", "g:=2", "h:b=3"},
       nullptr},
      {"header line without a colon",
       "--" + std::string(kBoundary) + "\r\nnot a header\r\n\r\n1\r\n" + Close(),
       {},
       "multipart: malformed form data"},
      {"a part header past its bound",
       "--" + std::string(kBoundary) + "\r\nX-Pad: " + std::string(9000, 'p') + "\r\n\r\n1\r\n" +
           Close(),
       {},
       "multipart: part header too large"},
  };
  for (const Row& row : rows) {
    // Pieces shorter than, as long as and longer than the delimiter put it across every seam.
    for (const std::size_t piece : {row.body.size(), std::size_t{1}, std::size_t{7},
                                    std::size_t{19}, std::size_t{20}, std::size_t{33}}) {
      SCOPED_TRACE(std::string(row.name) + ", pieces of " + std::to_string(piece));
      // The empty temporary directory together with 1 MiB of memory keeps these rows off the disk:
      // a part that did not fit would fail the form instead of spilling.
      FormOutcome got = ParseInPieces(row.body, piece == 0 ? 1 : piece, FormLimits{1 << 20, ""});
      // The form is present even when parsing failed; the comparison below dereferences it for
      // failing rows too.
      ASSERT_NE(got.value, nullptr);
      EXPECT_EQ(Shown(*got.value), row.shown);
      if (row.err == nullptr) {
        EXPECT_FALSE(got.err.has_value()) << got.err->message();
      } else {
        ASSERT_TRUE(got.err.has_value());
        EXPECT_EQ(got.err->message(), row.err);
      }
    }
  }
}

TEST(FormBoundary, OneToSeventyValidCharacters) {
  struct Row {
    std::string contentType;
    std::optional<std::string> boundary;  // nullopt: refused
  };
  const std::string seventy(70, 'b');
  // The first two rows stand on either side of the bound: 70 characters pass and 71 are refused.
  // The others show that the type and the parameter name ignore case, that quotes are removed from
  // the value, and that a trailing space, a semicolon or a second boundary parameter makes it
  // unusable.
  const Row rows[] = {
      {"multipart/form-data; boundary=" + seventy, seventy},
      {"multipart/form-data; boundary=" + seventy + "b", std::nullopt},
      {"multipart/form-data; boundary=x", "x"},
      {"Multipart/Form-Data ; charset=utf-8; BOUNDARY=\"with space and '()+_,-./:=?\"",
       "with space and '()+_,-./:=?"},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/form-data; boundary=\"ends with space \"", std::nullopt},
      {"multipart/form-data; boundary=\"semi;colon\"", std::nullopt},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=a; boundary=b", std::nullopt},
      {"multipart/mixed; boundary=x", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.contentType);
    auto got = FormBoundary(row.contentType);
    if (row.boundary) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *row.boundary);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
  // A wrong type and a missing boundary are told apart by their messages, and the type is what
  // gets reported for multipart/mixed although that value does name a boundary.
  EXPECT_EQ(FormBoundary("multipart/mixed; boundary=x").error().message(),
            "http: request Content-Type isn't multipart/form-data");
  EXPECT_EQ(FormBoundary("multipart/form-data").error().message(),
            "multipart: the Content-Type names no usable boundary");
}

TEST_F(FormReaderTest, EveryPartCountsAgainstTheMemoryLimit) {
  // 300 one-byte file parts hold 300 bytes of data, but each reserves a block and bookkeeping.
  std::string many;
  for (int i = 0; i < 300; ++i) many += PartText("form-data; name=\"f\"; filename=\"x\"", "1");
  many += Close();
  // To pass 1 MiB with 300 parts, each must be charged more than 3,495 bytes on average, far
  // beyond its single byte of data. With no temporary directory, going over the limit is an error.
  FormOutcome inMemory = FormReader::Parse(many, std::string(kBoundary), FormLimits{1 << 20, ""});
  ASSERT_TRUE(inMemory.err.has_value());
  EXPECT_EQ(inMemory.err->message(), "multipart: message too large");

  // Text fields and names count as well.
  const std::string fields =
      PartText("form-data; name=\"" + std::string(600, 'k') + "\"", std::string(600, 'v')) +
      Close();
  // The name and the value take 600 bytes each, so 1,200 bytes meet a limit of 1,024. The
  // temporary directory does not help, since text fields are held in memory and are not spilled.
  FormOutcome small =
      FormReader::Parse(fields, std::string(kBoundary), FormLimits{1024, tmp_.path()});
  ASSERT_TRUE(small.err.has_value());
  EXPECT_EQ(small.err->message(), "multipart: message too large");
}

TEST_F(FormReaderTest, PartsAreBoundedInNumberWhateverTheirSize) {
  std::string many;
  // One part more than the bound of 1,000. The parts are empty and the memory limit is the default
  // 50 MiB, so it is their number that ends the form, and the first 1,000 fields are still there
  // afterwards.
  for (int i = 0; i < 1001; ++i) many += PartText("form-data; name=\"n\"", "");
  many += Close();
  FormOutcome got =
      FormReader::Parse(many, std::string(kBoundary), FormLimits{kMultipartMemory, tmp_.path()});
  ASSERT_TRUE(got.err.has_value());
  EXPECT_EQ(got.err->message(), "multipart: too many parts");
  EXPECT_THAT(got.value->values, SizeIs(1000));
}

TEST_F(FormReaderTest, FieldsAndSmallFilesStayInMemory) {
  // The file part is written out by hand because PartText has room for one header line. Its second
  // header is in lower case, to be found below under the canonical name Content-Type.
  const std::string body =
      PartText("form-data; name=\"chunk\"", "3") + "--" + std::string(kBoundary) +
      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"dir/sub/pkg.ins\"\r\n"
      "content-type: application/x-ins\r\n\r\nhello world\r\n" +
      Close();
  FormOutcome got =
      FormReader::Parse(body, std::string(kBoundary), FormLimits{1 << 20, tmp_.path()});
  ASSERT_FALSE(got.err.has_value());
  EXPECT_THAT(got.value->values, ElementsAre(Pair("chunk", "3")));
  const FileHeader* f = got.value->File("file");
  ASSERT_NE(f, nullptr);
  // The directories are cut from Filename alone; the stored Content-Disposition header still
  // carries the name as the client sent it.
  EXPECT_EQ(f->Filename, "pkg.ins");
  EXPECT_EQ(f->Size, 11);
  EXPECT_EQ(f->Header.find("Content-Type")->second, "application/x-ins");
  EXPECT_EQ(f->Header.find("Content-Disposition")->second,
            "form-data; name=\"file\"; filename=\"dir/sub/pkg.ins\"");
  EXPECT_EQ(Contents(*f), "hello world");
  EXPECT_THAT(FilesWithPrefix(tmp_.path(), kTempPrefix), IsEmpty());
}

TEST_F(FormReaderTest, PartBeyondTheLimitSpillsAndIsRemovedWithTheForm) {
  std::string big(700 << 10, '\0');
  // The pattern repeats after 256 bytes, since 7 is odd, so a block lost, doubled or shifted by
  // another distance than a multiple of 256 changes the content.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  const std::string body = PartText("form-data; name=\"small\"; filename=\"s.bin\"", "123456") +
                           PartText("form-data; name=\"big\"; filename=\"b.bin\"", big) + Close();
  // Small pieces go through the spill buffer, a whole body past it.
  for (const std::size_t piece : {std::size_t{4096}, std::size_t{100000}, body.size()}) {
    SCOPED_TRACE(piece);
    {
      // The 700 KiB part cannot fit into 64 KiB and spills, while the small one stays in memory,
      // hence exactly one temporary file. The enclosing block ends the life of both `got` and
      // `kept` before the directory is checked again.
      FormOutcome got = ParseInPieces(body, piece, FormLimits{64 << 10, tmp_.path()});
      ASSERT_FALSE(got.err.has_value());
      EXPECT_THAT(FilesWithPrefix(tmp_.path(), kTempPrefix), SizeIs(1));
      EXPECT_EQ(Contents(*got.value->File("small")), "123456");
      // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 700 KiB.
      EXPECT_TRUE(Contents(*got.value->File("big")) == big);
      EXPECT_EQ(got.value->File("big")->Size, static_cast<std::int64_t>(big.size()));
      // A header copied out keeps the data alive past the form.
      FileHeader kept = *got.value->File("big");
      got.value.reset();
      EXPECT_THAT(FilesWithPrefix(tmp_.path(), kTempPrefix), SizeIs(1));
      EXPECT_TRUE(Contents(kept) == big);
    }
    EXPECT_THAT(FilesWithPrefix(tmp_.path(), kTempPrefix), IsEmpty());
  }
}

// A sink that keeps what it is given, as a route's sink writes it into its place.
struct KeptSink : PartSink {
  std::string bytes;
  // Counts the calls instead of setting a flag, so a second Close for the same part would be
  // noticed.
  int closed = 0;
  void Write(std::string_view data) override { bytes.append(data); }
  void Close() override { ++closed; }
};

TEST_F(FormReaderTest, AChosenSinkTakesTheFilePartWhichTheFormThenHoldsNothingOf) {
  std::string big(700 << 10, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  // The field "chunk" precedes the file parts and "late" follows them, which is what shows the
  // chooser being given just the fields read so far.
  const std::string body = PartText("form-data; name=\"chunk\"", "2") +
                           PartText("form-data; name=\"file\"; filename=\"a/pkg\"", big) +
                           PartText("form-data; name=\"other\"; filename=\"o\"", "held") +
                           PartText("form-data; name=\"late\"", "x") + Close();
  for (const std::size_t piece : {std::size_t{4096}, body.size()}) {
    SCOPED_TRACE(piece);
    std::vector<std::string> asked;  // key, file name, the fields before
    auto sink = std::make_shared<KeptSink>();
    // The first part is more than ten times this limit, yet the form succeeds without a temporary
    // file, because bytes given to a sink are not held by the form.
    FormLimits limits{64 << 10, tmp_.path()};
    // Captures by reference, which holds because the reader that calls it is finished and gone
    // when ParseInPieces returns, before `asked` and `sink` leave scope.
    limits.sink = [&](const Values& fields, const std::string& key, const std::string& name,
                      const std::function<bool()>&) {
      std::string seen = key + " " + name + ":";
      for (const auto& [k, v] : fields) seen += " " + k + "=" + v;
      asked.push_back(seen);
      // Returning nullptr leaves "other" to the form, so one form mixes a part in a sink with a
      // part held in memory.
      return key == "file" ? std::shared_ptr<PartSink>(sink) : nullptr;
    };
    FormOutcome got = ParseInPieces(body, piece, limits);
    ASSERT_FALSE(got.err.has_value());
    // Four parts but two questions: text fields are not offered to the chooser. The name arrives
    // already cut to its last element, "pkg" for "a/pkg".
    EXPECT_THAT(asked, ElementsAre("file pkg: chunk=2", "other o: chunk=2"));
    EXPECT_TRUE(sink->bytes == big);
    EXPECT_EQ(sink->closed, 1);
    const FileHeader* f = got.value->File("file");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Sink, sink);
    EXPECT_EQ(f->Size, static_cast<std::int64_t>(big.size()));
    // The header remains in the form with its name and size, but there are no bytes behind it to
    // open; reading them back is up to whoever owns the sink.
    EXPECT_EQ(f->Open().error().message(), "multipart: file part went to its route's sink");
    EXPECT_EQ(Contents(*got.value->File("other")), "held");
    EXPECT_THAT(FilesWithPrefix(tmp_.path(), kTempPrefix), IsEmpty());  // nothing spilled
  }
}

TEST_F(FormReaderTest, WithoutATempDirABigPartFailsTheForm) {
  const std::string body =
      PartText("form-data; name=\"f\"; filename=\"b\"", std::string(100 << 10, 'x')) + Close();
  // 100 KiB against a limit of 64 KiB, with an empty temporary directory: the part cannot spill,
  // so the form fails and the unfinished part is not listed.
  FormOutcome got = FormReader::Parse(body, std::string(kBoundary), FormLimits{64 << 10, ""});
  ASSERT_TRUE(got.err.has_value());
  EXPECT_EQ(got.err->message(), "multipart: message too large");
  EXPECT_THAT(got.value->files, IsEmpty());
}

TEST_F(FormReaderTest, CopyAppendsToAnAppendingDescriptor) {
  const std::string body =
      PartText("form-data; name=\"mem\"; filename=\"m\"", "mem") +
      PartText("form-data; name=\"disk\"; filename=\"d\"", std::string(8192, 'd')) + Close();
  // The limit lies between the two parts: "mem" fits, while the 8,192 bytes of "disk" exceed 6 KiB
  // by themselves. CopyTo is thereby tested from memory and from a file.
  FormOutcome got =
      FormReader::Parse(body, std::string(kBoundary), FormLimits{6 << 10, tmp_.path()});
  ASSERT_FALSE(got.err.has_value()) << got.err->message();
  ASSERT_THAT(FilesWithPrefix(tmp_.path(), kTempPrefix), SizeIs(1));  // "disk" spilled
  const std::string path = tmp_.Write("target", "start:");
  // Opened without O_TRUNC and with O_APPEND: both copies have to land behind "start:" and behind
  // each other, in the order in which they are made.
  utils::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  for (const char* name : {"mem", "disk"}) {
    auto f = got.value->File(name)->Open();
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(f->CopyTo(fd.get(), path).has_value());
  }
  EXPECT_EQ(test::ReadFile(path), "start:mem" + std::string(8192, 'd'));
}

TEST_F(FormReaderTest, SpilledPartWhoseFileVanishedCannotBeOpened) {
  const std::string body = PartText("form-data; name=\"f\"; filename=\"f\"", "x") + Close();
  // One byte is enough to spill under a limit of 1,024, because what is counted is the block
  // reserved for the part and its bookkeeping, not just its data.
  FormOutcome got = FormReader::Parse(body, std::string(kBoundary), FormLimits{1024, tmp_.path()});
  ASSERT_FALSE(got.err.has_value());
  for (const std::string& name : FilesWithPrefix(tmp_.path(), kTempPrefix))
    ::unlink((tmp_.path() + "/" + name).c_str());
  auto opened = got.value->File("f")->Open();
  ASSERT_FALSE(opened.has_value());
  EXPECT_THAT(opened.error().message(), HasSubstr("no such file or directory"));
}

TEST_F(FormReaderTest, ASpilledPartMovesToItsDestinationWithTheGivenMode) {
  const std::string data(8192, 'd');
  const std::string body = PartText("form-data; name=\"mem\"; filename=\"m\"", "mem") +
                           PartText("form-data; name=\"disk\"; filename=\"d\"", data) + Close();
  // The destination exists beforehand, so the test sees both that a refused move leaves its
  // content alone and that a successful one replaces it.
  const std::string dst = tmp_.Write("dst", "old content");
  {
    FormOutcome got =
        FormReader::Parse(body, std::string(kBoundary), FormLimits{6 << 10, tmp_.path()});
    ASSERT_FALSE(got.err.has_value()) << got.err->message();
    const FileHeader& disk = *got.value->File("disk");
    const FileHeader& mem = *got.value->File("mem");

    // Held in memory: refused, nothing touched; the caller copies it.
    auto memMoved = mem.MoveTo(dst, 0640);
    // MoveTo has three outcomes: true when moved, false when the caller has to copy instead, and
    // an error when the chmod or rename failed. A part in memory gives false, not an error.
    ASSERT_TRUE(memMoved.has_value());
    EXPECT_FALSE(*memMoved);
    EXPECT_EQ(zan::test::ReadFile(dst), "old content");

    // A rename that cannot be made keeps the temporary file with the form.
    tmp_.Write("full/x", "");
    const std::string dir = tmp_.path() + "/full";
    // A file cannot be renamed over a directory, so this is the error outcome. The part must
    // survive it, as the next move uses the same part.
    auto refused = disk.MoveTo(dir, 0640);
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error().message(), HasSubstr("rename " + dir + ": "));
    EXPECT_THAT(FilesWithPrefix(tmp_.path(), kTempPrefix), SizeIs(1));

    // The execute bit for others reveals a umask being applied: under 027, for example, 0741 would
    // come out as 0740.
    auto moved = disk.MoveTo(dst, 0741);
    ASSERT_TRUE(moved.has_value()) << moved.error().message();
    EXPECT_TRUE(*moved);
    EXPECT_TRUE(zan::test::ReadFile(dst) == data);
    struct stat st {};
    ASSERT_EQ(::stat(dst.c_str(), &st), 0);
    // The mask 07777 takes in the set-user-ID, set-group-ID and sticky bits as well, so these must
    // be clear.
    EXPECT_EQ(st.st_mode & 07777, 0741u);
    EXPECT_THAT(FilesWithPrefix(tmp_.path(), kTempPrefix), IsEmpty());
    // Moved away, the part is no longer there to open or to move again.
    auto reopened = disk.Open();
    ASSERT_FALSE(reopened.has_value());
    EXPECT_THAT(reopened.error().message(), HasSubstr("moved"));
    auto again = disk.MoveTo(tmp_.path() + "/other", 0600);
    // A second move is answered like a part held in memory, with false and no error, whereas Open
    // on the same part fails.
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(*again);
  }
  // The end of the form removes nothing that is the destination's now.
  EXPECT_TRUE(zan::test::ReadFile(dst) == data);
}

// Over HTTP: the upload route of the installer uses FormFile, PostForm and SaveUploadedFile.
class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TMPDIR belongs to the whole process, so the former value is kept for TearDown. The optional
    // distinguishes a variable that was unset from one that was empty.
    const char* old = std::getenv("TMPDIR");
    oldTmp_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    // Must run between the two setenv calls: the engine takes the directory for spilled parts from
    // TMPDIR at this point, here tmp_.
    engine_ = Engine::New();
    // Read at New only: a later change must not move where parts go.
    ::setenv("TMPDIR", late_.path().c_str(), 1);
    auto upload = RespWithJson([this](Context& c) -> HandlerResult {
      auto f = c.FormFile(c.Query("part").empty() ? "file" : c.Query("part"));
      if (!f) return {nullptr, f.error()};
      // Counted while the request still holds its form, since a spilled part's file is gone once
      // the request has ended. When FormFile fails the handler has already returned, and both
      // counts keep their former values.
      spilledDuringRequest_ = FilesWithPrefix(tmp_.path(), kTempPrefix).size();
      spilledHere_ = FilesWithPrefix(chosen_.path(), kTempPrefix).size();
      // The directories a/b/c do not exist in out_ at first; saving the file has to create them.
      const std::string dst = out_.path() + "/a/b/c/" + f->Filename;
      if (auto s = c.SaveUploadedFile(*f, dst); !s) return {nullptr, s.error()};
      return {Json{{"name", f->Filename}, {"size", f->Size}, {"chunk", c.PostForm("chunk")}}, {}};
    });
    engine_->POSTForm("/upload", upload);
    // The same handler under its own limits, 64 KiB and chosen_, so that a spill shows by its
    // place which limits were in force.
    engine_->POSTForm("/upload-here", upload, FormLimits{64 << 10, chosen_.path()});
    engine_->POST("/json", upload);  // a route that does not stream forms
    engine_->GET("/nothing", RespWithJson([](Context&) -> HandlerResult { return {}; }));
    // Port 0 lets the system pick a free one, which Start returns.
    auto port = engine_->Start("127.0.0.1:0");
    ASSERT_TRUE(port.has_value());
    port_ = *port;
  }
  void TearDown() override {
    // The engine is stopped before the environment is restored and before the fixture goes,
    // because its handler uses the fixture's members.
    engine_->Stop();
    if (oldTmp_) {
      ::setenv("TMPDIR", oldTmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // Builds a complete request by hand. The header names kBoundary, so `body` must be built with
  // that boundary too, and Content-Length is taken from the body as given, even when a test has
  // cut it short.
  std::string UploadRequest(const std::string& body, const std::string& target = "/upload") const {
    return "POST " + target +
           " HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; boundary=" +
           std::string(kBoundary) + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }

  // Sends the upload and, on the same connection, one more request: once its answer is in, the
  // upload's request has ended.
  HttpResponse UploadThenFollow(const std::string& body, const std::string& target = "/upload") {
    testing::Client c(port_);
    c.Send(UploadRequest(body, target));
    HttpResponse r = c.ReadResponse();
    c.Send("GET /nothing HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(c.ReadResponse().status, 200);
    return r;
  }

  test::LogCapture log_;
  test::TempDir tmp_;
  // TMPDIR points here once the engine exists; a spilled part appearing here would mean that the
  // variable had been read again.
  test::TempDir late_;
  test::TempDir chosen_;
  test::TempDir out_;
  std::optional<std::string> oldTmp_;
  std::unique_ptr<Engine> engine_;
  int port_ = 0;
  // Written by the handler and read by a test after the response has arrived.
  std::size_t spilledDuringRequest_ = 0;
  std::size_t spilledHere_ = 0;
};

TEST_F(UploadTest, SmallPartIsSavedBelowNewDirectories) {
  const HttpResponse r = UploadThenFollow(testing::MultipartBody(
      {{"chunk", "", "7"}, {"file", "C:/Users/me/system.ins", "package bytes"}}));
  EXPECT_EQ(Json::parse(r.body),
            (Json{{"code", true},
                  {"msg", ""},
                  {"data", {{"name", "system.ins"}, {"size", 13}, {"chunk", "7"}}}}));
  EXPECT_EQ(spilledDuringRequest_, 0u);
  const std::string saved = out_.path() + "/a/b/c/system.ins";
  EXPECT_EQ(test::ReadFile(saved), "package bytes");
  // umask can be read only by setting it, so it is set to 0 and put back at once. The expected
  // modes depend on it: under 022 the directories come out as 0750 and the file as 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat((out_.path() + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750 & ~mask);
  ASSERT_EQ(::stat(saved.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(UploadTest, PartAboveTheMemoryLimitSpillsIntoTheStartTempDirAndIsRemovedAfterTheRequest) {
  // 1 MiB more than the default limit, so the part has to spill on a route that sets no limits of
  // its own.
  std::string big(static_cast<std::size_t>(kMultipartMemory) + (1 << 20), '\0');
  // Marks one byte in every 4,096 with the low bits of its block number, which is cheap for 51 MiB
  // and still shows blocks that change places within 1 MiB.
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i >> 12);
  const HttpResponse r = UploadThenFollow(testing::MultipartBody({{"file", "big.ins", big}}));
  EXPECT_EQ(Json::parse(r.body)["data"]["size"], big.size());
  EXPECT_EQ(spilledDuringRequest_, 1u);
  EXPECT_TRUE(test::ReadFile(out_.path() + "/a/b/c/big.ins") == big);
  // The follow-up request has been answered by now, so the upload's request is over and its file
  // must be gone.
  EXPECT_THAT(FilesWithPrefix(tmp_.path(), kTempPrefix), IsEmpty());
  EXPECT_THAT(FilesWithPrefix(late_.path(), kTempPrefix), IsEmpty());
}

TEST_F(UploadTest, ARouteChoosesItsTempDirAndMemory) {
  // 200 KiB lies above this route's 64 KiB and far below the default of 50 MiB, so a spill proves
  // that the route's own memory limit counts.
  const std::string data(200 << 10, 'p');
  const HttpResponse r =
      UploadThenFollow(testing::MultipartBody({{"file", "pkg", data}}), "/upload-here");
  EXPECT_EQ(Json::parse(r.body)["data"]["size"], data.size());
  EXPECT_EQ(spilledHere_, 1u);
  EXPECT_EQ(spilledDuringRequest_, 0u);
  EXPECT_TRUE(test::ReadFile(out_.path() + "/a/b/c/pkg") == data);
  EXPECT_THAT(FilesWithPrefix(chosen_.path(), kTempPrefix), IsEmpty());
}

TEST_F(UploadTest, OtherRoutesKeepTheBodyAndParseItOnlyWhenAsked) {
  // Small: parsed in memory when the handler asks.
  const HttpResponse small = UploadThenFollow(
      testing::MultipartBody({{"chunk", "", "1"}, {"file", "f.ins", std::string(100 << 10, 'f')}}),
      "/json");
  EXPECT_EQ(Json::parse(small.body)["data"],
            (Json{{"name", "f.ins"}, {"size", 100 << 10}, {"chunk", "1"}}));
  EXPECT_EQ(spilledDuringRequest_, 0u);
  // 100,000 one-byte parts: past the body's cap, never parsed, nothing written anywhere.
  std::vector<testing::Part> parts(100000, testing::Part{"f", "x", "1"});
  const HttpResponse many = UploadThenFollow(testing::MultipartBody(parts), "/json");
  EXPECT_EQ(Json::parse(many.body)["msg"], "http: request body too large");
  EXPECT_EQ(spilledDuringRequest_, 0u);
}

TEST_F(UploadTest, AHundredThousandPartsToAFormRouteStopAtTheBound) {
  // The same parts as on the plain route, but here the form is parsed while it arrives, so the
  // bound on the number of parts answers and not the cap on the body.
  std::vector<testing::Part> parts(100000, testing::Part{"f", "x", "1"});
  const HttpResponse r = UploadThenFollow(testing::MultipartBody(parts));
  EXPECT_EQ(Json::parse(r.body)["msg"], "multipart: too many parts");
  EXPECT_THAT(FilesWithPrefix(tmp_.path(), kTempPrefix), IsEmpty());
}

TEST_F(UploadTest, FormErrorsReachTheHandler) {
  struct Row {
    const char* name;
    std::string request;
    const char* msg;
  };
  const std::string good = testing::MultipartBody({{"file", "x.ins", "x"}});
  // Cuts into the closing delimiter. UploadRequest computes Content-Length from the shortened
  // body, so the request itself is complete and the form alone ends too early.
  const std::string truncated = good.substr(0, good.size() - 10);
  const Row rows[] = {
      {"missing part", UploadRequest(good, "/upload?part=other"),
       "http: no such file part in the form: other"},
      {"text field is not a file", UploadRequest(testing::MultipartBody({{"file", "", "x"}})),
       "http: no such file part in the form: file"},
      {"truncated form", UploadRequest(truncated),
       "multipart: the form ends before its closing boundary"},
      {"no boundary",
       "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data\r\nContent-Length: "
       "1\r\n\r\nx",
       "multipart: the Content-Type names no usable boundary"},
      {"not multipart",
       "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: "
       "2\r\n\r\n{}",
       "http: request Content-Type isn't multipart/form-data"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The row before holds its form's share of the budget until the server has finished with
    // its connection; meeting it, this row's form would be answered 503.
    ASSERT_TRUE(testing::ConnectionsReach(*engine_, 0));
    testing::Client c(port_);
    c.Send(row.request);
    const Json j = Json::parse(c.ReadResponse().body);
    EXPECT_EQ(j["code"], false);
    EXPECT_EQ(j["msg"], row.msg);
  }
}

TEST_F(UploadTest, ClientLeavingMidUploadLeavesNoTemporaryFile) {
  for (const char* route : {"/upload", "/upload-here"}) {
    SCOPED_TRACE(route);
    const std::string dir = std::string(route) == "/upload" ? tmp_.path() : chosen_.path();
    const std::string head =
        "--" + std::string(kBoundary) +
        "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\n";
    // Announces 100 MiB of content, of which 60 MiB are sent below. The server is therefore still
    // waiting for the rest when the client closes the connection.
    const std::size_t total = head.size() + static_cast<std::size_t>(kMultipartMemory) * 2;
    testing::Client c(port_);
    c.Send(std::string("POST ") + route +
           " HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; boundary=" +
           std::string(kBoundary) + "\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n" +
           head);
    const std::string mib(1 << 20, 'z');
    // 60 MiB exceeds the limit of both routes, 50 MiB by default and 64 KiB for /upload-here.
    for (int i = 0; i < 60; ++i) c.Send(mib);  // past the memory limit: the part spills
    // The spilled file has to be seen before the client leaves; otherwise the directory could be
    // empty below simply because nothing had been written yet.
    ASSERT_TRUE(EventuallyHasTempFiles(dir, true));
    c.Close();
    EXPECT_TRUE(EventuallyHasTempFiles(dir, false));
  }
}

}  // namespace
}  // namespace zan::minGin
