/*
 * Checks the sniffing of content and the look-up by extension against tables of inputs, each with
 * the exact string it must give. Every row of the large table becomes a test of its own that
 * passes its bytes to SniffContentType; the small table runs in a loop inside a single test. Many
 * signatures stand beside a near miss, so a rule that matches too much fails as surely as one that
 * matches too little.
 */
#include "utils/minGin/mime.h"

#include <gtest/gtest.h>

#include <string>

namespace zan::minGin {
namespace {

using namespace std::string_literals;

constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kHTML = "text/html; charset=utf-8";
constexpr const char* kOctets = "application/octet-stream";

// Two MPEG-1 Layer III frames at 128 kbit/s and 44.1 kHz (417 bytes each) as a stream starts
// without an ID3 tag; with `second` false the second frame header is missing.
std::string MP3Frames(bool second) {
  // Header and padding make 4 + 413 = 417 bytes, the length of one frame at this rate (144 *
  // 128000 / 44100, rounded down), so the second header begins at offset 417. The s suffix keeps
  // the header's final zero byte, which a plain literal would lose.
  std::string s = "\xFF\xFB\x90\x00"s + std::string(413, '\0');
  // Both forms are 421 bytes long: with second false four zero bytes stand where the header would
  // be, so the answer turns on their content and not on a short input.
  return s + (second ? "\xFF\xFB\x90\x00"s : std::string(4, '\0'));
}

struct Case {
  // Ends the generated test's name, so it must be unique in the table and hold only letters,
  // digits and underscores, as GoogleTest demands.
  const char* name;
  // Built from a plain literal this ends at the first zero byte; rows with a zero byte inside need
  // the s suffix.
  std::string head;
  const char* type;
};

class Sniff : public ::testing::TestWithParam<Case> {};

TEST_P(Sniff, UnknownTypeRules) { EXPECT_EQ(SniffContentType(GetParam().head), GetParam().type); }

// Some literals are split because a hex escape takes every hex digit that follows: "\x7f" joined
// to "ELF" would swallow the E. The MP4 rows depend on the box size in their first four bytes:
// 0x18 is the 24 bytes given, while 0x40 announces 64 and only 16 are there. The last two rows put
// a zero byte at index 512, which is ignored, and at index 511, the last that counts.
INSTANTIATE_TEST_SUITE_P(
    Table, Sniff,
    ::testing::Values(
        Case{"Empty", "", kText}, Case{"Words", "plain words\n", kText},
        Case{"TextControls", "tab\tnl\nff\fesc\x1b", kText},
        Case{"ELF",
             "\x7f"
             "ELF\x02\x01\x01\x00"s,
             kOctets},
        // HTML: a marker after white space, without case, ended by a space or ">"
        Case{"Doctype", "<!DOCTYPE html>\n<html>", kHTML},
        Case{"DoctypeAfterSpace", " \t\r\n\f<!doctype HTML>", kHTML},
        Case{"HtmlTag", "<html><body>", kHTML}, Case{"HtmlTagSpace", "<HTML lang=en>", kHTML},
        Case{"HeadingOne", "<h1>Title</h1>", kHTML}, Case{"Paragraph", "<p>x", kHTML},
        Case{"Bold", "<b >x", kHTML}, Case{"Break", "<br>", kHTML},
        Case{"Anchor", "<a href=x>", kHTML}, Case{"Script", "<script>1</script>", kHTML},
        Case{"Comment", "<!-- note -->", kHTML}, Case{"TagNameGoesOn", "<htmlx>", kText},
        Case{"TagUnfinished", "<html", kText}, Case{"TagEndedBySlash", "<br/>", kText},
        Case{"VerticalTabIsNoSpace", "\v<div>", kOctets},
        // XML: case matters, white space before it does not
        Case{"XML", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        Case{"XMLAfterSpace", "\n <?xml", "text/xml; charset=utf-8"},
        Case{"XMLInCapitals", "<?XML", kText},
        // Documents and byte order marks, without skipping white space
        Case{"PDF", "%PDF-1.7\n", "application/pdf"}, Case{"PDFAfterSpace", " %PDF-1.7", kText},
        Case{"PostScript", "%!PS-Adobe-3.0\n", "application/postscript"},
        Case{"UTF16BE", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
        Case{"UTF16LE", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
        Case{"UTF8BOM", "\xEF\xBB\xBFhi", kText}, Case{"BOMWithoutText", "\xFE\xFF", kText},
        // Images
        Case{"Icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
        Case{"Cursor", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
        Case{"BMP", "BM\x36\x00"s, "image/bmp"}, Case{"GIF87", "GIF87a\x01\x00"s, "image/gif"},
        Case{"GIF89", "GIF89a", "image/gif"},
        Case{"WebP", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
        Case{"PNG", "\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"s, "image/png"},
        Case{"JPEG", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
        // Audio and video
        Case{"AIFF",
             "FORM\x00\x00\x10\x00"
             "AIFFCOMM"s,
             "audio/aiff"},
        Case{"ID3", "ID3\x03\x00"s, "audio/mpeg"}, Case{"Ogg", "OggS\x00\x02"s, "application/ogg"},
        Case{"MIDI", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
        Case{"AVI",
             "RIFF\x10\x00\x00\x00"
             "AVI LIST"s,
             "video/avi"},
        Case{"WAVE", "RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
        Case{"MP4MajorBrand",
             "\x00\x00\x00\x18"
             "ftypmp42\x00\x00\x00\x00isommp42"s,
             "video/mp4"},
        Case{"MP4CompatibleBrand",
             "\x00\x00\x00\x18"
             "ftypisom\x00\x00\x00\x00isommp41"s,
             "video/mp4"},
        Case{"QuickTimeIsNoMP4",
             "\x00\x00\x00\x14"
             "ftypqt  \x00\x00\x00\x00qt  "s,
             kOctets},
        Case{"MP4BoxBeyondHead",
             "\x00\x00\x00\x40"
             "ftypmp42\x00\x00\x00\x00"s,
             kOctets},
        Case{"WebM", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm\x42\x87"s, "video/webm"},
        Case{"Matroska", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x88matroska"s, kOctets},
        Case{"MP3WithoutID3", MP3Frames(true), "audio/mpeg"},
        Case{"OneMP3FrameOnly", MP3Frames(false), kOctets},
        // Fonts
        Case{"EmbeddedOpenType", std::string(34, 'x') + "LP\x00\x00"s,
             "application/vnd.ms-fontobject"},
        Case{"TrueType", "\x00\x01\x00\x00\x00\x10"s, "font/ttf"},
        Case{"OpenType", "OTTO\x00\x0B"s, "font/otf"},
        Case{"Collection", "ttcf\x00\x01"s, "font/collection"},
        Case{"WOFF", "wOFF\x00\x01"s, "font/woff"}, Case{"WOFF2", "wOF2\x00\x01"s, "font/woff2"},
        // Archives
        Case{"Gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
        Case{"Zip", "PK\x03\x04\x14\x00"s, "application/zip"},
        Case{"RAR", "Rar \x1A\x07\x00\x01"s, "application/x-rar-compressed"},
        // Only the first 512 bytes are looked at
        Case{"BinaryByteBeyond512", std::string(512, 'a') + "\x00"s, kText},
        Case{"BinaryByteAt511", std::string(511, 'a') + "\x00"s, kOctets}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(TypeByExtension, KnownAndUnknown) {
  struct Row {
    const char* name;
    const char* type;
  };
  // The look-up ignores case; a dot in a directory name gives no extension, and neither does a dot
  // at the very end.
  for (const Row& r :
       {Row{"a.WOFF2", "font/woff2"}, Row{"a.svg", "image/svg+xml"}, Row{"noext", ""},
        Row{"dir.d/noext", ""}, Row{"app.JS", "text/javascript; charset=utf-8"}, Row{"a.", ""}}) {
    EXPECT_EQ(TypeByExtension(r.name), r.type) << r.name;
  }
}

}  // namespace
}  // namespace zan::minGin
