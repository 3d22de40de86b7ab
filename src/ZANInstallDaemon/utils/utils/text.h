// Small text helpers shared by every package: path elements, splitting, substring tests, the device
// prefix and the check that keeps client text with a NUL byte away from the system.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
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

// ASCII-only lower case: header names, media types and the lenient JSON keys are compared
// without the locale.
constexpr char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// ASCII case folding: header names and the lenient JSON keys need no more.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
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

// Command lines and messages are kept as whole printf-style formats ("mount %s %s"): each fixed
// text then stands in one piece, as it shows in a log line or a journal and is searched for there.
// Fill puts the arguments in, in order.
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

}  // namespace zan::utils
