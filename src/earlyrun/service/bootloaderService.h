// The boot-image fetcher of the mobile boot mode: asks the boot-image server which image fits
// this machine, downloads it, checks its MD5, strips its header, unpacks the archive over the root
// file system and restarts the installer with it; on any failure it starts the installer program
// with the boot files already in place (a start that ends at once while this daemon serves).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <type_traits>

#include "utils/signature/signature.h"
#include "utils/utils/error.h"
#include "utils/utils/mutex.h"

namespace earlyrun::service {

// The boot-image server. Tests point this name at their own server through the sandbox's
// /etc/hosts and trust store.
inline constexpr std::string_view kBootImageHost = "bootimage.zan.example";

// The server's reply.
struct FileInfo {
  std::string FileName;  // not used
  std::string Hash;      // MD5 of the image, 32 lower-case hex digits
  std::string Url;       // download address of the image
  std::string Sha256;    // SHA-256 of the image, 64 lower-case hex digits; required under a key
};

template <class V, class D>
  requires std::is_same_v<std::remove_const_t<D>, FileInfo>
void VisitFields(V&& v, D& d) {
  v("filename", d.FileName);
  v("hash", d.Hash);
  v("url", d.Url);
  v("sha256", d.Sha256);
}

// The one lock of boot-image refreshes, held by the caller around GetRelease: refreshes share the
// work files, and the caller takes it before whatever a running refresh holds besides (the
// daemon's install lock), so that a second refresh waits for the first instead of finding it
// taken.
zan::utils::Mutex& RefreshLock();

// The whole refresh; an empty key selects the plain mode (key from /usr/lib/os-release, the
// installer program started afterwards). In mobile mode a successful refresh hands the serving
// over to a fresh start of its executable and does not return. The caller holds RefreshLock, so
// two refreshes never overlap.
// A request that makes no progress for `stallLimit` fails its step (zero: no bound). Under a
// release key that is on, the reply must carry its detached signature and name the image's
// SHA-256, which the image must match as it arrives; otherwise the fallback runs.
zan::Status GetRelease(const std::string& key, std::chrono::seconds stallLimit = {},
                       const zan::signature::ReleaseKey& releaseKey = {})
    ZAN_REQUIRES(RefreshLock());

// The refresh address, key and architecture inserted as they are.
std::string BootImageURL(std::string_view host, std::string_view key, std::string_view arch);

// One GET: the body of a 200 reply, empty for any other status.
zan::Result<std::string> sendRequest(const std::string& url, std::chrono::seconds stallLimit = {});
// Download into /mnt/bootloader.img, digest check, unpacking. A non-empty `sha256` must match the
// image as it arrived, or nothing of it is kept.
zan::Status BootDownload(const std::string& fileName, const std::string& hash,
                         const std::string& url, const std::string& sha256 = "",
                         std::chrono::seconds stallLimit = {});
// Header stripping into /mnt/bootloader.bz2 and unpacking over "/".
zan::Status unzip();
// Strips the image's header: copies `source` from byte 1024 on into `target`, after checking that
// the header's first bytes can be read. It decrypts nothing: the archive after the header is
// stored as it is.
zan::Status decrypt(const std::string& source, const std::string& target);
// Removes the two work files.
void recycle();
// Starts /www/installDaemon/installDaemon in the background through bash and nohup.
zan::Status startBootloader();
// Hands the serving over to a fresh start of the running executable, through the start line of
// the installer program (its output in /tmp/installDaemon.log), and ends this process with
// status 0 once the new one has taken the serving lock; see serving.h. Returns only the error of
// a handover that did not happen, and this process goes on serving then.
zan::Status HandleMobileStartBootloader();

// The running executable's path: the link of /proc/self/exe, without the " (deleted)" the kernel
// adds once the unpacked image has replaced the file.
zan::Result<std::string> ExecutablePath();

}  // namespace earlyrun::service
