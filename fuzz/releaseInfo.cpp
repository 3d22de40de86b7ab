// The release-information reply: Base64 text, then the lenient JSON record inside it. Both steps
// are fed the input, so that the fuzzer reaches the JSON binder without having to encode.
// Whatever decodes must come back unchanged after encoding it again and decoding that.
#include "service/package/releaseInfo.h"

#include <cstdint>
#include <string>

#include "support.h"
#include "utils/utils/encoding.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zan::fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = zan::fuzz::Text(data, size);
  (void)zan::service::ParseZANInfo(input);

  const auto decoded = zan::utils::DecodeBase64(input);
  if (!decoded) return 0;
  // Four characters give at most three bytes; line breaks give none.
  ZAN_FUZZ_CHECK(decoded->size() <= size / 4 * 3, std::to_string(decoded->size()));
  const auto again = zan::utils::DecodeBase64(zan::utils::EncodeBase64(*decoded));
  ZAN_FUZZ_CHECK(again && *again == *decoded, zan::utils::EncodeBase64(*decoded));
  (void)zan::service::ParseZANInfo(*decoded);
  return 0;
}
