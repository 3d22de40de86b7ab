#include "handler/mobile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zan::handler {

Status WriteAutoInstallMarker(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Error::FromErrno("open", path, errno));
  Status result;
  if (::write(fd, "1", 1) != 1) result = Fail(Error::FromErrno("write", path, errno));
  if (::close(fd) != 0 && result) result = Fail(Error::FromErrno("close", path, errno));
  return result;
}

minGin::HandlerResult MobileHandler::SetAutoInstall(minGin::Context&) {
  auto written = WriteAutoInstallMarker(std::string(kAutoInstallMarker));
  if (!written) return {nullptr, written.error()};
  return {};
}

}  // namespace zan::handler
