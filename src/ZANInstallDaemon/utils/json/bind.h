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

#include <cstddef>
#include <string_view>

#include "utils/json/json.h"
#include "utils/utils/error.h"

namespace zan::json {

// The deepest nesting of arrays and objects a body may have. The web pages send three levels (a
// list of disk records); copying, comparing and printing a value recurse once per level, and a few
// thousand levels already exhaust a connection thread's stack under the address sanitizer.
inline constexpr std::size_t kMaxJSONDepth = 100;

// Reads the first JSON value of `text` (anything after it is ignored) into `target`: absent on
// success, else "EOF" for an empty body, "json: ..." for malformed or too deeply nested text or
// the first type mismatch.
template <class T>
Status BindJSON(std::string_view text, T& target);

// Binds an already parsed value: absent on success, else the first mismatch ("json: cannot decode
// ..."); later members are still set.
template <class T>
Status BindValue(const Json& value, T& target);

// The first JSON value of `text`, or "EOF" when it holds only white space, "json: <parser's
// text>" when malformed, "json: nesting deeper than 100 levels" when it opens more than
// kMaxJSONDepth arrays or objects (refused before they are built).
Result<Json> ParseFirstJSONValue(std::string_view text);

}  // namespace zan::json

#include "utils/json/bind_impl.h"
