// The release-information reply: Base64 text, then the lenient JSON record inside it. Both steps
// are fed the input, so that the fuzzer reaches the JSON binder without having to encode.
// Whatever decodes must come back unchanged after encoding it again and decoding that.
#include <openssl/evp.h>

#include <cstdint>
#include <string>

#include "service/installService.h"
#include "support.h"

namespace {

std::string Encode(const std::string& bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(n));
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zan::fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = zan::fuzz::Text(data, size);
  (void)zan::service::ParseZANInfo(input);

  const auto decoded = zan::service::DecodeBase64(input);
  if (!decoded) return 0;
  // Four characters give at most three bytes; line breaks give none.
  ZAN_FUZZ_CHECK(decoded->size() <= size / 4 * 3, std::to_string(decoded->size()));
  const auto again = zan::service::DecodeBase64(Encode(*decoded));
  ZAN_FUZZ_CHECK(again && *again == *decoded, Encode(*decoded));
  (void)zan::service::ParseZANInfo(*decoded);
  return 0;
}
