// Lenient JSON reading into the daemon's records, in the manner of the web pages' expectations:
// keys matched without regard to case, unknown keys ignored, missing keys left at zero, a type
// mismatch an error. Records describe their keys with VisitFields (see model/installModel.h).
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/utils/error.h"

namespace zan::minGin {

// Reads the first JSON value of `text` (anything after it is ignored) into `target`.
template <class T>
Status BindJSON(std::string_view text, T& target);

}  // namespace zan::minGin

#include "utils/minGin/bind_impl.h"
