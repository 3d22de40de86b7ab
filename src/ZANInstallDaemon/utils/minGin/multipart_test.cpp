#include "utils/minGin/multipart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "utils/minGin/minGin.h"
#include "utils/minGin/test_support.h"

namespace zan::minGin {
namespace {

using testing::FilesWithPrefix;
using testing::HttpResponse;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr std::string_view kTempPrefix = "multipart-";
// Generous: only a hung server would take this long; nothing here measures speed.
constexpr auto kPatience = std::chrono::seconds(60);

bool EventuallyHasTempFiles(const std::string& dir, bool wanted) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (FilesWithPrefix(dir, kTempPrefix).empty() == wanted) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string Contents(const FileHeader& f) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/copy";
  utils::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  auto opened = f.Open();
  if (!opened) return "open failed: " + opened.error().message();
  if (auto s = opened->CopyTo(fd.get(), path); !s) return "copy failed: " + s.error().message();
  return testing::ReadFile(path);
}

class FormBuilderTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
};

TEST_F(FormBuilderTest, FieldsAndSmallFilesStayInMemory) {
  FormBuilder b(1 << 20, tmp_.path());
  ASSERT_TRUE(b.Piece("chunk", nullptr, nullptr, "3", 0).has_value());
  ASSERT_TRUE(b.Piece("file", "dir/sub/pkg.ins", "application/x-ins", "", 0).has_value());  // announced first
  ASSERT_TRUE(b.Piece("file", "dir/sub/pkg.ins", "application/x-ins", "hello ", 0).has_value());
  ASSERT_TRUE(b.Piece("file", "dir/sub/pkg.ins", "application/x-ins", "world", 6).has_value());
  ASSERT_TRUE(b.Piece("note", nullptr, nullptr, "a", 0).has_value());
  ASSERT_TRUE(b.Piece("note", nullptr, nullptr, "b", 1).has_value());
  auto form = b.Finish();
  EXPECT_THAT(form->values, ::testing::ElementsAre(std::pair<std::string, std::string>("chunk", "3"),
                                                   std::pair<std::string, std::string>("note", "ab")));
  ASSERT_THAT(form->files, SizeIs(1));
  const FileHeader* f = form->File("file");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Filename, "pkg.ins");
  EXPECT_EQ(f->Size, 11);
  EXPECT_EQ(f->Header.find("Content-Type")->second, "application/x-ins");
  EXPECT_EQ(Contents(*f), "hello world");
  EXPECT_THAT(FilesWithPrefix(tmp_.path(), kTempPrefix), IsEmpty());
}

TEST_F(FormBuilderTest, PartBeyondTheLimitSpillsAndIsRemovedWithTheForm) {
  {
    FormBuilder b(10, tmp_.path());
    ASSERT_TRUE(b.Piece("small", "s.bin", nullptr, "123456", 0).has_value());  // 6 of 10 bytes
    ASSERT_TRUE(b.Piece("big", "b.bin", nullptr, "abcd", 0).has_value());      // 10 of 10
    ASSERT_TRUE(b.Piece("big", "b.bin", nullptr, "efgh", 4).has_value());      // over: spills
    ASSERT_TRUE(b.Piece("big", "b.bin", nullptr, "ijkl", 8).has_value());
    auto form = b.Finish();
    EXPECT_THAT(FilesWithPrefix(tmp_.path(), kTempPrefix), SizeIs(1));
    EXPECT_EQ(Contents(*form->File("small")), "123456");
    EXPECT_EQ(Contents(*form->File("big")), "abcdefghijkl");
    EXPECT_EQ(form->File("big")->Size, 12);
    // A header copied out keeps the data alive past the form.
    FileHeader kept = *form->File("big");
    form.reset();
    EXPECT_THAT(FilesWithPrefix(tmp_.path(), kTempPrefix), SizeIs(1));
    EXPECT_EQ(Contents(kept), "abcdefghijkl");
  }
  EXPECT_THAT(FilesWithPrefix(tmp_.path(), kTempPrefix), IsEmpty());
}

TEST_F(FormBuilderTest, CopyAppendsToAnAppendingDescriptor) {
  FormBuilder b(4, tmp_.path());
  ASSERT_TRUE(b.Piece("mem", "m", nullptr, "mem", 0).has_value());
  ASSERT_TRUE(b.Piece("disk", "d", nullptr, "on-disk", 0).has_value());
  auto form = b.Finish();
  const std::string path = tmp_.Write("target", "start:");
  utils::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  for (const char* name : {"mem", "disk"}) {
    auto f = form->File(name)->Open();
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(f->CopyTo(fd.get(), path).has_value());
  }
  EXPECT_EQ(testing::ReadFile(path), "start:memon-disk");
}

TEST_F(FormBuilderTest, SpilledPartWhoseFileVanishedCannotBeOpened) {
  FormBuilder b(0, tmp_.path());
  ASSERT_TRUE(b.Piece("f", "f", nullptr, "x", 0).has_value());
  auto form = b.Finish();
  for (const std::string& name : FilesWithPrefix(tmp_.path(), kTempPrefix)) ::unlink((tmp_.path() + "/" + name).c_str());
  auto opened = form->File("f")->Open();
  ASSERT_FALSE(opened.has_value());
  EXPECT_THAT(opened.error().message(), HasSubstr("no such file or directory"));
}

TEST_F(FormBuilderTest, HugeTextFieldsAreRefused) {
  FormBuilder b(1 << 20, tmp_.path());
  const std::string mib(1 << 20, 'v');
  Status s;
  for (int i = 0; i < 12 && s; ++i) s = b.Piece("v", nullptr, nullptr, mib, static_cast<std::uint64_t>(i) << 20);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "multipart: message too large");
}

// Over HTTP: the upload route of the installer uses FormFile, PostForm and SaveUploadedFile.
class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = testing::CapturingLog::Install();
    const char* old = std::getenv("TMPDIR");
    oldTmp_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    engine_ = Engine::New();
    engine_->POST("/upload", RespWithJson([this](Context& c) -> HandlerResult {
                    auto f = c.FormFile(c.Query("part").empty() ? "file" : c.Query("part"));
                    if (!f) return {nullptr, f.error()};
                    spilledDuringRequest_ = FilesWithPrefix(tmp_.path(), kTempPrefix).size();
                    const std::string dst = out_.path() + "/a/b/c/" + f->Filename;
                    if (auto s = c.SaveUploadedFile(*f, dst); !s) return {nullptr, s.error()};
                    return {Json{{"name", f->Filename}, {"size", f->Size}, {"chunk", c.PostForm("chunk")}}, {}};
                  }));
    engine_->GET("/nothing", RespWithJson([](Context&) -> HandlerResult { return {}; }));
    auto port = engine_->Start("127.0.0.1:0");
    ASSERT_TRUE(port.has_value());
    port_ = *port;
  }
  void TearDown() override {
    engine_->Stop();
    if (oldTmp_) {
      ::setenv("TMPDIR", oldTmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  std::string UploadRequest(const std::string& body, const std::string& target = "/upload") const {
    return "POST " + target + " HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; boundary=" +
           std::string(testing::kBoundary) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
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

  std::shared_ptr<testing::CapturingLog> log_;
  testing::TempDir tmp_;
  testing::TempDir out_;
  std::optional<std::string> oldTmp_;
  std::unique_ptr<Engine> engine_;
  int port_ = 0;
  std::size_t spilledDuringRequest_ = 0;
};

TEST_F(UploadTest, SmallPartIsSavedBelowNewDirectories) {
  const HttpResponse r = UploadThenFollow(
      testing::MultipartBody({{"chunk", "", "7"}, {"file", "C:/Users/me/system.ins", "package bytes"}}));
  EXPECT_EQ(Json::parse(r.body),
            (Json{{"code", true}, {"msg", ""}, {"data", {{"name", "system.ins"}, {"size", 13}, {"chunk", "7"}}}}));
  EXPECT_EQ(spilledDuringRequest_, 0u);
  const std::string saved = out_.path() + "/a/b/c/system.ins";
  EXPECT_EQ(testing::ReadFile(saved), "package bytes");
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat((out_.path() + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750 & ~mask);
  ASSERT_EQ(::stat(saved.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(UploadTest, PartAboveTheMemoryLimitSpillsAndIsRemovedAfterTheRequest) {
  std::string big(static_cast<std::size_t>(kMultipartMemory) + (1 << 20), '\0');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i >> 12);
  const HttpResponse r = UploadThenFollow(testing::MultipartBody({{"file", "big.ins", big}}));
  EXPECT_EQ(Json::parse(r.body)["data"]["size"], big.size());
  EXPECT_EQ(spilledDuringRequest_, 1u);
  EXPECT_TRUE(testing::ReadFile(out_.path() + "/a/b/c/big.ins") == big);
  EXPECT_THAT(FilesWithPrefix(tmp_.path(), kTempPrefix), IsEmpty());
}

TEST_F(UploadTest, FormErrorsReachTheHandler) {
  struct Row {
    const char* name;
    std::string request;
    const char* msg;
  };
  const std::string good = testing::MultipartBody({{"file", "x.ins", "x"}});
  const std::string truncated = good.substr(0, good.size() - 10);
  const Row rows[] = {
      {"missing part", UploadRequest(good, "/upload?part=other"), "http: no such file part in the form: other"},
      {"text field is not a file", UploadRequest(testing::MultipartBody({{"file", "", "x"}})),
       "http: no such file part in the form: file"},
      {"truncated form", UploadRequest(truncated), "multipart: "},
      {"no boundary",
       "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data\r\nContent-Length: 1\r\n\r\nx",
       "multipart: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::Client c(port_);
    c.Send(row.request);
    const Json j = Json::parse(c.ReadResponse().body);
    EXPECT_EQ(j["code"], false);
    EXPECT_THAT(j["msg"].get<std::string>(), HasSubstr(row.msg));
  }
}

TEST_F(UploadTest, ClientLeavingMidUploadLeavesNoTemporaryFile) {
  const std::string head = "--" + std::string(testing::kBoundary) +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\n";
  const std::size_t total = head.size() + static_cast<std::size_t>(kMultipartMemory) * 2;
  testing::Client c(port_);
  c.Send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; boundary=" +
         std::string(testing::kBoundary) + "\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n" + head);
  const std::string mib(1 << 20, 'z');
  for (int i = 0; i < 60; ++i) c.Send(mib);  // past the memory limit: the part spills
  ASSERT_TRUE(EventuallyHasTempFiles(tmp_.path(), true));
  c.Close();
  EXPECT_TRUE(EventuallyHasTempFiles(tmp_.path(), false));
}

}  // namespace
}  // namespace zan::minGin
