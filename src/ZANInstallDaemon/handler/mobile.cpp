/*
 * Answers the request with one write through the machine environment; a failed write's error
 * becomes the handler's error, with null data.
 */
#include "handler/mobile.h"

namespace zan::handler {

namespace {
constexpr mode_t kMarkerMode = 0644;
constexpr std::string_view kMarkerContent = "1";
}  // namespace

minGin::HandlerResult MobileHandler::SetAutoInstall(minGin::Context&) {
  auto written =
      env_.WriteFile(std::string(model::kAutoInstallMarker), kMarkerContent, kMarkerMode);
  if (!written) return {nullptr, written.error()};
  return {};
}

}  // namespace zan::handler
