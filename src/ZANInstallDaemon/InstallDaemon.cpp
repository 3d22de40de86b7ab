// installDaemon: the first-boot installer service. Builds the long-lived objects, registers the
// static pages, the /restore proxy and the API routes, stops the sibling boot service and serves
// HTTP on port 80 until the machine reboots or a new image of the daemon replaces it.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "earlyrun/service/serving.h"
#include "handler/ZANHandler.h"
#include "handler/diskHandler.h"
#include "handler/mobile.h"
#include "model/installModel.h"
#include "service/disk/diskService.h"
#include "service/disk/dmi.h"
#include "service/machine/env.h"
#include "service/machine/paths.h"
#include "service/package/installService.h"
#include "utils/minGin/minGin.h"
#include "utils/syslog/logger.h"
#include "utils/syslog/syslog.h"
#include "utils/utils/process.h"

namespace {

constexpr const char* kStaticPath = "/www/installDaemon/dist";
constexpr const char* kRootFile = "index.html";
constexpr const char* kProxyPrefix = "/restore";
constexpr const char* kProxyTarget = "http://127.0.0.1:8248";
constexpr const char* kStopEarlyRun = "/etc/init.d/S50earlyrun stop";
constexpr const char* kListenAddr = ":80";
// The package upload streams its file part into the file system of its destination, never into
// memory or /tmp (RAM on the installer); the memory holds its text fields and the first blocks.
constexpr const char* kUploadTempDir = zan::service::kCoreMountPoint;
constexpr std::int64_t kUploadMemory = 256 * 1024;
constexpr int kServerEnded = 1;
constexpr int kNotServing = 0;
// No byte of a package or boot image for this long: the transfer has stalled and ends as that
// step's failure, releasing the install lock.
constexpr std::chrono::seconds kTransferStall{60};

using zan::minGin::Context;
using zan::minGin::RespWithJson;

// The sibling boot service must not run beside the installer; its outcome does not matter.
void stopEarlyRun(zan::service::Env& env) {
  (void)env.Shell(kStopEarlyRun);
  env.Sleep(std::chrono::seconds(1));
}

// The server derives its connection limit from the descriptors the process may hold: take all
// that the system grants.
void raiseDescriptorLimit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == files.rlim_max) return;
  files.rlim_cur = files.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0) {
    zan::log::Warn("raise the descriptor limit failed: " + zan::ErrnoText(errno));
  }
}

template <class H, class F>
zan::minGin::HandlerFunc Wrap(H& handler, F method) {
  return RespWithJson([&handler, method](Context& c) { return (handler.*method)(c); });
}

}  // namespace

int main() {
  using namespace zan;

  // Before anything else: a start while another daemon serves must not empty the core under it,
  // stop the boot service or end its programs. It says so once and ends as a start that had
  // nothing to do.
  if (const auto claim = earlyrun::service::ClaimServing(); !claim.serve) {
    log::SetDefault(std::make_shared<syslog::SyslogHandler>());
    log::Warn(claim.refusal);
    std::fflush(nullptr);
    ::_exit(kNotServing);
  }

  // A daemon killed while its tools ran left them running; they end before this one reads a
  // disk, empties /mnt/core or starts a tool of its own.
  const utils::OrphanSweep orphans = utils::EndOrphanedPrograms();

  // The board's DMI tables are read once, before anything else, so bay naming knows the board.
  service::InitDMI();
  // Then the install service's module start: the work directories emptied, CPU and kernel read.
  service::Env& env = service::MachineEnv();
  service::InitInstallModule(env);

  auto engine = minGin::Engine::New();
  auto progress = std::make_unique<model::ProgressRecord>();
  auto diskService = std::make_unique<service::DiskService>(*progress);
  handler::DiskHandler diskHandler(*diskService);

  log::SetDefault(std::make_shared<syslog::SyslogHandler>());
  if (orphans.ended > 0) {
    log::Warn("ended " + std::to_string(orphans.ended) + " programs of an earlier run, " +
              std::to_string(orphans.stillRunning) + " still running");
  }
  raiseDescriptorLimit();

  service::RemotePolicy remote{kTransferStall,
                               signature::ReleaseKey::Load(signature::kReleaseKeyPath)};
  // A key that is there but unusable keeps verification on, so every remote check fails.
  if (!remote.releaseKey.problem().empty()) {
    log::Error(remote.releaseKey.problem() + " (" + signature::kReleaseKeyPath +
               "), every signature check fails");
  }
  auto installService = service::NewInstallService(env, *progress, *diskService, std::move(remote));
  handler::InstallHandler installHandler(*installService, *progress);
  handler::MobileHandler mobileHandler(env);

  engine->Static(kStaticPath, kRootFile);
  engine->SetProxy(kProxyPrefix, kProxyTarget);

  using handler::DiskHandler;
  using handler::InstallHandler;
  using handler::MobileHandler;
  auto& e = *engine;
  e.GET("/ZAN/getAutoInstall", Wrap(installHandler, &InstallHandler::GetAutoInstall));
  e.GET("/ZAN/getLanguage", Wrap(installHandler, &InstallHandler::GetLanguage));
  e.GET("/ZAN/getVersion", Wrap(installHandler, &InstallHandler::GetVersion));
  e.GET("/ZAN/defaultInstall", Wrap(installHandler, &InstallHandler::DefaultInstall));
  // An upload that asks before it sends its body is told at once when it would be refused.
  auto uploadAtHead = [&service = *installService](Context& c) -> Status {
    auto admitted = service.UploadAdmitted();
    if (admitted) return {};
    return RespWithJson([&](Context&) -> minGin::HandlerResult {
      return {nullptr, admitted.error()};
    })(c);
  };
  e.POSTForm("/ZAN/uploadPackage", Wrap(installHandler, &InstallHandler::UploadPackage),
             minGin::FormLimits{kUploadMemory, kUploadTempDir, installService->UploadSinks()},
             uploadAtHead);
  e.GET("/ZAN/reboot", Wrap(installHandler, &InstallHandler::Reboot));
  e.GET("/ZAN/status", Wrap(installHandler, &InstallHandler::GetStatus));
  e.GET("/ZAN/refreshBootLoader", Wrap(installHandler, &InstallHandler::HandleMobileBootLoader));
  e.GET("/ZAN/getProgress", Wrap(installHandler, &InstallHandler::GetProgress));
  // Deliberately registered twice: the start-up log lists it twice, the table keeps one route.
  e.GET("/ZAN/status", Wrap(installHandler, &InstallHandler::GetStatus));
  e.GET("/disk/diskList", Wrap(diskHandler, &DiskHandler::GetDiskList));
  e.POST("/disk/selectDisk", Wrap(diskHandler, &DiskHandler::GetUserSelectDiskToInit));
  e.GET("/disk/checkDiskPartition", Wrap(diskHandler, &DiskHandler::CheckDiskPartition));
  e.GET("/disk/initDisk", Wrap(diskHandler, &DiskHandler::InitCheckDisk));
  e.GET("/disk/install", Wrap(diskHandler, &DiskHandler::Install));
  e.POST("/disk/checkDiskHealthy", Wrap(diskHandler, &DiskHandler::DiskHealth));
  e.POST("/disk/setForceCoreSize", Wrap(diskHandler, &DiskHandler::SetForceCoreSize));
  e.POST("/bootImage/setAuto", Wrap(mobileHandler, &MobileHandler::SetAutoInstall));

  stopEarlyRun(env);

  auto served = engine->Run(kListenAddr);
  // Without port 80 the installer is unusable: say why instead of vanishing in silence.
  const std::string cause = served ? std::string("server stopped") : served.error().message();
  log::Error("http server failed: " + cause);
  std::fprintf(stderr, "installDaemon: http server failed: %s\n", cause.c_str());
  // Detached threads may still run: end without the static destructors, whose objects they
  // could be using. Log records are sent as they are made; only the standard streams buffer.
  std::fflush(nullptr);
  ::_exit(kServerEnded);
}
