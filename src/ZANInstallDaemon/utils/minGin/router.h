// The exact-match route table, keyed "METHOD-PATH" (GET-/ZAN/getProgress). Filled before
// serving, only read afterwards.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "utils/minGin/multipart.h"
#include "utils/utils/error.h"

namespace zan::minGin {

class Context;
// What the route table stores; its error result is ignored by the dispatch.
using HandlerFunc = std::function<Status(Context&)>;

struct Route {
  HandlerFunc handler;
  // Set on a route that reads a multipart form: its body is parsed while it arrives, within
  // these limits, instead of being kept.
  std::optional<FormLimits> form;
  // Called at the head of a request that waits to be told to send its body; see
  // Engine::POSTForm.
  HandlerFunc atHead;
};

class router {
 public:
  // Stores `route` under `key`, replacing a route stored under the same key.
  void add(const std::string& key, Route route) { handlers[key] = std::move(route); }
  // The route stored under `key`, or nullptr.
  const Route* find(const std::string& key) const;

 private:
  std::unordered_map<std::string, Route> handlers;
};

// The route key of a method and a path: method + "-" + path.
inline std::string RouteKey(const std::string& method, const std::string& path) {
  return method + "-" + path;
}

}  // namespace zan::minGin
