/*
 * Sets the auto-install flag by writing a one-byte marker file; the path is a parameter of the
 * writing function, so the handler only supplies the fixed location and passes on a failure.
 */
#include "handler/mobile.h"

#include "utils/utils/file.h"

namespace zan::handler {

namespace {
constexpr mode_t kMarkerMode = 0644;
constexpr std::string_view kMarkerContent = "1";
}  // namespace

Status WriteAutoInstallMarker(const std::string& path) {
  return utils::WriteFile(path, kMarkerContent, kMarkerMode);
}

minGin::HandlerResult MobileHandler::SetAutoInstall(minGin::Context&) {
  auto written = WriteAutoInstallMarker(std::string(model::kAutoInstallMarker));
  if (!written) return {nullptr, written.error()};
  return {};
}

}  // namespace zan::handler
