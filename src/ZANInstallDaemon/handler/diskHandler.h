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
void VisitFields(V&& v, D& d) { v("device", d.Device); }

struct ForceCoreSizeRequest {
  std::int64_t Size = 0;
};
template <class V, class D>
  requires std::is_same_v<std::remove_const_t<D>, ForceCoreSizeRequest>
void VisitFields(V&& v, D& d) { v("size", d.Size); }

class DiskHandler {
 public:
  explicit DiskHandler(service::api::DiskService& diskService) : DiskService(diskService) {}

  // Each answers ("data", the error whose text becomes "msg"; none on success).
  // (the disk list, none), or (null, the enumeration's error).
  minGin::HandlerResult GetDiskList(minGin::Context& c);
  // (null, none) once the selection is stored, or (null, "invalid disk list") for a body that
  // does not decode or holds no disk or more than four.
  minGin::HandlerResult GetUserSelectDiskToInit(minGin::Context& c);
  // (the checked selection as a "diskList" object, none).
  minGin::HandlerResult CheckDiskPartition(minGin::Context& c);
  // (whether the disks are prepared, the pipeline's error or none), after the whole pipeline.
  minGin::HandlerResult InitCheckDisk(minGin::Context& c);
  // (null, none) at once; the installation runs on a detached thread under the install lock.
  minGin::HandlerResult Install(minGin::Context& c);
  // (the health record, none), or (null, "device parameter is required") for a body that does
  // not decode or has no "device".
  minGin::HandlerResult DiskHealth(minGin::Context& c);
  // (null, none) when the size was stored, (null, "invalid request: size is required") for a
  // body that does not decode, or (null, the refusal of the size).
  minGin::HandlerResult SetForceCoreSize(minGin::Context& c);

  service::api::DiskService& DiskService;
};

}  // namespace zan::handler
