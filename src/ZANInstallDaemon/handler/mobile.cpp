#include "handler/mobile.h"

namespace zan::handler {

namespace {
constexpr mode_t kMarkerMode = 0644;
constexpr std::string_view kMarkerContent = "1";
}  // namespace

Status WriteAutoInstallMarker(service::Env& env, const std::string& path) {
  return env.WriteFile(path, kMarkerContent, kMarkerMode);
}

minGin::HandlerResult MobileHandler::SetAutoInstall(minGin::Context&) {
  auto written = WriteAutoInstallMarker(env_, std::string(model::kAutoInstallMarker));
  if (!written) return {nullptr, written.error()};
  return {};
}

}  // namespace zan::handler
