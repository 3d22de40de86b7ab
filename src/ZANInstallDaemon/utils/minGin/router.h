#pragma once

#include <functional>
#include <string>
#include <unordered_map>

#include "utils/utils/error.h"

namespace zan::minGin {

class Context;
// What the route table stores; its error result is ignored by the dispatch.
using HandlerFunc = std::function<Status(Context&)>;

// Exact-match routes keyed "METHOD-PATH". Filled before serving, only read afterwards.
class router {
 public:
  void add(const std::string& key, HandlerFunc handler) { handlers[key] = std::move(handler); }
  // True when a route took the request.
  bool handle(Context& c) const;
  std::size_t size() const { return handlers.size(); }

 private:
  std::unordered_map<std::string, HandlerFunc> handlers;
};

}  // namespace zan::minGin
