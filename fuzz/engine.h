// A minGin Engine set up as the daemon sets up its own (static pages, the /restore proxy, JSON
// routes, a multipart upload route), with handlers that touch nothing but a temporary directory,
// serving on a loopback port inside the fuzzing process.
#pragma once

#include <string>
#include <string_view>

namespace zan::minGin {
class Engine;
}

namespace zan::fuzz {

// A file beside the web root: no answer may carry its bytes, nor its name (a listing of a
// directory above the root would).
inline constexpr std::string_view kSecret = "ZAN-FUZZ-SECRET-6a1f";
inline constexpr std::string_view kSecretName = "zan-fuzz-secret";
inline constexpr std::string_view kBoundary = "XyZzyBoundary42";

struct TestEngine {
  int port = 0;
  std::string dir;  // the temporary directory: www/ (the root), the secret, uploads/
  minGin::Engine* engine = nullptr;
};

// Started on first use; lives until the process ends.
const TestEngine& Engine();

// One input's exchange with the engine (support.h's Exchange on a fresh connection); returns once
// the server has finished with the connection, not only once the client has seen it close.
std::string Serve(std::string_view bytes);

// Properties of every answer to raw request bytes: nothing but HTTP answers, and never the secret.
void CheckAnswer(std::string_view request, std::string_view answer);

}  // namespace zan::fuzz
