// minGin: the daemon's small HTTP framework over libmicrohttpd. One Engine receives every request
// on a thread of its own (one per connection, no limit, no time-outs) and tries three stages in
// order: the static web pages, the reverse-proxy prefixes, then an exact-match table of routes
// keyed "METHOD-PATH".
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "utils/minGin/context.h"
#include "utils/minGin/router.h"
#include "utils/utils/error.h"

namespace zan::minGin {

class ReverseProxy;

// The answer envelope of every API route: {"code","msg","data"}.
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

// Wraps a Handler so that it always answers 200 with the envelope, failed or not.
HandlerFunc RespWithJson(Handler handler);

class Engine {
 public:
  static std::unique_ptr<Engine> New();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Registration; called from the start-up thread before Run.
  void Static(std::string staticPath, std::string root);
  void SetProxy(const std::string& prefix, const std::string& target);
  void GET(const std::string& path, HandlerFunc handler);
  void POST(const std::string& path, HandlerFunc handler);

  // Serves on "host:port" or ":port" until the process ends; returns only when the listener
  // cannot be opened, with that error.
  Status Run(const std::string& addr);

  // For tests: starts serving in the background and returns the bound port (addr may name port 0).
  Result<int> Start(const std::string& addr);
  void Stop();

  // The entry point for each request once its headers (and, for routes, its body) are in.
  // Public for the server glue only.
  struct Impl;

 private:
  Engine();
  void addRoute(const std::string& method, const std::string& path, HandlerFunc handler);

  router router_;
  std::string staticPath_;
  std::string root_;
  std::once_flag once_;  // creates urlProxy_ exactly once
  std::unique_ptr<std::unordered_map<std::string, std::shared_ptr<ReverseProxy>>> urlProxy_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zan::minGin
