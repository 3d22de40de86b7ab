#include "service/package/releaseInfo.h"

#include "utils/json/bind.h"

namespace zan::service {

namespace {
constexpr std::string_view kScheme = "http://";
constexpr std::string_view kReleasePath = "/zan7.php";
constexpr std::string_view kReleaseVersion = "zan7";
}  // namespace

std::string ReleaseInfoURL(std::string_view host, std::string_view k, std::string_view c) {
  std::string url(kScheme);
  url.append(host).append(kReleasePath);
  url.append("?k=").append(k).append("&c=").append(c).append("&v=").append(kReleaseVersion);
  return url;
}

Result<ZANInfo> ParseZANInfo(std::string_view json) {
  ZANInfo info;
  if (auto bound = json::BindJSON(json, info); !bound) return Fail(bound.error());
  return info;
}

}  // namespace zan::service
