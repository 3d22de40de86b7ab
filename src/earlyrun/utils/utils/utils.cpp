/*
 * Names the architecture from the kernel command line. A failed read is passed on as empty text,
 * which holds no marker and gives "x86".
 */
#include "earlyrun/utils/utils/utils.h"

namespace earlyrun::utils {

namespace {
constexpr const char* kCmdline = "/proc/cmdline";
constexpr const char* kArm = "arm";
constexpr const char* kX86 = "x86";
}  // namespace

std::string ArchitectureOf(std::string_view cmdline) {
  return zan::utils::IsArmCmdline(cmdline) ? kArm : kX86;
}

std::string GetArchitecture() {
  auto text = zan::utils::ReadContent(kCmdline);
  return ArchitectureOf(text ? *text : "");
}

}  // namespace earlyrun::utils
