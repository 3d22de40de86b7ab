// The exact-match route table, keyed "METHOD-PATH" (GET-/ZAN/getProgress). Filled before
// serving, only read afterwards.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>

#include "utils/utils/error.h"

namespace zan::minGin {

class Context;
// What the route table stores; its error result is ignored by the dispatch.
using HandlerFunc = std::function<Status(Context&)>;

class router {
 public:
  // Replaces a handler stored under the same key.
  void add(const std::string& key, HandlerFunc handler) { handlers[key] = std::move(handler); }
  // The handler for `key`, or nullptr.
  const HandlerFunc* find(const std::string& key) const;
  // Calls the handler of the context's method and path; false when there is none.
  bool handle(Context& c) const;
  std::size_t size() const { return handlers.size(); }

 private:
  std::unordered_map<std::string, HandlerFunc> handlers;
};

// The route key of a method and a path.
inline std::string RouteKey(const std::string& method, const std::string& path) { return method + "-" + path; }

}  // namespace zan::minGin
