// The glue between the Engine and libmicrohttpd: the listener, one Exchange per request, the
// choice of stage from the request's path, body intake and the sending of Replies.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "utils/minGin/minGin.h"
#include "utils/utils/error.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace zan::minGin {

struct Exchange;  // one request, from its request line until it ends

// Counts the open connections and calls `release` each time the last connection of a burst
// closes: when the count comes back to zero after at least `burst` connections were open at once.
class BurstRelease {
 public:
  BurstRelease(unsigned burst, std::function<void()> release)
      : burst_(burst), release_(std::move(release)) {}

  void Opened();
  void Closed();

 private:
  const unsigned burst_;
  const std::function<void()> release_;
  std::mutex mu_;  // guards open_ and peak_
  unsigned open_ = 0;
  unsigned peak_ = 0;  // the most open at once since the count was last zero
};

// Memory shared by every request body in progress: each takes what it holds and gives it back
// when it ends.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t bytes) : capacity_(bytes) {}

  // Changes what one body holds from `from` to `to` bytes; false, with nothing changed, when
  // the growth does not fit beside what the others hold.
  bool Resize(std::size_t from, std::size_t to);
  std::size_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  const std::size_t capacity_;
  std::atomic<std::size_t> used_{0};
};

struct Engine::Impl {
  Impl(Engine& e, BodyLimits limits);
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Serves in the background; the bound port, or why the listener or the server cannot start.
  Result<int> Start(const std::string& addr);
  // Ends serving and waits for every connection's thread; nothing when not serving.
  void Stop();
  // Blocks until Stop.
  void Wait();

  // One call of the library for a request: its head, a piece of its body, or its end (then the
  // answer is sent). False drops the connection.
  bool Access(MHD_Connection* conn, const char* method, const char* upload, std::size_t* uploadSize,
              Exchange& ex) const;

  Engine& engine;
  BurstRelease connections;
  BodyBudget bodies;
  const BodyLimits limits;

  std::mutex mu;  // guards daemon and stopped
  std::condition_variable cv;
  MHD_Daemon* daemon = nullptr;
  bool stopped = false;

 private:
  void Choose(Exchange& ex) const;
  bool Begin(MHD_Connection* conn, const char* method, Exchange& ex) const;
  // False drops the connection: the body needs more memory than the budget has left.
  static bool Feed(Exchange& ex, const char* data, std::size_t size);
  bool Respond(MHD_Connection* conn, Exchange& ex) const;
};

// "host:port" or ":port" -> IPv4 address and port; the error names `addr`. For tests.
struct ListenAddress {
  std::string host;  // "" for every address
  int port = 0;
};
Result<ListenAddress> ParseListenAddress(const std::string& addr);

// How many connections may be open at once when the process may hold `descriptors` files: a
// reserve kept for the daemon's own files, pipes and tools, the rest shared by the connections
// at the most each can hold; at least 1, at most 65535.
unsigned ConnectionLimit(std::uint64_t descriptors);

// Lets at most one line of each kind (the library's format text) through per interval, so a
// client that makes the library complain on every try cannot flood the log or spin the daemon.
class LineThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LineThrottle(Clock::duration interval) : interval_(interval) {}

  // Whether a line of `kind` may go out at `now`; if so, `dropped` is how many of its kind were
  // held back since the last one that went out.
  bool Allow(const void* kind, Clock::time_point now, unsigned& dropped);

 private:
  struct Seen {
    Clock::time_point last;
    unsigned dropped = 0;
  };
  Clock::duration interval_;
  std::mutex mu_;  // guards seen_
  std::unordered_map<const void*, Seen> seen_;
};

}  // namespace zan::minGin
