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

  // Each answers ("data", the error whose text becomes "msg"; none on success).
  // (the auto-install flag as a boolean, none).
  minGin::HandlerResult GetAutoInstall(minGin::Context& c);
  // (the texts of the "lang" query's language as an object with sorted keys, none), or (null,
  // the file's error).
  minGin::HandlerResult GetLanguage(minGin::Context& c);
  // (the version string, none).
  minGin::HandlerResult GetVersion(minGin::Context& c);
  // (null, none) at once; the download runs on a detached thread.
  minGin::HandlerResult DefaultInstall(minGin::Context& c);
  // (null, none) after the chunk was handled; its failures show only in the progress record.
  minGin::HandlerResult UploadPackage(minGin::Context& c);
  // (null, none) with the reboot 3 seconds away, or (null, the marker's or sync's error).
  minGin::HandlerResult Reboot(minGin::Context& c);
  // (the current phase, none), or ("", the state file's open error).
  minGin::HandlerResult GetStatus(minGin::Context& c);
  // (null, none) when the refresh succeeded, or (null, "get os-release error" or the refresh's
  // error).
  minGin::HandlerResult HandleMobileBootLoader(minGin::Context& c);
  // (a copy of the whole progress record, none).
  minGin::HandlerResult GetProgress(minGin::Context& c);

  service::api::InstallService& InstallService;
  model::ProgressServer& Log;
};

}  // namespace zan::handler
