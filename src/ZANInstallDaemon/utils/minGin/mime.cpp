#include "utils/minGin/mime.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <utility>

#include "utils/utils/text.h"

namespace zan::minGin {

namespace {

// The web UI's kinds of file; text types carry their charset as browsers expect.
constexpr std::array<std::pair<std::string_view, std::string_view>, 27> kTypes{{
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".eot", "application/vnd.ms-fontobject"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp4", "video/mp4"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
}};

constexpr std::string_view kHTML = "text/html; charset=utf-8";
constexpr std::string_view kXML = "text/xml; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kOctets = "application/octet-stream";
constexpr std::size_t kSniffLength = 512;

// The bytes that may precede an HTML or XML marker, and the bytes that may end a tag name.
constexpr std::string_view kWhitespace = "\t\n\f\r ";
constexpr std::string_view kTagEnd = " >";

// Markers of HTML, after leading white space, compared without case and followed by a byte that
// ends a tag.
constexpr std::string_view kHTMLMarkers[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
    "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
    "<!--",
};

// A byte pattern: where `mask` has 0x00 any byte matches, elsewhere the byte must equal the
// pattern's (no mask: every byte counts).
struct Signature {
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
};

constexpr std::string_view operator""_b(const char* s, std::size_t n) { return {s, n}; }

// Checked before the binary tables, without skipping white space.
constexpr Signature kDocuments[] = {
    {"%PDF-", "", "application/pdf"},
    {"%!PS-Adobe-", "", "application/postscript"},
    // byte order marks, followed by at least one more byte of text
    {"\xFE\xFF\x00\x00"_b, "\xFF\xFF\x00\x00"_b, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\x00\x00"_b, "\xFF\xFF\x00\x00"_b, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF\x00"_b, "\xFF\xFF\xFF\x00"_b, kText},
};

constexpr Signature kImages[] = {
    {"\x00\x00\x01\x00"_b, "", "image/x-icon"},
    {"\x00\x00\x02\x00"_b, "", "image/x-icon"},  // a cursor
    {"BM", "", "image/bmp"},
    {"GIF87a", "", "image/gif"},
    {"GIF89a", "", "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"_b, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"_b,
     "image/webp"},
    {"\x89PNG\r\n\x1A\n", "", "image/png"},
    {"\xFF\xD8\xFF", "", "image/jpeg"},
};

constexpr std::string_view kRIFFMask = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"_b;
constexpr Signature kAudioVideo[] = {
    {"FORM\0\0\0\0AIFF"_b, kRIFFMask, "audio/aiff"},
    {"ID3", "", "audio/mpeg"},
    {"OggS\x00"_b, "", "application/ogg"},
    {"MThd\x00\x00\x00\x06"_b, "", "audio/midi"},
    {"RIFF\0\0\0\0AVI "_b, kRIFFMask, "video/avi"},
    {"RIFF\0\0\0\0WAVE"_b, kRIFFMask, "audio/wave"},
};

constexpr Signature kFonts[] = {
    // 34 bytes of anything, then "LP"
    {"\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP"_b,
     "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xFF\xFF"_b,
     "application/vnd.ms-fontobject"},
    {"\x00\x01\x00\x00"_b, "", "font/ttf"},
    {"OTTO", "", "font/otf"},
    {"ttcf", "", "font/collection"},
    {"wOFF", "", "font/woff"},
    {"wOF2", "", "font/woff2"},
};

constexpr Signature kArchives[] = {
    {"\x1F\x8B\x08", "", "application/x-gzip"},
    {"PK\x03\x04", "", "application/zip"},
    {"Rar \x1A\x07\x00"_b, "", "application/x-rar-compressed"},
};

// Control bytes that never occur in text (tab, line feed, form feed, carriage return and escape
// do).
bool IsBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

unsigned char Byte(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

bool Matches(std::string_view head, const Signature& sig) {
  if (head.size() < sig.pattern.size()) return false;
  for (std::size_t i = 0; i < sig.pattern.size(); ++i) {
    const unsigned char mask = sig.mask.empty() ? 0xFF : Byte(sig.mask, i);
    if ((Byte(head, i) & mask) != (Byte(sig.pattern, i) & mask)) return false;
  }
  return true;
}

template <std::size_t N>
std::string_view FirstMatch(std::string_view head, const Signature (&table)[N]) {
  for (const Signature& sig : table) {
    if (Matches(head, sig)) return sig.type;
  }
  return {};
}

std::string_view SkipWhitespace(std::string_view head) {
  const std::size_t start = head.find_first_not_of(kWhitespace);
  return start == std::string_view::npos ? std::string_view() : head.substr(start);
}

bool StartsWithFolded(std::string_view text, std::string_view marker) {
  return text.size() >= marker.size() &&
         std::equal(marker.begin(), marker.end(), text.begin(), [](char m, char t) {
           return std::toupper(static_cast<unsigned char>(t)) == static_cast<unsigned char>(m);
         });
}

bool IsHTML(std::string_view text) {
  return std::any_of(std::begin(kHTMLMarkers), std::end(kHTMLMarkers),
                     [&](std::string_view marker) {
                       return StartsWithFolded(text, marker) && text.size() > marker.size() &&
                              utils::Contains(kTagEnd, text.substr(marker.size(), 1));
                     });
}

std::uint32_t BigEndian32(std::string_view s, std::size_t at) {
  return std::uint32_t{Byte(s, at)} << 24 | std::uint32_t{Byte(s, at + 1)} << 16 |
         std::uint32_t{Byte(s, at + 2)} << 8 | std::uint32_t{Byte(s, at + 3)};
}

// An ISO base media file whose "ftyp" box names an "mp4" brand, as the major brand or one of the
// compatible ones.
bool IsMP4(std::string_view head) {
  if (head.size() < 12) return false;
  const std::uint32_t boxSize = BigEndian32(head, 0);
  if (head.size() < boxSize || boxSize % 4 != 0) return false;
  if (head.substr(4, 4) != "ftyp") return false;
  if (head.substr(8, 3) == "mp4") return true;
  for (std::size_t at = 16; at + 3 <= boxSize; at += 4) {
    if (head.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// A Matroska file (EBML header) whose DocType element (ID 0x4282) reads "webm".
bool IsWebM(std::string_view head) {
  if (head.size() < 4 || head.substr(0, 4) != "\x1A\x45\xDF\xA3") return false;
  for (std::size_t at = 4; at + 1 < head.size() && at < 38; ++at) {
    if (Byte(head, at) != 0x42 || Byte(head, at + 1) != 0x82) continue;
    at += 2;
    if (at >= head.size()) return false;
    // The element's size is a variable-length integer: its first byte's leading zero bits say
    // how many more bytes it has.
    std::size_t sizeLength = 1;
    for (unsigned mask = 0x80; sizeLength < 8 && (Byte(head, at) & mask) == 0; mask >>= 1)
      ++sizeLength;
    at += sizeLength;
    if (at + 4 > head.size()) return false;
    std::size_t text = at;
    while (text < head.size() && head[text] == '\0') ++text;  // padding before the text
    return head.substr(text, 4) == "webm";
  }
  return false;
}

// The length of the Layer III frame whose header starts at `at`, or 0 when there is no valid
// frame header there.
std::size_t MP3FrameLength(std::string_view head, std::size_t at) {
  if (at + 4 > head.size()) return 0;
  const unsigned b1 = Byte(head, at + 1);
  const unsigned b2 = Byte(head, at + 2);
  if (Byte(head, at) != 0xFF || (b1 & 0xE0) != 0xE0) return 0;  // frame sync
  const unsigned version = (b1 >> 3) & 3;                       // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
  const unsigned layer = (b1 >> 1) & 3;                         // 1: Layer III
  const unsigned bitrateIndex = b2 >> 4;
  const unsigned rateIndex = (b2 >> 2) & 3;
  if (version == 1 || layer != 1 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3)
    return 0;
  constexpr unsigned kMPEG1Kbps[] = {0,   32,  40,  48,  56,  64,  80, 96,
                                     112, 128, 160, 192, 224, 256, 320};
  constexpr unsigned kMPEG2Kbps[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
  constexpr unsigned kMPEG1Hz[] = {44100, 48000, 32000};
  const bool mpeg1 = version == 3;
  const unsigned bitrate = 1000 * (mpeg1 ? kMPEG1Kbps : kMPEG2Kbps)[bitrateIndex];
  const unsigned rate = kMPEG1Hz[rateIndex] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
  const unsigned padding = (b2 >> 1) & 1;
  return (mpeg1 ? 144 : 72) * bitrate / rate + padding;
}

// Two Layer III frames one after the other, as a stream without an ID3 tag starts.
bool IsMP3WithoutID3(std::string_view head) {
  const std::size_t first = MP3FrameLength(head, 0);
  return first >= 4 && first <= head.size() && MP3FrameLength(head, first) != 0;
}

}  // namespace

std::string TypeByExtension(std::string_view fileName) {
  const std::size_t dot = fileName.rfind('.');
  if (dot == std::string_view::npos || utils::Contains(fileName.substr(dot), "/")) return "";
  std::string ext(fileName.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return std::string(type);
  }
  return "";
}

std::string SniffContentType(std::string_view head) {
  head = head.substr(0, std::min(head.size(), kSniffLength));
  const std::string_view text = SkipWhitespace(head);
  if (IsHTML(text)) return std::string(kHTML);
  if (text.starts_with("<?xml")) return std::string(kXML);
  std::string_view type = FirstMatch(head, kDocuments);
  if (type.empty()) type = FirstMatch(head, kImages);
  if (type.empty()) type = FirstMatch(head, kAudioVideo);
  if (type.empty() && IsMP4(head)) type = "video/mp4";
  if (type.empty() && IsWebM(head)) type = "video/webm";
  if (type.empty() && IsMP3WithoutID3(head)) type = "audio/mpeg";
  if (type.empty()) type = FirstMatch(head, kFonts);
  if (type.empty()) type = FirstMatch(head, kArchives);
  if (type.empty()) {
    const bool binary = std::any_of(head.begin(), head.end(), [](char c) {
      return IsBinaryByte(static_cast<unsigned char>(c));
    });
    type = binary ? kOctets : kText;
  }
  return std::string(type);
}

}  // namespace zan::minGin
