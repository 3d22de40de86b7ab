// minGin: the daemon's small HTTP framework. One Engine receives every request on a thread of
// its own (one per connection; no time-outs but for a body that stalls, see BodyLimits) and
// tries three stages in order: the static web pages ("/" and "/static/..."), the reverse-proxy
// prefixes, then an exact-match table of routes keyed "METHOD-PATH"; anything else is answered
// 404 with the JSON envelope.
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
// (kept JSON bodies, the in-memory parts and write buffers of forms). Each takes, when its head
// arrives, the most it may hold: a package upload about 550 KiB, a JSON body its announced
// length (a few hundred bytes). A hundred uploads at once fit, and clients that announce large
// bodies and send a little of each can no longer take the installer's RAM.
inline constexpr std::size_t kBodyMemory = 64 << 20;
// A request whose body has not advanced for this long is dropped, with its temporary files: a
// client that vanished without closing (a cable pulled, a laptop asleep) leaves nothing behind
// for long. A browser on a LAN never pauses a body this long; an idle keep-alive connection
// between requests is never dropped.
inline constexpr std::chrono::seconds kBodyStall{60};

// How the bodies of requests may hold the server's resources.
struct BodyLimits {
  std::size_t memory = kBodyMemory;  // past it the request is answered 503 and closed
  std::chrono::seconds stall = kBodyStall;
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

  // Serves on "host:port" or ":port" (every IPv4 address) until Stop; returns at once with the
  // listener's error ("listen tcp ADDR: ...") when it cannot be opened.
  Status Run(const std::string& addr);
  // Starts serving in the background and returns the bound port (`addr` may name port 0), or
  // the listener's error.
  Result<int> Start(const std::string& addr);
  // Stops serving; waits for the connections' threads.
  void Stop();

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
