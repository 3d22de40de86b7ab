#include "utils/minGin/router.h"

#include "utils/minGin/context.h"

namespace zan::minGin {

const HandlerFunc* router::find(const std::string& key) const {
  const auto it = handlers.find(key);
  return it == handlers.end() ? nullptr : &it->second;
}

bool router::handle(Context& c) const {
  const HandlerFunc* h = find(RouteKey(c.Method, c.Path));
  if (h == nullptr) return false;
  (void)(*h)(c);  // the handler has answered; its error result matters to no one here
  return true;
}

}  // namespace zan::minGin
