// The per-board bay assignments of the installer environment: the table "blocks" of an SQLite
// file that this program only ever reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "utils/utils/error.h"

namespace zan::service {

inline constexpr std::string_view kBlockDB = "/etc/base/block.db";

// One row: a board model (or "Expander24"/"Expander" for the slots behind a SAS expander), the
// attachment key, whether the key names an NVMe attachment, and the bay number.
struct Block {
  std::string Model;
  std::string Key;
  std::int64_t Nvme = 0;
  std::int64_t Value = 0;
};

// The rows of `model`, in the order the database returns them. The file is opened read-only per
// call (a missing file is an error, never created) and closed on every way out. A failing query
// is not an error: the rows read until then are returned.
Result<std::vector<Block>> getBlocks(const std::string& dbPath, const std::string& model);

}  // namespace zan::service
