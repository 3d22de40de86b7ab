// The URL operations: request-target splitting, percent decoding, query parsing, the path-segment
// escape and the request-line escape, with the properties the proxy and the links rely on.
#include "utils/minGin/url.h"

#include <string>

#include "support.h"
#include "utils/minGin/http.h"
#include "utils/utils/encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zan::minGin;
  const std::string_view text = zan::fuzz::Text(data, size);

  // A path segment decodes back to exactly the name, and never carries a separator of a path, a
  // query or its parameters.
  const std::string segment = zan::utils::PathSegmentEscape(text);
  const auto decoded = Unescape(segment, false);
  ZAN_FUZZ_CHECK(decoded && *decoded == text, segment);
  ZAN_FUZZ_CHECK(segment.find_first_of("/?#;, ") == std::string::npos, segment);

  // Nothing a request line may not carry survives the request-line escape.
  const std::string line = EscapeForRequestLine(text);
  for (const unsigned char c : line) ZAN_FUZZ_CHECK(c > 0x20 && c < 0x7f && c != '#', line);

  Request req;
  if (ParseTarget(text, req)) {
    ZAN_FUZZ_CHECK(!req.RawPath.empty(), text);
    const auto path = Unescape(req.RawPath, false);
    ZAN_FUZZ_CHECK(path && *path == req.Path, text);
    ZAN_FUZZ_CHECK(req.RawPath.find('?') == std::string::npos, text);
  }
  const Values query = ParseQuery(text);
  for (const auto& [key, value] : query) ZAN_FUZZ_CHECK(FirstValue(query, key) != nullptr, text);
  (void)Unescape(text, true);
  return 0;
}
