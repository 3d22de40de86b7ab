#include "handler/ZANHandler.h"

#include <sys/types.h>

#include <map>
#include <memory>
#include <utility>

#include "handler/formPart.h"
#include "utils/zanStatus/ZANStatus.h"

namespace zan::handler {

using minGin::Context;
using minGin::HandlerResult;
using minGin::Json;

namespace {
std::optional<Error> ErrorOf(const Status& s) {
  if (s) return std::nullopt;
  return s.error();
}

}  // namespace

HandlerResult InstallHandler::GetAutoInstall(Context&) {
  return {InstallService.GetAutoInstall(), {}};
}

HandlerResult InstallHandler::GetLanguage(Context& c) {
  auto texts = InstallService.GetLanguage(c.Query("lang"));
  if (!texts) return {nullptr, texts.error()};
  // Keys in a stable, sorted order so the same file always gives the same answer.
  Json data = Json::object();
  for (const auto& [key, value] : std::map(texts->begin(), texts->end())) data[key] = value;
  return {std::move(data), {}};
}

HandlerResult InstallHandler::GetVersion(Context&) { return {InstallService.GetVersion(), {}}; }

HandlerResult InstallHandler::DefaultInstall(Context&) {
  // Starts the download in the background; only a refusal reaches the answer.
  return {nullptr, ErrorOf(InstallService.OnlineDownload())};
}

HandlerResult InstallHandler::UploadPackage(Context& c) {
  namespace api = service::api;
  api::UploadForm form;
  auto file = c.FormFile(api::kUploadFileField);
  form.chunks = c.PostForm(api::kUploadChunksField);
  form.chunk = c.PostForm(api::kUploadChunkField);
  if (!file) {
    form.file = file.error();
  } else if (file->Sink != nullptr) {  // the service's own sink took it while it arrived
    form.file = api::PlacedPart{file->Sink};
  } else {
    form.file = std::make_shared<const FormPart>(std::move(*file));
  }
  // Only a refusal reaches the answer; what happens to an accepted upload shows in the record.
  return {nullptr, ErrorOf(InstallService.UploadPackage(form))};
}

HandlerResult InstallHandler::Reboot(Context&) {
  return {nullptr, ErrorOf(InstallService.Reboot())};
}

HandlerResult InstallHandler::GetStatus(Context&) {
  auto phase = zanStatus::GetStatus();
  if (!phase) return {"", phase.error()};
  return {*phase, {}};
}

HandlerResult InstallHandler::HandleMobileBootLoader(Context&) {
  return {nullptr, ErrorOf(InstallService.GetMobileBootLoader())};
}

HandlerResult InstallHandler::GetProgress(Context&) { return {Log.Get(), {}}; }

}  // namespace zan::handler
