// The version string of /ZAN/getVersion: the machine's word, its firmware version and the system
// part, joined by "_".
#pragma once

#include <string>
#include <string_view>

#include "service/machine/env.h"

namespace zan::service {

// The word of the CPU model name that names the machine in the version string. When the chosen
// position does not exist (an "E-22" model of one word, an "E-2224G" model of fewer than three),
// the last word is used; "Processor" with fewer than three words becomes all words joined by "_".
std::string VersionWord(std::string_view cpuModel);
// The system part of the version string from the content of /www/version.
std::string SystemPart(std::string_view versionFile);

// The whole string as the machine gives it; "" when its BIOS version cannot be read.
std::string VersionString(Env& env);

}  // namespace zan::service
