/*
 * Forwards phase writes to the daemon's silent state-file writer; SetState differs from SetStateAt
 * only in supplying the daemon's path.
 */
#include "earlyrun/utils/zanStatus/ZANStatus.h"

#include "utils/zanStatus/ZANStatus.h"

namespace earlyrun::zanStatus {

void SetStateAt(const std::string& path, std::string_view phase) {
  zan::zanStatus::SetStateSilentAt(path, phase);
}

void SetState(std::string_view phase) {
  SetStateAt(std::string(zan::zanStatus::kStateFile), phase);
}

}  // namespace earlyrun::zanStatus
