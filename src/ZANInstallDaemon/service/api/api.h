// The two abstract interfaces through which the handlers reach the services.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "model/installModel.h"
#include "utils/utils/error.h"

namespace zan::service {
class DiskService;
}

namespace zan::service::api {

// Proof that its holder holds the disk service's install lock, which keeps disk initialisation
// and installations apart; the lock is released when the proof goes. Only the disk service makes
// one (see DiskService::TryHold); an empty one, which proves nothing, is what TryHold gives when
// something holds the lock. It may move from scope to scope: the install lock is a mark that the
// service sets and clears under its own mutex, which is given back on the thread that took it
// within the moment of each change.
class InstallHold {
 public:
  InstallHold(InstallHold&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
  InstallHold& operator=(InstallHold&& other) noexcept;
  ~InstallHold();

  explicit operator bool() const { return owner_ != nullptr; }
  // Whether this proves a hold of `svc`'s lock.
  bool Holds(const zan::service::DiskService& svc) const { return owner_ == &svc; }

 private:
  friend class zan::service::DiskService;
  InstallHold() = default;
  // The service marked its lock held for this proof.
  explicit InstallHold(zan::service::DiskService& owner) : owner_(&owner) {}

  zan::service::DiskService* owner_ = nullptr;  // the service whose lock this holds; none: empty
};

class DiskService {
 public:
  virtual ~DiskService() = default;
  // The stored selection with NeedPartition and DetectedCoreSize filled per disk; no error.
  virtual Result<model::DiskStatusList> CheckPartitionDisk() = 0;
  // The device's SMART verdict (1 healthy, 2 warning, 3 cannot be checked, 4 damaged); never fails.
  virtual model::DiskCheckResult DiskHealth(const std::string& device) = 0;
  // The usable disks in name order with their detected core sizes, or the enumeration's error
  // ("sysblock not exists", "read slot error,err:..." and the like) and no list.
  virtual Result<std::vector<model::DiskStatus>> GetAllDiskList() = 0;
  // Stores the entries that name enumerated disks (each disk once); failures are not reported.
  virtual void GetUserSelectDiskToInitService(const model::DiskStatusList& list) = 0;
  // Runs the installation; `hold` proves that the caller holds the install lock. Failures go
  // only into the progress record.
  virtual void Install(const InstallHold& hold) = 0;
  // (true, none) when the disks are prepared or were by an earlier run; (false, "disk List is
  // empty") without a selection; a failed step's error, also handed to the next caller.
  virtual Outcome<bool> PartedDiskAndCreateRaid() = 0;
  // Stores 8192 or 32768; anything else fails with "invalid core size: must be 8192 (8G) or
  // 32768 (32G)" and changes nothing.
  virtual Status SetForceCoreSize(std::int64_t size) = 0;

  // The install lock's owner starts the runs that need it, each on a background task, and
  // bounds how many wait for it: at most one of each kind. A request for another while one of
  // its kind waits starts nothing and answers false (the waiting one does the work asked for).
  //
  // An installation (/disk/install, the last chunk of an upload): waits for the lock, then
  // installs.
  virtual bool StartInstall() = 0;
  // A download: `prepare` runs first, without the lock (false ends the run there), then
  // `locked` with the lock held, answering whether it succeeded. A download asked for while
  // another one runs begins once that one has ended, and not at all when it failed.
  virtual bool StartDownload(std::function<bool()> prepare,
                             std::function<bool(const InstallHold&)> locked) = 0;
  // An installation that holds the lock from now on: when nothing holds it, `first` runs
  // holding it and the installation follows (on a background task); false, with nothing run,
  // when something holds it.
  virtual bool TryStartInstall(std::function<void()> first) = 0;
  // The install lock, held by the caller from now on, when nothing holds it; an empty hold when
  // something does (a run under way or preparing the disks).
  virtual InstallHold TryHold() = 0;
  // True while the install lock is held: an installation, a download or a disk preparation runs.
  virtual bool InstallBusy() const = 0;
};

// The upload form's fields: the file part, and the chunk's numbers (none for a whole package).
inline constexpr std::string_view kUploadFileField = "file";
inline constexpr std::string_view kUploadChunksField = "chunks";
inline constexpr std::string_view kUploadChunkField = "chunk";

// A file part that the form itself held (in memory or in a temporary file beside the package).
class HeldPart {
 public:
  virtual ~HeldPart() = default;
  // The client's file name, its last path component ("" when it ended in a slash).
  virtual const std::string& Filename() const = 0;
  virtual std::int64_t Size() const = 0;
  // Makes the part the file `dst` by rename with exactly the permission bits `mode`; false, with
  // nothing changed, when it has to be copied instead (held in memory, another file system).
  virtual Result<bool> MoveTo(const std::string& dst, mode_t mode) const = 0;
  // Copies the part to `fd` from the descriptor's offset; errors name `dstName` or the part.
  virtual Status CopyTo(int fd, const std::string& dstName) const = 0;
};

// The file part went to the sink that the service chose for it while the form arrived: only the
// service knows what became of it, and knows it by this identity.
struct PlacedPart {
  std::shared_ptr<const void> sink;
};

// One upload request's form as its handler read it.
struct UploadForm {
  std::string chunks;  // the fields' texts; "" when absent
  std::string chunk;
  // The file part: why the form has none, where the service put it, or the part the form held.
  std::variant<Error, PlacedPart, std::shared_ptr<const HeldPart>> file;
};

class InstallService {
 public:
  virtual ~InstallService() = default;
  // True when the auto-install marker exists, whatever it holds.
  virtual bool GetAutoInstall() = 0;
  // The key/value texts of the language's file (English when it has none), or the file's open or
  // read error and no map.
  virtual Result<std::unordered_map<std::string, std::string>> GetLanguage(
      const std::string& lang) = 0;
  // Refreshes the mobile boot image and restarts the daemon with it; "get os-release error"
  // without an os-release, else the refresh's error.
  virtual Status GetMobileBootLoader() = 0;
  // "model_firmware_system" from the CPU, the firmware tables and /www/version; "" when the
  // firmware cannot be read.
  virtual std::string GetVersion() = 0;
  // Starts downloading the package and installing it in the background, unless a download
  // waits already; failures go only into the progress record. Refused, with nothing started and
  // the progress record left to the run, while the install lock is held: the refusal is the
  // error.
  virtual Status OnlineDownload() = 0;
  // Leaves the markers for the installed system and reboots 3 seconds later; the error of a
  // marker file or of sync, and then no reboot.
  virtual Status Reboot() = 0;
  // Receives one chunk of the package (the last one starts the installation); failures go only
  // into the progress record. Refused, with nothing written and the progress record left to the
  // run, while the install lock is held: the refusal is the error.
  virtual Status UploadPackage(const UploadForm& form) = 0;
};

}  // namespace zan::service::api
