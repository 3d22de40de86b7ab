// Handlers of the /disk/ routes: validation of the request input, then one disk-service call.
#pragma once

#include <cstdint>
#include <string>

#include "service/api/api.h"
#include "utils/minGin/minGin.h"

namespace zan::handler {

inline constexpr std::string_view kInvalidDiskList = "invalid disk list";
inline constexpr std::string_view kDeviceRequired = "device parameter is required";
inline constexpr std::string_view kSizeRequired = "invalid request: size is required";
inline constexpr std::size_t kMaxSelectedDisks = 4;

struct HealthRequest {
  std::string Device;
};
template <class V, class D>
  requires std::is_same_v<std::remove_const_t<D>, HealthRequest>
void VisitFields(V&& v, D& d) {
  v("device", d.Device);
}

struct ForceCoreSizeRequest {
  std::int64_t Size = 0;
};
template <class V, class D>
  requires std::is_same_v<std::remove_const_t<D>, ForceCoreSizeRequest>
void VisitFields(V&& v, D& d) {
  v("size", d.Size);
}

class DiskHandler {
 public:
  explicit DiskHandler(service::api::DiskService& diskService) : DiskService(diskService) {}

  minGin::HandlerResult GetDiskList(minGin::Context& c);
  minGin::HandlerResult GetUserSelectDiskToInit(minGin::Context& c);
  minGin::HandlerResult CheckDiskPartition(minGin::Context& c);
  minGin::HandlerResult InitCheckDisk(minGin::Context& c);
  minGin::HandlerResult Install(minGin::Context& c);
  minGin::HandlerResult DiskHealth(minGin::Context& c);
  minGin::HandlerResult SetForceCoreSize(minGin::Context& c);

  service::api::DiskService& DiskService;
};

}  // namespace zan::handler
