// Content types of the files the static stage serves.
#pragma once

#include <string>
#include <string_view>

namespace zan::minGin {

// The type for a file name's extension (case-insensitive), "" when it is not a known one.
std::string TypeByExtension(std::string_view fileName);

// The type of content of unknown kind from its first bytes: text or opaque bytes.
std::string SniffContentType(std::string_view head);

}  // namespace zan::minGin
