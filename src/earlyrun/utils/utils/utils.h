// The boot-image module's utilities. Hashing, existence and the command runner are the daemon's
// own; the archive utility keeps the owners stored in the archive, and the architecture is named.
#pragma once

#include <string>
#include <string_view>

#include "utils/utils/utils.h"

namespace earlyrun::utils {

using zan::utils::CheckHash;
using zan::utils::Exists;
using zan::utils::FileMD5;
using zan::utils::RunCommand;

// "tar -xf archive -C directory", owners restored; "decompressionAddress is empty" for "".
zan::Status Unzip(const std::string& archive, const std::string& directory);
// "arm" when /proc/cmdline contains "RtkSFC:", otherwise "x86" (also when it cannot be read).
std::string GetArchitecture();
std::string ArchitectureOf(std::string_view cmdline);

}  // namespace earlyrun::utils
