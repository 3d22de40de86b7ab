/*
 * Parses the first JSON value of a text and words the errors for it. Blank input is answered
 * before the parser runs, and parser exceptions become error results.
 */
#include "utils/minGin/bind.h"

#include <spanstream>

#include "utils/minGin/http.h"

namespace zan::minGin {

namespace bind_detail {

bool EqualFoldASCII(std::string_view a, std::string_view b) { return EqualFold(a, b); }

// Numbers carry their value, as in "number 128", so a range error shows what was sent; other kinds
// give only their name.
std::string KindOf(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::null: return "null";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number " + j.dump();
    default: return "value";
  }
}

}  // namespace bind_detail

namespace {

constexpr const char* kEOF = "EOF";
constexpr std::string_view kExceptionTag = "] ";  // nlohmann's "[json.exception.parse_error.101] "

// True for empty text too, since nothing is found in it.
bool OnlySpace(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

Result<Json> ParseFirstJSONValue(std::string_view text) {
  if (OnlySpace(text)) return Fail(kEOF);
  // Reads straight from the caller's bytes, without a copy.
  std::ispanstream in(std::span<const char>(text.data(), text.size()));
  Json value;
  try {
    in >> value;  // reads one value and stops: trailing bytes are not looked at
  } catch (const Json::exception& e) {
    std::string_view what = e.what();
    // Cuts through the first "] ", so "[json.exception.parse_error.101] parse error" becomes
    // "parse error".
    if (const std::size_t tag = what.find(kExceptionTag); tag != std::string_view::npos) {
      what.remove_prefix(tag + kExceptionTag.size());
    }
    return Fail("json: " + std::string(what));
  }
  return value;
}

}  // namespace zan::minGin
