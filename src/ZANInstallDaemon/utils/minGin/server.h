// The glue between the Engine and libmicrohttpd: the listener, one Exchange per request, the
// choice of stage from the request's path, body intake and the sending of Replies.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "utils/minGin/minGin.h"
#include "utils/utils/error.h"
#include "utils/utils/mutex.h"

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
  utils::Mutex mu_;
  unsigned open_ ZAN_GUARDED_BY(mu_) = 0;
  unsigned peak_ ZAN_GUARDED_BY(mu_) = 0;  // the most open at once since the count was last zero
};

// Memory shared by every request body in progress: each takes what it holds and gives it back
// when it ends. The bodies of one client address together hold at most `perAddress` of it, or
// the one body it holds when that one is larger.
class BodyBudget {
 public:
  BodyBudget(std::size_t bytes, std::size_t perAddress) : capacity_(bytes), share_(perAddress) {}

  // Changes what one body from `address` holds from `from` to `to` bytes; false, with nothing
  // changed, when the growth does not fit beside what the others hold, or beside what the other
  // bodies of its address hold.
  bool Resize(const std::string& address, std::size_t from, std::size_t to);
  // Whether a body from `address` that holds nothing yet may begin: the budget is not full, and
  // the address holds nothing or less than its share.
  bool Admits(const std::string& address) const;
  std::size_t used() const;
  std::size_t usedBy(const std::string& address) const;

 private:
  const std::size_t capacity_;
  const std::size_t share_;
  mutable utils::Mutex mu_;
  std::size_t used_ ZAN_GUARDED_BY(mu_) = 0;
  // Only addresses that hold some.
  std::unordered_map<std::string, std::size_t> byAddress_ ZAN_GUARDED_BY(mu_);
};

// Whether a body arrives fast enough: each `window` of the client's time brings at least
// `minRate` bytes a second of it. The time the server spends on a piece (writing it, waiting for
// its place) is the server's, not the client's, and is left out.
class BodyPace {
 public:
  using Clock = std::chrono::steady_clock;
  BodyPace(std::size_t minRate, Clock::duration window, Clock::time_point start)
      : minRate_(minRate), window_(window), start_(start) {}

  // A piece of `size` bytes has arrived at `now`; false when the window that ended before it
  // brought too little.
  bool Arrived(std::size_t size, Clock::time_point now);
  // The server has finished with the last piece at `now`.
  void Handled(Clock::time_point now) { served_ += now - handling_; }

 private:
  std::size_t minRate_;
  Clock::duration window_;
  Clock::time_point start_;     // of the current window
  Clock::duration served_{};    // of the server's own time within it
  Clock::time_point handling_;  // when the last piece arrived
  std::size_t bytes_ = 0;       // arrived within it
};

// The connection slots. Each open connection takes one; when a client arrives and every slot is
// taken, the connection that has waited longest for its client (between requests, or inside a
// request head) is told to close, so that no holder of idle connections locks the others out.
// A connection whose request is past its head (its body, its handler, its answer) is never
// chosen: disk initialisation holds its request for minutes. When every connection is past its
// head, the newcomer itself closes.
class SlotTable {
 public:
  using Clock = std::chrono::steady_clock;
  // One connection's place in the table, kept by the connection (its state derives from it).
  // Its request's steps change it without the table's lock, so that requests on many
  // connections at once never wait for each other here.
  class Slot {
   public:
    Slot() = default;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    friend class SlotTable;
    enum State : int { kWaiting, kBusy, kClosing };
    std::atomic<int> state{kWaiting};
    std::atomic<Clock::rep> since{0};  // waiting for its client since then
  };

  explicit SlotTable(unsigned slots) : slots_(slots) {}
  // Before serving: the slots that the descriptor limit allows.
  void SetSlots(unsigned slots);

  // A connection has opened at `now`; the connection that must close to make room (maybe `slot`
  // itself), or nullptr.
  Slot* Opened(Slot& slot, Clock::time_point now);
  // The connection waits for its client from `now` on (a request line has come, or a request
  // has ended); nothing for one told to close.
  static void Waiting(Slot& slot, Clock::time_point now);
  // The connection's request is past its head; false when it has been told to close, and must
  // then not go on.
  static bool Busy(Slot& slot);
  void Closed(Slot& slot);
  // Open and not told to close.
  unsigned holding() const;

 private:
  mutable utils::Mutex mu_;
  unsigned slots_ ZAN_GUARDED_BY(mu_);
  std::unordered_set<Slot*> open_ ZAN_GUARDED_BY(mu_);
  unsigned closing_ ZAN_GUARDED_BY(mu_) = 0;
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
  // What the library still holds of connections (Engine::Connections).
  unsigned Connections();

  // One call of the library for a request: its head, a piece of its body, or its end (then the
  // answer is sent). False drops the connection.
  bool Access(MHD_Connection* conn, const char* method, const char* version, const char* upload,
              std::size_t* uploadSize, Exchange& ex);

  Engine& engine;
  BurstRelease connections;
  SlotTable slots;
  BodyBudget bodies;
  const BodyLimits limits;

  utils::Mutex mu;
  utils::CondVar cv;  // stopped became true (with mu)
  MHD_Daemon* daemon ZAN_GUARDED_BY(mu) = nullptr;
  bool stopped ZAN_GUARDED_BY(mu) = false;

 private:
  void Choose(Exchange& ex) const;
  bool Begin(MHD_Connection* conn, const char* method, const char* version, Exchange& ex);
  // Answers at the head a request that waits to be told to send its body, when its answer is
  // known already; whether it did.
  bool AnswerAtHead(MHD_Connection* conn, Exchange& ex) const;
  // False drops the connection: the body needs more memory than the budget has left, or comes
  // too slowly.
  bool Feed(MHD_Connection* conn, Exchange& ex, const char* data, std::size_t size) const;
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
// The connections that may be open beyond the slots while those told to close are closing, and
// the descriptors (one each: their socket) kept for them.
inline constexpr unsigned kClosingConnections = 16;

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
  utils::Mutex mu_;
  std::unordered_map<const void*, Seen> seen_ ZAN_GUARDED_BY(mu_);
};

}  // namespace zan::minGin
