#include "earlyrun/utils/utils/utils.h"

namespace earlyrun::utils {

namespace {
constexpr const char* kTar = "tar";
constexpr const char* kCmdline = "/proc/cmdline";
constexpr std::string_view kEmptyUnzipDir = "decompressionAddress is empty";
constexpr const char* kArm = "arm";
constexpr const char* kX86 = "x86";
}  // namespace

zan::Status Unzip(const std::string& archive, const std::string& directory) {
  if (directory.empty()) return zan::Fail(std::string(kEmptyUnzipDir));
  auto out = RunCommand(kTar, {"-xf", archive, "-C", directory});
  if (!out) return zan::Fail(out.error());
  return {};
}

std::string ArchitectureOf(std::string_view cmdline) {
  return zan::utils::IsArmCmdline(cmdline) ? kArm : kX86;
}

std::string GetArchitecture() {
  auto text = zan::utils::ReadContent(kCmdline);
  return ArchitectureOf(text ? *text : "");
}

}  // namespace earlyrun::utils
