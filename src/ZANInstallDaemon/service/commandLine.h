// Command lines and messages are kept as the printf-style formats the installer has always used
// ("mount %s %s"); Fill puts the arguments in, in order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zan::service {

using FillArg = std::variant<std::string_view, std::int64_t>;

// Replaces each "%s", "%d" or "%v" of the format with the next argument, text or number alike. A
// directive without an argument stays as it is; spare arguments are dropped.
inline std::string Fill(std::string_view format, const std::vector<FillArg>& args) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const bool directive = format[i] == '%' && i + 1 < format.size() &&
                           (format[i + 1] == 's' || format[i + 1] == 'd' || format[i + 1] == 'v');
    if (!directive || next == args.size()) {
      out.push_back(format[i]);
      continue;
    }
    const FillArg& arg = args[next++];
    if (const auto* text = std::get_if<std::string_view>(&arg)) {
      out += *text;
    } else {
      out += std::to_string(std::get<std::int64_t>(arg));
    }
    ++i;
  }
  return out;
}

}  // namespace zan::service
