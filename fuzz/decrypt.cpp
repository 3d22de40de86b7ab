// Header stripping of the boot image, from an in-memory file to a file in a temporary directory:
// an image of at least one byte gives exactly its bytes from 1024 on; an empty one is refused.
#include <cstdint>
#include <string>

#include "earlyrun/service/bootloaderService.h"
#include "support.h"
#include "utils/utils/file.h"

namespace {
constexpr std::size_t kHeader = 1024;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zan::fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string target = zan::fuzz::MakeTempDir("decrypt") + "/archive";
  const std::string_view image = zan::fuzz::Text(data, size);
  const auto stripped = earlyrun::service::decrypt(zan::fuzz::MemFile(image), target);
  ZAN_FUZZ_CHECK(bool(stripped) == (size > 0), stripped ? "ok" : stripped.error().message());
  if (!stripped) return 0;
  const auto out = zan::utils::ReadContent(target);
  ZAN_FUZZ_CHECK(out.has_value(), "archive unreadable");
  ZAN_FUZZ_CHECK(*out == image.substr(std::min(size, kHeader)), std::to_string(out->size()));
  return 0;
}
