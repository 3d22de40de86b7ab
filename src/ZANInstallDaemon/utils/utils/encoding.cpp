#include "utils/utils/encoding.h"

#include <openssl/evp.h>

namespace zan::utils {

namespace {

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kSegmentKept = "-_.~$&+:=@";
constexpr char kHex[] = "0123456789ABCDEF";

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Result<std::string> DecodeBase64(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (const char c : text) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  const std::size_t n = clean.size();
  auto illegal = [](std::size_t at) {
    return Fail("illegal base64 data at input byte " + std::to_string(at));
  };
  // EVP_DecodeBlock trims blanks at the ends and decodes padding as zero bytes: the checks here
  // keep it to complete, strictly formed groups, and the padding is taken off its output.
  std::size_t padding = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = clean[i];
    if (c == '=') {
      // Padding: one or two at the very end of a complete group.
      const bool atEnd = i + 1 == n || (i + 2 == n && clean[n - 1] == '=');
      if (!atEnd || n % 4 != 0) return illegal(i);
      ++padding;
    } else if (kBase64Alphabet.find(c) == std::string_view::npos) {
      return illegal(i);
    }
  }
  if (n % 4 != 0) return illegal(n - n % 4);
  std::string out(n / 4 * 3, '\0');
  if (n == 0) return out;
  const int size =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(n));
  if (size < 0) return illegal(0);
  out.resize(static_cast<std::size_t>(size) - padding);
  return out;
}

std::string PathSegmentEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const unsigned char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      kSegmentKept.find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

}  // namespace zan::utils
