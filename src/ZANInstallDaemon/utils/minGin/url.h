// The few URL operations the framework needs: splitting a request target, percent decoding of
// paths and query components, query parsing, and escaping for upstream request lines (a link's
// path segment is escaped by utils::PathSegmentEscape).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/utils/error.h"

namespace zan::minGin {

struct Request;

// Fills Target, RawPath, RawQuery and Path of `req` from `target` ("/a%20b?x=1", "*", or an
// absolute "http://host/a"); "invalid request target" for an empty or schemeless non-path target,
// "invalid URL escape \"%..\"" for a malformed escape in the path.
Status ParseTarget(std::string_view target, Request& req);

// "%41b" -> "Ab"; `plusIsSpace` for query components. A "%" without two hex digits is the error
// "invalid URL escape \"<the three bytes from it>\"".
Result<std::string> Unescape(std::string_view s, bool plusIsSpace);

using Values = std::vector<std::pair<std::string, std::string>>;

// "a=1&b=x+y&a=2" -> (a,1) (b,"x y") (a,2). Pairs with a bad escape or a ";" are skipped.
Values ParseQuery(std::string_view query);

// The first value of `key`, or nullptr when it is absent.
const std::string* FirstValue(const Values& values, std::string_view key);

// Percent-encodes the bytes that may not appear in a request line (controls, space, "#",
// non-ASCII and the like), leaving existing escapes and every other byte as they are.
std::string EscapeForRequestLine(std::string_view raw);

}  // namespace zan::minGin
