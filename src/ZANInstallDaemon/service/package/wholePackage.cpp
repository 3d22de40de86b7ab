#include "service/package/wholePackage.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace zan::service {

namespace {
constexpr mode_t kPackageMode = 0666;
constexpr mode_t kPermissionBits = 07777;
}  // namespace

UploadStatus SaveWholePackage(Env& env, const api::HeldPart& file, const std::string& target) {
  constexpr int kHere = Env::kWorkingDirectory;
  (void)env.UnlinkAt(kHere, target);
  auto saved = [&]() -> Status {
    // Created as a saved upload is, so that the renamed file gets the same mode.
    auto out = env.OpenAt(kHere, target, O_CREAT | O_TRUNC, kPackageMode, target);
    if (!out) return Fail(out.error());
    // Renamed over no file: ext4 flushes a file renamed over an existing one (a whole package's
    // worth of writes on the request), and nothing here needs it on the disk before the
    // installation's own sync.
    (void)env.UnlinkAt(kHere, target);
    auto moved = file.MoveTo(target, out->mode & kPermissionBits);
    if (!moved) return Fail(moved.error());
    if (*moved) return {};
    auto again = env.OpenAt(kHere, target, O_CREAT | O_EXCL, kPackageMode, target);
    if (!again) return Fail(again.error());
    return file.CopyTo(again->fd.get(), target);
  }();
  if (saved) return {};
  (void)env.UnlinkAt(kHere, target);
  return Fail(UploadFailure{kNoValidPath, saved.error()});
}

}  // namespace zan::service
