// Content types of the files the static stage serves.
#pragma once

#include <string>
#include <string_view>

namespace zan::minGin {

// The type for a file name's extension (case-insensitive), "" when it is not a known one.
std::string TypeByExtension(std::string_view fileName);

// The type of content of unknown kind from its first bytes (only the first 512 count), by the
// MIME Sniffing standard's rules for a resource of unknown type: HTML and XML markers after white
// space, PDF and PostScript, byte order marks, then image, audio and video, font and archive
// signatures; else "text/plain; charset=utf-8" without binary control bytes and
// "application/octet-stream" with them. Never fails.
std::string SniffContentType(std::string_view head);

}  // namespace zan::minGin
