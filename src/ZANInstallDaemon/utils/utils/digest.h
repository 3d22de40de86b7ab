// Digests of bytes as they pass, for the package, the boot image and their release records.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "utils/utils/error.h"

struct evp_md_ctx_st;

namespace zan::utils {

// A digest of bytes as they pass ("MD5", "SHA256"), as lower-case hexadecimal digits.
class StreamingDigest {
 public:
  explicit StreamingDigest(const char* algorithm) : algorithm_(algorithm) {}
  Status Init();
  Status Update(std::string_view data);
  Result<std::string> Hex();

 private:
  const char* algorithm_;
  std::shared_ptr<evp_md_ctx_st> ctx_;
};

}  // namespace zan::utils
