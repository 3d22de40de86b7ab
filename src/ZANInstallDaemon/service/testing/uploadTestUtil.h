// What the upload's tests share: a temporary /mnt/core that form parts spill into, the parts a
// form held, and the chunked uploads over it with the run's side as a test sets it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "handler/formPart.h"
#include "service/api/api.h"
#include "service/package/chunkedUploads.h"
#include "service/testing/fakeEnv.h"
#include "testing/support.h"
#include "utils/minGin/multipart.h"

namespace zan::service::testing {

inline constexpr std::string_view kBoundary = "uploadTestBoundary";
// Parts up to this size stay in memory; larger ones spill into the directory as on the route.
inline constexpr std::int64_t kMemory = 8 << 10;

inline mode_t Umask() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

using handler::FormPart;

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

  zan::test::TempDir dir_;
  std::vector<std::shared_ptr<minGin::MultipartForm>> forms_;
  testing::Journal journal_;
  testing::FakeEnv env_{journal_};
};

// A chunk's bytes: `size` copies of its letter.
inline std::string Bytes(char letter, std::size_t size) { return std::string(size, letter); }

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
inline const std::string kA = Bytes('a', 300000), kB = Bytes('b', 300000), kC = Bytes('c', 300000),
                         kD = Bytes('d', 1000);

}  // namespace zan::service::testing
