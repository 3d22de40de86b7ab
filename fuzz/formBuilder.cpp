// The collector of multipart pieces, driven directly with the sequences of pieces a parser could
// report, under a small memory limit so that parts spill to temporary files. Every file part
// reads back exactly the bytes fed for it, and no temporary file outlives the form.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support.h"
#include "utils/minGin/multipart.h"

namespace {

const std::string& SpillDir() {
  static const std::string dir = zan::fuzz::MakeTempDir("spill");
  return dir;
}

std::string ReadBack(const zan::minGin::FileHeader& file) {
  auto opened = file.Open();
  ZAN_FUZZ_CHECK(opened.has_value(), file.Filename);
  const int fd = ::memfd_create("part", MFD_CLOEXEC);
  ZAN_FUZZ_CHECK(fd >= 0, "memfd");
  ZAN_FUZZ_CHECK(opened->CopyTo(fd, "memfd").has_value(), file.Filename);
  std::string out(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
  ZAN_FUZZ_CHECK(::pread(fd, out.data(), out.size(), 0) == static_cast<ssize_t>(out.size()),
                 "pread");
  ::close(fd);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  struct Expected {
    std::string key;
    bool isFile;
    std::string bytes;
  };
  std::vector<Expected> parts;
  {
    zan::minGin::FormBuilder builder(in.ConsumeIntegralInRange<std::int64_t>(0, 256), SpillDir());
    bool stopped = false;
    while (in.remaining_bytes() > 0 && !stopped) {
      const bool next = parts.empty() || in.ConsumeBool();
      const bool isFile = next ? in.ConsumeBool() : parts.back().isFile;
      std::string key = next ? in.ConsumeRandomLengthString(8) : parts.back().key;
      // Each file part has a name of its own; its later pieces repeat it.
      const std::string filename =
          isFile ? "dir/f" + std::to_string(parts.size() - (next ? 0 : 1)) : "";
      const std::string piece = in.ConsumeRandomLengthString(300);
      // An empty text field announced again under the same key is the same field.
      const bool merges = next && !parts.empty() && parts.back().bytes.empty() && !isFile &&
                          !parts.back().isFile && parts.back().key == key;
      if (next && !merges) parts.push_back({key, isFile, ""});
      const std::uint64_t offset = next ? 0 : parts.back().bytes.size();
      const auto fed =
          builder.Piece(key, isFile ? filename.c_str() : nullptr, nullptr, piece, offset);
      if (!fed) {
        builder.Failed(fed.error());
        stopped = true;
      }
      parts.back().bytes += piece;
    }
    const auto form = builder.Finish();
    if (!stopped) {
      std::size_t file = 0, value = 0;
      for (const Expected& e : parts) {
        if (e.isFile) {
          ZAN_FUZZ_CHECK(file < form->files.size() && form->files[file].first == e.key, e.key);
          const auto& header = form->files[file++].second;
          ZAN_FUZZ_CHECK(header.Size == static_cast<std::int64_t>(e.bytes.size()), e.key);
          ZAN_FUZZ_CHECK(ReadBack(header) == e.bytes, e.key);
          ZAN_FUZZ_CHECK(header.Filename.find('/') == std::string::npos, header.Filename);
        } else {
          ZAN_FUZZ_CHECK(value < form->values.size() && form->values[value].first == e.key, e.key);
          ZAN_FUZZ_CHECK(form->values[value++].second == e.bytes, e.key);
        }
      }
      ZAN_FUZZ_CHECK(file == form->files.size() && value == form->values.size(),
                     "every part accounted for");
    }
  }
  ZAN_FUZZ_CHECK(std::filesystem::is_empty(SpillDir()), "a spilled part outlived its form");
  return 0;
}
