/*
 * Handles header text and the header list of requests and answers. Names are compared without case
 * when fields are looked up or removed but stored as given, so callers wanting the canonical
 * spelling must convert names before adding them.
 */
#include "utils/minGin/http.h"

#include <algorithm>

namespace zan::minGin {

std::string_view TrimHeaderSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  // For " a b " the first kept index is 1 and the last is 3, giving length 3; the inner blank
  // stays.
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

namespace {

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string CanonicalHeaderKey(std::string_view key) {
  if (key.empty() || !std::all_of(key.begin(), key.end(), IsTokenChar)) return std::string(key);
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    // A letter is raised at the start and after each hyphen and lowered elsewhere: "x-REQUEST-id"
    // becomes "X-Request-Id".
    c = upper ? Upper(c) : Lower(c);
    upper = c == '-';
  }
  return out;
}

std::string MediaType(std::string_view value) {
  // Without a semicolon find gives npos, and substr then keeps the whole value.
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  std::string out(value);
  for (char& c : out) c = Lower(c);
  return out;
}

const std::string* Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return &v;
  }
  return nullptr;
}

std::string Headers::Joined(std::string_view name) const {
  std::string out;
  for (const auto& [k, v] : fields_) {
    if (!EqualFold(k, name)) continue;
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  // Must run before name is moved from. A replaced field therefore ends up last in the list.
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

}  // namespace zan::minGin
