// The language-file reader (key = value lines) on any content.
#include "support.h"
#include "utils/utils/utils.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto values = zan::utils::ParseINI(zan::fuzz::Text(data, size), "lang.lang");
  if (!values) return 0;
  for (const auto& [key, value] : *values) {
    // Keys and values are trimmed, and no line feed joins two lines.
    ZAN_FUZZ_CHECK(key.find('\n') == std::string::npos && value.find('\n') == std::string::npos,
                   key);
    ZAN_FUZZ_CHECK(key.empty() || (key.front() != ' ' && key.back() != ' '), key);
  }
  return 0;
}
