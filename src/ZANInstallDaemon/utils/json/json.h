// The daemon's one JSON value type: objects keep their keys in the order they were written, so
// every answer shows its fields as the record declares them.
#pragma once

#include <nlohmann/json.hpp>

namespace zan::json {

using Json = nlohmann::ordered_json;

}  // namespace zan::json
