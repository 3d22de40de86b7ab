#include "service/package/uploadForm.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "model/progressCodes.h"
#include "service/machine/paths.h"
#include "utils/utils/text.h"

namespace zan::service {

std::int64_t FormNumber(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  // from_chars takes a minus sign but no plus sign.
  const std::string_view number = text.front() == '-' ? text : digits;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return 0;
  return value;
}

std::int64_t UploadPercent(std::int64_t chunk, std::int64_t chunks) {
  if (chunks == 0)
    return model::percent::kUploadStart;  // a whole-file upload reports no percentage
  // Client numbers may overflow the product; it wraps instead of being undefined.
  const auto product = static_cast<std::int64_t>(static_cast<std::uint64_t>(chunk) * 100U);
  // The one quotient that does not fit: the smallest value divided by -1 wraps to itself.
  const std::int64_t share =
      chunks == -1 ? static_cast<std::int64_t>(0U - static_cast<std::uint64_t>(product))
                   : product / chunks;
  return model::percent::kUploadStart + share / 3;
}

Result<std::string> PartFileName(std::string_view clientName) {
  if (clientName.empty() || clientName.front() == '.' || utils::Contains(clientName, "/") ||
      !utils::SafeForSystem(clientName)) {
    return Fail(
        Error("unusable file name \"" + utils::ShowNul(clientName) + "\" for the part file"));
  }
  return std::string(clientName) + std::string(kPartSuffix);
}

}  // namespace zan::service
