// The boot-image module's phase writer: the daemon's state file, written silently.
#pragma once

#include <string>
#include <string_view>

namespace earlyrun::zanStatus {

// Replaces the content of /www/stateFile with `phase` under the daemon's state-file lock, so
// that it never interleaves with the daemon's own writes. Prints nothing; every failure ignored.
void SetState(std::string_view phase);
// The same on another path, for tests.
void SetStateAt(const std::string& path, std::string_view phase);

}  // namespace earlyrun::zanStatus
