/*
 * Turns each /disk/ request into one call on the shared disk service and packs the outcome as a
 * value plus an optional error. Request bodies are decoded and checked here first, so a refused
 * body never reaches the service. The handlers keep no state of their own between requests.
 */
#include "handler/diskHandler.h"

namespace zan::handler {

using minGin::Context;
using minGin::HandlerResult;

HandlerResult DiskHandler::GetDiskList(Context&) {
  auto disks = DiskService.GetAllDiskList();
  if (!disks) return {nullptr, disks.error()};
  return {*disks, {}};
}

HandlerResult DiskHandler::GetUserSelectDiskToInit(Context& c) {
  model::DiskStatusList list;
  // The order matters: the list is dereferenced only after it is known to be present. One to four
  // disks pass; an empty array or five entries are refused.
  if (!c.ShouldBindJSON(list) || !list.DiskList || list.DiskList->empty() ||
      list.DiskList->size() > kMaxSelectedDisks) {
    return {nullptr, Error(std::string(kInvalidDiskList))};
  }
  DiskService.GetUserSelectDiskToInitService(list);
  return {};
}

HandlerResult DiskHandler::CheckDiskPartition(Context&) {
  auto list = DiskService.CheckPartitionDisk();
  if (!list) return {nullptr, list.error()};
  return {*list, {}};
}

HandlerResult DiskHandler::InitCheckDisk(Context&) {
  auto outcome = DiskService.PartedDiskAndCreateRaid();
  // Value and error travel together here, so a failed run still reports its value instead of null.
  return {outcome.value, outcome.err};
}

HandlerResult DiskHandler::Install(Context&) {
  // Answered alike whether a run started or one already waits to install.
  (void)DiskService.StartInstall();
  return {};
}

HandlerResult DiskHandler::DiskHealth(Context& c) {
  HealthRequest request;
  // An empty "device" string is refused just like a body that does not decode.
  if (!c.ShouldBindJSON(request) || request.Device.empty()) {
    return {nullptr, Error(std::string(kDeviceRequired))};
  }
  return {DiskService.DiskHealth(request.Device), {}};
}

HandlerResult DiskHandler::SetForceCoreSize(Context& c) {
  ForceCoreSizeRequest request;
  if (!c.ShouldBindJSON(request)) return {nullptr, Error(std::string(kSizeRequired))};
  auto set = DiskService.SetForceCoreSize(request.Size);
  if (!set) return {nullptr, set.error()};
  return {};
}

}  // namespace zan::handler
