// A file part that the upload route's form held (in memory or spilled into a file), handed to the
// install service as the framework-free part it takes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>

#include "service/api/api.h"
#include "utils/minGin/multipart.h"

namespace zan::handler {

class FormPart final : public service::api::HeldPart {
 public:
  explicit FormPart(minGin::FileHeader file) : file_(std::move(file)) {}
  const std::string& Filename() const override { return file_.Filename; }
  std::int64_t Size() const override { return file_.Size; }
  Result<bool> MoveTo(const std::string& dst, mode_t mode) const override {
    return file_.MoveTo(dst, mode);
  }
  Status CopyTo(int fd, const std::string& dstName) const override {
    auto src = file_.Open();
    if (!src) return Fail(src.error());
    return src->CopyTo(fd, dstName);
  }

 private:
  minGin::FileHeader file_;
};

}  // namespace zan::handler
