// The daemon's HTTP(S) client for its two remote servers: one GET at a time, the body streamed to
// the caller as it arrives. Certificates and host names are verified against the system's trust
// store; only http and https are spoken, also after a redirect; there is no overall time limit,
// only, where the caller asks for it, a bound on a transfer that stops making progress.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/utils/error.h"

namespace zan::httpClient {

// The User-Agent both remote servers are asked with. A server may choose its answer by it, so it
// is one fixed text, never the library's own, which changes with its version.
inline constexpr const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/83.0.4103.97 Safari/537.36";

// Initialises libcurl once for the whole process, before the first handle of any of its users
// (this client, the page's proxy): curl_global_init is not thread-safe.
void GlobalInit();

// Receives one reply. Begin is called once, before the first byte of the body, or after the
// transfer when the body was empty; an error from either call ends the transfer and becomes
// its result.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // status: the HTTP status; declaredLength: the reply's Content-Length, -1 when it has none.
  virtual Status Begin(long status, std::int64_t declaredLength) = 0;
  virtual Status Write(std::string_view data) = 0;
};

struct Request {
  std::string url;
  std::string userAgent;  // no User-Agent header at all when empty
  // A server that accepts the connection and then sends nothing, or a trickle, would hold the
  // transfer for as long as it keeps the connection open. With a bound, a transfer that
  // receives less than one byte a second over this many seconds ends as a transport error, and
  // so does a connection (with its TLS handshake) not made within it, and one that receives
  // less than kRateFloor bytes a second on average over the last this many seconds. Zero: no
  // bound.
  std::chrono::seconds stallLimit{0};
};

// The floor of a bounded transfer: far below any real link (a package of 1 GiB at the floor
// takes three days), far above a trickle that would hold the install lock for years.
inline constexpr std::int64_t kRateFloor = 4 * 1024;

// The floor's reckoning, apart from the transfer so that it can be tested with a clock of its
// own: the totals received so far, sampled as the transfer goes.
class RateFloor {
 public:
  RateFloor(std::int64_t bytesPerSecond, std::chrono::seconds window)
      : bytesPerSecond_(bytesPerSecond), window_(window) {}
  // `total` bytes have arrived by `now`; false once the last `window` brought fewer than the
  // floor's bytes. A total below the last one starts the reckoning again (a redirect's reply).
  bool Keep(std::chrono::steady_clock::time_point now, std::int64_t total);

 private:
  struct Sample {
    std::chrono::steady_clock::time_point at;
    std::int64_t total;
  };
  std::int64_t bytesPerSecond_;
  std::chrono::seconds window_;
  // At most one a second, from the last one at or before the window's start on: a bounded list.
  std::vector<Sample> samples_;
};

// Performs the GET. The result is the reply's status, or the transport error (a URL that cannot
// be parsed, a refused connection or certificate, a reply cut short) or the sink's error.
Result<long> Get(const Request& request, BodySink& sink);

// A sink that keeps the body of a 200 reply in memory, at most `limit` bytes (a larger body is an
// error), and drops the body of any other status.
class MemorySink final : public BodySink {
 public:
  explicit MemorySink(std::size_t limit) : limit_(limit) {}
  Status Begin(long status, std::int64_t declaredLength) override;
  Status Write(std::string_view data) override;
  std::string& body() { return body_; }

 private:
  std::size_t limit_;
  bool keep_ = false;
  std::string body_;
};

}  // namespace zan::httpClient
