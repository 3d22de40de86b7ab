// The two text encodings the daemon reads and writes: Base64 and percent-escaped path segments.
// OpenSSL's block calls take an int length: the text decoded is bounded by its callers far below
// that (a release reply to 1 MiB, a signature file to 4 KiB).
#pragma once

#include <string>
#include <string_view>

#include "utils/utils/error.h"

namespace zan::utils {

// Standard Base64 (the "+/" alphabet) with its padding, in one line.
std::string EncodeBase64(std::string_view bytes);

// Standard Base64 with its padding. Line breaks (CR, LF) anywhere are skipped, so that a reply
// or a file wrapped at any width decodes; any other byte outside the alphabet, padding anywhere
// but at the end of the last group, or an incomplete group is the error "illegal base64 data at
// input byte N", N counted in the text without its line breaks.
Result<std::string> DecodeBase64(std::string_view text);

// One path segment, escaped: ASCII letters, digits and - _ . ~ $ & + : = @ stay, every other byte
// becomes %XX with upper-case hex digits. The result never holds "/", "?", "#", "%" (but its own
// escapes), ";", ",", a blank or a control, so it stays one segment wherever it is put: in the
// release request's query, in a link or in a redirect.
std::string PathSegmentEscape(std::string_view text);

}  // namespace zan::utils
