// Small text helpers shared by every package: path elements, splitting, substring tests, the device
// prefix and the check that keeps client text with a NUL byte away from the system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zan::utils {

// Every disk the daemon names is this prefix followed by one kernel name.
inline constexpr std::string_view kDevPrefix = "/dev/";

// The text after the last '/', or the whole text when it holds none ("a/b/" gives "").
constexpr std::string_view LastElement(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The pieces between the separators, empty ones included: "a,,b" gives "a", "", "b"; a text
// without the separator is one piece, the empty text one empty piece, and so is any text with
// an empty separator.
inline std::vector<std::string_view> Split(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> pieces;
  if (sep.empty()) return {text};
  for (;;) {
    const auto at = text.find(sep);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + sep.size());
  }
}

constexpr bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// True when the text can reach a system call unchanged. A NUL byte would cut it short on the way
// ("/dev/sda\0x" becomes "/dev/sda"), so client text that holds one is refused wherever it would
// become a path, a device or an argument.
constexpr bool SafeForSystem(std::string_view text) {
  return !Contains(text, std::string_view("\0", 1));
}

// The text with each NUL byte written as the four characters \x00, for messages about refused
// text: a raw NUL would cut the log line short in the same way.
inline std::string ShowNul(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (const char c : text) {
    if (c == '\0') {
      shown += "\\x00";
    } else {
      shown += c;
    }
  }
  return shown;
}

}  // namespace zan::utils
