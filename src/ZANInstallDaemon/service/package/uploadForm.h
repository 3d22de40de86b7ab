// What the upload reads from its form: the chunk numbers, the part file's name, and the share of
// the progress bar they give.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/utils/error.h"

namespace zan::service {

// "chunks" and "chunk": a signed decimal integer (an optional sign, then digits, nothing else,
// within 64 bits); anything else, the empty text included, counts as 0.
std::int64_t FormNumber(std::string_view text);

// The upload's share of the progress bar after chunk `chunk` of `chunks` (not 0):
// 20 + ((chunk × 100) ÷ chunks) ÷ 3, both divisions truncating, in 64 bits that wrap as two's
// complement where client numbers overflow them.
std::int64_t UploadPercent(std::int64_t chunk, std::int64_t chunks);

// The part file's name from the client's file name (as the form reader gives it, its last path
// component): that name followed by ".part"; none for a name that is empty (the client's ended in
// a slash), begins with a dot ("." and "..", and names whose part file would be a dot file that
// "rm -rf /mnt/core/*" misses), or holds a slash or a NUL byte.
Result<std::string> PartFileName(std::string_view clientName);

}  // namespace zan::service
