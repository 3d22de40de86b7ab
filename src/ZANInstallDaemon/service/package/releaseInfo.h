// The release information: what the release server says of the package for this machine, and
// where it is asked for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "utils/utils/error.h"

namespace zan::service {

// The release-information server. Tests point this name at their own server through the
// sandbox's /etc/hosts.
inline constexpr std::string_view kReleaseHost = "release.zan.example";

// The release information as the server describes the package for this machine.
struct ZANInfo {
  std::int64_t Coresize = 0;
  std::int64_t Swapsize = 0;
  std::string Fireware;  // download address of the package
  std::string Md5;       // its digest, 32 lower-case hex digits
  std::string Version;
  std::string Sha256;  // its SHA-256, 64 lower-case hex digits; required under a release key
};

template <class V, class D>
  requires std::is_same_v<std::remove_const_t<D>, ZANInfo>
void VisitFields(V&& v, D& d) {
  v("coresize", d.Coresize);
  v("swapsize", d.Swapsize);
  v("fireware", d.Fireware);
  v("md5", d.Md5);
  v("version", d.Version);
  v("sha256", d.Sha256);
}

// The release-information address for the escaped kernel release and CPU model.
std::string ReleaseInfoURL(std::string_view host, std::string_view k, std::string_view c);

// The decoded reply as JSON: keys matched without regard to case, unknown keys ignored.
Result<ZANInfo> ParseZANInfo(std::string_view json);

}  // namespace zan::service
