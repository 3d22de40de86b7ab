// The boot-image module's utilities. Hashing, existence, unpacking and the command runner are the
// daemon's own; the architecture is named.
#pragma once

#include <string>
#include <string_view>

#include "utils/utils/utils.h"

namespace earlyrun::utils {

using zan::utils::CheckHash;
using zan::utils::Exists;
using zan::utils::RunCommand;

// "arm" when /proc/cmdline contains "RtkSFC:", otherwise "x86" (also when it cannot be read).
std::string GetArchitecture();
std::string ArchitectureOf(std::string_view cmdline);

}  // namespace earlyrun::utils
