/*
 * Splits the target of an HTTP request into path and query, decodes percent escapes, and escapes
 * text for a request line. ParseTarget cuts at the "?" before it decodes, so an escaped "%3F" in
 * the path cannot start a query; it decodes the path alone and leaves the query raw. ParseQuery
 * cuts in the same order, pairs first and escapes second, and FirstValue searches its result.
 * Nothing is kept between calls.
 */
#include "utils/minGin/url.h"

#include "utils/minGin/http.h"
#include "utils/utils/text.h"

namespace zan::minGin {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";
// Printable bytes that a request target may not hold unescaped.
constexpr std::string_view kNotInRequestLine = "\"#<>\\^`{|}";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The high four bits give the first digit and the low four the second: 0xE9 becomes "%E9".
void AppendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

}  // namespace

Result<std::string> Unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: in "%41" i + 2 is 2, below the size 3, while "%4"
      // fails. Near the end substr returns fewer than three bytes for the message.
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        return Fail("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
      }
      const int hi = HexValue(s[i + 1]);
      const int lo = HexValue(s[i + 2]);
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Status ParseTarget(std::string_view target, Request& req) {
  std::string_view rest = target;
  if (!rest.empty() && rest.front() != '/' && rest != "*") {
    // Absolute form, as sent to proxies: only the path and query below the authority count.
    const std::size_t scheme = rest.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return Fail("invalid request target");
    rest.remove_prefix(scheme + 3);
    const std::size_t slash = rest.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  if (rest.empty()) return Fail("invalid request target");
  const std::size_t q = rest.find('?');
  const std::string_view rawPath = rest.substr(0, q);
  req.RawPath = rawPath.empty() ? std::string("/") : std::string(rawPath);
  req.RawQuery = q == std::string_view::npos ? "" : std::string(rest.substr(q + 1));
  // A plus stays a plus in a path. On a bad escape RawPath and RawQuery are already set, while
  // Path and Target keep their old values.
  auto path = Unescape(req.RawPath, false);
  if (!path) return Fail(path.error());
  req.Path = std::move(*path);
  req.Target = std::string(target);
  return {};
}

Values ParseQuery(std::string_view query) {
  Values out;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || utils::Contains(pair, ";")) continue;
    // The first "=" divides the pair, so "a=b=c" gives (a,"b=c"); without one the whole pair is a
    // key with an empty value.
    const std::size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq), true);
    auto value =
        Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

const std::string* FirstValue(const Values& values, std::string_view key) {
  for (const auto& [k, v] : values) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::string EscapeForRequestLine(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  // By reference, because the one-byte view below must point at a live character.
  for (const char& ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f || utils::Contains(kNotInRequestLine, std::string_view(&ch, 1))) {
      AppendEscaped(out, c);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace zan::minGin
