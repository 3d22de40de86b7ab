// The streaming multipart reader, fed a body in pieces of fuzzed sizes under a small memory limit
// so that file parts spill to temporary files. Whatever the bytes, a form that reads to its end
// gives each file part back with its declared size, and no temporary file outlives the form.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support.h"
#include "utils/minGin/multipart.h"

namespace {

constexpr const char* kBoundary = "zanfuzz";

const std::string& SpillDir() {
  static const std::string dir = zan::fuzz::MakeTempDir("spill");
  return dir;
}

std::int64_t ReadBackSize(const zan::minGin::FileHeader& file) {
  auto opened = file.Open();
  ZAN_FUZZ_CHECK(opened.has_value(), file.Filename);
  const int fd = ::memfd_create("part", MFD_CLOEXEC);
  ZAN_FUZZ_CHECK(fd >= 0, "memfd");
  ZAN_FUZZ_CHECK(opened->CopyTo(fd, "memfd").has_value(), file.Filename);
  const auto size = static_cast<std::int64_t>(::lseek(fd, 0, SEEK_END));
  ::close(fd);
  return size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  zan::minGin::FormLimits limits;
  limits.memory = in.ConsumeIntegralInRange<std::int64_t>(0, 4096);
  limits.tempDir = SpillDir();
  {
    zan::minGin::FormReader reader(kBoundary, limits);
    while (in.remaining_bytes() > 0) {
      const std::size_t piece = in.ConsumeIntegralInRange<std::size_t>(1, 512);
      reader.Feed(in.ConsumeBytesAsString(piece));
    }
    const auto form = reader.Finish();
    if (!form.err) {
      ZAN_FUZZ_CHECK(form.value != nullptr, "a form without error has a value");
      for (const auto& [key, header] : form.value->files) {
        ZAN_FUZZ_CHECK(ReadBackSize(header) == header.Size, key);
        ZAN_FUZZ_CHECK(header.Filename.find('/') == std::string::npos, header.Filename);
      }
    }
  }
  ZAN_FUZZ_CHECK(std::filesystem::is_empty(SpillDir()), "a temporary file outlived its form");
  return 0;
}
