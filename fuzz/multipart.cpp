// The multipart form reader as the upload route meets it: the input is the body of a POST to
// /ZAN/uploadPackage with the multipart Content-Type and the right Content-Length.
#include <string>

#include "engine.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = zan::fuzz::Text(data, size);
  std::string request =
      "POST /ZAN/uploadPackage HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: multipart/form-data; boundary=" +
      std::string(zan::fuzz::kBoundary) + "\r\nContent-Length: " + std::to_string(size) +
      "\r\nConnection: close\r\n\r\n";
  request += body;
  const std::string answer = zan::fuzz::Serve(request);
  zan::fuzz::CheckAnswer(request, answer);
  // A complete request is always answered by the route, with the JSON envelope.
  ZAN_FUZZ_CHECK(
      answer.starts_with("HTTP/1.1 200 ") && answer.find("\"code\":") != std::string::npos, answer);
  return 0;
}
