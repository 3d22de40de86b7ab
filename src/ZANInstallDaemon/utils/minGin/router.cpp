/*
 * Looks up routes by exact key.
 */
#include "utils/minGin/router.h"

namespace zan::minGin {

const Route* router::find(const std::string& key) const {
  const auto it = handlers.find(key);
  // Points into the map; later insertions leave it valid.
  return it == handlers.end() ? nullptr : &it->second;
}

}  // namespace zan::minGin
