// The framework's request dispatch driven with raw request bytes: the input is written as it is
// to a connection to the Engine of engine.h (request line, headers, bodies, pipelined requests).
#include "engine.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view request = zan::fuzz::Text(data, size);
  zan::fuzz::CheckAnswer(request, zan::fuzz::Serve(request));
  return 0;
}
