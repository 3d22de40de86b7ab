// minGin: the daemon's small HTTP framework. One Engine receives every request on a thread of
// its own (one per connection, no limit, no time-outs) and tries three stages in order: the
// static web pages ("/" and "/static/..."), the reverse-proxy prefixes, then an exact-match table
// of routes keyed "METHOD-PATH"; anything else is answered 404 with the JSON envelope.
#pragma once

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
struct HandlerResult {
  Json data = nullptr;
  std::optional<Error> err;
};
using Handler = std::function<HandlerResult(Context&)>;

// Wraps a Handler so that it always answers 200 with the envelope, failed or not; the error
// result is passed on to the dispatch, which ignores it.
HandlerFunc RespWithJson(Handler handler);

class Engine {
 public:
  static std::unique_ptr<Engine> New();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Registration: called from one thread before serving starts; the tables are only read after.
  void Static(std::string staticPath, std::string root);
  // Forwards every path that begins with `prefix` (byte-wise) to the absolute URL `target`.
  void SetProxy(const std::string& prefix, const std::string& target);
  void GET(const std::string& path, HandlerFunc handler);
  void POST(const std::string& path, HandlerFunc handler);

  // Serves on "host:port" or ":port" (every IPv4 address) until Stop; returns at once with the
  // listener's error when it cannot be opened.
  Status Run(const std::string& addr);
  // Starts serving in the background and returns the bound port (`addr` may name port 0).
  Result<int> Start(const std::string& addr);
  // Stops serving; waits for the connections' threads.
  void Stop();

  struct Impl;  // the server glue

 private:
  friend struct Glue;  // reads the tables while serving

  Engine();
  void addRoute(const std::string& method, const std::string& path, HandlerFunc handler);

  router router_;
  std::string staticPath_;
  std::string root_;
  std::once_flag once_;  // creates urlProxy_ exactly once
  std::unique_ptr<std::unordered_map<std::string, std::shared_ptr<const ReverseProxy>>> urlProxy_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zan::minGin
