// What a stage hands to the server glue to send: status, headers and one of three body kinds
// (bytes in memory, a range of an open file sent without copying, or a stream pulled piece by
// piece).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "utils/minGin/http.h"
#include "utils/utils/fd.h"

namespace zan::minGin {

// A body that arrives while it is sent (the upstream answer of the proxy).
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Copies up to `max` bytes into `buf` and returns their count, blocking until some are there;
  // 0 at the end, -1 when the body broke off (the connection is then cut).
  virtual long Read(char* buf, std::size_t max) = 0;
};

struct Reply {
  int status = 200;
  Headers header;

  std::string body;

  utils::UniqueFd file;  // when valid: `length` bytes from `offset` are the body
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  std::shared_ptr<BodySource> stream;  // when set: the body, of `streamSize` bytes if known
  std::optional<std::uint64_t> streamSize;
};

// The plain-text error answer of the HTTP library's style: "text" + "\n".
inline Reply TextReply(int status, const std::string& text) {
  Reply r;
  r.status = status;
  r.header.Set("Content-Type", "text/plain; charset=utf-8");
  r.header.Set("X-Content-Type-Options", "nosniff");
  r.body = text + "\n";
  return r;
}

}  // namespace zan::minGin
