// The phase state file: one short text naming the installer's current phase, overwritten at each
// step and read back by /ZAN/status and by other local programs.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "utils/utils/error.h"

namespace zan::zanStatus {

inline constexpr std::string_view kStateFile = "/www/stateFile";

// Replaces the file's content with `phase`. Never fails towards the caller: its only trace is
// the lines it prints on standard output.
void SetState(std::string_view phase);
// The current phase with surrounding white space removed, or the open error.
Result<std::string> GetStatus();

// The same operations on another path and output stream, for tests.
void SetStateAt(const std::string& path, std::string_view phase, std::ostream& out);
// The boot-image module's form: same file, flags and mode, no prints, every error ignored.
void SetStateSilentAt(const std::string& path, std::string_view phase);
Result<std::string> GetStatusAt(const std::string& path);

}  // namespace zan::zanStatus
