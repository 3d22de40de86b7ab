// minGin: the daemon's small HTTP framework. One Engine receives every request on a thread of
// its own (one per connection; no time-outs but for a body that is too slow, see BodyLimits; when
// every connection slot is taken, the connection idle longest makes room) and tries three stages in
// order: the static web pages ("/" and "/static/..."), the reverse-proxy prefixes, then an
// exact-match table of routes keyed "METHOD-PATH"; anything else is answered 404 with the JSON
// envelope.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "utils/minGin/context.h"
#include "utils/minGin/router.h"
#include "utils/utils/error.h"

namespace zan::minGin {

class ReverseProxy;

// The answer envelope of every API route: {"code","msg","data"} in this order.
struct ResponseBody {
  bool Code = false;
  std::string Message;
  Json Data;
};
void to_json(Json& j, const ResponseBody& r);

// What an API handler returns: a value (null for none) and an error result, both passed on.
using HandlerResult = Outcome<Json>;
using Handler = std::function<HandlerResult(Context&)>;

// Wraps a Handler so that it always answers 200 with the envelope, failed or not; the error
// result is passed on to the dispatch, which ignores it.
HandlerFunc RespWithJson(Handler handler);

// Every request body in progress, on every connection together, holds at most this much memory
// (kept JSON bodies, the in-memory parts and write buffers of forms). A form takes, when its head
// arrives, the most its reader may hold (a package upload about 550 KiB); a kept body takes what
// has arrived of it, never what it announces. A hundred uploads at once fit, and clients that
// announce large bodies and send a little of each can no longer take the installer's RAM.
inline constexpr std::size_t kBodyMemory = 64 << 20;
// What the bodies from one client address may hold of it together. A browser, with a tab or two,
// sends one upload at a time; a quarter is about thirty of them, so a client that loops or
// floods holds at most this much and three more like it still leave room for everyone else.
inline constexpr std::size_t kBodyMemoryPerAddress = kBodyMemory / 4;
// A body must keep coming at this rate at the least, measured over each window of the client's
// time (what the server spends on the body itself is not counted), or the request is dropped with
// its temporary files; a body silent for a whole window is dropped too. A browser on a LAN sends
// megabytes a second; a client that drips a byte now and then, or has vanished without closing
// (a cable pulled, a laptop asleep), holds its connection and its share for a window or two at
// most. An idle keep-alive connection between requests is never dropped for its silence.
inline constexpr std::size_t kBodyMinRate = 4 << 10;  // bytes per second
inline constexpr std::chrono::seconds kBodyRateWindow{10};

// How the bodies of requests may hold the server's resources.
struct BodyLimits {
  std::size_t memory = kBodyMemory;                // past it the request is answered 503 and closed
  std::size_t perAddress = kBodyMemoryPerAddress;  // the same for one client address
  std::size_t minRate = kBodyMinRate;
  std::chrono::seconds window = kBodyRateWindow;
};

class Engine {
 public:
  // An engine with no routes, no static directory and no proxy; reads $TMPDIR (default /tmp),
  // where the forms of POSTForm routes put their file parts by default.
  static std::unique_ptr<Engine> New(BodyLimits limits = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Registration: called from one thread before serving starts; the tables are only read after.
  // Serves "/" from staticPath/root and "/static/X" from staticPath/X.
  void Static(std::string staticPath, std::string root);
  // Forwards every path that begins with `prefix` (byte-wise) to the absolute URL `target`; a
  // target that does not parse is logged and not registered.
  void SetProxy(const std::string& prefix, const std::string& target);
  // Register `handler` for the method and the exact path, replacing an earlier registration,
  // and log "Route %4s - %s". The body is kept whole up to kMaxBodyBytes.
  void GET(const std::string& path, HandlerFunc handler);
  void POST(const std::string& path, HandlerFunc handler);
  // As POST, for a route that reads a multipart form: the form is parsed while the body arrives,
  // within `limits` (by default 50 MiB in memory, the rest in $TMPDIR as read by New).
  void POSTForm(const std::string& path, HandlerFunc handler);
  void POSTForm(const std::string& path, HandlerFunc handler, FormLimits limits);
  // As above, with `atHead` called when a request's head has arrived and it asks to be told
  // before it sends its body ("Expect: 100-continue"): an answer written there is the request's
  // answer, and the body is never asked for; writing nothing lets the request go on.
  void POSTForm(const std::string& path, HandlerFunc handler, FormLimits limits,
                HandlerFunc atHead);

  // Serves on "host:port" or ":port" (every IPv4 address) until Stop; returns at once with the
  // listener's error ("listen tcp ADDR: ...") when it cannot be opened.
  Status Run(const std::string& addr);
  // Starts serving in the background and returns the bound port (`addr` may name port 0), or
  // the listener's error.
  Result<int> Start(const std::string& addr);
  // Stops serving; waits for the connections' threads.
  void Stop();
  // The connections the server still holds: open ones, and closed ones whose thread and records
  // are not yet freed; 0 when not serving. A client sees its connection close before the server
  // has finished with it: tests that must know the server is done with theirs (a leak check, a
  // count of what is left) wait for 0.
  unsigned Connections() const;

  struct Impl;  // the server glue (server.h): the listener, the requests, the stages

 private:
  explicit Engine(BodyLimits limits);
  void addRoute(const std::string& method, const std::string& path, Route route);

  router router_;
  std::string staticPath_;
  std::string root_;
  std::string tempDir_;  // $TMPDIR when the engine was made
  std::once_flag once_;  // creates urlProxy_ exactly once
  std::unique_ptr<std::unordered_map<std::string, std::shared_ptr<const ReverseProxy>>> urlProxy_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zan::minGin
