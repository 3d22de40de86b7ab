// Lenient JSON reading into the daemon's records, as the web pages send them: keys matched
// exactly or else without regard to case, unknown keys ignored, missing keys and null leave
// members as they are, anything after the first value ignored; a type mismatch, a number out of
// the member's range and malformed JSON are errors.
//
// A record describes its keys with an ADL function VisitFields(visitor, record) that calls
// visitor("key", member) for each member (see model/installModel.h). Members may be std::string,
// bool, integers of any width, floating point, Json, nested records, std::vector and
// std::optional of those.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/utils/error.h"

namespace zan::minGin {

using Json = nlohmann::ordered_json;

// Reads the first JSON value of `text` (anything after it is ignored) into `target`. An empty
// body is the error "EOF".
template <class T>
Status BindJSON(std::string_view text, T& target);

// Binds an already parsed value; the first mismatch is the error, later members are still set.
template <class T>
Status BindValue(const Json& value, T& target);

// The parsing step of BindJSON.
Result<Json> ParseFirstJSONValue(std::string_view text);

}  // namespace zan::minGin

#include "utils/minGin/bind_impl.h"
