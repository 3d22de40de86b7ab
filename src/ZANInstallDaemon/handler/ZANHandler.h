// Handlers of the /ZAN/ routes: thin glue from one request input to one install-service call.
#pragma once

#include "model/installModel.h"
#include "service/api/api.h"
#include "utils/minGin/minGin.h"

namespace zan::handler {

class InstallHandler {
 public:
  InstallHandler(service::api::InstallService& installService, model::ProgressServer& log)
      : InstallService(installService), Log(log) {}

  minGin::HandlerResult GetAutoInstall(minGin::Context& c);
  minGin::HandlerResult GetLanguage(minGin::Context& c);
  minGin::HandlerResult GetVersion(minGin::Context& c);
  minGin::HandlerResult DefaultInstall(minGin::Context& c);
  minGin::HandlerResult UploadPackage(minGin::Context& c);
  minGin::HandlerResult Reboot(minGin::Context& c);
  minGin::HandlerResult GetStatus(minGin::Context& c);
  minGin::HandlerResult HandleMobileBootLoader(minGin::Context& c);
  minGin::HandlerResult GetProgress(minGin::Context& c);

  service::api::InstallService& InstallService;
  model::ProgressServer& Log;
};

}  // namespace zan::handler
