// The static file responder: one file or directory answered the way the standard responders of
// web servers do (content type, Last-Modified and If-Modified-Since, one byte range, directory
// index or listing, the redirects of index pages and of directories without a trailing slash).
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/minGin/http.h"
#include "utils/minGin/reply.h"

namespace zan::minGin {

// Answers `req` with the file or directory `name`: 200 or 206 with the file (or the directory's
// index.html, or its listing), 304 when the client's copy is current; 301 to "./" for a path
// ending in "/index.html", to "<name>/" for a directory without its slash and to the name without
// the slash for a file addressed with one; plain-text errors 400 "invalid URL path" (a ".."
// element or a NUL byte), 404 "404 page not found" (missing, or a name too long to exist),
// 403 "403 Forbidden", 416 "invalid range" or "invalid range: failed to overlap", else 500
// "500 Internal Server Error". The redirects and refusals look at the request's URL path; only
// `name` selects what is read.
Reply ServeFile(const Request& req, const std::string& name);

// Pieces, public for their tests.

// True when a "/"- or "\"-separated element of `path` is "..".
bool ContainsDotDot(std::string_view path);
// The shortest equivalent of a slash path by lexical processing ("a//b/./c/" -> "a/b/c").
std::string CleanPath(std::string_view path);

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};
enum class RangeError { kInvalid, kNoOverlap };
// A "bytes=" header against a body of `size` bytes: the ranges (none for an empty header), or
// nullopt with `*error` kInvalid (malformed) or kNoOverlap (no range starts inside the body).
std::optional<std::vector<ByteRange>> ParseRange(std::string_view header, std::uint64_t size,
                                                 RangeError* error);

// "Sun, 06 Nov 1994 08:49:37 GMT"; parsing also takes the two older forms of HTTP dates and gives
// nullopt for any other text.
std::string FormatHTTPDate(std::time_t t);
std::optional<std::time_t> ParseHTTPDate(std::string_view text);

}  // namespace zan::minGin
